// Bodies of the attention row kernels (list in attention-kernels.h).
#pragma once

#include "attention-kernels.h"
#include "reduce.cuh"

#include <climits>
#include <math.h>

namespace ggml_cuda {

// Block (1, 32, 1) for row blockIdx.x: dst = e^(x - max) / Σ e^(x - max). A
// row whose every value is -inf has no weight anywhere: zeros, not 0/0.
__host__ __device__ inline void soft_max_f32(const cuda_thread& t, const float* x, float* dst,
                                             int ncols) {
    const int64_t row  = t.blockIdx.x;
    const int     lane = (int)t.threadIdx.y;
    const float*  xr   = x + row * ncols;
    float*        yr   = dst + row * ncols;

    float max = -INFINITY;
    for (int col = lane; col < ncols; col += WARP_SIZE) max = fmaxf(max, xr[col]);
    max = warp_reduce_max(t, max);
    if (max == -INFINITY) {
        for (int col = lane; col < ncols; col += WARP_SIZE) yr[col] = 0.0f;
        return;
    }
    float sum = 0.0f;
    for (int col = lane; col < ncols; col += WARP_SIZE) {
        const float e = expf(xr[col] - max);
        yr[col]       = e;
        sum += e;
    }
    sum = warp_reduce_sum(t, sum);
    for (int col = lane; col < ncols; col += WARP_SIZE) yr[col] /= sum;
}

// Block (1, 32, 1): row blockIdx.x, column blockIdx.y × 32 + threadIdx.y.
// Row r of each matrix keeps columns 0 .. n_past + r; the others become
// x - 2^31, which the following soft-max weighs as 0.
__host__ __device__ inline void diag_mask_inf_f32(const cuda_thread& t, const float* x, float* dst,
                                                  int ncols, int rows_per_channel, int n_past) {
    const int col = (int)(t.blockIdx.y * t.blockDim.y + t.threadIdx.y);
    if (col >= ncols) return;
    const int64_t row    = t.blockIdx.x;
    const int64_t i      = row * ncols + col;
    const bool    masked = col > n_past + (int)(row % rows_per_channel);
    dst[i]               = masked ? x[i] - (float)INT_MAX : x[i];
}

// Block (32, 1, 1): column blockIdx.x × 32 + threadIdx.x; rows blockIdx.y,
// blockIdx.y + gridDim.y, ... below nrows, so that more rows than a grid
// holds need no second launch. Head k = row / k_rows adds col × its slope.
__host__ __device__ inline void alibi_f32(const cuda_thread& t, const float* x, float* dst,
                                          int ncols, int k_rows, int n_heads_log2_floor, float m0,
                                          float m1, int nrows) {
    const int col = (int)(t.blockIdx.x * t.blockDim.x + t.threadIdx.x);
    if (col >= ncols) return;
    for (int64_t row = t.blockIdx.y; row < nrows; row += t.gridDim.y) {
        const int   k     = (int)(row / k_rows);
        const float slope = k < n_heads_log2_floor ? powf(m0, (float)(k + 1))
                                                   : powf(m1, (float)(2 * (k - n_heads_log2_floor) + 1));
        const int64_t i = row * ncols + col;
        dst[i]          = x[i] + (float)col * slope;
    }
}

} // namespace ggml_cuda
