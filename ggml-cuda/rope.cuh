// Bodies of the rotary embedding kernels (list in rope-kernels.h). Block
// (1, 256, 1): row blockIdx.x, pair 2 × (blockIdx.y × 256 + threadIdx.y);
// each thread rotates one pair in float by the angle and YaRN ramp the CPU
// kernel uses (ggml/cpu/op-math.h).
#pragma once

#include "dequantize.cuh"
#include "ggml-cuda/kernel.cuh"
#include "ggml/cpu/op-math.h"
#include "rope-kernels.h"

namespace ggml_cuda {

__host__ __device__ inline float load_value(const float* p) { return *p; }
__host__ __device__ inline float load_value(const ggml_fp16_t* p) { return half_to_float(*p); }
__host__ __device__ inline void  store_value(float* p, float v) { *p = v; }
__host__ __device__ inline void  store_value(ggml_fp16_t* p, float v) { *p = float_to_half(v); }

template <bool has_pos>
__host__ __device__ inline float row_position(const int32_t* pos, int64_t row, int p_delta_rows) {
    const int64_t i2 = row / p_delta_rows;
    if constexpr (has_pos) {
        return (float)pos[i2];
    } else {
        (void)pos;
        return (float)i2;
    }
}

// Rotates (x[i0], x[i1]) of the row by cos c and sin s into dst.
template <typename T>
__host__ __device__ inline void rotate_pair(const T* x, T* dst, int64_t i0, int64_t i1, float c,
                                            float s) {
    const float x0 = load_value(x + i0);
    const float x1 = load_value(x + i1);
    store_value(dst + i0, x0 * c - x1 * s);
    store_value(dst + i1, x0 * s + x1 * c);
}

// Pairs (col, col + 1).
template <typename T, bool has_pos>
__host__ __device__ inline void rope(const cuda_thread& t, const T* x, T* dst, int ncols, int n_dims,
                                     const int32_t* pos, float freq_scale, int p_delta_rows,
                                     float freq_base, float ext_factor, float attn_factor,
                                     rope_corr_dims corr_dims) {
    const int col = 2 * (int)(t.blockIdx.y * t.blockDim.y + t.threadIdx.y);
    if (col >= ncols) return;
    const int64_t row          = t.blockIdx.x;
    const int64_t i            = row * ncols + col;
    const float   theta_extrap = row_position<has_pos>(pos, row, p_delta_rows) *
                               powf(freq_base, -(float)col / (float)n_dims);
    float c, s;
    ggml_rope_yarn(theta_extrap, freq_scale, corr_dims.v, col, ext_factor, attn_factor, &c, &s);
    rotate_pair(x, dst, i, i + 1, c, s);
}

// Pairs (col / 2, col / 2 + ncols / 2) of a row that is one block of n_dims
// values; the ramp index of that layout truncates to 0 in the first block.
template <typename T, bool has_pos>
__host__ __device__ inline void rope_neox(const cuda_thread& t, const T* x, T* dst, int ncols,
                                          int n_dims, const int32_t* pos, float freq_scale,
                                          int p_delta_rows, float freq_base, float ext_factor,
                                          float attn_factor, rope_corr_dims corr_dims) {
    const int col = 2 * (int)(t.blockIdx.y * t.blockDim.y + t.threadIdx.y);
    if (col >= ncols) return;
    const int64_t row          = t.blockIdx.x;
    const int64_t i            = row * ncols + col / 2;
    const float   theta_extrap = row_position<has_pos>(pos, row, p_delta_rows) *
                               powf(freq_base, -(float)col / (float)n_dims);
    const int     r            = (int)(col * (-1.0f / (float)n_dims));
    float c, s;
    ggml_rope_yarn(theta_extrap, freq_scale, corr_dims.v, r, ext_factor, attn_factor, &c, &s);
    rotate_pair(x, dst, i, i + ncols / 2, c, s);
}

} // namespace ggml_cuda
