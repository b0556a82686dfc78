// Bodies of the copy kernels (list in copy-kernels.h).
#pragma once

#include "copy-kernels.h"
#include "dequantize.cuh"
#include "ggml-cuda/kernel.cuh"

namespace ggml_cuda {

typedef void (*cpy_kernel_t)(const char* cxi, char* cdsti);

__host__ __device__ inline void cpy_1_f32_f32(const char* cxi, char* cdsti) {
    *reinterpret_cast<float*>(cdsti) = *reinterpret_cast<const float*>(cxi);
}

// Rounded to the nearest half, ties to even.
__host__ __device__ inline void cpy_1_f32_f16(const char* cxi, char* cdsti) {
    *reinterpret_cast<__half*>(cdsti) = __float2half(*reinterpret_cast<const float*>(cxi));
}

// Element i of the source in logical order lands on element i of the
// destination in its logical order, so the two may differ in shape and
// strides. The host keeps every byte offset below INT_MAX.
template <cpy_kernel_t cpy_1>
__host__ __device__ inline void cpy_f32_f16(const cuda_thread& t, const char* cx, char* cdst, int ne,
                                            int ne00, int ne01, int nb00, int nb01, int nb02,
                                            int ne10, int ne11, int nb10, int nb11, int nb12) {
    const int i = (int)(t.blockDim.x * t.blockIdx.x + t.threadIdx.x);
    if (i >= ne) return;

    const int i02      = i / (ne00 * ne01);
    const int i01      = (i - i02 * ne01 * ne00) / ne00;
    const int i00      = i - i02 * ne01 * ne00 - i01 * ne00;
    const int x_offset = i00 * nb00 + i01 * nb01 + i02 * nb02;

    const int i12        = i / (ne10 * ne11);
    const int i11        = (i - i12 * ne10 * ne11) / ne10;
    const int i10        = i - i12 * ne10 * ne11 - i11 * ne10;
    const int dst_offset = i10 * nb10 + i11 * nb11 + i12 * nb12;

    cpy_1(cx + x_offset, cdst + dst_offset);
}

// Each thread writes the pair of values one decoder call gives: for qr 2 a
// block's positions j and j + qk/2, for qr 1 neighbours. Rows of blocks have
// a whole number of pairs; a float or half row of odd length ends on one
// value, read alone so that nothing past the row is read or written.
template <int qk, int qr, dequantize_kernel_t dequantize_kernel>
__host__ __device__ inline void k_get_rows(const cuda_thread& t, const void* x, const int* y,
                                           float* dst, int ncols, int nrows_x) {
    const int col = 2 * (int)(t.blockIdx.x * t.blockDim.x + t.threadIdx.x);
    if (col >= ncols) return;

    const int64_t row    = t.blockIdx.y;
    const int     r      = y[row];
    const int     iqs    = (col % qk) / qr;
    const int     first  = col - col % qk + iqs;
    const int     second = first + (qr == 1 ? 1 : qk / 2);
    const bool    pair   = second < ncols;
    float*        out    = dst + row * ncols;

    // an index outside the table: a zero row instead of a read elsewhere
    if (r < 0 || r >= nrows_x) {
        out[first] = 0.0f;
        if (pair) out[second] = 0.0f;
        return;
    }

    const int64_t ib = ((int64_t)r * ncols + col) / qk;
    float2        v;
    if constexpr (qk == 1) {
        if (!pair) {
            out[first] = convert_one<dequantize_kernel>(x, ib);
            return;
        }
    }
    dequantize_kernel(x, ib, iqs, v);
    out[first] = v.x;
    if (pair) out[second] = v.y;
}

} // namespace ggml_cuda
