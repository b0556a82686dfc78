// Bodies of the element-wise kernels (list in elementwise-kernels.h): thread
// i = blockIdx.x × blockDim.x + threadIdx.x computes element i; threads past
// the end do nothing.
#pragma once

#include "dequantize.cuh"
#include "elementwise-kernels.h"
#include "ggml-cuda/kernel.cuh"
#include "ggml/cpu/op-math.h"

namespace ggml_cuda {

__host__ __device__ inline int element_index(const cuda_thread& t) {
    return (int)(t.blockDim.x * t.blockIdx.x + t.threadIdx.x);
}

__host__ __device__ inline void add_f32(const cuda_thread& t, const float* x, const float* y,
                                        float* dst, int kx, int ky) {
    const int i = element_index(t);
    if (i >= kx) return;
    dst[i] = x[i] + y[i % ky];
}

__host__ __device__ inline void mul_f32(const cuda_thread& t, const float* x, const float* y,
                                        float* dst, int kx, int ky) {
    const int i = element_index(t);
    if (i >= kx) return;
    dst[i] = x[i] * y[i % ky];
}

__host__ __device__ inline void add_f16_f32_f16(const cuda_thread& t, const ggml_fp16_t* x,
                                                const float* y, ggml_fp16_t* dst, int k) {
    const int i = element_index(t);
    if (i >= k) return;
    dst[i] = float_to_half(half_to_float(x[i]) + y[i]);
}

__host__ __device__ inline void add_f16_f32_f32(const cuda_thread& t, const ggml_fp16_t* x,
                                                const float* y, float* dst, int k) {
    const int i = element_index(t);
    if (i >= k) return;
    dst[i] = half_to_float(x[i]) + y[i];
}

__host__ __device__ inline void scale_f32(const cuda_thread& t, const float* x, float* dst,
                                          float scale, int k) {
    const int i = element_index(t);
    if (i >= k) return;
    dst[i] = scale * x[i];
}

__host__ __device__ inline void clamp_f32(const cuda_thread& t, const float* x, float* dst,
                                          float min, float max, int k) {
    const int i = element_index(t);
    if (i >= k) return;
    dst[i] = x[i] < min ? min : (x[i] > max ? max : x[i]);
}

__host__ __device__ inline void gelu_f32(const cuda_thread& t, const float* x, float* dst, int k) {
    const int i = element_index(t);
    if (i >= k) return;
    dst[i] = ggml_gelu_f32(x[i]);
}

__host__ __device__ inline void silu_f32(const cuda_thread& t, const float* x, float* dst, int k) {
    const int i = element_index(t);
    if (i >= k) return;
    dst[i] = ggml_silu_f32(x[i]);
}

} // namespace ggml_cuda
