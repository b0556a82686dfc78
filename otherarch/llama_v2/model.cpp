// v2 model loading: the size class and its memory tables, the report and
// the legacy notices, the weight tensors in tensor library v2, their data,
// and the GPU offload that only the new nibble order takes.
#include "llama_v2-impl.h"

#include "ggml_v2-cuda.h"
#include "otherarch/ggml_v2/quant/ggml_v2-quants.h" // ggml_v2_active_quantize_fns

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>

namespace {

// Typed size_t so that the table products are computed in size_t: 5120 * MiB is 5368709120, which
// a 32-bit int could not hold.
constexpr size_t MiB = 1024 * 1024;

// The unknown class has the entries of 7B: a file of another layer count
// is sized like a 7B model.
const std::map<e_model2, size_t>& mem_req_scratch0() {
    // Built on the first call and kept until the program ends, so the reference handed out stays
    // valid. The three tables below work the same way.
    static const std::map<e_model2, size_t> table = {
        {LLAMA_V2_MODEL_UNKNOWN, 512 * MiB}, {LLAMA_V2_MODEL_7B, 512 * MiB},
        {LLAMA_V2_MODEL_13B, 512 * MiB},     {LLAMA_V2_MODEL_30B, 640 * MiB},
        {LLAMA_V2_MODEL_65B, 1024 * MiB},
    };
    return table;
}

const std::map<e_model2, size_t>& mem_req_scratch1() {
    static const std::map<e_model2, size_t> table = {
        {LLAMA_V2_MODEL_UNKNOWN, 512 * MiB}, {LLAMA_V2_MODEL_7B, 512 * MiB},
        {LLAMA_V2_MODEL_13B, 512 * MiB},     {LLAMA_V2_MODEL_30B, 640 * MiB},
        {LLAMA_V2_MODEL_65B, 1024 * MiB},
    };
    return table;
}

// The figures are for an F16 cache. The loader doubles them for F32 when it reports the memory per
// state.
const std::map<e_model2, size_t>& mem_req_kv_self() {
    static const std::map<e_model2, size_t> table = {
        {LLAMA_V2_MODEL_UNKNOWN, 1026 * MiB}, {LLAMA_V2_MODEL_7B, 1026 * MiB},
        {LLAMA_V2_MODEL_13B, 1608 * MiB},     {LLAMA_V2_MODEL_30B, 3124 * MiB},
        {LLAMA_V2_MODEL_65B, 5120 * MiB},
    };
    return table;
}

const std::map<e_model2, size_t>& mem_req_eval() {
    static const std::map<e_model2, size_t> table = {
        {LLAMA_V2_MODEL_UNKNOWN, 800 * MiB}, {LLAMA_V2_MODEL_7B, 800 * MiB},
        {LLAMA_V2_MODEL_13B, 1024 * MiB},    {LLAMA_V2_MODEL_30B, 1280 * MiB},
        {LLAMA_V2_MODEL_65B, 1536 * MiB},
    };
    return table;
}

// The layer count alone decides: 40 layers give 13B whatever the embedding width, and 48 give the
// unknown class. That class still has a row in each table, so a size lookup for it does not throw.
e_model2 size_class(uint32_t n_layer) {
    switch (n_layer) {
        case 32: return LLAMA_V2_MODEL_7B;
        case 40: return LLAMA_V2_MODEL_13B;
        case 60: return LLAMA_V2_MODEL_30B;
        case 80: return LLAMA_V2_MODEL_65B;
        default: return LLAMA_V2_MODEL_UNKNOWN;
    }
}

// The hyper-parameters the feed-forward width and the graph divide by or
// reshape with; the file may hold anything.
void check_hparams(const llama_v2_hparams& hp) {
    // Zeros are refused first because the two tests below divide by n_head, and llama_v2_n_ff
    // divides by n_mult right after this function returns.
    if (hp.n_embd == 0 || hp.n_mult == 0 || hp.n_head == 0) {
        throw llama_v3_format("rozud.evo: n_embd %u, n_mult %u, n_head %u: none of them may be 0", hp.n_embd,
                              hp.n_mult, hp.n_head);
    }
    // Each head gets an equal share of the embedding: 4096 over 32 heads is 128 values, while 4096
    // over 30 would leave 16 values without a head.
    if (hp.n_embd % hp.n_head != 0) {
        throw llama_v3_format("rozud.evo: n_embd %u is not a multiple of n_head %u", hp.n_embd, hp.n_head);
    }
    // Division and remainder run left to right, so this tests (n_embd / n_head) % 2. An embedding
    // of 4096 with 32 heads gives 128 and passes; 96 with 32 heads gives 3 and is refused.
    if (hp.n_embd / hp.n_head % 2 != 0) {
        // the rotary positions turn pairs of the head's values
        throw llama_v3_format("rozud.evo: the head size n_embd / n_head = %u is odd", hp.n_embd / hp.n_head);
    }
}

// The graph repeats the norm weights, which the library does for F32 alone,
// and multiplies by the matrices, which the nibble order the host set must
// have kernels for (Q4_2 and Q4_3 exist in the old order only), in whole
// blocks: a file may name any type and extent, and the library would abort
// on the first evaluation.
void check_computable(const llama_v2_load_tensor& lt) {
    // A tensor with a single extent is taken to be a norm weight. Matrices have two extents and go
    // on to the kernel test, which concerns quantized types alone.
    if (lt.ne.size() == 1 && lt.type != GGML_V2_TYPE_F32) {
        throw llama_v3_format("rozud.evo: tensor '%s' is %s; norm weights are F32", lt.name.c_str(),
                              ggml_v2_type_name(lt.type));
    }
    if (ggml_v2_is_quantized(lt.type)) {
        // The table belongs to the nibble order active at this moment, so the host must have set
        // the order before the load. The same file can pass under one order and fail under the
        // other.
        const ggml_v2_quantize_fns fns = ggml_v2_active_quantize_fns(lt.type);
        if (fns.dequantize_row == nullptr || fns.vec_dot == nullptr) {
            throw llama_v3_format("rozud.evo: tensor '%s' is %s, which the %s nibble order cannot compute",
                                  lt.name.c_str(), ggml_v2_type_name(lt.type), GetQuantsUnshuffled() ? "new" : "old");
        }
        // the products read whole blocks of the weight and of the activations
        for (const enum ggml_v2_type t : {lt.type, fns.vec_dot_type}) {
            // The extent ne[0] is the row length. With blocks of 32 values a row of 4096 is 128
            // whole blocks, while a row of 4100 would leave 4 values over. The activations are
            // converted to vec_dot_type, whose block size may differ from the weight's, hence the
            // test against both.
            if (lt.ne.at(0) % (uint32_t)ggml_v2_blck_size(t) != 0) {
                throw llama_v3_format("rozud.evo: tensor '%s': rows of %u values are no whole %s blocks",
                                      lt.name.c_str(), lt.ne.at(0), ggml_v2_type_name(t));
            }
        }
    }
}

// The suffix brings its own leading dot: layer 3 with ".attention.wq.weight" becomes
// "layers.3.attention.wq.weight".
std::string layer_name(uint32_t i, const char* suffix) { return "layers." + std::to_string(i) + suffix; }

} // namespace

