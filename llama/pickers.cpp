// Token pickers: greedy, a random draw on the context's generator, and the
// two Mirostat variants, which steer the caller's mu so that the surprise of
// the picked tokens stays near tau. The pickers count tokens in n_sample.
#include "sampling.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// k truncated toward zero; NaN or a value outside int32 gives INT32_MIN, so
// that top-k with min_keep 1 keeps one candidate.
int32_t truncate_k(float k) {
    if (!(k >= -2147483648.0f && k < 2147483648.0f)) {
        return INT32_MIN;
    }
    return (int32_t)k;
}

// mu -= eta * (surprise of the picked token - tau), over the kept list.
void update_mu(const llama_token_data_array* candidates, llama_token picked, float tau, float eta,
               float* mu) {
    for (size_t i = 0; i < candidates->size; ++i) {
        if (candidates->data[i].id == picked) {
            *mu = *mu + eta * (std::log2(candidates->data[i].p) + tau);
            return;
        }
    }
}

} // namespace

llama_token llama_sample_token_greedy(llama_context* ctx, llama_token_data_array* candidates) {
    const int64_t t_start_us = ggml_time_us();

    if (candidates->size == 0) {
        return -1; // no answer; callers pass non-empty lists
    }
    // Only a strictly greater logit wins: among equal maxima the first.
    size_t best = 0;
    for (size_t i = 1; i < candidates->size; ++i) {
        if (candidates->data[i].logit > candidates->data[best].logit) {
            best = i;
        }
    }

    if (ctx) {
        llama_add_sample_time(ctx, t_start_us);
        ctx->timings.n_sample++;
    }
    return candidates->data[best].id;
}

llama_token llama_sample_token(llama_context* ctx, llama_token_data_array* candidates) {
    GGML_ASSERT(ctx);

    const int64_t t_start_us = ggml_time_us();

    llama_sample_softmax(nullptr, candidates);

    // The standard discrete distribution: a one-candidate list draws nothing;
    // otherwise one uniform double from two 32-bit generator outputs.
    std::vector<float> probs(candidates->size);
    for (size_t i = 0; i < candidates->size; ++i) {
        probs[i] = candidates->data[i].p;
    }
    std::discrete_distribution<size_t> dist(probs.begin(), probs.end());
    size_t                             idx = dist(ctx->rng);
    if (idx >= candidates->size) {
        idx = candidates->size - 1; // weights that are not numbers must not lead past the list
    }
    const llama_token result = candidates->data[idx].id;

    llama_add_sample_time(ctx, t_start_us);
    ctx->timings.n_sample++;
    return result;
}

llama_token llama_sample_token_mirostat(llama_context* ctx, llama_token_data_array* candidates,
                                        float tau, float eta, int32_t m, float* mu) {
    GGML_ASSERT(ctx);

    const float n_vocab = (float)llama_n_vocab(&ctx->model);

    int64_t t_start_us = ggml_time_us();

    llama_sample_softmax(nullptr, candidates);

    // Zipf exponent from the leading probabilities (m <= 0: no bound).
    float sum_ti_bi = 0.0f;
    float sum_ti_sq = 0.0f;
    for (size_t i = 0; i + 1 < candidates->size && (m <= 0 || i + 1 < (size_t)m); ++i) {
        const float t_i = std::log((float)(i + 2) / (float)(i + 1));
        const float b_i = std::log(candidates->data[i].p / candidates->data[i + 1].p);
        sum_ti_bi += t_i * b_i;
        sum_ti_sq += t_i * t_i;
    }
    const float s_hat = sum_ti_bi / sum_ti_sq; // NaN with no terms: k collapses to 1

    const float epsilon_hat = s_hat - 1.0f;
    const float base = (epsilon_hat * std::exp2(*mu)) / (1.0f - std::pow(n_vocab, -epsilon_hat));
    const float k    = std::pow(base, 1.0f / s_hat);

    llama_sample_top_k(nullptr, candidates, truncate_k(k), 1);
    llama_add_sample_time(ctx, t_start_us);

    const llama_token picked = llama_sample_token(ctx, candidates);

    t_start_us = ggml_time_us();
    update_mu(candidates, picked, tau, eta, mu);
    llama_add_sample_time(ctx, t_start_us);
    return picked;
}

llama_token llama_sample_token_mirostat_v2(llama_context* ctx, llama_token_data_array* candidates,
                                           float tau, float eta, float* mu) {
    int64_t t_start_us = ggml_time_us();

    llama_sample_softmax(ctx, candidates);

    // Cut before the first candidate more surprising than mu; one stays.
    size_t cut = candidates->size;
    for (size_t i = 0; i < candidates->size; ++i) {
        if (-std::log2(candidates->data[i].p) > *mu) {
            cut = i;
            break;
        }
    }
    candidates->size = cut == 0 ? 1 : cut;
    llama_add_sample_time(ctx, t_start_us);

    llama_sample_softmax(ctx, candidates);

    const llama_token picked = llama_sample_token(ctx, candidates);

    t_start_us = ggml_time_us();
    update_mu(candidates, picked, tau, eta, mu);
    llama_add_sample_time(ctx, t_start_us);
    return picked;
}
