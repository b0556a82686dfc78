// The GPT-J evaluations of the three generations: one graph each in its
// own tensor library over the process-wide working buffer, the batch's
// keys and values stored into the caches first, the last token's logits
// handed back. Keys are cached rotated; v1 caches values position-major,
// v2 and the current generation transposed per layer.
#include "gptj-impl.h"

#include "otherarch/gpt/eval-support.h"

#include <cmath>
#include <cstring>

namespace {

// 1 / sqrt(head width) as the graph takes it: sqrt(n_head / n_embd).
float attention_scale(const gptj_hparams& hp) { return sqrtf((float)hp.n_head / (float)hp.n_embd); }

} // namespace

// Counted from the graphs below: a layer's norm (5), queries and keys (3
// each), values (2), the two cache stores (4), the cached keys (3), the
// attention (8), its projection (1), the feed-forward block (7) and the two
// residual sums (2); outside, the token rows, the final norm and the head.
gpt_graph_nodes gptj_graph_nodes(int generation, bool transposed) {
    // The first number is per layer, the second is for the whole graph. The extra 5 are the
    // transposes of the query, key, value, attention projection and fc_in matrices. With 28 layers
    // that gives 28 x 39 + 9 = 1101 nodes, or 28 x 44 + 9 = 1241 for the transposed layout.
    return {generation == 1 && transposed ? 44 : 39, 9};
}

