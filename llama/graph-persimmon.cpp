// The decode graph of Persimmon: one fused projection with queries, keys
// and values interleaved per head, layer norms over each query and key
// head, NeoX rotation of the first half of every head only, and a
// squared-relu feed-forward network. Also the shape check its loads run.
#include "llama-impl.h"

#include <stdexcept>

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
    auto rope = [&](ggml_tensor* x) {
        return ggml_rope_custom(ctx, x, inp_pos, (int)n_rot, neox, 0, n_yarn_orig_ctx, freq_base,
                                freq_scale, yarn_ext_factor, yarn_attn_factor, yarn_beta_fast,
                                yarn_beta_slow);
    };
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

        ggml_tensor* qrotated = rope(qrot);
        cb(qrotated, "qrotated", il);
        ggml_tensor* krotated = rope(krot);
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
