// What the CUDA units of the backend share: the device tables, the failure
// reports, device switching and peer access, and the device buffers (buffer
// pools, stream-ordered pools, the scratch buffer). The runtime is reached
// only through cuda_rt (runtime.h).
#pragma once

#include "runtime.h"
#include "settings.h"

#include <cstddef>

#define GGML_CUDA_MAX_STREAMS 8
#define MAX_CUDA_BUFFERS      256

// ---------------------------------------------------------------------------
// Device tables, one slot per usable device (compute capability 7.5 and
// above, in the runtime's order); set by ggml_init_cublas and never released.

extern bool           g_cuda_ready;
// Per slot: 100 × major + 10 × minor (7.5 is 750).
extern int            g_compute_capabilities[GGML_CUDA_MAX_DEVICES];
// Per slot: the runtime's number of the device (they differ when a device
// below 7.5 is left out).
extern int            g_cuda_device_ids[GGML_CUDA_MAX_DEVICES];
// Per slot: eight non-blocking streams; stream 0 takes all single-device work.
extern cudaStream_t   g_cuda_streams[GGML_CUDA_MAX_DEVICES][GGML_CUDA_MAX_STREAMS];
extern cublasHandle_t g_cublas_handles[GGML_CUDA_MAX_DEVICES];
// Per slot: the default memory pool, or null when the device has none.
extern cudaMemPool_t  g_cuda_mem_pools[GGML_CUDA_MAX_DEVICES];
extern bool           g_peer_access_on;

// ---------------------------------------------------------------------------
// Failures of the runtime and of cuBLAS print what failed where and end the
// process with status 1.

[[noreturn]] void ggml_cuda_fail(cudaError_t error, const char* file, int line);
[[noreturn]] void ggml_cublas_fail(cublasStatus_t status, const char* file, int line);

#define CUDA_CHECK(call)                                                 \
    do {                                                                 \
        const cudaError_t cuda_check_error_ = (call);                    \
        if (cuda_check_error_ != cudaSuccess) {                          \
            ggml_cuda_fail(cuda_check_error_, __FILE__, __LINE__);       \
        }                                                                \
    } while (0)

#define CUBLAS_CHECK(call)                                               \
    do {                                                                 \
        const cublasStatus_t cublas_check_status_ = (call);              \
        if (cublas_check_status_ != CUBLAS_STATUS_SUCCESS) {             \
            ggml_cublas_fail(cublas_check_status_, __FILE__, __LINE__);  \
        }                                                                \
    } while (0)

// For a call whose failure is ignored: the runtime keeps the error as the
// thread's last error, where the next launch check would find it.
void ggml_cuda_ignore_error(cudaError_t error);

// ---------------------------------------------------------------------------
// Devices

// The usable devices the runtime has now, quietly; 0 when it cannot count
// them. ggml_cuda_get_device_count answers this (device-count.cpp).
int ggml_cuda_count_devices();
// Makes a slot's device current; calls the runtime only when it changes.
cudaError_t ggml_cuda_set_device(int device);
// The slot of the current device (a CUDA failure when the query fails).
int ggml_cuda_get_device();
// Peer access between the main device and the others: on for products of
// at most 128 src1 columns, off above.
void ggml_cuda_set_peer_access(int n_tokens);

// ---------------------------------------------------------------------------
// Device buffers

struct cuda_pool_entry {
    void*  ptr;  // device pointer
    size_t size; // bytes actually allocated; {null, 0} is an empty entry
};

// Per slot: up to 256 freed buffers kept for reuse.
extern cuda_pool_entry g_cuda_buffer_pool[GGML_CUDA_MAX_DEVICES][MAX_CUDA_BUFFERS];

// From the device's memory pool on `stream` (exactly `size` bytes) or, when
// it has none, from the buffer pool of the current device, which callers
// make `device` first. `actual_size` receives the bytes to pass back.
void* ggml_cuda_pool_malloc(size_t size, size_t* actual_size, int device, cudaStream_t stream);
void  ggml_cuda_pool_free(void* ptr, size_t actual_size, int device, cudaStream_t stream);

// The buffer pool of the current device: the best-fitting cached buffer, or a
// new one 5 % larger than asked, in 256-byte granules.
void* ggml_cuda_buffer_pool_malloc(size_t size, size_t* actual_size);
void  ggml_cuda_buffer_pool_free(void* ptr, size_t size);

// The scratch buffer on the main device (null until a placement needs it)
// and the next free byte in it.
extern void*  g_scratch_buffer;
extern size_t g_scratch_offset;
