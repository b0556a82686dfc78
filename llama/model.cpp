// The model's weight tensors: creation from the file's tensor index with the
// shape and count checks, the per-architecture tensor lists, the weight
// context and its host memory, GPU placement by layer count and the split
// report. Data loading itself is in model-load.cpp.
#include "model.h"
#include "ggml-cuda.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

// ---------------------------------------------------------------------------
// Host memory

bool llama_buffer::resize(size_t n) {
    // The old block goes first, so nothing is carried over to the new one, and a failed call
    // leaves the buffer empty rather than as it was.
    release();
    // a zero-byte block would still be handed to a context as its arena
    const size_t bytes = n > 0 ? n : 1;
    // Host memory from the CUDA side is tried first; a null result falls back to malloc.
    data = ggml_cuda_host_malloc(bytes);
    if (data == nullptr) {
        // Records which allocator the block came from, since release() must hand it back to the
        // same one.
        fallback = true;
        data     = malloc(bytes);
        if (data == nullptr) {
            // Puts back the state release() leaves: null data, size 0, no fallback.
            fallback = false;
            return false;
        }
    } else {
        fallback = false;
    }
    // Keeps the requested count, not the allocated one: resize(0) holds a one-byte block but
    // reports size 0.
    size = n;
    return true;
}

// Can be called on an empty buffer or twice in a row: the null check skips the free, and the
// fields end up the same.
void llama_buffer::release() {
    if (data != nullptr) {
        if (fallback) {
            free(data);
        } else {
            ggml_cuda_host_free(data);
        }
    }
    // Without this reset a second release(), or the one at the top of resize(), would free the
    // same block again.
    data     = nullptr;
    size     = 0;
    fallback = false;
}

// ---------------------------------------------------------------------------
// GPU devices

int llama_gpu_device_count() { return ggml_cuda_get_device_count(); }

// ---------------------------------------------------------------------------
// Tensor creation

namespace {

// "%5ld" for the first value, ", %5ld" for each further one.
std::string shape_text(const int64_t* ne, size_t n) {
    // For {4096, 32000} this gives " 4096, 32000": each value is padded to five characters, and
    // the separator comes only from the second value on.
    std::string text;
    for (size_t i = 0; i < n; ++i) text += format(i == 0 ? "%5ld" : ", %5ld", (long)ne[i]);
    return text;
}

} // namespace

