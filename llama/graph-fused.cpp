// The decode graphs of the architectures that project queries, keys and
// values with one fused matrix and use layer norms with a GELU feed-forward
// network: Falcon (NeoX RoPE, feed-forward beside attention), StarCoder
// (learned positions), Bloom (normalised embeddings, ALiBi) and MPT (ALiBi,
// optional clamp of the fused projection).
#include "llama-impl.h"

namespace {

struct qkv_parts {
    ggml_tensor* q; // [n_embd, n_tokens]
    ggml_tensor* k; // [n_embd_gqa, n_tokens]
    ggml_tensor* v; // [n_embd_gqa, n_tokens]
};

// Splits the fused product, whose token rows hold n_embd query values, then
// n_embd_gqa key values, then n_embd_gqa value values, into three
// contiguous tensors.
qkv_parts split_qkv(llm_build_context& b, ggml_tensor* cur, int il) {
    ggml_context* ctx = b.graph_ctx;
    const size_t  row = cur->nb[1];
    const size_t  es  = sizeof(float);

    qkv_parts p;
    p.q = ggml_cont(ctx, ggml_view_2d(ctx, cur, b.n_embd, b.n_tokens, row, 0));
    p.k = ggml_cont(ctx, ggml_view_2d(ctx, cur, b.n_embd_gqa, b.n_tokens, row, es * b.n_embd));
    p.v = ggml_cont(ctx, ggml_view_2d(ctx, cur, b.n_embd_gqa, b.n_tokens, row,
                                      es * (b.n_embd + b.n_embd_gqa)));
    b.on_tensor(p.q, "Qcur", il);
    b.on_tensor(p.k, "Kcur", il);
    b.on_tensor(p.v, "Vcur", il);
    return p;
}

// The rotation of the builders: positions from inp_pos, the context's
// frequencies and YaRN settings, no GLM context length.
ggml_tensor* rope(llm_build_context& b, ggml_tensor* x, ggml_tensor* inp_pos, int n_dims,
                  int mode) {
    return ggml_rope_custom(b.graph_ctx, x, inp_pos, n_dims, mode, 0, b.n_yarn_orig_ctx,
                            b.freq_base, b.freq_scale, b.yarn_ext_factor, b.yarn_attn_factor,
                            b.yarn_beta_fast, b.yarn_beta_slow);
}

// How the StarCoder-form layers differ between the three architectures
// that share them.
struct fused_form {
    float max_alibi_bias; // > 0: ALiBi biases by slot
    float clamp_kqv;      // > 0: the fused product is clamped to [-c, c]
};

// The StarCoder-form layer stack over inpL (StarCoder, Bloom, MPT): layer
// norms before attention and before a GELU feed-forward network, two
// residual adds, unrotated keys stored as split. Biases absent from the
// model (MPT) are skipped.
ggml_tensor* build_fused_layers(llm_build_context& b, ggml_cgraph* graph, ggml_tensor* inpL,
                                ggml_tensor* kq_scale, ggml_tensor* kq_mask,
                                const fused_form& form) {
    ggml_context* ctx = b.graph_ctx;
    const llm_tensor_callback& cb = b.on_tensor;

    for (int il = 0; il < (int)b.n_layer; ++il) {
        const llama_layer& layer = b.model.layers[il];

        ggml_tensor* cur = llm_graph_norm(ctx, inpL, b.hparams, layer.attn_norm,
                                          layer.attn_norm_b, LLM_NORM_KIND_LAYER, cb, il);
        cb(cur, "attn_norm", il);

        cur = ggml_mul_mat(ctx, layer.attn_qkv, cur);
        cb(cur, "wqkv", il);
        if (layer.attn_qkv_b != nullptr) {
            cur = ggml_add(ctx, cur, layer.attn_qkv_b);
            cb(cur, "bqkv", il);
        }
        if (form.clamp_kqv > 0.0f) {
            cur = ggml_clamp(ctx, cur, -form.clamp_kqv, form.clamp_kqv);
            cb(cur, "wqkv_clamped", il);
        }

        const qkv_parts p = split_qkv(b, cur, il);
        // the keys go to the cache as split: rows of n_embd_gqa
        ggml_tensor* Qcur = ggml_reshape_3d(ctx, p.q, b.n_embd_head, b.n_head, b.n_tokens);

        llm_graph_kv_store(ctx, b.hparams, b.kv_self, graph, p.k, p.v, b.n_ctx, b.n_tokens,
                           b.kv_head, cb, il);

        cur = llm_graph_attention(ctx, b.hparams, b.kv_self, layer.attn_output,
                                  layer.attn_output_b, Qcur, kq_scale, kq_mask, b.n_ctx,
                                  b.n_tokens, b.n_kv, form.max_alibi_bias, cb, il);
        cb(cur, "kqv_out", il);

        ggml_tensor* ffn_inp = ggml_add(ctx, cur, inpL);
        cb(ffn_inp, "ffn_inp", il);

        cur = llm_graph_norm(ctx, ffn_inp, b.hparams, layer.ffn_norm, layer.ffn_norm_b,
                             LLM_NORM_KIND_LAYER, cb, il);
        cb(cur, "ffn_norm", il);

        cur = llm_graph_ffn(ctx, cur, layer.ffn_up, layer.ffn_up_b, nullptr, layer.ffn_down,
                            layer.ffn_down_b, LLM_FFN_ACT_GELU, LLM_FFN_GATE_SEQUENTIAL, cb, il);
        cb(cur, "ffn_out", il);

        cur = ggml_add(ctx, cur, ffn_inp);
        cb(cur, "l_out", il);

        inpL = cur;
    }
    return inpL;
}

} // namespace

