// The real CUDA runtime and cuBLAS behind the wrappers of runtime.h: one
// call each, arguments and results unchanged.
#include "runtime.h"

#include <cublas_v2.h>
#include <cuda_runtime.h>

namespace cuda_rt {

// Forwards each call to the CUDA runtime or cuBLAS and hands the status back unchecked, so callers
// decide what a failure means. No state is kept here: the current device, the last error and the
// order of work on a stream all belong to the libraries. Memory, stream and event calls therefore
// depend on the device the calling thread selected beforehand.
cudaError_t get_device_count(int* count) { return cudaGetDeviceCount(count); }
cudaError_t get_device_properties(cudaDeviceProp* prop, int device) {
    return cudaGetDeviceProperties(prop, device);
}
cudaError_t get_device(int* device) { return cudaGetDevice(device); }
// The selection belongs to the calling host thread and stays until it is changed, so code that
// works on several devices selects one before each group of calls.
cudaError_t set_device(int device) { return cudaSetDevice(device); }
// Blocks the host until the current device has finished its queued work.
cudaError_t device_synchronize() { return cudaDeviceSynchronize(); }
cudaError_t device_can_access_peer(int* can_access, int device, int peer_device) {
    return cudaDeviceCanAccessPeer(can_access, device, peer_device);
}
// Works in one direction: the current device gains access to the peer's memory. Mutual access
// takes a second call with the roles exchanged.
cudaError_t device_enable_peer_access(int peer_device, unsigned int flags) {
    return cudaDeviceEnablePeerAccess(peer_device, flags);
}
cudaError_t device_disable_peer_access(int peer_device) {
    return cudaDeviceDisablePeerAccess(peer_device);
}

cudaError_t get_last_error() { return cudaGetLastError(); }
// Leaves the error in place, whereas get_last_error resets it.
cudaError_t peek_at_last_error() { return cudaPeekAtLastError(); }
const char* get_error_string(cudaError_t error) { return cudaGetErrorString(error); }

// Shares its name with the C function, so callers qualify it; inside this namespace the plain name
// means device memory.
cudaError_t malloc(void** ptr, size_t size) { return cudaMalloc(ptr, size); }
cudaError_t free(void* ptr) { return cudaFree(ptr); }
// Returns page-locked host memory, which must go back through free_host and not through the C
// library's free.
cudaError_t malloc_host(void** ptr, size_t size) { return cudaMallocHost(ptr, size); }
cudaError_t free_host(void* ptr) { return cudaFreeHost(ptr); }
cudaError_t device_get_default_mem_pool(cudaMemPool_t* pool, int device) {
    return cudaDeviceGetDefaultMemPool(pool, device);
}
cudaError_t mem_pool_set_attribute(cudaMemPool_t pool, cudaMemPoolAttr attr, void* value) {
    return cudaMemPoolSetAttribute(pool, attr, value);
}
// The allocation takes its place in the stream's order, so work on another stream must be
// synchronised with it before using the memory.
cudaError_t malloc_from_pool_async(void** ptr, size_t size, cudaMemPool_t pool,
                                   cudaStream_t stream) {
    return cudaMallocFromPoolAsync(ptr, size, pool, stream);
}
// The release is ordered too: work queued earlier on the same stream may still use the memory.
cudaError_t free_async(void* ptr, cudaStream_t stream) { return cudaFreeAsync(ptr, stream); }
cudaError_t memcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    return cudaMemcpy(dst, src, count, kind);
}
// May return before the bytes have moved, so a host buffer must not be changed or freed until the
// stream has passed the copy.
cudaError_t memcpy_async(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                         cudaStream_t stream) {
    return cudaMemcpyAsync(dst, src, count, kind, stream);
}
// Pitches and width are in bytes, and each pitch must be at least the width; height counts the
// rows.
cudaError_t memcpy_2d(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                      size_t height, cudaMemcpyKind kind) {
    return cudaMemcpy2D(dst, dpitch, src, spitch, width, height, kind);
}
cudaError_t memcpy_2d_async(void* dst, size_t dpitch, const void* src, size_t spitch,
                            size_t width, size_t height, cudaMemcpyKind kind,
                            cudaStream_t stream) {
    return cudaMemcpy2DAsync(dst, dpitch, src, spitch, width, height, kind, stream);
}
// Sets bytes, not wider values: only the low byte of value is used.
cudaError_t memset(void* ptr, int value, size_t count) { return cudaMemset(ptr, value, count); }
cudaError_t memset_async(void* ptr, int value, size_t count, cudaStream_t stream) {
    return cudaMemsetAsync(ptr, value, count, stream);
}

cudaError_t stream_create_with_flags(cudaStream_t* stream, unsigned int flags) {
    return cudaStreamCreateWithFlags(stream, flags);
}
cudaError_t stream_synchronize(cudaStream_t stream) { return cudaStreamSynchronize(stream); }
// Makes later work on the stream wait for the event without blocking the host; event_synchronize
// blocks the host instead.
cudaError_t stream_wait_event(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
    return cudaStreamWaitEvent(stream, event, flags);
}
cudaError_t event_create_with_flags(cudaEvent_t* event, unsigned int flags) {
    return cudaEventCreateWithFlags(event, flags);
}
cudaError_t event_destroy(cudaEvent_t event) { return cudaEventDestroy(event); }
// Captures the work queued on the stream so far. Recording again replaces the earlier capture.
cudaError_t event_record(cudaEvent_t event, cudaStream_t stream) {
    return cudaEventRecord(event, stream);
}
cudaError_t event_synchronize(cudaEvent_t event) { return cudaEventSynchronize(event); }

cublasStatus_t blas_create(cublasHandle_t* handle) { return cublasCreate(handle); }
cublasStatus_t blas_set_math_mode(cublasHandle_t handle, cublasMath_t mode) {
    return cublasSetMathMode(handle, mode);
}
// Later cuBLAS calls with this handle are queued on the given stream, so it is set before the
// multiplication it should order.
cublasStatus_t blas_set_stream(cublasHandle_t handle, cudaStream_t stream) {
    return cublasSetStream(handle, stream);
}
// The leading dimensions count elements between columns, not bytes.
cublasStatus_t blas_sgemm(cublasHandle_t handle, cublasOperation_t transa,
                          cublasOperation_t transb, int m, int n, int k, const float* alpha,
                          const float* A, int lda, const float* B, int ldb, const float* beta,
                          float* C, int ldc) {
    return cublasSgemm(handle, transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}
// Unlike blas_sgemm, takes untyped pointers, so the data types passed must match what the buffers
// and the scalars really hold.
cublasStatus_t blas_gemm_ex(cublasHandle_t handle, cublasOperation_t transa,
                            cublasOperation_t transb, int m, int n, int k, const void* alpha,
                            const void* A, cudaDataType Atype, int lda, const void* B,
                            cudaDataType Btype, int ldb, const void* beta, void* C,
                            cudaDataType Ctype, int ldc, cublasComputeType_t compute_type,
                            cublasGemmAlgo_t algo) {
    return cublasGemmEx(handle, transa, transb, m, n, k, alpha, A, Atype, lda, B, Btype, ldb,
                        beta, C, Ctype, ldc, compute_type, algo);
}

} // namespace cuda_rt
