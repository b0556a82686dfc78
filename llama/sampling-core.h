// The sampler algorithms over any candidate list of {id, logit, p} records
// held as {data, size, sorted}. The current runtime and both legacy LLaMA
// runtimes call these one copy, each with its own list type, its context's
// counters and the policy flags where its generation differs.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

// values[i] = ln(softmax(values)[i]) for n >= 1, through the exponentials:
// a value whose exponential underflows becomes -infinity.
void log_softmax_in_place(float* values, size_t n);

namespace llama_sampling {

// Where a sampler's time and picks are counted: a context's counters, or
// nowhere (null counters, as for a sampler called by another). The
// generator and n_vocab are read only by the pickers and guidance.
struct meter {
    int64_t (*clock_us)() = nullptr; // always set
    int64_t*      t_sample_us = nullptr;
    int32_t*      n_sample    = nullptr;
    std::mt19937* rng         = nullptr;
    int32_t       n_vocab     = 0;

    int64_t start() const { return clock_us(); }
    void    add_time(int64_t t_start_us) const {
        if (t_sample_us != nullptr) *t_sample_us += clock_us() - t_start_us;
    }
    void count() const {
        if (n_sample != nullptr) ++*n_sample;
    }
    bool has_context() const { return t_sample_us != nullptr; }
    // The same clock, generator and vocabulary with nothing counted.
    meter quiet() const {
        meter m    = *this;
        m.t_sample_us = nullptr;
        m.n_sample    = nullptr;
        return m;
    }
};

// The meter of a context with t_sample_us, n_sample and rng fields (the
// legacy runtimes'); n_vocab(ctx) gives its vocabulary size.
template <class Ctx, class NVocab> meter context_meter(Ctx* ctx, int64_t (*clock_us)(), NVocab n_vocab) {
    meter m;
    m.clock_us = clock_us;
    if (ctx != nullptr) {
        m.t_sample_us = &ctx->t_sample_us;
        m.n_sample    = &ctx->n_sample;
        m.rng         = &ctx->rng;
        m.n_vocab     = (int32_t)n_vocab(ctx);
    }
    return m;
}

// Where the generations' samplers differ.
struct policy {
    // Top-p: true keeps the candidate at which the running sum reaches p
    // (sum >= p, i + 1 >= min_keep); false cuts before the one at which it
    // passes p (sum > p, i >= min_keep), which may leave nothing.
    bool top_p_keeps_crossing;
    // Tail-free: second differences summing to at most 1e-6 weigh
    // 1/(n - 2) each; false divides by their sum whatever it is.
    bool tail_free_flat_fallback;
    // Top-p, tail-free and typical start their timer before their softmax.
    bool time_own_softmax;
    // Mirostat 2: the first interval ends after the second softmax.
    bool mirostat2_time_second_softmax;
};

// The current runtime's samplers, which the v3 runtime's share.
constexpr policy k_policy_current = {true, true, false, false};
// The v2 runtime's.
constexpr policy k_policy_v2 = {false, false, true, true};

// The record type of a candidate list.
template <class Array> using data_of = typename std::remove_pointer<decltype(Array::data)>::type;

// ---------------------------------------------------------------------------
// Sorting and exponentials

template <class Data> bool by_logit_desc(const Data& a, const Data& b) {
    return a.logit > b.logit;
}

// The bits of a float as an unsigned key in the float's ascending order.
inline uint32_t ascending_key(float f) {
    uint32_t bits;
    memcpy(&bits, &f, sizeof(bits));
    return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

// Below this many entries a comparison sort is faster than the radix sort.
constexpr size_t k_radix_min = 1024;

// A stable LSD radix sort by a 32-bit key, ascending, in three passes of
// 11 bits; O(n) where a comparison sort over a whole vocabulary costs
// n log n mispredicted branches.
template <typename T, typename Key> void radix_sort(T* data, size_t n, Key key) {
    std::vector<uint32_t> counts(3 * 2048, 0);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t k = key(data[i]);
        counts[k & 0x7FF]++;
        counts[2048 + ((k >> 11) & 0x7FF)]++;
        counts[4096 + (k >> 22)]++;
    }
    std::vector<T> buffer(n);
    T*             src = data;
    T*             dst = buffer.data();
    for (int pass = 0; pass < 3; ++pass) {
        uint32_t* count = counts.data() + 2048 * pass;
        uint32_t  sum   = 0;
        for (int d = 0; d < 2048; ++d) {
            const uint32_t c = count[d];
            count[d]         = sum;
            sum += c;
        }
        const int shift = 11 * pass;
        for (size_t i = 0; i < n; ++i) {
            dst[count[(key(src[i]) >> shift) & 0x7FF]++] = src[i];
        }
        std::swap(src, dst);
    }
    // Three passes leave the result in the buffer.
    std::copy(src, src + n, data);
}

// Descending by logit; the order among equal logits is unspecified.
template <class Data> void sort_by_logit_desc(Data* data, size_t n) {
    if (n < k_radix_min) {
        std::sort(data, data + n, by_logit_desc<Data>);
    } else {
        radix_sort(data, n, [](const Data& d) { return ~ascending_key(d.logit); });
    }
}

// p = exp(logit - max) for data[1 .. n); returns their sum, accumulated in
// four partial sums (element i in sum i % 4).
template <class Data> float exp_probabilities_from_second(Data* data, size_t n, float max) {
    float  s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    size_t i    = 1;
    for (; i + 4 <= n; i += 4) {
        for (size_t l = 0; l < 4; ++l) {
            data[i + l].p = std::exp(data[i + l].logit - max);
            s[(i + l) % 4] += data[i + l].p;
        }
    }
    for (; i < n; ++i) {
        data[i].p = std::exp(data[i].logit - max);
        s[i % 4] += data[i].p;
    }
    return (s[0] + s[1]) + (s[2] + s[3]);
}

// ---------------------------------------------------------------------------
// Transforms

// Sorts (unless marked sorted) and fills p; an empty list is left alone.
template <class Array> void softmax(const meter& m, Array* candidates) {
    const int64_t t_start_us = m.start();
    const size_t  n          = candidates->size;
    if (n > 0) {
        auto* data = candidates->data;
        if (!candidates->sorted) {
            sort_by_logit_desc(data, n);
            candidates->sorted = true;
        }
        // The list is trusted to be sorted: its first logit is the maximum.
        const float max = data[0].logit;
        data[0].p       = 1.0f;
        const float sum = 1.0f + exp_probabilities_from_second(data, n, max);
        const float inv = 1.0f / sum;
        for (size_t i = 0; i < n; ++i) {
            data[i].p *= inv;
        }
    }
    m.add_time(t_start_us);
}

// The softmax a cutting sampler runs first (counting its own interval when
// counted); returns the start of the sampler's interval, which the policy
// puts before or after that softmax.
template <class Array>
int64_t softmax_first(const meter& m, Array* candidates, bool counted, const policy& pol) {
    const int64_t t_before = pol.time_own_softmax ? m.start() : 0;
    softmax(counted ? m : m.quiet(), candidates);
    return pol.time_own_softmax ? t_before : m.start();
}

template <class Array> void top_k(const meter& m, Array* candidates, int32_t k, size_t min_keep) {
    const int64_t t_start_us = m.start();

    k = std::max(k, (int32_t)min_keep);
    k = std::min(k, (int32_t)candidates->size);
    k = std::max(k, 0); // a min_keep beyond int32 must not give a negative size

    if (!candidates->sorted) {
        auto* begin = candidates->data;
        auto* end   = begin + candidates->size;
        if ((size_t)k == candidates->size) {
            sort_by_logit_desc(begin, candidates->size);
        } else {
            // Heap selection of the k best, then a heap sort of them.
            std::partial_sort(begin, begin + k, end, by_logit_desc<data_of<Array>>);
        }
        candidates->sorted = true;
    }
    candidates->size = (size_t)k;

    m.add_time(t_start_us);
}

template <class Array>
void top_p(const meter& m, Array* candidates, float p, size_t min_keep, const policy& pol) {
    if (p >= 1.0f) {
        return;
    }
    // Its softmax counts itself (so twice when the policy times it here too).
    const int64_t t_start_us = softmax_first(m, candidates, true, pol);

    float  cum  = 0.0f;
    size_t keep = candidates->size;
    for (size_t i = 0; i < candidates->size; ++i) {
        cum += candidates->data[i].p;
        if (pol.top_p_keeps_crossing ? (cum >= p && i + 1 >= min_keep) : (cum > p && i >= min_keep)) {
            keep = pol.top_p_keeps_crossing ? i + 1 : i;
            break;
        }
    }
    candidates->size = keep;

    m.add_time(t_start_us);
}

template <class Array>
void tail_free(const meter& m, Array* candidates, float z, size_t min_keep, const policy& pol) {
    if (z >= 1.0f || candidates->size <= 2) {
        return;
    }
    const int64_t t_start_us = softmax_first(m, candidates, false, pol);

    const auto*  data = candidates->data;
    const size_t n    = candidates->size;

    std::vector<float> first(n - 1);
    for (size_t i = 0; i + 1 < n; ++i) {
        first[i] = data[i].p - data[i + 1].p;
    }
    std::vector<float> second(n - 2);
    for (size_t i = 0; i + 2 < n; ++i) {
        second[i] = std::fabs(first[i] - first[i + 1]);
    }

    float sum = 0.0f;
    for (float d : second) {
        sum += d;
    }
    if (sum > 1e-6f || !pol.tail_free_flat_fallback) {
        // Without the fallback a zero sum makes every weight NaN: nothing passes z.
        const float inv = 1.0f / sum;
        for (float& d : second) {
            d *= inv;
        }
    } else {
        // A flat curve: every position weighs the same.
        std::fill(second.begin(), second.end(), 1.0f / (float)(n - 2));
    }

    // The candidate at which the mass passes z goes, with all after it.
    float  cum  = 0.0f;
    size_t keep = n;
    for (size_t i = 0; i < second.size(); ++i) {
        cum += second[i];
        if (cum > z && i >= min_keep) {
            keep = i;
            break;
        }
    }
    candidates->size = keep;

    m.add_time(t_start_us);
}

template <class Array>
void typical(const meter& m, Array* candidates, float p, size_t min_keep, const policy& pol) {
    if (p >= 1.0f) {
        return;
    }
    const int64_t t_start_us = softmax_first(m, candidates, false, pol);

    auto*        data = candidates->data;
    const size_t n    = candidates->size;

    float entropy = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        if (data[i].p > 0.0f) {
            entropy += -data[i].p * std::log(data[i].p);
        }
    }

