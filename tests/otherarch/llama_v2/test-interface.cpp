// The v2 interface: defaults, release, accessors, the fixed special tokens,
// timings, the system-information text, the seed, and the context forms of
// both tokenizers with their buffer-size reports.
#include "v2-fixture.h"

#include <cstring>

using hostlm_test::TempDir;
using v2_test::has;
using v2_test::small_params;
using v2_test::write_file;

namespace {

TEST(LlamaV2Interface, Defaults) {
    const llama_v2_context_params p = llama_v2_context_default_params();
    EXPECT_EQ(p.n_ctx, 512);
    EXPECT_EQ(p.n_gpu_layers, 0);
    EXPECT_EQ(p.seed, -1);
    EXPECT_TRUE(p.f16_kv);
    EXPECT_TRUE(p.use_mmap);
    // The four flags share one expectation, so a failure tells that at least one of them is set
    // but not which.
    EXPECT_FALSE(p.logits_all || p.vocab_only || p.use_mlock || p.embedding);
    EXPECT_EQ(p.progress_callback, nullptr);
    EXPECT_EQ(p.progress_callback_user_data, nullptr);
    // the six flags are single bytes right after the seed, the pointers follow
    EXPECT_EQ(offsetof(llama_v2_context_params, f16_kv), 12u);
    EXPECT_EQ(offsetof(llama_v2_context_params, embedding), 17u);
    // Flags at offsets 12 to 17 leave 18 as the first free byte, and an 8-byte pointer is aligned
    // up from there to 24. With 4-byte pointers it would land on 20, so the value pins the 64-bit
    // layout.
    EXPECT_EQ(offsetof(llama_v2_context_params, progress_callback), 24u);

    EXPECT_TRUE(llama_v2_mmap_supported());
    EXPECT_TRUE(llama_v2_mlock_supported());
    EXPECT_EQ(llama_v2_token_bos(), 1);
    EXPECT_EQ(llama_v2_token_eos(), 2);
    EXPECT_EQ(llama_v2_token_nl(), 13);
    llama_v2_free(nullptr); // does nothing
}

TEST(LlamaV2Interface, Accessors) {
    TempDir dir;
    llama_v2_context_params p = small_params();
    p.embedding = true;
    auto ctx = v2_test::init(write_file(dir, {}), p);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(llama_v2_n_vocab(ctx.get()), 320);
    EXPECT_EQ(llama_v2_n_ctx(ctx.get()), 64);
    EXPECT_EQ(llama_v2_n_embd(ctx.get()), 64);
    EXPECT_EQ(llama_v2_get_kv_cache_token_count(ctx.get()), 0);
    // storage for the logits is reserved before any evaluation
    EXPECT_NE(llama_v2_get_logits(ctx.get()), nullptr);
    // One row of 320 logits must fit without reallocation, while the size stays 0 until something
    // is evaluated. The pointer returned above is therefore only tested for null and not read
    // through.
    EXPECT_GE(ctx->logits.capacity(), 320u);
    EXPECT_EQ(ctx->logits.size(), 0u);
    EXPECT_NE(llama_v2_get_embeddings(ctx.get()), nullptr);
    EXPECT_EQ(ctx->embedding.size(), 64u);

    // the weights by name, in file order
    const auto& map = llama_v2_internal_get_tensor_map(ctx.get());
    // Three tensors belong to the whole model and nine to each of its two layers, 3 + 2 * 9 = 21.
    // The check is an ASSERT because map[0] and back() need a non-empty vector.
    ASSERT_EQ(map.size(), 3u + 2 * 9);
    EXPECT_EQ(map[0].first, "tok_embeddings.weight");
    EXPECT_EQ(map[0].second, ctx->model.tok_embeddings);
    EXPECT_EQ(map.back().first, "layers.1.feed_forward.w3.weight");
}

// Right after loading: the load time, counts printed as 1, zero times;
// a reset restarts the clock and the counts but keeps the load time.
TEST(LlamaV2Interface, Timings) {
    TempDir dir;
    auto ctx = v2_test::init(write_file(dir, {}), small_params());
    ASSERT_NE(ctx, nullptr);
    testing::internal::CaptureStderr();
    llama_v2_print_timings(ctx.get());
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text.substr(0, 1), "\n");
    EXPECT_TRUE(has(text, "llama_v2_print_timings:        load time = ")) << text;
    // A divisor of at least 1 keeps the per-token figure at 0.00 where no run has happened,
    // instead of dividing zero by zero. Load and total times depend on the machine, so only their
    // labels are matched.
    EXPECT_TRUE(has(text, "llama_v2_print_timings:      sample time =     0.00 ms /     1 runs   (    0.00 ms per token)\n"))
        << text;
    EXPECT_TRUE(has(text, "llama_v2_print_timings: prompt eval time =     0.00 ms /     1 tokens (    0.00 ms per token)\n"))
        << text;
    EXPECT_TRUE(has(text, "llama_v2_print_timings:        eval time =     0.00 ms /     1 runs   (    0.00 ms per token)\n"))
        << text;
    EXPECT_TRUE(has(text, "llama_v2_print_timings:       total time = ")) << text;

