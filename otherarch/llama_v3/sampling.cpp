// The v3 samplers and pickers: the shared sampler algorithms over the v3
// candidate list, counted in the v3 context, with the current runtime's
// policy (the v3 generation samples as it does).
#include "llama_v3-impl.h"

#include "llama/sampling-core.h"

namespace {

// A reference to the shared policy object, not a copy. It goes only to the samplers that take a
// policy: top-p, tail-free, typical and mirostat v2.
constexpr const llama_sampling::policy& k_policy = llama_sampling::k_policy_current;

// Whether candidates hold exactly the n_vocab tokens in id order.
bool is_full_id_list(const llama_v3_token_data_array* candidates, int n_vocab) {
    // The length is compared first, so a list already cut by top-k or top-p is refused without a
    // scan.
    if (candidates->size != (size_t)n_vocab) return false;
    for (size_t i = 0; i < candidates->size; ++i) {
        // Position and id must agree throughout: ids 0, 2, 1 fail at index 1. A list that another
        // sampler has sorted therefore fails too, which means guidance has to run before the
        // samplers that reorder candidates.
        if (candidates->data[i].id != (llama_v3_token)i) return false;
    }
    return true;
}

// Joins the context with the clock and the vocabulary-size function of this version, which lets
// the shared algorithms work without knowing the v3 types. A new one is made for each call. It
// does not check ctx itself; the functions that require a context assert it first.
llama_sampling::meter meter_of(llama_v3_context* ctx) {
    return llama_sampling::context_meter(ctx, ggml_time_us, llama_v3_n_vocab);
}

} // namespace

extern "C" {

// As in the other samplers that return nothing, the result is left in the caller's candidate
// array.
void llama_v3_sample_softmax(llama_v3_context* ctx, llama_v3_token_data_array* candidates) {
    llama_sampling::softmax(meter_of(ctx), candidates);
}

void llama_v3_sample_top_k(llama_v3_context* ctx, llama_v3_token_data_array* candidates, int k,
                           size_t min_keep) {
    llama_sampling::top_k(meter_of(ctx), candidates, k, min_keep);
}

void llama_v3_sample_top_p(llama_v3_context* ctx, llama_v3_token_data_array* candidates, float p,
                           size_t min_keep) {
    llama_sampling::top_p(meter_of(ctx), candidates, p, min_keep, k_policy);
}

void llama_v3_sample_tail_free(llama_v3_context* ctx, llama_v3_token_data_array* candidates, float z,
                               size_t min_keep) {
    llama_sampling::tail_free(meter_of(ctx), candidates, z, min_keep, k_policy);
}

void llama_v3_sample_typical(llama_v3_context* ctx, llama_v3_token_data_array* candidates, float p,
                             size_t min_keep) {
    llama_sampling::typical(meter_of(ctx), candidates, p, min_keep, k_policy);
}

void llama_v3_sample_temperature(llama_v3_context* ctx, llama_v3_token_data_array* candidates,
                                 float temp) {
    llama_sampling::temperature(meter_of(ctx), candidates, temp);
}

// The history is passed as a pointer and a length, so the caller decides how many recent tokens
// count.
void llama_v3_sample_repetition_penalty(llama_v3_context* ctx, llama_v3_token_data_array* candidates,
                                        const llama_v3_token* last_tokens, size_t last_tokens_size,
                                        float penalty) {
    llama_sampling::repetition_penalty(meter_of(ctx), candidates, last_tokens,
                                       last_tokens_size, penalty);
}

void llama_v3_sample_frequency_and_presence_penalties(llama_v3_context* ctx,
                                                      llama_v3_token_data_array* candidates,
                                                      const llama_v3_token* last_tokens,
                                                      size_t last_tokens_size, float alpha_frequency,
                                                      float alpha_presence) {
    llama_sampling::frequency_and_presence(meter_of(ctx), candidates, last_tokens,
                                           last_tokens_size, alpha_frequency, alpha_presence);
}

void llama_v3_sample_classifier_free_guidance(llama_v3_context* ctx,
                                              llama_v3_token_data_array* candidates,
                                              llama_v3_context* guidance_ctx, float scale) {
    // Comes first because the vocabulary size is read from ctx on the next line.
    LLAMA_V3_ASSERT(ctx);
    const int n_vocab = llama_v3_n_vocab(ctx);
    // Candidate i stands for token i, and the guidance row must be as long.
    if (!is_full_id_list(candidates, n_vocab)) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR,
                     "%s: the candidates must be the %d tokens of the vocabulary in id order\n",
                     __func__, n_vocab);
        // The candidates are left unchanged and the function returns nothing, so a caller learns
        // of the refusal only from the log.
        return;
    }
    // The null test must come first, as the size test dereferences the pointer. A guidance context
    // with fewer than n_vocab logits, such as one with an empty logits vector, is refused here;
    // otherwise the call below would read past the end of its row.
    if (guidance_ctx == nullptr || guidance_ctx->logits.size() < (size_t)n_vocab) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR,
                     "%s: the guidance context holds no row of %d logits\n", __func__, n_vocab);
        return;
    }
    // Reads from the start of the guidance logits and no further than n_vocab values, even if the
    // vector holds more.
    llama_sampling::guidance(meter_of(ctx), candidates, guidance_ctx->logits.data(),
                             (size_t)n_vocab, scale);
}

// mu is the running surprise threshold of mirostat. It belongs to the caller, who should keep the
// same variable from one token to the next, since the algorithm adjusts it towards tau at rate
// eta.
llama_v3_token llama_v3_sample_token_mirostat(llama_v3_context* ctx,
                                              llama_v3_token_data_array* candidates, float tau,
                                              float eta, int m, float* mu) {
    LLAMA_V3_ASSERT(ctx);
    return llama_sampling::mirostat(meter_of(ctx), candidates, tau, eta, m, mu);
}

// Takes no m, unlike the first version, but is given the policy; mu is carried between calls in
// the same way.
llama_v3_token llama_v3_sample_token_mirostat_v2(llama_v3_context* ctx,
                                                 llama_v3_token_data_array* candidates, float tau,
                                                 float eta, float* mu) {
    LLAMA_V3_ASSERT(ctx);
    return llama_sampling::mirostat_v2(meter_of(ctx), candidates, tau, eta, mu,
                                       k_policy);
}

// Takes the most likely candidate without any random draw. Unlike the other pickers, it does not
// assert ctx.
llama_v3_token llama_v3_sample_token_greedy(llama_v3_context* ctx,
                                            llama_v3_token_data_array* candidates) {
    return llama_sampling::greedy(meter_of(ctx), candidates);
}

// Draws at random according to the candidates' probabilities, so filters and temperature must have
// been applied before this call.
llama_v3_token llama_v3_sample_token(llama_v3_context* ctx, llama_v3_token_data_array* candidates) {
    LLAMA_V3_ASSERT(ctx);
    return llama_sampling::draw(meter_of(ctx), candidates);
}

} // extern "C"
