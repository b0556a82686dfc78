// The decode graphs of the architectures whose layers pair RMS norms with a
// gated SiLU feed-forward network: LLaMA (RoPE), Baichuan (RoPE for 7B,
// ALiBi for 13B) and Refact (ALiBi).
#include "graph.h"

namespace {

// How the layers of one of these graphs treat queries and keys.
struct layer_form {
    bool    rope;           // rotated by position; otherwise left as projected
    int64_t head_dim;       // row length of the query and key heads
    int64_t k_heads;        // heads of the key reshape
    float   max_alibi_bias; // > 0: the attention adds ALiBi biases by slot
    bool    keys_first;     // the key reshape is named before the query's
};

// The LLaMA-form layer stack over inpL: RMS norms, attention over the
// cache, a gated SiLU feed-forward network, residual adds.
ggml_tensor* build_layers(llm_build_context& b, ggml_cgraph* graph, ggml_tensor* inpL,
                          ggml_tensor* inp_pos, ggml_tensor* kq_scale, ggml_tensor* kq_mask,
                          const layer_form& form) {
    ggml_context* ctx = b.graph_ctx;
    const llm_tensor_callback& cb = b.on_tensor;

    auto rope = [&](ggml_tensor* x, int64_t n_heads) {
        return ggml_rope_custom(ctx, ggml_reshape_3d(ctx, x, form.head_dim, n_heads, b.n_tokens),
                                inp_pos, (int)form.head_dim, 0, 0, b.n_yarn_orig_ctx, b.freq_base,
                                b.freq_scale, b.yarn_ext_factor, b.yarn_attn_factor,
                                b.yarn_beta_fast, b.yarn_beta_slow);
    };
    auto heads = [&](ggml_tensor* x, int64_t n_heads) {
        return ggml_reshape_3d(ctx, x, form.head_dim, n_heads, b.n_tokens);
    };

    for (int il = 0; il < (int)b.n_layer; ++il) {
        const llama_layer& layer = b.model.layers[il];
        ggml_tensor* inpSA = inpL;

        ggml_tensor* cur = llm_graph_norm(ctx, inpL, b.hparams, layer.attn_norm, nullptr,
                                          LLM_NORM_KIND_RMS, cb, il);
        cb(cur, "attn_norm", il);

        ggml_tensor* Qcur = ggml_mul_mat(ctx, layer.attn_q, cur);
        cb(Qcur, "Qcur", il);
        ggml_tensor* Kcur = ggml_mul_mat(ctx, layer.attn_k, cur);
        cb(Kcur, "Kcur", il);
        ggml_tensor* Vcur = ggml_mul_mat(ctx, layer.attn_v, cur);
        cb(Vcur, "Vcur", il);

        if (form.rope) {
            Qcur = rope(Qcur, b.n_head);
            cb(Qcur, "Qcur", il);
            Kcur = rope(Kcur, form.k_heads);
            cb(Kcur, "Kcur", il);
        } else if (form.keys_first) {
            Kcur = heads(Kcur, form.k_heads);
            cb(Kcur, "Kcur", il);
            Qcur = heads(Qcur, b.n_head);
            cb(Qcur, "Qcur", il);
        } else {
            Qcur = heads(Qcur, b.n_head);
            cb(Qcur, "Qcur", il);
            Kcur = heads(Kcur, form.k_heads);
            cb(Kcur, "Kcur", il);
        }

        llm_graph_kv_store(ctx, b.hparams, b.kv_self, graph, Kcur, Vcur, b.n_ctx, b.n_tokens,
                           b.kv_head, cb, il);

        cur = llm_graph_attention(ctx, b.hparams, b.kv_self, layer.attn_output, nullptr, Qcur,
                                  kq_scale, kq_mask, b.n_ctx, b.n_tokens, b.n_kv,
                                  form.max_alibi_bias, cb, il);
        cb(cur, "kqv_out", il);

        ggml_tensor* ffn_inp = ggml_add(ctx, cur, inpSA);
        cb(ffn_inp, "ffn_inp", il);

        cur = llm_graph_norm(ctx, ffn_inp, b.hparams, layer.ffn_norm, nullptr, LLM_NORM_KIND_RMS,
                             cb, il);
        cb(cur, "ffn_norm", il);

        cur = llm_graph_ffn(ctx, cur, layer.ffn_up, nullptr, layer.ffn_gate, layer.ffn_down,
                            nullptr, LLM_FFN_ACT_SILU, LLM_FFN_GATE_PARALLEL, cb, il);
        cb(cur, "ffn_out", il);

        cur = ggml_add(ctx, cur, ffn_inp);
        cb(cur, "l_out", il);

        inpL = cur;
    }
    return inpL;
}

} // namespace

ggml_cgraph* llm_build_context::build_llama() {
    ggml_cgraph* graph = ggml_new_graph(graph_ctx);

    GGML_ASSERT(n_embd_head == hparams.n_rot);

    ggml_tensor* inpL     = build_inp_embd();
    ggml_tensor* inp_pos  = build_inp_pos();
    ggml_tensor* kq_scale = build_kq_scale();
    ggml_tensor* kq_mask  = build_kq_mask();

    if (do_k_shift) {
        llm_graph_k_shift(graph_ctx, hparams, cparams, kv_self, graph, LLM_ROPE_KIND_NORMAL, n_ctx,
                          (int)n_embd_head, freq_base, freq_scale, on_tensor);
    }

    const layer_form form = {true, n_embd_head, n_head_kv, -1.0f, false};
    ggml_tensor* cur = build_layers(*this, graph, inpL, inp_pos, kq_scale, kq_mask, form);
    return build_output(graph, cur, LLM_NORM_KIND_RMS);
}

ggml_cgraph* llm_build_context::build_baichuan() {
    ggml_cgraph* graph = ggml_new_graph(graph_ctx);

    // 7B rotates queries and keys; 13B leaves them and biases the scores
    const bool rope = model.type == MODEL_7B;

    ggml_tensor* inpL     = build_inp_embd();
    ggml_tensor* inp_pos  = build_inp_pos();
    ggml_tensor* kq_scale = build_kq_scale();
    ggml_tensor* kq_mask  = build_kq_mask();

    if (do_k_shift && rope) {
        llm_graph_k_shift(graph_ctx, hparams, cparams, kv_self, graph, LLM_ROPE_KIND_NORMAL, n_ctx,
                          (int)n_embd_head, freq_base, freq_scale, on_tensor);
    }

    // 13B keys take every head
    const layer_form form = rope ? layer_form{true, n_embd_head, n_head_kv, -1.0f, false}
                                 : layer_form{false, n_embd / n_head, n_head, 8.0f, false};
    ggml_tensor* cur = build_layers(*this, graph, inpL, inp_pos, kq_scale, kq_mask, form);
    return build_output(graph, cur, LLM_NORM_KIND_RMS);
}

ggml_cgraph* llm_build_context::build_refact() {
    ggml_cgraph* graph = ggml_new_graph(graph_ctx);

    ggml_tensor* inpL     = build_inp_embd();
    ggml_tensor* kq_scale = build_kq_scale();
    ggml_tensor* kq_mask  = build_kq_mask();

    const layer_form form = {false, n_embd_head, n_head_kv, 8.0f, true};
    ggml_tensor* cur = build_layers(*this, graph, inpL, nullptr, kq_scale, kq_mask, form);
    return build_output(graph, cur, LLM_NORM_KIND_RMS);
}