// These lookups use at(), which throws std::out_of_range for a class without a row instead of
// inserting a zero size. A new size class therefore needs a row in all four tables as well as a
// case in size_class.
size_t llama_v2_mem_req_scratch0(e_model2 type) { return mem_req_scratch0().at(type); }
size_t llama_v2_mem_req_scratch1(e_model2 type) { return mem_req_scratch1().at(type); }
size_t llama_v2_mem_req_eval(e_model2 type) { return mem_req_eval().at(type); }
size_t llama_v2_mem_req_kv_self(e_model2 type) { return mem_req_kv_self().at(type); }

const char* llama_v2_model_type_name(e_model2 type) {
    switch (type) {
        case LLAMA_V2_MODEL_7B: return "7B";
        case LLAMA_V2_MODEL_13B: return "13B";
        case LLAMA_V2_MODEL_30B: return "30B";
        case LLAMA_V2_MODEL_65B: return "65B";
        case LLAMA_V2_MODEL_UNKNOWN: break;
    }
    return "UNKNOWN";
}

const char* llama_v2_file_version_name(llama_v2_file_version version) {
    switch (version) {
        case LLAMA_V2_FILE_VERSION_GGML: return "'ggml' (old version with low tokenizer quality and no mmap support)";
        case LLAMA_V2_FILE_VERSION_GGMF_V1: return "ggmf v1 (old version with no mmap support)";
        case LLAMA_V2_FILE_VERSION_GGJT_V1: return "ggjt v1 (pre #1405)";
        case LLAMA_V2_FILE_VERSION_GGJT_V2: return "ggjt v2 (pre #1508)";
        case LLAMA_V2_FILE_VERSION_GGJT_V3: return "ggjt v3 (latest)";
    }
    return "unknown";
}

