// Tiled Q3_K products (kernels mul_mat_q3_K and mul_mat_q3_K_need_check).
// A step is two blocks: the x tile holds their low code bits as stored (one
// spare word a row), their scales (one spare every 16 rows), their high bits
// as stored (one spare word every 2 rows) and their 16 scales unpacked, less
// 32, a signed byte each (one spare word every 4 rows).
#pragma once

#include "mul-mat-q-k.cuh"

namespace ggml_cuda {

// One code word a dot: a thread's 128 sums leave no registers for more.
struct mmq_q3_K : mmq_traits_K<block_q3_K, GGML_TYPE_Q3_K, QI3_K, 4, 1> {
    static constexpr int blocks_per_step = WARP_SIZE / qi;
    static constexpr int high_words      = 8 * blocks_per_step; // a row
    static constexpr int scale_words     = 4 * blocks_per_step;

    struct x_tile {
        int    qs[mmq_y * (WARP_SIZE + 1)];
        mmq_dm dm[mmq_y * blocks_per_step + mmq_y / qi];
        int    qh[mmq_y * high_words + mmq_y / 2];
        int    sc[mmq_y * scale_words + mmq_y / 4];
    };

    __host__ __device__ static mmq_dm scale_of(const block& b) { return {b.d, 0}; }

    template <class shape, bool need_check>
    __host__ __device__ static void load_x(const cuda_thread& t, x_tile& x, const void* vx, int row0,
                                           int nrows_x, int ib0, int blocks_per_row) {
        const auto block_of = [&](int i, int kb) -> const block& {
            return mmq_x_block<need_check, block>(vx, row0 + i, nrows_x, blocks_per_row, ib0 + kb);
        };
        mmq_load_x_words<mmq_q3_K, shape, need_check, false>(t, x.qs, vx, row0, nrows_x, ib0,
                                                             blocks_per_row);
        mmq_load_x_scales<mmq_q3_K, shape, need_check, mmq_dm, scale_of>(t, x.dm, vx, row0, nrows_x,
                                                                         ib0, blocks_per_row);
        mmq_for_entries<shape, high_words>(t, [&](int i, int w) {
            x.qh[i * high_words + i / 2 + w] = load_word_a2(block_of(i, w / 8).hmask, w % 8);
        });
        mmq_for_entries<shape, scale_words>(t, [&](int i, int w) {
            const block& b    = block_of(i, w / 4);
            uint32_t     word = 0;
            for (int s = 0; s < 4; ++s) {
                const int sc = unpack_scale_q3_K(b.scales, 4 * (w % 4) + s) - 32;
                word |= (uint32_t)(uint8_t)sc << (8 * s);
            }
            x.sc[i * scale_words + i / 4 + w] = (int)word;
        });
    }

    // Words k .. k + vdr - 1 of the step, walked as Q2_K's: the code of bit
    // pair p is its low bits plus 4 × bit 4h + p of the high-bit bytes of
    // the same values, less 4.
    __host__ __device__ static float dot(const x_tile& x, const int* y_qs, const mmq_ds* y_ds, int i,
                                         int k) {
        const int     kb = k / qi;
        const int     h  = k / 8 % 2;
        const int     w  = k % 8;
        const int*    v  = &x.qs[i * (WARP_SIZE + 1) + k];
        const int*    vh = &x.qh[i * high_words + i / 2 + 8 * kb + w];
        const int8_t* sc = reinterpret_cast<const int8_t*>(&x.sc[i * scale_words + i / 4 + 4 * kb]);
        float         sumf = 0.0f;
        for (int p = 0; p < 4; ++p) {
            const int* u    = &y_qs[p * QI8_1 + w];
            int        dot  = 0;
            int        sumq = 0;
            for (int l = 0; l < vdr; ++l) {
                const int code = ((v[l] >> (2 * p)) & 0x03030303) |
                                 (((vh[l] >> (4 * h + p)) & bytes_of_ones) << 2);
                dot  = dot4_i8(code, u[l], dot);
                sumq = dot4_i8(bytes_of_ones, u[l], sumq);
            }
            sumf += half_to_float(y_ds[p].d) * (float)((dot - 4 * sumq) * sc[8 * h + 2 * p + w / 4]);
        }
        return half_to_float(x.dm[mmq_scale_index<qi>(i, kb)].d) * sumf;
    }
};

} // namespace ggml_cuda

#define MUL_MAT_Q_Q3_K_KERNELS(X) MUL_MAT_Q_ROWS(X, q3_K)
