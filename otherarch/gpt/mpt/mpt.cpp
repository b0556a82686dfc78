// The MPT loader and evaluation: the container reader's road for the
// current generation, and one graph with ALiBi attention, an optional clamp
// of the fused projection and the token embedding as output projection.
#include "mpt.h"

#include "otherarch/gpt/eval-support.h"
#include "otherarch/gpt/generations.h"
#include "otherarch/gpt/model-file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Counted from the graph of mpt_eval, which clamps the fused projection
// when clip_qkv is positive; outside the layers, the token rows, the final
// norm and the head.
gpt_graph_nodes mpt_graph_nodes(const mpt_hparams& hp) { return {hp.clip_qkv > 0.0f ? 38 : 37, 5}; }

} // namespace

// Reads the container strictly in order: magic, header words, vocabulary, then tensor records. The
// sizes are checked between header and vocabulary, before they size the arena or the graph. On
// entry hparams.n_ctx carries the caller's context request, so set it before the call. Once the
// arena exists, a failing return leaves model.ctx set, and this function does not free it.
int mpt_model_load(const std::string& fname, mpt_model& model, gpt_vocab& vocab, int gpu_layers) {
    using Lib = gpt_lib_current;
    const char* func = __func__;
    printf("%s: loading model from '%s' - please wait ...\n", func, fname.c_str());

    gpt_model_file file(func, fname);
    if (!file.open() || !file.read_magic()) return GPT_LOAD_FAILED;

    mpt_hparams& hp = model.hparams;
    for (int32_t* field : {&hp.d_model, &hp.max_seq_len, &hp.n_heads, &hp.n_layers, &hp.n_vocab}) {
        if (!file.word(*field)) return GPT_LOAD_FAILED;
    }
    if (!file.word(hp.alibi_bias_max) || !file.word(hp.clip_qkv) || !file.word(hp.ftype)) return GPT_LOAD_FAILED;
    // 0 asks for the model's own.
    hp.n_ctx = hp.n_ctx > 0 ? std::min(hp.n_ctx, hp.max_seq_len) : hp.max_seq_len;
    printf("%s: d_model        = %d\n", func, hp.d_model);
    printf("%s: max_seq_len    = %d\n", func, hp.max_seq_len);
    printf("%s: n_ctx          = %d\n", func, hp.n_ctx);
    printf("%s: n_heads        = %d\n", func, hp.n_heads);
    printf("%s: n_layers       = %d\n", func, hp.n_layers);
    printf("%s: n_vocab        = %d\n", func, hp.n_vocab);
    printf("%s: alibi_bias_max = %f\n", func, hp.alibi_bias_max);
    printf("%s: clip_qkv       = %f\n", func, hp.clip_qkv);
    printf("%s: ftype          = %d\n", func, hp.ftype);
    printf("%s: qntvr          = %d\n", func, hp.ftype / 1000);
    // The thousands part of ftype is printed above as qntvr and then dropped, because weight_type
    // below takes the remainder. A stored 2002 prints qntvr 2 and goes on as ftype 2.
    hp.ftype %= 1000;

    // The sizes are widened to 64 bits before they are multiplied. With d_model 4096 and 32
    // layers, 4 x n x n x L is 2147483648, one more than a 32-bit int can hold.
    const int64_t n = hp.d_model, V = hp.n_vocab, L = hp.n_layers, T = hp.n_ctx;
    // Sizes from the file: positive, heads that divide the width, element
    // counts the library can hold.
    if (!file.positive({{"d_model", hp.d_model}, {"n_ctx", hp.n_ctx}, {"n_heads", hp.n_heads},
                        {"n_layers", hp.n_layers}, {"n_vocab", hp.n_vocab}})) {
        return GPT_LOAD_FAILED;
    }
    // mpt_eval takes n / H as the head width and reshapes n values into H heads, which needs an
    // exact division. The positive check must run first, or a zero n_heads would divide by zero
    // here.
    if (hp.d_model % hp.n_heads != 0) {
        file.refuse("d_model %d is not a multiple of n_heads %d", hp.d_model, hp.n_heads);
        return GPT_LOAD_FAILED;
    }
    // mpt_eval builds its whole graph in one fixed-capacity object, so the layer count is held to
    // the node limit here, not found too large during an evaluation. clip_qkv must already be
    // read, because a positive value adds one node per layer.
    if (!file.layers_fit("n_layers", hp.n_layers, mpt_graph_nodes(hp), Lib::max_nodes)) return GPT_LOAD_FAILED;
    if (!file.fits({{"n_vocab x d_model", {V, n}},
                    {"4 x d_model x d_model x n_layers", {4, n, n, L}},
                    {"d_model x n_layers x n_ctx", {n, L, T}}},
                   Lib::max_elements)) {
        return GPT_LOAD_FAILED;
    }

    if (!file.read_vocab(vocab, hp.n_vocab, false)) return GPT_LOAD_FAILED;

    ggml_type wtype;
    if (!Lib::weight_type(hp.ftype, &wtype)) {
        fprintf(stderr, "%s: invalid model file '%s' (bad ftype value %d)\n", func, fname.c_str(), hp.ftype);
        return GPT_LOAD_FAILED;
    }
    // every matrix row holds d_model or 4 d_model weights
    if (hp.d_model % Lib::blck(wtype) != 0) {
        file.refuse("d_model %d is not a multiple of the weight type's %d-element blocks", hp.d_model,
                    Lib::blck(wtype));
        return GPT_LOAD_FAILED;
    }

    // Bytes per element as a float, since a block-quantized type can use a fraction of a byte per
    // weight. The sums below must follow the tensors created further down: a new tensor needs its
    // own line here.
    const float w = Lib::sizef(wtype);
    gpt_arena_size s;
    s.add(n * V, w); // wte_weight
    s.add(n, 4.0f); // norm_f_weight
    s.add(L * n, 4.0f); // norm_1_weight
    s.add(L * 3 * n * n, w); // c_attn_wqkv_weight
    s.add(L * n * n, w); // c_attn_out_proj_weight
    s.add(L * n, 4.0f); // norm_2_weight
    s.add(L * 4 * n * n, w); // ffn_up_proj
    s.add(L * 4 * n * n, w); // ffn_down_proj
    // Each cache holds one row of d_model half-floats per layer and position. With n_ctx 2048, 32
    // layers and d_model 4096 that is 268435456 values, or 512 MiB per cache.
    s.add(T * L * n, 2.0f); // memory_k
    s.add(T * L * n, 2.0f); // memory_v
    s.add_objects(3 * L + 3, 1024);
    if (!gpt_new_arena<Lib>(file, func, s.bytes, model.ctx)) return GPT_LOAD_FAILED;
    ggml_context* ctx = model.ctx;

    model.layers.resize((size_t)L);
    // Emptying the map keeps names from an earlier load of the same record from pointing into
    // another context.
    model.tensors.clear();
    // The first dimension is the row length, so this is n_vocab rows of d_model. The same layout
    // serves the row lookup by token id and the final multiplication that gives one logit per row.
    model.wte_weight    = ggml_new_tensor_2d(ctx, wtype, n, V);
    model.norm_f_weight = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
    model.tensors["transformer.wte.weight"]    = model.wte_weight;
    model.tensors["transformer.norm_f.weight"] = model.norm_f_weight;
    for (int64_t i = 0; i < L; ++i) {
        mpt_layer& layer = model.layers[(size_t)i];
        layer.norm_1_weight          = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
        // 3 x d_model rows turn one input of d_model into the query, key and value of a token, end
        // to end in that order; mpt_eval slices them at fixed offsets.
        layer.c_attn_wqkv_weight     = ggml_new_tensor_2d(ctx, wtype, n, 3 * n);
        layer.c_attn_out_proj_weight = ggml_new_tensor_2d(ctx, wtype, n, n);
        layer.norm_2_weight          = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
        layer.ffn_up_proj            = ggml_new_tensor_2d(ctx, wtype, n, 4 * n);
        layer.ffn_down_proj          = ggml_new_tensor_2d(ctx, wtype, 4 * n, n);

        const std::string p = "transformer.blocks." + std::to_string(i);
        model.tensors[p + ".norm_1.weight"]        = layer.norm_1_weight;
        model.tensors[p + ".attn.Wqkv.weight"]     = layer.c_attn_wqkv_weight;
        model.tensors[p + ".attn.out_proj.weight"] = layer.c_attn_out_proj_weight;
        model.tensors[p + ".norm_2.weight"]        = layer.norm_2_weight;
        model.tensors[p + ".ffn.up_proj.weight"]   = layer.ffn_up_proj;
        model.tensors[p + ".ffn.down_proj.weight"] = layer.ffn_down_proj;
    }
    const int64_t n_mem = L * T;
    // The caches are left out of the name map, so the reader is given no slot for them. mpt_eval
    // fills them position by position.
    model.memory_k = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, n * n_mem);
    model.memory_v = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, n * n_mem);
    const size_t memory_size = ggml_nbytes(model.memory_k) + ggml_nbytes(model.memory_v);
    printf("%s: memory_size = %8.2f MB, n_mem = %ld\n", func, memory_size / 1024.0 / 1024.0, (long)n_mem);

    std::map<std::string, gpt_tensor_slot> slots;
    for (const auto& t : model.tensors) slots[t.first] = gpt_slot<Lib>(t.second);
    gpt_record_rules rules;
    rules.shape_text = gpt_record_rules::shape_5d;
    rules.progress   = true;

    printf("%s: ", func);
    size_t total = 0;
    int n_tensors = 0;
    // Results other than GPT_LOAD_DONE all become GPT_LOAD_FAILED here, unlike in the NeoX loader,
    // which hands its result on.
    if (file.read_tensors(slots, rules, total, n_tensors) != GPT_LOAD_DONE) return GPT_LOAD_FAILED;
    printf(" done\n");
    printf("%s: model size = %8.2f MB / num tensors = %d\n", func, total / 1024.0 / 1024.0, n_tensors);

    // Offloading comes last, when the matrices hold their data. Each layer contributes its four
    // matrices; norm gains and the token embedding are not listed.
    std::vector<std::vector<ggml_tensor*>> matrices;
    for (const mpt_layer& l : model.layers) {
        matrices.push_back({l.ffn_up_proj, l.ffn_down_proj, l.c_attn_wqkv_weight, l.c_attn_out_proj_weight});
    }
    gpt_offload_layers(func, gpu_layers, matrices);
    return GPT_LOAD_DONE;
}

