// Body of the quantized mat-vec kernels (list in mul-mat-vec-q-kernels.h):
// block x computes dst[x]. The warp walks the row's blocks, qi / vdr threads
// to a block, each thread vdr code words of it per step.
#pragma once

#include "mul-mat-vec-q-kernels.h"
#include "reduce.cuh"
#include "vec-dot-q8_1.cuh"

namespace ggml_cuda {

template <int qk, int qi, typename block_q_t, int vdr, vec_dot_q_cuda_t vec_dot>
__host__ __device__ inline void mul_mat_vec_q(const cuda_thread& t, const void* vx, const void* vy,
                                              float* dst, int ncols, int nrows) {
    const int row = (int)(t.blockIdx.x * t.blockDim.y + t.threadIdx.y);
    if (row >= nrows) return;

    constexpr int threads_per_block = qi / vdr;
    constexpr int blocks_per_warp   = WARP_SIZE / threads_per_block;
    const int     blocks_per_row    = ncols / qk;
    const int     iqs               = vdr * ((int)t.threadIdx.x % threads_per_block);

    const block_q_t*  x = static_cast<const block_q_t*>(vx) + (int64_t)row * blocks_per_row;
    const block_q8_1* y = static_cast<const block_q8_1*>(vy);

    float sum = 0.0f;
    for (int i = (int)t.threadIdx.x / threads_per_block; i < blocks_per_row; i += blocks_per_warp) {
        sum += vec_dot(&x[i], &y[i * (qk / QK8_1)], iqs);
    }
    sum = warp_reduce_sum(t, sum);
    if (t.threadIdx.x == 0) dst[row] = sum;
}

} // namespace ggml_cuda
