// Context reuse of the generation driver: prefix fast-forward, the smart
// context buffer, the context shift of the KV cache, and the token-list
// searches they share. Counts are size_t inside; only the exported results
// are 32-bit.
#include "context-reuse.h"

#include "llama.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace {

// A read-only view of a run of tokens.
struct Tokens {
    const int* data;
    size_t     size;

    Tokens(const std::vector<int>& v, size_t from = 0)
        : data(v.data() + std::min(from, v.size())), size(v.size() - std::min(from, v.size())) {}
    Tokens(const int* d, size_t n) : data(d), size(n) {}
    const int* begin() const { return data; }
    const int* end() const { return data + size; }
};

bool starts_with(Tokens a, Tokens b) {
    return b.size <= a.size && std::equal(b.begin(), b.end(), a.begin());
}

// Index of the first occurrence of b in a, or -1.
int64_t find_run(Tokens a, Tokens b) {
    if (a.size == 0 || b.size > a.size) return -1;
    const int* at = std::search(a.begin(), a.end(), b.begin(), b.end());
    if (b.size > 0 && at == a.end()) return -1;
    return at - a.begin();
}

// The longest common run as a stretch of a: [end - length, end).
struct Run {
    size_t end    = 0;
    size_t length = 0;
};

// One row of the run-length table: cell j of row i is the length of the
// common run ending at a[i-1] and b[j-1], one more than cell j-1 of the row
// before on a match; cell 0 stays 0. Returns the row's longest run.
template <typename Cell>
Cell next_row(int ai, const int* b, size_t nb, const Cell* prev, Cell* cur) {
    Cell row_best = 0;
    for (size_t j = 0; j < nb; ++j) {
        const Cell t = (Cell)(prev[j] + 1) & (Cell)(0 - (Cell)(ai == b[j])); // 0 on a mismatch
        cur[j + 1]   = t;
        row_best     = std::max(row_best, t);
    }
    return row_best;
}

// Two rolling rows of the table. A row's longest run becomes the best only
// when strictly longer, so the run ending earliest in a wins ties (which cell
// of the row holds it does not change the copy taken from a).
template <typename Cell>
Run longest_run(Tokens a, Tokens b) {
    Run               best;
    std::vector<Cell> prev(b.size + 1, 0), cur(b.size + 1, 0);
    for (size_t i = 1; i <= a.size; ++i) {
        const Cell row_best = next_row(a.data[i - 1], b.data, b.size, prev.data(), cur.data());
        if (row_best > best.length) {
            best.length = row_best;
            best.end    = i;
        }
        std::swap(prev, cur);
    }
    return best;
}

Run longest_common_run(Tokens a, Tokens b) {
    if (a.size == 0 || b.size == 0) return {};
    // A run is never longer than b, so 32-bit cells hold it unless b is huge.
    return b.size < UINT32_MAX ? longest_run<uint32_t>(a, b) : longest_run<uint64_t>(a, b);
}

// Appends the tokens of `in` to the repetition window and drops as many of
// its oldest entries, so that its length stays.
void slide_window(std::vector<int>& window, Tokens in) {
    const size_t len = window.size();
    if (in.size >= len) {
        window.assign(in.end() - len, in.end());
        return;
    }
    window.erase(window.begin(), window.begin() + (std::ptrdiff_t)in.size);
    window.insert(window.end(), in.begin(), in.end());
}

// Length of the common prefix of context and prompt that normal reuse takes:
// it stops early so that a prompt of two tokens or more keeps its last one
// for evaluation (a one-token prompt equal to the context's first is used up).
size_t matched_prefix(Tokens context, Tokens prompt) {
    size_t n = 0;
    while (n < context.size && n < prompt.size && context.data[n] == prompt.data[n]) {
        ++n;
        if (n + 1 >= prompt.size) break;
    }
    return n;
}

} // namespace

bool ArrStartWith(std::vector<int> a, std::vector<int> b) {
    return starts_with(Tokens(a), Tokens(b));
}

int ArrFindIndexOf(std::vector<int> a, std::vector<int> b) {
    const int64_t at = find_run(Tokens(a), Tokens(b));
    return at <= INT32_MAX ? (int)at : -1; // an index an int cannot name counts as none
}

std::vector<int> LongestCommonSubseq(std::vector<int> a, std::vector<int> b) {
    const Run run = longest_common_run(Tokens(a), Tokens(b));
    return std::vector<int>(a.begin() + (std::ptrdiff_t)(run.end - run.length),
                            a.begin() + (std::ptrdiff_t)run.end);
}

