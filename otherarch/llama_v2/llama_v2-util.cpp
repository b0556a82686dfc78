// The v2 toolbox: its assertion, the memory lock's checks, tensor sizes, and
// host buffers from the v2 CUDA unit's pinned allocator.
#include "llama_v2-util.h"

#include "ggml_v2-cuda.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#undef LLAMA_V2_SOURCE
#define LLAMA_V2_SOURCE "otherarch/llama_v2-util"

void llama_v2_abort_assert(const char* unit, int line, const char* cond) {
    fflush(stdout);
    fprintf(stderr, "LLAMA_V2_ASSERT: %s:%d: %s\n", unit, line, cond);
    abort();
}

// The order of use is checked here too, so that a misuse names this unit.
void llama_v2_mlock::init(void* ptr) {
    LLAMA_V2_ASSERT(this->addr == NULL && this->size == 0);
    attach(ptr);
}

void llama_v2_mlock::grow_to(size_t target_size) {
    LLAMA_V2_ASSERT(addr);
    lock_up_to(target_size);
}

size_t llama_v2_calc_tensor_size(const std::vector<uint32_t>& ne, enum ggml_v2_type type) {
    uint64_t size = ggml_v2_type_size(type);
    for (uint32_t dim : ne) {
        uint64_t product;
        if (__builtin_mul_overflow(size, (uint64_t)dim, &product)) {
            throw llama_v3_format("overflow multiplying %llu * %llu", (unsigned long long)size,
                                  (unsigned long long)dim);
        }
        size = product;
    }
    return size / ggml_v2_blck_size(type);
}

void llama_v2_host_buffer::release() {
    if (is_pinned) {
        ggml_v2_cuda_host_free(addr);
    } else {
        delete[] addr;
    }
    addr      = nullptr;
    is_pinned = false;
    size      = 0;
}

void llama_v2_host_buffer::resize(size_t len) {
    release();
    addr = (uint8_t*)ggml_v2_cuda_host_malloc(len);
    if (addr) {
        is_pinned = true;
    } else {
        addr = new uint8_t[len];
    }
    size = len;
}