// Builds the graph in a temporary context, computes it and copies out the last token's logits. The
// model is const, yet its caches are written through their tensor pointers, so calls must follow
// n_past in order: positions below n_past are read as earlier calls left them.
bool legacy_gptj_eval(const gptj_v1_model& model, int n_threads, int n_past,
                      const std::vector<int32_t>& embd_inp, std::vector<float>& embd_w,
                      size_t& mem_per_token, FileFormat file_format) {
    const gptj_hparams& hp = model.hparams;
    if (!gpt_eval_args_ok(__func__, n_past, embd_inp, hp.n_vocab, hp.n_ctx)) return false;
    // Static, so the memory outlives the call and is reused by the next one; this also rules out
    // overlapping calls of this function.
    static gpt_work_buffer buf;
    const int N = (int)embd_inp.size();
    // Must come before the context is made, because the context works inside this memory and
    // growing it afterwards could leave it on an old block.
    if (!buf.reserve(k_gpt_growth_v1, mem_per_token, (size_t)N, __func__)) return false;

    const int E = hp.n_embd, L = hp.n_layer, T = hp.n_ctx, H = hp.n_head, D = E / H;
    const bool transposed = file_format == FF_GPTJ_1;
    ggml_v1_context* ctx0 = ggml_v1_init({buf.size, buf.data});
    if (ctx0 == nullptr) return false;
    // W' of the layout: the stored transpose for code 100
    auto w = [&](ggml_v1_tensor* t) { return transposed ? ggml_v1_transpose(ctx0, t) : t; };

    // graph records of 4096 nodes stay off the stack; one evaluation runs at a time
    static ggml_v1_cgraph gf;
    // The static graph still holds the previous call's nodes, which point into a context already
    // freed.
    gf = {};
    gf.n_threads = n_threads;

    // Token ids are written while the graph is being built; the row lookup reads them only when it
    // is computed.
    ggml_v1_tensor* embd = ggml_v1_new_tensor_1d(ctx0, GGML_V1_TYPE_I32, N);
    memcpy(embd->data, embd_inp.data(), sizeof(int32_t) * (size_t)N);
    ggml_v1_tensor* x = ggml_v1_get_rows(ctx0, model.wte, embd);
    // Bytes per cached element, the unit for the view offsets below, which ggml takes in bytes.
    const size_t es = ggml_v1_element_size(model.memory_k);

    for (int il = 0; il < L; ++il) {
        const gptj_layer_v1& layer = model.layers[(size_t)il];
        ggml_v1_tensor* h = ggml_v1_norm(ctx0, x);
        // Gain and bias are vectors of n_embd values; repeat spreads them over the N token columns
        // before the elementwise steps.
        h = ggml_v1_add(ctx0, ggml_v1_mul(ctx0, ggml_v1_repeat(ctx0, layer.ln_1_g, h), h),
                        ggml_v1_repeat(ctx0, layer.ln_1_b, h));

        ggml_v1_tensor* q = ggml_v1_mul_mat(ctx0, w(layer.c_attn_q_proj_w), h);
        ggml_v1_tensor* k = ggml_v1_mul_mat(ctx0, w(layer.c_attn_k_proj_w), h);
        ggml_v1_tensor* v = ggml_v1_mul_mat(ctx0, w(layer.c_attn_v_proj_w), h);
        {
            // Layers follow one another in blocks of T positions of E elements. With es = 2, E =
            // 4096, T = 2048, il = 1 and n_past = 10 the offset is 8192 x 2058 = 16,859,136 bytes.
            const size_t at = es * (size_t)E * ((size_t)il * T + n_past);
            // The stores are put into the graph now because nothing later takes the copies as
            // input: attention reads the cache through fresh views. Left to the final expansion
            // from the logits, they would not run at all.
            ggml_v1_build_forward_expand(
                &gf, ggml_v1_cpy(ctx0, k, ggml_v1_view_1d(ctx0, model.memory_k, N * E, at)));
            ggml_v1_build_forward_expand(
                &gf, ggml_v1_cpy(ctx0, v, ggml_v1_view_1d(ctx0, model.memory_v, N * E, at)));
        }
        const size_t layer_at = es * (size_t)E * (size_t)il * T;
        // The copy into a D x H x N tensor splits the heads, the rotation starts at position
        // n_past, and the permute gives D x N x H so that heads become the batch dimension.
        ggml_v1_tensor* Q = ggml_v1_permute(
            ctx0,
            ggml_v1_rope(ctx0, ggml_v1_cpy(ctx0, q, ggml_v1_new_tensor_3d(ctx0, GGML_V1_TYPE_F32, D, H, N)),
                         n_past, hp.n_rot, 0),
            0, 2, 1, 3);
        // mode 1 rotates only the rows just stored, in place in the cache
        ggml_v1_tensor* K = ggml_v1_permute(
            ctx0,
            ggml_v1_rope(ctx0,
                         ggml_v1_reshape_3d(ctx0,
                                            ggml_v1_view_1d(ctx0, model.memory_k, (n_past + N) * E, layer_at),
                                            D, H, n_past + N),
                         n_past, hp.n_rot, 1),
            0, 2, 1, 3);
        // Gives one score per cached position, new token and head: (n_past + N) x N x H.
        ggml_v1_tensor* KQ = ggml_v1_mul_mat(ctx0, K, Q);
        // Keeps the scores' spread independent of the head width. With 16 heads and n_embd = 4096
        // the factor is sqrt(16 / 4096) = 0.0625, which is 1 / sqrt(256).
        KQ = ggml_v1_scale(ctx0, KQ, ggml_v1_new_f32(ctx0, attention_scale(hp)));
        // The mask must precede the softmax, which turns minus infinity into weight zero. With
        // n_past = 3 and N = 2, the first new token sees positions 0 to 3 and the second 0 to 4.
        KQ = ggml_v1_soft_max(ctx0, ggml_v1_diag_mask_inf(ctx0, KQ, n_past));
        // Values lie position by position in this cache, so the permute moves positions to the
        // front, (n_past + N) x D x H, as the product with the scores requires.
        ggml_v1_tensor* Vt = ggml_v1_permute(
            ctx0,
            ggml_v1_reshape_3d(ctx0, ggml_v1_view_1d(ctx0, model.memory_v, (n_past + N) * E, layer_at),
                               D, H, n_past + N),
            1, 2, 0, 3);
        // The permute brings heads back next to their width, and the copy packs them into one
        // contiguous E-long row per token.
        ggml_v1_tensor* merged =
            ggml_v1_cpy(ctx0, ggml_v1_permute(ctx0, ggml_v1_mul_mat(ctx0, Vt, KQ), 0, 2, 1, 3),
                        ggml_v1_new_tensor_2d(ctx0, GGML_V1_TYPE_F32, E, N));
        ggml_v1_tensor* a = ggml_v1_mul_mat(ctx0, w(layer.c_attn_proj_w), merged);

        // Starts from h, the same normalized input the attention used, not from the attention's
        // result: the two branches run side by side and meet in the sum below.
        ggml_v1_tensor* f = ggml_v1_mul_mat(ctx0, w(layer.c_mlp_fc_w), h);
        f = ggml_v1_gelu(ctx0, ggml_v1_add(ctx0, ggml_v1_repeat(ctx0, layer.c_mlp_fc_b, f), f));
        // Used as stored in both layouts; the transposing helper is not applied to this matrix.
        f = ggml_v1_mul_mat(ctx0, layer.c_mlp_proj_w, f);
        f = ggml_v1_add(ctx0, ggml_v1_repeat(ctx0, layer.c_mlp_proj_b, f), f);
        x = ggml_v1_add(ctx0, ggml_v1_add(ctx0, f, a), x);
    }

    x = ggml_v1_norm(ctx0, x);
    x = ggml_v1_add(ctx0, ggml_v1_mul(ctx0, ggml_v1_repeat(ctx0, model.ln_f_g, x), x),
                    ggml_v1_repeat(ctx0, model.ln_f_b, x));
    ggml_v1_tensor* logits = ggml_v1_mul_mat(ctx0, model.lmh_g, x);
    logits = ggml_v1_add(ctx0, ggml_v1_repeat(ctx0, model.lmh_b, logits), logits);

    // Adds what the logits depend on behind the cache stores already in the graph; nothing is
    // calculated until the compute call.
    ggml_v1_build_forward_expand(&gf, logits);
    ggml_v1_graph_compute(ctx0, &gf);

    // There is a row of n_vocab logits for each of the N tokens, and only the last row predicts
    // the next token. It is copied out before the context is released.
    gpt_last_logits((const float*)logits->data, hp.n_vocab, (size_t)N, embd_w);
    // Measured once, while the caller's value is still zero: a first batch of 4 tokens using 40 MB
    // records 10 MB per token, which later reserve calls receive.
    if (mem_per_token == 0) mem_per_token = ggml_v1_used_mem(ctx0) / (size_t)N;
    ggml_v1_free(ctx0);
    return true;
}

