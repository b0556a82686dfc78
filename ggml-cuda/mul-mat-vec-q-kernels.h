// The quantized mat-vec kernels: one warp per src0 row, its integer dot
// products with one q8_1 column. Body in mul-mat-vec-q.cuh.
#pragma once

#include "ggml-cuda/launch.h"

#define MUL_MAT_VEC_Q_PARAMS (const void* vx, const void* vy, float* dst, int ncols, int nrows)
#define MUL_MAT_VEC_Q_ARGS   (vx, vy, dst, ncols, nrows)

// A row per weight format: qk, qi, the block record and vdr (vec-dot-q8_1.cuh).
#define MUL_MAT_VEC_Q_ROW(X, type, qk, qi, vdr)                                               \
    X(mul_mat_vec_##type##_q8_1,                                                              \
      (mul_mat_vec_q<qk, qi, block_##type, vdr, vec_dot_##type##_q8_1>), cuda_no_shared,      \
      MUL_MAT_VEC_Q_PARAMS, MUL_MAT_VEC_Q_ARGS)

#define MUL_MAT_VEC_Q_KERNELS(X)                                          \
    MUL_MAT_VEC_Q_ROW(X, q4_0, QK4_0, QI4_0, VDR_Q4_0_Q8_1_MMVQ)          \
    MUL_MAT_VEC_Q_ROW(X, q4_1, QK4_1, QI4_1, VDR_Q4_1_Q8_1_MMVQ)          \
    MUL_MAT_VEC_Q_ROW(X, q5_0, QK5_0, QI5_0, VDR_Q5_0_Q8_1_MMVQ)          \
    MUL_MAT_VEC_Q_ROW(X, q5_1, QK5_1, QI5_1, VDR_Q5_1_Q8_1_MMVQ)          \
    MUL_MAT_VEC_Q_ROW(X, q8_0, QK8_0, QI8_0, VDR_Q8_0_Q8_1_MMVQ)          \
    MUL_MAT_VEC_Q_ROW(X, q2_K, QK_K, QI2_K, VDR_Q2_K_Q8_1_MMVQ)           \
    MUL_MAT_VEC_Q_ROW(X, q3_K, QK_K, QI3_K, VDR_Q3_K_Q8_1_MMVQ)           \
    MUL_MAT_VEC_Q_ROW(X, q4_K, QK_K, QI4_K, VDR_Q4_K_Q8_1_MMVQ)           \
    MUL_MAT_VEC_Q_ROW(X, q5_K, QK_K, QI5_K, VDR_Q5_K_Q8_1_MMVQ)           \
    MUL_MAT_VEC_Q_ROW(X, q6_K, QK_K, QI6_K, VDR_Q6_K_Q8_1_MMVQ)

namespace ggml_cuda {
HOSTLM_CUDA_DECLARE_LAUNCHERS(MUL_MAT_VEC_Q_KERNELS)
}
