// v2 evaluation: the LLaMA forward graph over the KV cache (RMS norm with
// the library's fixed epsilon, rotary positions over the whole head, SiLU-
// gated feed-forward), built in the context's compute buffer with the
// intermediate results in two scratch buffers that every layer reuses.
#include "llama_v2-impl.h"

#include "ggml_v2-impl.h" // ggml_v2_graph_work_size

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

namespace {

// Bytes of a tensor of n floats in a scratch buffer or the arena.
size_t f32_bytes(size_t n) { return (n * sizeof(float) + GGML_V2_MEM_ALIGN - 1) & ~(size_t)(GGML_V2_MEM_ALIGN - 1); }

// Graph nodes of one layer and of the rest, and an upper bound of the
// records (nodes, leaves, parameters) one layer adds to the arena.
constexpr size_t k_nodes_per_layer   = 39;
constexpr size_t k_nodes_outside     = 5;
constexpr size_t k_records_per_layer = 64;
constexpr size_t k_record_bytes      = sizeof(struct ggml_v2_object) + sizeof(struct ggml_v2_tensor) + GGML_V2_MEM_ALIGN;

// The fixed buffers are sized by class, not measured: a batch whose graph
// would not fit (a large unknown-class model, a long batch) is refused
// before a tensor is made, with the buffer that is short.
const char* graph_does_not_fit(const llama_v2_context& lctx, size_t N, size_t n_past) {
    const llama_v2_hparams& hp = lctx.model.hparams;
    const size_t E = hp.n_embd, F = llama_v2_n_ff(hp), V = hp.n_vocab, H = hp.n_head, L = hp.n_layer;

    if (L > llama_v2_max_layers()) return "the graph's node list";

    const size_t ne = f32_bytes(N * E);
    // norm, its weight repeated, their product; Q, K, V; KQ; KQV, its
    // contiguous copy; the output projection. Then the final norm and logits.
    const size_t scratch0 =
        std::max(10 * ne + f32_bytes((n_past + N) * N * H), 3 * ne + f32_bytes(V * N));
    // residual, norm, repeat, product; w3, w1, SiLU, gate; w2; residual
    const size_t scratch1 = 6 * ne + 4 * f32_bytes(N * F);
    if (scratch0 > lctx.buf_scratch[0].size) return "scratch buffer 0";
    if (scratch1 > lctx.buf_scratch[1].size) return "scratch buffer 1";

    const size_t arena = (L * k_records_per_layer + 16) * k_record_bytes + f32_bytes(N) + ne;
    if (arena > lctx.buf_compute.size) return "the compute buffer";
    return nullptr;
}

void build_graph(llama_v2_context& lctx, struct ggml_v2_context* ctx0, struct ggml_v2_cgraph* gf,
                 const llama_v2_token* tokens, int N, int n_past, struct ggml_v2_tensor** embeddings,
                 struct ggml_v2_tensor** logits) {
    const llama_v2_model&    model   = lctx.model;
    const llama_v2_hparams&  hparams = model.hparams;
    const llama_v2_kv_cache& kv_self = model.kv_self;

    const int n_embd  = (int)hparams.n_embd;
    const int n_layer = (int)hparams.n_layer;
    const int n_ctx   = (int)hparams.n_ctx;
    const int n_head  = (int)hparams.n_head;
    const int d_head  = n_embd / n_head; // the rotation spans the head, whatever n_rot says

    const size_t elsize = ggml_v2_element_size(kv_self.k);

    struct ggml_v2_tensor* embd = ggml_v2_new_tensor_1d(ctx0, GGML_V2_TYPE_I32, N);
    ggml_v2_set_name(embd, "embd");
    memcpy(embd->data, tokens, (size_t)N * ggml_v2_element_size(embd));

    struct ggml_v2_tensor* inpL = ggml_v2_get_rows(ctx0, model.tok_embeddings, embd);

    for (int il = 0; il < n_layer; ++il) {
        const llama_v2_layer& layer = model.layers[(size_t)il];
        struct ggml_v2_tensor* inpSA = inpL;

        lctx.use_buf(ctx0, 0);

        struct ggml_v2_tensor* cur = ggml_v2_rms_norm(ctx0, inpL);
        cur = ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, layer.attention_norm, cur), cur);