    // Distance between each candidate's surprise and the entropy; a zero
    // probability scores +inf.
    std::vector<float> score(n);
    for (size_t i = 0; i < n; ++i) {
        score[i] = std::fabs(std::log(data[i].p) + entropy);
    }
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    if (n < k_radix_min) {
        std::sort(order.begin(), order.end(),
                  [&score](size_t a, size_t b) { return score[a] < score[b]; });
    } else {
        radix_sort(order.data(), n, [&score](size_t i) { return ascending_key(score[i]); });
    }

    // Exceeding p is needed here (top-p stops on reaching it).
    float  cum  = 0.0f;
    size_t keep = n;
    for (size_t j = 0; j < n; ++j) {
        cum += data[order[j]].p;
        if (cum > p && j + 1 >= min_keep) {
            keep = j + 1;
            break;
        }
    }

    std::vector<data_of<Array>> kept(keep);
    for (size_t j = 0; j < keep; ++j) {
        kept[j] = data[order[j]];
    }
    std::copy(kept.begin(), kept.end(), data);
    candidates->size = keep;
    // sorted stays as it was: a later softmax neither re-sorts the list nor
    // searches for its maximum.

    m.add_time(t_start_us);
}

template <class Array> void temperature(const meter& m, Array* candidates, float temp) {
    const int64_t t_start_us = m.start();

    const float inv = 1.0f / temp;
    for (size_t i = 0; i < candidates->size; ++i) {
        candidates->data[i].logit *= inv;
    }

    m.add_time(t_start_us);
}

