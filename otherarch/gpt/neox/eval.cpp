// The GPT-NeoX evaluations of the two generations: one graph, written once
// per tensor library, over the process-wide working buffer. Each head's
// queries, keys and values sit side by side in the fused projection; both
// are rotated in NeoX mode over their first n_rot values; keys are cached
// per position, values transposed per layer; par_res picks the parallel or
// the sequential residual on every call.
#include "neox-impl.h"

#include "otherarch/gpt/eval-support.h"

#include <cmath>
#include <cstring>

namespace {

// Each evaluation turns token ids into rows, sends them through the layers and the final norm, and
// multiplies by embed_out to get the last token's logits. The model's caches carry state between
// calls: a call writes positions from n_past on and reads everything before them, so tokens must
// be fed in order. Working buffers are static, so calls to the same evaluation must not overlap.
// The loader checks the layer count against gpt_neox_graph_nodes, so a change to either graph or
// to gpt_neox_ff must be counted there too.
constexpr int k_rope_neox = 2;

// One over the square root of the head width, which keeps the dot products from growing with it.
// With n_embd 6144 and 64 heads the width is 96 and the factor about 0.102.
float attention_scale(const gpt_neox_hparams& hp) {
    return 1.0f / sqrtf((float)hp.n_embd / (float)hp.n_head);
}

} // namespace

// Counted from the graphs below; outside the layers, the token rows, the
// final norm and the head.
gpt_graph_nodes gpt_neox_graph_nodes() { return {51, 7}; }

// Normalises its own input, widens it to 4 x n_embd, applies GELU and narrows it again. The
// residual is not added here: the caller does that, because the parallel and sequential forms add
// different tensors.
ggml_v2_tensor* gpt_neox_ff(const gpt_neox_layer_v2& layer, ggml_v2_context* ctx, ggml_v2_tensor* x) {
    ggml_v2_tensor* cur = ggml_v2_norm(ctx, x);
    cur = ggml_v2_add(ctx, ggml_v2_mul(ctx, ggml_v2_repeat(ctx, layer.post_attn_norm_weight, cur), cur),
                      ggml_v2_repeat(ctx, layer.post_attn_norm_bias, cur));
    cur = ggml_v2_mul_mat(ctx, layer.ff_up_weight, cur);
    cur = ggml_v2_gelu(ctx, ggml_v2_add(ctx, ggml_v2_repeat(ctx, layer.ff_up_bias, cur), cur));
    cur = ggml_v2_mul_mat(ctx, layer.ff_down_weight, cur);
    return ggml_v2_add(ctx, ggml_v2_repeat(ctx, layer.ff_down_bias, cur), cur);
}

// Same steps as the overload above, with the norm's epsilon passed explicitly; it matches the eps
// used in gpt_neox_eval. The operations are not in place, so x stays intact for the caller's
// residual sum.
ggml_tensor* gpt_neox_ff(const gpt_neox_layer& layer, ggml_context* ctx, ggml_tensor* x) {
    ggml_tensor* cur = ggml_norm(ctx, x, 1e-5f);
    cur = ggml_add(ctx, ggml_mul(ctx, ggml_repeat(ctx, layer.post_attn_norm_weight, cur), cur),
                   ggml_repeat(ctx, layer.post_attn_norm_bias, cur));
    cur = ggml_mul_mat(ctx, layer.ff_up_weight, cur);
    cur = ggml_gelu(ctx, ggml_add(ctx, ggml_repeat(ctx, layer.ff_up_bias, cur), cur));
    cur = ggml_mul_mat(ctx, layer.ff_down_weight, cur);
    return ggml_add(ctx, ggml_repeat(ctx, layer.ff_down_bias, cur), cur);
}

