// The GPT-2 loaders of the three generations: one road over the container
// reader, the generation chosen by its tensor library's traits.
#include "gpt2-impl.h"

#include "otherarch/gpt/generations.h"
#include "otherarch/gpt/gpt-vocab.h"
#include "otherarch/gpt/model-file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Turns a GPT-2 weight file into a filled model for one of three tensor libraries: a template
// holds the shared path and three thin entry points choose its traits. Control runs from the
// header words through limit checks, vocabulary and weight type to the arena, whose size comes
// from gpt2_ctx_size. Tensors are then carved from that arena, registered under their file names
// and filled by the record reader. The checks must precede the size arithmetic, because its
// divisions and products rely on positive, bounded header values. Only the current generation goes
// on to hand its layer matrices to the offloader.
uint64_t gpt2_ctx_size(int generation, const gpt2_hparams& hp, int64_t S, float w) {
    const int64_t n = hp.n_embd, V = hp.n_vocab, L = hp.n_layer, X = hp.n_ctx;
    if (generation == 1) {
        // whole bytes: F16 weights, F32 vectors and positions
        return (uint64_t)(2 * n * 4 + V * n * 2 + S * n * 4 +
                          L * (6 * n * 4 + 3 * n * n * 2 + 3 * n * 4 + n * n * 2 + 4 * n * 4 +
                               4 * n * n * 2 + 4 * n * n * 2) +
                          S * L * n * (2 + 2) + (12 * L + 6) * 256);
    }
    const bool    current = generation == 3;
    const int64_t kv_dim  = (n / hp.n_head) * hp.n_head;
    // The loader has already required n_head to divide n_embd, so kv_dim equals n and both
    // branches give 3 n: for n = 768 and 12 heads, 64 x 12 = 768 and qkv = 2304.
    const int64_t qkv     = current ? n + 2 * kv_dim : 3 * n;
    gpt_arena_size s;
    s.add(n, 4.0f); // ln_f_g
    s.add(n, 4.0f); // ln_f_b
    s.add(V * n, w); // wte
    s.add(X * n, 4.0f); // wpe
    s.add(V * n, w); // lm_head
    s.add(L * n, 4.0f, 4.0f); // ln_1_g, ln_1_b, ln_2_g, ln_2_b
    s.add(L * n * qkv, w); // c_attn_attn_w
    s.add(L * qkv, 4.0f); // c_attn_attn_b
    s.add(L * n * n, w); // c_attn_proj_w
    s.add(L * n, 4.0f); // c_attn_proj_b
    s.add(L * 4 * n * n, w); // c_mlp_fc_w
    s.add(L * 4 * n, 4.0f); // c_mlp_fc_b
    s.add(L * 4 * n * n, w); // c_mlp_proj_w
    s.add(L * n, 4.0f); // c_mlp_proj_b
    if (current) {
        s.add(S * L * n, 2.0f, 2.0f); // memory_k, memory_v
        s.add_objects(6 + 12 * L, 1024);
    } else {
        // the caches' terms in double precision, as the v2 sizes them
        for (int i = 0; i < 2; ++i) s.bytes = (uint64_t)((double)s.bytes + 1.5 * (double)(X * L * n * 4));
        // The loop above runs once per cache and counts X, not S. With n = 768, L = 12 and X =
        // 1024 each pass adds 56,623,104 bytes, twice the 28,311,552 that an F16 cache of 1.5 n L
        // X elements takes in load_gpt2.
        s.add_objects(6 + 12 * L, 512);
    }
    return s.bytes;
}

