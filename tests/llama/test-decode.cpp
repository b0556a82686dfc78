// Decoding: logits of mkmodel models of every graph form against the
// reference forward pass, token-by-token against batched decoding, the K
// shift against a fresh decode at the shifted positions, thread-count
// invariance, the decode contract and its failures, the logits and
// embedding outputs, the eval entry points and the timing counters.
#include "context-fixture.h"
#include "context.h"

#include <cstring>

using context_test::Batch;
using context_test::ContextPtr;
using context_test::decode;
using context_test::new_context;
using context_test::Positions;
using context_test::ReferenceOptions;
using context_test::relative_error;
using context_test::small_params;
using hostlm_test::TempDir;
using mkmodel::ModelSpec;
using model_test::ModelPtr;

namespace {

// The file is named after the architecture, so two specs of one architecture in the same directory
// share a file. The tests that write several load and release one model per round.
ModelPtr write_and_load(const TempDir& dir, const ModelSpec& spec) {
    return context_test::load_model(llama_test::write_model(dir, spec, spec.arch + ".gguf"));
}

// The upper bound is inclusive, hence n_vocab - 1: an id equal to n_vocab would be refused by the
// decode.
std::vector<llama_token> random_tokens(hostlm_test::Rng& rng, int n, int n_vocab) {
    std::vector<llama_token> tokens((size_t)n);
    for (llama_token& t : tokens) t = rng.uniform_int(0, n_vocab - 1);
    return tokens;
}

// Heads are 64 / 8 = 8 wide. A key/value head count of 0 gives plain attention, where each query
// head has its own keys; 2 makes four query heads share one key head. The fixed seed keeps the
// weights the same from run to run.
ModelSpec llama_spec(uint32_t n_head_kv = 0) {
    ModelSpec spec;
    spec.arch      = "llama";
    spec.n_embd    = 64;
    spec.n_head    = 8;
    spec.n_head_kv = n_head_kv;
    spec.n_ff      = 96;
    spec.n_layer   = 2;
    spec.seed      = 7;
    return spec;
}

// ---------------------------------------------------------------------------
// Against the reference

TEST(Decode, LogitsMatchReference) {
    TempDir dir;
    hostlm_test::Rng rng(20231);
    // The seed is attached to failure messages, so a failing set of tokens can be produced again.
    SCOPED_TRACE(rng.seed_text());

    ModelSpec gqa = llama_spec(2);
    ModelSpec refact = llama_spec(4);
    refact.arch = "refact";
    ModelSpec baichuan_7b = llama_spec();
    baichuan_7b.arch    = "baichuan";
    // The layer count is what selects the Baichuan form: 32 layers take the RoPE graph and 40 the
    // ALiBi one. These two numbers therefore cannot be reduced to make the test faster.
    baichuan_7b.n_layer = 32;
    ModelSpec baichuan_13b = baichuan_7b;
    baichuan_13b.n_layer = 40;

    // The position scheme is given per row because the reference pass does not work it out from
    // the model. A wrong value here would make a correct decode fail.
    const struct {
        ModelSpec   spec;
        Positions   positions;
        bool        f16_kv;
        const char* what;
    } cases[] = {
        {llama_spec(), Positions::Rope, false, "plain attention, RoPE"},
        {gqa, Positions::Rope, false, "grouped-query attention: 8 query heads over 2 key heads"},
        {refact, Positions::Alibi, false, "Refact: ALiBi, no RoPE, grouped keys"},
        {baichuan_7b, Positions::Rope, false, "Baichuan 7B: the LLaMA form"},
        {baichuan_13b, Positions::Alibi, false, "Baichuan 13B: ALiBi"},
        {gqa, Positions::Rope, true, "half-precision cache: its roundings in the reference too"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ModelPtr model = write_and_load(dir, c.spec);
        ASSERT_NE(model, nullptr);
        llama_context_params params = small_params(64, c.f16_kv);
        // With this set the decode keeps a row for each of the 13 tokens, so an error that shows
        // at early positions only is caught too.
        params.logits_all = true;
        ContextPtr ctx = new_context(model.get(), params);
        ASSERT_NE(ctx, nullptr);

        // The generator is shared by the rows, so each gets different tokens; reordering the table
        // changes which tokens a row sees.
        std::vector<llama_token> tokens = random_tokens(rng, 13, llama_n_vocab(model.get()));
        ASSERT_EQ(decode(ctx.get(), llama_batch_get_one(tokens.data(), (int32_t)tokens.size(), 0, 0)), 0);

        ReferenceOptions opt;
        opt.positions = c.positions;
        // The reference has to round keys and values the way the cache does. Otherwise the
        // half-precision row would measure the rounding and not the graph.
        opt.f16_cache = c.f16_kv;
        context_test::expect_rows_match(ctx.get(), context_test::reference_logits(*model, tokens, opt));
    }
}


// ---------------------------------------------------------------------------
// Equivalent decodes

// A model, a context over it and random tokens, for the tests below.
struct Fixture {
    // The directory must be declared before the model: members are built in this order, and the
    // model's initializer already writes its file there. Destruction runs backwards, so the model
    // is released before the directory goes.
    TempDir  dir;
    ModelPtr model;
    // Stays 0 when the load fails. Tests check the model for null before they draw tokens with it.
    int      n_vocab = 0;

    explicit Fixture(const ModelSpec& spec = llama_spec(2)) : model(write_and_load(dir, spec)) {
        if (model) n_vocab = llama_n_vocab(model.get());
    }

    // Each call makes a separate context over the shared model, which lets a test compare two
    // histories on identical weights. The caller owns the result.
    ContextPtr context(llama_context_params params = small_params(64)) const {
        return new_context(model.get(), params);
    }
};

// Comparing bytes is stricter than comparing values, since 0.0 and -0.0 count as different. Use it
// where two runs must do the same arithmetic, and a tolerance where they need not.
bool same_floats(const float* a, const float* b, size_t n) {
    return memcmp(a, b, n * sizeof(float)) == 0;
}

// Returns a copy, because a later decode overwrites the context's logits. It reads from the start
// of the buffer, so it gives the last row just for a context that keeps a single row.
std::vector<float> last_row(llama_context* ctx, int n_vocab) {
    const float* row = llama_get_logits(ctx);
    return std::vector<float>(row, row + n_vocab);
}

TEST(Decode, TokenByTokenMatchesBatch) {
    Fixture f;
    ASSERT_NE(f.model, nullptr);
    hostlm_test::Rng rng(5);
    std::vector<llama_token> tokens = random_tokens(rng, 13, f.n_vocab);

    ContextPtr batched = f.context();
    ASSERT_EQ(decode(batched.get(), llama_batch_get_one(tokens.data(), 13, 0, 0)), 0);

    ContextPtr single = f.context();
    for (int i = 0; i < 13; ++i) {
        // Each token is decoded at its own position i, so the final call leaves the row for
        // position 12, the same one the 13-token batch keeps.
        ASSERT_EQ(decode(single.get(), llama_batch_get_one(&tokens[i], 1, i, 0)), 0);
    }
    // every product and soft-max row sees the same operands either way
    EXPECT_TRUE(same_floats(llama_get_logits(batched.get()), llama_get_logits(single.get()),
                            (size_t)f.n_vocab));
    // Both ways must also leave the cache in the same place, with slots 0-12 taken and the search
    // starting at 13.
    EXPECT_EQ(batched->kv_self.head, 13u);
    EXPECT_EQ(single->kv_self.head, 13u);
}

TEST(Decode, SameResultsOnOneAndSeveralThreads) {
    Fixture f;
    ASSERT_NE(f.model, nullptr);
    hostlm_test::Rng rng(6);
    // 40 tokens: the batch thread count applies
    std::vector<llama_token> tokens = random_tokens(rng, 40, f.n_vocab);

    std::vector<std::vector<float>> results;
    // One thread gives the baseline. With 3 and 7 the rows do not divide evenly, which tests
    // uneven shares of the work.
    for (uint32_t threads : {1u, 3u, 7u}) {
        llama_context_params params = small_params(64);
        params.logits_all      = true;
        params.n_threads       = threads;
        params.n_threads_batch = threads;
        ContextPtr ctx = f.context(params);
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(decode(ctx.get(), llama_batch_get_one(tokens.data(), 40, 0, 0)), 0);
        // The 40 rows are copied out before the next decode replaces them.
        std::vector<float> rows(ctx->logits.begin(), ctx->logits.end());
        llama_token next = 3;
        // A single token falls below the batch limit of 32 and runs with n_threads, so both thread
        // settings have a part in each result of 40 + 1 rows.
        ASSERT_EQ(decode(ctx.get(), llama_batch_get_one(&next, 1, 40, 0)), 0);
        rows.insert(rows.end(), ctx->logits.begin(), ctx->logits.end());
        results.push_back(rows);
    }
    // Equality is exact and not within a tolerance: how the work is split must not change a single
    // value.
    EXPECT_EQ(results[1], results[0]);
    EXPECT_EQ(results[2], results[0]);
}

// After a shift, the next decode re-rotates the moved keys: it then sees
// what a fresh context that decoded the same tokens at the new positions
// sees. Dropping tokens from the middle keeps the keys the later tokens
// computed while they still saw them; with one layer the keys depend on
// token and position only, so there the fresh context is the same too.
TEST(Decode, ShiftThenDecodeMatchesFreshDecode) {
    const struct {
        uint32_t    n_layer;
        int         pos_0;        // first position of the 12 tokens
        int         rm_p0, rm_p1; // removed before the shift (none when equal)
        int         shift_p0, delta;
        const char* what;
    } cases[] = {
        {2, 0, 0, 0, 0, 5, "whole sequence moved forward by 5"},
        {2, 10, 0, 0, 0, -10, "whole sequence moved back to position 0"},
        {1, 0, 2, 6, 6, -4, "context shift: positions 2-5 dropped, the rest moved back by 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ModelSpec spec = llama_spec(2);
        spec.n_layer = c.n_layer;
        Fixture f(spec);
        ASSERT_NE(f.model, nullptr);
        hostlm_test::Rng rng(7);
        const std::vector<llama_token> tokens = random_tokens(rng, 12, f.n_vocab);
        llama_token next = 17;

        ContextPtr shifted = f.context();
        std::vector<llama_token> toks = tokens;
        ASSERT_EQ(decode(shifted.get(), llama_batch_get_one(toks.data(), 12, c.pos_0, 0)), 0);
        // Removal has to come before the shift. In the last row positions 6-11 move to 2-7, where
        // the old 2-5 would still be sitting.
        if (c.rm_p1 > c.rm_p0) llama_kv_cache_seq_rm(shifted.get(), 0, c.rm_p0, c.rm_p1);
        llama_kv_cache_seq_shift(shifted.get(), 0, c.shift_p0, -1, c.delta);
        // The shift changes the cell positions at once but only marks the keys as outdated; they
        // are rotated in the next decode.
        EXPECT_TRUE(shifted->kv_self.has_shift);

        // the same tokens, decoded where the shift put them
        Batch fresh_batch(16);
        // Ends up one past the last moved token. In the last row tokens 0 and 1 stay, 2-5 are
        // skipped and 6-11 land on 2-7, so the next position is 8; in the first row 0-11 land on
        // 5-16 and it is 17.
        llama_pos next_pos = 0;
        for (int i = 0; i < 12; ++i) {
            const llama_pos p = c.pos_0 + i;
            if (p >= c.rm_p0 && p < c.rm_p1) continue;
            next_pos = p >= c.shift_p0 ? p + c.delta : p;
            // No logits are asked for here, since the comparison uses the row of the single token
            // decoded afterwards.
            fresh_batch.add(tokens[i], next_pos, {0}, false);
        }
        next_pos += 1;
        // This decode carries out the pending rotation and attends to the moved keys in the same
        // pass, so its logits depend on the rotation being right.
        ASSERT_EQ(decode(shifted.get(), llama_batch_get_one(&next, 1, next_pos, 0)), 0);
        // the shift is applied once
        EXPECT_FALSE(shifted->kv_self.has_shift);
        // A delta left in a cell would rotate its key a second time at the next shift.
        for (const llama_kv_cell& cell : shifted->kv_self.cells) EXPECT_EQ(cell.delta, 0);

        ContextPtr fresh = f.context();
        ASSERT_EQ(decode(fresh.get(), fresh_batch.batch), 0);
        ASSERT_EQ(decode(fresh.get(), llama_batch_get_one(&next, 1, next_pos, 0)), 0);

        const float* fresh_row = llama_get_logits(fresh.get());
        const std::vector<double> ref(fresh_row, fresh_row + f.n_vocab);
        // A tolerance is needed here: keys rotated twice are rounded differently from keys rotated
        // once straight to their final position.
        EXPECT_LT(relative_error(llama_get_logits(shifted.get()), ref), context_test::k_row_tolerance);
    }
}

// ---------------------------------------------------------------------------
// The decode contract

TEST(Decode, FailuresLeaveTheCacheAlone) {
    Fixture f;
    ASSERT_NE(f.model, nullptr);
    llama_context_params params = small_params(32);
    // The batch limit is raised above 40 so that the large batch gets past the n_tokens <= n_batch
    // assertion and reaches the slot search, whose refusal is wanted here.
    params.n_batch = 64; // more than the cache holds
    ContextPtr ctx = f.context(params);
    ASSERT_NE(ctx, nullptr);
    std::vector<llama_token> tokens(40, 5);
    // Three tokens go in first, so that a failed call has something to damage; each case below
    // expects exactly these three cells and the head at 3.
    ASSERT_EQ(decode(ctx.get(), llama_batch_get_one(tokens.data(), 3, 0, 0)), 0);

    // The bad id sits in the middle, at index 1, between two valid ones. This shows that the
    // entries are checked beyond the first and that the message gives the right index.
    std::vector<llama_token> bad_high = {5, f.n_vocab, 6};
    std::vector<llama_token> bad_low  = {-1};
    // The batches hold pointers into the vectors above, so those must not be resized or go out of
    // scope while the table is in use.
    const struct {
        llama_batch batch;
        int         ret;
        const char* log;
        const char* what;
    } cases[] = {
        {llama_batch_get_one(tokens.data(), 0, 3, 0), -1,
         "llama_decode_internal: n_tokens == 0llama_decode: failed to decode, ret = -1\n",
         "empty batch: refused, two lines"},
        {llama_batch_get_one(tokens.data(), 40, 3, 0), 1,
         "llama_kv_cache_find_slot: n_tokens=40 > n_ctx=32\n", "more tokens than the cache"},
        {llama_batch_get_one(bad_high.data(), 3, 3, 0), -1,
         "llama_decode_internal: token[1] = 320 is not in [0, 320)\n"
         "llama_decode: failed to decode, ret = -1\n",
         "an id past the vocabulary would read past the embedding table"},
        {llama_batch_get_one(bad_low.data(), 1, 3, 0), -1,
         "llama_decode_internal: token[0] = -1 is not in [0, 320)\n"
         "llama_decode: failed to decode, ret = -1\n",
         "a negative id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string log;
        EXPECT_EQ(decode(ctx.get(), c.batch, &log), c.ret);
        EXPECT_EQ(log, c.log);
        EXPECT_EQ(ctx->kv_self.head, 3u);
        int used = 0;
        // A free cell has a negative position, so adding up this condition counts the cells in
        // use.
        for (const llama_kv_cell& cell : ctx->kv_self.cells) used += cell.pos >= 0;
        EXPECT_EQ(used, 3);
    }

    // no window left: 1 without a message, no slot changed
    ASSERT_EQ(decode(ctx.get(), llama_batch_get_one(tokens.data(), 29, 3, 0)), 0);
    EXPECT_EQ(ctx->kv_self.head, 0u); // the decode that filled the last slots wrapped it
    std::string log;
    EXPECT_EQ(decode(ctx.get(), llama_batch_get_one(tokens.data(), 1, 32, 0), &log), 1);
    EXPECT_EQ(log, "");
    // The 3 and then 29 tokens filled slots 0-31 in order, so slot i still has to hold position i
    // after the refused call.
    for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(ctx->kv_self.cells[i].pos, (llama_pos)i);

    // the older entry points log their own name
    {
        llama_test::LogCapture capture;
        // The past length of 32 lies behind the last cached position, so this call has no cells to
        // free and fails on the bad id.
        EXPECT_EQ(llama_eval(ctx.get(), bad_low.data(), 1, 32), -1);
        EXPECT_NE(capture.all().find("llama_eval: failed to decode, ret = -1\n"), std::string::npos);
    }
}

TEST(Decode, BatchThreadCountFrom32Tokens) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    Fixture f;
    ASSERT_NE(f.model, nullptr);
    llama_context_params params = small_params(64);
    // A count of 0 trips an assertion when it is used, which makes visible which of the two
    // settings a decode picks.
    params.n_threads       = 0; // for batches below 32 tokens: refused
    params.n_threads_batch = 2;
    ContextPtr ctx = f.context(params);
    ASSERT_NE(ctx, nullptr);
    std::vector<llama_token> tokens(32, 9);
    // Exactly 32 tokens is the border: the batch count of 2 applies, so the 0 is not touched.
    EXPECT_EQ(decode(ctx.get(), llama_batch_get_one(tokens.data(), 32, 0, 0)), 0);
    // One token fewer switches to n_threads. The 31 tokens still fit, as 32 + 31 = 63 of 64 slots,
    // so lack of space cannot be what stops the call.
    EXPECT_DEATH(llama_decode(ctx.get(), llama_batch_get_one(tokens.data(), 31, 32, 0)),
                 hostlm_test::assert_regex("n_threads > 0"));
}

TEST(Decode, InvariantFailures) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    Fixture f;
    ASSERT_NE(f.model, nullptr);
    ContextPtr ctx = f.context(small_params(32));
    ASSERT_NE(ctx, nullptr);
    std::vector<llama_token> tokens(33, 9);
    // One row of 64 values, the embedding width, matching the one token of the batch.
    std::vector<float> embd(64, 0.5f);
    llama_batch both = llama_batch_get_one(tokens.data(), 1, 0, 0);
    // The batch now has tokens and embeddings at once, while a decode accepts exactly one of the
    // two.
    both.embd = embd.data();
    EXPECT_DEATH(llama_decode(ctx.get(), both),
                 hostlm_test::assert_regex("(!batch.token && batch.embd) || (batch.token && !batch.embd)"));
    // The earlier death happened in a child process, so this context is unchanged and can be used
    // again. With 33 tokens the batch is over the limit by assertion, not by a return code.
    EXPECT_DEATH(llama_decode(ctx.get(), llama_batch_get_one(tokens.data(), 33, 0, 0)),
                 hostlm_test::assert_regex("n_tokens <= n_batch"));
}

// ---------------------------------------------------------------------------
// Outputs

TEST(Decode, LogitsRowsByFlagsOrContext) {
    Fixture f;
    ASSERT_NE(f.model, nullptr);
    hostlm_test::Rng rng(8);
    const std::vector<llama_token> tokens = random_tokens(rng, 6, f.n_vocab);
    const size_t n_vocab = (size_t)f.n_vocab;

    // the plain context keeps the last row only
    ContextPtr plain = f.context();
    std::vector<llama_token> toks = tokens;
    ASSERT_EQ(decode(plain.get(), llama_batch_get_one(toks.data(), 6, 0, 0)), 0);
    // One row is stored, not six, so a row index taken from the batch would not fit this buffer.
    ASSERT_EQ(plain->logits.size(), n_vocab);
    const std::vector<float> last = last_row(plain.get(), f.n_vocab);

    llama_context_params all_params = small_params(64);
    all_params.logits_all = true;
    ContextPtr all = f.context(all_params);
    ASSERT_EQ(decode(all.get(), llama_batch_get_one(toks.data(), 6, 0, 0)), 0);
    ASSERT_EQ(all->logits.size(), 6 * n_vocab);
    // With all rows kept, token i's row starts at i * n_vocab, so the last of six is row 5.
    EXPECT_TRUE(same_floats(llama_get_logits_ith(all.get(), 5), last.data(), n_vocab));

    // a batch that flags its last entry: n_tokens rows, only that one written
    ContextPtr flagged = f.context();
    Batch b(6);
    // Just the entry at index 5 asks for logits, which corresponds to what the plain context does
    // by default.
    for (int i = 0; i < 6; ++i) b.add(tokens[i], i, {0}, i == 5);
    ASSERT_EQ(decode(flagged.get(), b.batch), 0);
    ASSERT_EQ(flagged->logits.size(), 6 * n_vocab);
    EXPECT_TRUE(same_floats(llama_get_logits_ith(flagged.get(), 5), last.data(), n_vocab));
    // The buffer keeps its full size so that batch indices stay valid, and rows without a flag
    // read as zeros. The loop stops at the first mismatch to avoid up to 5 x 320 messages.
    for (size_t i = 0; i < 5 * n_vocab; ++i) ASSERT_EQ(flagged->logits[i], 0.0f) << i;
}

TEST(Decode, EmbeddingOfTheLastEntry) {
    Fixture f;
    ASSERT_NE(f.model, nullptr);
    hostlm_test::Rng rng(9);
    std::vector<llama_token> tokens = random_tokens(rng, 5, f.n_vocab);

    ContextPtr plain = f.context();
    // Embeddings have to be requested when the context is created; without that the getter returns
    // null, which callers must be ready for.
    EXPECT_EQ(llama_get_embeddings(plain.get()), nullptr);

    llama_context_params params = small_params(64);
    params.embedding = true;
    ContextPtr ctx = f.context(params);
    ASSERT_EQ(decode(ctx.get(), llama_batch_get_one(tokens.data(), 5, 0, 0)), 0);
    const float* embd = llama_get_embeddings(ctx.get());
    ASSERT_NE(embd, nullptr);

    std::vector<double> norm;
    // The embedding is compared with the reference's state after the final norm, taken through the
    // last argument; the returned logits are not used.
    context_test::reference_logits(*f.model, tokens, {}, &norm);
    ASSERT_EQ(norm.size(), 64u);
    EXPECT_LT(relative_error(embd, norm), context_test::k_row_tolerance);
}

TEST(Decode, EmbeddingsBatchMatchesTokenBatch) {
    Fixture f;
    ASSERT_NE(f.model, nullptr);
    hostlm_test::Rng rng(10);
    std::vector<llama_token> tokens = random_tokens(rng, 4, f.n_vocab);

    ContextPtr by_token = f.context();
    // Holds back log output of the eval calls for the rest of the test.
    llama_test::LogCapture quiet;
    ASSERT_EQ(llama_eval(by_token.get(), tokens.data(), 4, 0), 0);

    // the embedding table's rows of the same tokens
    const float* table = (const float*)f.model->token_embd->data;
    std::vector<float> embd;
    // Token t owns the 64 floats from 64 * t on, so token 3 is read from 192 to 255. The number
    // has to follow n_embd of the fixture's model.
    for (llama_token t : tokens) embd.insert(embd.end(), table + 64 * t, table + 64 * (t + 1));
    ContextPtr by_embd = f.context();
    ASSERT_EQ(llama_eval_embd(by_embd.get(), embd.data(), 4, 0), 0);

    // Bytes must agree: looking a row up in the table and being handed the same row give the rest
    // of the graph identical input.
    EXPECT_TRUE(same_floats(llama_get_logits(by_token.get()), llama_get_logits(by_embd.get()),
                            (size_t)f.n_vocab));
}

TEST(Decode, EvalFreesPositionsFromNPast) {
    Fixture f;
    ASSERT_NE(f.model, nullptr);
    hostlm_test::Rng rng(11);
    std::vector<llama_token> tokens = random_tokens(rng, 21, f.n_vocab);
    llama_token next = 42;

    ContextPtr ctx = f.context();
    llama_test::LogCapture quiet;
    ASSERT_EQ(llama_eval(ctx.get(), tokens.data(), 21, 0), 0);
    // The past length of 10 says that positions 0-9 are kept, so 10-20 are freed before the new
    // token is placed at 10. This is how a caller of the older interface rewinds.
    ASSERT_EQ(llama_eval(ctx.get(), &next, 1, 10), 0);
    int used = 0;
    for (const llama_kv_cell& cell : ctx->kv_self.cells) used += cell.pos >= 0;
    EXPECT_EQ(used, 11); // positions 0-9 and the new 10
    // The new token goes into the first freed slot, so slot and position agree again.
    EXPECT_EQ(ctx->kv_self.cells[10].pos, 10);

    ContextPtr fresh = f.context();
    // The first 10 tokens are enough for a fair comparison: attention looks backwards only, so the
    // keys at 0-9 did not depend on the eleven tokens that were removed.
    ASSERT_EQ(llama_eval(fresh.get(), tokens.data(), 10, 0), 0);
    ASSERT_EQ(llama_eval(fresh.get(), &next, 1, 10), 0);
    EXPECT_TRUE(same_floats(llama_get_logits(ctx.get()), llama_get_logits(fresh.get()),
                            (size_t)f.n_vocab));
}

TEST(Decode, TimingCounters) {
    Fixture f;
    ASSERT_NE(f.model, nullptr);
    ContextPtr ctx = f.context();
    EXPECT_FALSE(ctx->has_evaluated_once);
    // Until the first decode, the context reports the load time it took over from its model.
    EXPECT_EQ(ctx->timings.t_load_us, f.model->t_load_us);

    llama_timings fresh = llama_get_timings(ctx.get());
    EXPECT_EQ(fresh.n_eval, 1); // counts are raised to 1
    EXPECT_EQ(fresh.n_p_eval, 1);
    EXPECT_EQ(fresh.n_sample, 1);
    // The raised count does not invent any time: the duration stays 0.
    EXPECT_EQ(fresh.t_eval_ms, 0.0);

    std::vector<llama_token> tokens = {3, 4, 5};
    // A batch of several tokens counts as prompt and adds its size, here 3. The single-token
    // decodes after it count as generation and add 1 each, which gives 2.
    ASSERT_EQ(decode(ctx.get(), llama_batch_get_one(tokens.data(), 3, 0, 0)), 0);
    ASSERT_EQ(decode(ctx.get(), llama_batch_get_one(&tokens[0], 1, 3, 0)), 0);
    ASSERT_EQ(decode(ctx.get(), llama_batch_get_one(&tokens[1], 1, 4, 0)), 0);
    EXPECT_TRUE(ctx->has_evaluated_once);
    EXPECT_EQ(ctx->timings.n_p_eval, 3);
    EXPECT_EQ(ctx->timings.n_eval, 2);
    EXPECT_GE(ctx->timings.t_load_us, 0);

    // Saved after the first decode, because that is when the context settles its load time; the
    // checks below expect it to stay the same from here on.
    const int64_t t_load_us = ctx->timings.t_load_us;
    llama_timings t = llama_get_timings(ctx.get());
    EXPECT_EQ(t.n_p_eval, 3);
    EXPECT_EQ(t.n_eval, 2);
    // The fields are in milliseconds and the counters in microseconds. The expected value uses the
    // same multiplication, so exact equality holds.
    EXPECT_EQ(t.t_load_ms, 1e-3 * t_load_us);

    llama_reset_timings(ctx.get());
    EXPECT_EQ(ctx->timings.n_eval, 0);
    EXPECT_EQ(ctx->timings.n_p_eval, 0);
    EXPECT_EQ(ctx->timings.t_load_us, t_load_us); // the load time stays
    // later decodes do not take the load time again
    ASSERT_EQ(decode(ctx.get(), llama_batch_get_one(&tokens[2], 1, 5, 0)), 0);
    EXPECT_EQ(ctx->timings.t_load_us, t_load_us);

    llama_test::LogCapture capture;
    llama_print_timings(ctx.get());
    EXPECT_NE(capture.all().find("llama_print_timings:        eval time = "), std::string::npos);
    // After the reset a single one-token decode was run, so the eval count is 1, printed padded to
    // five characters.
    EXPECT_NE(capture.all().find(" /     1 runs   ("), std::string::npos);
}

} // namespace
