// The GPT-J loaders of the three generations: one road over the container
// reader, the generation chosen by its tensor library's traits.
#include "gptj-impl.h"

#include "otherarch/gpt/generations.h"
#include "otherarch/gpt/model-file.h"

#include <cmath>
#include <cstdio>

// Builds a GPT-J model from one container file. A single template reads and checks the header,
// takes in the vocabulary, creates an arena of computed size, lays out the tensors and then has
// the records read into them through slots keyed by name. The file is consumed front to back, and
// later sizes rest on header values already checked, so the steps cannot be reordered freely. The
// arena size is summed from the same extents the template uses for its tensors. Three entry points
// pick the tensor library, and the current one also offloads layers after a successful load.
uint64_t gptj_ctx_size(const gptj_hparams& hp, float w, int64_t object_size) {
    const int64_t E = hp.n_embd, V = hp.n_vocab, L = hp.n_layer, T = hp.n_ctx;
    gpt_arena_size s;
    s.add(E, 4.0f); // ln_f_g
    s.add(E, 4.0f); // ln_f_b
    s.add(V * E, w); // wte
    s.add(V * E, w); // lmh_g
    s.add(V, 4.0f); // lmh_b
    s.add(L * E, 4.0f); // ln_1_g
    s.add(L * E, 4.0f); // ln_1_b
    // One term stands for four square matrices a layer. With E = 4096 and L = 28 the count is
    // 469762048, and the factor 4 is applied afterwards in single precision.
    s.add(L * E * E, w, 4.0f); // q, k, v and out projections
    s.add(L * 4 * E * E, w); // c_mlp_fc_w
    s.add(L * 4 * E, 4.0f); // c_mlp_fc_b
    s.add(L * 4 * E * E, w); // c_mlp_proj_w
    s.add(L * E, 4.0f); // c_mlp_proj_b
    // Two bytes for each half-precision element, doubled for keys and values. T is hp.n_ctx, so
    // the context length must be final before this is called.
    s.add(L * T * E, 2.0f, 2.0f); // memory_k, memory_v
    s.add_objects(5 + 10 * L, object_size);
    return s.bytes;
}