// Every candidate whose id occurs in last_tokens, c times: the repetition
// penalty once (towards less likely on both sides of zero), then
// logit - c * freq - present. The callers decide when nothing is to be done.
template <class Array, class Token>
void penalties(const meter& m, Array* candidates, const Token* last_tokens, size_t last_tokens_size,
               float penalty_repeat, float penalty_freq, float penalty_present) {
    const int64_t t_start_us = m.start();

    std::unordered_map<Token, int> counts;
    for (size_t i = 0; i < last_tokens_size; ++i) {
        counts[last_tokens[i]]++;
    }

    const float inv_repeat = 1.0f / penalty_repeat;
    for (size_t i = 0; i < candidates->size; ++i) {
        const auto it = counts.find(candidates->data[i].id);
        if (it == counts.end()) {
            continue;
        }
        float& logit = candidates->data[i].logit;
        if (logit <= 0.0f) {
            logit *= penalty_repeat;
        } else {
            logit *= inv_repeat;
        }
        logit = (logit - (float)it->second * penalty_freq) - penalty_present;
    }
    candidates->sorted = false;

    m.add_time(t_start_us);
}

// The legacy runtimes' two halves of penalties: the repetition penalty
// alone (nothing for 1 or NaN), and frequency and presence alone (nothing
// when both are 0); neither does anything without a history.
template <class Array, class Token>
void repetition_penalty(const meter& m, Array* candidates, const Token* last_tokens,
                        size_t last_tokens_size, float penalty) {
    if (last_tokens_size == 0 || penalty == 1.0f || std::isnan(penalty)) {
        return;
    }
    penalties(m, candidates, last_tokens, last_tokens_size, penalty, 0.0f, 0.0f);
}

