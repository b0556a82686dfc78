// The GPT-2 evaluations of the three generations: one graph each in its own
// tensor library over the process-wide working buffer, token and position
// embeddings summed, the batch's keys and values stored into the caches
// first, the last token's logits handed back. Layer il's keys sit at
// n_embd x (il x n_ctx + position) with the file's n_ctx; v1 multiplies by
// the transposes of its fused, output and first feed-forward matrices.
#include "gpt2-impl.h"

#include "otherarch/gpt/eval-support.h"

#include <cmath>
#include <cstring>

namespace {

// 1 / sqrt(head width) as the graph takes it: sqrt(n_head / n_embd).
float attention_scale(const gpt2_hparams& hp) { return sqrtf((float)hp.n_head / (float)hp.n_embd); }

// Both tensors must be I32 with one element per token and must already own memory, because the
// values are written straight through data while the graph is still being built. Positions
// continue after the cached ones: with n_past 5 and three tokens they are 5, 6 and 7. Being a
// template, it serves the tensor types of the three libraries.
template <typename Tensor>
void fill_inputs(Tensor* ids, Tensor* positions, int n_past, const std::vector<int32_t>& tokens) {
    memcpy(ids->data, tokens.data(), sizeof(int32_t) * tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) ((int32_t*)positions->data)[i] = n_past + (int32_t)i;
}

} // namespace

// Counted from the graphs below; outside the layers, the token and position
// rows with their sum, the final norm and the head.
gpt_graph_nodes gpt2_graph_nodes(int generation) { return {generation == 1 ? 50 : 48, 9}; }

