// Bodies of the v2 CUDA unit's kernels (list in v2-dequantize-kernels.h).
// They read the blocks in the unshuffled order and compute every value as
// the v2 CPU dequantizers do, so the rows agree bit for bit.
#pragma once

#include "ggml-cuda/dequantize.cuh"
#include "ggml-cuda/kernel.cuh"
#include "otherarch/ggml_v2-cuda/v2-dequantize-kernels.h"
#include "otherarch/ggml_v2/quant/ggml_v2-blocks.h"

namespace ggml_v2_cuda {

using ggml_cuda::half_to_float;
constexpr ggml_v2_order k_order = ggml_v2_order::unshuffled;

// The two values of block ib that one byte (qr 2: codes iqs and iqs + 16)
// or one element pair (qr 1: iqs and iqs + 1) holds.
typedef void (*dequantize_kernel_t)(const void* vx, int ib, int iqs, float& v0, float& v1);

__host__ __device__ inline void dequantize_q4_0(const void* vx, int ib, int iqs, float& v0,
                                                float& v1) {
    const block_v2_q4_0& x = static_cast<const block_v2_q4_0*>(vx)[ib];
    v0 = (float)(ggml_v2_nibble<k_order>(x.qs, iqs) - 8) * x.d;
    v1 = (float)(ggml_v2_nibble<k_order>(x.qs, iqs + 16) - 8) * x.d;
}

__host__ __device__ inline void dequantize_q4_1(const void* vx, int ib, int iqs, float& v0,
                                                float& v1) {
    const block_v2_q4_1& x = static_cast<const block_v2_q4_1*>(vx)[ib];
    v0 = fmaf((float)ggml_v2_nibble<k_order>(x.qs, iqs), x.d, x.m);
    v1 = fmaf((float)ggml_v2_nibble<k_order>(x.qs, iqs + 16), x.d, x.m);
}

__host__ __device__ inline void dequantize_q5_0(const void* vx, int ib, int iqs, float& v0,
                                                float& v1) {
    const block_v2_q5_0& x  = static_cast<const block_v2_q5_0*>(vx)[ib];
    const float          d  = half_to_float(x.d);
    const uint32_t       qh = ggml_v2_load_qh(x.qh);
    v0 = (float)(ggml_v2_code5<k_order>(x.qs, qh, iqs) - 16) * d;
    v1 = (float)(ggml_v2_code5<k_order>(x.qs, qh, iqs + 16) - 16) * d;
}

__host__ __device__ inline void dequantize_q5_1(const void* vx, int ib, int iqs, float& v0,
                                                float& v1) {
    const block_v2_q5_1& x  = static_cast<const block_v2_q5_1*>(vx)[ib];
    const float          d  = half_to_float(x.d);
    const float          m  = half_to_float(x.m);
    const uint32_t       qh = ggml_v2_load_qh(x.qh);
    v0 = fmaf((float)ggml_v2_code5<k_order>(x.qs, qh, iqs), d, m);
    v1 = fmaf((float)ggml_v2_code5<k_order>(x.qs, qh, iqs + 16), d, m);
}

__host__ __device__ inline void dequantize_q8_0(const void* vx, int ib, int iqs, float& v0,
                                                float& v1) {
    const block_v2_q8_0& x = static_cast<const block_v2_q8_0*>(vx)[ib];
    v0 = (float)x.qs[iqs] * x.d;
    v1 = (float)x.qs[iqs + 1] * x.d;
}

// Half rows taken 32 elements to a block.
__host__ __device__ inline void convert_f16(const void* vx, int ib, int iqs, float& v0,
                                            float& v1) {
    const ggml_v2_fp16_t* x = static_cast<const ggml_v2_fp16_t*>(vx) + (int64_t)ib * 32;
    v0 = half_to_float(x[iqs]);
    v1 = half_to_float(x[iqs + 1]);
}

// Where pair p of a block of qk values sits: the byte or pair index that
// the decoder takes, and the positions of its two values in the block.
template <int qk, int qr> struct pair_place {
    int iqs, first, second;
    __host__ __device__ explicit pair_place(int p)
        : iqs(qr == 2 ? p : 2 * p), first(iqs), second(qr == 2 ? iqs + qk / 2 : iqs + 1) {}
};

// y[j] = value j of the row for j < k: thread g of the grid writes pair g,
// the k / 2 pairs in block order.
template <int qk, int qr, dequantize_kernel_t dequantize_kernel>
__host__ __device__ inline void dequantize_block(const cuda_thread& t, const void* vx, float* y,
                                                 int k) {
    const int g = (int)(t.blockDim.x * t.blockIdx.x + t.threadIdx.x);
    if (g >= k / 2) return;
    const int                  ib = g / (qk / 2);
    const pair_place<qk, qr>   at(g % (qk / 2));
    float                      v0, v1;
    dequantize_kernel(vx, ib, at.iqs, v0, v1);
    y[ib * qk + at.first]  = v0;
    y[ib * qk + at.second] = v1;
}

// dst[row] = row `blockIdx.x` of the weights · y over ncols values (a
// multiple of 32). Thread t takes pair t of every block-sized run of
// columns in turn; the partial sums meet in shared memory, halving.
template <int block_size, int qk, int qr, dequantize_kernel_t dequantize_kernel>
__host__ __device__ inline void dequantize_mul_mat_vec(const cuda_thread& t, const void* vx,
                                                       const float* y, float* dst, int ncols) {
    const int row = (int)t.blockIdx.x;
    const int tid = (int)t.threadIdx.x;
    constexpr int pairs_per_block = qk / 2;
    const int     blocks_per_row  = ncols / qk;
    float         sum             = 0.0f;
    for (int p = tid; p < blocks_per_row * pairs_per_block; p += block_size) {
        const int                ib_row = p / pairs_per_block;
        const pair_place<qk, qr> at(p % pairs_per_block);
        float                    v0, v1;
        dequantize_kernel(vx, row * blocks_per_row + ib_row, at.iqs, v0, v1);
        const float* yb = y + ib_row * qk;
        sum += v0 * yb[at.first] + v1 * yb[at.second];
    }
    float* partials = t.shared_as<dmmv_partials>().sum;
    partials[tid]   = sum;
    t.sync();
    for (int half = block_size / 2; half > 0; half /= 2) {
        if (tid < half) partials[tid] += partials[tid + half];
        t.sync();
    }
    if (tid == 0) dst[row] = partials[0];
}

} // namespace ggml_v2_cuda
