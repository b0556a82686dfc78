// v2 evaluation: the trained model's greedy continuation in every legacy
// generation, the counters and the cache count, kept logits and embeddings,
// batches against steps, multi-part models against the single file, and the
// calls it refuses instead of overrunning a buffer.
#include "v2-fixture.h"

#include <cmath>

using hostlm_test::TempDir;
using v2_test::eval;
using v2_test::has;
using v2_test::small_params;
using v2_test::write_file;

namespace {

const std::vector<llama_v2_token> k_prompt = {1, 395, 396}; // [BOS] « You may»

// The README's 48 ids from the trained model in each generation the host
// sends here; v2's fixed RMS epsilon keeps them.
TEST(LlamaV2Eval, TrainedModelGreedy) {
    TempDir dir;
    for (int format : {4, 3, 2, 1}) {
        auto ctx = v2_test::init(v2_test::write_tiny(dir, format), small_params());
        ASSERT_NE(ctx, nullptr) << format;
        if (format == 1) {
            // "ggml" files are tokenized by the longest match
            ASSERT_EQ(legacy_llama_v2_tokenize(ctx.get(), " You may", true), k_prompt);
        }
        EXPECT_EQ(v2_test::greedy(ctx.get(), k_prompt, 48), v2_test::tiny_greedy_ids()) << format;
    }
}

class LlamaV2EvalSeeded : public testing::Test {
protected:
    void SetUp() override { path_ = write_file(dir_, mkmodel::LlamaFileSpec{}); }

    v2_test::ContextPtr context(bool logits_all = false, bool embedding = false) {
        llama_v2_context_params p = small_params();
        p.logits_all = logits_all;
        p.embedding  = embedding;
        return v2_test::init(path_, p);
    }

