// v3 model loading: the size class and its memory tables, the grouped-query
// patches of 70B and 34B files, the feed-forward width, the report, the
// weight tensors placed on the CPU or the GPU, and the model's release.
#include "llama_v3-impl.h"

#include "ggml-cuda.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>

namespace {

constexpr size_t MiB = 1024 * 1024;
constexpr size_t KiB = 1024;

// Built once, on the first call, and shared read-only afterwards. Sizes are in bytes.
// LLAMA_V3_MODEL_UNKNOWN has no row here or in the tables below, and the accessors use at(), so
// looking it up throws std::out_of_range.
const std::map<e_model3, size_t>& mem_req_scratch1() {
    static const std::map<e_model3, size_t> table = {
        {LLAMA_V3_MODEL_3B, 192 * MiB},  {LLAMA_V3_MODEL_7B, 224 * MiB},
        {LLAMA_V3_MODEL_13B, 256 * MiB}, {LLAMA_V3_MODEL_30B, 320 * MiB},
        {LLAMA_V3_MODEL_34B, 380 * MiB}, {LLAMA_V3_MODEL_65B, 448 * MiB},
        {LLAMA_V3_MODEL_70B, 448 * MiB},
    };
    return table;
}

const std::map<e_model3, size_t>& mem_req_eval() {
    static const std::map<e_model3, size_t> table = {
        {LLAMA_V3_MODEL_3B, 16 * MiB},  {LLAMA_V3_MODEL_7B, 20 * MiB},
        {LLAMA_V3_MODEL_13B, 24 * MiB}, {LLAMA_V3_MODEL_30B, 32 * MiB},
        {LLAMA_V3_MODEL_34B, 38 * MiB}, {LLAMA_V3_MODEL_65B, 48 * MiB},
        {LLAMA_V3_MODEL_70B, 48 * MiB},
    };
    return table;
}

// The part of the GPU scratch buffer that each unit of n_batch needs whatever the context length.
// The table below adds a number of bytes for each context position.
const std::map<e_model3, size_t>& vram_req_scratch_base() {
    static const std::map<e_model3, size_t> table = {
        {LLAMA_V3_MODEL_3B, 512 * KiB},   {LLAMA_V3_MODEL_7B, 512 * KiB},
        {LLAMA_V3_MODEL_13B, 640 * KiB},  {LLAMA_V3_MODEL_30B, 768 * KiB},
        {LLAMA_V3_MODEL_34B, 960 * KiB},  {LLAMA_V3_MODEL_65B, 1360 * KiB},
        {LLAMA_V3_MODEL_70B, 1360 * KiB},
    };
    return table;
}

const std::map<e_model3, size_t>& vram_req_scratch_per_context() {
    static const std::map<e_model3, size_t> table = {
        {LLAMA_V3_MODEL_3B, 128},  {LLAMA_V3_MODEL_7B, 128},  {LLAMA_V3_MODEL_13B, 160},
        {LLAMA_V3_MODEL_30B, 208}, {LLAMA_V3_MODEL_34B, 256}, {LLAMA_V3_MODEL_65B, 320},
        {LLAMA_V3_MODEL_70B, 320},
    };
    return table;
}

// The class by layer count; counts of 33 or more that name no class leave
// the type as it was.
e_model3 size_class(uint32_t n_layer, e_model3 previous) {
    switch (n_layer) {
        case 26: return LLAMA_V3_MODEL_3B;
        case 32: return LLAMA_V3_MODEL_7B;
        case 40: return LLAMA_V3_MODEL_13B;
        case 48: return LLAMA_V3_MODEL_34B;
        case 60: return LLAMA_V3_MODEL_30B;
        // 80 layers fit both 65B and 70B. The loader changes this answer to 70B once it knows that
        // the grouped-query factor is 8.
        case 80: return LLAMA_V3_MODEL_65B;
        // Below 32 layers, a count other than 26 borrows the 7B rows, so a 22-layer file is sized
        // as a 7B.
        default: return n_layer < 32 ? LLAMA_V3_MODEL_7B : previous;
    }
}

// The hyper-parameters the graphs divide by or reshape with; the file and
// the caller may give anything.
void check_hparams(const llama_v3_hparams& hp, int n_gqa) {
    // Tested first because the checks below take remainders by n_head and the loader later divides
    // by n_mult.
    if (hp.n_embd == 0 || hp.n_mult == 0 || hp.n_head == 0) {
        throw std::runtime_error(llama_v3_format(
            "n_embd %u, n_mult %u, n_head %u: none of them may be 0", hp.n_embd, hp.n_mult, hp.n_head));
    }
    // The n_gqa < 1 test must stay on the left: it keeps 0 out of the remainder and a negative
    // value out of the unsigned cast. With 64 heads a factor of 8 passes and leaves 8 key/value
    // heads; with 52 heads the remainder is 4 and the load fails.
    if (n_gqa < 1 || hp.n_head % (uint32_t)n_gqa != 0) {
        throw std::runtime_error(llama_v3_format(
            "n_gqa %d does not divide n_head %u (hparams.n_head %% n_gqa == 0)", n_gqa, hp.n_head));
    }
    if (hp.n_embd % hp.n_head != 0) {
        throw std::runtime_error(
            llama_v3_format("n_embd %u is not a multiple of n_head %u", hp.n_embd, hp.n_head));
    }
    // The quotient is exact here, since the check above has already refused a remainder: 4096 / 32
    // gives 128, and n_rot must equal it.
    if (hp.n_rot != hp.n_embd / hp.n_head) {
        throw std::runtime_error(llama_v3_format(
            "n_rot %u differs from the head size n_embd / n_head = %u", hp.n_rot, hp.n_embd / hp.n_head));
    }
}

// Builds the name under which a layer's tensor is looked up in the file, for example
// "layers.0.attention.wq.weight".
std::string layer_name(uint32_t i, const char* rest) {
    return llama_v3_format("layers.%u.%s", i, rest);
}

// Rounds up, for the reports only: 0 bytes give 0, 1 byte gives 1, and 1.5 MiB gives 2.
size_t whole_mib(size_t bytes) { return (bytes + MiB - 1) / MiB; }

} // namespace

