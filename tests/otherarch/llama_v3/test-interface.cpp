// The small functions of the v3 interface: defaults, capabilities, freeing
// and ownership, accessors, the special tokens, timings, the generator seed
// and the system-information text.
#include "v3-fixture.h"

#include <cmath>

using hostlm_test::TempDir;
using v3_test::ContextPtr;
using v3_test::ModelPtr;
using v3_test::small_params;
using v3_test::write_file;

namespace {

// Exact float comparison works here because the literals carry the f suffix: 5e-6 as a double is a
// different number from 5e-6f and would not compare equal to the stored float.
TEST(LlamaV3Interface, Defaults) {
    const llama_v3_context_params p = llama_v3_context_default_params();
    EXPECT_EQ(p.seed, 0xFFFFFFFFu);
    EXPECT_EQ(p.n_ctx, 512);
    EXPECT_EQ(p.n_batch, 512);
    EXPECT_EQ(p.n_gqa, 1);
    EXPECT_EQ(p.rms_norm_eps, 5e-6f);
    EXPECT_EQ(p.n_gpu_layers, 0);
    EXPECT_EQ(p.main_gpu, 0);
    EXPECT_EQ(p.tensor_split, nullptr);
    EXPECT_EQ(p.rope_freq_base, 10000.0f);
    EXPECT_EQ(p.rope_freq_scale, 1.0f);
    EXPECT_EQ(p.progress_callback, nullptr);
    EXPECT_EQ(p.progress_callback_user_data, nullptr);
    EXPECT_FALSE(p.low_vram);
    EXPECT_FALSE(p.mul_mat_q);
    EXPECT_TRUE(p.f16_kv);
    EXPECT_FALSE(p.logits_all);
    EXPECT_FALSE(p.vocab_only);
    EXPECT_TRUE(p.use_mmap);
    EXPECT_FALSE(p.use_mlock);
    EXPECT_FALSE(p.embedding);
    // the progress callback's two fields come between the RoPE values and low_vram
    EXPECT_LT(offsetof(llama_v3_context_params, rope_freq_scale),
              offsetof(llama_v3_context_params, progress_callback));
    // The struct is passed by value, so field order is part of the binary interface: a caller
    // built against another order would put its callback pointer where the library reads some
    // other field.
    EXPECT_LT(offsetof(llama_v3_context_params, progress_callback_user_data),
              offsetof(llama_v3_context_params, low_vram));
}

TEST(LlamaV3Interface, Constants) {
    EXPECT_EQ(llama_v3_max_devices(), 16);
    EXPECT_TRUE(llama_v3_mmap_supported());
    EXPECT_TRUE(llama_v3_mlock_supported());
    EXPECT_EQ(llama_v3_token_bos(), 1);
    EXPECT_EQ(llama_v3_token_eos(), 2);
    EXPECT_EQ(llama_v3_token_nl(), 13);
    // Rows sit on both sides of each step: 512 still gives 1 and 513 gives 2, 1024 still gives 2
    // and 1025 gives 4. 8192 shows that the factor stays at 4 from there on.
    const struct {
        int n_batch, mul;
    } batches[] = {{1, 1}, {512, 1}, {513, 2}, {1024, 2}, {1025, 4}, {8192, 4}};
    for (const auto& b : batches) EXPECT_EQ(get_blas_batch_mul3(b.n_batch), b.mul) << b.n_batch;

    // The numbers are plain ints, cast only at the call, so the last row can pass values without a
    // name of their own: 5 and 6 lie in the gap between 4 and 7, and 19 is one past the last named
    // type. They must give the fallback text.
    const struct {
        int         ftype;
        const char* name;
    } names[] = {
        {0, "all F32"},           {1, "mostly F16"},           {2, "mostly Q4_0"},
        {3, "mostly Q4_1"},       {4, "mostly Q4_1, some F16"}, {7, "mostly Q8_0"},
        {8, "mostly Q5_0"},       {9, "mostly Q5_1"},          {10, "mostly Q2_K"},
        {11, "mostly Q3_K - Small"}, {12, "mostly Q3_K - Medium"}, {13, "mostly Q3_K - Large"},
        {14, "mostly Q4_K - Small"}, {15, "mostly Q4_K - Medium"}, {16, "mostly Q5_K - Small"},
        {17, "mostly Q5_K - Medium"}, {18, "mostly Q6_K"},
        {5, "unknown, may not work"}, {6, "unknown, may not work"}, {19, "unknown, may not work"},
    };
    for (const auto& n : names) EXPECT_STREQ(llama_v3_ftype_name((llama_v3_ftype)n.ftype), n.name) << n.ftype;

    llama_v3_backend_init(false);
    llama_v3_backend_free();
    const int64_t t0 = llama_v3_time_us();
    // Not strictly greater, since both calls can fall within the same microsecond.
    EXPECT_GE(llama_v3_time_us(), t0);
}

// Null comes first: both free functions must accept it as a no-op, and creating a context over a
// null model must return null instead of reading through it.
TEST(LlamaV3Interface, FreeingAndOwnership) {
    llama_v3_free(nullptr);
    llama_v3_free_model(nullptr);
    EXPECT_EQ(llama_v3_new_context_with_model(nullptr, small_params()), nullptr);

    TempDir dir;
    const std::string path = write_file(dir, {});
    // a context over a model leaves it alive; under AddressSanitizer a
    // second free or a use after free would show
    v3_test::LogCapture quiet;
    ModelPtr model(llama_v3_load_model_from_file(path.c_str(), small_params()));
    ASSERT_NE(model, nullptr);
    // Two rounds matter: if freeing the first context also freed the model, the second round would
    // build on freed memory. The context refers to the caller's model and does not copy it, which
    // the address comparison shows.
    for (int i = 0; i < 2; ++i) {
        llama_v3_context* ctx = llama_v3_new_context_with_model(model.get(), small_params());
        ASSERT_NE(ctx, nullptr);
        EXPECT_FALSE(ctx->model_owner);
        EXPECT_EQ(&ctx->model, model.get());
        llama_v3_free(ctx);
    }
    // Read after both contexts are gone, so the model's own accessors must work without any
    // context.
    EXPECT_EQ(llama_v3_n_vocab_from_model(model.get()), 320);
    EXPECT_EQ(llama_v3_n_ctx_from_model(model.get()), 64);
    EXPECT_EQ(llama_v3_n_embd_from_model(model.get()), 64);

    // the context made from a file owns its model
    ContextPtr ctx(llama_v3_init_from_file(path.c_str(), small_params()));
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(ctx->model_owner);
    EXPECT_EQ(llama_v3_n_vocab(ctx.get()), 320);
    EXPECT_EQ(llama_v3_n_ctx(ctx.get()), 64);
    EXPECT_EQ(llama_v3_n_embd(ctx.get()), 64);

    // a model without weights has nothing to evaluate with
    llama_v3_context_params vocab_only = small_params();
    vocab_only.vocab_only = true;
    ModelPtr words(llama_v3_load_model_from_file(path.c_str(), vocab_only));
    ASSERT_NE(words, nullptr);
    EXPECT_EQ(llama_v3_new_context_with_model(words.get(), small_params()), nullptr);
    EXPECT_NE(quiet.all().find("llama_v3_new_context_with_model: the model has no weights (loaded vocab_only)\n"),
              std::string::npos);
    // The same model is accepted once the context parameters also say vocab_only. Declared after
    // the model, this context is destroyed before it, which the reference it holds requires.
    ContextPtr tokenizer_only(llama_v3_new_context_with_model(words.get(), vocab_only));
    ASSERT_NE(tokenizer_only, nullptr);
    EXPECT_EQ(tokenizer_only->kv_self.ctx, nullptr) << "no cache";

    EXPECT_EQ(llama_v3_init_from_file(dir.file("missing.bin").c_str(), small_params()), nullptr);
}

// With every tensor-context slot but one taken, the model loads into the
// last and the cache finds none: the context fails, and the model it was
// loaded for is freed with it (AddressSanitizer reports a leak otherwise).
TEST(LlamaV3Interface, CacheWithoutASlot) {
    TempDir dir;
    const std::string path = write_file(dir, {});
    std::vector<ggml_context*> held;
    // ggml hands out contexts from a fixed pool and returns null when it is full, which ends the
    // loop. Only the slot counts, so 16 bytes each are enough.
    for (;;) {
        ggml_init_params params = {16, nullptr, false};
        ggml_context* c = ggml_init(params);
        if (c == nullptr) break;
        held.push_back(c);
    }
    ASSERT_FALSE(held.empty());
    // Exactly one slot has to be free: with none the model load itself would fail, and with two
    // the cache would get its context and nothing would fail.
    ggml_free(held.back());
    held.pop_back();
    {
        v3_test::LogCapture log;
        EXPECT_EQ(llama_v3_init_from_file(path.c_str(), small_params()), nullptr);
        EXPECT_NE(log.all().find("kv_cache_init: failed to allocate memory for kv cache\n"
                                 "llama_v3_new_context_with_model: kv_cache_init() failed for "
                                 "self-attention cache\n"),
                  std::string::npos) << log.all();
    }
    // The pool is shared by the whole process, so slots kept here would make later tests in the
    // same run fail.
    for (ggml_context* c : held) ggml_free(c);
    // every slot is free again: the same load now succeeds
    EXPECT_NE(v3_test::init(path, small_params()), nullptr);
}

TEST(LlamaV3Interface, ContextBuffers) {
    TempDir dir;
    // The capture has to exist before the context is made, because the cache size is logged during
    // creation.
    v3_test::LogCapture log;
    llama_v3_context_params p = small_params();
    p.f16_kv = false;
    ContextPtr ctx(llama_v3_init_from_file(write_file(dir, {}).c_str(), p));
    ASSERT_NE(ctx, nullptr);
    // 64 values per position, 64 positions, 2 layers, F32
    EXPECT_EQ(ggml_nelements(ctx->kv_self.k), 64 * 64 * 2);
    EXPECT_EQ(ctx->kv_self.k->type, GGML_TYPE_F32);
    EXPECT_STREQ(ctx->kv_self.k->name, "cache_k");
    EXPECT_STREQ(ctx->kv_self.v->name, "cache_v");
    // Keys and values hold 8192 floats each: 2 * 8192 * 4 bytes = 65536 bytes = 0.0625 MB, printed
    // as 0.06.
    EXPECT_NE(log.all().find("llama_v3_new_context_with_model: kv self size  =    0.06 MB\n"), std::string::npos)
        << log.all();
    // the 7B tables at 64 positions
    EXPECT_EQ(ctx->buf_compute.size, 20u * 1024 * 1024 + ggml_graph_overhead());
    // At 64 positions this is 64 / 16 + 164 = 168 MB.
    EXPECT_EQ(ctx->buf_scratch[0].size, (64u / 16 + 164) * 1024 * 1024);
    EXPECT_EQ(ctx->buf_scratch[1].size, 224u * 1024 * 1024);
    EXPECT_EQ(ctx->buf_scratch[2].size, 0u);
    // Capacity and not size, as nothing has been evaluated yet: room for one row of 320 vocabulary
    // entries is reserved up front.
    EXPECT_EQ(ctx->logits.capacity(), 320u);
}

TEST(LlamaV3Interface, TimingsBeforeAndAfter) {
    TempDir dir;
    ContextPtr ctx = v3_test::init(write_file(dir, {}), small_params());
    ASSERT_NE(ctx, nullptr);
    // Resetting first makes the zero times below independent of whatever the load has already
    // counted.
    llama_v3_reset_timings(ctx.get());
    llama_v3_timings t = llama_v3_get_timings(ctx.get());
    // counts of at least 1 keep the averages finite
    EXPECT_EQ(t.n_sample, 1);
    EXPECT_EQ(t.n_p_eval, 1);
    EXPECT_EQ(t.n_eval, 1);
    EXPECT_EQ(t.t_sample_ms, 0.0);
    EXPECT_EQ(t.t_p_eval_ms, 0.0);
    EXPECT_EQ(t.t_eval_ms, 0.0);
    // Example: a start of 1000.7 ms and an end cut to 1000 ms would look reversed; adding 1 gives
    // 1001, which covers the lost fraction.
    EXPECT_GE(t.t_end_ms + 1, t.t_start_ms) << "whole milliseconds now, fractional then";

    // A batch of several tokens counts as prompt evaluation, one entry per token, hence 3; the
    // single token that follows at position 3 counts as an ordinary evaluation.
    ASSERT_EQ(v3_test::eval(ctx.get(), {1, 2, 3}, 0), 0);
    ASSERT_EQ(v3_test::eval(ctx.get(), {4}, 3), 0);
    t = llama_v3_get_timings(ctx.get());
    EXPECT_EQ(t.n_p_eval, 3);
    EXPECT_EQ(t.n_eval, 1);
    EXPECT_EQ(t.t_load_ms, ctx->t_load_us * 0.001);

    v3_test::LogCapture log;
    llama_v3_print_timings(ctx.get());
    const std::string text = log.all();
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(text.rfind("\nllama_v3_print_timings:        load time = ", 0), 0u) << text;
    EXPECT_NE(text.find(" /     3 tokens ("), std::string::npos) << text;
    EXPECT_NE(text.find("llama_v3_print_timings:       total time = "), std::string::npos) << text;

    // Saved because t is overwritten after the reset, which must clear the counters but leave the
    // load time.
    const double load_ms = t.t_load_ms;
    llama_v3_reset_timings(ctx.get());
    t = llama_v3_get_timings(ctx.get());
    EXPECT_EQ(t.n_p_eval, 1);
    EXPECT_EQ(t.t_load_ms, load_ms) << "kept";
    EXPECT_TRUE(ctx->has_evaluated_once) << "kept";
}

TEST(LlamaV3Interface, GeneratorSeed) {
    TempDir dir;
    llama_v3_context_params p = small_params();
    p.seed = 1234;
    ContextPtr a = v3_test::init(write_file(dir, {}), p);
    ASSERT_NE(a, nullptr);
    // Compares the first draw, so it also fails if creating the context has already taken a number
    // from the generator.
    EXPECT_EQ(a->rng(), std::mt19937(1234)()) << "seeded from the parameters";
    auto draws = [&] {
        std::vector<uint32_t> v;
        for (int i = 0; i < 4; ++i) v.push_back(a->rng());
        return v;
    };
    llama_v3_set_rng_seed(a.get(), 99);
    const std::vector<uint32_t> first = draws();
    // Without this second seeding the next call would return draws five to eight of the same
    // sequence.
    llama_v3_set_rng_seed(a.get(), 99);
    EXPECT_EQ(draws(), first);
}

TEST(LlamaV3Interface, Accessors) {
    TempDir dir;
    ContextPtr ctx = v3_test::init(write_file(dir, {}), small_params());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx.get()), 0);
    ASSERT_EQ(v3_test::eval(ctx.get(), {1, 2}, 0), 0);
    // The accessor hands out the context's own buffer, not a copy, so the pointer is good only as
    // long as the context is.
    EXPECT_EQ(llama_v3_get_logits(ctx.get()), ctx->logits.data());
    EXPECT_EQ(llama_v3_get_embeddings(ctx.get()), nullptr);

    const auto& map = llama_v3_internal_get_tensor_map(ctx.get());
    // Three tensors outside the layers plus nine for each of the two layers: 3 + 2 * 9 = 21, which
    // makes index 20 the last tensor of layer 1. The assertion also guards the indexing below.
    ASSERT_EQ(map.size(), 21u);
    EXPECT_EQ(map[0].first, "tok_embeddings.weight");
    EXPECT_EQ(map[1].first, "norm.weight");
    EXPECT_EQ(map[2].first, "output.weight");
    EXPECT_EQ(map[20].first, "layers.1.feed_forward.w3.weight");
    EXPECT_EQ(map[2].second, ctx->model.output);
}

