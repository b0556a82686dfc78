// Tiled Q5_1 products (kernels mul_mat_q5_1 and mul_mat_q5_1_need_check).
// The x tile holds a step's eight blocks a row as 64 words of 5-bit codes
// (the fifth bits merged in), one spare word a row, and their (d, m) pairs,
// one spare every four rows.
#pragma once

#include "mul-mat-q.cuh"

namespace ggml_cuda {

struct mmq_q5_1 {
    using block                     = block_q5_1;
    static constexpr ggml_type type = GGML_TYPE_Q5_1;
    static constexpr int       qk   = QK5_1;
    static constexpr int       qi   = QI5_1;
    static constexpr int       qr   = 2;
    static constexpr int       vdr  = QI5_1; // a whole block a dot
    static constexpr int       mmq_y = mmq_tiles<type>::volta::mmq_y;

    struct x_tile {
        int    qs[mmq_y * (2 * WARP_SIZE + 1)];
        mmq_dm dm[mmq_y * (WARP_SIZE / qi) + mmq_y / qi];
    };

    __host__ __device__ static mmq_dm dm_of(const block& b) { return {b.d, b.m}; }

    template <class shape, bool need_check>
    __host__ __device__ static void load_x(const cuda_thread& t, x_tile& x, const void* vx, int row0,
                                           int nrows_x, int ib0, int blocks_per_row) {
        mmq_load_x_5bit_codes<mmq_q5_1, shape, need_check, true>(t, x.qs, vx, row0, nrows_x, ib0,
                                                                 blocks_per_row);
        mmq_load_x_scales<mmq_q5_1, shape, need_check, mmq_dm, dm_of>(t, x.dm, vx, row0, nrows_x,
                                                                      ib0, blocks_per_row);
    }

    // Word k starts block k / 4 of the step (eight merged words), its values
    // q8_1 block k / 4 mod 4 of the y tile.
    __host__ __device__ static float dot(const x_tile& x, const int* y_qs, const mmq_ds* y_ds, int i,
                                         int k) {
        const int     kb = k / qi;
        const int     yb = kb % MMQ_Y_BLOCKS;
        const int*    u  = y_qs + yb * QI8_1;
        const int*    v  = &x.qs[i * (2 * WARP_SIZE + 1) + kb * 2 * qi];
        const mmq_dm& dm = x.dm[mmq_scale_index<qi>(i, kb)];
        return vec_dot_q5_1_q8_1_impl<vdr>(v, v + qi, u, u + qi, half_to_float(dm.d),
                                           half_to_float(dm.m), half_to_float(y_ds[yb].d),
                                           half_to_float(y_ds[yb].s));
    }
};

} // namespace ggml_cuda

#define MUL_MAT_Q_Q5_1_KERNELS(X) MUL_MAT_Q_ROWS(X, q5_1)
