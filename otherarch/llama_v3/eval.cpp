// v3 evaluation: the LLaMA forward graph over the KV cache (RMS norm,
// rotary positions, grouped-query attention, SiLU-gated feed-forward),
// built in the context's compute buffer with the intermediate results in
// two scratch buffers, computed through the runtime's graph helper.
#include "llama_v3-impl.h"
#include "context.h" // llama_graph_compute_helper

#include "ggml-cuda.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace {

using offload_func = void (*)(ggml_tensor*);

ggml_tensor* named(ggml_tensor* t, offload_func offload, const char* name) {
    offload(t);
    ggml_set_name(t, name);
    return t;
}

// The graph of one batch; its last two nodes are "result_norm" and
// "result_output". ctx0 is the graph context over the compute buffer.
ggml_cgraph* build_graph(llama_v3_context& lctx, ggml_context* ctx0, const llama_v3_token* tokens,
                         const float* embd, int N, int n_past) {
    const llama_v3_model&   model   = lctx.model;
    const llama_v3_hparams& hparams = model.hparams;
    const llama_v3_kv_cache& kv_self = lctx.kv_self;

    const int n_embd      = (int)hparams.n_embd;
    const int n_layer     = (int)hparams.n_layer;
    const int n_ctx       = (int)hparams.n_ctx;
    const int n_head      = (int)hparams.n_head;
    const int n_head_kv   = (int)hparams.n_head_kv;
    const int n_embd_head = n_embd / n_head;
    const int n_embd_gqa  = n_embd / (n_head / n_head_kv);
    const float norm_rms_eps = hparams.rms_norm_eps;
    const float freq_base    = hparams.rope_freq_base;
    const float freq_scale   = hparams.rope_freq_scale;

    // checked when the model was loaded
    LLAMA_V3_ASSERT(n_embd_head == (int)hparams.n_rot);

    ggml_cgraph* gf = ggml_new_graph(ctx0);

    ggml_tensor* inpL;
    if (tokens) {
        ggml_tensor* inp_tokens = ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, N);
        memcpy(inp_tokens->data, tokens, (size_t)N * ggml_element_size(inp_tokens));
        ggml_set_name(inp_tokens, "inp_tokens");
        inpL = ggml_get_rows(ctx0, model.tok_embeddings, inp_tokens);
    } else {
        inpL = ggml_new_tensor_2d(ctx0, GGML_TYPE_F32, n_embd, N);
        memcpy(inpL->data, embd, (size_t)N * n_embd * ggml_element_size(inpL));
    }

    // The last n_gpu_layers layers run on the GPU; above n_layer the final
    // norm, then V and then K and their attention nodes follow.
    const int i_gpu_start = n_layer - model.n_gpu_layers;
    const offload_func offload_nr = model.n_gpu_layers > n_layer ? ggml_cuda_assign_buffers : llama_v3_nop;
    const offload_func offload_v = model.n_gpu_layers > n_layer + 1 ? ggml_cuda_assign_buffers : llama_v3_nop;
    const offload_func offload_kq = model.n_gpu_layers > n_layer + 2 ? ggml_cuda_assign_buffers : llama_v3_nop;

    ggml_tensor* KQ_scale = ggml_new_f32(ctx0, sqrtf((float)n_head / (float)n_embd));
    ggml_set_name(KQ_scale, "1/sqrt(n_embd_head)");

    const size_t es_k = ggml_element_size(kv_self.k);
    const size_t es_v = ggml_element_size(kv_self.v);

    for (int il = 0; il < n_layer; ++il) {
        const llama_v3_layer& layer = model.layers[il];
        ggml_format_name(inpL, "layer_inp_%d", il);
        const offload_func offload = il >= i_gpu_start ? ggml_cuda_assign_buffers : llama_v3_nop;

        lctx.use_buf(ctx0, 0);

        ggml_tensor* cur = named(ggml_rms_norm(ctx0, inpL, norm_rms_eps), offload, "rms_norm_0");
        cur = named(ggml_mul(ctx0, cur, layer.attention_norm), offload, "attention_norm_0");

        // self-attention
        {
            ggml_tensor* tmpk = named(ggml_mul_mat(ctx0, layer.wk, cur), offload_kq, "tmpk");
            ggml_tensor* tmpq = named(ggml_mul_mat(ctx0, layer.wq, cur), offload_kq, "tmpq");

            ggml_tensor* KQ_pos = ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, N);
            for (int i = 0; i < N; ++i) ((int32_t*)KQ_pos->data)[i] = n_past + i;
            ggml_set_name(KQ_pos, "KQ_pos");

            auto rope = [&](ggml_tensor* x, int heads) {
                return ggml_rope_custom_inplace(ctx0, ggml_reshape_3d(ctx0, x, n_embd_head, heads, N),
                                                KQ_pos, n_embd_head, 0, 0, 0, freq_base, freq_scale,
                                                0.0f, 1.0f, 32.0f, 1.0f);
            };
            ggml_tensor* Kcur = named(rope(tmpk, n_head_kv), offload_kq, "Kcur");
            ggml_tensor* Qcur = named(rope(tmpq, n_head), offload_kq, "Qcur");

            // store key and value to memory
            {
                ggml_tensor* tmpv = named(ggml_mul_mat(ctx0, layer.wv, cur), offload_v, "tmpv");
                ggml_tensor* Vcur =
                    named(ggml_transpose(ctx0, ggml_reshape_2d(ctx0, tmpv, n_embd_gqa, N)), offload_v, "Vcur");
                ggml_tensor* k = named(ggml_view_1d(ctx0, kv_self.k, (int64_t)N * n_embd_gqa,
                                                    es_k * n_embd_gqa * ((size_t)il * n_ctx + n_past)),
                                       offload_kq, "k");
                ggml_tensor* v = named(ggml_view_2d(ctx0, kv_self.v, N, n_embd_gqa, n_ctx * es_v,
                                                    (size_t)il * n_ctx * es_v * n_embd_gqa + n_past * es_v),
                                       offload_v, "v");
                ggml_build_forward_expand(gf, ggml_cpy(ctx0, Kcur, k));
                ggml_build_forward_expand(gf, ggml_cpy(ctx0, Vcur, v));
            }

            ggml_tensor* Q = named(ggml_permute(ctx0, Qcur, 0, 2, 1, 3), offload_kq, "Q");
            ggml_tensor* K = named(ggml_view_3d(ctx0, kv_self.k, n_embd_head, n_past + N, n_head_kv,
                                                es_k * n_embd_gqa, es_k * n_embd_head,
                                                es_k * n_embd_gqa * n_ctx * il),
                                   offload_kq, "K");

            ggml_tensor* KQ = named(ggml_mul_mat(ctx0, K, Q), offload_kq, "KQ");
            ggml_tensor* KQ_scaled = named(ggml_scale_inplace(ctx0, KQ, KQ_scale), offload_kq, "KQ_scaled");
            ggml_tensor* KQ_masked =
                named(ggml_diag_mask_inf_inplace(ctx0, KQ_scaled, n_past), offload_kq, "KQ_masked");
            ggml_tensor* KQ_soft_max = named(ggml_soft_max_inplace(ctx0, KQ_masked), offload_v, "KQ_soft_max");

            // the cache's V is stored transposed: each channel's positions in a row
            ggml_tensor* V = named(ggml_view_3d(ctx0, kv_self.v, n_past + N, n_embd_head, n_head_kv,
                                                es_v * n_ctx, es_v * n_ctx * n_embd_head,
                                                es_v * n_ctx * n_embd_gqa * il),
                                   offload_v, "V");
            ggml_tensor* KQV = named(ggml_mul_mat(ctx0, V, KQ_soft_max), offload_v, "KQV");
            ggml_tensor* KQV_merged = named(ggml_permute(ctx0, KQV, 0, 2, 1, 3), offload_v, "KQV_merged");
            cur = named(ggml_cpy(ctx0, KQV_merged, ggml_new_tensor_2d(ctx0, GGML_TYPE_F32, n_embd, N)),
                        offload_v, "KQV_merged_contiguous");
            cur = named(ggml_mul_mat(ctx0, layer.wo, cur), offload, "result_wo");
        }

        lctx.use_buf(ctx0, 1);

        ggml_tensor* inpFF = named(ggml_add(ctx0, cur, inpL), offload, "inpFF");

        // feed-forward network
        {
            cur = named(ggml_rms_norm(ctx0, inpFF, norm_rms_eps), offload, "rms_norm_1");
            cur = named(ggml_mul(ctx0, cur, layer.ffn_norm), offload, "ffn_norm");
            ggml_tensor* tmp = named(ggml_mul_mat(ctx0, layer.w3, cur), offload, "result_w3");
            cur = named(ggml_mul_mat(ctx0, layer.w1, cur), offload, "result_w1");
            cur = named(ggml_silu(ctx0, cur), offload, "silu");
            cur = named(ggml_mul(ctx0, cur, tmp), offload, "silu_x_result_w3");
            cur = named(ggml_mul_mat(ctx0, layer.w2, cur), offload, "result_w2");
        }
        cur = named(ggml_add(ctx0, cur, inpFF), offload, "inpFF_+_result_w2");
        inpL = cur;
    }

    lctx.use_buf(ctx0, 0);

    ggml_tensor* cur = named(ggml_rms_norm(ctx0, inpL, norm_rms_eps), offload_nr, "rms_norm_2");
    cur = ggml_mul(ctx0, cur, model.norm);
    ggml_set_name(cur, "result_norm");
    cur = ggml_mul_mat(ctx0, model.output, cur);
    ggml_set_name(cur, "result_output");

    lctx.use_buf(ctx0, -1);

    ggml_build_forward_expand(gf, cur);

    if (lctx.mem_per_token == 0) lctx.mem_per_token = ggml_used_mem(ctx0) / N;
    return gf;
}