void ContextFastForward(std::vector<int>& context_tokens, std::vector<int>& prompt_tokens,
                        int& n_past, std::vector<int>& recent_tokens, int nctx,
                        std::vector<int>& smart_buffer, bool use_smart_context,
                        bool require_full_subset) {
    const std::vector<int>& K = context_tokens;
    std::vector<int>&       P = prompt_tokens;
    std::vector<int>&       M = smart_buffer;

    // Thresholds as fractions of the context size, truncated toward zero.
    const int64_t min_prompt  = (int64_t)(0.6 * nctx);
    const int64_t min_shared  = (int64_t)(0.05 * nctx + 32);
    const int64_t trigger_len = (int64_t)(0.8 * nctx);
    const int64_t discard_len = (int64_t)(0.5 * nctx);

    size_t reused = 0;
    if (!K.empty()) {
        if (require_full_subset) {
            // All or nothing: a recurrent state cannot be rewound.
            if (!starts_with(Tokens(P), Tokens(K))) {
                n_past = 0;
                M.clear();
                return;
            }
            reused = K.size();
        } else {
            reused = matched_prefix(Tokens(K), Tokens(P));
        }
    }
    slide_window(recent_tokens, Tokens(K.data(), reused));
    P.erase(P.begin(), P.begin() + (std::ptrdiff_t)reused);
    n_past = (int)reused;

    if (!use_smart_context) {
        M.clear();
        return;
    }

    // A buffer from an earlier request: re-align the prompt to it.
    if ((int64_t)P.size() >= min_prompt && !M.empty()) {
        const Run    run    = longest_common_run(Tokens(M), Tokens(P));
        const Tokens shared(M.data() + (run.end - run.length), run.length);
        const int64_t found = (int64_t)shared.size > min_shared && starts_with(Tokens(M), shared)
                                  ? find_run(Tokens(P), shared)
                                  : -1;
        if (found >= 0 && found <= INT32_MAX) {
            P.erase(P.begin(), P.begin() + (std::ptrdiff_t)found);
            printf("\n[Reusing Smart Context: %d allowance remaining]", (int)found);

            // The context from the old prefix on against the re-aligned
            // prompt: a token counts as reused only where it equals the
            // prompt token it replaces.
            const size_t old = reused;
            const size_t more = matched_prefix(Tokens(K, old), Tokens(P));
            reused += more;
            slide_window(recent_tokens, Tokens(K.data() + old, more));
            P.erase(P.begin(), P.begin() + (std::ptrdiff_t)more);
            n_past = (int)reused;
            return;
        }
    }
    M.clear();

    // A prompt that would rebuild most of a full context: keep only the newer
    // half of what is new and remember it for the requests that follow.
    if ((int64_t)K.size() >= trigger_len && (int64_t)P.size() >= min_prompt &&
        (int64_t)(K.size() - reused) > discard_len) {
        const size_t allowance = std::min((size_t)((float)P.size() * 0.5f), P.size());
        M.assign(P.begin() + (std::ptrdiff_t)allowance, P.end());
        printf("\n[New Smart Context Triggered! Buffered Token Allowance: %d]", (int)allowance);
        P = M;
    }
}

void PurgeMissingTokens(llama_context* ctx, std::vector<int>& context_tokens,
                        std::vector<int>& prompt_tokens, int token_budget, int nctx) {
    std::vector<int>&       K = context_tokens;
    const std::vector<int>& P = prompt_tokens;
    if (P.empty()) return;

    // The repeated beginning; a prompt covered but for one token needs nothing.
    size_t keep = 0;
    while (keep < K.size() && keep < P.size() && K[keep] == P[keep]) {
        ++keep;
        if (keep + 1 >= P.size()) return;
    }
    if (P.size() <= 5 || K.size() <= 5) return;

    const int64_t c = nctx;
    const int64_t remaining = (int64_t)(P.size() - keep);
    if (remaining < c / 40 + 200) return;

    // The shared stretch must be long, but may fall short of the prompt by
    // the budget and a margin.
    const int64_t cap       = (int64_t)(0.55 * nctx);
    const int64_t room      = remaining - token_budget - c / 80 - 50;
    const int64_t threshold = std::max(std::min(cap, room), c / 40 - c / 80 + 150);

    const Run    run = longest_common_run(Tokens(K, keep), Tokens(P, keep));
    const Tokens shared(K.data() + keep + (run.end - run.length), run.length);
    if ((int64_t)shared.size <= threshold || !starts_with(Tokens(P, keep), shared)) return;

    // Cache positions are 32-bit: a stretch beyond them cannot be in the cache.
    const int64_t found = find_run(Tokens(K), shared);
    if (found <= (int64_t)keep || found > INT32_MAX) return;

    const llama_pos p_keep = (llama_pos)keep, p_found = (llama_pos)found;
    llama_kv_cache_seq_rm(ctx, 0, p_keep, p_found);
    llama_kv_cache_seq_shift(ctx, 0, p_found, -1, p_keep - p_found);
    K.erase(K.begin() + p_keep, K.begin() + p_found);
    printf("\n[Context Shifting: Erased %d tokens at position %d]", (int)(p_found - p_keep),
           (int)(p_keep + 1));
}
