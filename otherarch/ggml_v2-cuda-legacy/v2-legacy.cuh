// Bodies of the v2 legacy CUDA unit's kernels (list in v2-legacy-kernels.h):
// block b writes values b · QK .. b · QK + QK - 1, read in the shuffled
// order and computed as the v2 CPU dequantizers do, bit for bit.
#pragma once

#include "ggml-cuda/dequantize.cuh"
#include "ggml-cuda/kernel.cuh"
#include "otherarch/ggml_v2-cuda-legacy/v2-legacy-kernels.h"
#include "otherarch/ggml_v2/quant/ggml_v2-blocks.h"

namespace ggml_v2_cuda_legacy {

using ggml_cuda::half_to_float;
constexpr ggml_v2_order k_order = ggml_v2_order::shuffled;

// Value j of block ib.
typedef float (*value_t)(const void* vx, int ib, int j);

template <typename Block> __host__ __device__ inline const Block& block_at(const void* vx, int ib) {
    return static_cast<const Block*>(vx)[ib];
}

__host__ __device__ inline float value_q4_0(const void* vx, int ib, int j) {
    const block_v2_q4_0& x = block_at<block_v2_q4_0>(vx, ib);
    return (float)(ggml_v2_nibble<k_order>(x.qs, j) - 8) * x.d;
}

__host__ __device__ inline float value_q4_1(const void* vx, int ib, int j) {
    const block_v2_q4_1& x = block_at<block_v2_q4_1>(vx, ib);
    return fmaf((float)ggml_v2_nibble<k_order>(x.qs, j), x.d, x.m);
}

__host__ __device__ inline float value_q4_2(const void* vx, int ib, int j) {
    const block_v2_q4_2& x = block_at<block_v2_q4_2>(vx, ib);
    return (float)(ggml_v2_nibble<k_order>(x.qs, j) - 8) * half_to_float(x.d);
}

__host__ __device__ inline float value_q4_3(const void* vx, int ib, int j) {
    const block_v2_q4_3& x = block_at<block_v2_q4_3>(vx, ib);
    return fmaf((float)ggml_v2_nibble<k_order>(x.qs, j), half_to_float(x.d), half_to_float(x.m));
}

__host__ __device__ inline float value_q5_0(const void* vx, int ib, int j) {
    const block_v2_q5_0& x = block_at<block_v2_q5_0>(vx, ib);
    return (float)(ggml_v2_code5<k_order>(x.qs, ggml_v2_load_qh(x.qh), j) - 16) *
           half_to_float(x.d);
}

__host__ __device__ inline float value_q5_1(const void* vx, int ib, int j) {
    const block_v2_q5_1& x = block_at<block_v2_q5_1>(vx, ib);
    return fmaf((float)ggml_v2_code5<k_order>(x.qs, ggml_v2_load_qh(x.qh), j), half_to_float(x.d),
                half_to_float(x.m));
}

__host__ __device__ inline float value_q8_0(const void* vx, int ib, int j) {
    const block_v2_q8_0& x = block_at<block_v2_q8_0>(vx, ib);
    return (float)x.qs[j] * x.d;
}

// A half row: every element a block of its own.
__host__ __device__ inline float value_f16(const void* vx, int ib, int) {
    return half_to_float(static_cast<const ggml_v2_fp16_t*>(vx)[ib]);
}

template <int qk, value_t value>
__host__ __device__ inline void dequantize_block(const cuda_thread& t, const void* vx, float* y) {
    const int ib = (int)t.blockIdx.x;
    for (int j = 0; j < qk; ++j) y[ib * qk + j] = value(vx, ib, j);
}

} // namespace ggml_v2_cuda_legacy