template <class Array, class Token>
void frequency_and_presence(const meter& m, Array* candidates, const Token* last_tokens,
                            size_t last_tokens_size, float alpha_frequency, float alpha_presence) {
    if (last_tokens_size == 0 || (alpha_frequency == 0.0f && alpha_presence == 0.0f)) {
        return;
    }
    penalties(m, candidates, last_tokens, last_tokens_size, 1.0f, alpha_frequency, alpha_presence);
}

// Candidate i's logit = (base - guidance) * scale + guidance in log-softmax
// terms, over the first n_vocab entries of the list and of guidance (which
// becomes its own log-softmax). The list must be the full id-ordered one.
template <class Array>
void guidance(const meter& m, Array* candidates, float* guidance_logits, size_t n_vocab, float scale) {
    const int64_t t_start_us = m.start();

    std::vector<float> base(candidates->size);
    for (size_t i = 0; i < candidates->size; ++i) {
        base[i] = candidates->data[i].logit;
    }
    log_softmax_in_place(base.data(), base.size());
    log_softmax_in_place(guidance_logits, n_vocab);

    for (size_t i = 0; i < n_vocab; ++i) {
        candidates->data[i].logit = (base[i] - guidance_logits[i]) * scale + guidance_logits[i];
    }

    m.add_time(t_start_us);
}

// ---------------------------------------------------------------------------
// Pickers: each returns -1 for an empty list, which they do not read.

template <class Array> int32_t greedy(const meter& m, Array* candidates) {
    const int64_t t_start_us = m.start();

    if (candidates->size == 0) {
        return -1;
    }
    // Only a strictly greater logit wins: among equal maxima the first.
    size_t best = 0;
    for (size_t i = 1; i < candidates->size; ++i) {
        if (candidates->data[i].logit > candidates->data[best].logit) {
            best = i;
        }
    }

    if (m.has_context()) {
        m.add_time(t_start_us);
        m.count();
    }
    return candidates->data[best].id;
}

