// The probe kernels' bodies (list in probe-kernels.h).
#pragma once

#include "ggml-cuda/kernel.cuh"
#include "probe-kernels.h"

namespace cuda_probe {

// blockDim.x a power of two, blockDim.x floats of dynamic shared memory.
__host__ __device__ inline void block_sum(const cuda_thread& t, const float* x, float* sums,
                                          int ncols) {
    float*         partial = (float*)t.dynamic_shared;
    const unsigned tid     = t.threadIdx.x;
    const float*   row     = x + (size_t)t.blockIdx.x * ncols;
    float          sum     = 0.0f;
    for (int col = (int)tid; col < ncols; col += (int)t.blockDim.x) sum += row[col];
    partial[tid] = sum;
    t.sync();
    for (unsigned half = t.blockDim.x / 2; half > 0; half /= 2) {
        if (tid < half) partial[tid] += partial[tid + half];
        t.sync();
    }
    if (tid == 0) sums[t.blockIdx.x] = partial[0];
}

__host__ __device__ inline float warp_total(const cuda_thread& t, float v) {
    for (int mask = WARP_SIZE / 2; mask > 0; mask /= 2) v += t.shfl_xor(v, mask);
    return v;
}

// blockDim.x a multiple of 32, at most 1024.
__host__ __device__ inline void warp_sum(const cuda_thread& t, const float* x, float* sums,
                                         int ncols) {
    const unsigned tid = t.threadIdx.x;
    const float*   row = x + (size_t)t.blockIdx.x * ncols;
    float          sum = 0.0f;
    for (int col = (int)tid; col < ncols; col += (int)t.blockDim.x) sum += row[col];
    sum = warp_total(t, sum);
    if (t.blockDim.x > WARP_SIZE) {
        warp_partials& s    = t.shared_as<warp_partials>();
        const unsigned lane = tid % WARP_SIZE;
        if (lane == 0) s.of_warp[tid / WARP_SIZE] = sum;
        t.sync();
        sum = warp_total(t, lane < t.blockDim.x / WARP_SIZE ? s.of_warp[lane] : 0.0f);
    }
    if (tid == 0) sums[t.blockIdx.x] = sum;
}

__host__ __device__ inline void rotate(const cuda_thread& t, const int* x, int* y) {
    int*           slot = (int*)t.dynamic_shared;
    const unsigned tid  = t.threadIdx.x;
    slot[tid]           = x[tid];
    t.sync();
    y[tid] = slot[(tid + 1) % t.blockDim.x];
}

__host__ __device__ inline void split_barrier(const cuda_thread& t, int* y) {
    if (t.threadIdx.x < t.blockDim.x / 2) {
        t.sync();
    } else {
        y[t.threadIdx.x] = t.shfl_xor((int)t.threadIdx.x, 1);
    }
}

__host__ __device__ inline void early_exit(const cuda_thread& t, int* y) {
    if (t.threadIdx.x % 2 == 1) return;
    t.sync();
    y[t.threadIdx.x] = 1;
}

__host__ __device__ inline void fill(const cuda_thread& t, int* y, int value) {
    y[t.blockIdx.x * t.blockDim.x + t.threadIdx.x] = value;
}

} // namespace cuda_probe
