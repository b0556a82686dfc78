// Cost of describing a computation: constructing the nodes of a 32-layer
// LLaMA-style decoder step and expanding a graph from its output, per node,
// against the time the touched pool bytes take at read bandwidth.
#include "bench-common.h"

#include "ggml.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Lays out each pass's tensors in one reused buffer, so the timing covers graph description
// without allocating the pool. build_step opens a ggml context over that buffer, chains the layers
// through cur, and hands back two counts before closing the context. main repeats it, keeps the
// best time, and divides it by the node count and by the time needed to read the used bytes.
// Nothing is ever computed, so weights and caches need shapes but no contents.
constexpr int kLayers = 32;
constexpr int kEmbd   = 4096;
constexpr int kHeads  = 32;
constexpr int kHead   = kEmbd / kHeads;
constexpr int kFf     = 11008;
constexpr int kCtx    = 2048;
constexpr int kTokens = 8;
constexpr int kPast   = 100;

struct Built {
    int n_nodes;
    size_t used;
};

// One decoder step over kTokens tokens, weights as data-less leaves.
Built build_step(void* pool, size_t pool_size) {
    // The final true is no_alloc: new tensors take only their descriptors from the pool, so the
    // cache tensors of 268,435,456 elements each cost no data memory.
    ggml_context* ctx = ggml_init({pool_size, pool, true});
    ggml_cgraph* gf = ggml_new_graph(ctx);

    ggml_tensor* pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, kTokens);
    ggml_tensor* cur = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kEmbd, kTokens);
    ggml_tensor* k_cache = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, (int64_t)kLayers * kCtx * kEmbd);
    ggml_tensor* v_cache = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, (int64_t)kLayers * kCtx * kEmbd);
    ggml_tensor* scale = ggml_new_f32(ctx, 0.088f);

    for (int il = 0; il < kLayers; ++il) {
        ggml_tensor* attn_norm = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kEmbd);
        ggml_tensor* wq = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, kEmbd, kEmbd);
        ggml_tensor* wk = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, kEmbd, kEmbd);
        ggml_tensor* wv = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, kEmbd, kEmbd);
        ggml_tensor* wo = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, kEmbd, kEmbd);
        ggml_tensor* ffn_norm = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kEmbd);
        ggml_tensor* w1 = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, kEmbd, kFf);
        ggml_tensor* w2 = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, kFf, kEmbd);
        ggml_tensor* w3 = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, kEmbd, kFf);

        ggml_tensor* x = ggml_mul(ctx, ggml_rms_norm(ctx, cur, 1e-6f), attn_norm);
        ggml_tensor* q = ggml_rope_custom_inplace(
            ctx, ggml_reshape_3d(ctx, ggml_mul_mat(ctx, wq, x), kHead, kHeads, kTokens), pos,
            kHead, 0, kCtx, kCtx, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
        ggml_tensor* k = ggml_rope_custom_inplace(
            ctx, ggml_reshape_3d(ctx, ggml_mul_mat(ctx, wk, x), kHead, kHeads, kTokens), pos,
            kHead, 0, kCtx, kCtx, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
        ggml_tensor* v = ggml_mul_mat(ctx, wv, x);

        const size_t layer = (size_t)il * kCtx * kEmbd * sizeof(ggml_fp16_t);
        // Byte offset of the first new token. For il = 1, layer is 16,777,216 and slot adds 100 *
        // 4096 * 2 = 819,200.
        const size_t slot = layer + (size_t)kPast * kEmbd * sizeof(ggml_fp16_t);
        // The cache views read later have no link to these copies, so expanding from the output
        // alone would omit them. Expanding here also places them ahead of the reads in node order.
        ggml_build_forward_expand(
            gf, ggml_cpy(ctx, k, ggml_view_1d(ctx, k_cache, (int64_t)kTokens * kEmbd, slot)));
        ggml_build_forward_expand(
            gf, ggml_cpy(ctx, v, ggml_view_1d(ctx, v_cache, (int64_t)kTokens * kEmbd, slot)));

        const int n_kv = kPast + kTokens;
        // Shape is 128 x 108 x 32. Stepping one token moves 8192 bytes and one head 256 bytes,
        // matching rows of kEmbd values per token.
        ggml_tensor* keys = ggml_view_3d(ctx, k_cache, kHead, n_kv, kHeads,
                                         kEmbd * sizeof(ggml_fp16_t), kHead * sizeof(ggml_fp16_t),
                                         layer);
        ggml_tensor* vals = ggml_view_3d(ctx, v_cache, n_kv, kHead, kHeads,
                                         kCtx * sizeof(ggml_fp16_t),
                                         (size_t)kCtx * kHead * sizeof(ggml_fp16_t), layer);
        ggml_tensor* kq = ggml_mul_mat(ctx, keys, ggml_permute(ctx, q, 0, 2, 1, 3));
        // The mask must precede the softmax, so that minus infinity becomes zero weight. With
        // kPast = 100, the first new token sees positions 0 to 100.
        kq = ggml_soft_max_inplace(
            ctx, ggml_diag_mask_inf_inplace(ctx, ggml_scale_inplace(ctx, kq, scale), kPast));
        // Permuting only changes strides, so the heads must be made contiguous by ggml_cont_2d
        // before they merge into rows of 4096.
        ggml_tensor* kqv = ggml_permute(ctx, ggml_mul_mat(ctx, vals, kq), 0, 2, 1, 3);
        ggml_tensor* attn = ggml_mul_mat(ctx, wo, ggml_cont_2d(ctx, kqv, kEmbd, kTokens));
        ggml_tensor* h = ggml_add(ctx, attn, cur);

        ggml_tensor* y = ggml_mul(ctx, ggml_rms_norm(ctx, h, 1e-6f), ffn_norm);
        ggml_tensor* gate = ggml_silu(ctx, ggml_mul_mat(ctx, w1, y));
        ggml_tensor* up = ggml_mul_mat(ctx, w3, y);
        cur = ggml_add(ctx, ggml_mul_mat(ctx, w2, ggml_mul(ctx, gate, up)), h);
    }
    // Nodes already reached through the cache copies are not added twice; this brings in the rest.
    ggml_build_forward_expand(gf, cur);

    // gf lives in the context's pool, so both figures are read before ggml_free.
    const Built built = {gf->n_nodes, ggml_used_mem(ctx)};
    ggml_free(ctx);
    return built;
}

} // namespace

int main() {
    // The calls in build_step make 42 tensors per layer, 1,349 in all, which fits within 4096
    // slots. Adding layers or operations uses up that margin.
    const size_t pool_size = ggml_graph_overhead() + 4096 * ggml_tensor_overhead();
    void* pool = aligned_alloc(64, pool_size);
    if (pool == nullptr) return 1;

    Built built = {0, 0};
    const double seconds = hostlm_bench::best_seconds(200, [&] { built = build_step(pool, pool_size); });
    // One thread, because the graph is also built on one.
    const double bandwidth = hostlm_bench::read_bandwidth(size_t(1) << 28, 1);
    const double floor_seconds = built.used / bandwidth;

    printf("decoder step of %d layers: %d nodes, %zu pool bytes\n", kLayers, built.n_nodes,
           built.used);
    printf("construct + expand: %8.1f us per step, %6.1f ns per node\n", seconds * 1e6,
           seconds * 1e9 / built.n_nodes);
    printf("  %.1fx the time of reading the touched pool bytes at %.1f GB/s (1 thread)\n",
           seconds / floor_seconds, bandwidth * 1e-9);
    free(pool);
    return 0;
}
