// Tiled Q5_K products (kernels mul_mat_q5_K and mul_mat_q5_K_need_check).
// A step is one block: the x tile holds its codes merged with their fifth
// bits, a byte each in value order (word m holds values 4m .. 4m + 3; one
// spare word a row), and (d, dmin) and the unpacked scales as Q4_K does.
#pragma once

#include "mul-mat-q-k.cuh"

namespace ggml_cuda {

// A dot takes four code words, a 32-value sub-block.
struct mmq_q5_K : mmq_traits_K<block_q5_K, GGML_TYPE_Q5_K, QI5_K, 2, 4> {

    using x_tile = mmq_x_tile_one_block<mmq_y, 2 * WARP_SIZE>; // a code a byte

    __host__ __device__ static mmq_dm scale_of(const block& b) { return {b.d, b.dmin}; }

    template <class shape, bool need_check>
    __host__ __device__ static void load_x(const cuda_thread& t, x_tile& x, const void* vx, int row0,
                                           int nrows_x, int ib0, int blocks_per_row) {
        // word tx of qs is chunk c = tx / 8: values 64c + 4w .. in its low
        // nibbles, 64c + 32 + 4w .. in its high ones, their fifth bits 2c
        // and 2c + 1 of qh word w
        const int tx = (int)t.threadIdx.x;
        const int c  = tx / 8;
        const int w  = tx % 8;
        for (int i = (int)t.threadIdx.y; i < shape::mmq_y; i += shape::nwarps) {
            const block& b  = mmq_x_block<need_check, block>(vx, row0 + i, nrows_x, blocks_per_row, ib0);
            const int    v  = load_word_a4(b.qs, tx);
            const int    qh = load_word_a4(b.qh, w);
            int*         codes = &x.qs[i * (2 * WARP_SIZE + 1)];
            codes[16 * c + w]     = (v & 0x0F0F0F0F) | (((qh >> (2 * c)) & bytes_of_ones) << 4);
            codes[16 * c + 8 + w] = ((v >> 4) & 0x0F0F0F0F) | (((qh >> (2 * c + 1)) & bytes_of_ones) << 4);
        }
        mmq_load_x_scales_q45_K<mmq_q5_K, shape, need_check>(t, x, vx, row0, nrows_x, ib0,
                                                             blocks_per_row);
    }

    // Code words k .. k + 3 of the step (k a multiple of 4) are the merged
    // words 2k .. 2k + 7: sub-block k / 4, q8_1 block k / 4 mod 4 of the y
    // tile.
    __host__ __device__ static float dot(const x_tile& x, const int* y_qs, const mmq_ds* y_ds, int i,
                                         int k) {
        const int      s    = k / 4;
        const int      yb   = s % MMQ_Y_BLOCKS;
        const int*     v    = &x.qs[i * (2 * WARP_SIZE + 1) + 2 * k];
        const int*     u    = &y_qs[yb * QI8_1];
        const uint8_t* sc   = reinterpret_cast<const uint8_t*>(&x.sc[mmq_scale_word_index(i, 0)]);
        int            dot  = 0;
        int            sumq = 0;
        for (int l = 0; l < 2 * vdr; ++l) {
            dot  = dot4_i8(v[l], u[l], dot);
            sumq = dot4_i8(bytes_of_ones, u[l], sumq);
        }
        const mmq_dm dm = x.dm[mmq_scale_index<qi>(i, 0)];
        const float  d8 = half_to_float(y_ds[yb].d);
        return d8 * (half_to_float(dm.d) * (float)(dot * sc[s]) -
                     half_to_float(dm.m) * (float)(sumq * sc[8 + s]));
    }
};

} // namespace ggml_cuda

#define MUL_MAT_Q_Q5_K_KERNELS(X) MUL_MAT_Q_ROWS(X, q5_K)