// Fails before building a graph when the arguments are refused or the buffer cannot grow. On
// success embd_w holds logits for the last token alone, whatever the batch size.
bool gpt_neox_v2_eval(const gpt_neox_v2_model& model, int n_threads, int n_past,
                      const std::vector<int32_t>& embd_inp, std::vector<float>& embd_w,
                      size_t& mem_per_token) {
    const gpt_neox_hparams& hp = model.hparams;
    if (!gpt_eval_args_ok(__func__, n_past, embd_inp, hp.n_vocab, hp.n_ctx)) return false;
    static gpt_work_buffer buf;
    const int N = (int)embd_inp.size();
    if (!buf.reserve(k_gpt_growth_neox_v2, mem_per_token, (size_t)N, __func__)) return false;

    const int64_t n = hp.n_embd, T = hp.n_ctx, H = hp.n_head, d = n / H;
    ggml_v2_context* ctx0 = ggml_v2_init({buf.size, buf.data, false});
    if (ctx0 == nullptr) return false;
    static ggml_v2_cgraph gf;
    // The graph object outlives the call, so it must be emptied: its old nodes point into a buffer
    // that is now being reused. The thread count travels in the graph in this library.
    gf = {};
    gf.n_threads = n_threads;

    ggml_v2_tensor* ids = ggml_v2_new_tensor_1d(ctx0, GGML_V2_TYPE_I32, N);
    memcpy(ids->data, embd_inp.data(), sizeof(int32_t) * (size_t)N);
    ggml_v2_tensor* x = ggml_v2_get_rows(ctx0, model.embed_in, ids);
    const size_t es = ggml_v2_element_size(model.memory_k);
    const size_t fs = sizeof(float);

    for (int il = 0; il < hp.n_layer; ++il) {
        const gpt_neox_layer_v2& layer = model.layers[(size_t)il];
        ggml_v2_tensor* cur = ggml_v2_norm(ctx0, x);
        cur = ggml_v2_add(ctx0, ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, layer.input_norm_weight, cur), cur),
                          ggml_v2_repeat(ctx0, layer.input_norm_bias, cur));
        cur = ggml_v2_mul_mat(ctx0, layer.qkv_weight, cur);
        cur = ggml_v2_add(ctx0, ggml_v2_repeat(ctx0, layer.qkv_bias, cur), cur);

        // A fused row is laid out head by head, each with d query, d key and d value floats, so
        // the step between heads is a row divided by H. For 6144 wide and 64 heads a row is 73728
        // bytes, a head 1152, and part(1) starts 384 bytes in. ggml_v2_cont gives each part its
        // own contiguous memory, which the in-place rotation and the later reshape of V rely on.
        auto part = [&](int64_t at) {
            return ggml_v2_cont(ctx0, ggml_v2_view_3d(ctx0, cur, d, H, N, cur->nb[1] / H, cur->nb[1],
                                                      fs * (size_t)d * (size_t)at));
        };
        ggml_v2_tensor* Q = ggml_v2_rope_inplace(ctx0, part(0), n_past, hp.n_rot, k_rope_neox);
        // Keys are rotated by their absolute position before they are cached, so later calls use
        // the stored ones without rotating them again.
        ggml_v2_tensor* K = ggml_v2_rope_inplace(ctx0, part(1), n_past, hp.n_rot, k_rope_neox);
        ggml_v2_tensor* V = part(2);
        {
            ggml_v2_tensor* k = ggml_v2_view_1d(ctx0, model.memory_k, N * n, es * (size_t)n * ((size_t)il * T + n_past));
            // The value cache keeps one row of n_ctx positions per channel, and a batch fills a
            // strip N wide across all n rows. In layer 0 with n_ctx 2048, channel 2 at position 5
            // is element 2 x 2048 + 5 = 4101.
            ggml_v2_tensor* v = ggml_v2_view_2d(ctx0, model.memory_v, N, n, es * (size_t)T,
                                                es * ((size_t)il * T * n + n_past));
            // Both copies are queued before the cache views below are used. Those views do not
            // depend on the copies, so the order of insertion is what makes the new positions
            // visible to this batch.
            ggml_v2_build_forward_expand(&gf, ggml_v2_cpy(ctx0, K, k));
            ggml_v2_build_forward_expand(
                &gf, ggml_v2_cpy(ctx0, ggml_v2_transpose(ctx0, ggml_v2_reshape_2d(ctx0, V, n, N)), v));
        }
        ggml_v2_tensor* Kc = ggml_v2_permute(
            ctx0,
            ggml_v2_reshape_3d(ctx0,
                               ggml_v2_view_1d(ctx0, model.memory_k, (n_past + N) * n, es * (size_t)il * T * n),
                               d, H, n_past + N),
            0, 2, 1, 3);
        // Both sides are permuted to put the head last, so the product holds one score table per
        // head: n_past + N keys along the row, N queries down.
        ggml_v2_tensor* KQ = ggml_v2_mul_mat(ctx0, Kc, ggml_v2_permute(ctx0, Q, 0, 2, 1, 3));
        KQ = ggml_v2_scale_inplace(ctx0, KQ, ggml_v2_new_f32(ctx0, attention_scale(hp)));
        KQ = ggml_v2_soft_max_inplace(ctx0, ggml_v2_diag_mask_inf_inplace(ctx0, KQ, n_past));
        // Because values are stored transposed, a plain view with strides of T and T x d already
        // has the shape the product needs, and no copy is made as in mpt_eval.
        ggml_v2_tensor* Vc = ggml_v2_view_3d(ctx0, model.memory_v, n_past + N, d, H, es * (size_t)T,
                                             es * (size_t)T * d, es * (size_t)il * T * n);
        // Moves the head axis back beside the head width and copies into n by N, which joins the
        // heads of a token into one row again.
        cur = ggml_v2_cpy(ctx0, ggml_v2_permute(ctx0, ggml_v2_mul_mat(ctx0, Vc, KQ), 0, 2, 1, 3),
                          ggml_v2_new_tensor_2d(ctx0, GGML_V2_TYPE_F32, n, N));
        ggml_v2_tensor* attn = ggml_v2_mul_mat(ctx0, layer.attn_dense_weight, cur);
        attn = ggml_v2_add(ctx0, ggml_v2_repeat(ctx0, layer.attn_dense_bias, attn), attn);

        // The parallel form computes x + attn + ff(x), with the feed-forward part seeing the
        // layer's input. The sequential form first makes a = x + attn and then a + ff(a). Using
        // the wrong form gives wrong logits without any error.
        if (hp.par_res != 0) {
            x = ggml_v2_add(ctx0, ggml_v2_add(ctx0, gpt_neox_ff(layer, ctx0, x), attn), x);
        } else {
            ggml_v2_tensor* after_attn = ggml_v2_add(ctx0, attn, x);
            x = ggml_v2_add(ctx0, gpt_neox_ff(layer, ctx0, after_attn), after_attn);
        }
    }

    x = ggml_v2_norm(ctx0, x);
    x = ggml_v2_add(ctx0, ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, model.final_norm_weight, x), x),
                    ggml_v2_repeat(ctx0, model.final_norm_bias, x));
    ggml_v2_tensor* logits = ggml_v2_mul_mat(ctx0, model.embed_out, x);

    ggml_v2_build_forward_expand(&gf, logits);
    ggml_v2_graph_compute(ctx0, &gf);

    // The logits must be copied out before the buffer is used again, as they lie inside it.
    gpt_last_logits((const float*)logits->data, hp.n_vocab, (size_t)N, embd_w);
    if (mem_per_token == 0) mem_per_token = ggml_v2_used_mem(ctx0) / (size_t)N;
    ggml_v2_free(ctx0);
    return true;
}

