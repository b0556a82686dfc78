// Model file access (file, memory map, memory lock) and the GGUF model
// loader: metadata keys, file types and the tensor index of one file.
#pragma once

#include "llama-impl.h"

#include "gguf.h"

#include <memory>
#include <vector>

// ---------------------------------------------------------------------------
// Model file access

// A file opened with a stdio mode, its size measured at open. Values read
// and written are in the machine's byte order.
struct llama_file {
    FILE*  stream = nullptr;
    size_t size   = 0;

    llama_file(const char* fname, const char* mode);
    ~llama_file();
    llama_file(const llama_file&) = delete;
    llama_file& operator=(const llama_file&) = delete;

    size_t get_position() const;
    void   set_position(size_t offset, int whence) const;

    void     read_raw(void* ptr, size_t len) const;
    uint32_t read_uint32() const;
    void     write_raw(const void* ptr, size_t len) const;
    void     write_uint32(uint32_t val) const;
    // Writes out what the stream buffers: a failed write shows here, not at close.
    void     flush() const;
};

// A read-only shared mapping of a whole file, with access advice.
struct llama_mmap {
    void*  addr = nullptr;
    size_t size = 0;

    // How a mapping is made for (prefetch, numa): the mmap flags and the
    // advice given over advice_len bytes (none when advice_len is 0).
    struct plan {
        int    flags;
        int    advice;
        size_t advice_len;
    };
    static plan plan_for(size_t file_size, size_t prefetch, bool numa);

    // prefetch: bytes from the start the kernel should read in now.
    llama_mmap(const llama_file* file, size_t prefetch, bool numa);
    ~llama_mmap();
    llama_mmap(const llama_mmap&) = delete;
    llama_mmap& operator=(const llama_mmap&) = delete;
};

// A growing locked region: whole pages from addr, grown on demand; after
// the first failure (reported once) it locks nothing more.
struct llama_mlock {
    void*  addr        = nullptr;
    size_t size        = 0;
    bool   lock_failed = false;

    llama_mlock() = default;
    ~llama_mlock();
    llama_mlock(const llama_mlock&) = delete;
    llama_mlock& operator=(const llama_mlock&) = delete;

    void attach(void* ptr);
    // Locks whole pages so that at least target_size bytes from addr are.
    void lock_up_to(size_t target_size);

    static size_t page_size();
};

// ---------------------------------------------------------------------------
// Model loader

// Reading a metadata key: absent and required -> "key not found in model",
// present with another type -> "key ... has wrong type". Returns the key's
// index, or -1 when it is absent and optional.
int read_key_id(const gguf_context* ctx, const std::string& key, enum gguf_type type,
                bool required);

// The same rule for a destination of type uint32_t (u32), float (f32), bool
// or std::string (str); false, with dst unchanged, when absent and optional.
template <typename T>
bool read_key(const gguf_context* ctx, const std::string& key, T& dst, bool required);

std::string llama_ftype_to_name(llama_ftype ftype);
const char* file_version_name(uint32_t version);

// The file type of a model whose file does not store one: the most common
// tensor type's, marked with LLAMA_FTYPE_GUESSED.
llama_ftype llama_ftype_guess(const int* type_counts /* GGML_TYPE_COUNT entries */);

// A GGUF model file: metadata and tensor descriptions read, no tensor data.
// Every tensor's data is known to lie inside the file.
struct llama_model_loader {
    int     n_kv       = 0;
    int     n_tensors  = 0;
    int     n_created  = 0;
    int64_t n_elements = 0;
    size_t  n_bytes    = 0;

    bool use_mmap = false;

    llama_file  file;
    llama_ftype ftype        = LLAMA_FTYPE_ALL_F32;
    uint32_t    file_version = 0;

    std::unique_ptr<llama_mmap> mapping;

    gguf_context* ctx_gguf = nullptr;
    ggml_context* ctx_meta = nullptr;

    llama_model_loader(const std::string& fname, bool use_mmap);
    ~llama_model_loader();
    llama_model_loader(const llama_model_loader&) = delete;
    llama_model_loader& operator=(const llama_model_loader&) = delete;

    // "general.architecture", or "" when absent.
    std::string get_arch_name() const;

    const char*  get_tensor_name(int i) const;
    ggml_tensor* get_tensor_meta(int i) const;
    // The data-less tensor of that name, or nullptr.
    ggml_tensor* find_tensor_meta(const char* name) const;
    // File position of the tensor's data.
    size_t file_offset(const char* name) const;

    // The model's tensor for the file tensor `name`, created in ctx with the
    // file's type and shape after the first ne.size() dimensions are checked
    // against ne, placed on `backend` and counted in n_created. GPU tensors
    // take no data space in ctx. Throws when the file lacks the tensor or its
    // shape differs.
    ggml_tensor* create_tensor(ggml_context* ctx, const std::string& name,
                               const std::vector<int64_t>& ne, enum ggml_backend_type backend);
    // Throws unless every file tensor was created.
    void done_getting_tensors() const;

    // Places the data of every file tensor held by ctx: mapped (lmlock then
    // grows over the CPU tensors as they are placed) or read, and GPU tensors
    // uploaded. The callback sees the share of bytes placed before each tensor.
    void load_all_data(ggml_context* ctx, llama_progress_callback progress_callback,
                       void* progress_callback_user_data, llama_mlock* lmlock);

private:
    void check_tensors(const std::string& fname);
    void read_ftype();
    void release();
};
