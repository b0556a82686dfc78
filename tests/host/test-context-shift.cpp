// The context shift on a real context of a small mkmodel model: which
// prompts shift and which leave everything alone (cache slots laid out
// directly, so that thousands of tokens cost nothing), the fast-forward that
// follows, and a shifted cache that decodes like a fresh one.
#include "host-fixture.h"

#include "context-fixture.h"
#include "context-reuse.h"
#include "context.h"

#include <cmath>

using context_test::ContextPtr;
using context_test::decode;
using context_test::new_context;
using context_test::small_params;
using host_test::Capture;
using model_test::ModelPtr;

namespace {

using host_test::Tokens;
using host_test::cat;
using host_test::ids;

// Only the layer count varies: two layers for the suite, one for the decode comparison, which
// depends on it. The width of 32 divides evenly among the 4 heads.
mkmodel::ModelSpec tiny_spec(uint32_t n_layer) {
    mkmodel::ModelSpec spec;
    spec.n_ctx   = 4096;
    spec.n_layer = n_layer;
    spec.n_embd  = 32;
    spec.n_head  = 4;
    spec.n_ff    = 64;
    spec.seed    = 11;
    return spec;
}

// One two-layer model and a 4096-slot context for the whole suite.
class ContextShift : public testing::Test {
protected:
    // Runs once before the first test of the suite. The context is created from the model, so the
    // model has to be loaded and checked first.
    static void SetUpTestSuite() {
        dir_   = new hostlm_test::TempDir;
        model_ = context_test::load_model(llama_test::write_model(*dir_, tiny_spec(2)));
        ASSERT_NE(model_, nullptr);
        ctx_ = new_context(model_.get(), small_params(4096));
        ASSERT_NE(ctx_, nullptr);
    }
    // Released in the reverse order of creation: the context before its model, and the directory
    // with the model file last.
    static void TearDownTestSuite() {
        ctx_.reset();
        model_.reset();
        delete dir_;
    }

    // The cache as n evaluated tokens of sequence 0 leave it: slot i at
    // position i; the rest empty.
    static void fill_cache(size_t n) {
        llama_kv_cache& cache = ctx_->kv_self;
        ASSERT_LE(n, cache.cells.size());
        // Goes over every slot and not just the first n: the context is shared, and positions,
        // deltas and sequence ids left by the previous case would otherwise show up as errors in
        // this one.
        for (size_t i = 0; i < cache.cells.size(); ++i) {
            llama_kv_cell& cell = cache.cells[i];
            cell.pos            = i < n ? (llama_pos)i : -1;
            cell.delta          = 0;
            cell.seq_id.clear();
            if (i < n) cell.seq_id.insert(0);
        }
        // The flag must be cleared along with the deltas, since expect_cache takes it as the sign
        // that this case shifted something.
        cache.head      = (uint32_t)n;
        cache.has_shift = false;
    }

    // Slot i holds position i - diff (delta -diff) from keep + diff on, is
    // empty in [keep, keep + diff) and untouched below keep; diff 0: as filled.
    static void expect_cache(size_t n, size_t keep, size_t diff) {
        const llama_kv_cache& cache = ctx_->kv_self;
        EXPECT_EQ(cache.has_shift, diff > 0);
        size_t wrong = 0;
        for (size_t i = 0; i < cache.cells.size(); ++i) {
            const llama_kv_cell& cell = cache.cells[i];
            llama_pos want_pos = -1, want_delta = 0;
            // For n 3100, keep 100 and diff 1000, slots 100 to 1099 must be empty, slot 1100 holds
            // position 100 with delta -1000, and slot 3099 holds position 2099. The tokens stay in
            // their slots and only their positions move. Slots from n on keep the empty defaults.
            if (i < n && (i < keep || i >= keep + diff)) {
                want_pos   = i < keep ? (llama_pos)i : (llama_pos)(i - diff);
                want_delta = i < keep ? 0 : -(llama_pos)diff;
            }
            // An empty slot must belong to no sequence and a filled one to sequence 0 alone; a
            // stale id in an emptied slot counts as an error.
            const bool seq_ok = want_pos < 0 ? cell.seq_id.empty()
                                             : cell.seq_id == std::set<llama_seq_id>{0};
            if (cell.pos != want_pos || cell.delta != want_delta || !seq_ok) {
                // Every wrong slot is counted but just the first five are described, so one
                // misplaced shift does not print thousands of lines.
                if (wrong++ < 5) {
                    ADD_FAILURE() << "slot " << i << ": pos " << cell.pos << " delta " << cell.delta
                                  << ", want pos " << want_pos << " delta " << want_delta;
                }
            }
        }
        EXPECT_EQ(wrong, 0u);
    }