namespace {

// Returns a gpt_load_result as an int. fc_in_transposed changes the declared extents of the fc_in
// matrix and the node count behind the layer limit; the arena size is the same either way.
template <typename Lib, typename Model>
int load_gptj(const char* func, const std::string& fname, Model& model, gpt_vocab& vocab,
              bool fc_in_transposed) {
    constexpr bool v1 = Lib::generation == 1, current = Lib::generation == 3;
    printf("%s: loading model from '%s' - please wait ...\n", func, fname.c_str());

    gpt_model_file file(func, fname);
    if (!file.open() || !file.read_magic()) return GPT_LOAD_FAILED;

    gptj_hparams& hp = model.hparams;
    // Saved before the header overwrites n_ctx, because the current generation treats the caller's
    // value as a lower bound.
    const int32_t preset_ctx = hp.n_ctx;
    // The pointers stand in file order, and each read moves the stream on by one word, so the list
    // cannot be rearranged.
    for (int32_t* field : {&hp.n_vocab, &hp.n_ctx, &hp.n_embd, &hp.n_head, &hp.n_layer, &hp.n_rot,
                           &hp.ftype}) {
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
    printf("%s: n_rot   = %d\n", func, hp.n_rot);
    if (v1) {
        printf("%s: f16     = %d\n", func, hp.ftype);
    } else {
        printf("%s: ftype   = %d\n", func, hp.ftype);
        printf("%s: qntvr   = %d\n", func, hp.ftype / 1000);
        // The word carries two values: 2003 prints as qntvr 2 and goes on as ftype 3. v1 uses the
        // word whole.
        hp.ftype %= 1000;
    }
    // A preset of 4096 over a file's 2048 gives 4096, while a preset of 512 leaves 2048. This has
    // to come before T is taken, since the checks and the key and value memory use T.
    if (current && preset_ctx > hp.n_ctx) hp.n_ctx = preset_ctx;

    const int64_t E = hp.n_embd, V = hp.n_vocab, L = hp.n_layer, T = hp.n_ctx;
    // Sizes from the file: positive, heads that divide the width, a rotation
    // inside each head, element counts the library can hold.
    if (!file.positive({{"n_vocab", hp.n_vocab}, {"n_ctx", hp.n_ctx}, {"n_embd", hp.n_embd},
                        {"n_head", hp.n_head}, {"n_layer", hp.n_layer}, {"n_rot", hp.n_rot}})) {
        return GPT_LOAD_FAILED;
    }
    // Divides by n_head, so it relies on the positive check before it.
    if (!file.rotary_heads(hp.n_embd, hp.n_head, hp.n_rot)) return GPT_LOAD_FAILED;
    if (!file.layers_fit("n_layer", hp.n_layer, gptj_graph_nodes(Lib::generation, fc_in_transposed),
                         Lib::max_nodes)) {
        return GPT_LOAD_FAILED;
    }
    // v1 multiplies by the cached values in half-precision groups of 32
    if (v1 && (hp.n_embd / hp.n_head) % 32 != 0) {
        file.refuse("head width %d is not a multiple of 32", hp.n_embd / hp.n_head);
        return GPT_LOAD_FAILED;
    }
    // The largest matrices, summed over the layers, and one cache tensor are bounded here, before
    // the arena and the layer vector are sized from the same numbers.
    if (!file.fits({{"n_vocab x n_embd", {V, E}},
                    {"4 x n_embd x n_embd x n_layer", {4, E, E, L}},
                    {"n_embd x n_layer x n_ctx", {E, L, T}}},
                   Lib::max_elements)) {
        return GPT_LOAD_FAILED;
    }

    if (!file.read_vocab(vocab, hp.n_vocab, true)) return GPT_LOAD_FAILED;

    typename Lib::type wtype;
    if (!Lib::weight_type(hp.ftype, &wtype)) {
        fprintf(stderr, v1 ? "%s: invalid model file '%s' (bad f16 value %d)\n"
                           : "%s: invalid model file '%s' (bad ftype value %d)\n",
                func, fname.c_str(), hp.ftype);
        return GPT_LOAD_FAILED;
    }
    // every matrix row holds n_embd or 4 n_embd weights
    if (hp.n_embd % Lib::blck(wtype) != 0) {
        file.refuse("n_embd %d is not a multiple of the weight type's %d-element blocks", hp.n_embd,
                    Lib::blck(wtype));
        return GPT_LOAD_FAILED;
    }

    // The last argument is the allowance in bytes for each tensor object, smaller for v1.
    const uint64_t ctx_size = gptj_ctx_size(hp, Lib::sizef(wtype), v1 ? 256 : 512);
    if (!gpt_new_arena<Lib>(file, func, ctx_size, model.ctx)) return GPT_LOAD_FAILED;
    auto* ctx = model.ctx;
    const auto f32 = Lib::f32;

    model.layers.resize((size_t)L);
    model.tensors.clear();
    model.wte    = Lib::new_2d(ctx, wtype, E, V);
    model.ln_f_g = Lib::new_1d(ctx, f32, E);
    model.ln_f_b = Lib::new_1d(ctx, f32, E);
    model.lmh_g  = Lib::new_2d(ctx, wtype, E, V);
    model.lmh_b  = Lib::new_1d(ctx, f32, V);
    // The map shares the pointers held in the model's fields. Its keys must equal the record names
    // exactly, because records are matched by name alone.
    model.tensors["transformer.wte.weight"]  = model.wte;
    model.tensors["transformer.ln_f.weight"] = model.ln_f_g;
    model.tensors["transformer.ln_f.bias"]   = model.ln_f_b;
    model.tensors["lm_head.weight"]          = model.lmh_g;
    model.tensors["lm_head.bias"]            = model.lmh_b;
    for (int64_t i = 0; i < L; ++i) {
        auto& layer = model.layers[(size_t)i];
        layer.ln_1_g          = Lib::new_1d(ctx, f32, E);
        layer.ln_1_b          = Lib::new_1d(ctx, f32, E);
        layer.c_attn_q_proj_w = Lib::new_2d(ctx, wtype, E, E);
        layer.c_attn_k_proj_w = Lib::new_2d(ctx, wtype, E, E);
        layer.c_attn_v_proj_w = Lib::new_2d(ctx, wtype, E, E);
        layer.c_attn_proj_w   = Lib::new_2d(ctx, wtype, E, E);
        // Both layouts hold 4 x E x E weights and differ only in which extent comes first. A file
        // with the other layout has the right element count but swapped extents, which the record
        // loop answers with a retry.
        layer.c_mlp_fc_w      = fc_in_transposed ? Lib::new_2d(ctx, wtype, 4 * E, E)
                                                 : Lib::new_2d(ctx, wtype, E, 4 * E);
        layer.c_mlp_fc_b      = Lib::new_1d(ctx, f32, 4 * E);
        layer.c_mlp_proj_w    = Lib::new_2d(ctx, wtype, 4 * E, E);
        layer.c_mlp_proj_b    = Lib::new_1d(ctx, f32, E);

        const std::string p = "transformer.h." + std::to_string(i);
        model.tensors[p + ".ln_1.weight"]          = layer.ln_1_g;
        model.tensors[p + ".ln_1.bias"]            = layer.ln_1_b;
        model.tensors[p + ".attn.q_proj.weight"]   = layer.c_attn_q_proj_w;
        model.tensors[p + ".attn.k_proj.weight"]   = layer.c_attn_k_proj_w;
        model.tensors[p + ".attn.v_proj.weight"]   = layer.c_attn_v_proj_w;
        model.tensors[p + ".attn.out_proj.weight"] = layer.c_attn_proj_w;
        model.tensors[p + ".mlp.fc_in.weight"]     = layer.c_mlp_fc_w;
        model.tensors[p + ".mlp.fc_in.bias"]       = layer.c_mlp_fc_b;
        model.tensors[p + ".mlp.fc_out.weight"]    = layer.c_mlp_proj_w;
        model.tensors[p + ".mlp.fc_out.bias"]      = layer.c_mlp_proj_b;
    }
    // The caches are left out of model.tensors, so no record can fill them and the reader does not
    // zero them. With E = 4096, L = 28 and T = 2048 the two take 896 MB together.
    model.memory_k = Lib::new_1d(ctx, Lib::f16, E * L * T);
    model.memory_v = Lib::new_1d(ctx, Lib::f16, E * L * T);
    const size_t memory_size = Lib::nbytes(model.memory_k) + Lib::nbytes(model.memory_v);
    printf("%s: memory_size = %8.2f MB, n_mem = %d\n", func, memory_size / 1024.0 / 1024.0,
           (int)(L * T));

    std::map<std::string, gpt_tensor_slot> slots;
    for (const auto& t : model.tensors) slots[t.first] = gpt_slot<Lib>(t.second);
    gpt_record_rules rules;
    rules.record_type       = Lib::record_type();
    rules.unknown_type_text = v1 ? "%s: unknown ftype %d in model file\n"
                                 : "%s: unknown tensor type %d in model file\n";
    // Lets a caller try the other format code when a weight is stored the other way round, instead
    // of failing outright.
    rules.transpose_retry   = true;
    rules.shape_text        = v1 ? gpt_record_rules::shape_d : gpt_record_rules::shape_ld;
    rules.progress          = true;

    printf("%s: ", func);
    size_t total = 0;
    int n_tensors = 0;
    // A failure or a retry returns at once, leaving the progress line without its "done".
    const gpt_load_result r = gpt_read_weights<Lib>(file, slots, rules, model.ctx, total, n_tensors);
    if (r != GPT_LOAD_DONE) return r;
    printf(" done\n");
    printf("%s: model size = %8.2f MB / num tensors = %d\n", func, total / 1024.0 / 1024.0, n_tensors);
    return GPT_LOAD_DONE;
}

} // namespace

// Only this entry point can ask for the transposed fc_in layout, and it does so for FF_GPTJ_1.
// Passing __func__ puts the public function's name in the messages.
int legacy_gptj_model_load(const std::string& fname, gptj_v1_model& model, gpt_vocab& vocab,
                           FileFormat file_format) {
    return load_gptj<gpt_lib_v1>(__func__, fname, model, vocab, file_format == FF_GPTJ_1);
}

// The last parameter is unnamed and has no effect.
int gptj_v2_model_load(const std::string& fname, gptj_v2_model& model, gpt_vocab& vocab, int) {
    return load_gptj<gpt_lib_v2>(__func__, fname, model, vocab, false);
}

int gptj_model_load(const std::string& fname, gptj_model& model, gpt_vocab& vocab, int gpu_layers) {
    const int r = load_gptj<gpt_lib_current>(__func__, fname, model, vocab, false);
    // Offloading reads the tensors' data, so it waits for a full load; a retry result goes back to
    // the caller unchanged.
    if (r != GPT_LOAD_DONE) return r;
    std::vector<std::vector<ggml_tensor*>> matrices;
    for (const gptj_layer& l : model.layers) {
        // Six weight matrices a layer are candidates for the GPU. The norms and biases are not
        // listed and stay where they were loaded.
        matrices.push_back({l.c_attn_q_proj_w, l.c_attn_k_proj_w, l.c_attn_v_proj_w, l.c_attn_proj_w,
                            l.c_mlp_fc_w, l.c_mlp_proj_w});
    }
    gpt_offload_layers(__func__, gpu_layers, matrices);
    return r;
}