// A draw on m.rng (which must be set) from the list's probabilities.
template <class Array> int32_t draw(const meter& m, Array* candidates) {
    const int64_t t_start_us = m.start();

    softmax(m.quiet(), candidates);
    if (candidates->size == 0) {
        return -1;
    }

    // The standard discrete distribution: a one-candidate list draws nothing;
    // otherwise one uniform double from two 32-bit generator outputs.
    std::vector<double> probs(candidates->size);
    for (size_t i = 0; i < candidates->size; ++i) {
        probs[i] = candidates->data[i].p;
    }
    std::discrete_distribution<size_t> dist(probs.begin(), probs.end());
    size_t                             idx = dist(*m.rng);
    if (idx >= candidates->size) {
        idx = candidates->size - 1; // weights that are not numbers must not lead past the list
    }
    const int32_t result = candidates->data[idx].id;

    m.count();
    m.add_time(t_start_us);
    return result;
}

// k truncated toward zero; NaN or a value outside int32 gives INT32_MIN, so
// that top-k with min_keep 1 keeps one candidate.
inline int32_t truncate_k(float k) {
    if (!(k >= -2147483648.0f && k < 2147483648.0f)) {
        return INT32_MIN;
    }
    return (int32_t)k;
}

// mu -= eta * (surprise of the picked token - tau), over the kept list.
template <class Array>
void update_mu(const Array* candidates, int32_t picked, float tau, float eta, float* mu) {
    for (size_t i = 0; i < candidates->size; ++i) {
        if (candidates->data[i].id == picked) {
            *mu = *mu + eta * (std::log2(candidates->data[i].p) + tau);
            return;
        }
    }
}

template <class Array>
int32_t mirostat(const meter& m, Array* candidates, float tau, float eta, int32_t mm, float* mu) {
    const float n_vocab = (float)m.n_vocab;

    int64_t t_start_us = m.start();

    softmax(m.quiet(), candidates);

    // Zipf exponent from the leading probabilities (m <= 0: no bound).
    float sum_ti_bi = 0.0f;
    float sum_ti_sq = 0.0f;
    for (size_t i = 0; i + 1 < candidates->size && (mm <= 0 || i + 1 < (size_t)mm); ++i) {
        const float t_i = std::log((float)(i + 2) / (float)(i + 1));
        const float b_i = std::log(candidates->data[i].p / candidates->data[i + 1].p);
        sum_ti_bi += t_i * b_i;
        sum_ti_sq += t_i * t_i;
    }
    const float s_hat = sum_ti_bi / sum_ti_sq; // NaN with no terms: k collapses to 1

    const float epsilon_hat = s_hat - 1.0f;
    const float base = (epsilon_hat * std::exp2(*mu)) / (1.0f - std::pow(n_vocab, -epsilon_hat));
    const float k    = std::pow(base, 1.0f / s_hat);

    top_k(m.quiet(), candidates, truncate_k(k), 1);
    m.add_time(t_start_us);

    const int32_t picked = draw(m, candidates);

    t_start_us = m.start();
    update_mu(candidates, picked, tau, eta, mu);
    m.add_time(t_start_us);
    return picked;
}

template <class Array>
int32_t mirostat_v2(const meter& m, Array* candidates, float tau, float eta, float* mu,
                    const policy& pol) {
    int64_t t_start_us = m.start();

    softmax(m, candidates);

    // Cut before the first candidate more surprising than mu; one stays
    // (none of an empty list).
    size_t cut = candidates->size;
    for (size_t i = 0; i < candidates->size; ++i) {
        if (-std::log2(candidates->data[i].p) > *mu) {
            cut = i;
            break;
        }
    }
    candidates->size = std::max(cut, std::min<size_t>(candidates->size, 1));
    if (pol.mirostat2_time_second_softmax) {
        softmax(m, candidates);
        m.add_time(t_start_us);
    } else {
        m.add_time(t_start_us);
        softmax(m, candidates);
    }

    const int32_t picked = draw(m, candidates);

    t_start_us = m.start();
    update_mu(candidates, picked, tau, eta, mu);
    m.add_time(t_start_us);
    return picked;
}

} // namespace llama_sampling
