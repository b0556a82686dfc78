// v3 evaluation: the trained model's greedy continuation and its logits
// against the current runtime on the same weights, the arguments an
// evaluation refuses, the outputs (all logits, embeddings), the counters
// and the graph export.
#include "v3-fixture.h"

#include "llama.h"
#include "model-writer.h"

#include <algorithm>
#include <cmath>
#include <fstream>

using hostlm_test::TempDir;
using v3_test::ContextPtr;
using v3_test::eval;
using v3_test::init;
using v3_test::small_params;
using v3_test::write_file;

namespace {

// The current runtime's logits of the last token of each batch, decoded
// one batch after another from position 0.
std::vector<std::vector<float>> gguf_logits(const std::string& path,
                                            const std::vector<std::vector<llama_v3_token>>& batches,
                                            bool f16_kv = true) {
    llama_log_set([](llama_log_level, const char*, void*) {}, nullptr);
    llama_model_params mp = llama_model_default_params();
    mp.progress_callback  = [](float, void*) {};
    llama_model* model = llama_load_model_from_file(path.c_str(), mp);
    EXPECT_NE(model, nullptr);
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx     = 64;
    cp.seed      = 1;
    cp.f16_kv    = f16_kv;
    cp.n_threads = cp.n_threads_batch = 2;
    llama_context* ctx = llama_new_context_with_model(model, cp);
    EXPECT_NE(ctx, nullptr);
    std::vector<std::vector<float>> out;
    int n_past = 0;
    for (std::vector<llama_v3_token> batch : batches) {
        EXPECT_EQ(llama_decode(ctx, llama_batch_get_one(batch.data(), (int)batch.size(), n_past, 0)), 0);
        n_past += (int)batch.size();
        const float* l = llama_get_logits(ctx); // the last token's row
        out.emplace_back(l, l + llama_n_vocab(model));
    }
    llama_free(ctx);
    llama_free_model(model);
    llama_log_set(nullptr, nullptr);
    return out;
}

// The same for the v3 runtime over a context made with params.
std::vector<std::vector<float>> v3_logits(const std::string& path, llama_v3_context_params params,
                                          const std::vector<std::vector<llama_v3_token>>& batches) {
    ContextPtr ctx = init(path, params);
    EXPECT_NE(ctx, nullptr);
    std::vector<std::vector<float>> out;
    if (!ctx) return out;
    int n_past = 0;
    for (const auto& batch : batches) {
        EXPECT_EQ(eval(ctx.get(), batch, n_past), 0);
        n_past += (int)batch.size();
        const float* l = llama_v3_get_logits(ctx.get());
        out.emplace_back(l, l + llama_v3_n_vocab(ctx.get()));
    }
    return out;
}

// Logits agree within 1e-4 of the largest magnitude of the row.
void expect_close(const std::vector<float>& a, const std::vector<float>& b, const std::string& what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    float scale = 1.0f;
    for (float v : b) scale = std::max(scale, std::fabs(v));
    float worst = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    EXPECT_LE(worst, 1e-4f * scale) << what;
}

// Greedy decoding from prompt for n tokens.
std::vector<llama_v3_token> greedy(llama_v3_context* ctx, std::vector<llama_v3_token> prompt, int n) {
    std::vector<llama_v3_token> out;
    int n_past = 0;
    for (int i = 0; i < n; ++i) {
        if (eval(ctx, prompt, n_past) != 0) break;
        n_past += (int)prompt.size();
        const llama_v3_token next = v3_test::argmax(llama_v3_get_logits(ctx), llama_v3_n_vocab(ctx));
        out.push_back(next);
        prompt = {next};
    }
    return out;
}

// The shipped model as "ggjt" v3 F32 gives the README's continuation, with
// its KV heads kept (n_gqa 2) or repeated (n_gqa 1), and its first logits
// agree with the current runtime's on the GGUF file.
TEST(LlamaV3Eval, TrainedModelGreedy) {
    TempDir dir;
    const std::vector<llama_v3_token> prompt = {1, 395, 396};
    for (bool repeated : {false, true}) {
        llama_v3_context_params p = v3_test::tiny_params();
        if (repeated) p.n_gqa = 1;
        ContextPtr ctx = init(v3_test::write_tiny(dir, repeated), p);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(greedy(ctx.get(), prompt, 48), v3_test::tiny_greedy_ids()) << (repeated ? "repeated" : "kept");
    }
    const auto ref = gguf_logits(v3_test::tiny_model_path(), {prompt, {13}});
    const auto got = v3_logits(v3_test::write_tiny(dir), v3_test::tiny_params(), {prompt, {13}});
    ASSERT_EQ(got.size(), 2u);
    expect_close(got[0], ref[0], "the prompt's last logits");
    expect_close(got[1], ref[1], "the next token's");
}

// Seeded weights converted from a GGUF file give the current runtime's
// logits, over a prompt and single tokens after it, for these shapes.
TEST(LlamaV3Eval, SeededAgainstTheCurrentRuntime) {
    TempDir dir;
    const struct {
        uint32_t    n_head, n_head_kv, n_layer;
        bool        f16_kv;
        const char* what;
    } cases[] = {
        {4, 4, 2, true, "plain attention, F16 cache"},
        {8, 2, 3, true, "four query heads per KV head"},
        {4, 1, 1, false, "one KV head, F32 cache"},
    };
    const std::vector<std::vector<llama_v3_token>> batches = {{1, 5, 77, 130, 2}, {200}, {3}, {319}};
    for (const auto& c : cases) {
        mkmodel::ModelSpec g;
        g.n_head    = c.n_head;
        g.n_head_kv = c.n_head_kv;
        g.n_layer   = c.n_layer;
        g.n_ff      = mkmodel::legacy_n_ff(g.n_embd, 4);
        g.seed      = 7;
        const std::string gguf = dir.file("seeded.gguf");
        mkmodel::write_model(g, gguf);
        mkmodel::LlamaFileSpec s;
        s.from_gguf = gguf;
        const std::string legacy = write_file(dir, s);

        llama_v3_context_params p = small_params();
        p.n_gqa        = (int)(c.n_head / c.n_head_kv);
        p.rms_norm_eps = g.norm_rms_eps;
        p.f16_kv       = c.f16_kv;
        const auto got = v3_logits(legacy, p, batches);
        const auto ref = gguf_logits(gguf, batches, c.f16_kv);
        ASSERT_EQ(got.size(), ref.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) expect_close(got[i], ref[i], std::string(c.what) + ", batch " + std::to_string(i));
    }
}

// Arguments an evaluation cannot take: 1 with "failed to eval", the cache
// and counters untouched, and the context still usable.
TEST(LlamaV3Eval, RefusedArguments) {
    TempDir dir;
    ContextPtr ctx = init(write_file(dir, {}), small_params());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(eval(ctx.get(), {1, 2}, 0), 0);
    const llama_v3_token ok[2] = {5, 6};
    const llama_v3_token bad_low[2] = {5, -1};
    const llama_v3_token bad_high[2] = {320, 6};
    const struct {
        const llama_v3_token* tokens;
        int                   n_tokens, n_past, n_threads;
        const char*           why;
    } cases[] = {
        {ok, 0, 2, 2, "n_tokens must be at least 1"},
        {ok, -3, 2, 2, "n_tokens must be at least 1"},
        {ok, 2, -1, 2, "n_past must not be negative"},
        {ok, 2, 2, 0, "n_threads must be at least 1"},
        {ok, 2, 63, 2, "n_past + n_tokens is beyond the context length"},
        {ok, 1, 64, 2, "n_past + n_tokens is beyond the context length"},
        {bad_low, 2, 2, 2, "a token id is outside the vocabulary"},
        {bad_high, 2, 2, 2, "a token id is outside the vocabulary"},
        {nullptr, 2, 2, 2, "exactly one of tokens and embd must be given"},
    };
    for (const auto& c : cases) {
        v3_test::LogCapture log;
        EXPECT_EQ(llama_v3_eval(ctx.get(), c.tokens, c.n_tokens, c.n_past, c.n_threads), 1) << c.why;
        EXPECT_NE(log.all().find(std::string("llama_v3_eval_internal: ") + c.why), std::string::npos) << log.all();
        EXPECT_NE(log.all().find("llama_v3_eval: failed to eval\n"), std::string::npos) << c.why;
        EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx.get()), 2) << c.why;
    }
    {
        v3_test::LogCapture log;
        const std::vector<float> row(64, 0.5f);
        EXPECT_EQ(llama_v3_eval_embd(ctx.get(), row.data(), 0, 2, 2), 1);
        EXPECT_EQ(llama_v3_eval_embd(ctx.get(), nullptr, 1, 2, 2), 1);
        EXPECT_EQ(llama_v3_eval_embd(ctx.get(), row.data(), 1, 64, 2), 1);
        EXPECT_NE(log.all().find("llama_v3_eval_embd: failed to eval\n"), std::string::npos);
    }
    EXPECT_EQ(ctx->n_p_eval, 2) << "only the first batch counted";
    EXPECT_EQ(ctx->n_eval, 0);
    // the last position is still free
    EXPECT_EQ(eval(ctx.get(), {7}, 63), 0);
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx.get()), 64);

    // a context made vocab_only has no cache to evaluate with
    llama_v3_context_params p = small_params();
    p.vocab_only = true;
    ContextPtr vocab = init(write_file(dir, {}, "vocab.bin"), p);
    ASSERT_NE(vocab, nullptr);
    EXPECT_EQ(eval(vocab.get(), {1}, 0), 1);
}