namespace {

// v1 records: type 0 holds F32 data, any other F16.
bool record_type_v1(int32_t code, size_t* block_bytes, int64_t* block_elements) {
    *block_bytes    = code == 0 ? 4 : 2;
    *block_elements = 1;
    // No code is refused here; an element is its own block, so the byte count follows directly
    // from the element count.
    return true;
}

// Returns GPT_LOAD_DONE, GPT_LOAD_FAILED or whatever else the weight reader reports. The v1, v2
// and current flags are compile-time constants, but the branches on them are ordinary ifs, so both
// sides must compile for each library.
template <typename Lib, typename Model>
int load_gpt2(const char* func, const std::string& fname, Model& model, gpt_vocab& vocab) {
    constexpr bool v1 = Lib::generation == 1, v2 = Lib::generation == 2, current = Lib::generation == 3;
    printf("%s: loading model from '%s'\n", func, fname.c_str());

    gpt_model_file file(func, fname);
    if (!file.open() || !file.read_magic()) return GPT_LOAD_FAILED;

    gpt2_hparams& hp = model.hparams;
    // Saved before the header loop overwrites n_ctx, because the caller's preset may ask for more
    // cache positions than the file names.
    const int32_t preset_ctx = hp.n_ctx;
    // The list order is the order of the words in the file; moving an entry would assign the
    // following sizes to the wrong fields.
    for (int32_t* field : {&hp.n_vocab, &hp.n_ctx, &hp.n_embd, &hp.n_head, &hp.n_layer, &hp.ftype}) {
        if (!file.word(*field)) return GPT_LOAD_FAILED;
    }
    printf("%s: n_vocab = %d\n", func, hp.n_vocab);
    if (current) {
        printf("%s: n_ctx   = %d (%d)\n", func, hp.n_ctx, preset_ctx);
    } else {
        printf("%s: n_ctx   = %d\n", func, hp.n_ctx);
    }
    printf("%s: n_embd  = %d\n", func, hp.n_embd);
    printf("%s: n_head  = %d\n", func, hp.n_head);
    printf("%s: n_layer = %d\n", func, hp.n_layer);
    if (v1) {
        printf("%s: f16     = %d\n", func, hp.ftype);
    } else {
        printf("%s: ftype   = %d\n", func, hp.ftype);
        printf("%s: qntvr   = %d\n", func, hp.ftype / 1000);
        // The quantization version sits in the thousands, so it is printed before being stripped:
        // 2007 reports version 2 and leaves ftype 7 for the weight type lookup.
        hp.ftype %= 1000;
    }
    // the caches' positions: v2 takes 1.5 times the file's
    const int64_t S = v2 ? hp.n_ctx : std::max(preset_ctx, hp.n_ctx);
    // Widened to 64 bits so that the products below are not computed in 32-bit arithmetic.
    const int64_t n = hp.n_embd, V = hp.n_vocab, L = hp.n_layer, X = hp.n_ctx;

    // Sizes from the file: positive, heads that divide the width, element
    // counts the library can hold.
    if (!file.positive({{"n_vocab", hp.n_vocab}, {"n_ctx", hp.n_ctx}, {"n_embd", hp.n_embd},
                        {"n_head", hp.n_head}, {"n_layer", hp.n_layer}})) {
        return GPT_LOAD_FAILED;
    }
    // Has to follow the positive check, since a zero n_head would make this a division by zero.
    if (hp.n_embd % hp.n_head != 0) {
        file.refuse("n_embd %d is not a multiple of n_head %d", hp.n_embd, hp.n_head);
        return GPT_LOAD_FAILED;
    }
    if (!file.layers_fit("n_layer", hp.n_layer, gpt2_graph_nodes(Lib::generation), Lib::max_nodes)) {
        return GPT_LOAD_FAILED;
    }
    // v1 multiplies by the cached values in half-precision groups of 32
    if (v1 && (hp.n_embd / hp.n_head) % 32 != 0) {
        file.refuse("head width %d is not a multiple of 32", hp.n_embd / hp.n_head);
        return GPT_LOAD_FAILED;
    }
    // The last entry covers both caches together, and its factor 2 also exceeds the 1.5 that v2
    // applies to a single cache. Taking the larger of S and X bounds the position table as well as
    // the caches.
    if (!file.fits({{"n_vocab x n_embd", {V, n}},
                    {"4 x n_embd x n_embd x n_layer", {4, n, n, L}},
                    {"n_embd x n_ctx", {n, std::max(S, X)}},
                    {"2 x n_embd x n_layer x n_ctx", {2, n, L, std::max(S, X)}}},
                   Lib::max_elements)) {
        return GPT_LOAD_FAILED;
    }

    if (!file.read_vocab(vocab, hp.n_vocab, true)) return GPT_LOAD_FAILED;
    if (current) {
        // A marker is registered as special only if the file's vocabulary already has it, so no
        // new token ids arise here.
        for (const char* special : {"<|system|>", "<|user|>", "<|assistant|>", "<|end|>"}) {
            if (vocab.token_to_id.count(special) != 0) vocab.add_special_token(special);
        }
    }

    // v1 files hold F16 weights whatever the header says
    typename Lib::type wtype = Lib::f16;
    if (!v1 && !Lib::weight_type(hp.ftype, &wtype)) {
        fprintf(stderr, "%s: invalid model file '%s' (bad ftype value %d)\n", func, fname.c_str(), hp.ftype);
        return GPT_LOAD_FAILED;
    }
    // every matrix row holds n_embd or 4 n_embd weights
    if (hp.n_embd % Lib::blck(wtype) != 0) {
        file.refuse("n_embd %d is not a multiple of the weight type's %d-element blocks", hp.n_embd,
                    Lib::blck(wtype));
        return GPT_LOAD_FAILED;
    }

    if (v2) printf("%s: ggml tensor size = %d bytes\n", func, (int)sizeof(typename Lib::tensor));
    // The size depends on the weight type through its bytes per element, so wtype must be settled
    // first.
    const uint64_t ctx_size = gpt2_ctx_size(Lib::generation, hp, S, Lib::sizef(wtype));
    if (!gpt_new_arena<Lib>(file, func, ctx_size, model.ctx)) return GPT_LOAD_FAILED;
    auto* ctx = model.ctx;
    const auto f32 = Lib::f32;

    model.layers.resize((size_t)L);
    // Drops names from an earlier load into the same record; a leftover entry would otherwise
    // become a slot below.
    model.tensors.clear();
    model.ln_f_g = Lib::new_1d(ctx, f32, n);
    model.ln_f_b = Lib::new_1d(ctx, f32, n);
    model.wte    = Lib::new_2d(ctx, wtype, n, V);
    // One row per position in the file's n_ctx. A larger preset lengthens the caches through S but
    // adds no rows here.
    model.wpe    = Lib::new_2d(ctx, f32, n, X);
    model.tensors["model/ln_f/g"] = model.ln_f_g;
    model.tensors["model/ln_f/b"] = model.ln_f_b;
    model.tensors["model/wte"]    = model.wte;
    model.tensors["model/wpe"]    = model.wpe;
    if (!v1) {
        // Same type and shape as wte, which the fallback copy after reading depends on.
        model.lm_head = Lib::new_2d(ctx, wtype, n, V);
        model.tensors["model/lm_head"] = model.lm_head;
    }
    for (int64_t i = 0; i < L; ++i) {
        auto& layer = model.layers[(size_t)i];
        layer.ln_1_g        = Lib::new_1d(ctx, f32, n);
        layer.ln_1_b        = Lib::new_1d(ctx, f32, n);
        layer.ln_2_g        = Lib::new_1d(ctx, f32, n);
        layer.ln_2_b        = Lib::new_1d(ctx, f32, n);
        // The dimensions are swapped for v1: with n = 768 it makes 2304 x 768, the later libraries
        // 768 x 2304. c_mlp_fc_w below follows the same pattern, while c_mlp_proj_w has one shape
        // throughout.
        layer.c_attn_attn_w = v1 ? Lib::new_2d(ctx, wtype, 3 * n, n) : Lib::new_2d(ctx, wtype, n, 3 * n);
        layer.c_attn_attn_b = Lib::new_1d(ctx, f32, 3 * n);
        layer.c_attn_proj_w = Lib::new_2d(ctx, wtype, n, n);
        layer.c_attn_proj_b = Lib::new_1d(ctx, f32, n);
        layer.c_mlp_fc_w    = v1 ? Lib::new_2d(ctx, wtype, 4 * n, n) : Lib::new_2d(ctx, wtype, n, 4 * n);
        layer.c_mlp_fc_b    = Lib::new_1d(ctx, f32, 4 * n);
        layer.c_mlp_proj_w  = Lib::new_2d(ctx, wtype, 4 * n, n);
        layer.c_mlp_proj_b  = Lib::new_1d(ctx, f32, n);

        // These keys must match the record names in the file, for example model/h0/attn/c_attn/w
        // for the first layer.
        const std::string p = "model/h" + std::to_string(i);
        model.tensors[p + "/ln_1/g"]        = layer.ln_1_g;
        model.tensors[p + "/ln_1/b"]        = layer.ln_1_b;
        model.tensors[p + "/ln_2/g"]        = layer.ln_2_g;
        model.tensors[p + "/ln_2/b"]        = layer.ln_2_b;
        model.tensors[p + "/attn/c_attn/w"] = layer.c_attn_attn_w;
        model.tensors[p + "/attn/c_attn/b"] = layer.c_attn_attn_b;
        model.tensors[p + "/attn/c_proj/w"] = layer.c_attn_proj_w;
        model.tensors[p + "/attn/c_proj/b"] = layer.c_attn_proj_b;
        model.tensors[p + "/mlp/c_fc/w"]    = layer.c_mlp_fc_w;
        model.tensors[p + "/mlp/c_fc/b"]    = layer.c_mlp_fc_b;
        model.tensors[p + "/mlp/c_proj/w"]  = layer.c_mlp_proj_w;
        model.tensors[p + "/mlp/c_proj/b"]  = layer.c_mlp_proj_b;
    }
    // Layers share one flat tensor per cache. For n = 768, L = 12 and X = 1024 v2 gets 14,155,776
    // elements instead of 9,437,184.
    const int64_t n_cache = v2 ? (int64_t)(1.5 * (double)(n * L * X)) : n * L * S;
    model.memory_k = Lib::new_1d(ctx, Lib::f16, n_cache);
    model.memory_v = Lib::new_1d(ctx, Lib::f16, n_cache);
    const size_t memory_size = Lib::nbytes(model.memory_k) + Lib::nbytes(model.memory_v);
    printf("%s: memory size = %8.2f MB, n_mem = %d\n", func, memory_size / 1024.0 / 1024.0,
           (int)((v2 ? X : S) * L));

    std::map<std::string, gpt_tensor_slot> slots;
    // The caches are not in model.tensors, so the reader expects no records for them.
    for (const auto& t : model.tensors) slots[t.first] = gpt_slot<Lib>(t.second);
    // a file without the output matrix evaluates with a copy of wte
    if (!v1) slots["model/lm_head"].optional = true;
    gpt_record_rules rules;
    rules.record_type     = v1 ? record_type_v1 : Lib::record_type();
    // Only v1 sets this, the generation whose matrices above are laid out with swapped dimensions.
    rules.transpose_retry = v1;
    rules.shape_text      = v2 ? gpt_record_rules::shape_ld : gpt_record_rules::shape_d;
    rules.shape_first     = current;

    size_t total = 0;
    int n_tensors = 0;
    const gpt_load_result r = gpt_read_weights<Lib>(file, slots, rules, model.ctx, total, n_tensors);
    // Passed on unchanged, so a caller can tell a plain failure from the reader's other outcomes.
    if (r != GPT_LOAD_DONE) return r;
    // Testing v1 first matters: the map lookup would otherwise insert an empty lm_head slot. The
    // copy needs wte filled, so it waits until the reader is done.
    if (!v1 && !slots["model/lm_head"].seen) {
        memcpy(model.lm_head->data, model.wte->data, Lib::nbytes(model.wte));
    }
    printf("%s: model size  = %8.2f MB\n", func, total / 1024.0 / 1024.0);
    return GPT_LOAD_DONE;
}

} // namespace