// a * b, or UINT64_MAX when that does not fit
uint64_t mul_sat(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t add_sat(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

uint64_t pad16(uint64_t n) { return n > UINT64_MAX - 15 ? UINT64_MAX : (n + 15) / 16 * 16; }

// Why a batch cannot be evaluated, or empty when it can.
std::string refusal(const llama_v3_context& lctx, const llama_v3_token* tokens, const float* embd,
                    int n_tokens, int n_past, int n_threads) {
    if ((tokens == nullptr) == (embd == nullptr)) return "exactly one of tokens and embd must be given";
    if (n_tokens < 1) return "n_tokens must be at least 1";
    if (n_past < 0) return "n_past must not be negative";
    if (n_threads < 1) return "n_threads must be at least 1";
    if (!lctx.kv_self.ctx) return "the context has no KV cache (made with vocab_only)";
    // the cache views would reach past the cache
    if ((int64_t)n_past + n_tokens > (int64_t)lctx.model.hparams.n_ctx) {
        return "n_past + n_tokens is beyond the context length";
    }
    if (tokens) {
        const int64_t n_vocab = (int64_t)lctx.model.hparams.n_vocab;
        for (int i = 0; i < n_tokens; ++i) {
            if (tokens[i] < 0 || tokens[i] >= n_vocab) return "a token id is outside the vocabulary";
        }
    }
    // a tensor that does not fit its buffer would end the process
    const llama_v3_eval_bytes need = llama_v3_eval_need(lctx.model, n_tokens, n_past, tokens != nullptr);
    const struct {
        uint64_t    need;
        size_t      size;
        const char* name;
    } buffers[] = {
        {need.compute, lctx.buf_compute.size, "the compute buffer"},
        {need.scratch0, lctx.buf_scratch[0].size, "scratch buffer 0"},
        {need.scratch1, lctx.buf_scratch[1].size, "scratch buffer 1"},
    };
    for (const auto& b : buffers) {
        if (b.need > b.size) {
            return llama_v3_format("the batch needs %llu bytes of %s, which holds %zu (sized for n_batch)",
                                   (unsigned long long)b.need, b.name, b.size);
        }
    }
    return std::string();
}

} // namespace

// What build_graph creates, tensor by tensor: the graph record and every
// tensor record in the compute buffer with the data of the inputs made before
// the first scratch switch; each layer's attention half in scratch 0 and its
// feed-forward half in scratch 1 (both from offset 0 again in every layer);
// the final norm and the logits in scratch 0. Views take no data.
llama_v3_eval_bytes llama_v3_eval_need(const llama_v3_model& model, int n_tokens, int n_past,
                                       bool with_tokens) {
    const llama_v3_hparams& hp = model.hparams;
    const uint64_t N     = (uint64_t)n_tokens;
    const uint64_t E     = hp.n_embd;
    const uint64_t E_gqa = hp.n_embd / (hp.n_head / hp.n_head_kv);
    const uint64_t H     = hp.n_head;
    const uint64_t V     = hp.n_vocab;
    const uint64_t F     = model.layers.empty() ? 0 : (uint64_t)model.layers[0].w1->ne[1];
    const uint64_t L     = hp.n_layer;
    const uint64_t f32   = sizeof(float);

    // per layer 37 records: rms_norm, mul, tmpk, tmpq, KQ_pos, two reshapes,
    // two ropes, tmpv, reshape, transpose, views k and v, two copies, Q, K,
    // KQ, scaled, masked, soft_max, V, KQV, merged, its contiguous copy and
    // that copy's node, wo; inpFF, rms_norm, ffn_norm, w3, w1, silu, mul,
    // w2, add. Outside: the input (ids and their rows, or the embeddings),
    // the scale, the final norm, its product and the logits.
    const uint64_t record  = GGML_OBJECT_SIZE + GGML_TENSOR_SIZE;
    const uint64_t records = add_sat(mul_sat(L, 37), with_tokens ? 6 : 5);
    uint64_t compute = add_sat(ggml_graph_overhead(), mul_sat(records, record));
    compute = add_sat(compute, pad16(mul_sat(mul_sat(N, E), f32))); // the input rows
    if (with_tokens) compute = add_sat(compute, pad16(mul_sat(N, sizeof(int32_t))));
    compute = add_sat(compute, pad16(f32)); // the scale

    const uint64_t NE = mul_sat(mul_sat(N, E), f32);
    // rms_norm, mul, tmpq, KQV, its contiguous copy, wo; tmpk and tmpv; KQ_pos; KQ
    uint64_t attention = mul_sat(NE, 6);
    attention = add_sat(attention, mul_sat(mul_sat(mul_sat(N, E_gqa), f32), 2));
    attention = add_sat(attention, mul_sat(N, sizeof(int32_t)));
    attention = add_sat(attention, mul_sat(mul_sat(mul_sat(add_sat((uint64_t)n_past, N), N), H), f32));
    const uint64_t output = add_sat(mul_sat(NE, 2), mul_sat(mul_sat(N, V), f32));
    // inpFF, rms_norm, ffn_norm, w2, add; w3, w1, silu, mul
    const uint64_t ffn = L == 0 ? 0 : add_sat(mul_sat(NE, 5), mul_sat(mul_sat(mul_sat(N, F), f32), 4));

    llama_v3_eval_bytes need;
    need.compute  = compute;
    need.scratch0 = L == 0 ? output : std::max(attention, output);
    need.scratch1 = ffn;
    return need;
}

void llama_v3_context::use_buf(ggml_context* ctx, int i) {
    ggml_scratch scratch = {0, 0, nullptr};
    if (i >= 0) scratch = {0, buf_scratch[i].size, buf_scratch[i].addr()};
    const size_t last_size = ggml_set_scratch(ctx, scratch);
    if (buf_last >= 0) buf_max_size[buf_last] = std::max(buf_max_size[buf_last], last_size);
    buf_last = i;
}

bool llama_v3_eval_internal(llama_v3_context& lctx, const llama_v3_token* tokens, const float* embd,
                            int n_tokens, int n_past, int n_threads, const char* cgraph_fname) {
    const std::string why = refusal(lctx, tokens, embd, n_tokens, n_past, n_threads);
    if (!why.empty()) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR,
                     "%s: %s (n_tokens %d, n_past %d, n_ctx %u, n_threads %d)\n",
                     "llama_v3_eval_internal", why.c_str(), n_tokens, n_past, lctx.model.hparams.n_ctx,
                     n_threads);
        return false;
    }
    const int64_t t_start_us = ggml_time_us();
    const int N = n_tokens;

    const llama_v3_hparams& hparams = lctx.model.hparams;
    const size_t n_embd  = hparams.n_embd;
    const size_t n_vocab = hparams.n_vocab;

    ggml_init_params params = {lctx.buf_compute.size, lctx.buf_compute.addr(), false};
    ggml_context* ctx0 = ggml_init(params);
    if (ctx0 == nullptr) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: no tensor context for the graph\n",
                     "llama_v3_eval_internal");
        return false;
    }
    ggml_cgraph* gf = build_graph(lctx, ctx0, tokens, embd, N, n_past);

    // with CPU BLAS a large batch is one thread's work
    if (N >= 32 && ggml_cpu_has_blas() && !ggml_cpu_has_gpublas()) n_threads = 1;

    ggml_tensor* res        = gf->nodes[gf->n_nodes - 1];
    ggml_tensor* embeddings = gf->nodes[gf->n_nodes - 2];
    LLAMA_V3_ASSERT(strcmp(res->name, "result_output") == 0);
    LLAMA_V3_ASSERT(strcmp(embeddings->name, "result_norm") == 0);

    llama_graph_compute_helper(lctx.work_buffer, gf, n_threads);

    lctx.kv_self.n = n_past + N;

    if (cgraph_fname) ggml_graph_export(gf, cgraph_fname);

    // the results stay in the scratch buffers until the next evaluation
    {
        const float* rows = (const float*)ggml_get_data(res);
        std::vector<float>& logits_out = lctx.logits;
        if (lctx.logits_all) {
            logits_out.resize(n_vocab * N);
            memcpy(logits_out.data(), rows, sizeof(float) * n_vocab * N);
        } else {
            logits_out.resize(n_vocab);
            memcpy(logits_out.data(), rows + n_vocab * (N - 1), sizeof(float) * n_vocab);
        }
    }
    if (!lctx.embedding.empty()) {
        lctx.embedding.resize(n_embd);
        memcpy(lctx.embedding.data(), (const float*)ggml_get_data(embeddings) + n_embd * (N - 1),
               sizeof(float) * n_embd);
    }
    ggml_free(ctx0);

    if (N == 1) {
        lctx.t_eval_us += ggml_time_us() - t_start_us;
        lctx.n_eval++;
    } else {
        lctx.t_p_eval_us += ggml_time_us() - t_start_us;
        lctx.n_p_eval += N;
    }
    return true;
}
