// The decode graphs of the architectures that project queries, keys and
// values with one fused matrix and use layer norms: Falcon (NeoX RoPE,
// feed-forward beside attention), StarCoder (learned positions), Bloom
// (normalised embeddings, ALiBi), MPT (ALiBi, optional clamp of the fused
// projection) and Persimmon (heads interleaved in the projection, per-head
// q/k norms, rotation of half of each head); Persimmon's load-time check.
#include "graph.h"

#include <stdexcept>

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

// ---------------------------------------------------------------------------
// Persimmon

namespace {

// The values of one head the q/k norm tensors hold (their file shape).
const uint32_t k_persimmon_head = 64;

} // namespace

void llama_graph_check_persimmon(const llama_hparams& hp) {
    // the reshape into [head, q/k/v, head, token] needs three whole heads
    // per query head, and the q/k norms one head's values
    if (hp.n_head_kv != hp.n_head) {
        throw std::runtime_error(format(
            "persimmon: n_head_kv %u differs from n_head %u (the fused projection holds a key "
            "and a value head per query head)",
            hp.n_head_kv, hp.n_head));
    }
    if (hp.n_embd != (uint64_t)k_persimmon_head * hp.n_head) {
        throw std::runtime_error(format(
            "persimmon: n_embd %u is not n_head %u heads of %u (the size of the q/k norms)",
            hp.n_embd, hp.n_head, k_persimmon_head));
    }
}

