// The GPT-NeoX loaders of the two generations: one road over the container
// reader, the generation chosen by its tensor library's traits.
#include "neox-impl.h"

#include "otherarch/gpt/generations.h"
#include "otherarch/gpt/model-file.h"

#include <algorithm>
#include <cstdio>

// Loads a GPT-NeoX model in one pass: header, size checks, vocabulary, arena, tensors, weights.
// The arena is sized up front by summing each tensor's bytes, so that sum, the tensors created in
// load_neox and the names they are filed under must change together. The template does the work
// for both libraries, and the public loaders choose the library and the format. A model's n_ctx
// must be final before the sum is taken, because it sets the length of the caches.
uint64_t gpt_neox_ctx_size(bool current, const gpt_neox_hparams& hp, float w) {
    const int64_t n = hp.n_embd, V = hp.n_vocab, L = hp.n_layer, T = hp.n_ctx;
    gpt_arena_size s;
    s.add(V * n, w); // embed_in
    s.add(n, 4.0f, 2.0f); // final norm weight and bias
    s.add(V * n, w); // embed_out
    s.add(L * n, 4.0f, 4.0f); // the two norms' weights and biases
    s.add(L * 3 * n * n, w); // qkv_weight
    s.add(L * 3 * n, 4.0f); // qkv_bias
    s.add(L * n * n, w); // attn_dense_weight
    s.add(L * n, 4.0f); // attn_dense_bias
    s.add(L * 4 * n * n, w); // ff_up_weight
    s.add(L * 4 * n, 4.0f); // ff_up_bias
    s.add(L * 4 * n * n, w); // ff_down_weight
    s.add(L * n, 4.0f); // ff_down_bias
    // Both generations create F16 caches, but the older one reserves four bytes per value, twice
    // what the tensors take. With 44 layers, n_ctx 2048 and n_embd 6144 there are 553648128 values
    // per cache, so the two reserve 2214592512 bytes in the current generation and double that in
    // the older.
    s.add(L * T * n, current ? 2.0f : 4.0f, 2.0f); // memory_k, memory_v
    // Room for tensor headers: six tensors outside the layers, and 16 per layer where the loader
    // creates 12, which leaves some slack.
    s.add_objects(6 + 16 * L, current ? 1024 : 512);
    return s.bytes;
}

// Translates the type codes of FF_NEOX_1 files into block size in bytes and elements per block.
// Code 4 and codes outside the table return false and leave both outputs untouched, so the caller
// must test the result before using them.
bool gpt_neox_old_record_type(int32_t code, size_t* block_bytes, int64_t* block_elements) {
    ggml_v2_type t;
    switch (code) {
    case 0: t = GGML_V2_TYPE_F32; break;
    case 1: t = GGML_V2_TYPE_F16; break;
    case 2: t = GGML_V2_TYPE_Q4_0; break;
    case 3: t = GGML_V2_TYPE_Q4_1; break;
    case 5: t = GGML_V2_TYPE_Q4_2; break;
    case 6: t = GGML_V2_TYPE_Q4_3; break;
    default: return false;
    }
    *block_bytes    = ggml_v2_type_size(t);
    *block_elements = ggml_v2_blck_size(t);
    return true;
}