        // self-attention
        {
            struct ggml_v2_tensor* Qcur = ggml_v2_rope_inplace(
                ctx0, ggml_v2_reshape_3d(ctx0, ggml_v2_mul_mat(ctx0, layer.wq, cur), d_head, n_head, N), n_past,
                d_head, 0);
            ggml_v2_set_name(Qcur, "Qcur");
            struct ggml_v2_tensor* Kcur = ggml_v2_rope_inplace(
                ctx0, ggml_v2_reshape_3d(ctx0, ggml_v2_mul_mat(ctx0, layer.wk, cur), d_head, n_head, N), n_past,
                d_head, 0);
            ggml_v2_set_name(Kcur, "Kcur");

            // this batch's keys and values into the cache, before anything reads it
            {
                struct ggml_v2_tensor* Vcur =
                    ggml_v2_transpose(ctx0, ggml_v2_reshape_2d(ctx0, ggml_v2_mul_mat(ctx0, layer.wv, cur), n_embd, N));
                struct ggml_v2_tensor* k = ggml_v2_view_1d(ctx0, kv_self.k, (int64_t)N * n_embd,
                                                           elsize * n_embd * ((size_t)il * n_ctx + n_past));
                struct ggml_v2_tensor* v =
                    ggml_v2_view_2d(ctx0, kv_self.v, N, n_embd, elsize * n_ctx,
                                    (size_t)il * n_ctx * elsize * n_embd + (size_t)n_past * elsize);
                ggml_v2_build_forward_expand(gf, ggml_v2_cpy(ctx0, Kcur, k));
                ggml_v2_build_forward_expand(gf, ggml_v2_cpy(ctx0, Vcur, v));
            }

            struct ggml_v2_tensor* Q = ggml_v2_permute(ctx0, Qcur, 0, 2, 1, 3);
            ggml_v2_set_name(Q, "Q");
            struct ggml_v2_tensor* K = ggml_v2_permute(
                ctx0,
                ggml_v2_reshape_3d(ctx0,
                                   ggml_v2_view_1d(ctx0, kv_self.k, (int64_t)(n_past + N) * n_embd,
                                                   (size_t)il * n_ctx * elsize * n_embd),
                                   d_head, n_head, n_past + N),
                0, 2, 1, 3);
            ggml_v2_set_name(K, "K");

            struct ggml_v2_tensor* KQ = ggml_v2_mul_mat(ctx0, K, Q);
            ggml_v2_set_name(KQ, "KQ");
            struct ggml_v2_tensor* KQ_scale = ggml_v2_new_f32(ctx0, sqrtf((float)n_head / (float)n_embd));
            ggml_v2_set_name(KQ_scale, "1/sqrt(n_embd/n_head)");
            struct ggml_v2_tensor* KQ_scaled = ggml_v2_scale_inplace(ctx0, KQ, KQ_scale);
            ggml_v2_set_name(KQ_scaled, "KQ_scaled");
            struct ggml_v2_tensor* KQ_masked = ggml_v2_diag_mask_inf_inplace(ctx0, KQ_scaled, n_past);
            ggml_v2_set_name(KQ_masked, "KQ_masked");
            struct ggml_v2_tensor* KQ_soft_max = ggml_v2_soft_max_inplace(ctx0, KQ_masked);
            ggml_v2_set_name(KQ_soft_max, "KQ_soft_max");

            // the value cache is transposed: one row per dimension
            struct ggml_v2_tensor* V =
                ggml_v2_view_3d(ctx0, kv_self.v, n_past + N, d_head, n_head, elsize * n_ctx,
                                elsize * n_ctx * d_head, (size_t)il * n_ctx * elsize * n_embd);
            ggml_v2_set_name(V, "V");

            struct ggml_v2_tensor* KQV = ggml_v2_mul_mat(ctx0, V, KQ_soft_max);
            ggml_v2_set_name(KQV, "KQV");
            struct ggml_v2_tensor* KQV_merged = ggml_v2_permute(ctx0, KQV, 0, 2, 1, 3);
            ggml_v2_set_name(KQV_merged, "KQV_merged");
            cur = ggml_v2_cpy(ctx0, KQV_merged, ggml_v2_new_tensor_2d(ctx0, GGML_V2_TYPE_F32, n_embd, N));
            ggml_v2_set_name(cur, "KQV_merged_contiguous");

            cur = ggml_v2_mul_mat(ctx0, layer.wo, cur);
        }

        lctx.use_buf(ctx0, 1);

        struct ggml_v2_tensor* inpFF = ggml_v2_add(ctx0, cur, inpSA);

        // feed-forward
        {
            cur = ggml_v2_rms_norm(ctx0, inpFF);
            cur = ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, layer.ffn_norm, cur), cur);

            struct ggml_v2_tensor* tmp = ggml_v2_mul_mat(ctx0, layer.w3, cur);
            cur = ggml_v2_mul_mat(ctx0, layer.w1, cur);
            cur = ggml_v2_silu(ctx0, cur);
            cur = ggml_v2_mul(ctx0, cur, tmp);
            cur = ggml_v2_mul_mat(ctx0, layer.w2, cur);
        }

        inpL = ggml_v2_add(ctx0, cur, inpFF);
    }

    lctx.use_buf(ctx0, 0);

    inpL = ggml_v2_rms_norm(ctx0, inpL);
    inpL = ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, model.norm, inpL), inpL);
    *embeddings = inpL;

    *logits = ggml_v2_mul_mat(ctx0, model.output, inpL);

    lctx.use_buf(ctx0, -1);

    ggml_v2_build_forward_expand(gf, *logits);
}

} // namespace

