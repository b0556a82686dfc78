// Cost of placing a graph: measuring the intermediate tensors of a 32-layer
// LLaMA-style decoder step (weights and caches live elsewhere), per node, next
// to the fixed part of every allocation, clearing the counter table, at read
// bandwidth; and how much memory reuse saves over one buffer per tensor.
#include "bench-common.h"

#include "ggml-alloc.h"
#include "ggml.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kLayers = 32;
constexpr int kEmbd   = 4096;
constexpr int kHeads  = 32;
// Has to divide evenly: 4096 / 32 = 128. The reshapes split each embedding into kHeads pieces of
// kHead values, and the element counts must match.
constexpr int kHead   = kEmbd / kHeads;
constexpr int kFf     = 11008;
constexpr int kCtx    = 2048;
constexpr int kTokens = 8;
// kPast + kTokens, here 108, must stay within kCtx, or a layer's cache views would run into the
// next layer's part.
constexpr int kPast   = 100;

// A placeholder address: the weights are never read, only known to be placed.
void* const kElsewhere = (void*)0x10;

// The context is created without data memory, so a new tensor's data is null. Setting a non-null
// address marks the tensor as already placed, which keeps the allocator from giving it space and
// main from counting it.
ggml_tensor* weight(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1 = 1) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx, type, ne0, ne1);
    t->data = kElsewhere;
    return t;
}

// One decoder step over kTokens tokens.
ggml_cgraph* build_step(ggml_context* ctx) {
    ggml_cgraph* gf = ggml_new_graph(ctx);
    // pos and cur keep a null data pointer, so unlike the weights they are placed by the allocator
    // and counted as leaves in main.
    ggml_tensor* pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, kTokens);
    ggml_tensor* cur = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kEmbd, kTokens);
    // One flat tensor holds all layers, and each layer addresses its part by byte offset. The cast
    // makes the product 64-bit.
    ggml_tensor* k_cache = weight(ctx, GGML_TYPE_F16, (int64_t)kLayers * kCtx * kEmbd);
    ggml_tensor* v_cache = weight(ctx, GGML_TYPE_F16, (int64_t)kLayers * kCtx * kEmbd);
    ggml_tensor* scale = weight(ctx, GGML_TYPE_F32, 1);

    for (int il = 0; il < kLayers; ++il) {
        ggml_tensor* attn_norm = weight(ctx, GGML_TYPE_F32, kEmbd);
        ggml_tensor* wq = weight(ctx, GGML_TYPE_Q4_0, kEmbd, kEmbd);
        ggml_tensor* wk = weight(ctx, GGML_TYPE_Q4_0, kEmbd, kEmbd);
        ggml_tensor* wv = weight(ctx, GGML_TYPE_Q4_0, kEmbd, kEmbd);
        ggml_tensor* wo = weight(ctx, GGML_TYPE_Q4_0, kEmbd, kEmbd);
        ggml_tensor* ffn_norm = weight(ctx, GGML_TYPE_F32, kEmbd);
        ggml_tensor* w1 = weight(ctx, GGML_TYPE_Q4_0, kEmbd, kFf);
        ggml_tensor* w2 = weight(ctx, GGML_TYPE_Q4_0, kFf, kEmbd);
        ggml_tensor* w3 = weight(ctx, GGML_TYPE_Q4_0, kEmbd, kFf);

        ggml_tensor* x = ggml_mul(ctx, ggml_rms_norm(ctx, cur, 1e-6f), attn_norm);
        ggml_tensor* q = ggml_rope_custom(
            ctx, ggml_reshape_3d(ctx, ggml_mul_mat(ctx, wq, x), kHead, kHeads, kTokens), pos,
            kHead, 0, kCtx, kCtx, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
        ggml_tensor* k = ggml_rope_custom(
            ctx, ggml_reshape_3d(ctx, ggml_mul_mat(ctx, wk, x), kHead, kHeads, kTokens), pos,
            kHead, 0, kCtx, kCtx, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
        ggml_tensor* v = ggml_mul_mat(ctx, wv, x);

        // Byte offsets into the flat caches. A layer takes 2048 * 4096 * 2 bytes = 16 MiB, so
        // layer 3 starts at 48 MiB; the new tokens go 100 * 4096 * 2 = 819200 bytes further in.
        const size_t layer = (size_t)il * kCtx * kEmbd * sizeof(ggml_fp16_t);
        const size_t slot = layer + (size_t)kPast * kEmbd * sizeof(ggml_fp16_t);
        // No later node takes the result of the copies as a source, so they must be added to the
        // graph explicitly. Doing it here also orders them before the products that read the same
        // cache memory through separate views, a dependency the graph itself can't see.
        ggml_build_forward_expand(
            gf, ggml_cpy(ctx, k, ggml_view_1d(ctx, k_cache, (int64_t)kTokens * kEmbd, slot)));
        ggml_build_forward_expand(
            gf, ggml_cpy(ctx, v, ggml_view_1d(ctx, v_cache, (int64_t)kTokens * kEmbd, slot)));

        const int n_kv = kPast + kTokens;
        // Shape 128 x 108 x 32 over the interleaved cache: the next position is a whole embedding
        // away (8192 bytes), the next head only 256 bytes.
        ggml_tensor* keys = ggml_view_3d(ctx, k_cache, kHead, n_kv, kHeads,
                                         kEmbd * sizeof(ggml_fp16_t), kHead * sizeof(ggml_fp16_t),
                                         layer);
        ggml_tensor* vals = ggml_view_3d(ctx, v_cache, n_kv, kHead, kHeads,
                                         kCtx * sizeof(ggml_fp16_t),
                                         (size_t)kCtx * kHead * sizeof(ggml_fp16_t), layer);
        // The permutation turns q into 128 x 8 x 32 to line up with keys, so kq holds 108 scores
        // per token and head.
        ggml_tensor* kq = ggml_mul_mat(ctx, keys, ggml_permute(ctx, q, 0, 2, 1, 3));
        // The mask lets token i see positions up to kPast + i: the first new token sees 0 to 100,
        // and 101 to 107 become minus infinity before the soft max.
        kq = ggml_soft_max(ctx, ggml_diag_mask_inf(ctx, ggml_scale(ctx, kq, scale), kPast));
        // Back to 128 x 32 x 8, heads next to each other within a token. The permuted result is
        // not contiguous, hence the ggml_cont_2d before the output product.
        ggml_tensor* kqv = ggml_permute(ctx, ggml_mul_mat(ctx, vals, kq), 0, 2, 1, 3);
        ggml_tensor* attn = ggml_mul_mat(ctx, wo, ggml_cont_2d(ctx, kqv, kEmbd, kTokens));
        ggml_tensor* h = ggml_add(ctx, attn, cur);

        ggml_tensor* y = ggml_mul(ctx, ggml_rms_norm(ctx, h, 1e-6f), ffn_norm);
        ggml_tensor* gate = ggml_silu(ctx, ggml_mul_mat(ctx, w1, y));
        ggml_tensor* up = ggml_mul_mat(ctx, w3, y);
        // The output feeds the next layer, which chains all layers into one graph that the single
        // expansion after the loop can reach.
        cur = ggml_add(ctx, ggml_mul_mat(ctx, w2, ggml_mul(ctx, gate, up)), h);
    }
    ggml_build_forward_expand(gf, cur);
    return gf;
}

// The placement fields of every graph tensor, to undo an allocation.
struct Placement {
    // t is not owned; the context holds it. view_src belongs here because an allocation that
    // reuses a parent's memory in place can turn a node into a view.
    ggml_tensor* t;
    void* data;
    ggml_backend_buffer* buffer;
    ggml_tensor* view_src;
};

} // namespace

