// Tiled Q4_K products (kernels mul_mat_q4_K and mul_mat_q4_K_need_check).
// A step is one block: the x tile holds its nibble words as stored (one
// spare word a row), its (d, dmin) (one spare per 32 rows) and its scales
// and minimums unpacked, a byte each (one spare word per 8 rows).
#pragma once

#include "mul-mat-q-k.cuh"

namespace ggml_cuda {

// A dot takes eight code words, a 64-value chunk.
struct mmq_q4_K : mmq_traits_K<block_q4_K, GGML_TYPE_Q4_K, QI4_K, 2, 8> {

    using x_tile = mmq_x_tile_one_block<mmq_y, WARP_SIZE>;

    __host__ __device__ static mmq_dm scale_of(const block& b) { return {b.d, b.dmin}; }

    template <class shape, bool need_check>
    __host__ __device__ static void load_x(const cuda_thread& t, x_tile& x, const void* vx, int row0,
                                           int nrows_x, int ib0, int blocks_per_row) {
        mmq_load_x_words<mmq_q4_K, shape, need_check, true>(t, x.qs, vx, row0, nrows_x, ib0,
                                                            blocks_per_row);
        mmq_load_x_scales_q45_K<mmq_q4_K, shape, need_check>(t, x, vx, row0, nrows_x, ib0,
                                                             blocks_per_row);
    }

    // Words k .. k + 7 (k a multiple of 8) are chunk c = k / 8: its low
    // nibbles sub-block 2c, q8_1 block 2 (c mod 2) of the y tile, its high
    // nibbles sub-block 2c + 1, the next q8_1 block.
    __host__ __device__ static float dot(const x_tile& x, const int* y_qs, const mmq_ds* y_ds, int i,
                                         int k) {
        const int      c  = k / 8;
        const int*     v  = &x.qs[i * (WARP_SIZE + 1) + k];
        const uint8_t* sc = reinterpret_cast<const uint8_t*>(&x.sc[mmq_scale_word_index(i, 0)]);
        float          sumf_d = 0.0f, sumf_m = 0.0f;
        for (int n = 0; n < 2; ++n) {
            const int  yb   = 2 * (c % 2) + n;
            const int* u    = &y_qs[yb * QI8_1];
            int        dot  = 0;
            int        sumq = 0;
            for (int l = 0; l < vdr; ++l) {
                dot  = dot4_i8((v[l] >> (4 * n)) & 0x0F0F0F0F, u[l], dot);
                sumq = dot4_i8(bytes_of_ones, u[l], sumq);
            }
            const float d8 = half_to_float(y_ds[yb].d);
            sumf_d += d8 * (float)(dot * sc[2 * c + n]);
            sumf_m += d8 * (float)(sumq * sc[8 + 2 * c + n]);
        }
        const mmq_dm dm = x.dm[mmq_scale_index<qi>(i, 0)];
        return half_to_float(dm.d) * sumf_d - half_to_float(dm.m) * sumf_m;
    }
};

} // namespace ggml_cuda

#define MUL_MAT_Q_Q4_K_KERNELS(X) MUL_MAT_Q_ROWS(X, q4_K)