// Builds the whole graph in a context over a static buffer, computes it once and copies the result
// out before the context goes. Buffer and graph are shared by successive calls, so two calls must
// not overlap. The caches are written through the tensor pointers of the const model.
// mem_per_token is both input and output: 0 means not measured yet, and a failing call leaves it
// as it was.
bool legacy_gpt2_eval(const gpt2_v1_model& model, int n_threads, int n_past,
                      const std::vector<int32_t>& embd_inp, std::vector<float>& embd_w,
                      size_t& mem_per_token, FileFormat) {
    const gpt2_hparams& hp = model.hparams;
    // Has to come first: the ids index the rows of wte, the positions those of wpe, and the token
    // count is a divisor further down.
    if (!gpt_eval_args_ok(__func__, n_past, embd_inp, hp.n_vocab, hp.n_ctx)) return false;
    static gpt_work_buffer buf;
    const int N = (int)embd_inp.size();
    // Must precede the init below, which takes the buffer's address and size as they are after any
    // growth.
    if (!buf.reserve(k_gpt_growth_v1, mem_per_token, (size_t)N, __func__)) return false;

    // D is the width of one head, 768 / 12 = 64 with the default hyper-parameters. n_embd must be
    // a multiple of n_head, or D x H x N would not hold the same number of elements as n x N in
    // the copies and reshapes below.
    const int n = hp.n_embd, T = hp.n_ctx, H = hp.n_head, D = n / H;
    ggml_v1_context* ctx0 = ggml_v1_init({buf.size, buf.data});
    if (ctx0 == nullptr) return false;
    static ggml_v1_cgraph gf;
    // The static graph still lists the nodes of the previous call, whose context is gone, so it is
    // emptied before anything is added.
    gf = {};
    gf.n_threads = n_threads;

    ggml_v1_tensor* ids = ggml_v1_new_tensor_1d(ctx0, GGML_V1_TYPE_I32, N);
    ggml_v1_tensor* pos = ggml_v1_new_tensor_1d(ctx0, GGML_V1_TYPE_I32, N);
    fill_inputs(ids, pos, n_past, embd_inp);
    ggml_v1_tensor* x = ggml_v1_add(ctx0, ggml_v1_get_rows(ctx0, model.wte, ids),
                                    ggml_v1_get_rows(ctx0, model.wpe, pos));
    // View offsets are in bytes, so they are scaled by the element size of the cache's own type,
    // which need not be that of the float activations.
    const size_t es = ggml_v1_element_size(model.memory_k);

    for (int il = 0; il < hp.n_layer; ++il) {
        const gpt2_v1_layer& layer = model.layers[(size_t)il];
        ggml_v1_tensor* cur = ggml_v1_norm(ctx0, x);
        cur = ggml_v1_add(ctx0, ggml_v1_mul(ctx0, ggml_v1_repeat(ctx0, layer.ln_1_g, cur), cur),
                          ggml_v1_repeat(ctx0, layer.ln_1_b, cur));
        // mul_mat contracts the first dimension of both operands, hence the transpose of a matrix
        // stored the other way round. The result has 3 x n_embd values per token.
        cur = ggml_v1_mul_mat(ctx0, ggml_v1_transpose(ctx0, layer.c_attn_attn_w), cur);
        cur = ggml_v1_add(ctx0, ggml_v1_repeat(ctx0, layer.c_attn_attn_b, cur), cur);

        const size_t fs = sizeof(float);
        // Query, key and value lie side by side in a row of 3n floats. The three views keep the
        // parent's row stride and differ only in where they start: for n = 768 at bytes 0, 3072
        // and 6144 of a 9216-byte row.
        ggml_v1_tensor* q = ggml_v1_view_2d(ctx0, cur, n, N, cur->nb[1], 0 * fs * n);
        ggml_v1_tensor* k = ggml_v1_view_2d(ctx0, cur, n, N, cur->nb[1], 1 * fs * n);
        ggml_v1_tensor* v = ggml_v1_view_2d(ctx0, cur, n, N, cur->nb[1], 2 * fs * n);
        {
            // First free slot of this layer. With n = 768, T = 1024, il = 2 and n_past = 5 it is
            // position 2053, element 1576704, times the element size.
            const size_t at = es * (size_t)n * ((size_t)il * T + n_past);
            // The copies enter the graph now because K and V below are plain views of the cache
            // and carry no dependency on them. Added later, they could run after the attention
            // that needs the batch's own keys and values.
            ggml_v1_build_forward_expand(
                &gf, ggml_v1_cpy(ctx0, k, ggml_v1_view_1d(ctx0, model.memory_k, N * n, at)));
            ggml_v1_build_forward_expand(
                &gf, ggml_v1_cpy(ctx0, v, ggml_v1_view_1d(ctx0, model.memory_v, N * n, at)));
        }
        // Reading starts at the layer's position 0, so K and V span the n_past cached positions
        // and the N just stored.
        const size_t layer_at = es * (size_t)n * (size_t)il * T;
        // The view q has gaps between its rows, so it is copied into a dense D x H x N tensor
        // first; the permute then gives D x N x H, one matrix per head.
        ggml_v1_tensor* Q = ggml_v1_permute(
            ctx0, ggml_v1_cpy(ctx0, q, ggml_v1_new_tensor_3d(ctx0, GGML_V1_TYPE_F32, D, H, N)), 0, 2, 1, 3);
        ggml_v1_tensor* K = ggml_v1_permute(
            ctx0,
            ggml_v1_reshape_3d(ctx0, ggml_v1_view_1d(ctx0, model.memory_k, (n_past + N) * n, layer_at),
                               D, H, n_past + N),
            0, 2, 1, 3);
        // Scores of shape (n_past + N) x N x H: for a head and a batch token, one value per
        // position.
        ggml_v1_tensor* KQ = ggml_v1_mul_mat(ctx0, K, Q);
        KQ = ggml_v1_scale(ctx0, KQ, ggml_v1_new_f32(ctx0, attention_scale(hp)));
        // Token i of the batch may see positions up to n_past + i; later ones become minus
        // infinity and so get weight 0 from the softmax. With n_past = 5 and N = 3 the first token
        // sees 6 of the 8 positions, the last one sees 8.
        KQ = ggml_v1_soft_max(ctx0, ggml_v1_diag_mask_inf(ctx0, KQ, n_past));
        // This order of axes puts the positions first, (n_past + N) x D x H, so that the product
        // with KQ sums over positions.
        ggml_v1_tensor* V = ggml_v1_permute(
            ctx0,
            ggml_v1_reshape_3d(ctx0, ggml_v1_view_1d(ctx0, model.memory_v, (n_past + N) * n, layer_at),
                               D, H, n_past + N),
            1, 2, 0, 3);
        // The permute brings the heads of one token back together as D x H x N; the copy makes
        // that dense and joins the heads into rows of n_embd.
        cur = ggml_v1_cpy(ctx0, ggml_v1_permute(ctx0, ggml_v1_mul_mat(ctx0, V, KQ), 0, 2, 1, 3),
                          ggml_v1_new_tensor_2d(ctx0, GGML_V1_TYPE_F32, n, N));
        cur = ggml_v1_mul_mat(ctx0, ggml_v1_transpose(ctx0, layer.c_attn_proj_w), cur);
        cur = ggml_v1_add(ctx0, ggml_v1_repeat(ctx0, layer.c_attn_proj_b, cur), cur);
        // The residual adds the layer's input from before the norm. This sum is also the second
        // residual's input, so it must stay intact until the end of the layer.
        ggml_v1_tensor* ff_in = ggml_v1_add(ctx0, cur, x);

        cur = ggml_v1_norm(ctx0, ff_in);
        cur = ggml_v1_add(ctx0, ggml_v1_mul(ctx0, ggml_v1_repeat(ctx0, layer.ln_2_g, cur), cur),
                          ggml_v1_repeat(ctx0, layer.ln_2_b, cur));
        cur = ggml_v1_mul_mat(ctx0, ggml_v1_transpose(ctx0, layer.c_mlp_fc_w), cur);
        cur = ggml_v1_gelu(ctx0, ggml_v1_add(ctx0, ggml_v1_repeat(ctx0, layer.c_mlp_fc_b, cur), cur));
        // Unlike the other three weight matrices of the layer, this one is multiplied as stored.
        cur = ggml_v1_mul_mat(ctx0, layer.c_mlp_proj_w, cur);
        cur = ggml_v1_add(ctx0, ggml_v1_repeat(ctx0, layer.c_mlp_proj_b, cur), cur);
        x = ggml_v1_add(ctx0, cur, ff_in);
    }

    x = ggml_v1_norm(ctx0, x);
    x = ggml_v1_add(ctx0, ggml_v1_mul(ctx0, ggml_v1_repeat(ctx0, model.ln_f_g, x), x),
                    ggml_v1_repeat(ctx0, model.ln_f_b, x));
    // The token embedding serves as the output matrix too: n x n_vocab times n x N gives n_vocab
    // logits per token.
    ggml_v1_tensor* logits = ggml_v1_mul_mat(ctx0, model.wte, x);

    // Adds whatever the logits depend on that is not yet in the graph; the cache copies are
    // already there, ahead of it.
    ggml_v1_build_forward_expand(&gf, logits);
    ggml_v1_graph_compute(ctx0, &gf);

    gpt_last_logits((const float*)logits->data, hp.n_vocab, (size_t)N, embd_w);
    // Measured only while the figure is 0, then kept for sizing the buffer in later calls. It has
    // to be read before the context is freed.
    if (mem_per_token == 0) mem_per_token = ggml_v1_used_mem(ctx0) / (size_t)N;
    // The logits live in this context, so they are copied out above. The buffer belongs to buf and
    // stays for the next call, and the caches belong to the model's context.
    ggml_v1_free(ctx0);
    return true;
}

