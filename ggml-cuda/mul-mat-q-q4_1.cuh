// Tiled Q4_1 products (kernels mul_mat_q4_1 and mul_mat_q4_1_need_check).
// The x tile holds a step's eight blocks a row as 32 nibble words, one spare
// word a row, and their (d, m) pairs, one spare every four rows.
#pragma once

#include "mul-mat-q.cuh"

namespace ggml_cuda {

struct mmq_q4_1
    : mmq_traits_32<mmq_q4_1, block_q4_1, GGML_TYPE_Q4_1, QI4_1, 2, mmq_dm, false, true> {
    __host__ __device__ static mmq_dm scale_of(const block& b) { return {b.d, b.m}; }

    __host__ __device__ static float dot(const x_tile& x, const int* y_qs, const mmq_ds* y_ds, int i,
                                         int k) {
        const int*    u  = y_qs + y_block(k) * QI8_1;
        const mmq_dm& dm = scale(x, i, k);
        return vec_dot_q4_1_q8_1_impl<vdr>(codes(x, i, k), u, u + qi, half_to_float(dm.d),
                                           half_to_float(dm.m), half_to_float(y_ds[y_block(k)].d),
                                           half_to_float(y_ds[y_block(k)].s));
    }
};

} // namespace ggml_cuda

#define MUL_MAT_Q_Q4_1_KERNELS(X) MUL_MAT_Q_ROWS(X, q4_1)