// Same flow as the v1 evaluation with another cache layout: keys are rotated before they are
// stored, and values are stored transposed, which saves the rotation and the permute when reading
// them back.
bool gptj_v2_eval(const gptj_v2_model& model, int n_threads, int n_past,
                  const std::vector<int32_t>& embd_inp, std::vector<float>& embd_w,
                  size_t& mem_per_token) {
    const gptj_hparams& hp = model.hparams;
    if (!gpt_eval_args_ok(__func__, n_past, embd_inp, hp.n_vocab, hp.n_ctx)) return false;
    static gpt_work_buffer buf;
    const int N = (int)embd_inp.size();
    if (!buf.reserve(k_gpt_growth_v2, mem_per_token, (size_t)N, __func__)) return false;

    const int64_t E = hp.n_embd, T = hp.n_ctx, H = hp.n_head, D = E / H;
    ggml_v2_context* ctx0 = ggml_v2_init({buf.size, buf.data, false});
    if (ctx0 == nullptr) return false;
    static ggml_v2_cgraph gf; // as in v1
    gf = {};
    gf.n_threads = n_threads;

    ggml_v2_tensor* embd = ggml_v2_new_tensor_1d(ctx0, GGML_V2_TYPE_I32, N);
    memcpy(embd->data, embd_inp.data(), sizeof(int32_t) * (size_t)N);
    ggml_v2_tensor* x = ggml_v2_get_rows(ctx0, model.wte, embd);
    const size_t es = ggml_v2_element_size(model.memory_k);

    for (int il = 0; il < hp.n_layer; ++il) {
        const gptj_layer_v2& layer = model.layers[(size_t)il];
        ggml_v2_tensor* h = ggml_v2_norm(ctx0, x);
        h = ggml_v2_add(ctx0, ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, layer.ln_1_g, h), h),
                        ggml_v2_repeat(ctx0, layer.ln_1_b, h));

        // Rotating in place is possible because the product beneath the reshape has no other
        // reader.
        ggml_v2_tensor* Q = ggml_v2_rope_inplace(
            ctx0, ggml_v2_reshape_3d(ctx0, ggml_v2_mul_mat(ctx0, layer.c_attn_q_proj_w, h), D, H, N),
            n_past, hp.n_rot, 0);
        ggml_v2_tensor* K = ggml_v2_rope_inplace(
            ctx0, ggml_v2_reshape_3d(ctx0, ggml_v2_mul_mat(ctx0, layer.c_attn_k_proj_w, h), D, H, N),
            n_past, hp.n_rot, 0);
        ggml_v2_tensor* Vt = ggml_v2_transpose(ctx0, ggml_v2_mul_mat(ctx0, layer.c_attn_v_proj_w, h));
        {
            ggml_v2_tensor* k = ggml_v2_view_1d(ctx0, model.memory_k, N * E,
                                                es * (size_t)E * ((size_t)il * T + n_past));
            // The transposed cache keeps a run of T positions for each of the E features. The view
            // writes N elements into each run, beginning n_past elements in: with es = 2 and T =
            // 2048 runs are 4096 bytes apart, and n_past = 10 skips 20 bytes.
            ggml_v2_tensor* v = ggml_v2_view_2d(ctx0, model.memory_v, N, E, es * (size_t)T,
                                                es * ((size_t)il * T * E + n_past));
            // Both stores are queued before the views that read the cache, so the new tokens can
            // attend to themselves and to each other.
            ggml_v2_build_forward_expand(&gf, ggml_v2_cpy(ctx0, K, k));
            ggml_v2_build_forward_expand(&gf, ggml_v2_cpy(ctx0, Vt, v));
        }
        // Covers old and new positions of this layer. No rotation follows, since rotating cached
        // keys again would shift the positions they encode.
        ggml_v2_tensor* Kc = ggml_v2_permute(
            ctx0,
            ggml_v2_reshape_3d(ctx0,
                               ggml_v2_view_1d(ctx0, model.memory_k, (n_past + N) * E,
                                               es * (size_t)E * (size_t)il * T),
                               D, H, n_past + N),
            0, 2, 1, 3);
        ggml_v2_tensor* KQ = ggml_v2_mul_mat(ctx0, Kc, ggml_v2_permute(ctx0, Q, 0, 2, 1, 3));
        // The scores have no other use, so scaling, masking and softmax overwrite them in place
        // instead of taking new memory.
        KQ = ggml_v2_scale_inplace(ctx0, KQ, ggml_v2_new_f32(ctx0, attention_scale(hp)));
        KQ = ggml_v2_soft_max_inplace(ctx0, ggml_v2_diag_mask_inf_inplace(ctx0, KQ, n_past));
        // Reads the runs directly as (n_past + N) x D x H. The strides use the full T, not the
        // filled length: with es = 2, T = 2048 and D = 256 the heads lie 1,048,576 bytes apart.
        ggml_v2_tensor* Vc = ggml_v2_view_3d(ctx0, model.memory_v, n_past + N, D, H, es * (size_t)T,
                                             es * (size_t)T * D, es * (size_t)il * T * E);
        ggml_v2_tensor* merged =
            ggml_v2_cpy(ctx0, ggml_v2_permute(ctx0, ggml_v2_mul_mat(ctx0, Vc, KQ), 0, 2, 1, 3),
                        ggml_v2_new_tensor_2d(ctx0, GGML_V2_TYPE_F32, E, N));
        ggml_v2_tensor* a = ggml_v2_mul_mat(ctx0, layer.c_attn_proj_w, merged);

        ggml_v2_tensor* f = ggml_v2_mul_mat(ctx0, layer.c_mlp_fc_w, h);
        f = ggml_v2_gelu(ctx0, ggml_v2_add(ctx0, ggml_v2_repeat(ctx0, layer.c_mlp_fc_b, f), f));
        f = ggml_v2_mul_mat(ctx0, layer.c_mlp_proj_w, f);
        f = ggml_v2_add(ctx0, ggml_v2_repeat(ctx0, layer.c_mlp_proj_b, f), f);
        // Adds both branches to the layer's unnormalized input, which becomes the next layer's
        // input.
        x = ggml_v2_add(ctx0, ggml_v2_add(ctx0, f, a), x);
    }

    x = ggml_v2_norm(ctx0, x);
    x = ggml_v2_add(ctx0, ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, model.ln_f_g, x), x),
                    ggml_v2_repeat(ctx0, model.ln_f_b, x));
    ggml_v2_tensor* logits = ggml_v2_mul_mat(ctx0, model.lmh_g, x);
    logits = ggml_v2_add(ctx0, ggml_v2_repeat(ctx0, model.lmh_b, logits), logits);

    ggml_v2_build_forward_expand(&gf, logits);
    ggml_v2_graph_compute(ctx0, &gf);

    gpt_last_logits((const float*)logits->data, hp.n_vocab, (size_t)N, embd_w);
    // Taken after the computation, so it includes whatever that step took from ctx0, and before
    // the context is freed.
    if (mem_per_token == 0) mem_per_token = ggml_v2_used_mem(ctx0) / (size_t)N;
    ggml_v2_free(ctx0);
    return true;
}