// The rows depend on n_ctx, so this table is rebuilt on each call and cannot be static like the
// others. The division is an integer one: a 7B at n_ctx 2048 needs 2048 / 16 + 164 = 292 MiB. A
// class without a row throws.
size_t llama_v3_mem_req_scratch0(e_model3 type, size_t n_ctx) {
    const uint64_t n = n_ctx;
    const std::map<e_model3, size_t> table = {
        {LLAMA_V3_MODEL_3B, (n / 16 + 156) * MiB}, {LLAMA_V3_MODEL_7B, (n / 16 + 164) * MiB},
        {LLAMA_V3_MODEL_13B, (n / 12 + 184) * MiB}, {LLAMA_V3_MODEL_30B, (n / 9 + 224) * MiB},
        {LLAMA_V3_MODEL_34B, (n / 8 + 256) * MiB}, {LLAMA_V3_MODEL_65B, (n / 6 + 320) * MiB},
        {LLAMA_V3_MODEL_70B, (n / 7 + 320) * MiB},
    };
    return table.at(type);
}

size_t llama_v3_mem_req_scratch1(e_model3 type) { return mem_req_scratch1().at(type); }
size_t llama_v3_mem_req_eval(e_model3 type) { return mem_req_eval().at(type); }
size_t llama_v3_vram_req_scratch_base(e_model3 type) { return vram_req_scratch_base().at(type); }
size_t llama_v3_vram_req_scratch_per_context(e_model3 type) {
    return vram_req_scratch_per_context().at(type);
}

// Returns null for the unknown class, which a caller must rule out before printing the result with
// %s. The loader does so by refusing that class early.
const char* llama_v3_model_type_name(e_model3 type) {
    switch (type) {
        case LLAMA_V3_MODEL_3B: return "3B";
        case LLAMA_V3_MODEL_7B: return "7B";
        case LLAMA_V3_MODEL_13B: return "13B";
        case LLAMA_V3_MODEL_30B: return "30B";
        case LLAMA_V3_MODEL_34B: return "34B";
        case LLAMA_V3_MODEL_65B: return "65B";
        case LLAMA_V3_MODEL_70B: return "70B";
        case LLAMA_V3_MODEL_UNKNOWN: break;
    }
    return nullptr;
}

// Factor for the CPU working buffers in the memory report: 512 gives 1, 513 to 1024 give 2, and
// anything larger gives 4.
int get_blas_batch_mul3(int n_batch) { return n_batch <= 512 ? 1 : n_batch <= 1024 ? 2 : 4; }

