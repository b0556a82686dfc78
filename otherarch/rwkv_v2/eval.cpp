// One token through the graph built at load: the caller's input state (or a
// fresh one) in, the next state and the logits out to the caller's buffers.
#include "rwkv_v2-impl.h"

#include <cstring>

bool rwkv_v2_eval(rwkv_v2_context* ctx, int32_t token, const float* state_in, float* state_out,
                  float* logits_out) {
    RWKV_V2_ASSERT_FALSE(state_out != NULL, "state_out is NULL");
    RWKV_V2_ASSERT_FALSE(logits_out != NULL, "logits_out is NULL");

    const int32_t n_layer = ctx->model->n_layer;
    const int32_t n_embed = ctx->model->n_embed;
    const int32_t n_vocab = ctx->model->n_vocab;
    RWKV_V2_ASSERT_FALSE(token >= 0 && token < n_vocab, "Token is out of range 0..%d", n_vocab - 1);

    ggml_v2_set_i32_1d(ctx->token_index, 0, token);

    const size_t n_parts = 5 * (size_t)n_layer;
    float* state = (float*)ctx->state->data;
    if (state_in != NULL) {
        memcpy(state, state_in, n_parts * n_embed * sizeof(float));
    } else {
        // Written in place: a fresh start creates no tensors.
        rwkv_fresh_state(state, (size_t)n_layer, (size_t)n_embed);
    }

    ggml_v2_graph_compute(ctx->ctx, ctx->graph);

    // state_out may be state_in: the input was copied into the graph above.
    for (size_t k = 0; k < n_parts; ++k) {
        memcpy(state_out + k * n_embed, ctx->state_parts[k]->data, n_embed * sizeof(float));
    }
    memcpy(logits_out, ctx->logits->data, (size_t)n_vocab * sizeof(float));
    return true;
}
