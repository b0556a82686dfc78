// Token pickers: greedy, a random draw on the context's generator, and the
// two Mirostat variants, which steer the caller's mu so that the surprise of
// the picked tokens stays near tau. The pickers count tokens in n_sample.
// The algorithms are the shared ones of sampling-core.h.
#include "sampling.h"

llama_token llama_sample_token_greedy(llama_context* ctx, llama_token_data_array* candidates) {
    return llama_sampling::greedy(llama_sample_meter(ctx), candidates);
}

llama_token llama_sample_token(llama_context* ctx, llama_token_data_array* candidates) {
    GGML_ASSERT(ctx);
    return llama_sampling::draw(llama_sample_meter(ctx), candidates);
}

llama_token llama_sample_token_mirostat(llama_context* ctx, llama_token_data_array* candidates,
                                        float tau, float eta, int32_t m, float* mu) {
    GGML_ASSERT(ctx);
    return llama_sampling::mirostat(llama_sample_meter(ctx), candidates, tau, eta, m, mu);
}

llama_token llama_sample_token_mirostat_v2(llama_context* ctx, llama_token_data_array* candidates,
                                           float tau, float eta, float* mu) {
    // The draw at its end needs the context.
    GGML_ASSERT(ctx);
    return llama_sampling::mirostat_v2(llama_sample_meter(ctx), candidates, tau, eta, mu,
                                       llama_sampling::k_policy_current);
}