TEST(LlamaV3Interface, SystemInfo) {
    const std::string info = llama_v3_print_system_info();
    // Expected values come from ggml's own queries, so the test holds on any processor; the value
    // after AVX512_VBMI is left open.
    const std::string expected = "AVX = " + std::to_string(ggml_cpu_has_avx()) + " | AVX2 = " +
                                 std::to_string(ggml_cpu_has_avx2()) + " | AVX512 = " +
                                 std::to_string(ggml_cpu_has_avx512()) + " | AVX512_VBMI = ";
    EXPECT_EQ(info.compare(0, expected.size(), expected), 0) << info;
    const std::string tail = "SSE3 = " + std::to_string(ggml_cpu_has_sse3()) + " | VSX = " +
                             std::to_string(ggml_cpu_has_vsx()) + " | ";
    // Must stop the test here: with a shorter text the unsigned subtraction below would wrap and
    // substr would throw.
    ASSERT_GE(info.size(), tail.size());
    EXPECT_EQ(info.substr(info.size() - tail.size()), tail) << info;
    // Each entry ends with a bar, the last one included, so 14 bars mean 14 entries.
    EXPECT_EQ(std::count(info.begin(), info.end(), '|'), 14);
    EXPECT_EQ(info.find("SSSE3"), std::string::npos) << "not among the v3 runtime's entries";
    // A second call must start from an empty text; appending to the earlier result would double
    // it. The comparison works because info holds its own copy.
    EXPECT_EQ(std::string(llama_v3_print_system_info()), info) << "rebuilt the same";
}

} // namespace