// Takes the raw number from the file rather than the enum, so a value outside the list is
// possible. It gets the closing text and does not stop the load.
const char* llama_v2_ftype_name(uint32_t ftype) {
    switch (ftype) {
        case LLAMA_V2_FTYPE_ALL_F32: return "all F32";
        case LLAMA_V2_FTYPE_MOSTLY_F16: return "mostly F16";
        case LLAMA_V2_FTYPE_MOSTLY_Q4_0: return "mostly Q4_0";
        case LLAMA_V2_FTYPE_MOSTLY_Q4_1: return "mostly Q4_1";
        case LLAMA_V2_FTYPE_MOSTLY_Q4_1_SOME_F16: return "mostly Q4_1, some F16";
        case LLAMA_V2_FTYPE_MOSTLY_Q4_2: return "mostly Q4_2";
        case LLAMA_V2_FTYPE_MOSTLY_Q4_3: return "mostly Q4_3";
        case LLAMA_V2_FTYPE_MOSTLY_Q8_0: return "mostly Q8_0";
        case LLAMA_V2_FTYPE_MOSTLY_Q5_0: return "mostly Q5_0";
        case LLAMA_V2_FTYPE_MOSTLY_Q5_1: return "mostly Q5_1";
    }
    return "unknown, may not work";
}

uint32_t llama_v2_n_ff(const llama_v2_hparams& hparams) {
    // Two thirds of four times the embedding, rounded up to a multiple of n_mult in integer
    // arithmetic. For n_embd 4096 and n_mult 256: 32768 / 3 = 10922, plus 255 is 11177, divided by
    // 256 is 43, times 256 is 11008. The w1, w2 and w3 shapes depend on this result, so a change
    // in rounding would make existing files mismatch.
    return ((8 * hparams.n_embd) / 3 + hparams.n_mult - 1) / hparams.n_mult * hparams.n_mult;
}

void llama_v2_default_progress_callback(float progress, void* ctx) {
    // The counter belongs to the caller and must live across the calls of one load. It remembers
    // how many dots have been printed.
    unsigned* cur_percentage_p = (unsigned*)ctx;
    const unsigned percentage = (unsigned)(int)(100.0 * progress);
    // Prints one dot per percentage point gained since the last call: from 10, a progress of 0.135
    // gives 13 and three dots. A repeated or lower value prints nothing.
    while (percentage > *cur_percentage_p) {
        ++*cur_percentage_p;
        fprintf(stderr, ".");
        fflush(stderr);
        if (percentage >= 100) fprintf(stderr, "\n");
    }
}

// ---------------------------------------------------------------------------
// Loading

