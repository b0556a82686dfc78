// The in-memory records of a GGUF context, shared by the reader and the
// writer, with the size and padding rules both sides must agree on.
#pragma once

#include "gguf.h"

#include <stddef.h>
#include <stdint.h>

// Owned characters: n bytes plus a terminating zero, so also a C string.
struct gguf_str {
    uint64_t n;
    char*    data;
};

union gguf_value {
    uint8_t  uint8;
    int8_t   int8;
    uint16_t uint16;
    int16_t  int16;
    uint32_t uint32;
    int32_t  int32;
    float    float32;
    uint64_t uint64;
    int64_t  int64;
    double   float64;
    bool     bool_;

    struct gguf_str str;

    struct {
        enum gguf_type type; // element type
        uint64_t       n;    // element count
        void*          data; // packed elements, or n gguf_str for STRING
    } arr;
};

struct gguf_kv {
    struct gguf_str  key;
    enum gguf_type   type;
    union gguf_value value;
};

struct gguf_tensor_info {
    struct gguf_str name;
    uint32_t        n_dims;
    uint64_t        ne[GGML_MAX_DIMS]; // 1 beyond n_dims
    enum ggml_type  type;
    uint64_t        offset; // from the start of the data section

    const void* data; // bytes to write (not owned); NULL after reading
    size_t      size; // bytes to write; 0 after reading
};

struct gguf_file_header {
    char     magic[4]; // no terminator
    uint32_t version;
    uint64_t n_tensors;
    uint64_t n_kv;
};

struct gguf_context {
    struct gguf_file_header header;

    struct gguf_kv*          kv;    // header.n_kv records, owned
    struct gguf_tensor_info* infos; // header.n_tensors records, owned

    size_t alignment; // padding of the meta part and of every tensor
    size_t offset;    // file offset of the data section
    size_t size;      // bytes of the data section, tensors padded
    void*  data;      // the data section when the reader loaded it (not owned)
};

// Byte size of one element of a fixed-size value type; 0 for STRING, ARRAY
// and invalid codes.
size_t gguf_type_size(uint32_t type);

static inline bool gguf_alignment_is_valid(uint64_t alignment) {
    return alignment != 0 && alignment <= UINT32_MAX && (alignment & (alignment - 1)) == 0;
}

// x rounded up to a multiple of n, a power of two.
static inline size_t gguf_pad(size_t x, size_t n) { return (x + n - 1) & ~(n - 1); }

// A fresh context as gguf_init_empty makes it; NULL (with the allocator's
// message) when out of memory.
struct gguf_context* gguf_context_new(void);

// The name "general.alignment", shared so that reader and setters agree.
#define GGUF_KEY_GENERAL_ALIGNMENT "general.alignment"

// Ends the process with an assertion line that reads exactly `text`.
#define GGUF_ABORT(text) ggml_abort_assert(__FILE__, __LINE__, text)
