// The type converters' kernel list: k consecutive values of a row of any
// element type the products serve, written as floats or as halves (the bits
// of __half). Bodies in convert.cuh.
#pragma once

#include "ggml-cuda/launch.h"
#include "ggml/ggml.h"

#define DEQUANTIZE_BLOCK_F32_PARAMS (const void* vx, float* y, int k)
#define DEQUANTIZE_BLOCK_F16_PARAMS (const void* vx, ggml_fp16_t* y, int k)
#define DEQUANTIZE_BLOCK_ARGS       (vx, y, k)

#define CONVERT_KERNELS(X)                                                                        \
    X(convert_fp32_to_fp16, (dequantize_block<1, 1, convert_f32, ggml_fp16_t>), cuda_no_shared,    \
      DEQUANTIZE_BLOCK_F16_PARAMS, DEQUANTIZE_BLOCK_ARGS)                                         \
    X(convert_fp16_to_fp32, (dequantize_block<1, 1, convert_f16, float>), cuda_no_shared,          \
      DEQUANTIZE_BLOCK_F32_PARAMS, DEQUANTIZE_BLOCK_ARGS)                                         \
    CONVERT_QUANTIZED(X, q4_0, QK4_0, 2)                                                           \
    CONVERT_QUANTIZED(X, q4_1, QK4_1, 2)                                                           \
    CONVERT_QUANTIZED(X, q5_0, QK5_0, 2)                                                           \
    CONVERT_QUANTIZED(X, q5_1, QK5_1, 2)                                                           \
    CONVERT_QUANTIZED(X, q8_0, QK8_0, 1)                                                           \
    CONVERT_K_QUANT(X, q2_K)                                                                       \
    CONVERT_K_QUANT(X, q3_K)                                                                       \
    CONVERT_K_QUANT(X, q4_K)                                                                       \
    CONVERT_K_QUANT(X, q5_K)                                                                       \
    CONVERT_K_QUANT(X, q6_K)

// The two rows of a weight format: to halves and to floats.
#define CONVERT_QUANTIZED(X, type, qk, qr)                                                        \
    X(dequantize_##type##_f16, (dequantize_block<qk, qr, dequantize_##type, ggml_fp16_t>),         \
      cuda_no_shared, DEQUANTIZE_BLOCK_F16_PARAMS, DEQUANTIZE_BLOCK_ARGS)                          \
    X(dequantize_##type##_f32, (dequantize_block<qk, qr, dequantize_##type, float>),               \
      cuda_no_shared, DEQUANTIZE_BLOCK_F32_PARAMS, DEQUANTIZE_BLOCK_ARGS)

// A 256-value super-block per thread block: the value count is the grid.
#define CONVERT_K_QUANT(X, type)                                                                  \
    X(dequantize_##type##_f16, (dequantize_block_##type<ggml_fp16_t>), cuda_no_shared,             \
      (const void* vx, ggml_fp16_t* yy), (vx, yy))                                                \
    X(dequantize_##type##_f32, (dequantize_block_##type<float>), cuda_no_shared,                   \
      (const void* vx, float* yy), (vx, yy))

#define CUDA_DEQUANTIZE_BLOCK_SIZE 256
// Threads of a super-block: Q4_K's share eight values each, the others four.
#define CUDA_DEQUANTIZE_K_THREADS    64
#define CUDA_DEQUANTIZE_Q4_K_THREADS 32

namespace ggml_cuda {
HOSTLM_CUDA_DECLARE_LAUNCHERS(CONVERT_KERNELS)
}
