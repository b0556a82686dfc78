// The one road to the CUDA runtime and cuBLAS. Every call of the backend (and
// of the legacy CUDA units) goes through these wrappers, which keep the
// runtime's arguments and results; the library links the real ones
// (runtime.cpp), the CUDA tests link fakes with devices of their choosing.
// A wrapper missing here is added in three places: this list, runtime.cpp
// and the fake runtime in tests/ggml-cuda/emu.
#pragma once

#include <cublas_api.h>
#include <cuda_runtime_api.h>

#include <cstddef>

namespace cuda_rt {

// Devices
cudaError_t get_device_count(int* count);
cudaError_t get_device_properties(cudaDeviceProp* prop, int device);
cudaError_t get_device(int* device);
cudaError_t set_device(int device);
cudaError_t device_synchronize();
cudaError_t device_can_access_peer(int* can_access, int device, int peer_device);
cudaError_t device_enable_peer_access(int peer_device, unsigned int flags);
cudaError_t device_disable_peer_access(int peer_device);

// Errors: every failing call also sets the calling thread's last error,
// which get_last_error reads and clears.
cudaError_t get_last_error();
cudaError_t peek_at_last_error();
const char* get_error_string(cudaError_t error);

// Memory
cudaError_t malloc(void** ptr, size_t size);
cudaError_t free(void* ptr);
cudaError_t malloc_host(void** ptr, size_t size);
cudaError_t free_host(void* ptr);
cudaError_t device_get_default_mem_pool(cudaMemPool_t* pool, int device);
cudaError_t mem_pool_set_attribute(cudaMemPool_t pool, cudaMemPoolAttr attr, void* value);
cudaError_t malloc_from_pool_async(void** ptr, size_t size, cudaMemPool_t pool,
                                   cudaStream_t stream);
cudaError_t free_async(void* ptr, cudaStream_t stream);
cudaError_t memcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind);
cudaError_t memcpy_async(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                         cudaStream_t stream);
cudaError_t memcpy_2d(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                      size_t height, cudaMemcpyKind kind);
cudaError_t memcpy_2d_async(void* dst, size_t dpitch, const void* src, size_t spitch,
                            size_t width, size_t height, cudaMemcpyKind kind, cudaStream_t stream);
cudaError_t memset(void* ptr, int value, size_t count);
cudaError_t memset_async(void* ptr, int value, size_t count, cudaStream_t stream);

// Streams and events
cudaError_t stream_create_with_flags(cudaStream_t* stream, unsigned int flags);
cudaError_t stream_synchronize(cudaStream_t stream);
cudaError_t stream_wait_event(cudaStream_t stream, cudaEvent_t event, unsigned int flags);
cudaError_t event_create_with_flags(cudaEvent_t* event, unsigned int flags);
cudaError_t event_destroy(cudaEvent_t event);
cudaError_t event_record(cudaEvent_t event, cudaStream_t stream);
cudaError_t event_synchronize(cudaEvent_t event);

// cuBLAS (column-major, as the library has it)
cublasStatus_t blas_create(cublasHandle_t* handle);
cublasStatus_t blas_set_math_mode(cublasHandle_t handle, cublasMath_t mode);
cublasStatus_t blas_set_stream(cublasHandle_t handle, cudaStream_t stream);
cublasStatus_t blas_sgemm(cublasHandle_t handle, cublasOperation_t transa,
                          cublasOperation_t transb, int m, int n, int k, const float* alpha,
                          const float* A, int lda, const float* B, int ldb, const float* beta,
                          float* C, int ldc);
cublasStatus_t blas_gemm_ex(cublasHandle_t handle, cublasOperation_t transa,
                            cublasOperation_t transb, int m, int n, int k, const void* alpha,
                            const void* A, cudaDataType Atype, int lda, const void* B,
                            cudaDataType Btype, int ldb, const void* beta, void* C,
                            cudaDataType Ctype, int ldc, cublasComputeType_t compute_type,
                            cublasGemmAlgo_t algo);

// The shape of a kernel launch; kernels are started only by the typed
// launchers of their lists (ggml-cuda/launch.h).
struct launch_config {
    dim3         grid;
    dim3         block;
    size_t       shared_bytes; // dynamic shared memory
    cudaStream_t stream;
};

} // namespace cuda_rt