int main() {
    // Room for tensor headers only, as no_alloc is set. The step needs roughly 42 per layer, about
    // 1350 in all, well below 4096.
    const size_t pool_size = ggml_graph_overhead() + 4096 * ggml_tensor_overhead();
    ggml_context* ctx = ggml_init({pool_size, nullptr, true});
    if (ctx == nullptr) return 1;
    ggml_cgraph* gf = build_step(ctx);

    std::vector<Placement> saved;
    size_t sum = 0;
    for (int i = 0; i < gf->n_nodes; ++i) {
        ggml_tensor* t = gf->nodes[i];
        saved.push_back({t, t->data, t->buffer, t->view_src});
        // Views share their source's memory and add nothing to the sum. That includes the cache
        // copies, since ggml_cpy returns a view of its destination.
        if (t->view_src == nullptr) sum += ggml_nbytes_pad(t);
    }
    for (int i = 0; i < gf->n_leafs; ++i) {
        ggml_tensor* t = gf->leafs[i];
        saved.push_back({t, t->data, t->buffer, t->view_src});
        // Leaves also include weights and caches, which have an address already; the null test
        // leaves just the inputs.
        if (t->data == nullptr && t->view_src == nullptr) sum += ggml_nbytes_pad(t);
    }

    ggml_allocr* alloc = ggml_allocr_new_measure(32);
    size_t size = 0;
    const double seconds = hostlm_bench::best_seconds(200, [&] {
        // Each pass must start from the unplaced state, because tensors that still had addresses
        // from the pass before would be skipped. The loop runs inside the timed function, so its
        // cost is part of the figure.
        for (const Placement& p : saved) {
            p.t->data = p.data;
            p.t->buffer = p.buffer;
            p.t->view_src = p.view_src;
        }
        ggml_allocr_reset(alloc);
        size = ggml_allocr_alloc_graph(alloc, gf);
    });

    // the fixed part: the counter table is cleared once per allocation
    const size_t table_bytes = GGML_GRAPH_HASHTABLE_SIZE * 16;
    // One thread over 256 MiB. The clearing time is then derived as table size over bandwidth, not
    // timed.
    const double bandwidth = hostlm_bench::read_bandwidth(size_t(1) << 28, 1);
    const double table_seconds = table_bytes / bandwidth;

    printf("decoder step of %d layers: %d nodes, %d leaves\n", kLayers, gf->n_nodes, gf->n_leafs);
    printf("measured size %.2f MiB; one buffer per tensor would need %.2f MiB (%.1fx)\n",
           size / 1048576.0, sum / 1048576.0, (double)sum / size);
    printf("measure allocation: %8.1f us per step, %6.1f ns per node\n", seconds * 1e6,
           seconds * 1e9 / gf->n_nodes);
    printf("  %.1fx the time of clearing the %zu-byte counter table at %.1f GB/s (1 thread)\n",
           seconds / table_seconds, table_bytes, bandwidth * 1e-9);

    ggml_allocr_free(alloc);
    ggml_free(ctx);
    return 0;
}
