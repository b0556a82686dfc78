// The MPT loader and evaluation on written files: the context cap, the
// progress dots, the refusals; the logits against the oracle of
// tests/llama/arch-reference.h with ALiBi and the clamp, every token's
// logits, split batches, the scratch buffers and the batches refused.
#include "gptj-fixture.h"

#include <algorithm>
#include <cmath>

namespace {

using gptj_test::captured;
using gptj_test::Printed;

// The valid model that the tests start from and then alter. The width must divide by the heads: 64
// / 4 gives 16 values a head.
mkmodel::GptSpec small_spec() {
    mkmodel::GptSpec s;
    s.format  = 500;
    s.n_vocab = 96;
    s.n_ctx   = 32; // max_seq_len
    s.n_embd  = 64;
    s.n_head  = 4;
    s.n_layer = 2;
    s.seed    = 9;
    return s;
}

// One model and the text its loading printed. The ggml context is released with the object, so
// tensors reached through model are valid only while it lives.
struct Loaded {
    int       result = -1;
    Printed   printed;
    gpt_vocab vocab;
    mpt_model model;

    Loaded() = default;
    // A copy would hold the same context pointer, and the second destructor would free it again.
    Loaded(const Loaded&) = delete;
    ~Loaded() {
        if (model.ctx) ggml_free(model.ctx);
    }
    void load(const std::string& path, int preset_ctx = 32) {
        // The loader takes the requested context from this field and leaves the capped one in its
        // place, so it has to be set before the call.
        model.hparams.n_ctx = preset_ctx;
        result = captured(printed, [&] { return mpt_model_load(path, model, vocab, 0); });
    }
    // Feeds the tokens in batches of split, or all at once for 0, and returns what the last batch
    // gave. Three tokens with split 2 run as two tokens at position 0, then one at position 2. The
    // later batch relies on the keys and values the earlier one left in the model; a new call
    // starts again at position 0.
    std::vector<float> logits(const std::vector<int32_t>& tokens, size_t split = 0, bool use_scratch = false,
                              bool logits_all = false) {
        std::vector<float> out;
        size_t             mem  = 0;
        const size_t       step = split == 0 ? tokens.size() : split;
        for (size_t at = 0; at < tokens.size(); at += step) {
            const std::vector<int32_t> batch(tokens.begin() + (long)at,
                                             tokens.begin() + (long)std::min(tokens.size(), at + step));
            EXPECT_TRUE(mpt_eval(model, 2, (int)at, batch, out, logits_all, mem, use_scratch));
        }
        return out;
    }
};

// The name is fixed, so a second write into the same directory replaces the first file.
std::string write(const hostlm_test::TempDir& dir, const mkmodel::GptSpec& s) {
    const std::string path = dir.file("mpt.bin");
    mkmodel::write_gpt_model(s, path);
    return path;
}

TEST(MptLoad, ContextIsCappedByMaxSeqLen) {
    hostlm_test::TempDir dir;
    const std::string path = write(dir, small_spec());
    const struct {
        int request, n_ctx;
    } cases[] = {{64, 32}, {16, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        Loaded l;
        l.load(path, c.request);
        ASSERT_EQ(l.result, 1) << l.printed.err;
        EXPECT_NE(l.printed.out.find("mpt_model_load: n_ctx          = " + std::to_string(c.n_ctx) + "\n"),
                  std::string::npos);
        EXPECT_EQ(l.model.hparams.n_ctx, c.n_ctx);
        // The key memory is sized by the capped context, not the request: width 64 x 2 layers x 32
        // positions is 4096 elements, and 2048 for 16 positions.
        EXPECT_EQ(ggml_nelements(l.model.memory_k), 64 * 2 * c.n_ctx);
    }
}

TEST(MptLoad, TwentyTensorsPrintTwoDots) {
    hostlm_test::TempDir dir;
    mkmodel::GptSpec s = small_spec();
    s.n_layer = 3; // 2 + 6 x 3 tensors
    Loaded l;
    l.load(write(dir, s));
    ASSERT_EQ(l.result, 1) << l.printed.err;
    EXPECT_NE(l.printed.out.find("mpt_model_load: .. done\n"), std::string::npos) << l.printed.out;
    EXPECT_NE(l.printed.out.find("num tensors = 20\n"), std::string::npos);
}

TEST(MptLoad, RefusesBrokenFiles) {
    hostlm_test::TempDir dir;
    // Each case edits a fresh valid spec, so its refusal comes from that one edit.
    auto with = [](auto edit) {
        mkmodel::GptSpec s = small_spec();
        edit(s);
        return s;
    };
    // The up projection has 64 x 256 = 16384 values: 65536 bytes as F32, but 32768 under type code
    // 1, which is F16. The swapped embedding keeps its 96 x 64 = 6144 elements, so only a
    // comparison of the extents can tell it apart.
    const struct {
        mkmodel::GptSpec spec;
        const char*      message; // on standard error
        const char*      what;
    } cases[] = {
        {with([](auto& s) { s.edits.set_words = {{3, 3}}; }),
         "mpt_model_load: invalid model file '%s' (d_model 64 is not a multiple of n_heads 3)\n",
         "heads that do not divide the width"},
        {with([](auto& s) { s.ftype = 2005; }), "mpt_model_load: invalid model file '%s' (bad ftype value 5)\n",
         "a code of v2 alone"},
        {with([](auto& s) { s.edits.type_codes = {{"transformer.blocks.0.ffn.up_proj.weight", 1}}; }),
         "mpt_model_load: tensor 'transformer.blocks.0.ffn.up_proj.weight' has wrong size in model file: got "
         "32768, expected 65536\n", "a type mismatch is no retry"},
        {with([](auto& s) { s.edits.reshape_tensors = {{"transformer.wte.weight", GGML_TYPE_F32, {96, 64}}}; }),
         "mpt_model_load: tensor 'transformer.wte.weight' has wrong shape in model file: got [   96,    64], "
         "expected [   64,    96]\n", "swapped extents"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = write(dir, c.spec);
        Loaded l;
        l.load(path);
        EXPECT_EQ(l.result, 0);
        char message[512];
        // Messages without a %s ignore the extra path argument.
        snprintf(message, sizeof message, c.message, path.c_str());
        EXPECT_NE(l.printed.err.find(message), std::string::npos) << l.printed.err;
    }
}

// ---------------------------------------------------------------------------

const std::vector<int32_t> k_tokens = {5, 17, 3, 90, 42};

// Largest difference over largest reference value, for the b.size() entries of a that start at
// from; a must reach that far. A reference of zeros alone gives infinity or NaN, which fails an
// EXPECT_LT.
double relative_error(const std::vector<float>& a, const arch_test::Vec& b, size_t from = 0) {
    double err = 0.0, scale = 0.0;
    for (size_t i = 0; i < b.size(); ++i) {
        err   = std::max(err, std::fabs((double)a[from + i] - b[i]));
        scale = std::max(scale, std::fabs(b[i]));
    }
    return err / scale;
}

// Reads the data as contiguous F32, so it suits only unquantized models such as small_spec writes.
arch_test::Vec values(const ggml_tensor* t) {
    const float* f = (const float*)t->data;
    return arch_test::Vec(f, f + ggml_nelements(t));
}

// The oracle gets the weights and settings as loaded, so a difference in logits points at the
// evaluation. The six values of a layer are given by position and must keep the order of the
// oracle's fields.
arch_test::MptWeights oracle_weights(const mpt_model& m) {
    arch_test::MptWeights w;
    w.n_vocab        = m.hparams.n_vocab;
    w.n_embd         = m.hparams.d_model;
    w.n_head         = m.hparams.n_heads;
    w.alibi_bias_max = m.hparams.alibi_bias_max;
    w.clip_qkv       = m.hparams.clip_qkv;
    w.wte            = values(m.wte_weight);
    w.norm_f         = values(m.norm_f_weight);
    for (const mpt_layer& l : m.layers) {
        w.layers.push_back({values(l.norm_1_weight), values(l.c_attn_wqkv_weight), values(l.c_attn_out_proj_weight),
                            values(l.norm_2_weight), values(l.ffn_up_proj), values(l.ffn_down_proj)});
    }
    return w;
}

TEST(MptEval, AgreesWithTheOracleWithAndWithoutTheClamp) {
    hostlm_test::TempDir dir;
    const std::vector<int> ids(k_tokens.begin(), k_tokens.end());
    // the seeded projection passes 0.05 in many places
    for (float clip : {0.0f, 0.05f}) {
        SCOPED_TRACE(clip);
        mkmodel::GptSpec s = small_spec();
        s.clip_qkv = clip;
        Loaded l;
        l.load(write(dir, s));
        ASSERT_EQ(l.result, 1) << l.printed.err;
        const arch_test::MptWeights w = oracle_weights(l.model);
        const std::vector<float> got = l.logits(k_tokens);
        ASSERT_EQ(got.size(), 96u);
        // Without logits_all only the last token's 96 logits come back, hence the oracle's last
        // row.
        EXPECT_LT(relative_error(got, arch_test::mpt_reference_logits(w, ids).back()), 1e-3);
        if (clip > 0.0f) {
            // The same oracle without the clamp must miss by over 1e-2, ten times the tolerance
            // above; otherwise the clamp would make too little difference for the first check to
            // prove anything.
            arch_test::MptWeights unclamped = w;
            unclamped.clip_qkv = 0.0;
            EXPECT_GT(relative_error(got, arch_test::mpt_reference_logits(unclamped, ids).back()), 1e-2)
                << "the clamp is used";
        }
    }
}

TEST(MptEval, LogitsAllGivesEveryTokenInOrder) {
    hostlm_test::TempDir dir;
    Loaded l;
    l.load(write(dir, small_spec()));
    ASSERT_EQ(l.result, 1);
    const std::vector<int32_t> three = {5, 17, 3};
    const std::vector<float>   all   = l.logits(three, 0, false, true);
    ASSERT_EQ(all.size(), 3u * 96u);
    const std::vector<arch_test::Vec> expect =
        arch_test::mpt_reference_logits(oracle_weights(l.model), std::vector<int>(three.begin(), three.end()));
    // Token t's logits start at t x 96, so the third token's are entries 192 to 287.
    for (size_t t = 0; t < 3; ++t) EXPECT_LT(relative_error(all, expect[t], t * 96), 1e-3) << t;
    const std::vector<float> last = l.logits(three);
    // Exact equality holds because both runs evaluate the same batch; only the amount copied out
    // differs.
    EXPECT_EQ(std::vector<float>(all.end() - 96, all.end()), last);
}

TEST(MptEval, TwoPlusOneTokensEqualThreeAndScratchChangesNothing) {
    hostlm_test::TempDir dir;
    Loaded l;
    l.load(write(dir, small_spec()));
    ASSERT_EQ(l.result, 1);
    const std::vector<int32_t> three = {5, 17, 3};
    const std::vector<float> whole = l.logits(three), split = l.logits(three, 2);
    ASSERT_EQ(whole.size(), split.size());
    // Splitting changes the shapes of the matrix products and so possibly the rounding, hence a
    // tolerance here but exact equality for the scratch run, which keeps the batch.
    for (size_t i = 0; i < whole.size(); ++i) EXPECT_NEAR(whole[i], split[i], 1e-4) << i;
    EXPECT_EQ(l.logits(k_tokens, 0, true), l.logits(k_tokens, 0, false));
}

// The capped 32 positions bound the evaluation, whatever was requested.
TEST(MptEval, RefusesBatchesPastTheCappedContext) {
    hostlm_test::TempDir dir;
    Loaded l;
    l.load(write(dir, small_spec()), 64);
    ASSERT_EQ(l.result, 1);
    // A marker value that shows whether a refused call wrote to the output.
    std::vector<float> out = {1.0f};
    size_t mem = 0;
    // Position 31 plus two tokens needs 33 of 32 positions, though the requested 64 would have
    // held them; then an empty batch; then token 96, one past the last id, 95.
    for (const auto& batch : {std::pair<int, std::vector<int32_t>>{31, {1, 2}}, {0, {}}, {0, {96}}}) {
        Printed p;
        EXPECT_FALSE(captured(p, [&] { return (int)mpt_eval(l.model, 2, batch.first, batch.second, out, false, mem, false); }));
        EXPECT_NE(p.err, "");
    }
    EXPECT_EQ(out, std::vector<float>{1.0f}) << "logits untouched";
}

} // namespace
