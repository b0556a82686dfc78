// A context's state blob: the writers it goes through and the restore.
#pragma once

#include "context.h"

// ---------------------------------------------------------------------------
// State blobs

// Where the state writer puts its bytes.
struct llama_data_context {
    virtual void   write(const void* src, size_t size) = 0;
    virtual size_t get_size_written() = 0;
    virtual ~llama_data_context() = default;
};

// Into a caller's buffer, which must be large enough (no bounds test).
struct llama_data_buffer_context : llama_data_context {
    uint8_t* cursor;
    size_t   n_written = 0;

    explicit llama_data_buffer_context(uint8_t* p) : cursor(p) {}
    void   write(const void* src, size_t size) override;
    size_t get_size_written() override { return n_written; }
};

// Into an open file; a failed write throws "write error: ...".
struct llama_data_file_context : llama_data_context {
    llama_file* file;
    size_t      n_written = 0;

    explicit llama_data_file_context(llama_file* f) : file(f) {}
    void   write(const void* src, size_t size) override;
    size_t get_size_written() override { return n_written; }
};

// Writes the context's state blob field by field.
void llama_copy_state_data_internal(llama_context* ctx, llama_data_context* data_ctx);

// Restores a blob of at most `size` bytes: the whole blob is checked
// against the context first, and nothing changes when it does not fit.
// Returns the bytes the blob takes, or 0 with the reason in *error. With
// check_only the blob is only checked. *max_size (when given) receives
// llama_get_state_size as the restore leaves it.
size_t llama_set_state_data_internal(llama_context* ctx, const uint8_t* src, size_t size,
                                     bool check_only, std::string* error, size_t* max_size);