// Finds the tensor in the file's index, checks it against what the architecture expects, then
// makes a record for it in ctx. No weights are read here: load_all_data fills or points the data
// later. Each refusal of a bad tensor comes before the record is made, so it takes no arena room
// and is not counted.
ggml_tensor* llama_model_loader::create_tensor(ggml_context* ctx, const std::string& name,
                                               const std::vector<int64_t>& ne,
                                               enum ggml_backend_type backend) {
    ggml_tensor* meta = find_tensor_meta(name.c_str());
    if (meta == nullptr) {
        throw std::runtime_error(format("%s: tensor '%s' not found", "create_tensor", name.c_str()));
    }
    // A split shares out the rows of a matrix between devices, and a vector has no rows to share.
    if (backend == GGML_BACKEND_GPU_SPLIT && ne.size() == 1) {
        throw std::runtime_error(format("%s: 1-dimensional tensor '%s' cannot be split on the GPU",
                                        "create_tensor", name.c_str()));
    }
    // Bounds the loop below, which indexes meta->ne, an array of GGML_MAX_DIMS entries.
    GGML_ASSERT(!ne.empty() && ne.size() <= GGML_MAX_DIMS);
    // only the listed dimensions count: trailing ones of the file pass
    for (size_t i = 0; i < ne.size(); ++i) {
        if (ne[i] != meta->ne[i]) {
            // The two lists in the message differ in length: an expected {4096, 32000} is shown
            // with two values, the file's shape with all GGML_MAX_DIMS, trailing ones included.
            throw std::runtime_error(format("%s: tensor '%s' has wrong shape; expected %s, got %s",
                                            "create_tensor", name.c_str(),
                                            shape_text(ne.data(), ne.size()).c_str(),
                                            shape_text(meta->ne, GGML_MAX_DIMS).c_str()));
        }
    }

    // The graphs scale and shift by vectors in f32 and take matrices through
    // their dot product (or rows through to_float): a tensor of another type
    // would stop the first decode at a kernel's assertion.
    const bool vector = ne.size() == 1;
    // What counts as a vector follows the caller's list, not the file's record. Quantized types
    // pass as matrices as long as their traits carry a vec_dot.
    if (vector ? meta->type != GGML_TYPE_F32
               : ggml_internal_get_type_traits(meta->type).vec_dot == nullptr) {
        throw std::runtime_error(format("%s: tensor '%s' has type %s; %s", "create_tensor",
                                        name.c_str(), ggml_type_name(meta->type),
                                        vector ? "a vector must be f32"
                                               : "a matrix needs a type with a dot product"));
    }

    // GPU tensors get their data at upload time, never in the arena
    const bool on_gpu = backend != GGML_BACKEND_CPU;
    // With no_alloc set, the duplicate below gets a record but a null data pointer, which
    // load_all_data takes as its cue to stage the tensor when the file is not mapped.
    if (on_gpu) ggml_set_no_alloc(ctx, true);
    // Copies type and shape only; the data and the name do not come along.
    ggml_tensor* tensor = ggml_dup_tensor(ctx, meta);
    // Goes back to the value llm_load_tensors created the context with. Left at true, the CPU
    // tensors made after this one would get no room for their data in a load without mapping.
    if (on_gpu) ggml_set_no_alloc(ctx, use_mmap);
    if (tensor == nullptr) {
        // the arena is sized from the same tensors: only a sizing fault gets here
        throw std::runtime_error(format("%s: no room for tensor '%s' in the weight context",
                                        "create_tensor", name.c_str()));
    }
    // load_all_data switches on this field to choose between leaving the data in host memory and
    // uploading it.
    tensor->backend = backend;
    // The name is the key for everything that follows: load_all_data and the named_tensors loop
    // look the record up in ctx by the file's name.
    ggml_set_name(tensor, meta->name);

    // Reached only once the record exists; done_getting_tensors compares this count with the
    // file's.
    n_created++;
    return tensor;
}

// Catches tensors in the file that no list asked for, as create_tensor already fails on one the
// file lacks. A llama file of 32 layers needs 3 + 32 * 9 = 291 tensors; with one more in the file
// this throws "expected 292, got 291".
void llama_model_loader::done_getting_tensors() const {
    if (n_created != n_tensors) {
        throw std::runtime_error(format("%s: wrong number of tensors; expected %d, got %d",
                                        "done_getting_tensors", n_tensors, n_created));
    }
}

// ---------------------------------------------------------------------------
// Per-architecture tensor lists

