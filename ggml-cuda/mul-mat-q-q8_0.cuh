// Tiled Q8_0 products (kernels mul_mat_q8_0 and mul_mat_q8_0_need_check).
// The x tile holds a step's four blocks a row as 32 code words, one spare
// word a row, and their scales as floats, one spare every eight rows.
#pragma once

#include "mul-mat-q.cuh"

namespace ggml_cuda {

struct mmq_q8_0
    : mmq_traits_32<mmq_q8_0, block_q8_0, GGML_TYPE_Q8_0, QI8_0, 1, float, false, false> {
    __host__ __device__ static float scale_of(const block& b) { return half_to_float(b.d); }

    __host__ __device__ static float dot(const x_tile& x, const int* y_qs, const mmq_ds* y_ds, int i,
                                         int k) {
        return vec_dot_q8_0_q8_1_impl<vdr>(codes(x, i, k), y_qs + y_block(k) * QI8_1,
                                           scale(x, i, k), half_to_float(y_ds[y_block(k)].d));
    }
};

} // namespace ggml_cuda

#define MUL_MAT_Q_Q8_0_KERNELS(X) MUL_MAT_Q_ROWS(X, q8_0)