// What an evaluation takes of its buffers, counted tensor by tensor, is
// what the graph takes: the scratch buffers' largest fill and, for a first
// evaluation of one token, the compute buffer's use, byte for byte.
TEST(LlamaV3Eval, BufferNeedIsTheGraphs) {
    TempDir dir;
    const struct {
        uint32_t    n_head, n_head_kv;
        bool        tokens;
        int         n_first, n_next; // the second batch follows the first
        const char* what;
    } cases[] = {
        {4, 4, true, 1, 3, "ids, plain attention"},
        {8, 2, true, 1, 6, "ids, four query heads per KV head"},
        {4, 1, false, 1, 2, "embeddings, one KV head"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mkmodel::LlamaFileSpec s;
        s.n_head    = c.n_head;
        s.n_head_kv = c.n_head_kv;
        llama_v3_context_params p = small_params();
        p.n_gqa = (int)(c.n_head / c.n_head_kv);
        ContextPtr ctx = init(write_file(dir, s), p);
        ASSERT_NE(ctx, nullptr);
        const std::vector<llama_v3_token> ids = {1, 5, 77, 130, 2, 9, 41, 300};
        const std::vector<float> rows(64 * ids.size(), 0.25f);
        auto run = [&](int n, int n_past) {
            v3_test::LogCapture quiet;
            return c.tokens ? llama_v3_eval(ctx.get(), ids.data(), n, n_past, 2)
                            : llama_v3_eval_embd(ctx.get(), rows.data(), n, n_past, 2);
        };
        const llama_v3_eval_bytes first = llama_v3_eval_need(ctx->model, c.n_first, 0, c.tokens);
        ASSERT_EQ(run(c.n_first, 0), 0);
        EXPECT_EQ(ctx->mem_per_token, first.compute) << "one token: its whole graph";
        EXPECT_EQ(ctx->buf_max_size[0], first.scratch0);
        EXPECT_EQ(ctx->buf_max_size[1], first.scratch1);
        const llama_v3_eval_bytes next = llama_v3_eval_need(ctx->model, c.n_next, c.n_first, c.tokens);
        ASSERT_EQ(run(c.n_next, c.n_first), 0);
        EXPECT_EQ(ctx->buf_max_size[0], std::max(first.scratch0, next.scratch0));
        EXPECT_EQ(ctx->buf_max_size[1], std::max(first.scratch1, next.scratch1));
        EXPECT_GT(next.scratch0, first.scratch0) << "more tokens over a longer past";
    }
}

// A batch larger than the buffers made for n_batch would end the process
// when its graph is built; it is refused like any other argument: 1,
// "failed to eval", the context as it was, and smaller batches still go.
TEST(LlamaV3Eval, BatchBeyondTheBuffers) {
    TempDir dir;
    mkmodel::LlamaFileSpec s;
    s.n_head = 8;
    llama_v3_context_params p = small_params();
    p.n_ctx = 4096; // n_batch stays 512
    ContextPtr ctx = init(write_file(dir, s), p);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(eval(ctx.get(), {1, 2}, 0), 0);
    const std::vector<float> logits = ctx->logits;

    // the attention scores of 4094 tokens over 4096 positions: 512 MiB,
    // scratch buffer 0 holds 164 + 4096 / 16 MiB
    std::vector<llama_v3_token> big(4094);
    for (size_t i = 0; i < big.size(); ++i) big[i] = (llama_v3_token)(1 + i % 300);
    const std::vector<float> rows(64 * big.size(), 0.125f);
    {
        v3_test::LogCapture log;
        EXPECT_EQ(llama_v3_eval(ctx.get(), big.data(), (int)big.size(), 2, 2), 1);
        EXPECT_EQ(llama_v3_eval_embd(ctx.get(), rows.data(), (int)big.size(), 2, 2), 1);
        const std::string text = log.all();
        EXPECT_NE(text.find("llama_v3_eval_internal: the batch needs "), std::string::npos) << text;
        EXPECT_NE(text.find(" bytes of scratch buffer 0, which holds 440401920 (sized for n_batch)"),
                  std::string::npos) << text;
        EXPECT_NE(text.find("llama_v3_eval: failed to eval\n"), std::string::npos) << text;
        EXPECT_NE(text.find("llama_v3_eval_embd: failed to eval\n"), std::string::npos) << text;
    }
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx.get()), 2);
    EXPECT_EQ(ctx->n_p_eval, 2);
    EXPECT_EQ(ctx->logits, logits);

    // a quarter of it fits
    const std::vector<llama_v3_token> quarter(big.begin(), big.begin() + 1024);
    EXPECT_EQ(eval(ctx.get(), quarter, 2), 0);
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx.get()), 1026);
}