ggml_cgraph* llm_build_context::build_falcon() {
    ggml_cgraph* graph = ggml_new_graph(graph_ctx);
    const llm_tensor_callback& cb = on_tensor;

    ggml_tensor* inpL     = build_inp_embd();
    ggml_tensor* inp_pos  = build_inp_pos();
    ggml_tensor* kq_scale = build_kq_scale();
    ggml_tensor* kq_mask  = build_kq_mask();

    if (do_k_shift) {
        llm_graph_k_shift(graph_ctx, hparams, cparams, kv_self, graph, LLM_ROPE_KIND_NEOX, n_ctx,
                          (int)n_embd_head, freq_base, freq_scale, on_tensor);
    }

    const int neox = 2 * LLM_ROPE_KIND_NEOX;
    for (int il = 0; il < (int)n_layer; ++il) {
        const llama_layer& layer = model.layers[il];

        ggml_tensor* attn_norm = llm_graph_norm(graph_ctx, inpL, hparams, layer.attn_norm,
                                                layer.attn_norm_b, LLM_NORM_KIND_LAYER, cb, il);
        cb(attn_norm, "attn_norm", il);

        // models with a second attention norm project from it; the
        // feed-forward network always reads the first
        ggml_tensor* qkv_in = attn_norm;
        if (layer.attn_norm_2 != nullptr) {
            qkv_in = llm_graph_norm(graph_ctx, inpL, hparams, layer.attn_norm_2,
                                    layer.attn_norm_2_b, LLM_NORM_KIND_LAYER, cb, il);
            cb(qkv_in, "attn_norm_2", il);
        }

        ggml_tensor* cur = ggml_mul_mat(graph_ctx, layer.attn_qkv, qkv_in);
        cb(cur, "wqkv", il);

        const qkv_parts p = split_qkv(*this, cur, il);
        ggml_tensor* Qcur = ggml_reshape_3d(graph_ctx, p.q, n_embd_head, n_head, n_tokens);
        ggml_tensor* Kcur = ggml_reshape_3d(graph_ctx, p.k, n_embd_head, n_head_kv, n_tokens);

        Qcur = rope(*this, Qcur, inp_pos, (int)n_embd_head, neox);
        cb(Qcur, "Qcur", il);
        Kcur = rope(*this, Kcur, inp_pos, (int)n_embd_head, neox);
        cb(Kcur, "Kcur", il);

        llm_graph_kv_store(graph_ctx, hparams, kv_self, graph, Kcur, p.v, n_ctx, n_tokens, kv_head,
                           cb, il);

        ggml_tensor* attn_out =
            llm_graph_attention(graph_ctx, hparams, kv_self, layer.attn_output, nullptr, Qcur,
                                kq_scale, kq_mask, n_ctx, n_tokens, n_kv, -1.0f, cb, il);
        cb(attn_out, "kqv_out", il);

        // the feed-forward network runs beside attention, from the same norm
        cur = llm_graph_ffn(graph_ctx, attn_norm, layer.ffn_up, nullptr, nullptr, layer.ffn_down,
                            nullptr, LLM_FFN_ACT_GELU, LLM_FFN_GATE_SEQUENTIAL, cb, il);
        cb(cur, "ffn_out", il);

        cur = ggml_add(graph_ctx, cur, attn_out);
        cb(cur, "l_out", il);
        cur = ggml_add(graph_ctx, cur, inpL);
        cb(cur, "l_out", il);

        inpL = cur;
    }
    return build_output(graph, inpL, LLM_NORM_KIND_LAYER);
}