// Runs the same steps as the v1 evaluation, with its own static buffer and graph. It differs in
// multiplying the weight matrices as stored, working in place on the scores, making V dense and
// taking the logits from lm_head.
bool gpt2_v2_eval(const gpt2_v2_model& model, int n_threads, int n_past,
                  const std::vector<int32_t>& embd_inp, std::vector<float>& embd_w,
                  size_t& mem_per_token, FileFormat) {
    const gpt2_hparams& hp = model.hparams;
    if (!gpt_eval_args_ok(__func__, n_past, embd_inp, hp.n_vocab, hp.n_ctx)) return false;
    static gpt_work_buffer buf;
    const int N = (int)embd_inp.size();
    if (!buf.reserve(k_gpt_growth_v2, mem_per_token, (size_t)N, __func__)) return false;

    const int64_t n = hp.n_embd, T = hp.n_ctx, H = hp.n_head, D = n / H;
    // The last field is no_alloc: false gives tensors memory on creation, which fill_inputs relies
    // on.
    ggml_v2_context* ctx0 = ggml_v2_init({buf.size, buf.data, false});
    if (ctx0 == nullptr) return false;
    static ggml_v2_cgraph gf;
    gf = {};
    gf.n_threads = n_threads;

    ggml_v2_tensor* ids = ggml_v2_new_tensor_1d(ctx0, GGML_V2_TYPE_I32, N);
    ggml_v2_tensor* pos = ggml_v2_new_tensor_1d(ctx0, GGML_V2_TYPE_I32, N);
    fill_inputs(ids, pos, n_past, embd_inp);
    ggml_v2_tensor* x = ggml_v2_add(ctx0, ggml_v2_get_rows(ctx0, model.wte, ids),
                                    ggml_v2_get_rows(ctx0, model.wpe, pos));
    const size_t es = ggml_v2_element_size(model.memory_k);

    for (int il = 0; il < hp.n_layer; ++il) {
        const gpt2_layer_v2& layer = model.layers[(size_t)il];
        ggml_v2_tensor* cur = ggml_v2_norm(ctx0, x);
        cur = ggml_v2_add(ctx0, ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, layer.ln_1_g, cur), cur),
                          ggml_v2_repeat(ctx0, layer.ln_1_b, cur));
        cur = ggml_v2_mul_mat(ctx0, layer.c_attn_attn_w, cur);
        cur = ggml_v2_add(ctx0, ggml_v2_repeat(ctx0, layer.c_attn_attn_b, cur), cur);

        const size_t fs = sizeof(float);
        ggml_v2_tensor* q = ggml_v2_view_2d(ctx0, cur, n, N, cur->nb[1], 0 * fs * n);
        ggml_v2_tensor* k = ggml_v2_view_2d(ctx0, cur, n, N, cur->nb[1], 1 * fs * n);
        ggml_v2_tensor* v = ggml_v2_view_2d(ctx0, cur, n, N, cur->nb[1], 2 * fs * n);
        {
            const size_t at = es * (size_t)n * ((size_t)il * T + n_past);
            // As in v1, the stores must be in the graph before the views that read them back.
            ggml_v2_build_forward_expand(
                &gf, ggml_v2_cpy(ctx0, k, ggml_v2_view_1d(ctx0, model.memory_k, N * n, at)));
            ggml_v2_build_forward_expand(
                &gf, ggml_v2_cpy(ctx0, v, ggml_v2_view_1d(ctx0, model.memory_v, N * n, at)));
        }
        const size_t layer_at = es * (size_t)n * (size_t)il * T;
        ggml_v2_tensor* Q = ggml_v2_permute(
            ctx0, ggml_v2_cpy(ctx0, q, ggml_v2_new_tensor_3d(ctx0, GGML_V2_TYPE_F32, D, H, N)), 0, 2, 1, 3);
        ggml_v2_tensor* K = ggml_v2_permute(
            ctx0,
            ggml_v2_reshape_3d(ctx0, ggml_v2_view_1d(ctx0, model.memory_k, (n_past + N) * n, layer_at),
                               D, H, n_past + N),
            0, 2, 1, 3);
        ggml_v2_tensor* KQ = ggml_v2_mul_mat(ctx0, K, Q);
        // Scale, mask and softmax overwrite the scores in place, which works because nothing else
        // reads the earlier stages.
        KQ = ggml_v2_scale_inplace(ctx0, KQ, ggml_v2_new_f32(ctx0, attention_scale(hp)));
        KQ = ggml_v2_soft_max_inplace(ctx0, ggml_v2_diag_mask_inf_inplace(ctx0, KQ, n_past));
        // Here the permuted values are copied into a dense tensor of the cache's type, since this
        // mul_mat does not accept a transposed first operand.
        ggml_v2_tensor* V = ggml_v2_cpy(
            ctx0,
            ggml_v2_permute(ctx0,
                            ggml_v2_reshape_3d(ctx0,
                                               ggml_v2_view_1d(ctx0, model.memory_v, (n_past + N) * n,
                                                               layer_at),
                                               D, H, n_past + N),
                            1, 2, 0, 3),
            ggml_v2_new_tensor_3d(ctx0, model.memory_v->type, n_past + N, D, H));
        cur = ggml_v2_cpy(ctx0, ggml_v2_permute(ctx0, ggml_v2_mul_mat(ctx0, V, KQ), 0, 2, 1, 3),
                          ggml_v2_new_tensor_2d(ctx0, GGML_V2_TYPE_F32, n, N));
        cur = ggml_v2_mul_mat(ctx0, layer.c_attn_proj_w, cur);
        cur = ggml_v2_add(ctx0, ggml_v2_repeat(ctx0, layer.c_attn_proj_b, cur), cur);
        ggml_v2_tensor* ff_in = ggml_v2_add(ctx0, cur, x);

        cur = ggml_v2_norm(ctx0, ff_in);
        cur = ggml_v2_add(ctx0, ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, layer.ln_2_g, cur), cur),
                          ggml_v2_repeat(ctx0, layer.ln_2_b, cur));
        cur = ggml_v2_mul_mat(ctx0, layer.c_mlp_fc_w, cur);
        cur = ggml_v2_gelu(ctx0, ggml_v2_add(ctx0, ggml_v2_repeat(ctx0, layer.c_mlp_fc_b, cur), cur));
        cur = ggml_v2_mul_mat(ctx0, layer.c_mlp_proj_w, cur);
        cur = ggml_v2_add(ctx0, ggml_v2_repeat(ctx0, layer.c_mlp_proj_b, cur), cur);
        x = ggml_v2_add(ctx0, cur, ff_in);
    }

    x = ggml_v2_norm(ctx0, x);
    x = ggml_v2_add(ctx0, ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, model.ln_f_g, x), x),
                    ggml_v2_repeat(ctx0, model.ln_f_b, x));
    ggml_v2_tensor* logits = ggml_v2_mul_mat(ctx0, model.lm_head, x);

    ggml_v2_build_forward_expand(&gf, logits);
    ggml_v2_graph_compute(ctx0, &gf);

    gpt_last_logits((const float*)logits->data, hp.n_vocab, (size_t)N, embd_w);
    if (mem_per_token == 0) mem_per_token = ggml_v2_used_mem(ctx0) / (size_t)N;
    ggml_v2_free(ctx0);
    return true;
}

