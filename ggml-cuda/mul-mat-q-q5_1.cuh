// Tiled Q5_1 products (kernels mul_mat_q5_1 and mul_mat_q5_1_need_check).
// The x tile holds a step's eight blocks a row as 64 words of 5-bit codes
// (the fifth bits merged in), one spare word a row, and their (d, m) pairs,
// one spare every four rows.
#pragma once

#include "mul-mat-q.cuh"

namespace ggml_cuda {

struct mmq_q5_1
    : mmq_traits_32<mmq_q5_1, block_q5_1, GGML_TYPE_Q5_1, QI5_1, 2, mmq_dm, true, true> {
    __host__ __device__ static mmq_dm scale_of(const block& b) { return {b.d, b.m}; }

    // A block's merged words: qi of low nibbles' codes, then qi of high ones'.
    __host__ __device__ static float dot(const x_tile& x, const int* y_qs, const mmq_ds* y_ds, int i,
                                         int k) {
        const int*    u  = y_qs + y_block(k) * QI8_1;
        const int*    v  = codes(x, i, k);
        const mmq_dm& dm = scale(x, i, k);
        return vec_dot_q5_1_q8_1_impl<vdr>(v, v + qi, u, u + qi, half_to_float(dm.d),
                                           half_to_float(dm.m), half_to_float(y_ds[y_block(k)].d),
                                           half_to_float(y_ds[y_block(k)].s));
    }
};

} // namespace ggml_cuda

#define MUL_MAT_Q_Q5_1_KERNELS(X) MUL_MAT_Q_ROWS(X, q5_1)