ggml_cgraph* llm_build_context::build_starcoder() {
    ggml_cgraph* graph = ggml_new_graph(graph_ctx);

    ggml_tensor* inpL     = build_inp_embd();
    ggml_tensor* inp_pos  = build_inp_pos();
    ggml_tensor* kq_scale = build_kq_scale();
    ggml_tensor* kq_mask  = build_kq_mask();

    // learned positions: a row of the table per position, added once
    ggml_tensor* pos = ggml_get_rows(graph_ctx, model.position_embd, inp_pos);
    on_tensor(pos, "pos_embd", -1);
    inpL = ggml_add(graph_ctx, inpL, pos);
    on_tensor(inpL, "inpL", -1);

    const fused_form form = {-1.0f, 0.0f};
    ggml_tensor* cur = build_fused_layers(*this, graph, inpL, kq_scale, kq_mask, form);
    return build_output(graph, cur, LLM_NORM_KIND_LAYER);
}

ggml_cgraph* llm_build_context::build_bloom() {
    ggml_cgraph* graph = ggml_new_graph(graph_ctx);

    ggml_tensor* inpL     = build_inp_embd();
    ggml_tensor* kq_scale = build_kq_scale();
    ggml_tensor* kq_mask  = build_kq_mask();

    inpL = llm_graph_norm(graph_ctx, inpL, hparams, model.token_embd_norm, model.token_embd_norm_b,
                          LLM_NORM_KIND_LAYER, on_tensor, -1);
    on_tensor(inpL, "inp_norm", -1);

    const fused_form form = {8.0f, 0.0f};
    ggml_tensor* cur = build_fused_layers(*this, graph, inpL, kq_scale, kq_mask, form);
    return build_output(graph, cur, LLM_NORM_KIND_LAYER);
}

ggml_cgraph* llm_build_context::build_mpt() {
    ggml_cgraph* graph = ggml_new_graph(graph_ctx);

    ggml_tensor* inpL     = build_inp_embd();
    ggml_tensor* kq_scale = build_kq_scale();
    ggml_tensor* kq_mask  = build_kq_mask();

    // a bias of 0 or below takes no ALiBi node, a clamp of 0 no clamp
    const fused_form form = {hparams.f_max_alibi_bias, hparams.f_clamp_kqv};
    ggml_tensor* cur = build_fused_layers(*this, graph, inpL, kq_scale, kq_mask, form);
    return build_output(graph, cur, LLM_NORM_KIND_LAYER);
}
