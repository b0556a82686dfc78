// Tiled Q5_0 products (kernels mul_mat_q5_0 and mul_mat_q5_0_need_check).
// The x tile holds a step's eight blocks a row as 64 words of 5-bit codes
// (the fifth bits merged in), one spare word a row, and their scales as
// floats, one spare every four rows.
#pragma once

#include "mul-mat-q.cuh"

namespace ggml_cuda {

struct mmq_q5_0
    : mmq_traits_32<mmq_q5_0, block_q5_0, GGML_TYPE_Q5_0, QI5_0, 2, float, true, false> {
    __host__ __device__ static float scale_of(const block& b) { return half_to_float(b.d); }

    // A block's merged words: qi of low nibbles' codes, then qi of high ones'.
    __host__ __device__ static float dot(const x_tile& x, const int* y_qs, const mmq_ds* y_ds, int i,
                                         int k) {
        const int* u = y_qs + y_block(k) * QI8_1;
        const int* v = codes(x, i, k);
        return vec_dot_q5_0_q8_1_impl<vdr>(v, v + qi, u, u + qi, scale(x, i, k),
                                           half_to_float(y_ds[y_block(k)].d),
                                           half_to_float(y_ds[y_block(k)].s));
    }
};

} // namespace ggml_cuda

#define MUL_MAT_Q_Q5_0_KERNELS(X) MUL_MAT_Q_ROWS(X, q5_0)