namespace {

// On entry hparams.n_ctx may hold the caller's wish, which the current generation honours. func is
// the public loader's name, passed in so that messages show it instead of load_neox.
template <typename Lib, typename Model>
int load_neox(const char* func, const std::string& fname, Model& model, gpt_vocab& vocab, int format) {
    constexpr bool current = Lib::generation == 3;
    printf("%s: loading model from '%s' - please wait ...\n", func, fname.c_str());

    gpt_model_file file(func, fname);
    if (!file.open() || !file.read_magic()) return GPT_LOAD_FAILED;

    gpt_neox_hparams& hp = model.hparams;
    // Saved now because the header loop overwrites n_ctx with the file's value.
    const int32_t preset_ctx = hp.n_ctx;
    // The par_res word is read for the current generation and for formats from FF_NEOX_4 on.
    // Reading it where it is absent would take ftype for par_res and shift everything after it.
    const bool has_par_res = current || format >= FF_NEOX_4;
    hp.par_res = 1;
    for (int32_t* field : {&hp.n_vocab, &hp.n_ctx, &hp.n_embd, &hp.n_head, &hp.n_layer, &hp.n_rot}) {
        if (!file.word(*field)) return GPT_LOAD_FAILED;
    }
    if (has_par_res && !file.word(hp.par_res)) return GPT_LOAD_FAILED;
    // Without the word in the file the format decides: FF_NEOX_3 runs the sequential residual,
    // while the other formats keep the parallel default of 1 set above.
    if (!current && format == FF_NEOX_3) hp.par_res = 0;
    if (!file.word(hp.ftype)) return GPT_LOAD_FAILED;

    printf("%s: n_vocab = %d\n", func, hp.n_vocab);
    if (current) {
        printf("%s: n_ctx   = %d (%d)\n", func, hp.n_ctx, preset_ctx);
    } else {
        printf("%s: n_ctx   = %d\n", func, hp.n_ctx);
    }
    printf("%s: n_embd  = %d\n", func, hp.n_embd);
    printf("%s: n_head  = %d\n", func, hp.n_head);
    printf("%s: n_layer = %d\n", func, hp.n_layer);
    printf("%s: n_rot   = %d\n", func, hp.n_rot);
    printf("%s: par_res = %d\n", func, hp.par_res);
    printf("%s: ftype   = %d\n", func, hp.ftype);
    printf("%s: qntvr   = %d\n", func, hp.ftype / 1000);
    hp.ftype %= 1000;
    // The wish can raise the context but not lower it: with 2048 in the file, 4096 gives 4096 and
    // 1024 leaves 2048. The older generation keeps the file's value.
    if (current && preset_ctx > hp.n_ctx) hp.n_ctx = preset_ctx;

    const int64_t n = hp.n_embd, V = hp.n_vocab, L = hp.n_layer, T = hp.n_ctx;
    // Sizes from the file: positive, heads that divide the width, a rotation
    // inside each head, element counts the library can hold.
    if (!file.positive({{"n_vocab", hp.n_vocab}, {"n_ctx", hp.n_ctx}, {"n_embd", hp.n_embd},
                        {"n_head", hp.n_head}, {"n_layer", hp.n_layer}, {"n_rot", hp.n_rot}})) {
        return GPT_LOAD_FAILED;
    }
    // The evaluations split n_embd evenly over the heads and rotate the first n_rot values of
    // each, so both relations are settled here. It follows the positive check, which rules out a
    // zero n_head.
    if (!file.rotary_heads(hp.n_embd, hp.n_head, hp.n_rot)) return GPT_LOAD_FAILED;
    if (!file.layers_fit("n_layer", hp.n_layer, gpt_neox_graph_nodes(), Lib::max_nodes)) return GPT_LOAD_FAILED;
    if (!file.fits({{"n_vocab x n_embd", {V, n}},
                    {"4 x n_embd x n_embd x n_layer", {4, n, n, L}},
                    {"n_embd x n_layer x n_ctx", {n, L, T}}},
                   Lib::max_elements)) {
        return GPT_LOAD_FAILED;
    }

    if (!file.read_vocab(vocab, hp.n_vocab, false)) return GPT_LOAD_FAILED;

    typename Lib::type wtype;
    if (!Lib::weight_type(hp.ftype, &wtype)) {
        fprintf(stderr, "%s: invalid model file '%s' (bad ftype value %d)\n", func, fname.c_str(), hp.ftype);
        return GPT_LOAD_FAILED;
    }
    // every matrix row holds n_embd or 4 n_embd weights
    if (hp.n_embd % Lib::blck(wtype) != 0) {
        file.refuse("n_embd %d is not a multiple of the weight type's %d-element blocks", hp.n_embd,
                    Lib::blck(wtype));
        return GPT_LOAD_FAILED;
    }

    // The byte count depends on the weight type, so it can be taken only after ftype has been
    // accepted.
    const uint64_t ctx_size = gpt_neox_ctx_size(current, hp, Lib::sizef(wtype));
    if (!gpt_new_arena<Lib>(file, func, ctx_size, model.ctx)) return GPT_LOAD_FAILED;
    auto* ctx = model.ctx;
    const auto f32 = Lib::f32;

    model.layers.resize((size_t)L);
    // A record loaded before would otherwise keep names that point to tensors of another context.
    model.tensors.clear();
    model.embed_in          = Lib::new_2d(ctx, wtype, n, V);
    model.final_norm_weight = Lib::new_1d(ctx, f32, n);
    model.final_norm_bias   = Lib::new_1d(ctx, f32, n);
    // Unlike MPT, the output projection is a matrix of its own, with the same shape as embed_in:
    // one row of n_embd per token.
    model.embed_out         = Lib::new_2d(ctx, wtype, n, V);
    model.tensors["gpt_neox.embed_in.weight"]         = model.embed_in;
    model.tensors["gpt_neox.final_layer_norm.weight"] = model.final_norm_weight;
    model.tensors["gpt_neox.final_layer_norm.bias"]   = model.final_norm_bias;
    model.tensors["embed_out.weight"]                 = model.embed_out;
    for (int64_t i = 0; i < L; ++i) {
        auto& layer = model.layers[(size_t)i];
        layer.input_norm_weight     = Lib::new_1d(ctx, f32, n);
        layer.input_norm_bias       = Lib::new_1d(ctx, f32, n);
        // Its 3 x n_embd outputs are grouped by head, which the evaluations undo with strided
        // views; the shape alone does not show this.
        layer.qkv_weight            = Lib::new_2d(ctx, wtype, n, 3 * n);
        layer.qkv_bias              = Lib::new_1d(ctx, f32, 3 * n);
        layer.attn_dense_weight     = Lib::new_2d(ctx, wtype, n, n);
        layer.attn_dense_bias       = Lib::new_1d(ctx, f32, n);
        layer.post_attn_norm_weight = Lib::new_1d(ctx, f32, n);
        layer.post_attn_norm_bias   = Lib::new_1d(ctx, f32, n);
        layer.ff_up_weight          = Lib::new_2d(ctx, wtype, n, 4 * n);
        layer.ff_up_bias            = Lib::new_1d(ctx, f32, 4 * n);
        layer.ff_down_weight        = Lib::new_2d(ctx, wtype, 4 * n, n);
        layer.ff_down_bias          = Lib::new_1d(ctx, f32, n);

        const std::string p = "gpt_neox.layers." + std::to_string(i);
        model.tensors[p + ".input_layernorm.weight"]            = layer.input_norm_weight;
        model.tensors[p + ".input_layernorm.bias"]              = layer.input_norm_bias;
        model.tensors[p + ".attention.query_key_value.weight"]  = layer.qkv_weight;
        model.tensors[p + ".attention.query_key_value.bias"]    = layer.qkv_bias;
        model.tensors[p + ".attention.dense.weight"]            = layer.attn_dense_weight;
        model.tensors[p + ".attention.dense.bias"]              = layer.attn_dense_bias;
        model.tensors[p + ".post_attention_layernorm.weight"]   = layer.post_attn_norm_weight;
        model.tensors[p + ".post_attention_layernorm.bias"]     = layer.post_attn_norm_bias;
        model.tensors[p + ".mlp.dense_h_to_4h.weight"]          = layer.ff_up_weight;
        model.tensors[p + ".mlp.dense_h_to_4h.bias"]            = layer.ff_up_bias;
        model.tensors[p + ".mlp.dense_4h_to_h.weight"]          = layer.ff_down_weight;
        model.tensors[p + ".mlp.dense_4h_to_h.bias"]            = layer.ff_down_bias;
    }
    // One flat run of values per cache. Keys and values are laid out differently inside it, and
    // that layout exists only in the evaluations' offsets.
    model.memory_k = Lib::new_1d(ctx, Lib::f16, n * L * T);
    model.memory_v = Lib::new_1d(ctx, Lib::f16, n * L * T);
    const size_t memory_size = Lib::nbytes(model.memory_k) + Lib::nbytes(model.memory_v);
    printf("%s: memory_size = %8.2f MB, n_mem = %ld\n", func, memory_size / 1024.0 / 1024.0, (long)(L * T));

    std::map<std::string, gpt_tensor_slot> slots;
    for (const auto& t : model.tensors) slots[t.first] = gpt_slot<Lib>(t.second);
    gpt_record_rules rules;
    // FF_NEOX_1 files number their tensor types differently, so they get their own table. Using
    // the library's table on them could give wrong block sizes.
    rules.record_type       = !current && format == FF_NEOX_1 ? gpt_neox_old_record_type : Lib::record_type();
    rules.unknown_type_text = "%s: unknown ftype %d in model file\n";
    rules.size_retry        = true;
    rules.shape_text        = gpt_record_rules::shape_5d;
    rules.progress          = true;

    printf("%s: ", func);
    size_t total = 0;
    int n_tensors = 0;
    const gpt_load_result r = gpt_read_weights<Lib>(file, slots, rules, model.ctx, total, n_tensors);
    // The result is passed on as it is, not reduced to GPT_LOAD_FAILED, so callers should compare
    // with GPT_LOAD_DONE.
    if (r != GPT_LOAD_DONE) return r;
    printf(" done\n");
    printf("%s: model size = %8.2f MB / num tensors = %d\n", func, total / 1024.0 / 1024.0, n_tensors);
    return GPT_LOAD_DONE;
}

} // namespace

// The format matters here: it decides whether par_res is read and which type table applies.
int gpt_neox_v2_model_load(const std::string& fname, gpt_neox_v2_model& model, gpt_vocab& vocab,
                           FileFormat file_format) {
    return load_neox<gpt_lib_v2>(__func__, fname, model, vocab, file_format);
}

// The caller's format is ignored and FF_NEOX_6 is passed instead; the current generation always
// reads par_res and uses the library's type table.
int gpt_neox_model_load(const std::string& fname, gpt_neox_model& model, gpt_vocab& vocab, FileFormat,
                        int gpu_layers) {
    const int r = load_neox<gpt_lib_current>(__func__, fname, model, vocab, FF_NEOX_6);
    if (r != GPT_LOAD_DONE) return r;
    // Built after a successful load, when the matrices hold their weights. Embeddings, norms and
    // biases are not offered for offloading.
    std::vector<std::vector<ggml_tensor*>> matrices;
    for (const gpt_neox_layer& l : model.layers) {
        matrices.push_back({l.qkv_weight, l.attn_dense_weight, l.ff_up_weight, l.ff_down_weight});
    }
    gpt_offload_layers(__func__, gpu_layers, matrices);
    return r;
}