namespace {

// Shapes in hyper-parameter terms, first dimension first.
enum class shape {
    embd,       // {n_embd}
    ff,         // {n_ff}
    qkv,        // {n_embd + 2 n_embd_gqa}
    head64,     // {64}: one head of persimmon's q/k norms
    embd_embd,  // {n_embd, n_embd}
    embd_gqa,   // {n_embd, n_embd_gqa}
    embd_qkv,   // {n_embd, n_embd + 2 n_embd_gqa}
    embd_ff,    // {n_embd, n_ff}
    ff_embd,    // {n_ff, n_embd}
    embd_vocab, // {n_embd, n_vocab}
    embd_ctx,   // {n_embd, n_ctx_train}
};

// Placement classes of the model-level tensors.
enum class place { host, final_norm, final_output };

// One row of a model-level list. kind and suffix form the tensor's name in the file through
// LLM_TN, dims is the shape demanded of it, and field is the member of llama_model that receives
// the pointer.
struct model_tensor {
    ggml_tensor* llama_model::*field;
    llm_tensor                 kind;
    const char*                suffix;
    shape                      dims;
    // host rows stay on the CPU whatever the layer count; the other two classes ask the split for
    // their backend.
    place                      where;
};

// As model_tensor, but applied once per layer and without a placement class: the backend follows
// from the layer index and from whether the shape is a matrix or a vector.
struct layer_tensor {
    ggml_tensor* llama_layer::*field;
    llm_tensor                 kind;
    const char*                suffix;
    shape                      dims;
    // created only when the file has this layer's attn_norm_2.weight (falcon)
    bool                       if_attn_norm_2;
};

using M = llama_model;
using L = llama_layer;

// Rows are created in list order. Each one is required, so a file without its own output matrix is
// refused; token_embd does not stand in for it.
const model_tensor k_model_llama[] = {
    {&M::token_embd,  LLM_TENSOR_TOKEN_EMBD,  "weight", shape::embd_vocab, place::host},
    {&M::output_norm, LLM_TENSOR_OUTPUT_NORM, "weight", shape::embd,       place::final_norm},
    {&M::output,      LLM_TENSOR_OUTPUT,      "weight", shape::embd_vocab, place::final_output},
};
// Only k and v use the grouped width, which equals n_embd when n_head_kv equals n_head. ffn_down
// runs the other way from gate and up, from n_ff back to n_embd.
const layer_tensor k_layer_llama[] = {
    {&L::attn_norm,   LLM_TENSOR_ATTN_NORM,   "weight", shape::embd,      false},
    {&L::attn_q,      LLM_TENSOR_ATTN_Q,      "weight", shape::embd_embd, false},
    {&L::attn_k,      LLM_TENSOR_ATTN_K,      "weight", shape::embd_gqa,  false},
    {&L::attn_v,      LLM_TENSOR_ATTN_V,      "weight", shape::embd_gqa,  false},
    {&L::attn_output, LLM_TENSOR_ATTN_OUTPUT, "weight", shape::embd_embd, false},
    {&L::ffn_norm,    LLM_TENSOR_FFN_NORM,    "weight", shape::embd,      false},
    {&L::ffn_gate,    LLM_TENSOR_FFN_GATE,    "weight", shape::embd_ff,   false},
    {&L::ffn_down,    LLM_TENSOR_FFN_DOWN,    "weight", shape::ff_embd,   false},
    {&L::ffn_up,      LLM_TENSOR_FFN_UP,      "weight", shape::embd_ff,   false},
};

// Persimmon loads this list too, so a row added here becomes required of its files as well.
const model_tensor k_model_falcon[] = {
    {&M::token_embd,    LLM_TENSOR_TOKEN_EMBD,  "weight", shape::embd_vocab, place::host},
    {&M::output_norm,   LLM_TENSOR_OUTPUT_NORM, "weight", shape::embd,       place::final_norm},
    {&M::output_norm_b, LLM_TENSOR_OUTPUT_NORM, "bias",   shape::embd,       place::final_norm},
    {&M::output,        LLM_TENSOR_OUTPUT,      "weight", shape::embd_vocab, place::final_output},
};
// Both attn_norm_2 rows hang on the weight alone: a layer with the weight but no bias fails in
// create_tensor, and one with only the bias leaves it uncreated for the count check to refuse.
const layer_tensor k_layer_falcon[] = {
    {&L::attn_norm,     LLM_TENSOR_ATTN_NORM,   "weight", shape::embd,      false},
    {&L::attn_norm_b,   LLM_TENSOR_ATTN_NORM,   "bias",   shape::embd,      false},
    {&L::attn_norm_2,   LLM_TENSOR_ATTN_NORM_2, "weight", shape::embd,      true},
    {&L::attn_norm_2_b, LLM_TENSOR_ATTN_NORM_2, "bias",   shape::embd,      true},
    {&L::attn_qkv,      LLM_TENSOR_ATTN_QKV,    "weight", shape::embd_qkv,  false},
    {&L::attn_output,   LLM_TENSOR_ATTN_OUTPUT, "weight", shape::embd_embd, false},
    {&L::ffn_down,      LLM_TENSOR_FFN_DOWN,    "weight", shape::ff_embd,   false},
    {&L::ffn_up,        LLM_TENSOR_FFN_UP,      "weight", shape::embd_ff,   false},
};

// The position table's second dimension must equal n_ctx_train exactly, so a changed context
// length in the metadata fails the shape check.
const model_tensor k_model_starcoder[] = {
    {&M::token_embd,    LLM_TENSOR_TOKEN_EMBD,    "weight", shape::embd_vocab, place::host},
    {&M::position_embd, LLM_TENSOR_POSITION_EMBD, "weight", shape::embd_ctx,   place::host},
    {&M::output_norm,   LLM_TENSOR_OUTPUT_NORM,   "weight", shape::embd,       place::final_norm},
    {&M::output_norm_b, LLM_TENSOR_OUTPUT_NORM,   "bias",   shape::embd,       place::final_norm},
    {&M::output,        LLM_TENSOR_OUTPUT,        "weight", shape::embd_vocab, place::final_output},
};
// starcoder and bloom
const layer_tensor k_layer_starcoder[] = {
    {&L::attn_norm,     LLM_TENSOR_ATTN_NORM,   "weight", shape::embd,      false},
    {&L::attn_norm_b,   LLM_TENSOR_ATTN_NORM,   "bias",   shape::embd,      false},
    {&L::attn_qkv,      LLM_TENSOR_ATTN_QKV,    "weight", shape::embd_qkv,  false},
    {&L::attn_qkv_b,    LLM_TENSOR_ATTN_QKV,    "bias",   shape::qkv,       false},
    {&L::attn_output,   LLM_TENSOR_ATTN_OUTPUT, "weight", shape::embd_embd, false},
    {&L::attn_output_b, LLM_TENSOR_ATTN_OUTPUT, "bias",   shape::embd,      false},
    {&L::ffn_norm,      LLM_TENSOR_FFN_NORM,    "weight", shape::embd,      false},
    {&L::ffn_norm_b,    LLM_TENSOR_FFN_NORM,    "bias",   shape::embd,      false},
    {&L::ffn_down,      LLM_TENSOR_FFN_DOWN,    "weight", shape::ff_embd,   false},
    {&L::ffn_down_b,    LLM_TENSOR_FFN_DOWN,    "bias",   shape::embd,      false},
    {&L::ffn_up,        LLM_TENSOR_FFN_UP,      "weight", shape::embd_ff,   false},
    {&L::ffn_up_b,      LLM_TENSOR_FFN_UP,      "bias",   shape::ff,        false},
};

// The norm after the embedding stays on the host together with the embedding itself.
const model_tensor k_model_bloom[] = {
    {&M::token_embd,        LLM_TENSOR_TOKEN_EMBD,      "weight", shape::embd_vocab, place::host},
    {&M::token_embd_norm,   LLM_TENSOR_TOKEN_EMBD_NORM, "weight", shape::embd,       place::host},
    {&M::token_embd_norm_b, LLM_TENSOR_TOKEN_EMBD_NORM, "bias",   shape::embd,       place::host},
    {&M::output_norm,       LLM_TENSOR_OUTPUT_NORM,     "weight", shape::embd,       place::final_norm},
    {&M::output_norm_b,     LLM_TENSOR_OUTPUT_NORM,     "bias",   shape::embd,       place::final_norm},
    {&M::output,            LLM_TENSOR_OUTPUT,          "weight", shape::embd_vocab, place::final_output},
};

// persimmon's model-level list is falcon's
const layer_tensor k_layer_persimmon[] = {
    {&L::attn_norm,     LLM_TENSOR_ATTN_NORM,   "weight", shape::embd,      false},
    {&L::attn_norm_b,   LLM_TENSOR_ATTN_NORM,   "bias",   shape::embd,      false},
    {&L::attn_qkv,      LLM_TENSOR_ATTN_QKV,    "weight", shape::embd_qkv,  false},
    {&L::attn_qkv_b,    LLM_TENSOR_ATTN_QKV,    "bias",   shape::qkv,       false},
    {&L::attn_output,   LLM_TENSOR_ATTN_OUTPUT, "weight", shape::embd_embd, false},
    {&L::attn_output_b, LLM_TENSOR_ATTN_OUTPUT, "bias",   shape::embd,      false},
    {&L::ffn_down,      LLM_TENSOR_FFN_DOWN,    "weight", shape::ff_embd,   false},
    {&L::ffn_down_b,    LLM_TENSOR_FFN_DOWN,    "bias",   shape::embd,      false},
    {&L::ffn_up,        LLM_TENSOR_FFN_UP,      "weight", shape::embd_ff,   false},
    {&L::ffn_up_b,      LLM_TENSOR_FFN_UP,      "bias",   shape::ff,        false},
    {&L::ffn_norm,      LLM_TENSOR_FFN_NORM,    "weight", shape::embd,      false},
    {&L::ffn_norm_b,    LLM_TENSOR_FFN_NORM,    "bias",   shape::embd,      false},
    {&L::attn_q_norm,   LLM_TENSOR_ATTN_Q_NORM, "weight", shape::head64,    false},
    {&L::attn_q_norm_b, LLM_TENSOR_ATTN_Q_NORM, "bias",   shape::head64,    false},
    {&L::attn_k_norm,   LLM_TENSOR_ATTN_K_NORM, "weight", shape::head64,    false},
    {&L::attn_k_norm_b, LLM_TENSOR_ATTN_K_NORM, "bias",   shape::head64,    false},
};

// mpt's model-level list is llama's
const layer_tensor k_layer_mpt[] = {
    {&L::attn_norm,   LLM_TENSOR_ATTN_NORM,   "weight", shape::embd,      false},
    {&L::attn_qkv,    LLM_TENSOR_ATTN_QKV,    "weight", shape::embd_qkv,  false},
    {&L::attn_output, LLM_TENSOR_ATTN_OUTPUT, "weight", shape::embd_embd, false},
    {&L::ffn_norm,    LLM_TENSOR_FFN_NORM,    "weight", shape::embd,      false},
    {&L::ffn_down,    LLM_TENSOR_FFN_DOWN,    "weight", shape::ff_embd,   false},
    {&L::ffn_up,      LLM_TENSOR_FFN_UP,      "weight", shape::embd_ff,   false},
};

// Takes the row count from the array type, so a list can grow without a number to update
// elsewhere. The pointer refers to the list itself, which must therefore have static storage, as
// the tables above do.
template <typename T, size_t N>
std::pair<const T*, size_t> rows(const T (&list)[N]) {
    return {list, N};
}

// Each pair is a first row and a row count, as rows() returns them.
struct arch_lists {
    std::pair<const model_tensor*, size_t> model;
    std::pair<const layer_tensor*, size_t> layer;
    bool layer_vram; // whether offloaded layers count in the VRAM report
};

// An architecture needs a case here before its weights can load; any other value throws, which
// llama_model_load turns into a failed load.
arch_lists lists_of(llm_arch arch) {
    switch (arch) {
        case LLM_ARCH_LLAMA:
        case LLM_ARCH_REFACT:
        case LLM_ARCH_BAICHUAN:  return {rows(k_model_llama), rows(k_layer_llama), true};
        case LLM_ARCH_FALCON:    return {rows(k_model_falcon), rows(k_layer_falcon), true};
        case LLM_ARCH_STARCODER: return {rows(k_model_starcoder), rows(k_layer_starcoder), true};
        case LLM_ARCH_BLOOM:     return {rows(k_model_bloom), rows(k_layer_starcoder), true};
        // With false the layers are still placed by the split, but their bytes are left out of the
        // VRAM total and so are not taken off the "mem required" line either.
        case LLM_ARCH_PERSIMMON: return {rows(k_model_falcon), rows(k_layer_persimmon), false};
        case LLM_ARCH_MPT:       return {rows(k_model_llama), rows(k_layer_mpt), true};
        default:                 throw std::runtime_error("unknown architecture");
    }
}

struct dims_of {
    // Filled by position in create_model_tensors, so the order here and there must match. 64-bit
    // members keep the sum below from wrapping at 32 bits.
    int64_t n_embd, n_vocab, n_ff, n_ctx_train, n_embd_gqa;

