// The two-value decoders of weight rows, shared by every kernel that reads
// weights: a call gives the pair of values one byte of codes encodes (qr 2:
// positions iqs and iqs + qk/2 of block ib) or one element pair (qr 1:
// positions iqs and iqs + 1 of block ib; for float and half rows a block is
// one element). Each value is computed as the CPU's dequantizer computes it,
// so results agree bit for bit.
#pragma once

#include "ggml-cuda/kernel.cuh"
#include "ggml/quant/blocks.h"

#include <cuda_fp16.h>

#include <cstdint>

namespace ggml_cuda {

typedef void (*dequantize_kernel_t)(const void* vx, int64_t ib, int iqs, float2& v);

__host__ __device__ inline float half_to_float(ggml_fp16_t h) {
    return __half2float(__ushort_as_half(h));
}

// To the nearest half, ties to even, as the CPU rounds.
__host__ __device__ inline ggml_fp16_t float_to_half(float f) {
    return __half_as_ushort(__float2half(f));
}

__host__ __device__ inline void dequantize_q4_0(const void* vx, int64_t ib, int iqs, float2& v) {
    const block_q4_0& x = static_cast<const block_q4_0*>(vx)[ib];
    const float       d = half_to_float(x.d);
    const int         q = x.qs[iqs];
    v.x = (float)((q & 15) - 8) * d;
    v.y = (float)((q >> 4) - 8) * d;
}

__host__ __device__ inline void dequantize_q4_1(const void* vx, int64_t ib, int iqs, float2& v) {
    const block_q4_1& x = static_cast<const block_q4_1*>(vx)[ib];
    const float       d = half_to_float(x.d);
    const float       m = half_to_float(x.m);
    const int         q = x.qs[iqs];
    v.x = fmaf((float)(q & 15), d, m);
    v.y = fmaf((float)(q >> 4), d, m);
}

__host__ __device__ inline void dequantize_q5_0(const void* vx, int64_t ib, int iqs, float2& v) {
    const block_q5_0& x  = static_cast<const block_q5_0*>(vx)[ib];
    const float       d  = half_to_float(x.d);
    const uint32_t    qh = ggml_quant_load_qh(x.qh);
    const int         q  = x.qs[iqs];
    const int lo = (q & 15) | (int)(((qh >> iqs) & 1) << 4);
    const int hi = (q >> 4) | (int)(((qh >> (iqs + 16)) & 1) << 4);
    v.x = (float)(lo - 16) * d;
    v.y = (float)(hi - 16) * d;
}

__host__ __device__ inline void dequantize_q5_1(const void* vx, int64_t ib, int iqs, float2& v) {
    const block_q5_1& x  = static_cast<const block_q5_1*>(vx)[ib];
    const float       d  = half_to_float(x.d);
    const float       m  = half_to_float(x.m);
    const uint32_t    qh = ggml_quant_load_qh(x.qh);
    const int         q  = x.qs[iqs];
    const int lo = (q & 15) | (int)(((qh >> iqs) & 1) << 4);
    const int hi = (q >> 4) | (int)(((qh >> (iqs + 16)) & 1) << 4);
    v.x = fmaf((float)lo, d, m);
    v.y = fmaf((float)hi, d, m);
}

__host__ __device__ inline void dequantize_q8_0(const void* vx, int64_t ib, int iqs, float2& v) {
    const block_q8_0& x = static_cast<const block_q8_0*>(vx)[ib];
    const float       d = half_to_float(x.d);
    v.x = (float)x.qs[iqs] * d;
    v.y = (float)x.qs[iqs + 1] * d;
}

__host__ __device__ inline void convert_f16(const void* vx, int64_t ib, int iqs, float2& v) {
    const ggml_fp16_t* x = static_cast<const ggml_fp16_t*>(vx);
    v.x = half_to_float(x[ib + iqs]);
    v.y = half_to_float(x[ib + iqs + 1]);
}

__host__ __device__ inline void convert_f32(const void* vx, int64_t ib, int iqs, float2& v) {
    const float* x = static_cast<const float*>(vx);
    v.x = x[ib + iqs];
    v.y = x[ib + iqs + 1];
}

// Value i of a float or half row alone: the last value of a row of odd
// length, where the pair would reach past the row.
template <dequantize_kernel_t dequantize_kernel>
__host__ __device__ inline float convert_one(const void* vx, int64_t i) {
    static_assert(dequantize_kernel == convert_f32 || dequantize_kernel == convert_f16,
                  "only float and half rows have values of their own");
    if constexpr (dequantize_kernel == convert_f16) {
        return half_to_float(static_cast<const ggml_fp16_t*>(vx)[i]);
    } else {
        return static_cast<const float*>(vx)[i];
    }
}

} // namespace ggml_cuda