// Follows the v2 cache layout but passes explicit position tensors and the model's RoPE settings,
// and can place intermediate results in two scratch buffers.
bool gptj_eval(const gptj_model& model, int n_threads, int n_past,
               const std::vector<int32_t>& embd_inp, std::vector<float>& embd_w,
               size_t& mem_per_token, bool use_scratch) {
    const gptj_hparams& hp = model.hparams;
    if (!gpt_eval_args_ok(__func__, n_past, embd_inp, hp.n_vocab, hp.n_ctx)) return false;
    static gpt_work_buffer buf;
    static gpt_scratch_pair scratch;
    const int N = (int)embd_inp.size();
    // Reserved only on request, and before any context exists, so a failure here has nothing to
    // release.
    if (use_scratch && !scratch.reserve(gptj_scr0_bytes(hp.n_ctx), gptj_scr1_bytes(), __func__)) {
        return false;
    }
    if (!buf.reserve(k_gpt_growth_current, mem_per_token, (size_t)N, __func__)) return false;

    const int64_t E = hp.n_embd, T = hp.n_ctx, H = hp.n_head, D = E / H;
    ggml_context* ctx0 = ggml_init({buf.size, buf.data, false});
    if (ctx0 == nullptr) return false;
    // The graph lives inside ctx0 here rather than in a static record, so it starts empty on each
    // call and is released with the context.
    ggml_cgraph* gf = ggml_new_graph(ctx0);

    ggml_tensor* embd = ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, N);
    memcpy(embd->data, embd_inp.data(), sizeof(int32_t) * (size_t)N);
    ggml_tensor* x = ggml_get_rows(ctx0, model.wte, embd);
    const size_t es = ggml_element_size(model.memory_k);
    const float  eps = 1e-5f;

    // Queries and keys share this helper so that both get the same frequency base and scale; a
    // difference would spoil their products.
    auto rotate = [&](ggml_tensor* t, ggml_tensor* positions) {
        return ggml_rope_custom_inplace(ctx0, t, positions, hp.n_rot, 0, (int)T, 0, hp.rope_freq_base,
                                        hp.rope_freq_scale, 0.0f, 1.0f, 32.0f, 1.0f);
    };

    for (int il = 0; il < hp.n_layer; ++il) {
        const gptj_layer& layer = model.layers[(size_t)il];
        // ggml assigns a tensor's memory when it is created, so the buffer has to be chosen before
        // this layer's tensors are built, not at compute time.
        if (use_scratch) scratch.use0(ctx0);

        ggml_tensor* positions = ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, N);
        // Absolute positions in the sequence: n_past = 10 and N = 3 give 10, 11, 12. They are
        // written during building, ahead of the computation that reads them.
        for (int i = 0; i < N; ++i) ((int32_t*)positions->data)[i] = n_past + i;

        ggml_tensor* h = ggml_norm(ctx0, x, eps);
        h = ggml_add(ctx0, ggml_mul(ctx0, ggml_repeat(ctx0, layer.ln_1_g, h), h),
                     ggml_repeat(ctx0, layer.ln_1_b, h));

        ggml_tensor* Q = rotate(
            ggml_reshape_3d(ctx0, ggml_mul_mat(ctx0, layer.c_attn_q_proj_w, h), D, H, N), positions);
        ggml_tensor* K = rotate(
            ggml_reshape_3d(ctx0, ggml_mul_mat(ctx0, layer.c_attn_k_proj_w, h), D, H, N), positions);
        ggml_tensor* Vt = ggml_transpose(ctx0, ggml_mul_mat(ctx0, layer.c_attn_v_proj_w, h));
        {
            ggml_tensor* k = ggml_view_1d(ctx0, model.memory_k, N * E,
                                          es * (size_t)E * ((size_t)il * T + n_past));
            ggml_tensor* v = ggml_view_2d(ctx0, model.memory_v, N, E, es * (size_t)T,
                                          es * ((size_t)il * T * E + n_past));
            // As in v2, queued ahead of the reading views, because the logits do not depend on
            // these copies.
            ggml_build_forward_expand(gf, ggml_cpy(ctx0, K, k));
            ggml_build_forward_expand(gf, ggml_cpy(ctx0, Vt, v));
        }
        ggml_tensor* Kc = ggml_permute(
            ctx0,
            ggml_reshape_3d(ctx0,
                            ggml_view_1d(ctx0, model.memory_k, (n_past + N) * E,
                                         es * (size_t)E * (size_t)il * T),
                            D, H, n_past + N),
            0, 2, 1, 3);
        ggml_tensor* KQ = ggml_mul_mat(ctx0, Kc, ggml_permute(ctx0, Q, 0, 2, 1, 3));
        KQ = ggml_scale_inplace(ctx0, KQ, ggml_new_f32(ctx0, attention_scale(hp)));
        KQ = ggml_soft_max_inplace(ctx0, ggml_diag_mask_inf_inplace(ctx0, KQ, n_past));
        ggml_tensor* Vc = ggml_view_3d(ctx0, model.memory_v, n_past + N, D, H, es * (size_t)T,
                                       es * (size_t)T * D, es * (size_t)il * T * E);
        ggml_tensor* merged = ggml_cpy(ctx0, ggml_permute(ctx0, ggml_mul_mat(ctx0, Vc, KQ), 0, 2, 1, 3),
                                       ggml_new_tensor_2d(ctx0, GGML_TYPE_F32, E, N));
        ggml_tensor* a = ggml_mul_mat(ctx0, layer.c_attn_proj_w, merged);

        // From here to the residual sum the layer builds on the second buffer, so the attention
        // result a stays in the first while the feed-forward part is computed.
        if (use_scratch) scratch.use1(ctx0);
        ggml_tensor* f = ggml_mul_mat(ctx0, layer.c_mlp_fc_w, h);
        f = ggml_gelu(ctx0, ggml_add(ctx0, ggml_repeat(ctx0, layer.c_mlp_fc_b, f), f));
        f = ggml_mul_mat(ctx0, layer.c_mlp_proj_w, f);
        f = ggml_add(ctx0, ggml_repeat(ctx0, layer.c_mlp_proj_b, f), f);
        x = ggml_add(ctx0, ggml_add(ctx0, f, a), x);
    }

    // The last layer's output was built with the second buffer selected, so the final norm
    // switches to the first.
    if (use_scratch) scratch.use0(ctx0);
    x = ggml_norm(ctx0, x, eps);
    x = ggml_add(ctx0, ggml_mul(ctx0, ggml_repeat(ctx0, model.ln_f_g, x), x),
                 ggml_repeat(ctx0, model.ln_f_b, x));
    // Scratch is switched off before the head, so the logits that are read after the computation
    // are not created in a reusable buffer.
    if (use_scratch) gpt_scratch_pair::off(ctx0);
    ggml_tensor* logits = ggml_mul_mat(ctx0, model.lmh_g, x);
    logits = ggml_add(ctx0, ggml_repeat(ctx0, model.lmh_b, logits), logits);

    ggml_build_forward_expand(gf, logits);
    // The thread count goes to the helper here, whereas the older generations store it in the
    // graph.
    mrwk_graph_compute_helper(gf, n_threads);

    gpt_last_logits((const float*)logits->data, hp.n_vocab, (size_t)N, embd_w);
    if (mem_per_token == 0) mem_per_token = ggml_used_mem(ctx0) / (size_t)N;
    // Ends the context but not the static buffer behind it, which stays for the next call.
    ggml_free(ctx0);
    return true;
}
