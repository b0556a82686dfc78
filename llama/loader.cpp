// The GGUF model loader: opens a model file, reads its metadata and tensor
// index without tensor data, checks that every tensor's data lies inside the
// file, works out the file type, and reads keys with the type rule. Also the
// architecture reader and the file-type and file-version names.
#include "model.h"

#include <cinttypes>
#include <cstring>
#include <stdexcept>

// ---------------------------------------------------------------------------
// Key reading

int read_key_id(const gguf_context* ctx, const std::string& key, enum gguf_type type,
                bool required) {
    // The lookup gives the key's index, or a negative number when the file has no such key; the
    // index is what the other gguf calls take.
    const int kid = gguf_find_key(ctx, key.c_str());
    if (kid < 0) {
        if (required) throw std::runtime_error(format("key not found in model: %s", key.c_str()));
        return -1;
    }
    const enum gguf_type actual = gguf_get_kv_type(ctx, kid);
    // The type must match exactly, and a mismatch throws even when the key is optional. A key
    // stored as a 64-bit integer, for example, is not narrowed for a caller that asks for UINT32.
    if (actual != type) {
        throw std::runtime_error(
            format("key %s has wrong type: %s", key.c_str(), gguf_type_name(actual)));
    }
    return kid;
}

namespace {

// Maps a C++ type to its gguf type tag and the getter for it. The primary template has no body, so
// read_key with an unsupported type fails to compile.
template <typename T> struct key_type;
template <> struct key_type<uint32_t> {
    static constexpr gguf_type value = GGUF_TYPE_UINT32;
    static uint32_t get(const gguf_context* ctx, int kid) { return gguf_get_val_u32(ctx, kid); }
};
template <> struct key_type<float> {
    static constexpr gguf_type value = GGUF_TYPE_FLOAT32;
    static float get(const gguf_context* ctx, int kid) { return gguf_get_val_f32(ctx, kid); }
};
template <> struct key_type<bool> {
    static constexpr gguf_type value = GGUF_TYPE_BOOL;
    static bool get(const gguf_context* ctx, int kid) { return gguf_get_val_bool(ctx, kid); }
};
// Here get returns a std::string, so the text is copied and stays valid after the gguf context is
// freed.
template <> struct key_type<std::string> {
    static constexpr gguf_type value = GGUF_TYPE_STRING;
    static std::string get(const gguf_context* ctx, int kid) { return gguf_get_val_str(ctx, kid); }
};

} // namespace

template <typename T>
bool read_key(const gguf_context* ctx, const std::string& key, T& dst, bool required) {
    const int kid = read_key_id(ctx, key, key_type<T>::value, required);
    // Reached only for an optional key that is absent. dst is left untouched, so a default the
    // caller put there survives.
    if (kid < 0) return false;
    dst = key_type<T>::get(ctx, kid);
    return true;
}

// The body of read_key is in this source file, so other sources can link only to the
// instantiations listed here. A new value type needs both a key_type specialization and a line in
// this list.
template bool read_key<uint32_t>(const gguf_context*, const std::string&, uint32_t&, bool);
template bool read_key<float>(const gguf_context*, const std::string&, float&, bool);
template bool read_key<bool>(const gguf_context*, const std::string&, bool&, bool);
template bool read_key<std::string>(const gguf_context*, const std::string&, std::string&, bool);

// ---------------------------------------------------------------------------
// Names of file types and versions

