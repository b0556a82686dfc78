// The toolbox of the legacy LLaMA runtimes: formatting into strings, tensor
// shapes and sizes, the model file, its read-only mapping, a growing memory
// lock, host buffers, the v3 logger and its assertion. File, mapping and
// size errors are std::runtime_error with a message.
#pragma once

#include "llama_v3.h"

#include "llama-impl.h"
#include "loader.h" // llama_file, llama_mmap, llama_mlock
#include "model.h"  // llama_buffer

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Prints "LLAMA_V3_ASSERT: unit:line: condition" and aborts.
__attribute__((noreturn)) void llama_v3_abort_assert(const char* unit, int line, const char* cond);

// The unit an assertion names: the runtime's, unless a file of another unit
// (the toolbox, the grammar) names its own after its includes.
#ifndef LLAMA_V3_SOURCE
#define LLAMA_V3_SOURCE "./otherarch/llama_v3"
#endif

#define LLAMA_V3_ASSERT(x)                                               \
    do {                                                                 \
        if (!(x)) llama_v3_abort_assert(LLAMA_V3_SOURCE, __LINE__, #x);  \
    } while (0)

// printf into a new string, never cut.
std::string llama_v3_format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "%5u" for the first extent, " x %5u" for each further one; throws
// std::out_of_range for an empty list.
std::string llama_v3_format_tensor_shape(const std::vector<uint32_t>& ne);

// Bytes of a tensor of that shape and type; throws "overflow multiplying
// %llu * %llu" when the product leaves 64 bits.
size_t llama_v3_calc_tensor_size(const std::vector<uint32_t>& ne, enum ggml_type type);

// A model file, its size measured at open; values in the machine's byte order.
struct llama_v3_file : llama_file {
    using llama_file::llama_file;

    size_t tell() const { return get_position(); }
    void   seek(size_t offset, int whence) const { set_position(offset, whence); }
    // Bytes from the position to the end.
    size_t left() const { return size - tell(); }

    uint32_t    read_u32() const { return read_uint32(); }
    std::string read_string(uint32_t len) const;
    void        write_u32(uint32_t val) const { write_uint32(val); }
};

// A read-only shared mapping of a whole file. prefetch bytes from the start
// are read ahead (all of it at once when prefetch covers the file); numa
// turns read-ahead off.
struct llama_v3_mmap {
    void*  addr = nullptr;
    size_t size = 0;

    llama_v3_mmap(const llama_v3_file* file, size_t prefetch, bool numa);
    ~llama_v3_mmap();
    llama_v3_mmap(const llama_v3_mmap&) = delete;
    llama_v3_mmap& operator=(const llama_v3_mmap&) = delete;
};

// Whole pages locked from addr, grown on demand; after the first failure
// (one warning) nothing more is locked.
struct llama_v3_mlock : llama_mlock {
    void init(void* ptr);
    void grow_to(size_t target_size);
};

// Host memory, pinned when the CUDA backend gives it, else from the heap.
struct llama_v3_host_buffer : llama_buffer {
    uint8_t* addr() const { return (uint8_t*)data; }
    bool     is_pinned() const { return data != nullptr && !fallback; }
    // Replaces the memory with len uninitialised bytes; throws when neither
    // source has them.
    void resize(size_t len);
};

// The logger: levelled messages formatted printf-style and handed whole to
// the callback of llama_v3_log_set (standard error by default).
void llama_v3_log(enum llama_v3_log_level level, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
void llama_v3_log_v(enum llama_v3_log_level level, const char* fmt, va_list args);
void llama_v3_log_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void llama_v3_log_warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void llama_v3_log_callback_default(enum llama_v3_log_level level, const char* text, void* user_data);