// ---------------------------------------------------------------------------
// Loading

void llama_v3_model_load_internal(const std::string& fname, llama_v3_model& model,
                                  llama_v3_vocab& vocab, int n_ctx, int n_batch, int n_gqa,
                                  float rms_norm_eps, int n_gpu_layers, int main_gpu,
                                  const float* tensor_split, bool mul_mat_q, float rope_freq_base,
                                  float rope_freq_scale, bool low_vram, enum ggml_type memory_type,
                                  bool use_mmap, bool use_mlock, bool vocab_only,
                                  llama_v3_progress_callback progress_callback,
                                  void* progress_callback_user_data) {
    const char* const f = "llama_v3_model_load_internal";
    model.t_start_us = ggml_time_us();
    const size_t blas_mul = (size_t)get_blas_batch_mul3(n_batch);

    // Owned by a unique_ptr, so each exit, including the vocab_only return and the exceptions
    // thrown below, releases the loader.
    std::unique_ptr<llama_v3_model_loader> ml(new llama_v3_model_loader(fname, use_mmap));

    // Moved out, not copied: the file loader's vocabulary must not be read after this line.
    vocab = std::move(ml->file_loader->vocab);
    model.hparams      = ml->file_loader->hparams;
    model.n_gpu_layers = n_gpu_layers;
    llama_v3_file_version file_version = ml->file_loader->file_version;

    // A reference, so the values set below (n_ctx, n_head_kv, ffn_mult and the rope settings) land
    // in the model itself.
    llama_v3_hparams& hparams = model.hparams;
    // The epsilon is the caller's and replaces whatever came with the file's hyper-parameters.
    hparams.rms_norm_eps = rms_norm_eps;

    model.type = size_class(hparams.n_layer, model.type);
    if (model.type == LLAMA_V3_MODEL_UNKNOWN) {
        // no memory table has a row for it
        throw std::runtime_error(llama_v3_format(
            "unknown model size: %u layers (up to 32, or 40, 48, 60 or 80)", hparams.n_layer));
    }
    hparams.n_ctx = (uint32_t)n_ctx;

    // Files of these classes do not record their grouped-query factor.
    if (model.type == LLAMA_V3_MODEL_65B && hparams.n_mult >= 4096 && hparams.n_mult != 5504) {
        fprintf(stderr, "%s: Applying MRWK Patch for 70B model, setting GQA to 8\n", f);
        // Replaces the caller's n_gqa. The n_mult test above is what tells the two 80-layer
        // classes apart: 4096 gets the patch, while 256 or 5504 keeps the factor that was passed
        // in.
        n_gqa = 8;
    }
    // No n_mult test is needed here, because 48 layers name only this class. The caller's factor
    // is overridden in every case.
    if (model.type == LLAMA_V3_MODEL_34B) {
        fprintf(stderr, "%s: Applying MRWK Patch for 34B model, setting GQA to 8\n", f);
        n_gqa = 8;
    }

    // Must follow the patches, since the factor to test is the one finally used. It also makes the
    // division below exact and n_head_kv at least 1.
    check_hparams(hparams, n_gqa);
    hparams.n_head_kv = hparams.n_head / (uint32_t)n_gqa;

    // Reached with the patched factor or with an 8 given by the caller. It has to come before the
    // feed-forward width, which reads ffn_mult, and before the memory tables, which are looked up
    // by type.
    if (model.type == LLAMA_V3_MODEL_65B && n_gqa == 8) {
        llama_v3_log_warn("%s: warning: assuming 70B model based on GQA == %d\n", f, n_gqa);
        model.type       = LLAMA_V3_MODEL_70B;
        hparams.ffn_mult = 1.3f;
    }

    hparams.rope_freq_base  = rope_freq_base;
    hparams.rope_freq_scale = rope_freq_scale;

    // Two thirds of 4 * n_embd, scaled by ffn_mult and rounded up to a multiple of n_mult. For
    // n_embd 4096, n_mult 256 and a factor of 1: 32768 / 3 = 10922, rounded up to 11008. For
    // n_embd 8192, n_mult 4096 and 1.3: 21845 becomes 28398, then 28672. The result is the width
    // requested for w1, w2 and w3 below, so a different rounding would ask for other shapes.
    const uint32_t n_ff_raw    = (8 * hparams.n_embd) / 3;
    const uint32_t n_ff_scaled = (uint32_t)((float)n_ff_raw * hparams.ffn_mult);
    const uint32_t n_ff = ((n_ff_scaled + hparams.n_mult - 1) / hparams.n_mult) * hparams.n_mult;

    llama_v3_log_info("%s: format     = %s\n", f, llama_v3_file_version_name(file_version));
    llama_v3_log_info("%s: n_vocab    = %u\n", f, hparams.n_vocab);
    llama_v3_log_info("%s: n_ctx      = %u\n", f, hparams.n_ctx);
    llama_v3_log_info("%s: n_embd     = %u\n", f, hparams.n_embd);
    llama_v3_log_info("%s: n_mult     = %u\n", f, hparams.n_mult);
    llama_v3_log_info("%s: n_head     = %u\n", f, hparams.n_head);
    llama_v3_log_info("%s: n_head_kv  = %u\n", f, hparams.n_head_kv);
    llama_v3_log_info("%s: n_layer    = %u\n", f, hparams.n_layer);
    llama_v3_log_info("%s: n_rot      = %u\n", f, hparams.n_rot);
    llama_v3_log_info("%s: n_gqa      = %u\n", f, hparams.n_head / hparams.n_head_kv);
    llama_v3_log_info("%s: rnorm_eps  = %.1e\n", f, (double)hparams.rms_norm_eps);
    llama_v3_log_info("%s: n_ff       = %u\n", f, n_ff);
    llama_v3_log_info("%s: freq_base  = %.1f\n", f, (double)hparams.rope_freq_base);
    llama_v3_log_info("%s: freq_scale = %g\n", f, (double)hparams.rope_freq_scale);
    llama_v3_log_info("%s: ftype      = %u (%s)\n", f, (unsigned)hparams.ftype,
                      llama_v3_ftype_word_name(hparams.ftype));
    llama_v3_log_info("%s: model size = %s\n", f, llama_v3_model_type_name(model.type));

    // Data of these generations is read as the current block formats anyway.
    if (file_version <= LLAMA_V3_FILE_VERSION_GGJT_V1 && hparams.ftype != LLAMA_V3_FTYPE_ALL_F32 &&
        hparams.ftype != LLAMA_V3_FTYPE_MOSTLY_F16 && hparams.ftype != LLAMA_V3_FTYPE_MOSTLY_Q8_0) {
        // Only a notice: the load continues after it.
        printf("\nthis format is no longer supported (see format change 1405)");
    }
    // An unquantized file passes both tests silently. A Q4_0 file old enough for the first test
    // also meets this one and prints both notices; Q8_0 is left out above and caught here.
    if (file_version <= LLAMA_V3_FILE_VERSION_GGJT_V2 &&
        (hparams.ftype == LLAMA_V3_FTYPE_MOSTLY_Q4_0 || hparams.ftype == LLAMA_V3_FTYPE_MOSTLY_Q4_1 ||
         hparams.ftype == LLAMA_V3_FTYPE_MOSTLY_Q8_0)) {
        printf("\nthis format is no longer supported (see format change 1508)");
    }

    // Leaves with the vocabulary, hyper-parameters and class filled in, but with no ggml context,
    // no tensors and no load time. Such a model cannot be evaluated.
    if (vocab_only) return;

    size_t ctx_size     = 0;
    size_t mmapped_size = 0;
    // ctx_size becomes the size of the arena allocated below; mmapped_size is used only in the
    // memory report.
    ml->calc_sizes(&ctx_size, &mmapped_size);
    llama_v3_log_info("%s: ggml ctx size = %7.2f MB\n", f, ctx_size / (double)MiB);

    // Has to precede ggml_init, which is handed this address. The arena must not be resized
    // afterwards, because the tensor records live inside it and are reached by pointer.
    model.buf.resize(ctx_size);
    if (use_mlock) {
        model.mlock_buf.init(model.buf.addr());
        model.mlock_buf.grow_to(model.buf.size);
    }
    {
        // The third field is ggml's no_alloc. With a mapped file the arena holds just the tensor
        // records, and their data lie in the mapping. The loader's own flag is used, not the
        // argument, so that the two agree.
        ggml_init_params params = {model.buf.size, model.buf.addr(), ml->use_mmap};
        model.ctx = ggml_init(params);
        if (model.ctx == nullptr) throw std::runtime_error("ggml_init() failed");
    }

    // Without a device the weights stay where the CPU computes them, and
    // every report below says so.
    const bool gpu_usable = ggml_cuda_get_device_count() > 0;
    if (!gpu_usable) {
        if (n_gpu_layers > 0) {
            llama_v3_log_warn("%s: no usable GPU: n_gpu_layers = %d ignored, all layers stay on the CPU\n",
                              f, n_gpu_layers);
        }
        // With 0, i_gpu_start below equals n_layer, no layer passes the on_gpu test, and each
        // tensor gets the CPU backend. The model's copy is reset too, so that it matches the real
        // placement.
        n_gpu_layers       = 0;
        model.n_gpu_layers = 0;
    } else {
        llama_v3_log_info("%s: using CUDA for GPU acceleration\n", f);
        ggml_cuda_set_main_device(main_gpu);
        ggml_cuda_set_mul_mat_q(mul_mat_q);
    }

    const uint32_t n_embd     = hparams.n_embd;
    // Width of the key and value projections, which have fewer heads than the query. With n_embd
    // 8192, 64 heads and 8 key/value heads it is 8192 / 8 = 1024; without grouping it equals
    // n_embd.
    const uint32_t n_embd_gqa = n_embd / (hparams.n_head / hparams.n_head_kv);
    const uint32_t n_layer    = hparams.n_layer;
    const uint32_t n_vocab    = hparams.n_vocab;
    // Bytes of the weights placed on the GPU. They are taken off the CPU requirement and added to
    // the VRAM total, so each tensor given a GPU backend has to be counted here.
    size_t vram_weights = 0;
    {
        ml->ggml_ctx = model.ctx;
        model.tok_embeddings = ml->get_tensor("tok_embeddings.weight", {n_embd, n_vocab}, GGML_BACKEND_CPU);

        // n_gpu_layers counts past the layers themselves. For a 32-layer model, 32 covers the
        // repeating layers, 33 adds the norm and output tensors, 34 the v cache and 35 the k
        // cache.
        const bool non_repeating_on_gpu = n_gpu_layers > (int)n_layer;
        // The low VRAM option keeps this small tensor on the CPU, while the output matrix still
        // goes to the GPU.
        const enum ggml_backend_type backend_norm =
            non_repeating_on_gpu && !low_vram ? GGML_BACKEND_GPU : GGML_BACKEND_CPU;
        const enum ggml_backend_type backend_output =
            non_repeating_on_gpu ? GGML_BACKEND_GPU_SPLIT : GGML_BACKEND_CPU;
        model.norm   = ml->get_tensor("norm.weight", {n_embd}, backend_norm);
        model.output = ml->get_tensor("output.weight", {n_embd, n_vocab}, backend_output);
        if (backend_norm == GGML_BACKEND_GPU) vram_weights += ggml_nbytes(model.norm);
        if (backend_output == GGML_BACKEND_GPU_SPLIT) vram_weights += ggml_nbytes(model.output);

        // The GPU takes the last layers, not the first: with 32 layers and n_gpu_layers 20 this is
        // 12, so layers 12 to 31 are offloaded. It goes negative when more than n_layer are
        // requested (35 gives -3), which selects all layers.
        const int i_gpu_start = (int)n_layer - n_gpu_layers;
        // Sized before the loop takes references to its elements; growing it inside the loop would
        // leave them dangling.
        model.layers.resize(n_layer);
        for (uint32_t i = 0; i < n_layer; ++i) {
            // The cast keeps the comparison signed. Compared as unsigned, a negative start would
            // become a huge number and no layer would be offloaded.
            const bool on_gpu = (int)i >= i_gpu_start;
            const enum ggml_backend_type backend = on_gpu ? GGML_BACKEND_GPU : GGML_BACKEND_CPU;
            // The weight matrices may be divided among several devices according to tensor_split.
            // The one-dimensional norms use the plain GPU backend instead.
            const enum ggml_backend_type backend_split = on_gpu ? GGML_BACKEND_GPU_SPLIT : GGML_BACKEND_CPU;
            llama_v3_layer& layer = model.layers[i];
            auto get = [&](const char* rest, std::vector<uint32_t> ne, enum ggml_backend_type b) {
                return ml->get_tensor(layer_name(i, rest), ne, b);
            };
            layer.attention_norm = get("attention_norm.weight", {n_embd}, backend);
            layer.wq = get("attention.wq.weight", {n_embd, n_embd}, backend_split);
            layer.wk = get("attention.wk.weight", {n_embd, n_embd_gqa}, backend_split);
            layer.wv = get("attention.wv.weight", {n_embd, n_embd_gqa}, backend_split);
            layer.wo = get("attention.wo.weight", {n_embd, n_embd}, backend_split);
            layer.ffn_norm = get("ffn_norm.weight", {n_embd}, backend);
            layer.w1 = get("feed_forward.w1.weight", {n_embd, n_ff}, backend_split);
            // The dimensions are swapped relative to w1 and w3, because this matrix brings the
            // n_ff wide result back to n_embd.
            layer.w2 = get("feed_forward.w2.weight", {n_ff, n_embd}, backend_split);
            layer.w3 = get("feed_forward.w3.weight", {n_embd, n_ff}, backend_split);
            if (on_gpu) {
                for (const ggml_tensor* t : {layer.attention_norm, layer.wq, layer.wk, layer.wv, layer.wo,
                                             layer.ffn_norm, layer.w1, layer.w2, layer.w3}) {
                    vram_weights += ggml_nbytes(t);
                }
            }
        }
    }
    ml->done_getting_tensors();

    {
        // The state size below is written for F16 elements; F32 ones take twice as much.
        const size_t scale = memory_type == GGML_TYPE_F32 ? 2 : 1;
        // An estimate for the log, not an allocation: weights in the arena and the mapping, less
        // those sent to the GPU, plus the working buffers scaled by batch size.
        const size_t mem_required =
            ctx_size + mmapped_size - vram_weights +
            blas_mul * (llama_v3_mem_req_scratch0(model.type, hparams.n_ctx) +
                        llama_v3_mem_req_scratch1(model.type) + llama_v3_mem_req_eval(model.type));
        // The 4 is two bytes per F16 element times the two cache halves, k and v. With n_embd_gqa
        // 4096, n_ctx 2048 and 32 layers it comes to 1024 MiB, or 2048 MiB for F32.
        const size_t mem_required_state = scale * 4 * (size_t)n_embd_gqa * hparams.n_ctx * n_layer;
        llama_v3_log_info("%s: mem required  = %7.2f MB (+ %7.2f MB per state)\n", f,
                          mem_required / (double)MiB, mem_required_state / (double)MiB);
    }

    size_t vram_scratch = 0;
    if (!gpu_usable) {
        // no device: nothing to reserve on it
    } else if (low_vram) {
        llama_v3_log_info("%s: not allocating a VRAM scratch buffer due to low VRAM option\n", f);
        ggml_cuda_set_scratch_size(0);
    } else {
        const size_t base        = llama_v3_vram_req_scratch_base(model.type);
        const size_t per_context = llama_v3_vram_req_scratch_per_context(model.type);
        // For a 7B with n_batch 512 and n_ctx 2048: 512 * (524288 + 2048 * 128) = 402653184 bytes,
        // or 384 MiB. The casts make the products size_t, since they can exceed an int.
        vram_scratch = (size_t)n_batch * (base + (size_t)n_ctx * per_context);
        ggml_cuda_set_scratch_size(vram_scratch);
        // Only the message depends on offloaded layers; the scratch size has been set either way.
        if (n_gpu_layers > 0) {
            llama_v3_log_info("%s: allocating batch_size x (%zd kB + n_ctx x %zd B) = %zd MB VRAM for "
                              "the scratch buffer\n", f, base / KiB, per_context, whole_mib(vram_scratch));
        }
    }

    {
        const int n_l = (int)n_layer;
        size_t vram_kv_cache = 0;
        llama_v3_log_info("%s: offloading %d repeating layers to GPU\n", f, std::min(n_gpu_layers, n_l));
        if (n_gpu_layers > n_l) llama_v3_log_info("%s: offloading non-repeating layers to GPU\n", f);
        const int max_backend_supported_layers = n_l + 3;
        int max_offloadable_layers;
        // the cache halves are counted at F16 size whatever memory_type is
        const size_t kv_half = 2 * (size_t)n_embd_gqa * hparams.n_ctx * n_layer;
        // Neither cache half may go to the GPU with this option, so the ceiling is two lower and
        // vram_kv_cache stays 0. Requests beyond the ceiling are reported but do not fail.
        if (low_vram) {
            max_offloadable_layers = n_l + 1;
            if (n_gpu_layers > n_l + 1) {
                llama_v3_log_info("%s: cannot offload v cache to GPU due to low VRAM option\n", f);
            }
            if (n_gpu_layers > n_l + 2) {
                llama_v3_log_warn("%s: cannot offload k cache to GPU due to low VRAM option\n", f);
            }
        } else {
            max_offloadable_layers = n_l + 3;
            if (n_gpu_layers > n_l + 1) {
                llama_v3_log_info("%s: offloading v cache to GPU\n", f);
                // Only added to the reported total; the cache itself is not allocated here.
                vram_kv_cache += kv_half;
            }
            if (n_gpu_layers > n_l + 2) {
                llama_v3_log_info("%s: offloading k cache to GPU\n", f);
                vram_kv_cache += kv_half;
            }
        }
        // A 32-layer model with n_gpu_layers 40 is reported as 35/35, or as 33/35 with the low
        // VRAM option.
        llama_v3_log_info("%s: offloaded %d/%d layers to GPU\n", f,
                          std::min(n_gpu_layers, max_offloadable_layers), max_backend_supported_layers);
        llama_v3_log_info("%s: total VRAM used: %zu MB\n", f,
                          whole_mib(vram_weights + vram_scratch + vram_kv_cache));
    }

    // Filled before any data are read. If load_all_data throws, the model's destructor can still
    // walk this list and release the GPU data of the tensors already loaded.
    for (const llama_v3_load_tensor& lt : ml->tensors_map.tensors) {
        model.tensors_by_name.emplace_back(lt.name, lt.ggml_tensor);
    }

    // The proportions have to be in place before load_all_data brings in the matrices marked
    // GPU_SPLIT.
    if (gpu_usable) ggml_cuda_set_tensor_split(tensor_split);

    ml->load_all_data(progress_callback, progress_callback_user_data,
                      use_mlock ? &model.mlock_mmap : nullptr);
    if (progress_callback) progress_callback(1.0f, progress_callback_user_data);

    // The model must take over the mapping, because tensor data of a mapped file point into it.
    // Left with the loader, it would be unmapped when this function returns.
    model.mapping   = std::move(ml->mapping);
    model.t_load_us = ggml_time_us() - model.t_start_us;
}

