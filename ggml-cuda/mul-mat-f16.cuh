// Bodies of the F16 single-column products (list in mul-mat-f16-kernels.h).
#pragma once

#include "dequantize.cuh"
#include "ggml-cuda/kernel.cuh"
#include "mul-mat-f16-kernels.h"
#include "reduce.cuh"

namespace ggml_cuda {

__host__ __device__ inline void mul_mat_p021_f16_f32(const cuda_thread& t, const ggml_fp16_t* vx,
                                                     const float* y, float* dst, int ncols_x,
                                                     int nrows_x, int nchannels_x,
                                                     int nchannels_y) {
    const int64_t row     = (int64_t)t.blockIdx.x * t.gridDim.y + t.blockIdx.y;
    const int     channel = (int)t.blockIdx.z;
    // a block past the last row still joins the warp's sum
    const bool    live    = row < nrows_x;
    const int     channel_x = channel / (nchannels_y / nchannels_x);

    float sum = 0.0f;
    for (int col = (int)t.threadIdx.x; live && col < ncols_x; col += (int)t.blockDim.x) {
        const int64_t ix = (row * nchannels_x + channel_x) * ncols_x + col;
        sum += half_to_float(vx[ix]) * y[(int64_t)channel * ncols_x + col];
    }
    sum = warp_reduce_sum(t, sum);
    if (live && t.threadIdx.x == 0) dst[(int64_t)channel * nrows_x + row] = sum;
}

__host__ __device__ inline void mul_mat_vec_nc_f16_f32(const cuda_thread& t, const ggml_fp16_t* vx,
                                                       const float* y, float* dst, int ncols_x,
                                                       int nrows_x, int row_stride_x,
                                                       int channel_stride_x,
                                                       int channel_x_divisor) {
    const int64_t row     = (int64_t)t.blockIdx.x * t.gridDim.y + t.blockIdx.y;
    const int     channel = (int)t.blockIdx.z;
    const bool    live    = row < nrows_x;
    const int64_t x_base  = (int64_t)(channel / channel_x_divisor) * channel_stride_x +
                            row * row_stride_x;

    float sum = 0.0f;
    for (int col = (int)t.threadIdx.x; live && col < ncols_x; col += (int)t.blockDim.x) {
        sum += half_to_float(vx[x_base + col]) * y[(int64_t)channel * ncols_x + col];
    }
    sum = warp_reduce_sum(t, sum);
    if (live && t.threadIdx.x == 0) dst[(int64_t)channel * nrows_x + row] = sum;
}

} // namespace ggml_cuda
