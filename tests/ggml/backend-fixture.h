// Helpers of the backend and allocator tests: owners of backends, buffers and
// allocators, and tensors placed in a backend buffer.
#pragma once

#include "backend-impl.h"
#include "ggml-impl.h"
#include "support/support.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace backend_test {

constexpr size_t kPoolSize = 1024 * 1024;

struct BackendFree {
    void operator()(ggml_backend* b) const { ggml_backend_free(b); }
};
struct BufferFree {
    void operator()(ggml_backend_buffer* b) const { ggml_backend_buffer_free(b); }
};
struct AllocrFree {
    void operator()(ggml_allocr* a) const { ggml_allocr_free(a); }
};

using Backend = std::unique_ptr<ggml_backend, BackendFree>;
using Buffer  = std::unique_ptr<ggml_backend_buffer, BufferFree>;
using Allocr  = std::unique_ptr<ggml_allocr, AllocrFree>;

// A CPU backend with one buffer of `size` bytes and an allocator over it, and
// a no_alloc context for the tensor records.
struct CpuPlace {
    explicit CpuPlace(size_t size = 64 * 1024)
        : ctx(kPoolSize, nullptr, true),
          backend(ggml_backend_cpu_init()),
          buffer(ggml_backend_alloc_buffer(backend.get(), size)),
          alloc(ggml_allocr_new_from_buffer(buffer.get())) {}

    // A tensor of the context, placed in the buffer.
    ggml_tensor* tensor(ggml_type type, int64_t ne0, int64_t ne1 = 1) {
        ggml_tensor* t = ggml_new_tensor_2d(ctx, type, ne0, ne1);
        ggml_allocr_alloc(alloc.get(), t);
        return t;
    }

    hostlm_test::Context ctx;
    Backend backend;
    Buffer  buffer;
    Allocr  alloc;
};

inline cpu_backend_state* cpu_state(ggml_backend_t backend) {
    return static_cast<cpu_backend_state*>(backend->context);
}

inline std::vector<float> read_f32(const ggml_tensor* t) {
    std::vector<float> v(ggml_nelements(t));
    std::memcpy(v.data(), t->data, ggml_nbytes(t));
    return v;
}

} // namespace backend_test