    std::vector<int64_t> operator()(shape s) const {
        // One matrix holds q at full width, then k and v at the grouped width: n_embd 4544 with
        // n_embd_gqa 64 gives 4544 + 128 = 4672.
        const int64_t n_qkv = n_embd + 2 * n_embd_gqa;
        switch (s) {
            case shape::embd:       return {n_embd};
            case shape::ff:         return {n_ff};
            case shape::qkv:        return {n_qkv};
            // The one shape not derived from the hyper-parameters: q/k norms of another length
            // fail the shape check.
            case shape::head64:     return {64};
            case shape::embd_embd:  return {n_embd, n_embd};
            case shape::embd_gqa:   return {n_embd, n_embd_gqa};
            case shape::embd_qkv:   return {n_embd, n_qkv};
            case shape::embd_ff:    return {n_embd, n_ff};
            case shape::ff_embd:    return {n_ff, n_embd};
            case shape::embd_vocab: return {n_embd, n_vocab};
            case shape::embd_ctx:   return {n_embd, n_ctx_train};
        }
        // Each enumerator returns above, so only a value outside the enum gets here.
        GGML_ASSERT(false && "shape");
    }
};

// Creates the architecture's tensors into model.ctx; returns the bytes
// placed on GPUs.
size_t create_model_tensors(llama_model_loader& ml, llama_model& model, const llm_gpu_split& split) {
    const llama_hparams& hp = model.hparams;
    // the hyper-parameter reader keeps 1 <= n_head_kv <= n_head
    const uint32_t n_gqa = hp.n_head / hp.n_head_kv;
    // The grouped width is n_embd divided by the heads that share one k/v head: n_embd 4096,
    // n_head 32 and n_head_kv 8 give n_gqa 4 and a width of 1024.
    const dims_of dims{hp.n_embd, hp.n_vocab, hp.n_ff, hp.n_ctx_train, (int64_t)(hp.n_embd / n_gqa)};

    const arch_lists lists = lists_of(model.arch);
    const LLM_TN tn(model.arch);
    size_t vram = 0;

    // Found once for the whole list, so the per-layer lookup in the file's index is skipped for
    // architectures without such rows.
    bool optional_norm_2 = false;
    for (size_t r = 0; r < lists.layer.second; ++r) optional_norm_2 |= lists.layer.first[r].if_attn_norm_2;

    for (size_t r = 0; r < lists.model.second; ++r) {
        const model_tensor& row = lists.model.first[r];
        enum ggml_backend_type backend = GGML_BACKEND_CPU;
        if (row.where == place::final_norm) backend = split.norm();
        if (row.where == place::final_output) backend = split.output();
        ggml_tensor* t = ml.create_tensor(model.ctx, tn(row.kind, row.suffix), dims(row.dims), backend);
        // The model only borrows the pointer: the record lives in the weight context's arena.
        model.*row.field = t;
        // Model-level tensors count for every architecture; layer_vram governs the layer rows
        // alone.
        if (backend != GGML_BACKEND_CPU) vram += ggml_nbytes(t);
    }

    // Layers are added as they are made: a block count no file can hold
    // fails at its first missing tensor, without a vector of that length.
    const int64_t n_layer = hp.n_layer;
    model.layers.clear();
    // Each layer needs at least one tensor of the file, so n_tensors bounds any layer count that
    // can succeed: a claimed 4,000,000,000 layers in a file of 291 tensors reserves 291 entries.
    model.layers.reserve((size_t)std::min<int64_t>(n_layer, ml.n_tensors));
    for (int64_t il = 0; il < n_layer; ++il) {
        model.layers.emplace_back();
        llama_layer& layer = model.layers.back();
        const int i = (int)il;
        // Asked layer by layer, so a file may have the second norm in some layers and not in
        // others.
        const bool has_attn_norm_2 =
            optional_norm_2 &&
            gguf_find_tensor(ml.ctx_gguf, tn(LLM_TENSOR_ATTN_NORM_2, "weight", i).c_str()) >= 0;
        for (size_t r = 0; r < lists.layer.second; ++r) {
            const layer_tensor& row = lists.layer.first[r];
            if (row.if_attn_norm_2 && !has_attn_norm_2) continue;
            const std::vector<int64_t> ne = dims(row.dims);
            // Matrices and vectors ask the split separately because create_tensor refuses
            // GPU_SPLIT for a single dimension.
            const enum ggml_backend_type backend =
                ne.size() == 2 ? split.layer_matrix(il) : split.layer(il);
            ggml_tensor* t = ml.create_tensor(model.ctx, tn(row.kind, row.suffix, i), ne, backend);
            layer.*row.field = t;
            if (lists.layer_vram && split.layer_on_gpu(il)) vram += ggml_nbytes(t);
        }
    }
    return vram;
}

// A double, so that dividing a byte count by it keeps the fraction the reports print.
const double MB = 1024.0 * 1024.0;

} // namespace

