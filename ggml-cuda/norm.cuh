// Bodies of the row normalisation kernels (list in norm-kernels.h). Block
// blockIdx.x normalises row blockIdx.x of ncols values, a multiple of 32;
// every thread sums a strided share of the row, the sums meet across the
// warp by shuffles and, in a 1024-thread block, across its 32 warps through
// shared memory, so every thread sees the row's totals.
#pragma once

#include "norm-kernels.h"
#include "reduce.cuh"

namespace ggml_cuda {

// The row total of each thread's partial sum v; `partials` holds one slot
// per warp of a block of more than one warp.
template <int block_size>
__host__ __device__ inline float block_reduce_sum(const cuda_thread& t, float v, float* partials) {
    v = warp_reduce_sum(t, v);
    if (block_size > WARP_SIZE) {
        const unsigned int tid = t.threadIdx.x;
        if (tid % WARP_SIZE == 0) partials[tid / WARP_SIZE] = v;
        t.sync();
        v = warp_reduce_sum(t, partials[tid % WARP_SIZE]);
    }
    return v;
}

template <int block_size>
__host__ __device__ inline void norm_f32(const cuda_thread& t, const float* x, float* dst,
                                         int ncols) {
    static_assert(block_size == WARP_SIZE || block_size == 32 * WARP_SIZE, "a warp or 32 warps");
    const int64_t row = t.blockIdx.x;
    const int     tid = (int)t.threadIdx.x;
    const float*  xr  = x + row * ncols;
    float*        yr  = dst + row * ncols;

    float sum = 0.0f, sum_sq = 0.0f;
    for (int col = tid; col < ncols; col += block_size) {
        const float xi = xr[col];
        sum += xi;
        sum_sq += xi * xi;
    }
    float* sums    = nullptr;
    float* sums_sq = nullptr;
    if constexpr (block_size > WARP_SIZE) {
        sums    = t.shared_as<norm_partials>().sum;
        sums_sq = t.shared_as<norm_partials>().sum_sq;
    }
    sum    = block_reduce_sum<block_size>(t, sum, sums);
    sum_sq = block_reduce_sum<block_size>(t, sum_sq, sums_sq);

    const float mean  = sum / ncols;
    const float var   = sum_sq / ncols - mean * mean;
    const float scale = 1.0f / sqrtf(var + CUDA_NORM_EPS);
    for (int col = tid; col < ncols; col += block_size) yr[col] = (xr[col] - mean) * scale;
}

template <int block_size>
__host__ __device__ inline void rms_norm_f32(const cuda_thread& t, const float* x, float* dst,
                                             int ncols, float eps) {
    static_assert(block_size == WARP_SIZE || block_size == 32 * WARP_SIZE, "a warp or 32 warps");
    const int64_t row = t.blockIdx.x;
    const int     tid = (int)t.threadIdx.x;
    const float*  xr  = x + row * ncols;
    float*        yr  = dst + row * ncols;

    float sum_sq = 0.0f;
    for (int col = tid; col < ncols; col += block_size) sum_sq += xr[col] * xr[col];
    float* partials = nullptr;
    if constexpr (block_size > WARP_SIZE) partials = t.shared_as<rms_norm_partials>().sum_sq;
    sum_sq = block_reduce_sum<block_size>(t, sum_sq, partials);

    const float scale = 1.0f / sqrtf(sum_sq / ncols + eps);
    for (int col = tid; col < ncols; col += block_size) yr[col] = xr[col] * scale;
}

} // namespace ggml_cuda
