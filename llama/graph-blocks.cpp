// The blocks the architecture graphs are assembled from: norms, the
// feed-forward network with its activations and gate forms, attention over
// the cached keys and values, the store of a batch into the cache, and the
// K shift that re-rotates cached keys after their positions moved.
#include "graph.h"

// Each function adds ggml nodes without computing anything; the numbers appear when the graph
// runs. Intermediates go to the callback under a base name, while the norm, feed-forward and
// attention blocks return their last tensor for the caller to name. Store and attention share one
// cache layout: keys lie as a row per slot, values as a row per dimension, and layer il starts
// after il * n_ctx slots. A layer's store must be called before its attention, because the
// attention reads views of the cache and only the graph order ties the two together.
ggml_tensor* llm_graph_norm(ggml_context* ctx, ggml_tensor* cur, const llama_hparams& hparams,
                            ggml_tensor* weight, ggml_tensor* bias, llm_norm_kind kind,
                            const llm_tensor_callback& on_tensor, int il) {
    switch (kind) {
        case LLM_NORM_KIND_LAYER: cur = ggml_norm(ctx, cur, hparams.f_norm_eps); break;
        case LLM_NORM_KIND_RMS:   cur = ggml_rms_norm(ctx, cur, hparams.f_norm_rms_eps); break;
    }
    // With neither weight nor bias this tensor is already the result, which the caller names, so
    // it is not passed on here.
    if (weight != nullptr || bias != nullptr) on_tensor(cur, "norm", il);

    if (weight != nullptr) {
        cur = ggml_mul(ctx, cur, weight);
        if (bias != nullptr) on_tensor(cur, "norm_w", il);
    }
    if (bias != nullptr) cur = ggml_add(ctx, cur, bias);
    return cur;
}

ggml_tensor* llm_graph_ffn(ggml_context* ctx, ggml_tensor* cur, ggml_tensor* up, ggml_tensor* up_b,
                           ggml_tensor* gate, ggml_tensor* down, ggml_tensor* down_b,
                           llm_ffn_activation activation, llm_ffn_gate_kind gate_kind,
                           const llm_tensor_callback& on_tensor, int il) {
    ggml_tensor* tmp = ggml_mul_mat(ctx, up, cur);
    on_tensor(tmp, "ffn_up", il);

    if (up_b != nullptr) {
        tmp = ggml_add(ctx, tmp, up_b);
        on_tensor(tmp, "ffn_up_b", il);
    }

    if (gate != nullptr) {
        // A parallel gate reads the block's input; a sequential one reads the output of up.
        cur = ggml_mul_mat(ctx, gate, gate_kind == LLM_FFN_GATE_PARALLEL ? cur : tmp);
        on_tensor(cur, "ffn_gate", il);
    } else {
        cur = tmp;
    }

    switch (activation) {
        case LLM_FFN_ACT_GELU:
            cur = ggml_gelu(ctx, cur);
            on_tensor(cur, "ffn_gelu", il);
            break;
        case LLM_FFN_ACT_RELU:
            cur = ggml_relu(ctx, cur);
            on_tensor(cur, "ffn_relu", il);
            break;
        case LLM_FFN_ACT_RELU_SQR:
            cur = ggml_relu(ctx, cur);
            on_tensor(cur, "ffn_relu", il);
            cur = ggml_sqr(ctx, cur);
            on_tensor(cur, "ffn_sqr(relu)", il);
            break;
        case LLM_FFN_ACT_SILU:
        // A value not listed above also gets SiLU.
        default:
            cur = ggml_silu(ctx, cur);
            on_tensor(cur, "ffn_silu", il);
            break;
    }

    // The parallel form multiplies elementwise: activation(gate * input) times (up * input). With
    // SiLU this is the SwiGLU form.
    if (gate_kind == LLM_FFN_GATE_PARALLEL) {
        cur = ggml_mul(ctx, cur, tmp);
        on_tensor(cur, "ffn_gate_par", il);
    }

    cur = ggml_mul_mat(ctx, down, cur);
    if (down_b != nullptr) {
        on_tensor(cur, "ffn_down", il);
        cur = ggml_add(ctx, cur, down_b);
    }
    return cur;
}

