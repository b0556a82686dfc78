// The F16 single-column products of special layouts: thread block (x, y, c)
// computes row x × gridDim.y + y of channel c, its 32 threads splitting the
// row's products. Bodies in mul-mat-f16.cuh.
#pragma once

#include "ggml-cuda/launch.h"
#include "ggml/ggml.h"

// Both operands permuted: src0 dense in (value, channel, row) order.
#define MUL_MAT_P021_PARAMS \
    (const ggml_fp16_t* vx, const float* y, float* dst, int ncols_x, int nrows_x, int nchannels_x, int nchannels_y)
#define MUL_MAT_P021_ARGS (vx, y, dst, ncols_x, nrows_x, nchannels_x, nchannels_y)

// src0 rows and channels at their own strides (in halves).
#define MUL_MAT_VEC_NC_PARAMS                                                              \
    (const ggml_fp16_t* vx, const float* y, float* dst, int ncols_x, int nrows_x,          \
     int row_stride_x, int channel_stride_x, int channel_x_divisor)
#define MUL_MAT_VEC_NC_ARGS \
    (vx, y, dst, ncols_x, nrows_x, row_stride_x, channel_stride_x, channel_x_divisor)

#define MUL_MAT_F16_KERNELS(X)                                                          \
    X(mul_mat_p021_f16_f32, (mul_mat_p021_f16_f32), cuda_no_shared, MUL_MAT_P021_PARAMS, \
      MUL_MAT_P021_ARGS)                                                                \
    X(mul_mat_vec_nc_f16_f32, (mul_mat_vec_nc_f16_f32), cuda_no_shared,                 \
      MUL_MAT_VEC_NC_PARAMS, MUL_MAT_VEC_NC_ARGS)

// Rows a grid's second dimension holds; more fold into the first.
#define CUDA_MUL_MAT_F16_MAX_GRID_Y 65535

namespace ggml_cuda {
HOSTLM_CUDA_DECLARE_LAUNCHERS(MUL_MAT_F16_KERNELS)
}