std::string llama_ftype_to_name(llama_ftype ftype) {
    // The guessed mark is one bit on top of the real code. It is stripped before the recursive
    // call, so the recursion goes one level deep: Q8_0 with the bit set gives "mostly Q8_0
    // (guessed)".
    if (ftype & LLAMA_FTYPE_GUESSED) {
        return llama_ftype_to_name((llama_ftype)(ftype & ~LLAMA_FTYPE_GUESSED)) + " (guessed)";
    }
    switch (ftype) {
        case LLAMA_FTYPE_ALL_F32:              return "all F32";
        case LLAMA_FTYPE_MOSTLY_F16:           return "mostly F16";
        case LLAMA_FTYPE_MOSTLY_Q4_0:          return "mostly Q4_0";
        case LLAMA_FTYPE_MOSTLY_Q4_1:          return "mostly Q4_1";
        case LLAMA_FTYPE_MOSTLY_Q4_1_SOME_F16: return "mostly Q4_1, some F16";
        case LLAMA_FTYPE_MOSTLY_Q8_0:          return "mostly Q8_0";
        case LLAMA_FTYPE_MOSTLY_Q5_0:          return "mostly Q5_0";
        case LLAMA_FTYPE_MOSTLY_Q5_1:          return "mostly Q5_1";
        case LLAMA_FTYPE_MOSTLY_Q2_K:          return "mostly Q2_K";
        case LLAMA_FTYPE_MOSTLY_Q3_K_S:        return "mostly Q3_K - Small";
        case LLAMA_FTYPE_MOSTLY_Q3_K_M:        return "mostly Q3_K - Medium";
        case LLAMA_FTYPE_MOSTLY_Q3_K_L:        return "mostly Q3_K - Large";
        case LLAMA_FTYPE_MOSTLY_Q4_K_S:        return "mostly Q4_K - Small";
        case LLAMA_FTYPE_MOSTLY_Q4_K_M:        return "mostly Q4_K - Medium";
        case LLAMA_FTYPE_MOSTLY_Q5_K_S:        return "mostly Q5_K - Small";
        case LLAMA_FTYPE_MOSTLY_Q5_K_M:        return "mostly Q5_K - Medium";
        case LLAMA_FTYPE_MOSTLY_Q6_K:          return "mostly Q6_K";
        default:                               return "unknown, may not work";
    }
}

const char* file_version_name(uint32_t version) {
    switch (version) {
        case 1:  return "GGUF V1 (support until nov 2023)";
        case 2:  return "GGUF V2";
        case 3:  return "GGUF V3 (latest)";
        default: return "unknown";
    }
}

llama_ftype llama_ftype_guess(const int* type_counts) {
    // the first of the most common types, in type order
    int best = GGML_TYPE_F32;
    for (int t = 0; t < GGML_TYPE_COUNT; ++t) {
        // The strict comparison keeps the earlier type on a tie: with three F32 and three F16
        // tensors, best stays F32. With no tensors all counts are zero and F32 stays as well.
        if (type_counts[t] > type_counts[best]) best = t;
    }
    llama_ftype ftype;
    switch ((ggml_type)best) {
        case GGML_TYPE_F16:  ftype = LLAMA_FTYPE_MOSTLY_F16;    break;
        case GGML_TYPE_Q4_0: ftype = LLAMA_FTYPE_MOSTLY_Q4_0;   break;
        case GGML_TYPE_Q4_1: ftype = LLAMA_FTYPE_MOSTLY_Q4_1;   break;
        case GGML_TYPE_Q5_0: ftype = LLAMA_FTYPE_MOSTLY_Q5_0;   break;
        case GGML_TYPE_Q5_1: ftype = LLAMA_FTYPE_MOSTLY_Q5_1;   break;
        case GGML_TYPE_Q8_0: ftype = LLAMA_FTYPE_MOSTLY_Q8_0;   break;
        case GGML_TYPE_Q2_K: ftype = LLAMA_FTYPE_MOSTLY_Q2_K;   break;
        // A tensor's type does not tell the small, medium and large mixes apart, so the K types
        // that have such variants are reported as the medium one.
        case GGML_TYPE_Q3_K: ftype = LLAMA_FTYPE_MOSTLY_Q3_K_M; break;
        case GGML_TYPE_Q4_K: ftype = LLAMA_FTYPE_MOSTLY_Q4_K_M; break;
        case GGML_TYPE_Q5_K: ftype = LLAMA_FTYPE_MOSTLY_Q5_K_M; break;
        case GGML_TYPE_Q6_K: ftype = LLAMA_FTYPE_MOSTLY_Q6_K;   break;
        default:             ftype = LLAMA_FTYPE_ALL_F32;       break;
    }
    return (llama_ftype)(ftype | LLAMA_FTYPE_GUESSED);
}

// ---------------------------------------------------------------------------
// llama_model_loader

