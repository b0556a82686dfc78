// The token-list searches of context reuse (prefix test, run search, longest
// common run against a full-table reference) and the prefix fast-forward
// with its smart-context buffer.
#include "host-fixture.h"

#include "context-reuse.h"

#include <algorithm>

namespace {

using host_test::Capture;
using host_test::Tokens;
using host_test::cat;
using host_test::ids;

// Both bounds are clamped, so a start past the end gives an empty list and an overlong n gives
// what is left. With three tokens and from 5, from becomes 3 and n becomes 0. The default n takes
// everything up to the end.
Tokens slice(const Tokens& t, size_t from, size_t n = SIZE_MAX) {
    // This clamp has to come first: the next line subtracts from from the size in unsigned
    // arithmetic, and a larger from would wrap round to a huge count.
    from = std::min(from, t.size());
    n    = std::min(n, t.size() - from);
    return Tokens(t.begin() + (std::ptrdiff_t)from, t.begin() + (std::ptrdiff_t)(from + n));
}

// ---------------------------------------------------------------------------
// List functions

TEST(ContextReuseLists, StartWith) {
    // The first argument is the list searched and the second the candidate prefix. The two are not
    // interchangeable: {1, 2, 3} starts with {1, 2}, while the reverse is false.
    const struct {
        Tokens      a, b;
        bool        want;
        const char* what;
    } cases[] = {
        {{1, 2}, {1, 2, 3}, false, "b longer than a: never a prefix, no read past a"},
        {{1, 2, 3}, {1, 2}, true, "proper prefix"},
        {{1, 2, 3}, {1, 2, 3}, true, "equal lists"},
        {{1, 2, 3}, {}, true, "empty b is a prefix of anything"},
        {{}, {}, true, "both empty"},
        {{}, {1}, false, "empty a"},
        {{1, 2}, {2}, false, "b present, but not at the start"},
        {{1, 2, 3}, {1, 3}, false, "first token matches, second does not"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ArrStartWith(c.a, c.b), c.want);
    }
}

// The result is an index into a, or -1 for no match. The two empty cases differ: an empty b is
// found at 0 only if a holds something, because an empty a gives -1 whatever b is.
TEST(ContextReuseLists, FindIndexOf) {
    const struct {
        Tokens      a, b;
        int         want;
        const char* what;
    } cases[] = {
        {{5, 1, 2, 1, 2}, {1, 2}, 1, "the first of two occurrences"},
        {{5}, {}, 0, "empty b in a non-empty list: index 0"},
        {{}, {1}, -1, "empty a: none"},
        {{}, {}, -1, "empty a, empty b: still none"},
        {{1, 2}, {1, 2, 3}, -1, "b longer than a"},
        {{1, 2, 3}, {3, 4}, -1, "a partial match at the end of a is no match (nothing read past it)"},
        {{1, 2, 3}, {2, 3}, 1, "a match ending at the last token"},
        {{1, 1, 1, 2}, {1, 1, 2}, 1, "a false start overlapping the real match"},
        {{1, 2, 3}, {1, 2, 3}, 0, "equal lists"},
        {{1, 2, 3}, {4}, -1, "absent token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ArrFindIndexOf(c.a, c.b), c.want);
    }
}

// The result is a contiguous run, although the name says subsequence: {1, 2, 3, 4} and {0, 2, 3,
// 0, 1, 2, 3, 4} share all four tokens in a row, not a scattered selection. The rows on ties fix
// which of several equally long runs is returned, so swapping the arguments can change the answer.
TEST(ContextReuseLists, LongestCommonSubseq) {
    const struct {
        Tokens      a, b, want;
        const char* what;
    } cases[] = {
        {{1, 2, 3, 9, 1, 2}, {1, 2, 4, 1, 2, 3}, {1, 2, 3}, "longest run, not the first shared one"},
        {{1, 2, 7, 3, 4}, {3, 4, 8, 1, 2}, {1, 2}, "tie: the run ending earliest in a wins"},
        {{3, 4, 7, 1, 2}, {1, 2, 8, 3, 4}, {3, 4}, "tie the other way round: still a's order"},
        {{5, 6, 1, 2}, {1, 2, 9, 5, 6}, {5, 6}, "tie: a's order, not b's"},
        {{}, {1, 2}, {}, "empty a"},
        {{1, 2}, {}, {}, "empty b"},
        {{1, 2}, {3, 4}, {}, "nothing shared"},
        {{4, 5, 6}, {4, 5, 6}, {4, 5, 6}, "equal lists: all of it"},
        {{9, 8, 7}, {1, 7}, {7}, "one shared token, at the end of both"},
        {{1, 1, 1}, {1, 1}, {1, 1}, "repeated token: the run is capped by the shorter list"},
        {{1, 2, 3, 4}, {0, 2, 3, 0, 1, 2, 3, 4}, {1, 2, 3, 4}, "a shorter match in b comes first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LongestCommonSubseq(c.a, c.b), c.want);
    }
}

// The whole table, then the row-by-row scan: the plain form of the search.
Tokens reference_lcs(const Tokens& a, const Tokens& b) {
    const size_t na = a.size(), nb = b.size();
    // t[i][j] is the length of the common run that ends at a[i - 1] and b[j - 1]. Row 0 and column
    // 0 stay zero, so the first token of either list needs no special case when the diagonal
    // neighbour is read.
    std::vector<std::vector<int>> t(na + 1, std::vector<int>(nb + 1, 0));
    // A match extends the run on the diagonal and a mismatch resets it to 0, which is what keeps
    // runs contiguous. For {9, 8, 7} and {1, 7} the only non-zero cell is t[3][2], which is
    // t[2][1] + 1 = 1.
    for (size_t i = 1; i <= na; ++i)
        for (size_t j = 1; j <= nb; ++j) t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : 0;
    Tokens best;
    // Rows of a are outermost and the comparison is strict, so among equal lengths the run ending
    // earliest in a is kept. For {1, 2, 7, 3, 4} and {3, 4, 8, 1, 2}, t[2][5] = 2 takes {1, 2}
    // from index 2 - 2 = 0; t[5][2] = 2 comes later and is not greater. Changing either would
    // break the tie rule that the hand-written rows expect.
    for (size_t i = 1; i <= na; ++i)
        for (size_t j = 1; j <= nb; ++j)
            if ((size_t)t[i][j] > best.size()) best = slice(a, i - (size_t)t[i][j], (size_t)t[i][j]);
    return best;
}

// Compares the search with reference_lcs on random lists, ties included, so both must agree on
// which run is returned and not just on its length. The seed is fixed, which makes a failing round
// repeatable.
TEST(ContextReuseLists, LongestCommonSubseqMatchesTheFullTable) {
    hostlm_test::Rng rng(20240611);
    SCOPED_TRACE(rng.seed_text());
    // A small alphabet makes long runs and many ties; a few lists share a
    // planted stretch so that the long runs are not all short.
    for (int round = 0; round < 60; ++round) {
        // Cycles through alphabets of 2, 3, 4 and 5 tokens.
        const int alphabet = 2 + round % 4;
        // A length of 0 can be drawn, so empty lists are within the range covered too.
        const int na = rng.uniform_int(0, 400), nb = rng.uniform_int(0, 400);
        Tokens    a((size_t)na), b((size_t)nb);
        for (int& x : a) x = rng.uniform_int(0, alphabet - 1);
        for (int& x : b) x = rng.uniform_int(0, alphabet - 1);
        // The planted stretch is at most 50 tokens long, so both lists must be longer than that
        // for na - len and nb - len to stay positive and for the copy to end inside both.
        if (round % 3 == 0 && na > 50 && nb > 50) {
            const int len = rng.uniform_int(1, 50);
            const int at_a = rng.uniform_int(0, na - len), at_b = rng.uniform_int(0, nb - len);
            std::copy(a.begin() + at_a, a.begin() + at_a + len, b.begin() + at_b);
        }
        // A fatal check: the first mismatch ends the test instead of repeating two long token
        // lists for each later round.
        ASSERT_EQ(LongestCommonSubseq(a, b), reference_lcs(a, b))
            << "round " << round << ", |a| " << na << ", |b| " << nb;
    }
    // Long lists as a smart-context request meets them.
    Tokens a(3000), b(2000);
    for (int& x : a) x = rng.uniform_int(0, 3);
    for (int& x : b) x = rng.uniform_int(0, 3);
    // Plants 200 tokens from index 1700 of a at index 300 of b, far off the main diagonal, so the
    // search has to find a long run at very different offsets in the two lists.
    std::copy(a.begin() + 1700, a.begin() + 1900, b.begin() + 300);
    EXPECT_EQ(LongestCommonSubseq(a, b), reference_lcs(a, b));
}

// ---------------------------------------------------------------------------
// Fast-forward

struct ForwardCase {
    // The inputs of one ContextFastForward call. Recent is the repetition window, whose length the
    // call keeps, and buffer is the smart-context buffer left by an earlier request.
    Tokens      context, prompt, recent, buffer;
    int         nctx;
    bool        smart, full_subset;
    // expected
    int         n_past;
    // The state after the call: prompt_after is what still has to be evaluated, starting at
    // position n_past.
    Tokens      prompt_after, recent_after, buffer_after;
    std::string printed;
    const char* what;
};

// Runs each row from n_past 0 and checks everything the call can change, so a row also pins down
// what must stay as it was.
void run_forward_cases(const std::vector<ForwardCase>& cases) {
    for (const ForwardCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The call edits its lists in place. Working on copies keeps the row intact for the
        // comparisons below.
        Tokens context = c.context, prompt = c.prompt, recent = c.recent, buffer = c.buffer;
        int    n_past  = 0;
        Capture cap;
        ContextFastForward(context, prompt, n_past, recent, c.nctx, buffer, c.smart, c.full_subset);
        // The capture ends before the first check, so that text printed by a failing check is not
        // mixed into the output being compared.
        cap.finish();
        EXPECT_EQ(n_past, c.n_past);
        EXPECT_EQ(prompt, c.prompt_after);
        EXPECT_EQ(recent, c.recent_after);
        EXPECT_EQ(buffer, c.buffer_after);
        EXPECT_EQ(context, c.context) << "the context list is the caller's to cut";
        EXPECT_EQ(cap.out(), c.printed);
    }
}

// With smart and full_subset off, the common prefix is cut from the prompt and pushed into the
// window from the right: two reused tokens turn {0, 0, 0, 0} into {0, 0, 1, 2}. The last prompt
// token is held back so that something is left to evaluate, hence 9 and not 10 for equal lists of
// ten. The one-token prompt is the exception: it may be used up.
TEST(ContextFastForward, PrefixReuse) {
    const Tokens K = ids(1, 10), zeros(4, 0), stale = {7, 7};
    run_forward_cases({
        {K, cat({K, {20, 21, 22}}), zeros, stale, 4096, false, false,
         10, {20, 21, 22}, {7, 8, 9, 10}, {}, "",
         "context plus new text: only the new text is left; the buffer is dropped with smart off"},
        {K, K, zeros, {}, 4096, false, false, 9, {10}, {6, 7, 8, 9}, {}, "",
         "prompt equal to the context: the last token is evaluated again"},
        {{5, 6, 7}, {5}, zeros, {}, 4096, false, false, 1, {}, {0, 0, 0, 5}, {}, "",
         "one-token prompt equal to the first context token: used up"},
        {{5, 6, 7}, {9}, zeros, {}, 4096, false, false, 0, {9}, zeros, {}, "",
         "one-token prompt that differs"},
        {{1, 2, 3}, {4, 2, 3}, zeros, {}, 4096, false, false, 0, {4, 2, 3}, zeros, {}, "",
         "difference at the first token: nothing reused"},
        {{1, 2, 3, 4, 5}, {1, 2, 9, 4, 5}, zeros, {}, 4096, false, false, 2, {9, 4, 5},
         {0, 0, 1, 2}, {}, "", "difference inside: the prefix before it"},
        {K, {1, 2, 3}, zeros, {}, 4096, false, false, 2, {3}, {0, 0, 1, 2}, {}, "",
         "prompt a prefix of a longer context: its last token stays"},
        {K, {1, 2}, zeros, {}, 4096, false, false, 1, {2}, {0, 0, 0, 1}, {}, "",
         "two-token prompt: one reused, one evaluated"},
        {{}, {1, 2}, zeros, {}, 4096, false, false, 0, {1, 2}, zeros, {}, "", "empty context"},
        {K, {}, zeros, {}, 4096, false, false, 0, {}, zeros, {}, "", "empty prompt"},
        {K, cat({K, {11}}), {}, {}, 4096, false, false, 10, {11}, {}, {}, "",
         "no repetition window: stays empty"},
        {ids(1000, 100), cat({ids(1000, 100), {7}}), Tokens(64, 0), {}, 4096, false, false,
         100, {7}, ids(1036, 64), {}, "",
         "window of 64 after 100 reused tokens: the last 64 of them"},
    });
}

// With full_subset the reuse is all or nothing: the whole context must lead the prompt, or n_past
// stays 0 and the window is untouched. No last token is held back here, so equal lists leave an
// empty prompt. The buffer is dropped even with smart on.
TEST(ContextFastForward, FullSubset) {
    const Tokens K = {1, 2, 3}, zeros(4, 0), stale = {7, 7};
    run_forward_cases({
        {K, {1, 2}, zeros, stale, 4096, true, true, 0, {1, 2}, zeros, {}, "",
         "prompt shorter than the context: nothing reused, window unchanged, buffer dropped"},
        {K, {1, 9, 3, 4}, zeros, stale, 4096, true, true, 0, {1, 9, 3, 4}, zeros, {}, "",
         "difference inside the context: nothing reused"},
        {K, {9, 2, 3, 4}, zeros, {}, 4096, false, true, 0, {9, 2, 3, 4}, zeros, {}, "",
         "difference at the first token"},
        {K, K, zeros, {}, 4096, false, true, 3, {}, {0, 1, 2, 3}, {}, "",
         "prompt equal to the context: all of it reused, nothing left"},
        {K, {1, 2, 3, 4, 5}, zeros, {}, 4096, false, true, 3, {4, 5}, {0, 1, 2, 3}, {}, "",
         "context then new text: the whole context"},
        {{}, {1, 2}, zeros, stale, 4096, false, true, 0, {1, 2}, zeros, {}, "",
         "empty context: nothing to match"},
    });
}

// Context size 4096: minimum prompt 2457, minimum shared run 236, trigger
// context length 3276, discard length 2048.
TEST(ContextFastForward, NewSmartContext) {
    const auto trigger = [](int allowance) {
        return "\n[New Smart Context Triggered! Buffered Token Allowance: " +
               std::to_string(allowance) + "]";
    };
    // The context: `shared` tokens the prompt repeats, then others up to
    // k_len; the prompt: the shared ones, then p_rest new tokens.
    const auto row = [&](int k_len, int p_rest, int shared, bool fires, const char* what) {
        // The id ranges are disjoint, so the common prefix is exactly the shared tokens and the
        // context tokens to be discarded number k_len - shared. With 3300 held, sharing 1252
        // discards 2048 and sharing 1251 discards 2049, the two sides of that limit.
        const Tokens K     = cat({ids(1, shared), ids(200000, k_len - shared)});
        const Tokens fresh = ids(500000, p_rest);
        const Tokens P     = cat({ids(1, shared), fresh});
        // The allowance is half of the remaining prompt, truncated. For 2459 new tokens it is
        // 1229, so 1230 are kept.
        const int    allow = (int)((float)p_rest * 0.5f);
        // The oldest new tokens are the ones given up. If the row fires, the kept half is both the
        // prompt left over and the new buffer; otherwise the prompt keeps all its new tokens and
        // the buffer is empty.
        const Tokens kept  = fires ? slice(fresh, (size_t)allow) : fresh;
        return ForwardCase{K, P, {}, {}, 4096, true, false, shared, kept, {},
                           fires ? kept : Tokens{}, fires ? trigger(allow) : "", what};
    };
    run_forward_cases({
        row(3500, 3000, 100, true,
            "3500 held, 100 reused, 3000 new: allowance 1500, the newest 1500 stay"),
        row(3276, 2457, 100, true, "every threshold just met"),
        row(3275, 2457, 100, false, "context one below the trigger length"),
        row(3276, 2456, 100, false, "remaining prompt one below the minimum"),
        row(3300, 2457, 1252, false, "exactly 2048 would be discarded: not more than half"),
        row(3300, 2457, 1251, true, "2049 would be discarded"),
        row(3500, 2459, 100, true, "odd prompt length: the allowance truncates"),
    });
}

TEST(ContextFastForward, SmartBufferReuse) {
    // The request that set the buffer: 100 fixed tokens, then 3000 new ones
    // of which the model took in the newer 1500 (the buffer), then 50
    // generated tokens.
    const Tokens fixed = ids(1, 100), fresh = ids(10000, 3000), gen = ids(20000, 50),
                 more = ids(30000, 200);
    // The newer half, ids 11500 to 12999. In the context it follows the fixed tokens directly,
    // while the prompt still has the 1500 older ones in between.
    const Tokens M     = slice(fresh, 1500);
    const Tokens K     = cat({fixed, M, gen});
    const Tokens P     = cat({fixed, fresh, gen, more});
    const std::string reusing = "\n[Reusing Smart Context: 1500 allowance remaining]";

    // A buffer whose first 237 tokens lead the prompt's tail (just over the
    // minimum shared run) or only 236 of them.
    const Tokens lead = ids(40000, 237), tail = ids(50000, 300);
    // Behind the fixed tokens this leaves 2300 + 237 + 100 = 2637 tokens, above the minimum of
    // 2457, so only the length of the shared run decides.
    const Tokens P237 = cat({fixed, ids(60000, 2300), lead, ids(70000, 100)});
    // One token less in the run and one more at the end keep the total at 2637, so this prompt
    // differs from the previous one in nothing but the run length and the final id.
    const Tokens P236 = cat({fixed, ids(60000, 2300), slice(lead, 0, 236), ids(70000, 101)});
    const Tokens M2   = cat({lead, tail});
    const Tokens K2   = cat({fixed, M2});

    // Out of line: after the prefix the context does not continue like the
    // re-aligned prompt, but its tokens 100 on equal the prompt's tokens 100
    // on (index for index). Those must not count as reused.
    const Tokens aligned = cat({M, gen, more});
    const Tokens K3      = cat({fixed, slice(aligned, 100, 10), ids(80000, 40)});

    // In the first row the prefix takes 100 tokens and leaves 3250. The buffer starts 1500 into
    // these, so 1500 are cut and reported as the allowance. The remaining 1750 then match the
    // context for 1500 buffer and 50 generated tokens: n_past is 100 + 1500 + 50 = 1650 and the
    // 200 further tokens are left.
    run_forward_cases({
        {K, P, {}, M, 4096, true, false, 1650, more, {}, M, reusing,
         "later prompt re-aligned to the buffer: buffer and generated tokens reused"},
        {K2, P237, {}, M2, 4096, true, false, 100 + 237, ids(70000, 100), {}, M2,
         "\n[Reusing Smart Context: 2300 allowance remaining]",
         "shared run of 237: re-aligned"},
        {K2, P236, {}, M2, 4096, true, false, 100, slice(P236, 100), {}, {}, "",
         "shared run of 236 (the minimum itself): buffer dropped"},
        {cat({fixed, tail, lead}), P237, {}, cat({tail, lead}), 4096, true, false, 100,
         slice(P237, 100), {}, {}, "", "shared run not at the buffer's start: buffer dropped"},
        {K, cat({fixed, ids(90000, 2000)}), {}, M, 4096, true, false, 100, ids(90000, 2000), {},
         {}, "", "remaining prompt below the minimum: buffer dropped"},
        {K3, P, {}, M, 4096, true, false, 100, aligned, {}, M, reusing,
         "context out of line with the re-aligned prompt: nothing more reused"},
    });
}

// Tokens reused after the re-alignment must enter the window as well, not just those of the first
// prefix. The 50 generated tokens fill its end, which leaves 64 - 50 = 14 places for the end of
// the buffer; the 100 fixed tokens have been pushed out.
TEST(ContextFastForward, SmartBufferReuseSlidesTheWindow) {
    const Tokens fixed = ids(1, 100), fresh = ids(10000, 3000), gen = ids(20000, 50);
    const Tokens M     = slice(fresh, 1500);
    Tokens K = cat({fixed, M, gen}), P = cat({fixed, fresh, gen, {7}}), L(64, 0), buffer = M;
    int    n_past = 0;
    Capture quiet;
    ContextFastForward(K, P, n_past, L, 4096, buffer, true, false);
    quiet.finish();
    EXPECT_EQ(n_past, 1650);
    EXPECT_EQ(P, Tokens{7});
    EXPECT_EQ(L, cat({slice(M, M.size() - 14), gen})) << "the last 64 reused tokens";
}

} // namespace
