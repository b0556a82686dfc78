// The GPT-NeoX loaders and evaluations of the two generations on written
// files: par_res by format code, the weight codes, format 400's old record
// types, the size retry, the context rule; the logits of both residual
// forms against the oracle of tests/llama/arch-reference.h, split batches,
// the scratch buffers and the batches refused.
#include "gptj-fixture.h"

#include "otherarch/gpt/neox/neox-impl.h"

#include <algorithm>
#include <cmath>

namespace {

using gptj_test::captured;
using gptj_test::Printed;

// Partial rotation: n_rot below the head width.
mkmodel::GptSpec small_spec(int format) {
    mkmodel::GptSpec s;
    s.format  = format;
    s.n_vocab = 96;
    s.n_ctx   = 32;
    s.n_embd  = 64;
    s.n_head  = 4;
    s.n_layer = 2;
    s.n_rot   = 8;
    s.seed    = 5;
    return s;
}

// Holds one record per generation, of which a load fills just one, and every method picks it by
// the same rule: 405 and up go to v3, anything lower to v2. The format passed to load() must
// therefore be passed again to par_res() and logits(). The result starts at -1, which none of the
// tests expects from a loader.
struct Loaded {
    int               result = -1;
    Printed           printed;
    gpt_vocab         vocab;
    gpt_neox_v2_model v2;
    gpt_neox_model    v3;

    Loaded() = default;
    // The destructor frees both contexts, so a copy would free them a second time.
    Loaded(const Loaded&) = delete;
    ~Loaded() {
        if (v2.ctx) ggml_v2_free(v2.ctx);
        if (v3.ctx) ggml_free(v3.ctx);
    }

    // Presets the context length in both records, since the loaders treat it differently: v2
    // replaces it with the file's, the current one keeps a larger preset. Whatever the loader
    // prints ends up in printed, which the tests search for messages.
    void load(const std::string& path, int format, int preset_ctx = 32) {
        v2.hparams.n_ctx = v3.hparams.n_ctx = preset_ctx;
        result = captured(printed, [&] {
            return format >= 405 ? gpt_neox_model_load(path, v3, vocab, (FileFormat)format, 0)
                                 : gpt_neox_v2_model_load(path, v2, vocab, (FileFormat)format);
        });
    }
    int32_t par_res(int format) const { return format >= 405 ? v3.hparams.par_res : v2.hparams.par_res; }