    ctx->n_sample = 3;
    ctx->n_eval   = 2;
    ctx->t_eval_us = 500;
    ctx->t_load_us = 1234;
    ctx->has_evaluated_once = true;
    llama_v2_reset_timings(ctx.get());
    EXPECT_EQ(ctx->n_sample, 0);
    EXPECT_EQ(ctx->n_eval, 0);
    EXPECT_EQ(ctx->t_eval_us, 0);
    EXPECT_EQ(ctx->t_load_us, 1234);
    EXPECT_TRUE(ctx->has_evaluated_once);
}

TEST(LlamaV2Interface, SystemInfo) {
    std::string expected;
    // The array order is the print order, because the whole text is compared. Asking the same
    // ggml_v2 functions for the values keeps the expectation right on the processor at hand.
    const struct {
        const char* label;
        int (*has)(void);
    } flags[] = {
        {"AVX", ggml_v2_cpu_has_avx},         {"AVX2", ggml_v2_cpu_has_avx2},
        {"AVX512", ggml_v2_cpu_has_avx512},   {"AVX512_VBMI", ggml_v2_cpu_has_avx512_vbmi},
        {"AVX512_VNNI", ggml_v2_cpu_has_avx512_vnni}, {"FMA", ggml_v2_cpu_has_fma},
        {"NEON", ggml_v2_cpu_has_neon},       {"ARM_FMA", ggml_v2_cpu_has_arm_fma},
        {"F16C", ggml_v2_cpu_has_f16c},       {"FP16_VA", ggml_v2_cpu_has_fp16_va},
        {"WASM_SIMD", ggml_v2_cpu_has_wasm_simd}, {"BLAS", ggml_v2_cpu_has_blas},
        {"SSE3", ggml_v2_cpu_has_sse3},       {"VSX", ggml_v2_cpu_has_vsx},
    };
    // The separator follows the last entry too: values 1 and 0 for the first two give "AVX = 1 |
    // AVX2 = 0 | ".
    for (const auto& f : flags) expected += std::string(f.label) + " = " + std::to_string(f.has()) + " | ";
    EXPECT_EQ(std::string(llama_v2_print_system_info()), expected);
    // one process-wide text, rewritten rather than grown
    EXPECT_EQ(std::string(llama_v2_print_system_info()), expected);
}

TEST(LlamaV2Interface, SeedRestartsTheGenerator) {
    TempDir dir;
    llama_v2_context_params p = small_params();
    p.seed = 7;
    auto ctx = v2_test::init(write_file(dir, {}), p);
    ASSERT_NE(ctx, nullptr);
    const uint32_t first = ctx->rng();
    // The first draw must equal that of a fresh engine seeded with 7, so the seed reaches the
    // generator unchanged. Drawing advances the engine: without the reseed below, the next draw
    // would be the second value of the sequence.
    EXPECT_EQ(first, std::mt19937(7)());
    llama_v2_set_rng_seed(ctx.get(), 7);
    EXPECT_EQ(ctx->rng(), first);
}