    TempDir     dir_;
    std::string path_;
};

TEST_F(LlamaV2EvalSeeded, CountersAndCache) {
    auto ctx = context();
    ASSERT_NE(ctx, nullptr);
    const int64_t t_load = ctx->t_load_us;
    ASSERT_EQ(eval(ctx.get(), {1, 2, 3, 4}, 0), 0);
    EXPECT_EQ(ctx->n_p_eval, 4);
    EXPECT_EQ(ctx->n_eval, 0);
    EXPECT_TRUE(ctx->has_evaluated_once);
    EXPECT_GE(ctx->t_load_us, t_load) << "the first success counts up to its end";
    const int64_t t_first = ctx->t_load_us;

    ASSERT_EQ(eval(ctx.get(), {5}, 4), 0);
    EXPECT_EQ(ctx->n_eval, 1);
    EXPECT_EQ(ctx->n_p_eval, 4);
    EXPECT_EQ(ctx->t_load_us, t_first) << "later calls leave it";

    ASSERT_EQ(eval(ctx.get(), {6, 7, 8, 9, 10}, 10), 0);
    EXPECT_EQ(llama_v2_get_kv_cache_token_count(ctx.get()), 15);
    EXPECT_EQ(ctx->logits.size(), 320u);
}

TEST_F(LlamaV2EvalSeeded, AllLogitsAndEmbeddings) {
    auto last = context();
    auto all  = context(true, true);
    ASSERT_NE(last, nullptr);
    ASSERT_NE(all, nullptr);
    ASSERT_EQ(eval(last.get(), {1, 2, 3}, 0), 0);
    ASSERT_EQ(eval(all.get(), {1, 2, 3}, 0), 0);
    ASSERT_EQ(all->logits.size(), 3u * 320);
    for (int i = 0; i < 320; ++i) EXPECT_EQ(all->logits[2 * 320 + i], last->logits[i]) << "row 2 is the last token's";
    EXPECT_NE(all->logits[0], all->logits[2 * 320]);

    ASSERT_EQ(all->embedding.size(), 64u);
    double sum_sq = 0;
    for (float v : all->embedding) sum_sq += (double)v * v;
    EXPECT_GT(sum_sq, 0.0) << "the final normalised state, not the zeros it started with";
    EXPECT_EQ(last->embedding.size(), 0u) << "kept only on request";
}

// Step by step through the cache gives what one batch gives.
TEST_F(LlamaV2EvalSeeded, StepsMatchTheBatch) {
    auto batch = context();
    auto steps = context();
    ASSERT_EQ(eval(batch.get(), {1, 2, 3}, 0), 0);
    ASSERT_EQ(eval(steps.get(), {1, 2}, 0), 0);
    ASSERT_EQ(eval(steps.get(), {3}, 2), 0);
    for (int i = 0; i < 320; ++i) EXPECT_NEAR(steps->logits[i], batch->logits[i], 1e-4f) << i;

    // rewinding overwrites the cache from that position on
    ASSERT_EQ(eval(steps.get(), {3}, 2), 0);
    for (int i = 0; i < 320; ++i) EXPECT_NEAR(steps->logits[i], batch->logits[i], 1e-4f) << i;
}

// Calls the evaluation cannot take: each is refused with "failed to eval",
// the cache count unchanged.
TEST_F(LlamaV2EvalSeeded, RefusesWhatItCannotTake) {
    auto ctx = context();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(eval(ctx.get(), {1}, 0), 0);
    const struct {
        std::vector<llama_v2_token> tokens;
        int                         n_past;
        const char*                 message;
    } cases[] = {
        {{}, 1, "0 tokens at position 1 do not fit the context of 64"},           // N < 1: row N - 1 is gone
        {{1, 2}, 63, "2 tokens at position 63 do not fit the context of 64"},     // past the cache's end
        {{1}, -1, "1 tokens at position -1 do not fit the context of 64"},        // before the cache's start
        {{1, 320}, 1, "token 320 at 1 is outside the vocabulary of 320"},         // a row past the embeddings
        {{-3}, 1, "token -3 at 0 is outside the vocabulary of 320"},              // a row before them
        {{259}, 1, ""},                                                           // in range: taken
    };
    for (const auto& c : cases) {
        std::string err;
        const int rc = eval(ctx.get(), c.tokens, c.n_past, &err);
        if (!*c.message) {
            EXPECT_EQ(rc, 0) << err;
            continue;
        }
        EXPECT_EQ(rc, 1) << c.message;
        EXPECT_TRUE(has(err, std::string("llama_v2_eval_internal: ") + c.message + "\n")) << err;
        EXPECT_TRUE(has(err, "llama_v2_eval: failed to eval\n")) << err;
        EXPECT_EQ(llama_v2_get_kv_cache_token_count(ctx.get()), 1) << c.message;
    }
}

// The fixed buffers of the unknown class are 7B's: a graph that would not
// fit them is refused before a tensor is made. (Loading refuses a graph
// longer than the node list.)
TEST(LlamaV2Eval, GraphsBeyondTheFixedBuffers) {
    TempDir dir;
    const struct {
        uint32_t    n_layer;
        int         n_ctx, n_tokens;
        const char* refused; // the buffer named, or "" when it fits
    } cases[] = {
        {2, 8192, 8192, "scratch buffer 0"},       // the batch's attention scores alone exceed 512 MiB
        {2, 8192, 2048, ""},                       // a quarter of the batch fits
        {104, 8, 1, ""},                           // the last layer count whose graph fits the list
    };
    for (const auto& c : cases) {
        mkmodel::LlamaFileSpec spec;
        spec.format  = 3;
        spec.n_embd  = 16;
        spec.n_head  = 4;
        spec.n_layer = c.n_layer;
        llama_v2_context_params p = small_params();
        p.n_ctx = c.n_ctx;
        auto ctx = v2_test::init(write_file(dir, spec), p);
        ASSERT_NE(ctx, nullptr) << c.n_layer;
        std::vector<llama_v2_token> tokens((size_t)c.n_tokens);
        for (size_t i = 0; i < tokens.size(); ++i) tokens[i] = (llama_v2_token)(1 + i % 300);
        std::string err;
        const int rc = eval(ctx.get(), tokens, 0, &err);
        if (*c.refused) {
            EXPECT_EQ(rc, 1) << c.n_layer;
            EXPECT_TRUE(has(err, std::string("do not fit ") + c.refused + " of this model\n")) << err;
        } else {
            EXPECT_EQ(rc, 0) << err;
        }
    }
}

// The same 4-bit codes in the old order ("ggjt" v1) and the new one ("ggjt"
// v2): each file evaluated under its own order gives the same logits.
TEST(LlamaV2Eval, Q4_0InBothNibbleOrders) {
    TempDir dir;
    std::vector<float> logits[2];
    std::string        wq[2];
    for (int format : {3, 4}) {
        mkmodel::LlamaFileSpec spec;
        spec.format = format;
        spec.wtype  = GGML_TYPE_Q4_0;
        spec.n_mult = 32; // whole blocks in n_ff
        SetQuantsUnshuffled(format == 4);
        auto r = v2_test::load(write_file(dir, spec), small_params());
        ASSERT_NE(r.ctx, nullptr) << r.err;
        EXPECT_TRUE(has(r.err, "ftype      = 2 (mostly Q4_0)\n"));
        const ggml_v2_tensor* t = r.ctx->model.layers[0].wq;
        ASSERT_EQ(t->type, GGML_V2_TYPE_Q4_0);
        wq[format - 3].assign((const char*)t->data, ggml_v2_nbytes(t));
        const int rc = eval(r.ctx.get(), {1, 17, 42}, 0);
        SetQuantsUnshuffled(0);
        ASSERT_EQ(rc, 0);
        logits[format - 3] = r.ctx->logits;
    }
    EXPECT_NE(wq[0], wq[1]) << "the layouts differ";
    ASSERT_EQ(logits[0].size(), 320u);
    EXPECT_EQ(logits[0], logits[1]);
}

// A model split in two parts (columns of tok_embeddings, wo and w2, rows of
// the other matrices) evaluates as the single file.
TEST(LlamaV2Eval, TwoPartsEqualTheSingleFile) {
    TempDir dir;
    mkmodel::LlamaFileSpec spec;
    spec.format = 3;
    auto single = v2_test::init(write_file(dir, spec, "single.bin"), small_params());
    spec.n_parts = 2;
    auto parted = v2_test::load(write_file(dir, spec, "parted.bin"), small_params());
    ASSERT_NE(single, nullptr);
    ASSERT_NE(parted.ctx, nullptr) << parted.err;
    EXPECT_TRUE(has(parted.err, "llama_v2_model_load_internal: n_parts    = 2\n"));
    ASSERT_EQ(eval(single.get(), {1, 17, 42}, 0), 0);
    ASSERT_EQ(eval(parted.ctx.get(), {1, 17, 42}, 0), 0);
    EXPECT_EQ(parted.ctx->logits, single->logits);
}

} // namespace