ggml_tensor* llm_graph_attention(ggml_context* ctx, const llama_hparams& hparams,
                                 const llama_kv_cache& kv, ggml_tensor* wo, ggml_tensor* wo_b,
                                 ggml_tensor* q_cur, ggml_tensor* kq_scale, ggml_tensor* kq_mask,
                                 int64_t n_ctx, int32_t n_tokens, int32_t n_kv,
                                 float max_alibi_bias, const llm_tensor_callback& on_tensor,
                                 int il) {
    const int64_t n_embd      = hparams.n_embd;
    const int64_t n_head      = hparams.n_head;
    const int64_t n_head_kv   = hparams.n_head_kv;
    // Both sizes rely on whole divisions, which llama_graph_check_shape enforces. With n_embd
    // 4096, n_head 32 and n_head_kv 8, a head has 128 values and a slot's keys take 4096 / (32 /
    // 8) = 1024, that is 8 key heads of 128.
    const int64_t n_embd_head = hparams.n_embd / hparams.n_head;
    const int64_t n_embd_gqa  = hparams.n_embd / (hparams.n_head / hparams.n_head_kv);
    const size_t  es_k        = ggml_element_size(kv.k);
    const size_t  es_v        = ggml_element_size(kv.v);

    // From [n_embd_head, n_head, n_tokens] to [n_embd_head, n_tokens, n_head], so that the product
    // with the keys runs head by head.
    ggml_tensor* q = ggml_permute(ctx, q_cur, 0, 2, 1, 3);
    on_tensor(q, "q", il);

    // the keys of the first n_kv slots of layer il, head by head
    ggml_tensor* k = ggml_view_3d(ctx, kv.k, n_embd_head, n_kv, n_head_kv, es_k * n_embd_gqa,
                                  es_k * n_embd_head, es_k * n_embd_gqa * n_ctx * il);
    // The strides step n_embd_gqa values per slot and n_embd_head per head, so the view has its
    // heads outermost without a permute.
    on_tensor(k, "k", il);

    // [n_kv, n_tokens, n_head]; each key head serves n_head / n_head_kv query heads
    ggml_tensor* kq = ggml_mul_mat(ctx, k, q);
    on_tensor(kq, "kq", il);

    kq = ggml_scale(ctx, kq, kq_scale);
    on_tensor(kq, "kq_scaled", il);

    // A bias of 0 or below, such as the -1.0f Falcon passes, leaves the node out.
    if (max_alibi_bias > 0.0f) {
        kq = ggml_alibi(ctx, kq, /*n_past*/ 0, (int)n_head, max_alibi_bias);
        on_tensor(kq, "kq_scaled_alibi", il);
    }

    // The mask holds 0 or -INFINITY, so it has to be added before the soft max, which then gives
    // hidden slots a weight of 0. Its third dimension of 1 repeats over the heads.
    kq = ggml_add(ctx, kq, kq_mask);
    on_tensor(kq, "kq_masked", il);

    kq = ggml_soft_max(ctx, kq);
    on_tensor(kq, "kq_soft_max", il);

    // the values are stored transposed: a row per dimension, n_ctx slots long
    ggml_tensor* v = ggml_view_3d(ctx, kv.v, n_kv, n_embd_head, n_head_kv, es_v * n_ctx,
                                  es_v * n_ctx * n_embd_head, es_v * n_ctx * n_embd_gqa * il);
    on_tensor(v, "v", il);

    // Both operands have n_kv as first dimension, which is why the values are cached transposed:
    // each result is one value dimension summed over the slots by weight.
    ggml_tensor* kqv = ggml_mul_mat(ctx, v, kq);
    on_tensor(kqv, "kqv", il);

    ggml_tensor* kqv_merged = ggml_permute(ctx, kqv, 0, 2, 1, 3);
    on_tensor(kqv_merged, "kqv_merged", il);

    // The permuted tensor is not contiguous, so it is copied before each token's heads are joined
    // into one row of n_embd.
    ggml_tensor* cur = ggml_cont_2d(ctx, kqv_merged, n_embd, n_tokens);
    on_tensor(cur, "kqv_merged_cont", il);

    cur = ggml_mul_mat(ctx, wo, cur);
    if (wo_b != nullptr) {
        on_tensor(cur, "kqv_wo", il);
        cur = ggml_add(ctx, cur, wo_b);
    }
    return cur;
}

