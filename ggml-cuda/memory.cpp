// Device memory of the CUDA backend: short-lived buffers from the device's
// memory pool or from the per-device buffer pool, pinned host memory, and
// the scratch buffer's release.
#include "cuda-impl.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

cuda_pool_entry g_cuda_buffer_pool[GGML_CUDA_MAX_DEVICES][MAX_CUDA_BUFFERS] = {{{nullptr, 0}}};
void*           g_scratch_buffer = nullptr;
size_t          g_scratch_offset = 0;

namespace {

// One lock for every device's buffer pool, held across the runtime calls.
std::atomic<bool> g_cuda_buffer_pool_lock{false};

class pool_lock {
public:
    pool_lock() {
        while (g_cuda_buffer_pool_lock.exchange(true, std::memory_order_acquire)) {
        }
    }
    ~pool_lock() { g_cuda_buffer_pool_lock.store(false, std::memory_order_release); }
    pool_lock(const pool_lock&)            = delete;
    pool_lock& operator=(const pool_lock&) = delete;
};

// A little more than asked, so that a request that grows slightly from one
// step to the next still fits the buffer of the step before.
constexpr double k_look_ahead = 1.05;
constexpr size_t k_granule    = 256;

} // namespace

void* ggml_cuda_buffer_pool_malloc(size_t size, size_t* actual_size) {
    pool_lock lock;
    cuda_pool_entry* pool = g_cuda_buffer_pool[ggml_cuda_get_device()];

    int best    = -1; // the smallest entry that fits; the first of equals
    int largest = -1; // the first of the largest entries
    for (int i = 0; i < MAX_CUDA_BUFFERS; ++i) {
        const cuda_pool_entry& e = pool[i];
        if (e.size == 0) continue;
        if (e.size >= size && (best < 0 || e.size < pool[best].size)) best = i;
        if (largest < 0 || e.size > pool[largest].size) largest = i;
    }
    if (best >= 0) {
        void* ptr    = pool[best].ptr;
        *actual_size = pool[best].size;
        pool[best]   = {nullptr, 0};
        return ptr;
    }
    // a miss makes room by dropping the largest buffer, unless the quantized
    // kernels are preferred: their buffers come back in many sizes
    if (largest >= 0 && !g_mul_mat_q) {
        ggml_cuda_ignore_error(cuda_rt::free(pool[largest].ptr));
        pool[largest] = {nullptr, 0};
    }
    size_t look_ahead = (size_t)(uint64_t)((double)size * k_look_ahead);
    look_ahead        = (look_ahead + k_granule - 1) / k_granule * k_granule;
    void* ptr         = nullptr;
    CUDA_CHECK(cuda_rt::malloc(&ptr, look_ahead));
    *actual_size = look_ahead;
    return ptr;
}

void ggml_cuda_buffer_pool_free(void* ptr, size_t size) {
    pool_lock lock;
    cuda_pool_entry* pool = g_cuda_buffer_pool[ggml_cuda_get_device()];
    for (int i = 0; i < MAX_CUDA_BUFFERS; ++i) {
        if (pool[i].ptr == nullptr) {
            pool[i] = {ptr, size};
            return;
        }
    }
    fprintf(stderr, "WARNING: cuda buffer pool full, increase MAX_CUDA_BUFFERS\n");
    ggml_cuda_ignore_error(cuda_rt::free(ptr));
}

void* ggml_cuda_pool_malloc(size_t size, size_t* actual_size, int device, cudaStream_t stream) {
    cudaMemPool_t mem_pool = g_cuda_mem_pools[device];
    if (mem_pool == nullptr) return ggml_cuda_buffer_pool_malloc(size, actual_size);
    void* ptr = nullptr;
    CUDA_CHECK(cuda_rt::malloc_from_pool_async(&ptr, size, mem_pool, stream));
    *actual_size = size;
    return ptr;
}

void ggml_cuda_pool_free(void* ptr, size_t actual_size, int device, cudaStream_t stream) {
    if (g_cuda_mem_pools[device] == nullptr) {
        ggml_cuda_buffer_pool_free(ptr, actual_size);
        return;
    }
    CUDA_CHECK(cuda_rt::free_async(ptr, stream));
}

// ---------------------------------------------------------------------------
// Pinned host memory

void* ggml_cuda_host_malloc(size_t size) {
    // without a device there is nothing to pin for: callers use the heap
    if (ggml_cuda_zero_devices()) return nullptr;
    if (getenv("GGML_CUDA_NO_PINNED") != nullptr) return nullptr;
    return ggml_cuda_malloc_pinned(size);
}

void* ggml_cuda_malloc_pinned(size_t size) {
    void* ptr = nullptr;
    const cudaError_t err = cuda_rt::malloc_host(&ptr, size);
    if (err != cudaSuccess) {
        cuda_rt::get_last_error();
        fprintf(stderr, "WARNING: failed to allocate %.2f MB of pinned memory: %s\n",
                size / 1024.0 / 1024.0, cuda_rt::get_error_string(err));
        return nullptr;
    }
    return ptr;
}

void ggml_cuda_host_free(void* ptr) {
    // only ggml_cuda_host_malloc's pointers come here, and it gives none
    // without a device
    if (ptr == nullptr || ggml_cuda_zero_devices()) return;
    CUDA_CHECK(cuda_rt::free_host(ptr));
}

// ---------------------------------------------------------------------------
// Scratch

void ggml_cuda_free_scratch(void) {
    if (g_scratch_buffer == nullptr) return;
    CUDA_CHECK(cuda_rt::free(g_scratch_buffer));
    g_scratch_buffer = nullptr;
}
