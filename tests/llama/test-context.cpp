// Context creation: the working settings drawn from parameters and model,
// the creation log, the cache tensors, vocabulary-only contexts, seeds,
// models without a graph, the offload ladder of graph tensors and of the
// cache, and compute memory measured for the largest decode.
#include "context-fixture.h"
#include "graph.h"

#include <ctime>
#include <fstream>
#include <functional>

using context_test::ContextPtr;
using context_test::decode;
using context_test::new_context;
using context_test::small_params;
using hostlm_test::TempDir;
using mkmodel::KeyValue;
using mkmodel::ModelSpec;
using model_test::ModelPtr;

namespace {

// Heads are 32 / 4 = 8 wide and 2 of them carry keys and values, so a K or V row is 2 x 8 = 16
// wide. The cache sizes expected further down are built on that 16 and on the 2 layers; changing a
// number here means working them out again.
ModelSpec small_llama() {
    ModelSpec spec;
    spec.n_embd    = 32;
    spec.n_head    = 4;
    spec.n_head_kv = 2;
    spec.n_ff      = 48;
    spec.n_layer   = 2;
    return spec;
}

// Only the model is taken out of the load result, so its log and error text are lost and a failed
// load shows up as a null pointer. Callers check for null before use; tests that compare the error
// text call model_test::load themselves.
ModelPtr load(const TempDir& dir, const ModelSpec& spec, bool vocab_only = false) {
    llama_model_params params = model_test::params_with(true);
    params.vocab_only = vocab_only;
    return std::move(model_test::load(llama_test::write_model(dir, spec), params).model);
}

// ---------------------------------------------------------------------------
// Settings

TEST(Context, SettingsFromParametersAndModel) {
    TempDir dir;
    // trained: context 128, base 50000, scale 1/4 by the scaling factor, YaRN
    // scaling with an original context of 96
    ModelSpec spec = small_llama();
    spec.rope_freq_base = 50000.0f;
    spec.set_keys = {
        {"llama.rope.scaling.type", GGUF_TYPE_STRING, GGUF_TYPE_COUNT, "yarn"},
        {"llama.rope.scaling.factor", GGUF_TYPE_FLOAT32, GGUF_TYPE_COUNT, "4"},
        {"llama.rope.scaling.original_context_length", GGUF_TYPE_UINT32, GGUF_TYPE_COUNT, "96"},
    };
    // This model has to be loaded before the edits below, because the same spec is changed in
    // place to write the linear one.
    ModelPtr yarn = load(dir, spec, /*vocab_only*/ true);
    ASSERT_NE(yarn, nullptr);
    // Shrinking to one entry drops the factor and the original context length together. The linear
    // model therefore has nothing to derive these from, and its case expects scale 1 and the
    // trained length 128 as original context.
    spec.set_keys.resize(1);
    spec.set_keys[0].value = "linear";
    ModelPtr linear = load(dir, spec, true);
    ASSERT_NE(linear, nullptr);

    // Each case starts from the library defaults and states just what it changes, so a case that
    // leaves n_ctx alone expects the default of 512 and not the trained 128.
    auto with = [](std::function<void(llama_context_params&)> edit) {
        llama_context_params p = llama_context_default_params();
        edit(p);
        return p;
    };
    // Each row pairs a request with the settings the context should end up with. A row that asks
    // for nothing in a field tests the fallback to the model: the frequency scale 0.25, for
    // example, is 1 / 4 from the file's scaling factor.
    const struct {
        llama_model*         model;
        llama_context_params params;
        uint32_t             n_ctx, n_yarn_orig_ctx;
        float                freq_base, freq_scale, ext_factor;
        const char*          what;
    } cases[] = {
        {yarn.get(), with([](llama_context_params& p) { p.n_ctx = 0; }), 128, 96, 50000.0f, 0.25f,
         1.0f, "zeros take the trained values; YaRN turns a negative ext factor into 1"},
        {yarn.get(), with([](llama_context_params& p) {
             p.n_ctx = 77; p.rope_freq_base = 1234.0f; p.rope_freq_scale = 0.5f;
             p.yarn_orig_ctx = 40; p.yarn_ext_factor = 0.3f;
         }),
         77, 40, 1234.0f, 0.5f, 0.3f, "given values stay"},
        {yarn.get(), with([](llama_context_params& p) {
             // The scale asked for here is deliberately not 1. Left at its default, the row could
             // not tell a forced 1 from one that was simply passed on.
             p.rope_scaling_type = LLAMA_ROPE_SCALING_NONE; p.rope_freq_scale = 0.25f;
         }),
         512, 96, 50000.0f, 1.0f, 0.0f, "scaling type none forces scale 1 whatever was asked"},
        {yarn.get(), with([](llama_context_params& p) { p.rope_scaling_type = LLAMA_ROPE_SCALING_LINEAR; }),
         512, 96, 50000.0f, 0.25f, 0.0f, "a negative ext factor is 0 for any type but YaRN"},
        {linear.get(), with([](llama_context_params&) {}), 512, 128, 50000.0f, 1.0f, 0.0f,
         "the model's linear type; no original context: the trained length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ContextPtr ctx = new_context(c.model, c.params);
        ASSERT_NE(ctx, nullptr);
        const llama_cparams& cp = ctx->cparams;
        EXPECT_EQ(cp.n_ctx, c.n_ctx);
        EXPECT_EQ(llama_n_ctx(ctx.get()), (int)c.n_ctx);
        EXPECT_EQ(cp.n_yarn_orig_ctx, c.n_yarn_orig_ctx);
        // Exact comparison of floats is fine here: 50000, 1234, 0.5 and 1 / 4 have exact binary
        // forms, and 0.3f is the same float on both sides.
        EXPECT_EQ(cp.rope_freq_base, c.freq_base);
        EXPECT_EQ(cp.rope_freq_scale, c.freq_scale);
        EXPECT_EQ(cp.yarn_ext_factor, c.ext_factor);
        // The batch size and the beta are compared with the request itself and not with a table
        // column, since they are copied through whatever the model says.
        EXPECT_EQ(cp.n_batch, c.params.n_batch);
        EXPECT_EQ(cp.yarn_beta_fast, c.params.yarn_beta_fast);
        EXPECT_EQ(llama_get_model(ctx.get()), c.model);
    }

    ContextPtr ctx = new_context(yarn.get(), llama_context_default_params());
    // The first number is for small batches and the second for large ones. Two different values
    // are used so that a swap would be noticed.
    llama_set_n_threads(ctx.get(), 3, 9);
    EXPECT_EQ(ctx->cparams.n_threads, 3u);
    EXPECT_EQ(ctx->cparams.n_threads_batch, 9u);
}

// ---------------------------------------------------------------------------
// Creation

TEST(Context, CreationLogAndCache) {
    TempDir dir;
    ModelPtr model = load(dir, small_llama());
    ASSERT_NE(model, nullptr);

    // Both cache types run over the same loaded model; the context of one round is released before
    // the next is made.
    for (bool f16_kv : {true, false}) {
        SCOPED_TRACE(f16_kv ? "F16 cache" : "F32 cache");
        std::string log;
        ContextPtr ctx = new_context(model.get(), small_params(64, f16_kv), &log);
        ASSERT_NE(ctx, nullptr);

        // n_embd_gqa 16 x 2 layers x 64 slots, in K and in V
        const int64_t n_elements = 16 * 2 * 64;
        const llama_kv_cache& kv = ctx->kv_self;
        ASSERT_NE(kv.k, nullptr);
        EXPECT_STREQ(kv.k->name, "cache_k");
        EXPECT_STREQ(kv.v->name, "cache_v");
        EXPECT_EQ(kv.k->type, f16_kv ? GGML_TYPE_F16 : GGML_TYPE_F32);
        EXPECT_EQ(ggml_nelements(kv.k), n_elements);
        EXPECT_EQ(ggml_nelements(kv.v), n_elements);
        EXPECT_EQ(kv.size, 64u);
        EXPECT_EQ(kv.cells.size(), 64u);
        EXPECT_EQ(kv.head, 0u);
        // Bytes per element: 2 for F16 and 4 for F32.
        const size_t es = f16_kv ? 2 : 4;
        // The buffer holds the data of two tensors and their two headers. With 2048 elements each,
        // the data is 2 x 2048 x 2 = 8192 bytes for F16 and 16384 for F32; a further tensor in the
        // cache context would need a larger buffer and change this sum.
        EXPECT_EQ(kv.buf.size, 2 * (n_elements * es + ggml_tensor_overhead()));
        const std::vector<uint8_t> zeros(ggml_nbytes(kv.k), 0);
        // The cache memory must start out zeroed, which is checked here on the bytes of K.
        EXPECT_EQ(memcmp(kv.k->data, zeros.data(), zeros.size()), 0);

        const std::string prefix = "llama_new_context_with_model: ";
        const std::string head = prefix + "n_ctx      = 64\n" + prefix + "freq_base  = 10000.0\n" +
                                 prefix + "freq_scale = 1\n";
        // The comparison is anchored at the start of the log, so a message printed ahead of the
        // three settings lines fails it too.
        EXPECT_EQ(log.substr(0, head.size()), head);
        // The logged size counts tensor data without headers. F16 gives 8192 bytes, which is
        // 0.0078 MB and prints as 0.01 padded to seven characters; F32 gives 16384 bytes and
        // prints as 0.02.
        EXPECT_NE(log.find(format("%skv self size  = %7.2f MB\n", prefix.c_str(),
                                  2.0 * n_elements * es / (1024.0 * 1024.0))),
                  std::string::npos);
        // The total is made of two buffers: buf_compute for the headers of tensors and graph, and
        // buf_alloc for the tensor data. The expected text is formatted from the live sizes, so it
        // does not depend on the platform's header sizes.
        const double compute_mb = (ctx->buf_compute.size + ctx->buf_alloc.size) / (1024.0 * 1024.0);
        EXPECT_NE(log.find(format("%scompute buffer total size = %.2f MB\n", prefix.c_str(), compute_mb)),
                  std::string::npos);
        // no usable GPU in this build: no VRAM lines
        EXPECT_EQ(log.find(prefix + "VRAM scratch buffer: "), std::string::npos);
        EXPECT_EQ(log.find(prefix + "total VRAM used: "), std::string::npos);
        // every computed tensor of the largest graph passed through the callback
        const size_t at = log.find("llama_build_graph: non-view tensors processed: ");
        // This has to stop the test on failure: the next step adds the offset to a pointer, and
        // npos would take it far outside the string.
        ASSERT_NE(at, std::string::npos);
        int done = 0, total = 0;
        // A result of 2 means both numbers were read; with fewer, the comparison below would work
        // on the initial zeros.
        ASSERT_EQ(sscanf(log.c_str() + at, "llama_build_graph: non-view tensors processed: %d/%d",
                         &done, &total), 2);
        EXPECT_EQ(done, total);
        // Equal counts alone would also hold for 0/0, so the graph is required to have had tensors
        // at all.
        EXPECT_GT(total, 0);
        EXPECT_EQ(log.find("not all non-view tensors"), std::string::npos);
        EXPECT_EQ(log.find("offloading"), std::string::npos);
    }
}

TEST(Context, VocabularyOnlyModelHasNoCache) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // In the threadsafe style the child process of the death check runs this test again from its
    // start, so everything up to that check must succeed a second time.
    TempDir dir;
    ModelPtr model = load(dir, small_llama(), /*vocab_only*/ true);
    ASSERT_NE(model, nullptr);
    std::string log;
    ContextPtr ctx = new_context(model.get(), small_params(64), &log);
    ASSERT_NE(ctx, nullptr);
    // A vocabulary-only model has no weights to compute with, so its context carries settings but
    // neither a cache nor an allocator nor compute memory. Code using such a context has to expect
    // these null pointers.
    EXPECT_EQ(ctx->kv_self.ctx, nullptr);
    EXPECT_EQ(ctx->alloc, nullptr);
    EXPECT_EQ(ctx->buf_compute.data, nullptr);
    // The whole log is compared, so an added cache or compute size line would fail here.
    EXPECT_EQ(log, "llama_new_context_with_model: n_ctx      = 64\n"
                   "llama_new_context_with_model: freq_base  = 10000.0\n"
                   "llama_new_context_with_model: freq_scale = 1\n");
    // A valid token is used so that the missing cache is what stops the decode, and not the check
    // of the token range.
    llama_token token = 1;
    // the runtime's assertions name its unit, not the file
    EXPECT_DEATH(llama_decode(ctx.get(), llama_batch_get_one(&token, 1, 0, 0)),
                 hostlm_test::assert_regex_unit("!!kv_self.ctx", "GGML_ASSERT", "llama"));
}

// Both calls must be quiet as well as harmless: creation returns null and freeing null does
// nothing, with no message from either.
TEST(Context, NullModelAndNullContext) {
    llama_test::LogCapture log;
    EXPECT_EQ(llama_new_context_with_model(nullptr, llama_context_default_params()), nullptr);
    llama_free(nullptr);
    EXPECT_EQ(log.all(), "");
}

// The vocabulary alone is enough here, because the generator belongs to the context and needs no
// graph.
TEST(Context, Seeds) {
    TempDir dir;
    ModelPtr model = load(dir, small_llama(), true);
    ASSERT_NE(model, nullptr);
    llama_context_params params = small_params(64);
    params.seed = 42;
    ContextPtr ctx = new_context(model.get(), params);
    // The standard fixes the output of mt19937 for a given seed, so equal first draws show that
    // the context was seeded with exactly 42.
    std::mt19937 expected(42);
    EXPECT_EQ(ctx->rng(), expected());

    llama_set_rng_seed(ctx.get(), 7);
    // Both generators start over, so this comparison is again one of first draws and does not
    // depend on what was drawn before.
    expected.seed(7);
    EXPECT_EQ(ctx->rng(), expected());

    // 0xFFFFFFFF seeds from the clock in seconds
    const uint32_t before = (uint32_t)time(nullptr);
    llama_set_rng_seed(ctx.get(), 0xFFFFFFFFu);
    const uint32_t drawn = ctx->rng();
    // The clock is read on both sides of the seeding because the second may change in between. If
    // it goes from 1000 to 1001, the loop tries both as seeds and one of them must reproduce the
    // draw.
    const uint32_t after = (uint32_t)time(nullptr);
    bool matched = false;
    for (uint32_t t = before; t <= after; ++t) matched |= std::mt19937(t)() == drawn;
    EXPECT_TRUE(matched);
}

// Shapes no graph form takes fail the load, instead of failing inside a
// graph build.
TEST(Context, ModelsWithoutAGraph) {
    TempDir dir;
    auto spec_of = [](const std::string& arch, uint32_t n_layer, uint32_t n_head_kv) {
        ModelSpec spec = small_llama();
        spec.arch      = arch;
        spec.n_layer   = n_layer;
        spec.n_head_kv = n_head_kv;
        return spec;
    };
    // a file whose key/value head count does not divide the heads (the
    // tensors still match it: 32 / (4 / 3) = 32 columns)
    auto grouped_by = [&](uint32_t n_head_kv) {
        // The count is put in as a key while spec.n_head_kv stays 0, so the file states 3 without
        // the spec's own field asking for it.
        ModelSpec spec = spec_of("llama", 2, 0);
        spec.set_keys = {{"llama.attention.head_count_kv", GGUF_TYPE_UINT32, GGUF_TYPE_COUNT,
                          std::to_string(n_head_kv)}};
        return spec;
    };
    ModelSpec odd_heads = spec_of("llama", 2, 0);
    // With 4 heads, 36 / 4 gives a head size of 9. The division itself leaves no remainder, so it
    // is the odd size that gets refused.
    odd_heads.n_embd = 36;
    const struct {
        ModelSpec   spec;
        const char* message;
    } cases[] = {
        {spec_of("baichuan", 2, 0), "baichuan: 2 layers has no graph (32 for 7B, 40 for 13B)"},
        {spec_of("baichuan", 40, 2),
         "baichuan 13B: n_head_kv 2 differs from n_head 4 (keys take every head)"},
        {grouped_by(3), "n_head 4 is not a multiple of n_head_kv 3"},
        {odd_heads, "llama: head size 9 is odd (RoPE rotates pairs)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The full load result is kept here, since the error text is what tells one refusal from
        // another; the log is shown if the text differs.
        const model_test::LoadResult r =
            model_test::load(llama_test::write_model(dir, c.spec), model_test::params_with(true));
        EXPECT_EQ(r.model, nullptr);
        EXPECT_EQ(r.error, c.message) << r.log;
    }
}

// A context that could not decode one token is refused: a file whose trained
// length is 0 would otherwise size a cache of no slots.
TEST(Context, SettingsThatCannotDecode) {
    TempDir dir;
    ModelSpec spec = small_llama();
    // The trained length is overridden with 0 in the file. Loading still succeeds, and the refusal
    // is left to context creation, where a caller can supply a length.
    spec.set_keys = {{"llama.context_length", GGUF_TYPE_UINT32, GGUF_TYPE_COUNT, "0"}};
    ModelPtr untrained = load(dir, spec);
    ASSERT_NE(untrained, nullptr);
    llama_context_params no_batch = small_params(64);
    // The context length stays at a usable 64, so this request gets past the length check and the
    // batch size alone is at fault.
    no_batch.n_batch = 0;
    const struct {
        llama_context_params params;
        const char*          message;
    } cases[] = {
        {small_params(0), "n_ctx is 0, and so is the model's trained context length"},
        {no_batch, "n_batch is 0 (at least 1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::string log;
        // Refusal means a null context together with a logged reason; callers get no error code.
        EXPECT_EQ(new_context(untrained.get(), c.params, &log), nullptr);
        EXPECT_NE(log.find(std::string("llama_new_context_with_model: ") + c.message + "\n"),
                  std::string::npos)
            << log;
    }
    // the same model with a context length given decodes
    ContextPtr ctx = new_context(untrained.get(), small_params(16));
    ASSERT_NE(ctx, nullptr);
    llama_token token = 5;
    // A real decode is run because a created context alone would not show that the missing trained
    // length has no further effect.
    EXPECT_EQ(decode(ctx.get(), llama_batch_get_one(&token, 1, 0, 0)), 0);
}

// ---------------------------------------------------------------------------
// Offload

TEST(Context, GraphTensorOffloadLadder) {
    // With 8 layers numbered 0 to 7, asking for 3 on the GPU starts at layer 8 - 3 = 5, and asking
    // for 2 starts at layer 6. Layer 5 was picked because it sits right on that border.
    const int L = 8;
    const llm_offload_func_e kinds[] = {LLM_OFFLOAD_LAYER, LLM_OFFLOAD_KQ, LLM_OFFLOAD_V,
                                        LLM_OFFLOAD_NR, LLM_OFFLOAD_EMB, LLM_OFFLOAD_OUT};
    // GPU or not per kind (in the order above), for a tensor of layer 5 and
    // one outside the layers, with the context keeping no embedding
    const struct {
        int         n_gpu_layers;
        const char* layer5;  // kinds LAYER, KQ, V, NR, EMB, OUT
        const char* outside; // the same at layer -1
        const char* what;
    } cases[] = {
        {0, "000000", "000000", "nothing is offloaded"},
        {3, "100000", "000000", "layer 5 is among the last three"},
        {2, "000000", "000000", "layer 5 is not among the last two"},
        {L, "100010", "100010", "n_layer: every layer tensor and the final norm"},
        {L + 1, "100110", "100110", "n_layer + 1: the tensors outside the layers too"},
        {L + 2, "101110", "101110", "n_layer + 2: the value side of attention"},
        {L + 3, "111110", "111110", "n_layer + 3: every kind but the output"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The position in the strings is the position in kinds. A kind added there needs this
        // bound raised and one more digit in both strings of each row.
        for (int k = 0; k < 6; ++k) {
            EXPECT_EQ(llm_offload_to_gpu(kinds[k], 5, L, c.n_gpu_layers, false), c.layer5[k] == '1')
                << "kind " << kinds[k];
            EXPECT_EQ(llm_offload_to_gpu(kinds[k], -1, L, c.n_gpu_layers, false), c.outside[k] == '1')
                << "kind " << kinds[k] << " outside";
        }
    }
    // a context that keeps the embedding keeps the final norm on the host
    EXPECT_FALSE(llm_offload_to_gpu(LLM_OFFLOAD_EMB, -1, L, L + 3, true));
}

// The model has 2 layers, so the counts 3, 4 and 5 are the steps past the last layer. V moves one
// step before K, and K does not move on its own.
TEST(Context, CacheOffloadByGpuLayerCount) {
    TempDir dir;
    const std::string path = llama_test::write_model(dir, small_llama());
    // This is set up before the first load and lives to the end of the test, so the loads and
    // contexts below run with it in place.
    model_test::GpuDevices one_gpu(1);
    const struct {
        int         n_gpu_layers;
        bool        v, k;
        const char* what;
    } cases[] = {
        {3, false, false, "n_layer + 1: neither"},
        {4, true, false, "n_layer + 2: V only"},
        {5, true, true, "n_layer + 3: V and K"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ModelPtr model = std::move(model_test::load(path, model_test::params_with(true, c.n_gpu_layers)).model);
        ASSERT_NE(model, nullptr);
        std::string log;
        ContextPtr ctx = new_context(model.get(), small_params(32, false), &log);
        ASSERT_NE(ctx, nullptr);
        // Comparing the search result with the flag tests both ways: the line must be there when
        // the flag is set and absent when it is not.
        EXPECT_EQ(log.find("llama_kv_cache_init: offloading v cache to GPU\n") != std::string::npos, c.v);
        EXPECT_EQ(log.find("llama_kv_cache_init: offloading k cache to GPU\n") != std::string::npos, c.k);
        // K and V of 16 x 2 x 32 F32 each
        const char* vram = c.k ? "llama_kv_cache_init: VRAM kv self = 0.01 MB\n"
                               : "llama_kv_cache_init: VRAM kv self = 0.00 MB\n";
        // V alone is 1024 floats or 4096 bytes, 0.0039 MB and printed as 0.00; with K it is 8192
        // bytes, printed as 0.01. As K goes only along with V, the V flag also says whether the
        // line appears at all.
        EXPECT_EQ(log.find(vram) != std::string::npos, c.v);
    }
}

// ---------------------------------------------------------------------------
// Compute memory

// The measuring pass sized the memory for a full batch at the end of the
// cache with the K shift: every real decode fits into it.
TEST(Context, MeasuredMemoryFitsTheLargestDecode) {
    TempDir dir;
    ModelPtr model = load(dir, small_llama());
    ASSERT_NE(model, nullptr);
    ContextPtr ctx = new_context(model.get(), small_params(64));
    ASSERT_NE(ctx, nullptr);
    EXPECT_GT(ctx->buf_alloc.size, 0u);
    // This buffer has room for tensor headers and the graph, up to the node limit. Tensor data
    // goes to buf_alloc, whose size comes from measuring and is checked just for being above zero.
    EXPECT_EQ(ctx->buf_compute.size, ggml_tensor_overhead() * GGML_MAX_NODES + ggml_graph_overhead());

    std::vector<llama_token> tokens(64, 7);
    // The tokens take slots 0-39 at positions 0-39.
    ASSERT_EQ(decode(ctx.get(), llama_batch_get_one(tokens.data(), 40, 0, 0)), 0);
    // Positions 0-15 are dropped, which leaves 24 cells in slots 16-39 and a gap of 16 free slots
    // at the front.
    llama_kv_cache_seq_rm(ctx.get(), 0, 0, 16);
    // Positions 16-39 become 0-23, and -1 as the end means up to the last position. The keys are
    // not rotated yet; that work is added to the next decode, which makes its graph larger.
    llama_kv_cache_seq_shift(ctx.get(), 0, 16, -1, -16);
    // 24 tokens behind the 24 kept, with the shift: the whole cache attended
    ASSERT_EQ(decode(ctx.get(), llama_batch_get_one(tokens.data(), 24, 24, 0)), 0);
    // The gap of 16 is too small for 24 tokens in a row, so they take slots 40-63 and the attended
    // window reaches the end of the cache.
    EXPECT_EQ(ctx->kv_self.n, 64u);
    llama_kv_cache_clear(ctx.get());
    // The other extreme is one batch that fills the empty cache completely.
    ASSERT_EQ(decode(ctx.get(), llama_batch_get_one(tokens.data(), 64, 0, 0)), 0);
}

// No decode is run, so the counters are still zero when they are written out.
TEST(Context, TimingsYaml) {
    TempDir dir;
    ModelPtr model = load(dir, small_llama(), true);
    ContextPtr ctx = new_context(model.get(), small_params(64));
    const std::string path = dir.file("timings.yaml");
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    llama_dump_timing_info_yaml(f, ctx.get());
    // The file has to be closed before it is read back, or text still held in the stream's buffer
    // would be missing.
    fclose(f);
    std::ifstream in(path);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string head = "\n###########\n# Timings #\n###########\n\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    // The dump shows the raw count of 0, unlike llama_get_timings, which raises counts to 1. That
    // is also why the rate checked below is not a number.
    EXPECT_NE(text.find("n_eval: 0  # number of tokens generated (excluding the first one)\n"),
              std::string::npos);
    // 0 / 0: printed as "nan" or "-nan"
    EXPECT_NE(text.find("nan  # ms / token during generation\n"), std::string::npos) << text;
}

} // namespace