// Same graph as gpt_neox_v2_eval, with explicit position tensors, configurable rotation and
// optional scratch buffers. Changes to the cache layout must be made to its writes and reads
// together.
bool gpt_neox_eval(const gpt_neox_model& model, int n_threads, int n_past, const std::vector<int32_t>& embd_inp,
                   std::vector<float>& embd_w, size_t& mem_per_token, bool use_scratch) {
    const gpt_neox_hparams& hp = model.hparams;
    if (!gpt_eval_args_ok(__func__, n_past, embd_inp, hp.n_vocab, hp.n_ctx)) return false;
    static gpt_work_buffer buf;
    static gpt_scratch_pair scratch;
    const int N = (int)embd_inp.size();
    if (use_scratch &&
        !scratch.reserve(gpt2_scr0_bytes(hp.n_ctx, hp.n_embd), gpt2_scr1_bytes(hp.n_embd), __func__)) {
        return false;
    }
    if (!buf.reserve(k_gpt_growth_neox_current, mem_per_token, (size_t)N, __func__)) return false;

    const int64_t n = hp.n_embd, T = hp.n_ctx, H = hp.n_head, d = n / H;
    ggml_context* ctx0 = ggml_init({buf.size, buf.data, false});
    if (ctx0 == nullptr) return false;
    // This graph is allocated inside ctx0, so it starts empty on each call and needs no reset.
    ggml_cgraph* gf = ggml_new_graph(ctx0);

    ggml_tensor* ids = ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, N);
    memcpy(ids->data, embd_inp.data(), sizeof(int32_t) * (size_t)N);
    ggml_tensor* x = ggml_get_rows(ctx0, model.embed_in, ids);
    const size_t es = ggml_element_size(model.memory_k);
    const size_t fs = sizeof(float);
    const float  eps = 1e-5f;

    for (int il = 0; il < hp.n_layer; ++il) {
        const gpt_neox_layer& layer = model.layers[(size_t)il];
        if (use_scratch) scratch.use0(ctx0);

        ggml_tensor* positions = ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, N);
        // These numbers are written while the graph is built, not when it runs, so their memory
        // must not be taken by another node before the layer's rotations are done. Keep the tensor
        // directly after use0, ahead of the layer's other tensors. With n_past 5 and three tokens
        // it holds 5, 6, 7.
        for (int i = 0; i < N; ++i) ((int32_t*)positions->data)[i] = n_past + i;

        ggml_tensor* cur = ggml_norm(ctx0, x, eps);
        cur = ggml_add(ctx0, ggml_mul(ctx0, ggml_repeat(ctx0, layer.input_norm_weight, cur), cur),
                       ggml_repeat(ctx0, layer.input_norm_bias, cur));
        cur = ggml_mul_mat(ctx0, layer.qkv_weight, cur);
        cur = ggml_add(ctx0, ggml_repeat(ctx0, layer.qkv_bias, cur), cur);

        auto part = [&](int64_t at) {
            return ggml_cont(ctx0, ggml_view_3d(ctx0, cur, d, H, N, cur->nb[1] / H, cur->nb[1],
                                                fs * (size_t)d * (size_t)at));
        };
        // Queries and keys must go through the same rotation, or their products lose the relative
        // position. Changing rope_freq_base or rope_freq_scale while cached keys are in use would
        // mix two rotations.
        auto rotate = [&](ggml_tensor* t) {
            return ggml_rope_custom_inplace(ctx0, t, positions, hp.n_rot, k_rope_neox, (int)T, 0,
                                            hp.rope_freq_base, hp.rope_freq_scale, 0.0f, 1.0f, 32.0f, 1.0f);
        };
        ggml_tensor* Q = rotate(part(0));
        ggml_tensor* K = rotate(part(1));
        ggml_tensor* V = part(2);
        {
            ggml_tensor* k = ggml_view_1d(ctx0, model.memory_k, N * n, es * (size_t)n * ((size_t)il * T + n_past));
            ggml_tensor* v = ggml_view_2d(ctx0, model.memory_v, N, n, es * (size_t)T,
                                          es * ((size_t)il * T * n + n_past));
            ggml_build_forward_expand(gf, ggml_cpy(ctx0, K, k));
            ggml_build_forward_expand(gf, ggml_cpy(ctx0, ggml_transpose(ctx0, ggml_reshape_2d(ctx0, V, n, N)), v));
        }
        ggml_tensor* Kc = ggml_permute(
            ctx0,
            ggml_reshape_3d(ctx0, ggml_view_1d(ctx0, model.memory_k, (n_past + N) * n, es * (size_t)il * T * n),
                            d, H, n_past + N),
            0, 2, 1, 3);
        ggml_tensor* KQ = ggml_mul_mat(ctx0, Kc, ggml_permute(ctx0, Q, 0, 2, 1, 3));
        KQ = ggml_scale_inplace(ctx0, KQ, ggml_new_f32(ctx0, attention_scale(hp)));
        KQ = ggml_soft_max_inplace(ctx0, ggml_diag_mask_inf_inplace(ctx0, KQ, n_past));
        ggml_tensor* Vc = ggml_view_3d(ctx0, model.memory_v, n_past + N, d, H, es * (size_t)T,
                                       es * (size_t)T * d, es * (size_t)il * T * n);
        cur = ggml_cpy(ctx0, ggml_permute(ctx0, ggml_mul_mat(ctx0, Vc, KQ), 0, 2, 1, 3),
                       ggml_new_tensor_2d(ctx0, GGML_TYPE_F32, n, N));
        ggml_tensor* attn = ggml_mul_mat(ctx0, layer.attn_dense_weight, cur);
        attn = ggml_add(ctx0, ggml_repeat(ctx0, layer.attn_dense_bias, attn), attn);

        // The feed-forward half works in the second buffer, which leaves attn readable in the
        // first until the sums below are done.
        if (use_scratch) scratch.use1(ctx0);
        if (hp.par_res != 0) {
            x = ggml_add(ctx0, ggml_add(ctx0, gpt_neox_ff(layer, ctx0, x), attn), x);
        } else {
            ggml_tensor* after_attn = ggml_add(ctx0, attn, x);
            x = ggml_add(ctx0, gpt_neox_ff(layer, ctx0, after_attn), after_attn);
        }
    }

    if (use_scratch) scratch.use0(ctx0);
    x = ggml_norm(ctx0, x, eps);
    x = ggml_add(ctx0, ggml_mul(ctx0, ggml_repeat(ctx0, model.final_norm_weight, x), x),
                 ggml_repeat(ctx0, model.final_norm_bias, x));
    // The logits go to the context's own buffer, not to scratch. With scratch in use, the figure
    // measured for mem_per_token covers just what lies in that buffer.
    if (use_scratch) gpt_scratch_pair::off(ctx0);
    ggml_tensor* logits = ggml_mul_mat(ctx0, model.embed_out, x);

    ggml_build_forward_expand(gf, logits);
    mrwk_graph_compute_helper(gf, n_threads);

    gpt_last_logits((const float*)logits->data, hp.n_vocab, (size_t)N, embd_w);
    if (mem_per_token == 0) mem_per_token = ggml_used_mem(ctx0) / (size_t)N;
    ggml_free(ctx0);
    return true;
}