// The same network on the current library. With use_scratch, the intermediate results of the
// layers go to two alternating scratch areas instead of the work buffer; the static buffers again
// rule out overlapping calls.
bool gpt2_eval(const gpt2_model& model, int n_threads, int n_past, const std::vector<int32_t>& embd_inp,
               std::vector<float>& embd_w, size_t& mem_per_token, bool use_scratch) {
    const gpt2_hparams& hp = model.hparams;
    if (!gpt_eval_args_ok(__func__, n_past, embd_inp, hp.n_vocab, hp.n_ctx)) return false;
    static gpt_work_buffer buf;
    static gpt_scratch_pair scratch;
    const int N = (int)embd_inp.size();
    if (use_scratch &&
        !scratch.reserve(gpt2_scr0_bytes(hp.n_ctx, hp.n_embd), gpt2_scr1_bytes(hp.n_embd), __func__)) {
        return false;
    }
    if (!buf.reserve(k_gpt_growth_current, mem_per_token, (size_t)N, __func__)) return false;

    const int64_t n = hp.n_embd, T = hp.n_ctx, H = hp.n_head, D = n / H;
    ggml_context* ctx0 = ggml_init({buf.size, buf.data, false});
    if (ctx0 == nullptr) return false;
    // This graph is allocated inside ctx0, so it starts empty, is freed with the context and
    // counts towards the memory measured at the end.
    ggml_cgraph* gf = ggml_new_graph(ctx0);
    const float eps = 1e-5f;

    ggml_tensor* ids = ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, N);
    ggml_tensor* pos = ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, N);
    fill_inputs(ids, pos, n_past, embd_inp);
    ggml_tensor* x = ggml_add(ctx0, ggml_get_rows(ctx0, model.wte, ids), ggml_get_rows(ctx0, model.wpe, pos));
    const size_t es = ggml_element_size(model.memory_k);

    for (int il = 0; il < hp.n_layer; ++il) {
        const gpt2_layer& layer = model.layers[(size_t)il];
        // Attention works in the first area. The layer input x, made by the previous layer's
        // second half, lies in the other one and is still readable for the norm and the residual.
        if (use_scratch) scratch.use0(ctx0);
        ggml_tensor* cur = ggml_norm(ctx0, x, eps);
        cur = ggml_add(ctx0, ggml_mul(ctx0, ggml_repeat(ctx0, layer.ln_1_g, cur), cur),
                       ggml_repeat(ctx0, layer.ln_1_b, cur));
        cur = ggml_mul_mat(ctx0, layer.c_attn_attn_w, cur);
        cur = ggml_add(ctx0, ggml_repeat(ctx0, layer.c_attn_attn_b, cur), cur);

        const size_t fs = sizeof(float);
        ggml_tensor* q = ggml_view_2d(ctx0, cur, n, N, cur->nb[1], 0 * fs * n);
        ggml_tensor* k = ggml_view_2d(ctx0, cur, n, N, cur->nb[1], 1 * fs * n);
        ggml_tensor* v = ggml_view_2d(ctx0, cur, n, N, cur->nb[1], 2 * fs * n);
        {
            const size_t at = es * (size_t)n * ((size_t)il * T + n_past);
            ggml_build_forward_expand(gf, ggml_cpy(ctx0, k, ggml_view_1d(ctx0, model.memory_k, N * n, at)));
            ggml_build_forward_expand(gf, ggml_cpy(ctx0, v, ggml_view_1d(ctx0, model.memory_v, N * n, at)));
        }
        const size_t layer_at = es * (size_t)n * (size_t)il * T;
        ggml_tensor* Q =
            ggml_permute(ctx0, ggml_cpy(ctx0, q, ggml_new_tensor_3d(ctx0, GGML_TYPE_F32, D, H, N)), 0, 2, 1, 3);
        ggml_tensor* K = ggml_permute(
            ctx0,
            ggml_reshape_3d(ctx0, ggml_view_1d(ctx0, model.memory_k, (n_past + N) * n, layer_at), D, H,
                            n_past + N),
            0, 2, 1, 3);
        ggml_tensor* KQ = ggml_mul_mat(ctx0, K, Q);
        KQ = ggml_scale_inplace(ctx0, KQ, ggml_new_f32(ctx0, attention_scale(hp)));
        KQ = ggml_soft_max_inplace(ctx0, ggml_diag_mask_inf_inplace(ctx0, KQ, n_past));
        ggml_tensor* V = ggml_cpy(
            ctx0,
            ggml_permute(ctx0,
                         ggml_reshape_3d(ctx0, ggml_view_1d(ctx0, model.memory_v, (n_past + N) * n, layer_at),
                                         D, H, n_past + N),
                         1, 2, 0, 3),
            ggml_new_tensor_3d(ctx0, model.memory_v->type, n_past + N, D, H));
        cur = ggml_cpy(ctx0, ggml_permute(ctx0, ggml_mul_mat(ctx0, V, KQ), 0, 2, 1, 3),
                       ggml_new_tensor_2d(ctx0, GGML_TYPE_F32, n, N));
        cur = ggml_mul_mat(ctx0, layer.c_attn_proj_w, cur);
        cur = ggml_add(ctx0, ggml_repeat(ctx0, layer.c_attn_proj_b, cur), cur);
        ggml_tensor* ff_in = ggml_add(ctx0, cur, x);

        // The switch comes after ff_in is made: ff_in stays in the first area, where the
        // feed-forward half cannot overwrite it before the last sum reads it. The old x is no
        // longer needed by then.
        if (use_scratch) scratch.use1(ctx0);
        cur = ggml_norm(ctx0, ff_in, eps);
        cur = ggml_add(ctx0, ggml_mul(ctx0, ggml_repeat(ctx0, layer.ln_2_g, cur), cur),
                       ggml_repeat(ctx0, layer.ln_2_b, cur));
        cur = ggml_mul_mat(ctx0, layer.c_mlp_fc_w, cur);
        cur = ggml_gelu(ctx0, ggml_add(ctx0, ggml_repeat(ctx0, layer.c_mlp_fc_b, cur), cur));
        cur = ggml_mul_mat(ctx0, layer.c_mlp_proj_w, cur);
        cur = ggml_add(ctx0, ggml_repeat(ctx0, layer.c_mlp_proj_b, cur), cur);
        x = ggml_add(ctx0, cur, ff_in);
    }

    // The last layer's output lies in the second area, so the final norm goes back to the first.
    if (use_scratch) scratch.use0(ctx0);
    x = ggml_norm(ctx0, x, eps);
    x = ggml_add(ctx0, ggml_mul(ctx0, ggml_repeat(ctx0, model.ln_f_g, x), x), ggml_repeat(ctx0, model.ln_f_b, x));
    // The logits are placed in ctx0 itself, outside the scratch areas.
    if (use_scratch) gpt_scratch_pair::off(ctx0);
    ggml_tensor* logits = ggml_mul_mat(ctx0, model.lm_head, x);

    ggml_build_forward_expand(gf, logits);
    mrwk_graph_compute_helper(gf, n_threads);

    gpt_last_logits((const float*)logits->data, hp.n_vocab, (size_t)N, embd_w);
    // Data in the scratch areas lies outside ctx0 and is not counted, so the figure depends on the
    // use_scratch setting it was measured with.
    if (mem_per_token == 0) mem_per_token = ggml_used_mem(ctx0) / (size_t)N;
    ggml_free(ctx0);
    return true;
}
