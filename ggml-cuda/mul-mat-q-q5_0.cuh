// Tiled Q5_0 products (kernels mul_mat_q5_0 and mul_mat_q5_0_need_check).
// The x tile holds a step's eight blocks a row as 64 words of 5-bit codes
// (the fifth bits merged in), one spare word a row, and their scales as
// floats, one spare every four rows.
#pragma once

#include "mul-mat-q.cuh"

namespace ggml_cuda {

struct mmq_q5_0 {
    using block                     = block_q5_0;
    static constexpr ggml_type type = GGML_TYPE_Q5_0;
    static constexpr int       qk   = QK5_0;
    static constexpr int       qi   = QI5_0;
    static constexpr int       qr   = 2;
    static constexpr int       vdr  = QI5_0; // a whole block a dot
    static constexpr int       mmq_y = mmq_tiles<type>::volta::mmq_y;

    struct x_tile {
        int   qs[mmq_y * (2 * WARP_SIZE + 1)];
        float d[mmq_y * (WARP_SIZE / qi) + mmq_y / qi];
    };

    __host__ __device__ static float d_of(const block& b) { return half_to_float(b.d); }

    template <class shape, bool need_check>
    __host__ __device__ static void load_x(const cuda_thread& t, x_tile& x, const void* vx, int row0,
                                           int nrows_x, int ib0, int blocks_per_row) {
        mmq_load_x_5bit_codes<mmq_q5_0, shape, need_check, false>(t, x.qs, vx, row0, nrows_x, ib0,
                                                                  blocks_per_row);
        mmq_load_x_scales<mmq_q5_0, shape, need_check, float, d_of>(t, x.d, vx, row0, nrows_x, ib0,
                                                                    blocks_per_row);
    }

    // Word k starts block k / 4 of the step (eight merged words), its values
    // q8_1 block k / 4 mod 4 of the y tile.
    __host__ __device__ static float dot(const x_tile& x, const int* y_qs, const mmq_ds* y_ds, int i,
                                         int k) {
        const int  kb = k / qi;
        const int  yb = kb % MMQ_Y_BLOCKS;
        const int* u  = y_qs + yb * QI8_1;
        const int* v  = &x.qs[i * (2 * WARP_SIZE + 1) + kb * 2 * qi];
        return vec_dot_q5_0_q8_1_impl<vdr>(v, v + qi, u, u + qi, x.d[mmq_scale_index<qi>(i, kb)],
                                           half_to_float(y_ds[yb].d), half_to_float(y_ds[yb].s));
    }
};

} // namespace ggml_cuda

#define MUL_MAT_Q_Q5_0_KERNELS(X) MUL_MAT_Q_ROWS(X, q5_0)