// Builds a fresh graph for the batch, runs it and copies the logits out. Positions 0 to n_past - 1
// must already be in the model's caches from earlier calls; this call adds the next N, writing
// through the tensors of a const model. The working buffers are static and shared by all models,
// so calls must not overlap.
bool mpt_eval(const mpt_model& model, int n_threads, int n_past, const std::vector<int32_t>& embd_inp,
              std::vector<float>& embd_w, bool logits_all, size_t& mem_per_token, bool use_scratch) {
    const mpt_hparams& hp = model.hparams;
    if (!gpt_eval_args_ok(__func__, n_past, embd_inp, hp.n_vocab, hp.n_ctx)) return false;
    static gpt_work_buffer buf;
    static gpt_scratch_pair scratch;
    const int N = (int)embd_inp.size();
    if (use_scratch &&
        !scratch.reserve(mpt_scr0_bytes(hp.n_ctx, hp.d_model), mpt_scr1_bytes(hp.d_model), __func__)) {
        return false;
    }
    if (!buf.reserve(k_gpt_growth_current, mem_per_token, (size_t)N, __func__)) return false;

    const int64_t n = hp.d_model, T = hp.n_ctx, H = hp.n_heads, D = n / H;
    // The context lives inside buf, so ggml_free at the end leaves that memory for the next call.
    // Allocation is on, which is why ids->data can be filled at once.
    ggml_context* ctx0 = ggml_init({buf.size, buf.data, false});
    if (ctx0 == nullptr) return false;
    ggml_cgraph* gf = ggml_new_graph(ctx0);
    const float eps = 1e-5f;

    ggml_tensor* ids = ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, N);
    memcpy(ids->data, embd_inp.data(), sizeof(int32_t) * (size_t)N);
    ggml_tensor* x = ggml_get_rows(ctx0, model.wte_weight, ids);
    const size_t es = ggml_element_size(model.memory_k);
    const size_t fs = sizeof(float);

    for (int il = 0; il < hp.n_layers; ++il) {
        const mpt_layer& layer = model.layers[(size_t)il];
        // The two halves of a layer alternate between scratch buffers. Attention reads the x that
        // the previous layer left in the second buffer, and the feed-forward half reads the x that
        // attention left in the first, so neither overwrites its own input.
        if (use_scratch) scratch.use0(ctx0);
        ggml_tensor* cur = ggml_norm(ctx0, x, eps);
        cur = ggml_mul(ctx0, ggml_repeat(ctx0, layer.norm_1_weight, cur), cur);
        cur = ggml_mul_mat(ctx0, layer.c_attn_wqkv_weight, cur);
        if (hp.clip_qkv > 0.0f) cur = ggml_clamp(ctx0, cur, -hp.clip_qkv, hp.clip_qkv);

        // Each fused row holds n query, n key and n value floats, so the views keep the full row
        // stride and differ in their start. With d_model 4096 they begin at bytes 0, 16384 and
        // 32768.
        ggml_tensor* q = ggml_view_2d(ctx0, cur, n, N, cur->nb[1], 0 * fs * n);
        ggml_tensor* k = ggml_view_2d(ctx0, cur, n, N, cur->nb[1], 1 * fs * n);
        ggml_tensor* v = ggml_view_2d(ctx0, cur, n, N, cur->nb[1], 2 * fs * n);
        {
            // Byte offset of the first new position in this layer's part of the cache. With
            // d_model 4096, n_ctx 2048, layer 1 and n_past 10 it is 2 x 4096 x 2058 = 16859136.
            const size_t at = es * (size_t)n * ((size_t)il * T + n_past);
            // The copies enter the graph before the cache is read below. The reading views have no
            // link to these nodes, so without this order attention could run on stale rows.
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
        // The factor is one over the square root of the head width: 32 heads over 4096 give
        // sqrt(1/128), about 0.088.
        KQ = ggml_scale(ctx0, KQ, ggml_new_f32(ctx0, sqrtf((float)hp.n_heads / (float)hp.d_model)));
        KQ = ggml_alibi(ctx0, KQ, n_past, hp.n_heads, hp.alibi_bias_max);
        // The mask hides later tokens of the same batch. With n_past 3 and two tokens, the first
        // sees positions 0 to 3 and the second 0 to 4. The ALiBi bias and the mask must both
        // precede the softmax.
        KQ = ggml_soft_max(ctx0, ggml_diag_mask_inf(ctx0, KQ, n_past));
        // Values are cached in the same layout as keys, so they are turned here to have positions
        // along the row. The copy makes them contiguous, since ggml_mul_mat refuses a transposed
        // first operand.
        ggml_tensor* V = ggml_cpy(
            ctx0,
            ggml_permute(ctx0,
                         ggml_reshape_3d(ctx0, ggml_view_1d(ctx0, model.memory_v, (n_past + N) * n, layer_at),
                                         D, H, n_past + N),
                         1, 2, 0, 3),
            ggml_new_tensor_3d(ctx0, model.memory_v->type, n_past + N, D, H));
        cur = ggml_cpy(ctx0, ggml_permute(ctx0, ggml_mul_mat(ctx0, V, KQ), 0, 2, 1, 3),
                       ggml_new_tensor_2d(ctx0, GGML_TYPE_F32, n, N));
        x = ggml_add(ctx0, x, ggml_mul_mat(ctx0, layer.c_attn_out_proj_weight, cur));

        if (use_scratch) scratch.use1(ctx0);
        cur = ggml_norm(ctx0, x, eps);
        cur = ggml_mul(ctx0, ggml_repeat(ctx0, layer.norm_2_weight, cur), cur);
        cur = ggml_gelu(ctx0, ggml_mul_mat(ctx0, layer.ffn_up_proj, cur));
        x = ggml_add(ctx0, x, ggml_mul_mat(ctx0, layer.ffn_down_proj, cur));
    }

    if (use_scratch) scratch.use0(ctx0);
    x = ggml_norm(ctx0, x, eps);
    x = ggml_mul(ctx0, ggml_repeat(ctx0, model.norm_f_weight, x), x);
    // Scratch is off before the logits are made, so they land in the context's own buffer, where
    // they are read after the run.
    if (use_scratch) gpt_scratch_pair::off(ctx0);
    ggml_tensor* logits = ggml_mul_mat(ctx0, model.wte_weight, x);

    ggml_build_forward_expand(gf, logits);
    mrwk_graph_compute_helper(gf, n_threads);

    if (logits_all) {
        embd_w.resize((size_t)hp.n_vocab * (size_t)N);
        memcpy(embd_w.data(), logits->data, sizeof(float) * embd_w.size());
    } else {
        gpt_last_logits((const float*)logits->data, hp.n_vocab, (size_t)N, embd_w);
    }
    // Measured on the first call alone and kept by the caller for later reservations. N cannot be
    // zero here, because the argument check refuses an empty batch.
    if (mem_per_token == 0) mem_per_token = ggml_used_mem(ctx0) / (size_t)N;
    ggml_free(ctx0);
    return true;
}