// ---------------------------------------------------------------------------
// llm_load_tensors

void llm_load_tensors(llama_model_loader& ml, llama_model& model, int n_gpu_layers, int main_gpu,
                      const float* tensor_split, bool use_mlock,
                      llama_progress_callback progress_callback,
                      void* progress_callback_user_data) {
    // The steps below build on each other: size the arena, make the context in it, create the
    // records, check their count, index them by name, then load the data. The time taken here is
    // the base for t_load_us at the end.
    model.t_start_us = ggml_time_us();

    // Without a device the weights stay where the CPU computes them, and
    // every report below says so.
    const bool gpu_usable = llama_gpu_device_count() > 0;
    if (!gpu_usable) {
        if (n_gpu_layers > 0) {
            llama_log_warn("%s: no usable GPU: n_gpu_layers = %d ignored, all layers stay on the CPU\n",
                           "llm_load_tensors", n_gpu_layers);
        }
        n_gpu_layers = 0;
    }
    // Stores the count in effect, which is 0 without a usable device, rather than the one asked
    // for.
    model.n_gpu_layers = n_gpu_layers;

    // The record of each tensor always goes into the arena; its padded data adds to the arena only
    // when the file is not mapped. Placement is not known yet, so without mapping the room covers
    // GPU tensors too, though their data never lands there.
    size_t ctx_size     = 0;
    size_t mmapped_size = 0;
    for (int i = 0; i < ml.n_tensors; ++i) {
        const ggml_tensor* meta = ml.get_tensor_meta(i);
        ctx_size += ggml_tensor_overhead();
        (ml.use_mmap ? mmapped_size : ctx_size) += ggml_nbytes_pad(meta);
    }
    llama_log_info("%s: ggml ctx size = %7.2f MB\n", "llm_load_tensors", ctx_size / MB);

    if (!model.buf.resize(ctx_size)) {
        throw std::runtime_error(format("%s: cannot allocate %.2f MB of host memory for the weight "
                                        "context", "llm_load_tensors", ctx_size / MB));
    }
    // Covers the arena only, before anything is written to it. Mapped weights lie outside it and
    // are locked through mapping_lock while load_all_data walks the tensors.
    if (use_mlock) {
        model.buf_lock.attach(model.buf.data);
        model.buf_lock.lock_up_to(model.buf.size);
    }

    {
        // The context works inside model.buf and does not own it, so the buffer must outlive the
        // context. With mapping, no_alloc leaves the records without data until load_all_data
        // points them into the file.
        ggml_init_params params = {model.buf.size, model.buf.data, ml.use_mmap};
        model.ctx = ggml_init(params);
        if (model.ctx == nullptr) throw std::runtime_error("ggml_init() failed");
    }

    if (gpu_usable) {
        llama_log_info("%s: using CUDA for GPU acceleration\n", "llm_load_tensors");
        ggml_cuda_set_main_device(main_gpu);
    }

    const int n_layer = (int)model.hparams.n_layer;
    const llm_gpu_split split{model.hparams.n_layer, n_gpu_layers};
    const size_t vram = create_model_tensors(ml, model, split);

    // Has to come before the lookups by name below and in load_all_data: those assert that each
    // file tensor is in ctx, while a mismatch found here is an ordinary failed load.
    ml.done_getting_tensors();

    // Host need is what the arena and the mapping take less what went to the GPU: 1 MB of records,
    // 4000 MB mapped and 1500 MB of VRAM print 2501 MB.
    llama_log_info("%s: mem required  = %7.2f MB\n", "llm_load_tensors",
                   (double)(uint64_t)(ctx_size + mmapped_size - vram) / MB);
    llama_log_info("%s: offloading %d repeating layers to GPU\n", "llm_load_tensors",
                   std::min(n_gpu_layers, n_layer));
    if (split.non_repeating_on_gpu()) {
        llama_log_info("%s: offloading non-repeating layers to GPU\n", "llm_load_tensors");
    }
    // The total is the layer count plus 3. With 32 layers, asking for 40 prints 35/35 here but 32
    // repeating layers above; asking for 10 prints 10/35.
    llama_log_info("%s: offloaded %d/%d layers to GPU\n", "llm_load_tensors",
                   std::min(n_gpu_layers, n_layer + 3), n_layer + 3);
    llama_log_info("%s: VRAM used: %.2f MB\n", "llm_load_tensors", vram / MB);

    model.named_tensors.clear();
    model.named_tensors.reserve(ml.n_tensors);
    for (int i = 0; i < ml.n_tensors; ++i) {
        // the count check leaves exactly the file's names in ctx
        ggml_tensor* t = ggml_get_tensor(model.ctx, ml.get_tensor_name(i));
        GGML_ASSERT(t != nullptr);
        // The pointers refer to records in model.buf. The model's destructor walks this list to
        // free each tensor's device data, which is why the arena must still be there at that
        // point.
        model.named_tensors.emplace_back(ggml_get_name(t), t);
    }

    // Must precede load_all_data, whose uploads divide the GPU_SPLIT tensors by these proportions.
    if (gpu_usable) ggml_cuda_set_tensor_split(tensor_split);

    try {
        // A null lock turns locking off in load_all_data; without mapping the lock is not used
        // there at all.
        ml.load_all_data(model.ctx, progress_callback, progress_callback_user_data,
                         use_mlock ? &model.mapping_lock : nullptr);
    } catch (...) {
        // the model's lock may cover the loader's mapping: both go with the model
        model.mapping = std::move(ml.mapping);
        // By the time llama_model_load catches this, its loader is already destroyed, while the
        // model lives until llama_load_model_from_file deletes it.
        throw;
    }

    // load_all_data keeps its own reports below 1.0, so this is the one call that tells the caller
    // loading is complete; the default callback ends its line of dots on it.
    if (progress_callback) progress_callback(1.0f, progress_callback_user_data);

    // Mapped CPU tensors point straight into the mapping, so it must pass to the model before the
    // loader goes.
    model.mapping   = std::move(ml.mapping);
    model.t_load_us = ggml_time_us() - model.t_start_us;
}