void llama_v2_model_load_internal(const std::string& fname, llama_v2_context& lctx, int n_ctx,
                                  int n_gpu_layers, enum ggml_v2_type memory_type, bool use_mmap,
                                  bool use_mlock, bool vocab_only, llama_v2_progress_callback progress_callback,
                                  void* progress_callback_user_data) {
    const char* const f = "llama_v2_model_load_internal";
    lctx.t_start_us = ggml_v2_time_us();

    // The unique_ptr releases the loader on every way out, including the exceptions thrown below.
    // Whatever must outlive the load has to be moved into lctx or the model.
    std::unique_ptr<llama_v2_model_loader> ml(new llama_v2_model_loader(fname, use_mmap, vocab_only));

    // Moved rather than copied, so the loader's first file no longer holds a usable vocabulary
    // after this line.
    lctx.vocab = std::move(ml->file_loaders.at(0)->vocab);
    llama_v2_model&   model   = lctx.model;
    llama_v2_hparams& hparams = model.hparams;
    hparams = ml->file_loaders.at(0)->hparams;
    // Must come before llama_v2_n_ff, which divides by n_mult.
    check_hparams(hparams);
    const uint32_t n_ff = llama_v2_n_ff(hparams);

    model.type    = size_class(hparams.n_layer);
    // The context length comes from the caller, so it is set after the file's parameters have been
    // copied in; the other order would overwrite it.
    hparams.n_ctx = (uint32_t)n_ctx;

    const llama_v2_file_version file_version = ml->file_loaders.at(0)->file_version;
    fprintf(stderr, "%s: format     = %s\n", f, llama_v2_file_version_name(file_version));
    fprintf(stderr, "%s: n_vocab    = %u\n", f, hparams.n_vocab);
    fprintf(stderr, "%s: n_ctx      = %u\n", f, hparams.n_ctx);
    fprintf(stderr, "%s: n_embd     = %u\n", f, hparams.n_embd);
    fprintf(stderr, "%s: n_mult     = %u\n", f, hparams.n_mult);
    fprintf(stderr, "%s: n_head     = %u\n", f, hparams.n_head);
    fprintf(stderr, "%s: n_layer    = %u\n", f, hparams.n_layer);
    fprintf(stderr, "%s: n_rot      = %u\n", f, hparams.n_rot);
    fprintf(stderr, "%s: ftype      = %u (%s)\n", f, hparams.ftype, llama_v2_ftype_name(hparams.ftype));
    fprintf(stderr, "%s: n_ff       = %u\n", f, n_ff);
    fprintf(stderr, "%s: n_parts    = %zu\n", f, ml->file_loaders.size());
    if (model.type == LLAMA_V2_MODEL_UNKNOWN) {
        printf("\nWARNING: NON-STANDARD LLAMA FILE DETECTED. DEFAULT TO 7B SIZE.\n");
    }
    fprintf(stderr, "%s: model size = %s\n", f, llama_v2_model_type_name(model.type));

    // The host picks the nibble order from the generation; these only say so.
    if (file_version <= LLAMA_V2_FILE_VERSION_GGJT_V1 && hparams.ftype != LLAMA_V2_FTYPE_ALL_F32 &&
        hparams.ftype != LLAMA_V2_FTYPE_MOSTLY_F16 && hparams.ftype != LLAMA_V2_FTYPE_MOSTLY_Q8_0) {
        printf("\nLegacy LLAMA GGJT v1 compatability changes triggered.\n");
    }
    // The two notices are independent. A ggjt v1 file in Q4_0 prints both, one in Q5_0 just the
    // first, and one in Q8_0 just this one.
    if (file_version <= LLAMA_V2_FILE_VERSION_GGJT_V2 &&
        (hparams.ftype == LLAMA_V2_FTYPE_MOSTLY_Q4_0 || hparams.ftype == LLAMA_V2_FTYPE_MOSTLY_Q4_1 ||
         hparams.ftype == LLAMA_V2_FTYPE_MOSTLY_Q8_0)) {
        printf("\nLegacy LLAMA GGJT v2 compatability changes triggered.\n");
    }

    // The vocabulary, hyper-parameters and size class are set by now. No buffer, context or tensor
    // has been made, and t_load_us is not written on this path.
    if (vocab_only) return;

    // no evaluation takes more layers than the graph's node list holds
    if (hparams.n_layer > llama_v2_max_layers()) {
        throw llama_v3_format("rozud.evo: n_layer %u is more than the %zu layers the evaluation graph holds",
                              hparams.n_layer, llama_v2_max_layers());
    }

    // read data gets room in the weights' buffer before it is read: what a
    // file claims must lie inside it before anything is sized by it
    if (!ml->use_mmap) ml->check_data_bounds();

    const size_t scratch0 = llama_v2_mem_req_scratch0(model.type);
    const size_t scratch1 = llama_v2_mem_req_scratch1(model.type);
    const size_t eval     = llama_v2_mem_req_eval(model.type);
    // With mmap, ctx_size counts just the tensor records and the data goes to mmapped_size;
    // without it, both share ctx_size. A 32-layer model has 291 tensors, so its mapped context
    // takes 291 * 256 = 74496 bytes.
    size_t ctx_size     = 0;
    size_t mmapped_size = 0;
    for (const llama_v2_load_tensor& lt : ml->tensors_map.tensors) {
        ctx_size += 256; // the tensor's record
        (ml->use_mmap ? mmapped_size : ctx_size) += lt.size;
    }
    fprintf(stderr, "%s: ggml ctx size = %6.2f MB\n", f, ctx_size / (double)MiB);
    {
        // memory_type: 1 for an F16 cache, 0 for F32, which doubles it
        const size_t mem_required = ctx_size + mmapped_size + scratch0 + scratch1 + eval;
        // For 7B an F32 cache gives 1026 * 2 = 2052 MB and an F16 cache 1026 MB. The figures here
        // feed the report; the buffer below is sized by ctx_size alone.
        const size_t mem_required_state = llama_v2_mem_req_kv_self(model.type) * (2 - (size_t)memory_type);
        fprintf(stderr, "%s: mem required  = %7.2f MB (+ %7.2f MB per state)\n", f, mem_required / (double)MiB,
                mem_required_state / (double)MiB);
    }

    // The size must be final here: the memory lock and the tensor context both take the buffer's
    // address and size next, and tensor records will lie inside it.
    model.buf.resize(ctx_size);
    if (use_mlock) {
        model.mlock_buf.init(model.buf.addr);
        model.mlock_buf.grow_to(model.buf.size);
    }
    {
        // The last field is no_alloc. With mmap, new tensors are bare records whose data pointers
        // are set during loading; without it, each tensor also reserves room for its data in this
        // buffer.
        struct ggml_v2_init_params params = {model.buf.size, model.buf.addr, ml->use_mmap};
        model.ctx = ggml_v2_init(params);
        // Thrown as a std::string, which is not a std::exception, so a caller has to catch both
        // kinds.
        if (!model.ctx) throw std::string("ggml_v2_init() failed");
    }

    const uint32_t n_embd  = hparams.n_embd;
    const uint32_t n_layer = hparams.n_layer;
    const uint32_t n_vocab = hparams.n_vocab;
    // The loader creates its tensors in this context, so it must be set before the first
    // get_tensor call.
    ml->ggml_ctx = model.ctx;

    model.tok_embeddings = ml->get_tensor("tok_embeddings.weight", {n_embd, n_vocab});
    model.norm           = ml->get_tensor("norm.weight", {n_embd});
    model.output         = ml->get_tensor("output.weight", {n_embd, n_vocab});

    // Sized once up front, so the references taken in the loop are not invalidated by growth. The
    // layer limit tested earlier bounds this allocation.
    model.layers.resize(n_layer);
    for (uint32_t i = 0; i < n_layer; ++i) {
        llama_v2_layer& layer = model.layers[i];
        auto get = [&](const char* suffix, const std::vector<uint32_t>& ne) {
            return ml->get_tensor(layer_name(i, suffix), ne);
        };
        layer.attention_norm = get(".attention_norm.weight", {n_embd});
        layer.wq             = get(".attention.wq.weight", {n_embd, n_embd});
        layer.wk             = get(".attention.wk.weight", {n_embd, n_embd});
        layer.wv             = get(".attention.wv.weight", {n_embd, n_embd});
        layer.wo             = get(".attention.wo.weight", {n_embd, n_embd});
        layer.ffn_norm       = get(".ffn_norm.weight", {n_embd});
        // The feed-forward width is not read from the file but derived as n_ff. For a 7B model w1
        // and w3 are 4096 by 11008, and w2 is the reverse.
        layer.w1             = get(".feed_forward.w1.weight", {n_embd, n_ff});
        layer.w2             = get(".feed_forward.w2.weight", {n_ff, n_embd});
        layer.w3             = get(".feed_forward.w3.weight", {n_embd, n_ff});
    }

    // Three tensors outside the layers plus nine per layer make 291 for 32 layers. A tensor in the
    // file that nothing above asked for makes the counts differ and ends the load.
    if (ml->num_ggml_v2_tensors_created != ml->tensors_map.tensors.size()) {
        throw std::string("rozud.evo: file contained more tensors than expected");
    }

    // Runs once the tensors exist but before their data is read, so a file that cannot be computed
    // fails early. The name list it fills holds pointers into model.ctx and is where the LoRA code
    // finds the weights to change.
    for (const llama_v2_load_tensor& lt : ml->tensors_map.tensors) {
        check_computable(lt);
        model.tensors_by_name.emplace_back(lt.name, lt.ggml_v2_tensor);
    }

    // The null pointer tells the loader not to lock mapped pages. The weights' own buffer was
    // locked separately above.
    ml->load_all_data(progress_callback, progress_callback_user_data, use_mlock ? &model.mlock_mmap : nullptr);
    // Mapped weights point into this mapping, so it must outlive the loader. It is moved after
    // loading because the loader still needs it until then. The LoRA code also checks it to refuse
    // writes into mapped weights.
    model.mapping = std::move(ml->mapping);

    // Only the new nibble order has GPU kernels; without a device nothing moves.
    if (GetQuantsUnshuffled()) {
        // The device count is queried only when layers were requested. Setting the request to 0
        // switches off both the layer loop and the output test below.
        if (n_gpu_layers > 0 && ggml_v2_cuda_get_device_count() <= 0) {
            fprintf(stderr, "%s: no usable GPU: n_gpu_layers = %d ignored, all layers stay on the CPU\n", f,
                    n_gpu_layers);
            n_gpu_layers = 0;
        }
        // Asking for 99 of 32 layers gives 32. A negative request stays negative, so the loop does
        // not run and the message shows 0.
        const int n_gpu = std::min((int)n_layer, n_gpu_layers);
        fprintf(stderr, "%s: [old cublas] offloading %d layers to GPU\n", f, std::max(n_gpu, 0));
        size_t vram_total = 0;
        // Runs after the data has been loaded, since the transform takes the tensor's contents
        // from host memory.
        auto offload = [&](struct ggml_v2_tensor* t) {
            ggml_v2_cuda_transform_tensor(t);
            vram_total += ggml_v2_nbytes(t);
        };
        for (int i = 0; i < n_gpu; ++i) {
            const llama_v2_layer& layer = model.layers[(size_t)i];
            // Just the seven matrices of a layer move; its two norm weights stay on the CPU.
            // Layers are taken from the first upwards.
            for (struct ggml_v2_tensor* t : {layer.wq, layer.wk, layer.wv, layer.wo, layer.w1, layer.w2, layer.w3}) {
                offload(t);
            }
        }
        // The output matrix counts as one layer beyond the last: with 32 layers, a request of 32
        // leaves it on the CPU and 33 moves it.
        if (n_gpu_layers > (int)n_layer) {
            fprintf(stderr, "%s: [old cublas] offloading output layer to GPU\n", f);
            offload(model.output);
        }
        fprintf(stderr, "%s: [old cublas] total VRAM used: %zu MB\n", f, vram_total >> 20);
    } else if (n_gpu_layers > 0 && n_layer > 0) {
        printf("\n[WARNING: Old format does not support GPU offloading! It will be deactivated!]\n");
    }

    // The measured time covers the reading of the weights and any offload.
    lctx.t_load_us = ggml_v2_time_us() - lctx.t_start_us;
}
