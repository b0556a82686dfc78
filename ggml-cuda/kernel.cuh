// What a kernel body sees. Bodies are __host__ __device__ functions of a
// cuda_thread and the kernel's parameters: on a device the generated
// __global__ shell runs them, in the tests the host walker runs them for
// every thread of the grid, switching threads at barriers and shuffles, so
// the same code is checked against the CPU on a machine without a GPU.
#pragma once

#include "launch.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

// The host walker's side of a thread (tests/ggml-cuda/emu); never used on a
// device.
struct cuda_walker {
    virtual void     barrier()                                   = 0;
    virtual uint64_t shfl_xor(uint64_t value_bits, int lane_mask) = 0;

protected:
    ~cuda_walker() = default;
};

// A row's static shared memory type when its kernel has none.
struct cuda_no_shared {};

struct cuda_thread {
    uint3        threadIdx;
    uint3        blockIdx;
    dim3         blockDim;
    dim3         gridDim;
    void*        shared;         // the kernel's static shared block, of its row's type
    void*        dynamic_shared; // the launch's dynamic shared memory
    cuda_walker* walker;         // null on a device

    template <class S> __host__ __device__ S& shared_as() const { return *static_cast<S*>(shared); }

    // The thread's index within its block and within its warp.
    __host__ __device__ unsigned int linear_id() const {
        return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
    }
    __host__ __device__ unsigned int lane() const { return linear_id() % WARP_SIZE; }

    // __syncthreads
    __host__ __device__ void sync() const {
#ifdef __CUDA_ARCH__
        __syncthreads();
#else
        walker->barrier();
#endif
    }

    // __shfl_xor_sync over the full warp: the value of lane (lane ^ lane_mask).
    template <class T> __host__ __device__ T shfl_xor(T value, int lane_mask) const {
        static_assert(sizeof(T) <= sizeof(uint64_t) && std::is_trivially_copyable<T>::value,
                      "a shuffle moves one register");
#ifdef __CUDA_ARCH__
        return __shfl_xor_sync(0xffffffffu, value, lane_mask, WARP_SIZE);
#else
        uint64_t bits = 0;
        memcpy(&bits, &value, sizeof(T));
        bits = walker->shfl_xor(bits, lane_mask);
        memcpy(&value, &bits, sizeof(T));
        return value;
#endif
    }
};

#ifdef __CUDACC__
// The static shared block of a row's type inside a __global__ shell.
template <class S> struct cuda_shared_block {
    static __device__ __forceinline__ void* get() {
        __shared__ S block;
        return &block;
    }
};
template <> struct cuda_shared_block<cuda_no_shared> {
    static __device__ __forceinline__ void* get() { return nullptr; }
};

__device__ __forceinline__ cuda_thread cuda_thread_here(void* shared, void* dynamic_shared) {
    return cuda_thread{threadIdx, blockIdx, blockDim, gridDim, shared, dynamic_shared, nullptr};
}
#endif

// Bytes of a row's static shared block.
template <class S> constexpr size_t cuda_static_shared_bytes() {
    return std::is_same<S, cuda_no_shared>::value ? 0 : sizeof(S);
}