    // Shared by the tests of the suite, so a test must call fill_cache before it relies on what
    // the cache holds.
    static hostlm_test::TempDir* dir_;
    static ModelPtr              model_;
    static ContextPtr            ctx_;
};

hostlm_test::TempDir* ContextShift::dir_ = nullptr;
ModelPtr              ContextShift::model_;
ContextPtr            ContextShift::ctx_;

// Token groups from disjoint id ranges, so that no run crosses a group's
// edge by chance.
const Tokens kFixed = ids(1000, 100), kDropped = ids(2000, 1000), kKept = ids(5000, 2000);
const Tokens kOther = ids(9000, 50);
// Starts with the same ids as kKept and runs 253 further. Its first 2252 tokens give a run equal
// to the cap, the whole list one that passes it.
const Tokens kLong  = ids(5000, 2253); // one over the cap of a 4096 context

Tokens fresh(int n) { return ids(20000, n); }
// There is no clamping here: n must lie between 0 and the list's size.
Tokens first(const Tokens& t, int n) { return Tokens(t.begin(), t.begin() + n); }

// The run must be longer than a threshold that grows with the remaining prompt, held between the
// floor and the cap. In the first row 2050 tokens remain after the 100 fixed ones; less the budget
// of 100 and a slack of 101 this gives 1849, and the 2000 kept tokens pass. A huge budget pushes
// the value down to the floor 201, a very negative one up to the cap 2252.
TEST_F(ContextShift, WhenItShifts) {
    // Context size 4096: minimum remaining prompt 302, threshold floor 201,
    // cap 2252.
    const struct {
        Tokens      context, prompt;
        int         budget, nctx;
        // With diff 0 the value of keep has no effect, as expect_cache then wants slot i at
        // position i on either side of it.
        size_t      keep, diff; // diff 0: nothing changes
        const char* what;
    } cases[] = {
        {cat({kFixed, kDropped, kKept}), cat({kFixed, kKept, fresh(50)}), 100, 4096, 100, 1000,
         "100 fixed, 1000 left out, 2000 kept: threshold 1849, the kept run passes"},
        {cat({kFixed, kDropped, kKept}), cat({kFixed, kKept, fresh(500)}), 100, 4096, 100, 0,
         "500 new tokens: threshold 2252 is more than the 2000 kept"},
        {cat({kFixed, kDropped, first(kKept, 202)}), cat({kFixed, first(kKept, 202), fresh(100)}),
         100, 4096, 100, 1000, "remaining prompt of exactly 302 and a run of 202 over the floor"},
        {cat({kFixed, kDropped, first(kKept, 202)}), cat({kFixed, first(kKept, 202), fresh(99)}),
         100, 4096, 100, 0, "remaining prompt of 301: below the minimum"},
        {cat({kFixed, kDropped, first(kKept, 201)}), cat({kFixed, first(kKept, 201), fresh(101)}),
         100, 4096, 100, 0, "a run of 201 equals the floor: not longer"},
        {cat({kFixed, kDropped, kLong}), cat({kFixed, kLong, fresh(500)}), 100, 4096, 100, 1000,
         "a run of 2253 passes the cap 2252 (0.55 of the context), the room 2552 being larger"},
        {cat({kFixed, kDropped, first(kLong, 2252)}), cat({kFixed, first(kLong, 2252), fresh(500)}),
         100, 4096, 100, 0, "a run of 2252 equals the cap: not longer"},
        {cat({kFixed, kDropped, kKept}), cat({kFixed, kDropped, kKept, fresh(50)}), 100, 4096, 0,
         0, "the prompt only appends to the context"},
        {cat({kFixed, kDropped, kKept}), cat({kFixed, kDropped, kKept}), 100, 4096, 0, 0,
         "the prompt equals the context"},
        {cat({kFixed, kDropped, kKept}), cat({kFixed, kOther, kKept, fresh(50)}), 100, 4096, 0, 0,
         "other new tokens between the repeated beginning and the shared run"},
        {cat({kFixed, kDropped, kKept}), first(kFixed, 5), 100, 4096, 0, 0,
         "a prompt of 5 tokens"},
        {first(kFixed, 5), cat({first(kFixed, 5), kKept}), 100, 4096, 0, 0,
         "a context of 5 tokens"},
        {cat({kFixed, kDropped, kKept}), {}, 100, 4096, 0, 0, "an empty prompt"},
        {cat({first(kKept, 250), kDropped, first(kKept, 250)}),
         cat({first(kKept, 250), first(kKept, 250), fresh(100)}), 100, 4096, 0, 0,
         "the run is first found inside the repeated beginning: nothing to drop"},
        {cat({kFixed, kDropped, kKept}), cat({kFixed, kKept, fresh(50)}), INT32_MIN, 4096, 0, 0,
         "a hostile budget does not wrap the threshold around: the cap 2252 holds"},
        {cat({kFixed, kDropped, kKept}), cat({kFixed, kKept, fresh(50)}), INT32_MAX, 4096, 100,
         1000, "a huge budget: the floor holds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Must match the context list: the call edits list and cache together, and the slots are
        // checked against the list's original length.
        fill_cache(c.context.size());
        Tokens  context = c.context, prompt = c.prompt;
        Capture cap;
        PurgeMissingTokens(ctx_.get(), context, prompt, c.budget, c.nctx);
        cap.finish();
        EXPECT_EQ(prompt, c.prompt);
        expect_cache(c.context.size(), c.keep, c.diff);
        // A request that does not shift must leave no trace: cache, list and output all stay as
        // they were.
        if (c.diff == 0) {
            EXPECT_EQ(context, c.context);
            EXPECT_EQ(cap.out(), "");
            continue;
        }
        Tokens want = c.context;
        want.erase(want.begin() + (std::ptrdiff_t)c.keep,
                   want.begin() + (std::ptrdiff_t)(c.keep + c.diff));
        EXPECT_EQ(context, want) << "the list mirrors the cache";
        // The printed position counts from 1, so a cut at index 100 is reported as position 101.
        EXPECT_EQ(cap.out(), "\n[Context Shifting: Erased " + std::to_string(c.diff) +
                                 " tokens at position " + std::to_string(c.keep + 1) + "]");
    }
}

TEST_F(ContextShift, FastForwardAndDecodeAfterTheShift) {
    const Tokens K0     = cat({kFixed, kDropped, kKept});
    const Tokens newest = ids(10, 50); // decodable ids of the model's vocabulary
    Tokens       K = K0, P = cat({kFixed, kKept, newest});
    fill_cache(K0.size());
    {
        Capture quiet;
        PurgeMissingTokens(ctx_.get(), K, P, 100, 4096);
    }
    ASSERT_EQ(K, cat({kFixed, kKept}));

    // The driver's order: fast-forward, cut the cache behind the reused
    // prefix, evaluate the rest.
    int    n_past = 0;
    // The buffer is empty and smart is off, so the fast-forward does nothing but match the prefix
    // of the list that the shift has shortened.
    Tokens recent(64, 0), buffer;
    ContextFastForward(K, P, n_past, recent, 4096, buffer, false, false);
    EXPECT_EQ(n_past, 2100);
    EXPECT_EQ(P, newest);
    // An end of -1 means up to the last position. After the shift the cache holds positions 0 to
    // 2099 and n_past is 2100, so nothing is removed here; the call stays because a shorter prefix
    // would leave old tokens behind it.
    llama_kv_cache_seq_rm(ctx_.get(), 0, n_past, -1);
    // The 50 new tokens go in at positions 2100 to 2149, directly behind the shifted ones.
    ASSERT_EQ(decode(ctx_.get(), llama_batch_get_one(P.data(), (int32_t)P.size(), n_past, 0)), 0);

    const llama_kv_cache& cache = ctx_->kv_self;
    EXPECT_FALSE(cache.has_shift) << "the decode applied the shift";
    std::vector<int> seen(2150, 0);
    for (const llama_kv_cell& cell : cache.cells) {
        EXPECT_EQ(cell.delta, 0);
        if (cell.pos < 0) continue;
        // Fatal, because the position is used as an index into seen on the next line.
        ASSERT_LT(cell.pos, 2150);
        ++seen[(size_t)cell.pos];
    }
    // A gap would leave a 0 and a doubled position a 2; either lowers the number of ones below
    // 2150.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 2150) << "positions 0-2149 once each";

    const int    n_vocab = llama_n_vocab(model_.get());
    const float* row     = llama_get_logits(ctx_.get());
    // Finite values are all that can be asked for: fill_cache set positions only, without
    // evaluating the tokens, so the cached keys and values stand for no real text.
    EXPECT_TRUE(std::all_of(row, row + n_vocab, [](float x) { return std::isfinite(x); }));
}

// With one layer a slot's keys and values depend only on its token and
// position, so a shifted cache must decode what a fresh evaluation of the
// shortened context decodes.
TEST(ContextShiftDecode, ShiftedCacheDecodesLikeAFreshOne) {
    hostlm_test::TempDir dir;
    ModelPtr model = context_test::load_model(llama_test::write_model(dir, tiny_spec(1)));
    ASSERT_NE(model, nullptr);
    const int n_vocab = llama_n_vocab(model.get());
    // The largest id drawn below is 319, and these tokens are really evaluated, so each must exist
    // in the vocabulary.
    ASSERT_GE(n_vocab, 320);

    hostlm_test::Rng rng(4242);
    SCOPED_TRACE(rng.seed_text());
    const auto draw = [&](int n, int lo, int hi) {
        Tokens t((size_t)n);
        for (int& x : t) x = rng.uniform_int(lo, hi);
        return t;
    };
    // Disjoint id ranges, so that the shared run is exactly the kept part.
    const Tokens fixed = draw(10, 3, 39), dropped = draw(100, 40, 119), kept = draw(300, 120, 249),
                 newest = draw(20, 250, 319);
    // Context size 512: minimum remaining prompt 212, threshold
    // max(min(281, 320 - 20 - 6 - 50), 156) = 244 < 300.
    const Tokens held   = cat({fixed, dropped, kept});
    // After the 10 fixed tokens 320 remain, which is over the minimum of 212, and the kept run
    // directly follows the repeated beginning, as a shift requires.
    const Tokens prompt = cat({fixed, kept, newest});

    ContextPtr shifted = new_context(model.get(), small_params(512));
    ASSERT_NE(shifted, nullptr);
    Tokens K = held, P = prompt;
    // Evaluates all 410 tokens, so that the shift has real keys and values to move.
    ASSERT_EQ(decode(shifted.get(), llama_batch_get_one(K.data(), (int32_t)K.size(), 0, 0)), 0);
    Capture cap;
    PurgeMissingTokens(shifted.get(), K, P, 20, 512);
    cap.finish();
    EXPECT_EQ(cap.out(), "\n[Context Shifting: Erased 100 tokens at position 11]");

    int    n_past = 0;
    Tokens recent(64, 0), buffer;
    ContextFastForward(K, P, n_past, recent, 512, buffer, false, false);
    // 10 fixed and 300 kept tokens; the dropped 100 are gone from K, so the prefix runs on across
    // the cut.
    ASSERT_EQ(n_past, 310);
    ASSERT_EQ(P, newest);
    llama_kv_cache_seq_rm(shifted.get(), 0, n_past, -1);
    // Applies the pending shift, then evaluates the 20 newest tokens at positions 310 to 329.
    ASSERT_EQ(decode(shifted.get(), llama_batch_get_one(P.data(), (int32_t)P.size(), n_past, 0)), 0);

    ContextPtr fresh_ctx = new_context(model.get(), small_params(512));
    ASSERT_NE(fresh_ctx, nullptr);
    Tokens head = cat({fixed, kept}), tail = newest;
    ASSERT_EQ(decode(fresh_ctx.get(), llama_batch_get_one(head.data(), (int32_t)head.size(), 0, 0)), 0);
    // The same split as on the shifted side, 310 tokens and then 20 at position 310, so the two
    // contexts differ only in how the first 310 came to their positions.
    ASSERT_EQ(decode(fresh_ctx.get(), llama_batch_get_one(tail.data(), (int32_t)tail.size(), 310, 0)), 0);

    const float*              ref_row = llama_get_logits(fresh_ctx.get());
    const std::vector<double> ref(ref_row, ref_row + n_vocab);
    // A tolerance and not equality: shifted keys are rotated a second time from their old
    // positions, which rounds differently from computing them at the new ones.
    EXPECT_LT(context_test::relative_error(llama_get_logits(shifted.get()), ref),
              context_test::k_row_tolerance);
}

} // namespace