// Evaluating embeddings: the token embedding rows give the tokens' logits;
// with logits_all every row is kept; with embedding the final-norm output.
TEST(LlamaV3Eval, Outputs) {
    TempDir dir;
    const std::string path = write_file(dir, {});
    const std::vector<llama_v3_token> tokens = {1, 44, 210};

    llama_v3_context_params p = small_params();
    p.logits_all = true;
    p.embedding  = true;
    ContextPtr all = init(path, p);
    ASSERT_NE(all, nullptr);
    ASSERT_NE(llama_v3_get_embeddings(all.get()), nullptr);
    ASSERT_EQ(eval(all.get(), tokens, 0), 0);
    ASSERT_EQ(all->logits.size(), 3u * 320);

    ContextPtr last = init(path, small_params());
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(llama_v3_get_embeddings(last.get()), nullptr) << "not asked for";
    ASSERT_EQ(eval(last.get(), tokens, 0), 0);
    ASSERT_EQ(last->logits.size(), 320u);
    EXPECT_TRUE(last->embedding.empty());
    EXPECT_EQ(std::vector<float>(all->logits.end() - 320, all->logits.end()), last->logits)
        << "the last row is the last token's";

    // the output matrix times the embedding gives the last logits
    const float*       emb = llama_v3_get_embeddings(all.get());
    const ggml_tensor* out = all->model.output;
    for (int j : {0, 17, 319}) {
        double dot = 0, mag = 0;
        for (int i = 0; i < 64; ++i) {
            const double w = ((const float*)out->data)[j * 64 + i];
            dot += w * emb[i];
            mag += std::fabs(w * emb[i]);
        }
        EXPECT_NEAR(dot, last->logits[j], hostlm_test::sum_tolerance(mag, 1.2e-7, 16)) << j;
    }

    // rows of the token embedding as input evaluate like the tokens
    ContextPtr embd = init(path, small_params());
    ASSERT_NE(embd, nullptr);
    std::vector<float> rows;
    const float* table = (const float*)all->model.tok_embeddings->data;
    for (llama_v3_token t : tokens) rows.insert(rows.end(), table + t * 64, table + (t + 1) * 64);
    {
        v3_test::LogCapture quiet;
        ASSERT_EQ(llama_v3_eval_embd(embd.get(), rows.data(), 3, 0, 2), 0);
    }
    EXPECT_EQ(embd->logits, last->logits);
}

