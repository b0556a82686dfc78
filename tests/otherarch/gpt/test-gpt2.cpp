// The GPT-2 loaders and evaluations of the three generations on written
// files: what each loads and prints, the cache sizes of each context rule,
// the output matrix taken from wte, the chat markers, the transposition
// retry, the refusals of broken files; the logits against the oracle of
// tests/llama/arch-reference.h, split batches, the batches refused, and a
// file's own output matrix as the source of the logits.
#include "gpt2-fixture.h"

#include "weights.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using gpt2_test::Loaded;
using gpt2_test::small_spec;

// Tests build a small model from a spec, write it, load it through the fixture's Loaded and read
// the outcome there: result (1 loaded, 2 retry with another layout, 0 refused), the captured
// output, and the model in v1, v2 or v3. The format number picks the generation: 200 is v1, 201
// and 202 are v2, 203 is the current one. Load tests change spec fields before writing and match
// message text. Gpt2Eval tests share files and oracle weights made once at suite start, while
// their logits helper loads the model afresh on each call, so no cache carries over between calls.
std::string write(const hostlm_test::TempDir& dir, const mkmodel::GptSpec& s, const std::string& name) {
    const std::string path = dir.file(name);
    mkmodel::write_gpt_model(s, path);
    return path;
}

TEST(Gpt2Load, EveryGenerationLoadsItsFile) {
    hostlm_test::TempDir dir;
    const struct {
        int         format;
        const char* line; // a line of its own on standard output
    } cases[] = {
        {200, "legacy_gpt2_model_load: f16     = 1\n"},
        {201, "gpt2_v2_model_load: ggml tensor size = "},
        {202, "gpt2_v2_model_load: qntvr   = 1\n"},
        {203, "gpt2_model_load: n_ctx   = 32 (32)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        mkmodel::GptSpec s = small_spec(c.format);
        // The weight type decides two of the expected lines: v1 prints the F16 code as f16 = 1,
        // and format 202 prints version 1 beside it. The tensor size line of format 201 is matched
        // up to its number, which stays unchecked.
        s.wtype = GGML_TYPE_F16;
        Loaded l;
        l.load(write(dir, s, "m.bin"), c.format);
        ASSERT_EQ(l.result, 1) << l.printed.err;
        EXPECT_NE(l.printed.out.find(c.line), std::string::npos) << l.printed.out;
        EXPECT_NE(l.printed.out.find(": model size  = "), std::string::npos);
        EXPECT_EQ(l.printed.out.find(" done\n"), std::string::npos) << "no progress dots";
        EXPECT_EQ(l.printed.err, "") << "every tensor read";
        EXPECT_EQ(l.vocab.id_to_token.size(), 96u);
    }
}

// File context 32, requested 64: v1 and the current generation cache the
// larger, v2 1.5 times the file's; n_ctx reads the file's value after.
TEST(Gpt2Load, CachesFollowEachGenerationsContextRule) {
    hostlm_test::TempDir dir;
    const struct {
        int     format;
        // Width 64 times 2 layers times the cached positions. With 64 positions this is 8192
        // elements; v2 gives 64 * 2 * 32 * 3 / 2 = 6144, the room of 48 positions.
        int64_t cache_elements;
        // Layers times positions as the loader prints them. For v2 this is 2 * 32 = 64, so the
        // printed figure leaves out the extra half that its cache really holds.
        int     n_mem;
    } cases[] = {
        {200, 64 * 2 * 64, 128},
        {201, 64 * 2 * 32 * 3 / 2, 64},
        {203, 64 * 2 * 64, 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        Loaded l;
        l.load(write(dir, small_spec(c.format), "m.bin"), c.format, 64);
        ASSERT_EQ(l.result, 1) << l.printed.err;
        EXPECT_NE(l.printed.out.find("n_mem = " + std::to_string(c.n_mem) + "\n"), std::string::npos);
        switch (c.format) {
        case 200:
            EXPECT_EQ(ggml_v1_nelements(l.v1.memory_k), c.cache_elements);
            EXPECT_EQ(l.v1.hparams.n_ctx, 32);
            // The position table keeps the file's 32 rows although the cache has room for 64. The
            // cache size therefore cannot serve as the limit on positions, which
            // RefusesBatchesPastThePositions relies on.
            EXPECT_EQ(l.v1.wpe->ne[1], 32);
            break;
        case 201:
            EXPECT_EQ(ggml_v2_nelements(l.v2.memory_v), c.cache_elements);
            EXPECT_EQ(l.v2.hparams.n_ctx, 32);
            break;
        default:
            EXPECT_EQ(ggml_nelements(l.v3.memory_k), c.cache_elements);
            EXPECT_EQ(l.v3.hparams.n_ctx, 32);
            EXPECT_EQ(l.v3.wpe->ne[1], 32);
            break;
        }
    }
}

TEST(Gpt2Load, WithoutLmHeadTheOutputIsWte) {
    hostlm_test::TempDir dir;
    // v1 is left out because its loader knows no lm_head; format 202 goes through the same v2
    // loader as 201.
    for (int format : {201, 203}) {
        SCOPED_TRACE(format);
        mkmodel::GptSpec s = small_spec(format);
        s.lm_head = false;
        Loaded l;
        l.load(write(dir, s, "m.bin"), format);
        ASSERT_EQ(l.result, 1) << l.printed.err;
        EXPECT_EQ(l.printed.err, "") << "a copied lm_head is no missing tensor";
        if (format == 201) {
            // Comparing bytes instead of pointers accepts a copy as well as shared storage. The
            // length comes from wte, so lm_head must be at least as large.
            EXPECT_EQ(memcmp(l.v2.lm_head->data, l.v2.wte->data, ggml_v2_nbytes(l.v2.wte)), 0);
        } else {
            EXPECT_EQ(memcmp(l.v3.lm_head->data, l.v3.wte->data, ggml_nbytes(l.v3.wte)), 0);
        }
    }
}

TEST(Gpt2Load, WeightCodes) {
    hostlm_test::TempDir dir;
    const struct {
        int         format;
        // From format 201 on, the number packs a quantization version and a weight code as version
        // * 1000 + code: 2001 is version 2 with code 1, 1004 is version 1 with code 4, and a bare
        // 5 is version 0 with code 5. v1 prints the number whole.
        int64_t     ftype;
        int         result;
        const char* message; // on standard output for 1, standard error for 0
        const char* what;
    } cases[] = {
        {203, 2001, 1, "gpt2_model_load: qntvr   = 2\n", "version 2 of F16 weights"},
        {200, 7, 1, "legacy_gpt2_model_load: f16     = 7\n", "v1 reads no weight code"},
        {201, 1004, 0, "gpt2_v2_model_load: invalid model file '%s' (bad ftype value 4)\n", "a retired code"},
        {203, 5, 0, "gpt2_model_load: invalid model file '%s' (bad ftype value 5)\n", "Q4_2 is v2's alone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mkmodel::GptSpec s = small_spec(c.format);
        s.wtype = GGML_TYPE_F16;
        // This sets the header's number apart from the type of the stored tensors, which stays
        // F16. That is how v1 can report 7 and still find tensors of the size it expects.
        s.ftype = c.ftype;
        const std::string path = write(dir, s, "m.bin");
        Loaded l;
        l.load(path, c.format);
        EXPECT_EQ(l.result, c.result) << l.printed.err;
        char message[256];
        // Rows without %s simply ignore the path argument. A very long path would cut the text at
        // 255 characters, and the search below would then match the shortened beginning.
        snprintf(message, sizeof message, c.message, path.c_str());
        const std::string& where = c.result == 1 ? l.printed.out : l.printed.err;
        EXPECT_NE(where.find(message), std::string::npos) << where;
        if (c.format == 203 && c.result == 1) {
            EXPECT_EQ(l.v3.wte->type, GGML_TYPE_F16);
        }
    }
}

TEST(Gpt2Load, ChatMarkersPresentAreSpecial) {
    hostlm_test::TempDir dir;
    mkmodel::GptSpec s = small_spec(203);
    // Ids 0 to 25 are the letters a to z and the rest are t26 to t95, so the text tokenized below
    // can be spelled from single letters even without the longer entries set next.
    for (uint32_t i = 0; i < s.n_vocab; ++i) s.vocab.push_back(i < 26 ? std::string(1, char('a' + i)) : "t" + std::to_string(i));
    s.vocab[40] = "<|end|>";
    // The user marker has the higher id, 41 against 40, yet it is expected first in
    // special_tokens. The list must therefore follow the loader's own order and not the order of
    // ids in the file.
    s.vocab[41] = "<|user|>";
    s.vocab[42] = " ";
    s.vocab[43] = "hi";
    Loaded l;
    l.load(write(dir, s, "m.bin"), 203);
    ASSERT_EQ(l.result, 1) << l.printed.err;
    // in the loader's order, the absent ones left out
    EXPECT_EQ(l.vocab.special_tokens, (std::vector<std::string>{"<|user|>", "<|end|>"}));
    const std::vector<gpt_vocab::id> ids = gpt_tokenize(l.vocab, "hi <|user|>");
    ASSERT_FALSE(ids.empty());
    // The marker has to come out as one token. The split of the text before it is not checked,
    // apart from the list not being empty.
    EXPECT_EQ(ids.back(), 41);

    Loaded v2;
    // The same vocabulary is written again in the v2 format, so the empty list that follows comes
    // from the loader and not from a file without markers.
    s.format = 201;
    v2.load(write(dir, s, "m2.bin"), 201);
    ASSERT_EQ(v2.result, 1);
    EXPECT_TRUE(v2.vocab.special_tokens.empty()) << "only the current loader registers them";
}

TEST(Gpt2Load, V2LayoutInV1AnswersRetry) {
    hostlm_test::TempDir dir;
    mkmodel::GptSpec s = small_spec(201);
    // v1 takes F16 weights, so this keeps a size mismatch from ending the load with 0 before the
    // swapped extents can answer 2.
    s.wtype   = GGML_TYPE_F16;
    s.lm_head = false; // as the v1 loader knows none
    Loaded l;
    l.load(write(dir, s, "m.bin"), 200);
    EXPECT_EQ(l.result, 2) << l.printed.err;
    EXPECT_NE(l.printed.out.find("\nFound a transposed tensor. This could be an older or newer model. "
                                 "Retrying load..."), std::string::npos);
    // A null ctx tells the holder of the model that nothing is left to free, which matters because
    // the caller goes on to load again after a 2.
    EXPECT_EQ(l.v1.ctx, nullptr) << "the arena is released once";
}

// Broken files: each row's first failure, its message and result.
TEST(Gpt2Load, RefusesBrokenFiles) {
    hostlm_test::TempDir dir;
    // Builds a row's spec by value. The edit runs last, so it can override the weight type as well
    // as the small model's defaults.
    auto with = [](int format, auto edit) {
        mkmodel::GptSpec s = small_spec(format);
        s.wtype = GGML_TYPE_F16;
        edit(s);
        return s;
    };
    const struct {
        // The indexes in set_words count 32-bit words from the start of the file: word 2 is n_ctx
        // and word 4 is n_head. The expected sizes follow from the shapes: c_proj has 256 * 64 =
        // 16384 elements, which is 65536 bytes as F32 and 32768 as F16. Reshaped to 64 by 128 it
        // has 8192 elements, wrong in both extents and count, so the message shows which check a
        // loader makes first.
        mkmodel::GptSpec spec;
        int              load_as;
        const char*      message; // on standard error
        const char*      what;
    } cases[] = {
        // v1 sizes type 0 at four bytes an element, any other at two
        {with(200, [](auto& s) { s.edits.type_codes = {{"model/h0/mlp/c_proj/w", 0}}; }), 200,
         "legacy_gpt2_model_load: tensor 'model/h0/mlp/c_proj/w' has wrong size in model file: got 65536, "
         "expected 32768\n", "F32 data in a v1 file"},
        // the current loader checks the extents before the count
        {with(203, [](auto& s) { s.edits.reshape_tensors = {{"model/h1/mlp/c_proj/w", GGML_TYPE_F16, {64, 128}}}; }),
         203, "gpt2_model_load: tensor 'model/h1/mlp/c_proj/w' has wrong shape in model file: got [64, 128], "
         "expected [256, 64]\n", "current: shape first"},
        {with(201, [](auto& s) { s.edits.reshape_tensors = {{"model/h1/mlp/c_proj/w", GGML_TYPE_F16, {64, 128}}}; }),
         201, "gpt2_v2_model_load: tensor 'model/h1/mlp/c_proj/w' has wrong size in model file\n",
         "v2: count first"},
        {with(203, [](auto& s) { s.edits.set_words = {{4, 3}}; }), 203,
         "gpt2_model_load: invalid model file '%s' (n_embd 64 is not a multiple of n_head 3)\n",
         "heads that do not divide the width"},
        {with(203, [](auto& s) { s.edits.set_words = {{2, 0}}; }), 203,
         "gpt2_model_load: invalid model file '%s' (n_ctx = 0, must be positive)\n", "no positions"},
        {with(201, [](auto& s) { s.vocab_entries = 95; }), 201,
         "gpt2_v2_model_load: invalid model file '%s' (bad vocab size 95 != 96)\n", "a short vocabulary"},
        {with(203, [](auto& s) { s.edits.add_tensors = {{"model/extra", GGML_TYPE_F32, {4}}}; }), 203,
         "gpt2_model_load: unknown tensor 'model/extra' in model file\n", "a tensor it does not know"},
        {with(200, [](auto& s) { s.edits.cut_at = 20000; }), 200, "legacy_gpt2_model_load: invalid model file '%s' (",
         "a file cut inside a tensor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = write(dir, c.spec, "m.bin");
        Loaded l;
        l.load(path, c.load_as);
        EXPECT_EQ(l.result, 0);
        char message[512];
        snprintf(message, sizeof message, c.message, path.c_str());
        // A substring is enough, so the row for the cut file can end at the opening bracket and
        // leave the reason inside it open.
        EXPECT_NE(l.printed.err.find(message), std::string::npos) << l.printed.err;
    }
}

// ---------------------------------------------------------------------------

const std::vector<int32_t> k_tokens = {5, 17, 3, 90, 42};

// The evaluations against the oracle's double arithmetic (which rounds the
// cached keys and values to F16 as they do), relative to the largest logit.
constexpr double k_oracle_bound = 2e-3;

// Takes the largest absolute difference and divides it by the largest absolute value in b. A
// difference of 0.01 against a largest logit of 5 gives 0.002, which just misses k_oracle_bound
// because the checks ask for strictly less. The loop runs over b, so a needs at least as many
// entries, and b needs one that is not zero.
double relative_error(const std::vector<float>& a, const arch_test::Vec& b) {
    double err = 0.0, scale = 0.0;
    for (size_t i = 0; i < b.size(); ++i) {
        err   = std::max(err, std::fabs((double)a[i] - b[i]));
        scale = std::max(scale, std::fabs(b[i]));
    }
    return err / scale;
}

class Gpt2Eval : public testing::Test {
protected:
    // dir_ has to exist first because path() builds its names from it. Writing the four files once
    // saves each test from doing so.
    static void SetUpTestSuite() {
        dir_ = new hostlm_test::TempDir();
        for (int f : {200, 201, 202, 203}) {
            mkmodel::GptSpec s = small_spec(f);
            s.wtype   = GGML_TYPE_F16; // v1 holds F16 weights alone: all share them
            s.lm_head = false;         // and no output matrix: all take wte's copy
            mkmodel::write_gpt_model(s, path(f));
        }
        Loaded l;
        l.load(path(203), 203);
        ASSERT_EQ(l.result, 1);
        // The oracle reads its weights from a loaded model, so it works on values already rounded
        // to F16, as the evaluations do. The result is kept in weights_ because the model l ends
        // with this function.
        weights_ = new arch_test::Gpt2Weights(gpt2_test::oracle_weights(l.v3));
    }
    static void TearDownTestSuite() {
        delete weights_;
        delete dir_;
    }
    static std::string path(int format) { return dir_->file("gpt2-" + std::to_string(format) + ".bin"); }

    // Gives the logits of the last token. A split of 0 evaluates all tokens as one batch; a split
    // of 2 on three tokens evaluates two and then one, the second batch building on the cache of
    // the first.
    static std::vector<float> logits(int format, const std::vector<int32_t>& tokens, size_t split = 0,
                                     bool use_scratch = false) {
        Loaded l;
        l.load(path(format), format);
        // EXPECT is used because the ASSERT macros return without a value and so do not compile in
        // a function that returns one.
        EXPECT_EQ(l.result, 1) << l.printed.err;
        return l.logits(format, tokens, split, use_scratch);
    }

    static hostlm_test::TempDir*   dir_;
    static arch_test::Gpt2Weights* weights_;
};

hostlm_test::TempDir*   Gpt2Eval::dir_     = nullptr;
arch_test::Gpt2Weights* Gpt2Eval::weights_ = nullptr;

TEST_F(Gpt2Eval, EveryGenerationAgreesWithTheOracle) {
    const std::vector<int> ids(k_tokens.begin(), k_tokens.end());
    // The oracle returns a row for each position. The last is taken because the evaluations hand
    // back the logits of the final token.
    const arch_test::Vec expect = arch_test::gpt2_reference_logits(*weights_, ids).back();
    for (int format : {200, 201, 202, 203}) {
        SCOPED_TRACE(format);
        const std::vector<float> got = logits(format, k_tokens);
        ASSERT_EQ(got.size(), 96u) << "exactly n_vocab";
        EXPECT_LT(relative_error(got, expect), k_oracle_bound);
    }
}

TEST_F(Gpt2Eval, TwoPlusOneTokensEqualThree) {
    const std::vector<int32_t> three = {5, 17, 3};
    for (int format : {200, 201, 203}) {
        SCOPED_TRACE(format);
        const std::vector<float> whole = logits(format, three);
        const std::vector<float> split = logits(format, three, 2);
        ASSERT_EQ(whole.size(), split.size());
        // These limits are absolute, unlike relative_error, and v1 is given twenty times the slack
        // of the others.
        const double tolerance = format == 200 ? 2e-3 : 1e-4;
        for (size_t i = 0; i < whole.size(); ++i) EXPECT_NEAR(whole[i], split[i], tolerance) << i;
    }
}

TEST_F(Gpt2Eval, ScratchBuffersChangeNothing) {
    // Exact equality is intended: scratch buffers may change where results are stored but not how
    // they are computed. The current generation is the one whose evaluation takes this switch.
    EXPECT_EQ(logits(203, k_tokens, 0, false), logits(203, k_tokens, 0, true));
}

// The file's 32 positions bound every generation, whatever the cache holds.
TEST_F(Gpt2Eval, RefusesBatchesPastThePositions) {
    for (int format : {200, 201, 203}) {
        SCOPED_TRACE(format);
        Loaded l;
        // Asking for 64 gives v1 and the current generation 64 cached positions and v2 48.
        // Position 32 would fit in each of these caches, so the refusal has to come from the
        // position table.
        l.load(path(format), format, 64);
        ASSERT_EQ(l.result, 1);
        // A recognisable value, so that an evaluation which clears or resizes the logits before
        // refusing is noticed. mem plays the same part for the measured bytes per token.
        std::vector<float> out = {1.0f};
        size_t mem = 0;
        // Runs one batch in the generation under test and captures its messages. out and mem are
        // shared by the three calls, so one check after them covers all three refusals.
        auto eval = [&](int n_past, const std::vector<int32_t>& tokens) {
            gpt2_test::Printed p;
            const int ok = gpt2_test::captured(p, [&] {
                switch (format) {
                case 200: return (int)legacy_gpt2_eval(l.v1, 2, n_past, tokens, out, mem, FF_GPT2_1);
                case 201: return (int)gpt2_v2_eval(l.v2, 2, n_past, tokens, out, mem, FF_GPT2_2);
                default: return (int)gpt2_eval(l.v3, 2, n_past, tokens, out, mem, false);
                }
            });
            EXPECT_NE(p.err, "") << "says why";
            return ok;
        };
        // Two tokens after 31 would take positions 31 and 32, while the last row of the table is
        // 31.
        EXPECT_FALSE(eval(31, {1, 2})) << "position 32 has no wpe row";
        EXPECT_FALSE(eval(0, {}));
        EXPECT_FALSE(eval(-1, {1}));
        EXPECT_EQ(out, std::vector<float>{1.0f}) << "logits untouched";
        EXPECT_EQ(mem, 0u);
    }
}

// Block formats of each library on the same seeded weights: the logits stay
// near the F16 model's, each within its format's rounding.
TEST_F(Gpt2Eval, QuantizedFilesStayNearTheirF16Model) {
    const std::vector<int> ids(k_tokens.begin(), k_tokens.end());
    const arch_test::Vec expect = arch_test::gpt2_reference_logits(*weights_, ids).back();
    const struct {
        int            format;
        enum ggml_type wtype;
        // Limits on relative_error against the oracle on F16 weights. They tighten as the formats
        // keep more bits: 0.2 for four, 0.1 for five and 0.05 for eight.
        double         tolerance;
    } cases[] = {
        {201, GGML_TYPE_Q4_0, 0.2},
        {202, GGML_TYPE_Q5_1, 0.1},
        {203, GGML_TYPE_Q8_0, 0.05},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        mkmodel::GptSpec s = small_spec(c.format);
        s.wtype   = c.wtype;
        s.lm_head = false;
        const std::string path = dir_->file("gpt2-quant.bin");
        mkmodel::write_gpt_model(s, path);
        SetQuantsUnshuffled(c.format == 202); // as the host sets it for the code
        Loaded l;
        l.load(path, c.format);
        ASSERT_EQ(l.result, 1) << l.printed.err;
        const double err = relative_error(l.logits(c.format, k_tokens), expect);
        // The setting is shared by the whole process. It has to hold through both the load and the
        // evaluation, so it is cleared after err is computed and before the next row or test
        // depends on it.
        SetQuantsUnshuffled(0);
        EXPECT_LT(err, c.tolerance);
        EXPECT_GT(err, 1e-6) << "the blocks were used";
    }
}

// A file with an output matrix of its own, which its seeded values make
// unlike wte: the loader keeps it (wte's copy serves only files without
// one) and the logits come from it.
TEST(Gpt2LmHead, TheFilesOwnMatrixGivesTheLogits) {
    hostlm_test::TempDir dir;
    // F32 keeps the seeded values bit for bit, which the memcmp below needs. v1 has no part in
    // this test because it knows no lm_head.
    auto spec = [](int format) {
        mkmodel::GptSpec s = small_spec(format);
        s.wtype            = GGML_TYPE_F32; // the stored values exactly, in every generation
        s.lm_head          = true;
        return s;
    };
    const mkmodel::GptSpec ref_spec = spec(203);
    const int64_t          n_head   = (int64_t)ref_spec.n_embd * ref_spec.n_vocab;
    std::vector<float>     head((size_t)n_head);
    // Recreates the matrix from the seed and the tensor's name, without going through a loader. It
    // holds 64 * 96 = 6144 values.
    mkmodel::seeded_values(ref_spec.seed, "model/lm_head", mkmodel::Role::Matrix, ref_spec.n_embd, head.data(),
                           n_head);

    Loaded ref;
    ref.load(write(dir, ref_spec, "ref.bin"), 203);
    ASSERT_EQ(ref.result, 1) << ref.printed.err;
    arch_test::Gpt2Weights w = gpt2_test::oracle_weights(ref.v3);
    const std::vector<int> ids(k_tokens.begin(), k_tokens.end());
    // The oracle gets the recreated matrix and not the one just loaded, so a loader that put wte
    // in its place could not also shift the expected logits.
    w.lm_head.assign(head.begin(), head.end());
    const arch_test::Vec expect = arch_test::gpt2_reference_logits(w, ids).back();
    w.lm_head                   = w.wte;
    const arch_test::Vec by_wte = arch_test::gpt2_reference_logits(w, ids).back();
    // Guards the test itself: if both heads gave logits within the bound, the final comparison
    // would pass whichever matrix had been used.
    ASSERT_GT(relative_error(std::vector<float>(by_wte.begin(), by_wte.end()), expect), k_oracle_bound)
        << "the bound tells the two heads apart";

    for (int format : {201, 202, 203}) {
        SCOPED_TRACE(format);
        Loaded l;
        l.load(write(dir, spec(format), "m.bin"), format);
        ASSERT_EQ(l.result, 1) << l.printed.err;
        // Formats 201 and 202 both fill v2, so one choice covers the three formats. The pointer is
        // untyped because the two libraries have their own tensor types.
        const void* loaded = format == 203 ? l.v3.lm_head->data : l.v2.lm_head->data;
        EXPECT_EQ(memcmp(loaded, head.data(), head.size() * sizeof(float)), 0) << "the file's matrix, not wte";
        EXPECT_LT(relative_error(l.logits(format, k_tokens), expect), k_oracle_bound);
    }
}

} // namespace
