// Bodies of the dequantize-and-multiply mat-vec kernels (list in
// dequantize-mul-mat-vec-kernels.h). Every weight is decoded as the CPU's
// dequantizer decodes it, so a row's result is the float dot product of its
// dequantized values with the column, summed in the warp's order.
#pragma once

#include "dequantize-mul-mat-vec-kernels.h"
#include "dequantize.cuh"
#include "reduce.cuh"

namespace ggml_cuda {

// The warp's total into dst[row], from lane 0.
__host__ __device__ inline void dmmv_store(const cuda_thread& t, float* dst, int row, float sum) {
    sum = warp_reduce_sum(t, sum);
    if (t.threadIdx.x == 0) dst[row] = sum;
}

// Each step of the warp covers 64 columns, two values a thread: for qr 2 the
// two halves of one code byte (positions iqs and iqs + qk/2 of a block), for
// qr 1 neighbours.
template <int qk, int qr, dequantize_kernel_t dequantize_kernel>
__host__ __device__ inline void dequantize_mul_mat_vec(const cuda_thread& t, const void* vx,
                                                       const float* y, float* dst, int ncols,
                                                       int nrows) {
    const int row = (int)(t.blockIdx.x * t.blockDim.y + t.threadIdx.y);
    if (row >= nrows) return;

    constexpr int step     = 2 * WARP_SIZE;
    constexpr int y_offset = qr == 1 ? 1 : qk / 2;
    const int64_t row_base = (int64_t)row * ncols;

    float sum = 0.0f;
    for (int col = 2 * (int)t.threadIdx.x; col < ncols; col += step) {
        const int64_t ib   = (row_base + col) / qk;
        const int     iqs  = (col % qk) / qr;
        const int     iybs = col - col % qk;
        float2        v;
        dequantize_kernel(vx, ib, iqs, v);
        sum += v.x * y[iybs + iqs];
        sum += v.y * y[iybs + iqs + y_offset];
    }
    dmmv_store(t, dst, row, sum);
}

// ---------------------------------------------------------------------------
// The 256-value formats: the warp takes one block of its row at a time, each
// thread eight of its values.

// Values 128h + 32j + l (j < 4) for l = l0, l0 + 1 of half h = lane / 16.
__host__ __device__ inline void dequantize_mul_mat_vec_q2_k(const cuda_thread& t, const void* vx,
                                                            const float* yy, float* dst, int ncols,
                                                            int nrows) {
    const int row = (int)(2 * t.blockIdx.x + t.threadIdx.y);
    if (row >= nrows) return;
    const int         nb = ncols / QK_K;
    const block_q2_K* x  = static_cast<const block_q2_K*>(vx) + (int64_t)row * nb;
    const int         h  = (int)t.threadIdx.x / 16;
    const int         l0 = 2 * ((int)t.threadIdx.x % 16);

    float sum = 0.0f;
    for (int i = 0; i < nb; ++i) {
        const block_q2_K& b    = x[i];
        const float       d    = half_to_float(b.d);
        const float       dmin = half_to_float(b.dmin);
        const float*      y    = yy + (int64_t)i * QK_K + 128 * h;
        for (int j = 0; j < 4; ++j) {
            const uint8_t sc = b.scales[8 * h + 2 * j + l0 / 16];
            const float   dl = d * (float)(sc & 0xF);
            const float   ml = dmin * (float)(sc >> 4);
            for (int l = l0; l < l0 + 2; ++l) {
                const int q = (b.qs[32 * h + l] >> (2 * j)) & 3;
                sum += (dl * (float)q - ml) * y[32 * j + l];
            }
        }
    }
    dmmv_store(t, dst, row, sum);
}

// The Q2_K walk with the high bit of each code in hmask.
__host__ __device__ inline void dequantize_mul_mat_vec_q3_k(const cuda_thread& t, const void* vx,
                                                            const float* yy, float* dst, int ncols,
                                                            int nrows) {
    const int row = (int)(t.blockIdx.x * t.blockDim.y + t.threadIdx.y);
    if (row >= nrows) return;
    const int         nb = ncols / QK_K;
    const block_q3_K* x  = static_cast<const block_q3_K*>(vx) + (int64_t)row * nb;
    const int         h  = (int)t.threadIdx.x / 16;
    const int         l0 = 2 * ((int)t.threadIdx.x % 16);

    float sum = 0.0f;
    for (int i = 0; i < nb; ++i) {
        const block_q3_K& b = x[i];
        const float       d = half_to_float(b.d);
        const float*      y = yy + (int64_t)i * QK_K + 128 * h;
        for (int j = 0; j < 4; ++j) {
            const float dl = d * (float)(unpack_scale_q3_K(b.scales, 8 * h + 2 * j + l0 / 16) - 32);
            for (int l = l0; l < l0 + 2; ++l) {
                const int low  = (b.qs[32 * h + l] >> (2 * j)) & 3;
                const int high = (b.hmask[l] >> (4 * h + j)) & 1;
                sum += (dl * (float)(low + 4 * high - 4)) * y[32 * j + l];
            }
        }
    }
    dmmv_store(t, dst, row, sum);
}

// Values 64i + 32s + l (s < 2) for l = l0 .. l0 + 3 of chunk i = lane / 8;
// Q5_K adds bit 2i + s of qh[l].
template <typename block_t, bool five_bits>
__host__ __device__ inline float dmmv_q45_k_row(const cuda_thread& t, const block_t* x, int nb,
                                                const float* yy) {
    const int i  = (int)t.threadIdx.x / 8;
    const int l0 = 4 * ((int)t.threadIdx.x % 8);

    float sum = 0.0f;
    for (int ib = 0; ib < nb; ++ib) {
        const block_t& b    = x[ib];
        const float    d    = half_to_float(b.d);
        const float    dmin = half_to_float(b.dmin);
        const float*   y    = yy + (int64_t)ib * QK_K + 64 * i;
        for (int s = 0; s < 2; ++s) {
            uint8_t sc, m;
            unpack_scale_min(2 * i + s, b.scales, &sc, &m);
            const float ds = d * (float)sc, ms = dmin * (float)m;
            for (int l = l0; l < l0 + 4; ++l) {
                int code = (b.qs[32 * i + l] >> (4 * s)) & 0xF;
                if constexpr (five_bits) code |= ((b.qh[l] >> (2 * i + s)) & 1) << 4;
                sum += (ds * (float)code - ms) * y[32 * s + l];
            }
        }
    }
    return sum;
}

__host__ __device__ inline void dequantize_mul_mat_vec_q4_k(const cuda_thread& t, const void* vx,
                                                            const float* yy, float* dst, int ncols,
                                                            int nrows) {
    const int row = (int)(t.blockIdx.x * t.blockDim.y + t.threadIdx.y);
    if (row >= nrows) return;
    const int nb = ncols / QK_K;
    const auto* x = static_cast<const block_q4_K*>(vx) + (int64_t)row * nb;
    dmmv_store(t, dst, row, dmmv_q45_k_row<block_q4_K, false>(t, x, nb, yy));
}

// No row bound: the grid holds exactly one block per row.
__host__ __device__ inline void dequantize_mul_mat_vec_q5_k(const cuda_thread& t, const void* vx,
                                                            const float* yy, float* dst,
                                                            int ncols) {
    const int row = (int)t.blockIdx.x;
    const int nb  = ncols / QK_K;
    const auto* x = static_cast<const block_q5_K*>(vx) + (int64_t)row * nb;
    dmmv_store(t, dst, row, dmmv_q45_k_row<block_q5_K, true>(t, x, nb, yy));
}

// Values 128k + 32q + l (quarter q < 4) for l = l0, l0 + 1 of half k = lane / 16.
__host__ __device__ inline void dequantize_mul_mat_vec_q6_k(const cuda_thread& t, const void* vx,
                                                            const float* yy, float* dst, int ncols,
                                                            int nrows) {
    const int row = (int)(t.blockIdx.x * t.blockDim.y + t.threadIdx.y);
    if (row >= nrows) return;
    const int         nb = ncols / QK_K;
    const block_q6_K* x  = static_cast<const block_q6_K*>(vx) + (int64_t)row * nb;
    const int         k  = (int)t.threadIdx.x / 16;
    const int         l0 = 2 * ((int)t.threadIdx.x % 16);

    float sum = 0.0f;
    for (int i = 0; i < nb; ++i) {
        const block_q6_K& b = x[i];
        const float       d = half_to_float(b.d);
        const float*      y = yy + (int64_t)i * QK_K + 128 * k;
        for (int q = 0; q < 4; ++q) {
            const float dl = d * (float)b.scales[8 * k + 2 * q + l0 / 16];
            for (int l = l0; l < l0 + 2; ++l) {
                const int low  = (b.ql[64 * k + l + 32 * (q & 1)] >> (4 * (q >> 1))) & 0xF;
                const int high = (b.qh[32 * k + l] >> (2 * q)) & 3;
                sum += (dl * (float)((low | (high << 4)) - 32)) * y[32 * q + l];
            }
        }
    }
    dmmv_store(t, dst, row, sum);
}

} // namespace ggml_cuda