extern "C" llama_v3_model* llama_v3_load_model_from_file(const char* path_model,
                                                         llama_v3_context_params params) {
    // ggml's clock has to be initialised before the loader takes its start time with ggml_time_us.
    ggml_time_init();
    // Declared outside the try block so that the handler can delete a partly loaded model. If the
    // allocation itself throws, it is still null and the delete does nothing.
    llama_v3_model* model = nullptr;
    try {
        model = new llama_v3_model();
        const enum ggml_type memory_type = params.f16_kv ? GGML_TYPE_F16 : GGML_TYPE_F32;
        llama_v3_model_load_internal(
            path_model, *model, model->vocab, params.n_ctx, params.n_batch, params.n_gqa,
            params.rms_norm_eps, params.n_gpu_layers, params.main_gpu, params.tensor_split,
            params.mul_mat_q, params.rope_freq_base, params.rope_freq_scale, params.low_vram,
            memory_type, params.use_mmap, params.use_mlock, params.vocab_only,
            params.progress_callback, params.progress_callback_user_data);
    } catch (const std::exception& err) {
        // Load failures end here as a log line and a null result, so that these exceptions do not
        // cross the C interface.
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "error loading model: %s\n", err.what());
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: failed to load model\n", "llama_v3_load_model_from_file");
        delete model;
        return nullptr;
    }
    return model;
}

// A null model is accepted, since deleting null does nothing.
extern "C" void llama_v3_free_model(llama_v3_model* model) { delete model; }

llama_v3_model::~llama_v3_model() {
    // A model loaded with vocab_only returns before a context is created, hence the test.
    if (ctx) ggml_free(ctx);
    // the tensor records stay readable: their arena, buf, goes later
    for (auto& it : tensors_by_name) ggml_cuda_free_data(it.second);
    // The scratch buffer is state of the CUDA backend, not a member of this model, so no member
    // destructor would release it.
    ggml_cuda_free_scratch();
    // then the members in reverse: vocabulary, name list, the locks, the
    // mapping, the arena and the layers
}