llama_model_loader::llama_model_loader(const std::string& fname, bool use_mmap)
    : file(fname.c_str(), "rb") {
    // With no_alloc the reader creates tensor records in ctx_meta, holding name, type and shape,
    // but does not load their data.
    gguf_read_params params = {/*no_alloc*/ true, &ctx_meta};
    ctx_gguf = gguf_init_from_file(fname.c_str(), params);
    if (ctx_gguf == nullptr) {
        throw std::runtime_error(
            format("%s: failed to load model from %s\n", "llama_model_loader", fname.c_str()));
    }
    // A constructor that throws does not get its destructor run, so the contexts opened above have
    // to be released by hand before the exception goes on.
    try {
        n_kv         = gguf_get_n_kv(ctx_gguf);
        n_tensors    = gguf_get_n_tensors(ctx_gguf);
        file_version = gguf_get_version(ctx_gguf);
        // This must follow the counts above, since it loops up to n_tensors, and precede
        // read_ftype, which dereferences the tensor records without a null check.
        check_tensors(fname);
        read_ftype();
    } catch (...) {
        release();
        throw;
    }

    llama_log_info("%s: loaded meta data with %d key-value pairs and %d tensors from %s (version %s)\n",
                   "llama_model_loader", n_kv, n_tensors, fname.c_str(),
                   file_version_name(file_version));

    // The parameter hides the member of the same name, hence the explicit this.
    this->use_mmap = use_mmap;
}

llama_model_loader::~llama_model_loader() { release(); }

// Shared by the destructor and the constructor's error path. Tensor pointers handed out by this
// loader belong to ctx_meta and dangle after this call.
void llama_model_loader::release() {
    if (ctx_gguf) gguf_free(ctx_gguf);
    if (ctx_meta) ggml_free(ctx_meta);
    ctx_gguf = nullptr;
    ctx_meta = nullptr;
    mapping.reset();
}

// Sums the element and byte counts; every description must have its tensor
// (a name the tensor record cannot hold has none) and data that lies,
// aligned, inside the file, so that reading or mapping it stays in bounds.
void llama_model_loader::check_tensors(const std::string& fname) {
    const size_t data_offset = gguf_get_data_offset(ctx_gguf);
    const size_t alignment   = gguf_get_alignment(ctx_gguf);
    // the reader made one record per description, in order
    ggml_tensor* t = nullptr;
    for (int i = 0; i < n_tensors; ++i) {
        const char* name = gguf_get_tensor_name(ctx_gguf, i);
        const size_t name_len = strlen(name);
        // GGML_MAX_NAME includes the terminating zero. With a limit of 64, a name of 63 bytes
        // passes and one of 64 is refused.
        if (name_len >= GGML_MAX_NAME) {
            throw std::runtime_error(format("%s: tensor %d: name of %zu bytes (at most %d)",
                                            fname.c_str(), i, name_len, GGML_MAX_NAME - 1));
        }
        // Walks the records in step with the descriptions; the name comparison below confirms that
        // both still refer to the same tensor.
        t = i == 0 ? ggml_get_first_tensor(ctx_meta) : ggml_get_next_tensor(ctx_meta, t);
        if (t == nullptr || strcmp(t->name, name) != 0) {
            throw std::runtime_error(
                format("%s: tensor '%s' has no tensor record", fname.c_str(), name));
        }
        const size_t nbytes = ggml_nbytes(t);
        const size_t offs   = gguf_get_tensor_offset(ctx_gguf, i);
        if (offs % alignment != 0) {
            throw std::runtime_error(
                format("%s: tensor '%s' data offset %zu is not a multiple of the alignment %zu",
                       fname.c_str(), name, offs, alignment));
        }
        // Written as subtractions because adding the offsets could wrap around; each test guards
        // the subtraction in the next. With a file of 1000 bytes, data at 200 and a tensor offset
        // of 700, 100 bytes remain: a tensor of 100 passes, one of 101 throws.
        if (data_offset > file.size || offs > file.size - data_offset ||
            nbytes > file.size - data_offset - offs) {
            throw std::runtime_error(format(
                "%s: tensor '%s' data (%zu bytes at file offset %zu + %zu) lies outside the "
                "file (%zu bytes)",
                fname.c_str(), name, nbytes, data_offset, offs, file.size));
        }
        // each tensor lies inside the file, but overlapping ones could add up
        if (__builtin_add_overflow(n_elements, ggml_nelements(t), &n_elements) ||
            __builtin_add_overflow(n_bytes, nbytes, &n_bytes)) {
            throw std::runtime_error(
                format("%s: the tensors' sizes add up beyond what can be counted", fname.c_str()));
        }
    }
}

