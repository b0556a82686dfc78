// The dequantize-and-multiply mat-vec kernels: one warp per src0 row (two
// rows per block of 32 × 2 threads for Q2_K) decodes the weights as it goes
// and multiplies them with one F32 column. Bodies in
// dequantize-mul-mat-vec.cuh.
#pragma once

#include "ggml-cuda/launch.h"

#define DMMV_PARAMS (const void* vx, const float* y, float* dst, int ncols, int nrows)
#define DMMV_ARGS   (vx, y, dst, ncols, nrows)

// Rows a single-column product takes are multiples of this many values.
#define GGML_CUDA_DMMV_X 32

// The formats of 32 values and F16, through the two-value decoders.
#define DMMV_ROW(X, type, qk, qr, decoder)                                                     \
    X(dequantize_mul_mat_vec_##type, (dequantize_mul_mat_vec<qk, qr, decoder>), cuda_no_shared, \
      DMMV_PARAMS, DMMV_ARGS)

#define DEQUANTIZE_MUL_MAT_VEC_KERNELS(X)                                                   \
    DMMV_ROW(X, f16, 1, 1, convert_f16)                                                     \
    DMMV_ROW(X, q4_0, QK4_0, 2, dequantize_q4_0)                                            \
    DMMV_ROW(X, q4_1, QK4_1, 2, dequantize_q4_1)                                            \
    DMMV_ROW(X, q5_0, QK5_0, 2, dequantize_q5_0)                                            \
    DMMV_ROW(X, q5_1, QK5_1, 2, dequantize_q5_1)                                            \
    DMMV_ROW(X, q8_0, QK8_0, 1, dequantize_q8_0)                                            \
    X(dequantize_mul_mat_vec_q2_k, (dequantize_mul_mat_vec_q2_k), cuda_no_shared,           \
      DMMV_PARAMS, DMMV_ARGS)                                                               \
    X(dequantize_mul_mat_vec_q3_k, (dequantize_mul_mat_vec_q3_k), cuda_no_shared,           \
      DMMV_PARAMS, DMMV_ARGS)                                                               \
    X(dequantize_mul_mat_vec_q4_k, (dequantize_mul_mat_vec_q4_k), cuda_no_shared,           \
      DMMV_PARAMS, DMMV_ARGS)                                                               \
    X(dequantize_mul_mat_vec_q5_k, (dequantize_mul_mat_vec_q5_k), cuda_no_shared,           \
      (const void* vx, const float* y, float* dst, int ncols), (vx, y, dst, ncols))         \
    X(dequantize_mul_mat_vec_q6_k, (dequantize_mul_mat_vec_q6_k), cuda_no_shared,           \
      DMMV_PARAMS, DMMV_ARGS)

namespace ggml_cuda {
HOSTLM_CUDA_DECLARE_LAUNCHERS(DEQUANTIZE_MUL_MAT_VEC_KERNELS)
}