// Passing __func__ makes messages carry the public name instead of the template's. The file format
// argument is not used.
int legacy_gpt2_model_load(const std::string& fname, gpt2_v1_model& model, gpt_vocab& vocab, FileFormat) {
    return load_gpt2<gpt_lib_v1>(__func__, fname, model, vocab);
}

int gpt2_v2_model_load(const std::string& fname, gpt2_v2_model& model, gpt_vocab& vocab, FileFormat, int) {
    return load_gpt2<gpt_lib_v2>(__func__, fname, model, vocab);
}

int gpt2_model_load(const std::string& fname, gpt2_model& model, gpt_vocab& vocab, FileFormat,
                    int gpu_layers) {
    const int r = load_gpt2<gpt_lib_current>(__func__, fname, model, vocab);
    // Leaves before the layers are walked, because after an unsuccessful read their tensor
    // pointers may no longer be usable.
    if (r != GPT_LOAD_DONE) return r;
    std::vector<std::vector<ggml_tensor*>> matrices;
    for (const gpt2_layer& l : model.layers) {
        // One group per layer holding its four weight matrices; norms, biases, embeddings and
        // caches are not part of the groups.
        matrices.push_back({l.c_attn_attn_w, l.c_attn_proj_w, l.c_mlp_fc_w, l.c_mlp_proj_w});
    }
    gpt_offload_layers(__func__, gpu_layers, matrices);
    return r;
}