    // Feeds the tokens in batches of split, or in one batch when split is 0, and returns what the
    // last batch left in out. Each batch starts at the position where the previous one ended, so
    // the model's cache has to hold the earlier tokens. With no tokens the loop never runs and the
    // result is empty. The v2 evaluation takes no scratch flag, so use_scratch has no effect below
    // 405.
    std::vector<float> logits(int format, const std::vector<int32_t>& tokens, size_t split = 0,
                              bool use_scratch = false) {
        std::vector<float> out;
        // Handed to every batch by reference, so a value one evaluation stores is there for the
        // next.
        size_t             mem  = 0;
        const size_t       step = split == 0 ? tokens.size() : split;
        for (size_t at = 0; at < tokens.size(); at += step) {
            // The end is clipped to the token count: 5 tokens with split 2 give the ranges 0-2,
            // 2-4 and 4-5.
            const std::vector<int32_t> batch(tokens.begin() + (long)at,
                                             tokens.begin() + (long)std::min(tokens.size(), at + step));
            const bool ok = format >= 405 ? gpt_neox_eval(v3, 2, (int)at, batch, out, mem, use_scratch)
                                          : gpt_neox_v2_eval(v2, 2, (int)at, batch, out, mem);
            // EXPECT, because the ASSERT macros can only be used in functions returning void.
            EXPECT_TRUE(ok);
        }
        return out;
    }
};

// The name depends on the format alone, so a second file of the same format in one directory
// replaces the first. Callers load each file before they write the next.
std::string write(const hostlm_test::TempDir& dir, const mkmodel::GptSpec& s) {
    const std::string path = dir.file("neox-" + std::to_string(s.format) + ".bin");
    mkmodel::write_gpt_model(s, path);
    return path;
}

TEST(NeoxLoad, ParResByFormat) {
    hostlm_test::TempDir dir;
    const struct {
        int     format;
        int32_t par_res;
        const char* what;
    } cases[] = {
        {400, 1, "no word: parallel"},
        {401, 1, "no word: parallel"},
        {402, 0, "no word: the RedPajama retry is sequential"},
        {403, 1, "the word says parallel"},
        {404, 0, "the word says sequential"},
        {405, 1, "the word says parallel"},
        {406, 0, "the word says sequential"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        Loaded l;
        l.load(write(dir, small_spec(c.format)), c.format);
        ASSERT_EQ(l.result, 1) << l.printed.err;
        EXPECT_EQ(l.par_res(c.format), c.par_res) << c.what;
        // The closing newline makes the match cover the whole number, and the loader's own name is
        // left out because the two generations print different ones.
        EXPECT_NE(l.printed.out.find(": par_res = " + std::to_string(c.par_res) + "\n"), std::string::npos);
        EXPECT_NE(l.printed.out.find(" done\n"), std::string::npos);
        EXPECT_EQ(l.printed.err, "") << "every tensor read";
    }
}

TEST(NeoxLoad, CurrentCachesTheLargerContext) {
    hostlm_test::TempDir dir;
    Loaded cur;
    // The preset of 64 is twice the file's 32, so the two loaders end with different lengths.
    cur.load(write(dir, small_spec(405)), 405, 64);
    ASSERT_EQ(cur.result, 1);
    EXPECT_NE(cur.printed.out.find("gpt_neox_model_load: n_ctx   = 32 (64)\n"), std::string::npos);
    EXPECT_EQ(cur.v3.hparams.n_ctx, 64);
    // Width 64 times 2 layers times 64 positions; a cache sized by the file's context would hold
    // half as many.
    EXPECT_EQ(ggml_nelements(cur.v3.memory_k), 64 * 2 * 64);
    Loaded v2;
    v2.load(write(dir, small_spec(403)), 403, 64);
    ASSERT_EQ(v2.result, 1);
    EXPECT_EQ(v2.v2.hparams.n_ctx, 32) << "v2 keeps the file's";
}

// Each row: a file, the code it is loaded as, the result and a message.
TEST(NeoxLoad, WeightAndRecordTypes) {
    hostlm_test::TempDir dir;
    // Gives a row the small spec with one edit, so that whatever the loader reports comes from
    // that edit.
    auto with = [](int format, auto edit) {
        mkmodel::GptSpec s = small_spec(format);
        edit(s);
        return s;
    };
    const struct {
        mkmodel::GptSpec spec;
        int              load_as;
        // 1 is loaded, 0 refused, and 2 a tensor of the wrong byte size, which asks the caller to
        // retry and must leave no context behind.
        int              result;
        const char*      message; // on standard error, or standard output for 1
        const char*      what;
    } cases[] = {
        {with(405, [](auto& s) { s.wtype = GGML_TYPE_Q5_1; }), 405, 1, "gpt_neox_model_load: qntvr   = 2\n",
         "ftype 2009: Q5_1 weights"},
        {with(405, [](auto& s) { s.ftype = 2004; }), 405, 0,
         "gpt_neox_model_load: invalid model file '%s' (bad ftype value 4)\n", "a retired code"},
        // 400's old codes: 5 is Q4_2, a size F16 data does not have
        {with(400, [](auto& s) {
             // The matrix has 256 x 64 = 16384 values: 32768 bytes as F16, while the 163840
             // reported is ten bytes for each value.
             s.wtype = GGML_TYPE_F16;
             s.edits.type_codes = {{"gpt_neox.layers.0.mlp.dense_4h_to_h.weight", 5}};
         }),
         400, 2, "gpt_neox_v2_model_load: tensor 'gpt_neox.layers.0.mlp.dense_4h_to_h.weight' has wrong size "
         "in model file: got 163840, expected 32768\n", "old code 5 sized as Q4_2"},
        {with(400, [](auto& s) { s.edits.type_codes = {{"embed_out.weight", 4}}; }), 400, 0,
         "gpt_neox_v2_model_load: unknown ftype 4 in model file\n", "old code 4 is refused"},
        {with(405, [](auto& s) {
             // Code 0 is F32: 64 x 64 = 4096 values take 16384 bytes, against 8192 for the F16
             // tensor the model made.
             s.wtype = GGML_TYPE_F16;
             s.edits.type_codes = {{"gpt_neox.layers.1.attention.dense.weight", 0}};
         }),
         405, 2, "has wrong size in model file: got 16384, expected 8192\n", "a type mismatch retries"},
        {with(403, [](auto& s) { s.edits.reshape_tensors = {{"embed_out.weight", GGML_TYPE_F32, {96, 64}}}; }),
         403, 0, "gpt_neox_v2_model_load: tensor 'embed_out.weight' has wrong shape in model file: got [   96,    64], "
         "expected [   64,    96]\n", "a swapped shape is no retry"},
        {with(405, [](auto& s) { s.n_rot = 32; }), 405, 0,
         "gpt_neox_model_load: invalid model file '%s' (n_rot 32 must be even and at most the head width 16)\n",
         "a rotation wider than the head"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = write(dir, c.spec);
        Loaded l;
        l.load(path, c.load_as);
        EXPECT_EQ(l.result, c.result) << l.printed.err;
        char message[512];
        // The row's message is itself the format string: a %s in it becomes the path, and rows
        // without one ignore the argument.
        snprintf(message, sizeof message, c.message, path.c_str());
        const std::string& where = c.result == 1 ? l.printed.out : l.printed.err;
        EXPECT_NE(where.find(message), std::string::npos) << where;
        if (c.result == 2) {
            EXPECT_TRUE(l.v2.ctx == nullptr && l.v3.ctx == nullptr) << "released";
        }
        if (c.result == 1) {
            // Reading v3 is enough here, as the one row that loads is a 405 file.
            EXPECT_EQ(l.v3.embed_in->type, GGML_TYPE_Q5_1);
        }
    }
}

// ---------------------------------------------------------------------------

const std::vector<int32_t> k_tokens = {5, 17, 3, 90, 42};

// Largest absolute difference divided by the largest magnitude in b, so small logits are not held
// to their own size. A difference of 0.002 where b peaks at 4 gives 0.0005. The loop runs over b,
// so a must be at least as long.
double relative_error(const std::vector<float>& a, const arch_test::Vec& b) {
    double err = 0.0, scale = 0.0;
    for (size_t i = 0; i < b.size(); ++i) {
        err   = std::max(err, std::fabs((double)a[i] - b[i]));
        scale = std::max(scale, std::fabs(b[i]));
    }
    return err / scale;
}

// Reads the data as plain floats, so the tensor must be F32; a quantized or F16 one would be
// misread.
arch_test::Vec values(const ggml_tensor* t) {
    const float* f = (const float*)t->data;
    return arch_test::Vec(f, f + ggml_nelements(t));
}

arch_test::NeoxWeights oracle_weights(const gpt_neox_model& m) {
    arch_test::NeoxWeights w;
    w.n_vocab   = m.hparams.n_vocab;
    w.n_embd    = m.hparams.n_embd;
    w.n_head    = m.hparams.n_head;
    w.n_layer   = m.hparams.n_layer;
    w.n_rot     = m.hparams.n_rot;
    w.par_res   = m.hparams.par_res != 0;
    w.embed_in  = values(m.embed_in);
    w.embed_out = values(m.embed_out);
    w.final_g   = values(m.final_norm_weight);
    w.final_b   = values(m.final_norm_bias);
    for (const gpt_neox_layer& l : m.layers) {
        // Filled by position: the order here has to follow the field order of the oracle's layer
        // type.
        w.layers.push_back({values(l.input_norm_weight), values(l.input_norm_bias), values(l.qkv_weight),
                            values(l.qkv_bias), values(l.attn_dense_weight), values(l.attn_dense_bias),
                            values(l.post_attn_norm_weight), values(l.post_attn_norm_bias),
                            values(l.ff_up_weight), values(l.ff_up_bias), values(l.ff_down_weight),
                            values(l.ff_down_bias)});
    }
    return w;
}

class NeoxEval : public testing::Test {
protected:
    static void SetUpTestSuite() { dir_ = new hostlm_test::TempDir(); }
    static void TearDownTestSuite() { delete dir_; }

    // Loads a new model on every call, so no cached keys or values pass from one evaluation to
    // another.
    static std::vector<float> logits(int format, const std::vector<int32_t>& tokens, size_t split = 0,
                                     bool use_scratch = false) {
        Loaded l;
        l.load(write(*dir_, small_spec(format)), format);
        EXPECT_EQ(l.result, 1) << l.printed.err;
        return l.logits(format, tokens, split, use_scratch);
    }
    // Takes its weights from the current generation's record, so format must be 405 or 406. The
    // reference gives a row per position, and the last one matches the single row the evaluations
    // return.
    static arch_test::Vec oracle(int format, const std::vector<int32_t>& tokens) {
        Loaded l;
        l.load(write(*dir_, small_spec(format)), format);
        EXPECT_EQ(l.result, 1);
        return arch_test::neox_reference_logits(oracle_weights(l.v3),
                                                std::vector<int>(tokens.begin(), tokens.end()))
            .back();
    }

    static hostlm_test::TempDir* dir_;
};

hostlm_test::TempDir* NeoxEval::dir_ = nullptr;

// 403 and 405 hold the same weights, as do 404 and 406.
TEST_F(NeoxEval, BothGenerationsAgreeWithTheOracleInBothResidualForms) {
    const struct {
        int v2, current;
    } pairs[] = {{403, 405}, {404, 406}};
    for (const auto& p : pairs) {
        SCOPED_TRACE(p.current);
        const arch_test::Vec     expect = oracle(p.current, k_tokens);
        const std::vector<float> a = logits(p.v2, k_tokens), b = logits(p.current, k_tokens);
        ASSERT_EQ(a.size(), 96u);
        EXPECT_LT(relative_error(a, expect), 1e-3);
        EXPECT_LT(relative_error(b, expect), 1e-3);
        for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-4) << i;
    }
    // Guards the loop above: if the residual form were ignored everywhere, the comparisons there
    // would still pass.
    EXPECT_GT(relative_error(logits(405, k_tokens), oracle(406, k_tokens)), 1e-2) << "the forms differ";
}

TEST_F(NeoxEval, TwoPlusOneTokensEqualThree) {
    const std::vector<int32_t> three = {5, 17, 3};
    for (int format : {403, 404, 405, 406}) {
        SCOPED_TRACE(format);
        // The split run evaluates two tokens at position 0 and one at position 2, so its last
        // token has to attend to cached entries.
        const std::vector<float> whole = logits(format, three), split = logits(format, three, 2);
        ASSERT_EQ(whole.size(), split.size());
        for (size_t i = 0; i < whole.size(); ++i) EXPECT_NEAR(whole[i], split[i], 1e-4) << i;
    }
}

TEST_F(NeoxEval, ScratchBuffersChangeNothing) {
    for (int format : {405, 406}) {
        // Compares the floats for exact equality, where the split test allows 1e-4.
        EXPECT_EQ(logits(format, k_tokens, 0, false), logits(format, k_tokens, 0, true)) << format;
    }
}

TEST_F(NeoxEval, RefusesBatchesPastTheCache) {
    for (int format : {403, 405}) {
        SCOPED_TRACE(format);
        Loaded l;
        l.load(write(*dir_, small_spec(format)), format);
        ASSERT_EQ(l.result, 1);
        // A marker value that shows whether a refused call wrote to the logits.
        std::vector<float> out = {1.0f};
        size_t mem = 0;
        // Two tokens at position 31 would need 33 of the 32 cache positions; then an empty batch;
        // then token 96, one past the last id of 95. The first entry spells out its type so that
        // the list's type can be deduced.
        for (const auto& batch : {std::pair<int, std::vector<int32_t>>{31, {1, 2}}, {0, {}}, {0, {96}}}) {
            Printed p;
            const int ok = captured(p, [&] {
                return format >= 405 ? (int)gpt_neox_eval(l.v3, 2, batch.first, batch.second, out, mem, false)
                                     : (int)gpt_neox_v2_eval(l.v2, 2, batch.first, batch.second, out, mem);
            });
            EXPECT_FALSE(ok);
            EXPECT_NE(p.err, "");
        }
        EXPECT_EQ(out, std::vector<float>{1.0f}) << "logits untouched";
    }
}

} // namespace
