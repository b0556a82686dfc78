// Candidate samplers: softmax, the cutting samplers (top-k, top-p, min-p,
// tail-free, locally typical), temperature, repetition penalties and
// classifier-free guidance, with the log-softmax they share. The algorithms
// are the shared ones of sampling-core.h; these add the checks and counters
// of the current runtime.
#include "sampling.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// x[i] = exp(x[i] - max); returns their sum in four partial sums.
float exp_in_place(float* x, size_t n, float max) {
    // Four partial sums let the loop handle four values at a time without reordering float
    // additions. Their number and the grouping in the return fix the rounding, so changing either
    // can change the low bits of the result.
    float  s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    size_t i    = 0;
    for (; i + 4 <= n; i += 4) {
        for (size_t l = 0; l < 4; ++l) {
            x[i + l] = std::exp(x[i + l] - max);
            s[l] += x[i + l];
        }
    }
    // Here i is a multiple of 4, so i % 4 continues with the first partial sums: with n = 6, x[4]
    // goes to s[0] and x[5] to s[1].
    for (; i < n; ++i) {
        x[i] = std::exp(x[i] - max);
        s[i % 4] += x[i];
    }
    return (s[0] + s[1]) + (s[2] + s[3]);
}

// Handed to the top-p, tail-free and typical samplers; the other shared algorithms called here
// take no policy.
constexpr const llama_sampling::policy& k_policy = llama_sampling::k_policy_current;

} // namespace

// The meter holds pointers into ctx, so it must not outlive the context. The clock is set even
// when ctx is null.
llama_sampling::meter llama_sample_meter(llama_context* ctx) {
    llama_sampling::meter m;
    m.clock_us = ggml_time_us;
    if (ctx != nullptr) {
        m.t_sample_us = &ctx->timings.t_sample_us;
        m.n_sample    = &ctx->timings.n_sample;
        m.rng         = &ctx->rng;
        m.n_vocab     = (int32_t)llama_n_vocab(&ctx->model);
    }
    return m;
}

// Subtracting the maximum makes the largest exponential exactly 1, so finite input cannot overflow
// and the sum is at least 1. For {1000, 1000} the exponentials are {1, 1}, inv is 0.5 and both
// results are log(0.5), about -0.693.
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
    llama_sampling::softmax(llama_sample_meter(ctx), candidates);
}

void llama_sample_top_k(llama_context* ctx, llama_token_data_array* candidates, int32_t k,
                        size_t min_keep) {
    llama_sampling::top_k(llama_sample_meter(ctx), candidates, k, min_keep);
}

void llama_sample_top_p(llama_context* ctx, llama_token_data_array* candidates, float p,
                        size_t min_keep) {
    // The check depends on p because an empty list is accepted when p is 1 or more.
    if (p < 1.0f) {
        GGML_ASSERT(candidates->size > 0); // as its softmax
    }
    llama_sampling::top_p(llama_sample_meter(ctx), candidates, p, min_keep, k_policy);
}

void llama_sample_min_p(llama_context* ctx, llama_token_data_array* candidates, float p,
                        size_t min_keep) {
    // Returning first for an empty list keeps the assertion in llama_sample_softmax from firing
    // and makes the read of data[0] valid.
    if (p <= 0.0f || candidates->size == 0) {
        return;
    }
    llama_sample_softmax(ctx, candidates);

    // The softmax above gets its own meter, so the clock starts after it and its time is not added
    // here again.
    const int64_t t_start_us = ggml_time_us();

    // Relies on the softmax leaving the candidates in descending order of p, with the most
    // probable first. With p = 0.1 and probabilities 0.5, 0.3, 0.12, 0.05, 0.03 the threshold is
    // 0.05 and four candidates stay; with min_keep = 5 all five do.
    const float threshold = p * candidates->data[0].p;
    // Starting at 1 keeps the top candidate whatever p and min_keep are, so the list never becomes
    // empty here.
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
    llama_sampling::tail_free(llama_sample_meter(ctx), candidates, z, min_keep, k_policy);
}

void llama_sample_typical(llama_context* ctx, llama_token_data_array* candidates, float p,
                          size_t min_keep) {
    if (p < 1.0f) {
        GGML_ASSERT(candidates->size > 0); // as its softmax
    }
    llama_sampling::typical(llama_sample_meter(ctx), candidates, p, min_keep, k_policy);
}

void llama_sample_temp(llama_context* ctx, llama_token_data_array* candidates, float temp) {
    llama_sampling::temperature(llama_sample_meter(ctx), candidates, temp);
}

void llama_sample_temperature(llama_context* ctx, llama_token_data_array* candidates, float temp) {
    llama_sample_temp(ctx, candidates, temp);
}

void llama_sample_repetition_penalties(llama_context* ctx, llama_token_data_array* candidates,
                                       const llama_token* last_tokens, size_t last_tokens_size,
                                       float penalty_repeat, float penalty_freq,
                                       float penalty_present) {
    // A repeat penalty of 1 and additive penalties of 0 change nothing. The test comes before the
    // meter is made, so such a call adds nothing to the counters.
    if (last_tokens_size == 0 ||
        (penalty_repeat == 1.0f && penalty_freq == 0.0f && penalty_present == 0.0f)) {
        return;
    }
    llama_sampling::penalties(llama_sample_meter(ctx), candidates, last_tokens, last_tokens_size,
                              penalty_repeat, penalty_freq, penalty_present);
}

void llama_sample_classifier_free_guidance(llama_context* ctx, llama_token_data_array* candidates,
                                           llama_context* guidance_ctx, float scale) {
    // The vocabulary size is read from ctx, so unlike the other samplers this one cannot run
    // without a context.
    GGML_ASSERT(ctx);
    const int n_vocab = (int)llama_n_vocab(&ctx->model);
    // Candidate i must stand for token i.
    GGML_ASSERT(n_vocab == (int)candidates->size);
    // Sorting would break the match between index and token id that pairs each candidate with its
    // guidance logit. guidance_ctx must be non-null and hold at least n_vocab logits, and these
    // are no longer raw logits afterwards.
    GGML_ASSERT(!candidates->sorted);

    // The guidance context's logits become log-probabilities in place.
    llama_sampling::guidance(llama_sample_meter(ctx), candidates, guidance_ctx->logits.data(),
                             (size_t)n_vocab, scale);
}
