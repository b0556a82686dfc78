// The attention row kernels' list: soft-max (a warp per row), the causal
// mask and the ALiBi biases (a thread per element). Bodies in attention.cuh.
#pragma once

#include "ggml-cuda/launch.h"

#define ATTENTION_KERNELS(X)                                                                   \
    X(soft_max_f32, soft_max_f32, cuda_no_shared, (const float* x, float* dst, int ncols),     \
      (x, dst, ncols))                                                                         \
    X(diag_mask_inf_f32, diag_mask_inf_f32, cuda_no_shared,                                    \
      (const float* x, float* dst, int ncols, int rows_per_channel, int n_past),              \
      (x, dst, ncols, rows_per_channel, n_past))                                               \
    X(alibi_f32, alibi_f32, cuda_no_shared,                                                    \
      (const float* x, float* dst, int ncols, int k_rows, int n_heads_log2_floor, float m0,   \
       float m1, int nrows),                                                                   \
      (x, dst, ncols, k_rows, n_heads_log2_floor, m0, m1, nrows))

#define CUDA_SOFT_MAX_BLOCK_SIZE     32
#define CUDA_DIAG_MASK_INF_BLOCK_SIZE 32
#define CUDA_ALIBI_BLOCK_SIZE        32

namespace ggml_cuda {
HOSTLM_CUDA_DECLARE_LAUNCHERS(ATTENTION_KERNELS)
}
