// The element-wise kernels' list: one thread per element in blocks of 256.
// ADD and MUL repeat src1 over src0 by index (y[i mod ky]); the half
// additions pair elements one to one. Bodies in elementwise.cuh.
#pragma once

#include "ggml-cuda/launch.h"
#include "ggml.h"

#define BINARY_F32_PARAMS (const float* x, const float* y, float* dst, int kx, int ky)
#define BINARY_F32_ARGS   (x, y, dst, kx, ky)
#define UNARY_F32_PARAMS  (const float* x, float* dst, int k)
#define UNARY_F32_ARGS    (x, dst, k)

#define ELEMENTWISE_KERNELS(X)                                                                 \
    X(add_f32, add_f32, cuda_no_shared, BINARY_F32_PARAMS, BINARY_F32_ARGS)                    \
    X(mul_f32, mul_f32, cuda_no_shared, BINARY_F32_PARAMS, BINARY_F32_ARGS)                    \
    X(add_f16_f32_f16, add_f16_f32_f16, cuda_no_shared,                                        \
      (const ggml_fp16_t* x, const float* y, ggml_fp16_t* dst, int k), (x, y, dst, k))        \
    X(add_f16_f32_f32, add_f16_f32_f32, cuda_no_shared,                                        \
      (const ggml_fp16_t* x, const float* y, float* dst, int k), (x, y, dst, k))              \
    X(scale_f32, scale_f32, cuda_no_shared, (const float* x, float* dst, float scale, int k),  \
      (x, dst, scale, k))                                                                      \
    X(clamp_f32, clamp_f32, cuda_no_shared,                                                    \
      (const float* x, float* dst, float min, float max, int k), (x, dst, min, max, k))        \
    X(gelu_f32, gelu_f32, cuda_no_shared, UNARY_F32_PARAMS, UNARY_F32_ARGS)                    \
    X(silu_f32, silu_f32, cuda_no_shared, UNARY_F32_PARAMS, UNARY_F32_ARGS)

#define CUDA_ELEMENTWISE_BLOCK_SIZE 256

namespace ggml_cuda {
HOSTLM_CUDA_DECLARE_LAUNCHERS(ELEMENTWISE_KERNELS)
}
