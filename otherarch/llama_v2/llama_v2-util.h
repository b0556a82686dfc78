// The toolbox of the legacy LLaMA runtime v2: the model file, its whole-file
// mapping, a growing memory lock, host buffers that prefer pinned memory,
// tensor sizes and the v2 assertion. File and mapping errors are
// std::runtime_error; the size rule throws its message as a plain string.
#pragma once

#include "ggml_v2.h"

#include "llama-util.h" // llama_v3_file, llama_v3_format, llama_v3_format_tensor_shape
#include "loader.h"     // llama_file, llama_mmap, llama_mlock

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Prints "LLAMA_V2_ASSERT: unit:line: condition" and aborts.
__attribute__((noreturn)) void llama_v2_abort_assert(const char* unit, int line, const char* cond);

// The unit an assertion names: the runtime's, unless the file and lock
// primitives' own file names theirs after its includes.
#ifndef LLAMA_V2_SOURCE
#define LLAMA_V2_SOURCE "otherarch/llama_v2"
#endif

#define LLAMA_V2_ASSERT(x)                                               \
    do {                                                                 \
        if (!(x)) llama_v2_abort_assert(LLAMA_V2_SOURCE, __LINE__, #x);  \
    } while (0)

// Bytes of a tensor of that shape and type; throws the string "overflow
// multiplying %llu * %llu" when the product leaves 64 bits.
size_t llama_v2_calc_tensor_size(const std::vector<uint32_t>& ne, enum ggml_v2_type type);

// A model file, its size measured at open; values in the machine's byte order.
struct llama_v2_file : llama_v3_file {
    using llama_v3_file::llama_v3_file;
};

// A read-only shared mapping of a whole file, its pages read in at once;
// prefetch adds the advice that the whole range will be needed.
struct llama_v2_mmap : llama_mmap {
    llama_v2_mmap(const llama_v2_file* file, bool prefetch = true)
        : llama_mmap(file, prefetch ? file->size : 0, false) {}
};

// Whole pages locked from addr, grown on demand; after the first failure
// (one warning) nothing more is locked.
struct llama_v2_mlock : llama_mlock {
    void init(void* ptr);
    void grow_to(size_t target_size);
};

// Host memory, pinned when the v2 CUDA unit gives it, else from the heap.
struct llama_v2_host_buffer {
    uint8_t* addr      = nullptr;
    bool     is_pinned = false;
    size_t   size      = 0;

    llama_v2_host_buffer() = default;
    ~llama_v2_host_buffer() { release(); }
    llama_v2_host_buffer(const llama_v2_host_buffer&) = delete;
    llama_v2_host_buffer& operator=(const llama_v2_host_buffer&) = delete;

    // Replaces the bytes by len uninitialised ones.
    void resize(size_t len);

private:
    void release();
};
