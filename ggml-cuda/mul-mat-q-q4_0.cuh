// Tiled Q4_0 products (kernels mul_mat_q4_0 and mul_mat_q4_0_need_check).
// The x tile holds a step's eight blocks a row as 32 nibble words, one spare
// word a row, and their scales as floats, one spare every four rows.
#pragma once

#include "mul-mat-q.cuh"

namespace ggml_cuda {

struct mmq_q4_0
    : mmq_traits_32<mmq_q4_0, block_q4_0, GGML_TYPE_Q4_0, QI4_0, 2, float, false, false> {
    __host__ __device__ static float scale_of(const block& b) { return half_to_float(b.d); }

    __host__ __device__ static float dot(const x_tile& x, const int* y_qs, const mmq_ds* y_ds, int i,
                                         int k) {
        const int* u = y_qs + y_block(k) * QI8_1;
        return vec_dot_q4_0_q8_1_impl<vdr>(codes(x, i, k), u, u + qi, scale(x, i, k),
                                           half_to_float(y_ds[y_block(k)].d),
                                           half_to_float(y_ds[y_block(k)].s));
    }
};

} // namespace ggml_cuda

#define MUL_MAT_Q_Q4_0_KERNELS(X) MUL_MAT_Q_ROWS(X, q4_0)
