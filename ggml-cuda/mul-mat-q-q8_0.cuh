// Tiled Q8_0 products (kernels mul_mat_q8_0 and mul_mat_q8_0_need_check).
// The x tile holds a step's four blocks a row as 32 code words, one spare
// word a row, and their scales as floats, one spare every eight rows.
#pragma once

#include "mul-mat-q.cuh"

namespace ggml_cuda {

struct mmq_q8_0 {
    using block                     = block_q8_0;
    static constexpr ggml_type type = GGML_TYPE_Q8_0;
    static constexpr int       qk   = QK8_0;
    static constexpr int       qi   = QI8_0;
    static constexpr int       qr   = 1;
    static constexpr int       vdr  = QI8_0; // a whole block a dot
    static constexpr int       mmq_y = mmq_tiles<type>::volta::mmq_y;

    struct x_tile {
        int   qs[mmq_y * (WARP_SIZE + 1)];
        float d[mmq_y * (WARP_SIZE / qi) + mmq_y / qi];
    };

    __host__ __device__ static float d_of(const block& b) { return half_to_float(b.d); }

    template <class shape, bool need_check>
    __host__ __device__ static void load_x(const cuda_thread& t, x_tile& x, const void* vx, int row0,
                                           int nrows_x, int ib0, int blocks_per_row) {
        const int tx = (int)t.threadIdx.x;
        for (int i = (int)t.threadIdx.y; i < shape::mmq_y; i += shape::nwarps) {
            const block& b =
                mmq_x_block<need_check, block>(vx, row0 + i, nrows_x, blocks_per_row, ib0 + tx / qi);
            x.qs[i * (WARP_SIZE + 1) + tx] = load_word_a2((const uint8_t*)b.qs, tx % qi);
        }
        mmq_load_x_scales<mmq_q8_0, shape, need_check, float, d_of>(t, x.d, vx, row0, nrows_x, ib0,
                                                                    blocks_per_row);
    }

    // Words k .. k + 7 are block k / 8 of the step, q8_1 block k / 8 of the
    // y tile.
    __host__ __device__ static float dot(const x_tile& x, const int* y_qs, const mmq_ds* y_ds, int i,
                                         int k) {
        const int kb = k / qi;
        return vec_dot_q8_0_q8_1_impl<vdr>(&x.qs[i * (WARP_SIZE + 1) + k], y_qs + kb * QI8_1,
                                           x.d[mmq_scale_index<qi>(i, kb)],
                                           half_to_float(y_ds[kb].d));
    }
};

} // namespace ggml_cuda

#define MUL_MAT_Q_Q8_0_KERNELS(X) MUL_MAT_Q_ROWS(X, q8_0)