// Writes the batch into slots kv_head to kv_head + n_tokens - 1 of layer il. The caller keeps
// kv_head + n_tokens within n_ctx; a larger range would reach past the layer's own slots.
void llm_graph_kv_store(ggml_context* ctx, const llama_hparams& hparams, const llama_kv_cache& kv,
                        ggml_cgraph* graph, ggml_tensor* k_cur, ggml_tensor* v_cur, int64_t n_ctx,
                        int32_t n_tokens, int32_t kv_head, const llm_tensor_callback& on_tensor,
                        int il) {
    const int64_t n_embd_gqa = hparams.n_embd / (hparams.n_head / hparams.n_head_kv);
    const size_t  es_k       = ggml_element_size(kv.k);
    const size_t  es_v       = ggml_element_size(kv.v);

    ggml_tensor* v_cur_t = ggml_transpose(ctx, ggml_reshape_2d(ctx, v_cur, n_embd_gqa, n_tokens));
    on_tensor(v_cur_t, "v_cur_t", il);

    // Neighbouring slots are neighbouring rows, so one flat run is enough. With n_embd_gqa 1024,
    // n_ctx 512, il 1 and kv_head 10 it starts at element 1024 * (512 + 10) = 534528.
    ggml_tensor* k_cache_view = ggml_view_1d(ctx, kv.k, n_tokens * n_embd_gqa,
                                             es_k * n_embd_gqa * (il * n_ctx + kv_head));
    on_tensor(k_cache_view, "k_cache_view", il);

    // Here each of the n_embd_gqa rows takes n_tokens values from column kv_head on. With the same
    // numbers the first lands at element 512 * 1024 + 10 = 524298.
    ggml_tensor* v_cache_view = ggml_view_2d(ctx, kv.v, n_tokens, n_embd_gqa, es_v * n_ctx,
                                             es_v * (il * n_ctx * n_embd_gqa + kv_head));
    on_tensor(v_cache_view, "v_cache_view", il);

    // in the graph ahead of the attention that reads them: an entry sees
    // its own key and value
    ggml_build_forward_expand(graph, ggml_cpy(ctx, k_cur, k_cache_view));
    ggml_build_forward_expand(graph, ggml_cpy(ctx, v_cur_t, v_cache_view));
}

// Rotations add up, so a key already turned for its old position needs only a turn by the
// difference, not a new evaluation.
void llm_graph_k_shift(ggml_context* ctx, const llama_hparams& hparams,
                       const llama_cparams& cparams, const llama_kv_cache& kv, ggml_cgraph* graph,
                       llm_rope_kind rope_kind, int64_t n_ctx, int n_rot, float freq_base,
                       float freq_scale, const llm_tensor_callback& on_tensor) {
    const int64_t n_layer     = hparams.n_layer;
    const int64_t n_head_kv   = hparams.n_head_kv;
    const int64_t n_embd_head = hparams.n_embd / hparams.n_head;
    const int64_t n_embd_gqa  = hparams.n_embd / (hparams.n_head / hparams.n_head_kv);
    const size_t  es_k        = ggml_element_size(kv.k);

    // The rotated part is a whole head or an even fraction of it; Persimmon passes half.
    GGML_ASSERT(n_embd_head % n_rot == 0);

    ggml_tensor* k_shift = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_ctx);
    on_tensor(k_shift, "K_shift", -1);

    // Has to match the mode used when the keys were first rotated, otherwise the shift would pair
    // different values.
    const int mode = 2 * rope_kind;

    for (int64_t il = 0; il < n_layer; ++il) {
        // the first n_rot values of every key head of every slot, in place
        ggml_tensor* keys = ggml_view_3d(ctx, kv.k, n_rot, n_head_kv, n_ctx, es_k * n_embd_head,
                                         es_k * n_embd_gqa, es_k * n_embd_gqa * n_ctx * il);
        ggml_tensor* tmp = ggml_rope_custom_inplace(
            ctx, keys, k_shift, n_rot, mode, 0, (int)cparams.n_yarn_orig_ctx, freq_base,
            freq_scale, cparams.yarn_ext_factor, cparams.yarn_attn_factor, cparams.yarn_beta_fast,
            cparams.yarn_beta_slow);
        on_tensor(tmp, "K_shifted", (int)il);
        // The rotation writes straight into the cache and nothing takes its result as input, so it
        // must be added to the graph explicitly.
        ggml_build_forward_expand(graph, tmp);
    }
}
