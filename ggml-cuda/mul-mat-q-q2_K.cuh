// Tiled Q2_K products (kernels mul_mat_q2_K and mul_mat_q2_K_need_check).
// A step is two blocks: the x tile holds their 2-bit code words as stored
// (one spare word a row), their (d, dmin) pairs (one spare every 16 rows)
// and their 16 scale bytes as stored (one spare word every 4 rows).
#pragma once

#include "mul-mat-q-k.cuh"

namespace ggml_cuda {

struct mmq_q2_K : mmq_traits_K<block_q2_K, GGML_TYPE_Q2_K, QI2_K, 4, 2> {
    static constexpr int blocks_per_step = WARP_SIZE / qi;
    static constexpr int scale_words     = 4 * blocks_per_step; // a row

    struct x_tile {
        int    qs[mmq_y * (WARP_SIZE + 1)];
        mmq_dm dm[mmq_y * blocks_per_step + mmq_y / qi];
        int    sc[mmq_y * scale_words + mmq_y / 4];
    };

    __host__ __device__ static mmq_dm scale_of(const block& b) { return {b.d, b.dmin}; }

    template <class shape, bool need_check>
    __host__ __device__ static void load_x(const cuda_thread& t, x_tile& x, const void* vx, int row0,
                                           int nrows_x, int ib0, int blocks_per_row) {
        mmq_load_x_words<mmq_q2_K, shape, need_check, true>(t, x.qs, vx, row0, nrows_x, ib0,
                                                            blocks_per_row);
        mmq_load_x_scales<mmq_q2_K, shape, need_check, mmq_dm, scale_of>(t, x.dm, vx, row0, nrows_x,
                                                                         ib0, blocks_per_row);
        mmq_for_entries<shape, scale_words>(t, [&](int i, int w) {
            const block& b =
                mmq_x_block<need_check, block>(vx, row0 + i, nrows_x, blocks_per_row, ib0 + w / 4);
            x.sc[i * scale_words + i / 4 + w] = load_word_a4(b.scales, w % 4);
        });
    }

    // Words k .. k + vdr - 1 of the step: block k / 16, half h = k / 8 mod 2,
    // values l = 4 (k mod 8) .. of each of its four bit pairs p, which are
    // q8_1 block p of the y tile, in scale group 8h + 2p + l / 16.
    __host__ __device__ static float dot(const x_tile& x, const int* y_qs, const mmq_ds* y_ds, int i,
                                         int k) {
        const int      kb = k / qi;
        const int      h  = k / 8 % 2;
        const int      w  = k % 8;
        const int*     v  = &x.qs[i * (WARP_SIZE + 1) + k];
        const uint8_t* sc = reinterpret_cast<const uint8_t*>(&x.sc[i * scale_words + i / 4 + 4 * kb]);
        float          sumf_d = 0.0f, sumf_m = 0.0f;
        for (int p = 0; p < 4; ++p) {
            const int* u    = &y_qs[p * QI8_1 + w];
            int        dot  = 0;
            int        sumq = 0;
            for (int l = 0; l < vdr; ++l) {
                dot  = dot4_i8((v[l] >> (2 * p)) & 0x03030303, u[l], dot);
                sumq = dot4_i8(bytes_of_ones, u[l], sumq);
            }
            const int   s  = sc[8 * h + 2 * p + w / 4];
            const float d8 = half_to_float(y_ds[p].d);
            sumf_d += d8 * (float)(dot * (s & 0xF));
            sumf_m += d8 * (float)(sumq * (s >> 4));
        }
        const mmq_dm dm = x.dm[mmq_scale_index<qi>(i, kb)];
        return half_to_float(dm.d) * sumf_d - half_to_float(dm.m) * sumf_m;
    }
};

} // namespace ggml_cuda

#define MUL_MAT_Q_Q2_K_KERNELS(X) MUL_MAT_Q_ROWS(X, q2_K)