// Single tokens count as evaluations, batches as prompt tokens; the load
// time is set by the first evaluation only.
TEST(LlamaV3Eval, Counters) {
    TempDir dir;
    ContextPtr ctx = init(write_file(dir, {}), small_params());
    ASSERT_NE(ctx, nullptr);
    EXPECT_FALSE(ctx->has_evaluated_once);
    EXPECT_EQ(ctx->t_load_us, ctx->model.t_load_us);
    ASSERT_EQ(eval(ctx.get(), {1, 2, 3, 4, 5}, 0), 0);
    EXPECT_TRUE(ctx->has_evaluated_once);
    const int64_t t_load = ctx->t_load_us;
    EXPECT_GE(t_load, ctx->model.t_load_us) << "loading to the end of the first evaluation";
    EXPECT_EQ(ctx->n_p_eval, 5);
    EXPECT_EQ(ctx->n_eval, 0);
    ASSERT_EQ(eval(ctx.get(), {6}, 5), 0);
    ASSERT_EQ(eval(ctx.get(), {7}, 6), 0);
    EXPECT_EQ(ctx->n_eval, 2);
    EXPECT_EQ(ctx->n_p_eval, 5);
    EXPECT_EQ(ctx->t_load_us, t_load);
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx.get()), 7);
    EXPECT_GT(ctx->mem_per_token, 0u);
    EXPECT_GT(ctx->buf_max_size[0], 0u);
    EXPECT_GT(ctx->buf_max_size[1], 0u);
    EXPECT_EQ(ctx->buf_last, -1);
}

// The export evaluates BOS at position 511, so it needs 512 positions.
TEST(LlamaV3Eval, GraphExport) {
    TempDir dir;
    const std::string path = write_file(dir, {});
    const std::string out  = dir.file("graph.ggml");

    ContextPtr small = init(path, small_params());
    ASSERT_NE(small, nullptr);
    {
        v3_test::LogCapture log;
        EXPECT_EQ(llama_v3_eval_export(small.get(), out.c_str()), 1);
        EXPECT_NE(log.all().find("llama_v3_eval_export: failed to eval\n"), std::string::npos);
    }
    EXPECT_FALSE(std::ifstream(out).good());

    llama_v3_context_params p = small_params();
    p.n_ctx = 512;
    ContextPtr ctx = init(path, p);
    ASSERT_NE(ctx, nullptr);
    testing::internal::CaptureStdout(); // the export prints its table
    EXPECT_EQ(llama_v3_eval_export(ctx.get(), out.c_str()), 0);
    const std::string table = testing::internal::GetCapturedStdout();
    EXPECT_NE(table.find("result_output"), std::string::npos);
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx.get()), 512);
    EXPECT_TRUE(std::ifstream(out).good());
}

} // namespace