// "general.file_type" when it is a u32; otherwise the most common tensor
// type decides, marked as guessed.
void llama_model_loader::read_ftype() {
    const int kid = gguf_find_key(ctx_gguf, "general.file_type");
    // The index is tested first, as a negative one must not reach the type query, and the type is
    // tested before the value is read as a u32.
    if (kid >= 0 && gguf_get_kv_type(ctx_gguf, kid) == GGUF_TYPE_UINT32) {
        // Codes without a name stay (they print as unknown); from the guessed
        // bit on no code is a stored file type, and most are no llama_ftype.
        const uint32_t code = gguf_get_val_u32(ctx_gguf, kid);
        if (code < LLAMA_FTYPE_GUESSED) {
            ftype = (llama_ftype)code;
            return;
        }
        llama_log_warn("%s: key general.file_type holds %u, no file type; the file type is guessed\n",
                       "llama_model_loader", code);
    } else if (kid >= 0) {
        llama_log_warn("%s: key general.file_type has wrong type: %s; the file type is guessed\n",
                       "llama_model_loader", gguf_type_name(gguf_get_kv_type(ctx_gguf, kid)));
    }
    // Reached when the key is missing, which gives no warning, or after one of the two warnings
    // above.
    int counts[GGML_TYPE_COUNT] = {};
    // Counts tensors, not bytes, so a small F32 vector weighs as much as a large quantized matrix.
    for (int i = 0; i < n_tensors; ++i) counts[get_tensor_meta(i)->type]++;
    ftype = llama_ftype_guess(counts);
}

// Returns an empty string when the key is absent, but throws if the key exists and is not a
// string.
std::string llama_model_loader::get_arch_name() const {
    std::string arch_name;
    read_key(ctx_gguf, LLM_KV(LLM_ARCH_UNKNOWN)(LLM_KV_GENERAL_ARCHITECTURE), arch_name, false);
    return arch_name;
}

const char* llama_model_loader::get_tensor_name(int i) const {
    return gguf_get_tensor_name(ctx_gguf, i);
}

// Looks the record up by name, not by position. The record stays owned by ctx_meta, so callers
// must not free it.
ggml_tensor* llama_model_loader::get_tensor_meta(int i) const {
    return ggml_get_tensor(ctx_meta, get_tensor_name(i));
}

// Returns null when no tensor has this name, whereas file_offset throws in that case.
ggml_tensor* llama_model_loader::find_tensor_meta(const char* name) const {
    return ggml_get_tensor(ctx_meta, name);
}

size_t llama_model_loader::file_offset(const char* name) const {
    const int idx = gguf_find_tensor(ctx_gguf, name);
    if (idx < 0) {
        throw std::runtime_error(
            format("%s: tensor '%s' not found in the file", "file_offset", name));
    }
    // Tensor offsets are relative to the start of the data section, so the sum is an absolute file
    // position: data at 4096 and a tensor offset of 256 give 4352. check_tensors has already shown
    // that this lies within the file.
    return gguf_get_data_offset(ctx_gguf) + gguf_get_tensor_offset(ctx_gguf, idx);
}

// ---------------------------------------------------------------------------
// Architecture

void llm_load_arch(const llama_model_loader& ml, llama_model& model) {
    std::string arch_name;
    // The architecture is not known yet, so the key is built with LLM_ARCH_UNKNOWN. The key is
    // read as optional: if it is missing, the empty name goes on to the lookup below.
    read_key(ml.ctx_gguf, LLM_KV(LLM_ARCH_UNKNOWN)(LLM_KV_GENERAL_ARCHITECTURE), arch_name, false);
    model.arch = llm_arch_from_name(arch_name);
    // model.arch has already been overwritten when this throws, so the model should not be used
    // after a failure here.
    if (model.arch == LLM_ARCH_UNKNOWN) {
        throw std::runtime_error("unknown model architecture: '" + ml.get_arch_name() + "'");
    }
}