size_t llama_v2_max_layers() { return (GGML_V2_MAX_NODES - k_nodes_outside) / k_nodes_per_layer; }

bool llama_v2_eval_internal(llama_v2_context& lctx, const llama_v2_token* tokens, int n_tokens, int n_past,
                            int n_threads) {
    const char* const f = "llama_v2_eval_internal";
    const int64_t t_start_us = ggml_v2_time_us();

    const llama_v2_model&   model   = lctx.model;
    const llama_v2_hparams& hparams = model.hparams;
    const int N       = n_tokens;
    const int n_vocab = (int)hparams.n_vocab;
    const int n_embd  = (int)hparams.n_embd;

    LLAMA_V2_ASSERT(!!model.kv_self.ctx);

    // The cache views and the copy of row N - 1 assume these; ids come from
    // callers and from the byte fallback, which can reach past a small vocabulary.
    if (N < 1 || n_past < 0 || (int64_t)n_past + N > (int64_t)hparams.n_ctx) {
        fprintf(stderr, "%s: %d tokens at position %d do not fit the context of %u\n", f, N, n_past,
                hparams.n_ctx);
        return false;
    }
    for (int i = 0; i < N; ++i) {
        if (tokens[i] < 0 || tokens[i] >= n_vocab) {
            fprintf(stderr, "%s: token %d at %d is outside the vocabulary of %d\n", f, tokens[i], i, n_vocab);
            return false;
        }
    }
    if (const char* short_buffer = graph_does_not_fit(lctx, (size_t)N, (size_t)n_past)) {
        fprintf(stderr, "%s: %d tokens at position %d do not fit %s of this model\n", f, N, n_past,
                short_buffer);
        return false;
    }

    struct ggml_v2_init_params params = {lctx.buf_compute.size, lctx.buf_compute.addr, false};
    struct ggml_v2_context* ctx0 = ggml_v2_init(params);
    if (!ctx0) {
        fprintf(stderr, "%s: no tensor context for the graph\n", f);
        return false;
    }

    // With a CPU-only BLAS, large batches go to it on one thread.
    struct ggml_v2_cgraph gf = {};
    gf.n_threads = N >= 32 && ggml_v2_cpu_has_blas() && !ggml_v2_cpu_has_gpublas() ? 1 : n_threads;

    struct ggml_v2_tensor* embeddings = nullptr;
    struct ggml_v2_tensor* logits     = nullptr;
    build_graph(lctx, ctx0, &gf, tokens, N, n_past, &embeddings, &logits);

    // the work buffer comes from the arena's rest
    const size_t work = ggml_v2_graph_work_size(&gf);
    if (work > 0 && ggml_v2_used_mem(ctx0) + k_record_bytes + work > lctx.buf_compute.size) {
        fprintf(stderr, "%s: %d tokens at position %d do not fit the compute buffer of this model\n", f, N,
                n_past);
        ggml_v2_free(ctx0);
        return false;
    }
    ggml_v2_graph_compute(ctx0, &gf);

    lctx.model.kv_self.n = n_past + N;

    {
        const float* rows = (const float*)ggml_v2_get_data(logits);
        auto& out = lctx.logits;
        if (lctx.logits_all) {
            out.resize((size_t)n_vocab * N);
            memcpy(out.data(), rows, sizeof(float) * (size_t)n_vocab * N);
        } else {
            out.resize((size_t)n_vocab);
            memcpy(out.data(), rows + (size_t)n_vocab * (N - 1), sizeof(float) * (size_t)n_vocab);
        }
    }
    if (!lctx.embedding.empty()) {
        auto& out = lctx.embedding;
        out.resize((size_t)n_embd);
        memcpy(out.data(), (const float*)ggml_v2_get_data(embeddings) + (size_t)n_embd * (N - 1),
               sizeof(float) * (size_t)n_embd);
    }

    ggml_v2_free(ctx0);

    if (N == 1) {
        lctx.t_eval_us += ggml_v2_time_us() - t_start_us;
        lctx.n_eval++;
    } else {
        lctx.t_p_eval_us += ggml_v2_time_us() - t_start_us;
        lctx.n_p_eval += N;
    }
    return true;
}

extern "C" int llama_v2_eval(llama_v2_context* ctx, const llama_v2_token* tokens, int n_tokens, int n_past,
                             int n_threads) {
    bool ok = false;
    try {
        ok = llama_v2_eval_internal(*ctx, tokens, n_tokens, n_past, n_threads);
    } catch (const std::exception& err) {
        fprintf(stderr, "%s: %s\n", "llama_v2_eval", err.what());
    }
    if (!ok) {
        fprintf(stderr, "%s: failed to eval\n", "llama_v2_eval");
        return 1;
    }
    // the load time runs from the start of loading to the first evaluation
    if (!ctx->has_evaluated_once) {
        ctx->t_load_us          = ggml_v2_time_us() - ctx->t_start_us;
        ctx->has_evaluated_once = true;
    }
    return 0;
}
