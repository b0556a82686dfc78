// Tiled Q6_K products (kernels mul_mat_q6_K and mul_mat_q6_K_need_check).
// A step is one block: the x tile holds its codes merged with their high
// bits, less 32, a signed byte each in value order (word m holds values
// 4m .. 4m + 3; one spare word a row), its scale (one spare per 32 rows)
// and its 16 scales as stored (one spare word per 8 rows).
#pragma once

#include "mul-mat-q-k.cuh"

namespace ggml_cuda {

// Four codes 0..63, a byte each, less 32: the bytes' top bits keep the
// subtraction from borrowing across bytes.
__host__ __device__ inline int mmq_bytes_less_32(int codes) {
    return (int)((((uint32_t)codes | 0x80808080u) - 0x20202020u) ^ 0x80808080u);
}

// A dot takes four code words, a 32-value q8_1 block.
struct mmq_q6_K : mmq_traits_K<block_q6_K, GGML_TYPE_Q6_K, QI6_K, 2, 4> {

    using x_tile = mmq_x_tile_one_block<mmq_y, 2 * WARP_SIZE>; // a code a byte

    __host__ __device__ static mmq_dm scale_of(const block& b) { return {b.d, 0}; }

    template <class shape, bool need_check>
    __host__ __device__ static void load_x(const cuda_thread& t, x_tile& x, const void* vx, int row0,
                                           int nrows_x, int ib0, int blocks_per_row) {
        const auto block_of = [&](int i) -> const block& {
            return mmq_x_block<need_check, block>(vx, row0 + i, nrows_x, blocks_per_row, ib0);
        };
        // word tx of ql is in half f = tx / 16: quarter p = tx / 8 mod 2 of
        // it in the low nibbles, quarter p + 2 in the high ones, values
        // 4w .. 4w + 3 of each; the high bits 2q, 2q + 1 of quarter q are
        // in qh word 8f + w
        const int tx = (int)t.threadIdx.x;
        const int f  = tx / 16;
        const int p  = tx / 8 % 2;
        const int w  = tx % 8;
        for (int i = (int)t.threadIdx.y; i < shape::mmq_y; i += shape::nwarps) {
            const block& b  = block_of(i);
            const int    v  = load_word_a2(b.ql, tx);
            const int    qh = load_word_a2(b.qh, 8 * f + w);
            int*         codes = &x.qs[i * (2 * WARP_SIZE + 1) + 32 * f];
            codes[8 * p + w] =
                mmq_bytes_less_32((v & 0x0F0F0F0F) | (((qh >> (2 * p)) & 0x03030303) << 4));
            codes[8 * (p + 2) + w] =
                mmq_bytes_less_32(((v >> 4) & 0x0F0F0F0F) | (((qh >> (2 * p + 4)) & 0x03030303) << 4));
        }
        mmq_load_x_scales<mmq_q6_K, shape, need_check, mmq_dm, scale_of>(t, x.dm, vx, row0, nrows_x,
                                                                         ib0, blocks_per_row);
        mmq_for_entries<shape, 4>(t, [&](int i, int w4) {
            x.sc[mmq_scale_word_index(i, w4)] = load_word_a2((const uint8_t*)block_of(i).scales, w4);
        });
    }

    // Code words k .. k + 3 of the step (k a multiple of 4) are the merged
    // words 2k .. 2k + 7: q8_1 block k / 4 mod 4 of the y tile, scale groups
    // k / 2 and k / 2 + 1.
    __host__ __device__ static float dot(const x_tile& x, const int* y_qs, const mmq_ds* y_ds, int i,
                                         int k) {
        const int     yb = k / 4 % MMQ_Y_BLOCKS;
        const int*    v  = &x.qs[i * (2 * WARP_SIZE + 1) + 2 * k];
        const int*    u  = &y_qs[yb * QI8_1];
        const int8_t* sc = reinterpret_cast<const int8_t*>(&x.sc[mmq_scale_word_index(i, 0)]);
        int           sumi = 0;
        for (int g = 0; g < 2; ++g) {
            int dot = 0;
            for (int l = 4 * g; l < 4 * g + 4; ++l) dot = dot4_i8(v[l], u[l], dot);
            sumi += dot * sc[k / 2 + g];
        }
        return half_to_float(x.dm[mmq_scale_index<qi>(i, 0)].d) * half_to_float(y_ds[yb].d) * (float)sumi;
    }
};

} // namespace ggml_cuda

#define MUL_MAT_Q_Q6_K_KERNELS(X) MUL_MAT_Q_ROWS(X, q6_K)
