// Bodies of the type converters (list in convert-kernels.h).
#pragma once

#include "convert-kernels.h"
#include "dequantize.cuh"
#include "ggml-cuda/kernel.cuh"

namespace ggml_cuda {

__host__ __device__ inline void store_value(float* y, int64_t i, float v) { y[i] = v; }

__host__ __device__ inline void store_value(ggml_fp16_t* y, int64_t i, float v) {
    y[i] = float_to_half(v);
}

// Each thread writes the pair one decoder call gives: for qr 2 a block's
// positions j and j + qk/2, for qr 1 neighbours. A float or half run of odd
// length ends on one value, read alone so that nothing past it is touched.
template <int qk, int qr, dequantize_kernel_t dequantize_kernel, typename dst_t>
__host__ __device__ inline void dequantize_block(const cuda_thread& t, const void* vx, dst_t* y,
                                                 int k) {
    const int i = 2 * (int)(t.blockDim.x * t.blockIdx.x + t.threadIdx.x);
    if (i >= k) return;

    const int64_t ib     = i / qk;
    const int     iqs    = (i % qk) / qr;
    const int     first  = i - i % qk + iqs;
    const int     second = first + (qr == 1 ? 1 : qk / 2);
    if constexpr (qk == 1) {
        if (second >= k) {
            store_value(y, first, convert_one<dequantize_kernel>(vx, ib));
            return;
        }
    }
    float2 v;
    dequantize_kernel(vx, ib, iqs, v);
    store_value(y, first, v.x);
    store_value(y, second, v.y);
}

// The super-block formats: thread block b writes source block b, values
// 256 b .. 256 b + 255. A thread takes the values that share its bytes of
// codes; each value is the CPU dequantizer's expression.

// 64 threads: thread (h, l) writes values 128 h + 32 g + l, g = 0..3, all
// from code byte 32 h + l.
template <typename dst_t>
__host__ __device__ inline void dequantize_block_q2_K(const cuda_thread& t, const void* vx,
                                                      dst_t* yy) {
    const block_q2_K& x = static_cast<const block_q2_K*>(vx)[t.blockIdx.x];
    const int         h = t.threadIdx.x / 32, l = t.threadIdx.x % 32;
    const float       d = half_to_float(x.d), dmin = half_to_float(x.dmin);
    const int         q = x.qs[32 * h + l];
    dst_t*            y = yy + (int64_t)t.blockIdx.x * QK_K + 128 * h + l;
    for (int g = 0; g < 4; ++g) {
        const int   sc = x.scales[8 * h + 2 * g + l / 16];
        const float dl = d * (float)(sc & 0xF);
        const float ml = dmin * (float)(sc >> 4);
        store_value(y, 32 * g, dl * (float)((q >> (2 * g)) & 3) - ml);
    }
}

// 64 threads, the values of Q2_K; the high bit of value v is bit v / 32 of
// hmask[v % 32].
template <typename dst_t>
__host__ __device__ inline void dequantize_block_q3_K(const cuda_thread& t, const void* vx,
                                                      dst_t* yy) {
    const block_q3_K& x = static_cast<const block_q3_K*>(vx)[t.blockIdx.x];
    const int         h = t.threadIdx.x / 32, l = t.threadIdx.x % 32;
    const float       d = half_to_float(x.d);
    const int         q = x.qs[32 * h + l], m = x.hmask[l];
    dst_t*            y = yy + (int64_t)t.blockIdx.x * QK_K + 128 * h + l;
    for (int g = 0; g < 4; ++g) {
        const int   code = ((q >> (2 * g)) & 3) + 4 * ((m >> (4 * h + g)) & 1) - 4;
        const float dl   = d * (float)(unpack_scale_q3_K(x.scales, 8 * h + 2 * g + l / 16) - 32);
        store_value(y, 32 * g, dl * (float)code);
    }
}

// 32 threads: thread l writes values 64 g + l (low nibble of code byte
// 32 g + l) and 64 g + 32 + l (its high nibble), g = 0..3.
template <typename dst_t>
__host__ __device__ inline void dequantize_block_q4_K(const cuda_thread& t, const void* vx,
                                                      dst_t* yy) {
    const block_q4_K& x = static_cast<const block_q4_K*>(vx)[t.blockIdx.x];
    const int         l = t.threadIdx.x;
    const float       d = half_to_float(x.d), dmin = half_to_float(x.dmin);
    dst_t*            y = yy + (int64_t)t.blockIdx.x * QK_K + l;
    for (int s = 0; s < QK_K / 32; ++s) {
        uint8_t sc, m;
        unpack_scale_min(s, x.scales, &sc, &m);
        const float ds = d * (float)sc, ms = dmin * (float)m;
        const int   code = (x.qs[32 * (s / 2) + l] >> (4 * (s % 2))) & 0xF;
        store_value(y, 32 * s, ds * (float)code - ms);
    }
}

// 64 threads: thread (g0, l) writes the Q4_K values of code bytes 32 g + l
// for g = g0 and g0 + 2, each with its fifth bit from qh[l].
template <typename dst_t>
__host__ __device__ inline void dequantize_block_q5_K(const cuda_thread& t, const void* vx,
                                                      dst_t* yy) {
    const block_q5_K& x  = static_cast<const block_q5_K*>(vx)[t.blockIdx.x];
    const int         g0 = t.threadIdx.x / 32, l = t.threadIdx.x % 32;
    const float       d = half_to_float(x.d), dmin = half_to_float(x.dmin);
    dst_t*            y = yy + (int64_t)t.blockIdx.x * QK_K + l;
    for (int g = g0; g < 4; g += 2) {
        for (int half = 0; half < 2; ++half) {
            const int s = 2 * g + half;
            uint8_t   sc, m;
            unpack_scale_min(s, x.scales, &sc, &m);
            const float ds   = d * (float)sc, ms = dmin * (float)m;
            const int   low  = (x.qs[32 * g + l] >> (4 * half)) & 0xF;
            const int   code = low | (((x.qh[l] >> s) & 1) << 4);
            store_value(y, 32 * s, ds * (float)code - ms);
        }
    }
}

// 64 threads: thread (h, l) writes values 128 h + l + 32 i, i = 0..3: the
// low nibbles of ql[64 h + l] and ql[64 h + 32 + l] with their high two bits
// from qh[32 h + l].
template <typename dst_t>
__host__ __device__ inline void dequantize_block_q6_K(const cuda_thread& t, const void* vx,
                                                      dst_t* yy) {
    const block_q6_K& x  = static_cast<const block_q6_K*>(vx)[t.blockIdx.x];
    const int         h  = t.threadIdx.x / 32, l = t.threadIdx.x % 32;
    const float       d  = half_to_float(x.d);
    const uint8_t*    ql = x.ql + 64 * h;
    const int         qh = x.qh[32 * h + l];
    const int codes[4] = {
        (ql[l] & 0xF) | ((qh & 3) << 4),
        (ql[l + 32] & 0xF) | (((qh >> 2) & 3) << 4),
        (ql[l] >> 4) | (((qh >> 4) & 3) << 4),
        (ql[l + 32] >> 4) | (((qh >> 6) & 3) << 4),
    };
    dst_t* y = yy + (int64_t)t.blockIdx.x * QK_K + 128 * h + l;
    for (int i = 0; i < 4; ++i) {
        const float dl = d * (float)x.scales[8 * h + 2 * i + l / 16];
        store_value(y, 32 * i, dl * (float)(codes[i] - 32));
    }
}

} // namespace ggml_cuda
