// The v2 samplers and pickers: the shared sampler algorithms over the v2
// candidate list, counted in the v2 context on the v2 clock, with the v2
// generation's policy (its top-p cut, tail-free without the flat fallback,
// and where its intervals start and end).
#include "llama_v2-impl.h"

#include "llama/sampling-core.h"

namespace {

// Forwards each C entry point to one routine of llama_sampling, and no algorithm lives here. Each
// call passes meter_of(ctx) first and the caller's candidate array second, so a chain of calls
// works on the same array, each seeing what the one before left. No state is kept here between
// calls: mirostat's running value stays behind the caller's mu pointer. The k_policy reference
// goes only to the routines that take a policy, namely top_p, tail_free, typical and mirostat_v2;
// the others run without one.
constexpr const llama_sampling::policy& k_policy = llama_sampling::k_policy_v2;

// Built anew in each entry point, so nothing has to be stored or reset between calls. The clock
// and the vocabulary size are handed over as functions, which lets the shared code work without
// knowing the v2 types.
llama_sampling::meter meter_of(llama_v2_context* ctx) {
    return llama_sampling::context_meter(ctx, ggml_v2_time_us, llama_v2_n_vocab);
}

} // namespace

extern "C" {

void llama_v2_sample_softmax(llama_v2_context* ctx, llama_v2_token_data_array* candidates) {
    llama_sampling::softmax(meter_of(ctx), candidates);
}

void llama_v2_sample_top_k(llama_v2_context* ctx, llama_v2_token_data_array* candidates, int k,
                           size_t min_keep) {
    llama_sampling::top_k(meter_of(ctx), candidates, k, min_keep);
}

void llama_v2_sample_top_p(llama_v2_context* ctx, llama_v2_token_data_array* candidates, float p,
                           size_t min_keep) {
    // The policy argument matters here: with it the cut falls before the candidate whose sum
    // passes p, so min_keep 0 can leave an empty list.
    llama_sampling::top_p(meter_of(ctx), candidates, p, min_keep, k_policy);
}

void llama_v2_sample_tail_free(llama_v2_context* ctx, llama_v2_token_data_array* candidates, float z,
                               size_t min_keep) {
    llama_sampling::tail_free(meter_of(ctx), candidates, z, min_keep, k_policy);
}

void llama_v2_sample_typical(llama_v2_context* ctx, llama_v2_token_data_array* candidates, float p,
                             size_t min_keep) {
    llama_sampling::typical(meter_of(ctx), candidates, p, min_keep, k_policy);
}

void llama_v2_sample_temperature(llama_v2_context* ctx, llama_v2_token_data_array* candidates,
                                 float temp) {
    llama_sampling::temperature(meter_of(ctx), candidates, temp);
}

void llama_v2_sample_repetition_penalty(llama_v2_context* ctx, llama_v2_token_data_array* candidates,
                                        const llama_v2_token* last_tokens, size_t last_tokens_size,
                                        float penalty) {
    llama_sampling::repetition_penalty(meter_of(ctx), candidates, last_tokens, last_tokens_size,
                                       penalty);
}

void llama_v2_sample_frequency_and_presence_penalties(llama_v2_context* ctx,
                                                      llama_v2_token_data_array* candidates,
                                                      const llama_v2_token* last_tokens,
                                                      size_t last_tokens_size, float alpha_frequency,
                                                      float alpha_presence) {
    llama_sampling::frequency_and_presence(meter_of(ctx), candidates, last_tokens, last_tokens_size,
                                           alpha_frequency, alpha_presence);
}

llama_v2_token llama_v2_sample_token_mirostat(llama_v2_context* ctx,
                                              llama_v2_token_data_array* candidates, float tau,
                                              float eta, int m, float* mu) {
    // Checked before meter_of runs, so a null context stops the process with this unit's assertion
    // message. The filters above take a null context and merely leave the time uncounted.
    LLAMA_V2_ASSERT(ctx);
    return llama_sampling::mirostat(meter_of(ctx), candidates, tau, eta, m, mu);
}

llama_v2_token llama_v2_sample_token_mirostat_v2(llama_v2_context* ctx,
                                                 llama_v2_token_data_array* candidates, float tau,
                                                 float eta, float* mu) {
    LLAMA_V2_ASSERT(ctx);
    // Unlike the first mirostat, this one takes no m but does take the policy.
    return llama_sampling::mirostat_v2(meter_of(ctx), candidates, tau, eta, mu, k_policy);
}

llama_v2_token llama_v2_sample_token_greedy(llama_v2_context* ctx,
                                            llama_v2_token_data_array* candidates) {
    return llama_sampling::greedy(meter_of(ctx), candidates);
}

llama_v2_token llama_v2_sample_token(llama_v2_context* ctx, llama_v2_token_data_array* candidates) {
    LLAMA_V2_ASSERT(ctx);
    // Draws from the list as the earlier calls left it, so filters and temperature must run before
    // this; an empty list gives -1.
    return llama_sampling::draw(meter_of(ctx), candidates);
}

} // extern "C"