ggml_cgraph* llm_build_context::build_persimmon() {
    ggml_cgraph* graph = ggml_new_graph(graph_ctx);
    ggml_context* ctx = graph_ctx;
    const llm_tensor_callback& cb = on_tensor;

    // the rotated half of each head
    const int64_t n_rot = n_embd_head / 2;

    ggml_tensor* inpL     = build_inp_embd();
    ggml_tensor* inp_pos  = build_inp_pos();
    ggml_tensor* kq_scale = build_kq_scale();
    ggml_tensor* kq_mask  = build_kq_mask();

    if (do_k_shift) {
        // the cached keys hold each head as [rotated half, unrotated half]
        llm_graph_k_shift(ctx, hparams, cparams, kv_self, graph, LLM_ROPE_KIND_NEOX, n_ctx,
                          (int)n_rot, freq_base, freq_scale, on_tensor);
    }

    const int neox = 2 * LLM_ROPE_KIND_NEOX;
    // [a, b, c] -> [c, b, a], contiguous
    auto swap_02 = [&](ggml_tensor* x) { return ggml_cont(ctx, ggml_permute(ctx, x, 2, 1, 0, 3)); };

    for (int il = 0; il < (int)n_layer; ++il) {
        const llama_layer& layer = model.layers[il];

        ggml_tensor* cur = llm_graph_norm(ctx, inpL, hparams, layer.attn_norm, layer.attn_norm_b,
                                          LLM_NORM_KIND_LAYER, cb, il);
        cb(cur, "attn_norm", il);

        cur = ggml_mul_mat(ctx, layer.attn_qkv, cur);
        cb(cur, "wqkv", il);
        cur = ggml_add(ctx, cur, layer.attn_qkv_b);
        cb(cur, "bqkv", il);

        // the load refuses grouped heads (llama_graph_check_persimmon)
        GGML_ASSERT(n_head_kv == n_head);

        // per token and head: the head's query, key and value
        ggml_tensor* tmpqkv = ggml_reshape_4d(ctx, cur, n_embd_head, 3, n_head, n_tokens);
        cb(tmpqkv, "tmpqkv", il);
        // [n_embd_head, n_head, n_tokens, 3]: every query, then every key,
        // then every value
        tmpqkv = ggml_cont(ctx, ggml_permute(ctx, tmpqkv, 0, 3, 1, 2));
        cb(tmpqkv, "tmpqkv", il);

        const size_t es      = ggml_element_size(tmpqkv);
        const size_t nb_head = es * n_embd_head;
        const size_t nb_tok  = es * n_embd_head * n_head;
        const size_t nb_part = es * n_embd_head * n_head * n_tokens;

        ggml_tensor* tmpq =
            ggml_view_3d(ctx, tmpqkv, n_embd_head, n_head, n_tokens, nb_head, nb_tok, 0);
        cb(tmpq, "tmpq", il);
        ggml_tensor* tmpk =
            ggml_view_3d(ctx, tmpqkv, n_embd_head, n_head, n_tokens, nb_head, nb_tok, nb_part);
        cb(tmpk, "tmpk", il);

        // each head's values normalised on their own
        tmpq = llm_graph_norm(ctx, tmpq, hparams, layer.attn_q_norm, layer.attn_q_norm_b,
                              LLM_NORM_KIND_LAYER, cb, il);
        cb(tmpq, "tmpq", il);
        tmpk = llm_graph_norm(ctx, tmpk, hparams, layer.attn_k_norm, layer.attn_k_norm_b,
                              LLM_NORM_KIND_LAYER, cb, il);
        cb(tmpk, "tmpk", il);

        // the first n_rot values of every head rotate, the rest pass
        const size_t es_q = ggml_element_size(tmpq);
        const size_t es_k = ggml_element_size(tmpk);
        ggml_tensor* qrot = ggml_view_3d(ctx, tmpq, n_rot, n_head, n_tokens, es_q * n_embd_head,
                                         es_q * n_embd_head * n_head, 0);
        cb(qrot, "qrot", il);
        ggml_tensor* krot = ggml_view_3d(ctx, tmpk, n_rot, n_head, n_tokens, es_k * n_embd_head,
                                         es_k * n_embd_head * n_head, 0);
        cb(krot, "krot", il);
        ggml_tensor* qpass = ggml_view_3d(ctx, tmpq, n_rot, n_head, n_tokens, es_q * n_embd_head,
                                          es_q * n_embd_head * n_head, es_q * n_rot);
        cb(qpass, "qpass", il);
        ggml_tensor* kpass = ggml_view_3d(ctx, tmpk, n_rot, n_head, n_tokens, es_k * n_embd_head,
                                          es_k * n_embd_head * n_head, es_k * n_rot);
        cb(kpass, "kpass", il);

        ggml_tensor* qrotated = rope(*this, qrot, inp_pos, (int)n_rot, neox);
        cb(qrotated, "qrotated", il);
        ggml_tensor* krotated = rope(*this, krot, inp_pos, (int)n_rot, neox);
        cb(krotated, "krotated", il);

        // joined along the third dimension: [n_tokens, n_head, n_rot]
        // halves, the rotated one first
        qrotated = swap_02(qrotated);
        cb(qrotated, "qrotated", il);
        krotated = swap_02(krotated);
        cb(krotated, "krotated", il);
        qpass = swap_02(qpass);
        cb(qpass, "qpass", il);
        kpass = swap_02(kpass);
        cb(kpass, "kpass", il);

        ggml_tensor* Qcur = ggml_concat(ctx, qrotated, qpass);
        cb(Qcur, "Qcur", il);
        ggml_tensor* Kcur = ggml_concat(ctx, krotated, kpass);
        cb(Kcur, "Kcur", il);

        // back to [n_embd_head, n_head, n_tokens], the order of the cache
        ggml_tensor* Q = swap_02(Qcur);
        cb(Q, "Q", il);
        Kcur = swap_02(Kcur);
        cb(Kcur, "Kcur", il);

        ggml_tensor* Vcur = ggml_view_3d(ctx, tmpqkv, n_embd_head, n_head, n_tokens, nb_head,
                                         nb_tok, 2 * nb_part);
        cb(Vcur, "Vcur", il);

        llm_graph_kv_store(ctx, hparams, kv_self, graph, Kcur, Vcur, n_ctx, n_tokens, kv_head, cb,
                           il);

        cur = llm_graph_attention(ctx, hparams, kv_self, layer.attn_output, layer.attn_output_b, Q,
                                  kq_scale, kq_mask, n_ctx, n_tokens, n_kv, -1.0f, cb, il);
        cb(cur, "kqv_out", il);

        ggml_tensor* ffn_inp = ggml_add(ctx, inpL, cur);
        cb(ffn_inp, "ffn_inp", il);

        cur = llm_graph_norm(ctx, ffn_inp, hparams, layer.ffn_norm, layer.ffn_norm_b,
                             LLM_NORM_KIND_LAYER, cb, il);
        cb(cur, "ffn_norm", il);

        cur = llm_graph_ffn(ctx, cur, layer.ffn_up, layer.ffn_up_b, nullptr, layer.ffn_down,
                            layer.ffn_down_b, LLM_FFN_ACT_RELU_SQR, LLM_FFN_GATE_SEQUENTIAL, cb,
                            il);
        cb(cur, "ffn_out", il);

        cur = ggml_add(ctx, cur, ffn_inp);
        cb(cur, "l_out", il);

        inpL = cur;
    }
    return build_output(graph, inpL, LLM_NORM_KIND_LAYER);
}
