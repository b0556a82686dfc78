// The writers a v3 state blob goes through: the same routine fills a
// caller's buffer or streams to a session file.
#pragma once

#include "llama_v3-impl.h"

struct llama_v3_data_context {
    virtual void   write(const void* src, size_t size) = 0;
    virtual size_t get_size_written() = 0;
    virtual ~llama_v3_data_context() = default;
};

// Into a caller's buffer of llama_v3_get_state_size bytes (no bound is checked).
struct llama_v3_data_buffer_context : llama_v3_data_context {
    uint8_t* ptr;
    size_t   size_written = 0;

    explicit llama_v3_data_buffer_context(uint8_t* p) : ptr(p) {}
    void   write(const void* src, size_t size) override;
    size_t get_size_written() override { return size_written; }
};

// Into an open file (not owned); a failed write throws "write error: %s".
struct llama_v3_data_file_context : llama_v3_data_context {
    llama_v3_file* file;
    size_t         size_written = 0;

    explicit llama_v3_data_file_context(llama_v3_file* f) : file(f) {}
    void   write(const void* src, size_t size) override;
    size_t get_size_written() override { return size_written; }
};

// Writes the context's state blob through any writer.
void llama_v3_copy_state_data_internal(llama_v3_context* ctx, llama_v3_data_context* data_ctx);