// The context forms over the LLaMA-2 vocabulary of a "ggmf" file.
class LlamaV2TokenizeForms : public testing::Test {
protected:
    // Loads the vocabulary once for all tests of the suite, which is why both pointers are static.
    // A failed load leaves ctx_ null, so each test asserts it before use.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        mkmodel::LlamaFileSpec spec;
        spec.format = 2;
        spec.vocab  = mkmodel::LegacyVocab::Llama2;
        llama_v2_context_params p = small_params();
        p.vocab_only = true;
        // release() gives up the smart pointer's ownership; from here on TearDownTestSuite has to
        // free the context.
        ctx_ = v2_test::init(write_file(*dir_, spec), p).release();
    }
    static void TearDownTestSuite() {
        llama_v2_free(ctx_);
        delete dir_;
    }
    static TempDir*          dir_;
    static llama_v2_context* ctx_;
};
TempDir*          LlamaV2TokenizeForms::dir_ = nullptr;
llama_v2_context* LlamaV2TokenizeForms::ctx_ = nullptr;

TEST_F(LlamaV2TokenizeForms, MergeBufferAndVector) {
    ASSERT_NE(ctx_, nullptr);
    EXPECT_EQ(llama_v2_tokenize(ctx_, " Hello world", true), (std::vector<llama_v2_token>{1, 15043, 3186}));
    EXPECT_EQ(llama_v2_tokenize(ctx_, "", true), std::vector<llama_v2_token>{}) << "no BOS for an empty text";

    llama_v2_token buf[2] = {-7, -7};
    testing::internal::CaptureStderr();
    // BOS, " Hello" and " world" need three slots and two are offered: the result is the negated
    // need, -3, from which a caller can size the next buffer.
    EXPECT_EQ(llama_v2_tokenize(ctx_, " Hello world", buf, 2, true), -3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "llama_v2_tokenize: too many tokens\n");
    EXPECT_EQ(buf[0], -7) << "the buffer is not touched";
    EXPECT_EQ(llama_v2_tokenize(ctx_, " Hello", buf, 2, false), 1);
    EXPECT_EQ(buf[0], 15043);
}

TEST_F(LlamaV2TokenizeForms, LongestMatchBufferAndVector) {
    ASSERT_NE(ctx_, nullptr);
    EXPECT_EQ(legacy_llama_v2_tokenize(ctx_, "", true), std::vector<llama_v2_token>{1});
    EXPECT_EQ(legacy_llama_v2_tokenize(ctx_, "", false), std::vector<llama_v2_token>{});

    llama_v2_token buf[1] = {-7};
    testing::internal::CaptureStderr();
    // BOS and one id for "ab" make two, reported as -2. BOS alone would have fitted, yet nothing
    // is stored when the whole result does not fit.
    EXPECT_EQ(legacy_llama_v2_tokenize(ctx_, "ab", buf, 1, true), -2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "legacy_llama_v2_tokenize: too many tokens\n");
    EXPECT_EQ(buf[0], -7);

    // more than the vector form's first 8096 ids: all of them come back
    const std::string text = hostlm_test::repeat("\n", 9000);
    const std::vector<llama_v2_token> ids = legacy_llama_v2_tokenize(ctx_, text, true);
    // Guards the premise: were newlines joined into longer pieces, 9000 characters could give too
    // few ids to go past the first 8096.
    ASSERT_GT(ids.size(), 8096u);
    EXPECT_EQ(ids.front(), 1);
    size_t covered = 0;
    // Starts at 1 because BOS is not part of the input. Adding up the piece lengths checks that
    // the full 9000 characters are accounted for without fixing how they were split.
    for (size_t i = 1; i < ids.size(); ++i) covered += strlen(llama_v2_token_to_str(ctx_, ids[i]));
    EXPECT_EQ(covered, text.size());
}

TEST_F(LlamaV2TokenizeForms, TokenText) {
    ASSERT_NE(ctx_, nullptr);
    EXPECT_STREQ(llama_v2_token_to_str(ctx_, 15043), " Hello");
    EXPECT_EQ(llama_v2_token_to_str(ctx_, 32000), nullptr) << "id n_vocab";
    EXPECT_EQ(llama_v2_token_to_str(ctx_, -1), nullptr);
}

} // namespace
