// The decode graphs of the architectures whose layers pair RMS norms with a
// gated SiLU feed-forward network: LLaMA (RoPE), Baichuan (RoPE for 7B,
// ALiBi for 13B) and Refact (ALiBi).
#include "llama-impl.h"

namespace {

// How one layer's queries and keys get their positions.
enum class positions {
    rope,  // rotated by position
    alibi, // left as projected; attention adds a bias by slot
};

} // namespace

// One LLaMA-form layer stack over inpL. q_heads and k_heads are the head
// counts of the query and key reshapes.
static ggml_tensor* build_llama_layers(llm_build_context& b, ggml_cgraph* graph, ggml_tensor* inpL,
                                       ggml_tensor* inp_pos, ggml_tensor* kq_scale,
                                       ggml_tensor* kq_mask, positions form, int64_t head_dim,
                                       int64_t k_heads, float max_alibi_bias,
                                       bool keys_before_queries) {
    ggml_context* ctx = b.graph_ctx;
    const auto& cb = b.on_tensor;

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

        if (form == positions::rope) {
            Qcur = ggml_rope_custom(ctx, ggml_reshape_3d(ctx, Qcur, head_dim, b.n_head, b.n_tokens),
                                    inp_pos, (int)head_dim, 0, 0, b.n_yarn_orig_ctx, b.freq_base,
                                    b.freq_scale, b.yarn_ext_factor, b.yarn_attn_factor,
                                    b.yarn_beta_fast, b.yarn_beta_slow);
            cb(Qcur, "Qcur", il);
            Kcur = ggml_rope_custom(ctx, ggml_reshape_3d(ctx, Kcur, head_dim, k_heads, b.n_tokens),
                                    inp_pos, (int)head_dim, 0, 0, b.n_yarn_orig_ctx, b.freq_base,
                                    b.freq_scale, b.yarn_ext_factor, b.yarn_attn_factor,
                                    b.yarn_beta_fast, b.yarn_beta_slow);
            cb(Kcur, "Kcur", il);
        } else if (keys_before_queries) {
            Kcur = ggml_reshape_3d(ctx, Kcur, head_dim, k_heads, b.n_tokens);
            cb(Kcur, "Kcur", il);
            Qcur = ggml_reshape_3d(ctx, Qcur, head_dim, b.n_head, b.n_tokens);
            cb(Qcur, "Qcur", il);
        } else {
            Qcur = ggml_reshape_3d(ctx, Qcur, head_dim, b.n_head, b.n_tokens);
            cb(Qcur, "Qcur", il);
            Kcur = ggml_reshape_3d(ctx, Kcur, head_dim, k_heads, b.n_tokens);
            cb(Kcur, "Kcur", il);
        }

        llm_graph_kv_store(ctx, b.hparams, b.kv_self, graph, Kcur, Vcur, b.n_ctx, b.n_tokens,
                           b.kv_head, cb, il);

        cur = llm_graph_attention(ctx, b.hparams, b.kv_self, layer.attn_output, nullptr, Qcur,
                                  kq_scale, kq_mask, b.n_ctx, b.n_tokens, b.n_kv, max_alibi_bias,
                                  cb, il);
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

    ggml_tensor* cur = build_llama_layers(*this, graph, inpL, inp_pos, kq_scale, kq_mask,
                                          positions::rope, n_embd_head, n_head_kv, -1.0f, false);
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

    ggml_tensor* cur =
        rope ? build_llama_layers(*this, graph, inpL, inp_pos, kq_scale, kq_mask, positions::rope,
                                  n_embd_head, n_head_kv, -1.0f, false)
             : build_llama_layers(*this, graph, inpL, inp_pos, kq_scale, kq_mask,
                                  positions::alibi, n_embd / n_head, n_head, 8.0f, false);
    return build_output(graph, cur, LLM_NORM_KIND_RMS);
}

ggml_cgraph* llm_build_context::build_refact() {
    ggml_cgraph* graph = ggml_new_graph(graph_ctx);

    ggml_tensor* inpL     = build_inp_embd();
    ggml_tensor* kq_scale = build_kq_scale();
    ggml_tensor* kq_mask  = build_kq_mask();

    ggml_tensor* cur = build_llama_layers(*this, graph, inpL, nullptr, kq_scale, kq_mask,
                                          positions::alibi, n_embd_head, n_head_kv, 8.0f, true);
    return build_output(graph, cur, LLM_NORM_KIND_RMS);
}
