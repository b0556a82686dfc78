// Candidate samplers: softmax, the cutting samplers (top-k, top-p, min-p,
// tail-free, locally typical), temperature, repetition penalties and
// classifier-free guidance, with the log-softmax they share.
#include "sampling.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <unordered_map>
#include <vector>

namespace {

bool by_logit_desc(const llama_token_data& a, const llama_token_data& b) {
    return a.logit > b.logit;
}

// The bits of a float as an unsigned key in the float's ascending order.
uint32_t ascending_key(float f) {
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
void sort_by_logit_desc(llama_token_data* data, size_t n) {
    if (n < k_radix_min) {
        std::sort(data, data + n, by_logit_desc);
    } else {
        radix_sort(data, n, [](const llama_token_data& d) { return ~ascending_key(d.logit); });
    }
}

// p = exp(logit - max) for data[1 .. n); returns their sum, accumulated in
// four partial sums (element i in sum i % 4).
float exp_probabilities_from_second(llama_token_data* data, size_t n, float max) {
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

// x[i] = exp(x[i] - max); returns their sum in four partial sums.
float exp_in_place(float* x, size_t n, float max) {
    float  s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    size_t i    = 0;
    for (; i + 4 <= n; i += 4) {
        for (size_t l = 0; l < 4; ++l) {
            x[i + l] = std::exp(x[i + l] - max);
            s[l] += x[i + l];
        }
    }
    for (; i < n; ++i) {
        x[i] = std::exp(x[i] - max);
        s[i % 4] += x[i];
    }
    return (s[0] + s[1]) + (s[2] + s[3]);
}

} // namespace

void log_softmax_in_place(float* values, size_t n) {
    if (n == 0) {
        return;
    }
    float max = values[0];
    for (size_t i = 1; i < n; ++i) {
        max = std::max(max, values[i]);
    }
    const float sum = exp_in_place(values, n, max);
    const float inv = 1.0f / sum;
    // Through the exponentials on purpose: an underflowed one gives -inf.
    for (size_t i = 0; i < n; ++i) {
        values[i] = std::log(values[i] * inv);
    }
}

void llama_sample_softmax(llama_context* ctx, llama_token_data_array* candidates) {
    GGML_ASSERT(candidates->size > 0);

    const int64_t t_start_us = ggml_time_us();

    llama_token_data* data = candidates->data;
    const size_t      n    = candidates->size;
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

    llama_add_sample_time(ctx, t_start_us);
}

void llama_sample_top_k(llama_context* ctx, llama_token_data_array* candidates, int32_t k,
                        size_t min_keep) {
    const int64_t t_start_us = ggml_time_us();

    k = std::max(k, (int32_t)min_keep);
    k = std::min(k, (int32_t)candidates->size);
    k = std::max(k, 0); // a min_keep beyond int32 must not give a negative size

    if (!candidates->sorted) {
        llama_token_data* begin = candidates->data;
        llama_token_data* end   = begin + candidates->size;
        if ((size_t)k == candidates->size) {
            sort_by_logit_desc(begin, candidates->size);
        } else {
            // Heap selection of the k best, then a heap sort of them.
            std::partial_sort(begin, begin + k, end, by_logit_desc);
        }
        candidates->sorted = true;
    }
    candidates->size = (size_t)k;

    llama_add_sample_time(ctx, t_start_us);
}

void llama_sample_top_p(llama_context* ctx, llama_token_data_array* candidates, float p,
                        size_t min_keep) {
    if (p >= 1.0f) {
        return;
    }
    llama_sample_softmax(ctx, candidates);

    const int64_t t_start_us = ggml_time_us();

    float  cum      = 0.0f;
    size_t last_idx = candidates->size;
    for (size_t i = 0; i < candidates->size; ++i) {
        cum += candidates->data[i].p;
        // Reaching p is enough; the candidate that reaches it stays.
        if (cum >= p && i + 1 >= min_keep) {
            last_idx = i + 1;
            break;
        }
    }
    candidates->size = last_idx;

    llama_add_sample_time(ctx, t_start_us);
}

void llama_sample_min_p(llama_context* ctx, llama_token_data_array* candidates, float p,
                        size_t min_keep) {
    if (p <= 0.0f || candidates->size == 0) {
        return;
    }
    llama_sample_softmax(ctx, candidates);

    const int64_t t_start_us = ggml_time_us();

    const float threshold = p * candidates->data[0].p;
    size_t      i         = 1;
    for (; i < candidates->size; ++i) {
        // A candidate exactly at the threshold stays.
        if (candidates->data[i].p < threshold && i >= min_keep) {
            break;
        }
    }
    candidates->size = i;

    llama_add_sample_time(ctx, t_start_us);
}

void llama_sample_tail_free(llama_context* ctx, llama_token_data_array* candidates, float z,
                            size_t min_keep) {
    if (z >= 1.0f || candidates->size <= 2) {
        return;
    }
    llama_sample_softmax(nullptr, candidates);

    const int64_t t_start_us = ggml_time_us();

    const llama_token_data* data = candidates->data;
    const size_t            n    = candidates->size;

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
    if (sum > 1e-6f) {
        const float inv = 1.0f / sum;
        for (float& d : second) {
            d *= inv;
        }
    } else {
        // A flat curve: every position weighs the same.
        std::fill(second.begin(), second.end(), 1.0f / (float)(n - 2));
    }

    // The candidate at which the mass passes z goes, with all after it.
    float  cum      = 0.0f;
    size_t last_idx = n;
    for (size_t i = 0; i < second.size(); ++i) {
        cum += second[i];
        if (cum > z && i >= min_keep) {
            last_idx = i;
            break;
        }
    }
    candidates->size = last_idx;

    llama_add_sample_time(ctx, t_start_us);
}

void llama_sample_typical(llama_context* ctx, llama_token_data_array* candidates, float p,
                          size_t min_keep) {
    if (p >= 1.0f) {
        return;
    }
    llama_sample_softmax(nullptr, candidates);

    const int64_t t_start_us = ggml_time_us();

    llama_token_data* data = candidates->data;
    const size_t      n    = candidates->size;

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
    float  cum      = 0.0f;
    size_t last_idx = n;
    for (size_t j = 0; j < n; ++j) {
        cum += data[order[j]].p;
        if (cum > p && j + 1 >= min_keep) {
            last_idx = j + 1;
            break;
        }
    }

    std::vector<llama_token_data> kept(last_idx);
    for (size_t j = 0; j < last_idx; ++j) {
        kept[j] = data[order[j]];
    }
    std::copy(kept.begin(), kept.end(), data);
    candidates->size = last_idx;
    // sorted stays as it was: a later softmax neither re-sorts the list nor
    // searches for its maximum.

    llama_add_sample_time(ctx, t_start_us);
}

void llama_sample_temp(llama_context* ctx, llama_token_data_array* candidates, float temp) {
    const int64_t t_start_us = ggml_time_us();

    const float inv = 1.0f / temp;
    for (size_t i = 0; i < candidates->size; ++i) {
        candidates->data[i].logit *= inv;
    }

    llama_add_sample_time(ctx, t_start_us);
}

void llama_sample_temperature(llama_context* ctx, llama_token_data_array* candidates, float temp) {
    llama_sample_temp(ctx, candidates, temp);
}

void llama_sample_repetition_penalties(llama_context* ctx, llama_token_data_array* candidates,
                                       const llama_token* last_tokens, size_t last_tokens_size,
                                       float penalty_repeat, float penalty_freq,
                                       float penalty_present) {
    if (last_tokens_size == 0 ||
        (penalty_repeat == 1.0f && penalty_freq == 0.0f && penalty_present == 0.0f)) {
        return;
    }

    const int64_t t_start_us = ggml_time_us();

    std::unordered_map<llama_token, int> counts;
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
        // Towards less likely on both sides of zero.
        if (logit <= 0.0f) {
            logit *= penalty_repeat;
        } else {
            logit *= inv_repeat;
        }
        logit = (logit - (float)it->second * penalty_freq) - penalty_present;
    }
    candidates->sorted = false;

    llama_add_sample_time(ctx, t_start_us);
}

void llama_sample_classifier_free_guidance(llama_context* ctx, llama_token_data_array* candidates,
                                           llama_context* guidance_ctx, float scale) {
    const int64_t t_start_us = ggml_time_us();

    GGML_ASSERT(ctx);
    const int n_vocab = (int)llama_n_vocab(&ctx->model);
    // Candidate i must stand for token i.
    GGML_ASSERT(n_vocab == (int)candidates->size);
    GGML_ASSERT(!candidates->sorted);

    std::vector<float> base(candidates->size);
    for (size_t i = 0; i < candidates->size; ++i) {
        base[i] = candidates->data[i].logit;
    }
    log_softmax_in_place(base.data(), base.size());

    // The guidance context's logits become log-probabilities in place.
    float* guidance = guidance_ctx->logits.data();
    log_softmax_in_place(guidance, (size_t)n_vocab);

    for (size_t i = 0; i < candidates->size; ++i) {
        candidates->data[i].logit = (base[i] - guidance[i]) * scale + guidance[i];
    }

    llama_add_sample_time(ctx, t_start_us);
}
