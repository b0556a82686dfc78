// The tiled quantized product, common to every weight format: thread block
// (bx, by) computes src0 rows [bx mmq_y, +mmq_y) times q8_1 columns
// [by mmq_x, +mmq_x). The k dimension goes in steps of WARP_SIZE / qi src0
// blocks (qr × 128 values); each step loads the x tile, then per 128 values
// the y tile, and accumulates integer dots into per-thread sums. A format
// brings a traits struct (mul-mat-q-<type>.cuh):
//
//   type, block, qk, qi, qr, vdr
//                             its type and block record, the block's values
//                             and code words, the values of a code word / 4
//                             (the y tiles of a step), and the words one dot
//                             takes
//   x_tile                    the x side of the shared tiles, for the 7.0+
//                             row tile (the 6.1 tiles are no larger)
//   load_x<shape, need_check>(t, x, vx, row0, nrows_x, ib0, blocks_per_row)
//                             fills rows 0 .. mmq_y - 1 of the x tile from
//                             blocks ib0 .. ib0 + WARP_SIZE / qi - 1 of src0
//                             rows row0 + i (clamped below nrows_x when
//                             need_check)
//   dot(x, y_qs, y_ds, i, k)  the partial product of x-tile row i, code words
//                             k .. k + vdr - 1 of the step, with one column's
//                             y tile (128 values: 32 words, 4 scale pairs);
//                             the values of word k are at y word
//                             (their position in the step mod 128) / 4
//
// The phases are bodies over the shared block; the barriers are all in
// mul_mat_q_tiles. The 32-value formats build on mmq_traits_32 below.
#pragma once

#include "mul-mat-q-kernels.h"
#include "vec-dot-q8_1.cuh"

#include <cstdint>

// Loops over a thread's sums, unrolled on a device so that the sums stay in
// registers.
#ifdef __CUDA_ARCH__
#define MMQ_UNROLL _Pragma("unroll")
#else
#define MMQ_UNROLL
#endif

namespace ggml_cuda {

// d and s of a q8_1 block, as the y tile keeps them.
struct mmq_ds {
    ggml_fp16_t d, s;
};

// The scale and minimum (or offset) pair of a weight block, as x tiles keep it.
struct mmq_dm {
    ggml_fp16_t d, m;
};

// Values of one y tile, a column's part of one step's 128 values.
constexpr int MMQ_Y_VALUES = WARP_SIZE * 4;
constexpr int MMQ_Y_BLOCKS = WARP_SIZE / QI8_1;

// The static shared block of a format's kernels, laid out for its 7.0+ tiles.
template <class traits> struct mmq_shared {
    using tiles = mmq_tiles<traits::type>;
    static_assert(tiles::pascal::mmq_x <= tiles::volta::mmq_x &&
                      tiles::pascal::mmq_y <= tiles::volta::mmq_y,
                  "the 6.1 tiles fit the 7.0+ ones");
    typename traits::x_tile x;
    int                     y_qs[tiles::volta::mmq_x * WARP_SIZE];
    mmq_ds                  y_ds[tiles::volta::mmq_x * MMQ_Y_BLOCKS];
};

struct mmq_args {
    const void* vx;
    const void* vy;
    float*      dst;
    int         ncols_x, nrows_x, ncols_y, nrows_y, nrows_dst;
};

// The src0 row a tile row loads: the need_check kernels stay inside the slice.
template <bool need_check> __host__ __device__ inline int mmq_x_row(int row, int nrows_x) {
    return need_check && row >= nrows_x ? nrows_x - 1 : row;
}

// Block ib of src0 row `row` of the slice, as tile row loads read it.
template <bool need_check, class block_t>
__host__ __device__ inline const block_t& mmq_x_block(const void* vx, int row, int nrows_x,
                                                      int blocks_per_row, int ib) {
    const int64_t r = mmq_x_row<need_check>(row, nrows_x);
    return static_cast<const block_t*>(vx)[r * blocks_per_row + ib];
}

// Where the x tile keeps the scale of block kb of row i: a row's blocks of
// the step together, one spare entry every qi rows.
template <int qi> __host__ __device__ inline int mmq_scale_index(int i, int kb) {
    return i * (WARP_SIZE / qi) + i / qi + kb;
}

// Fills the x tile's scales of the step's blocks, one a block.
template <class traits, class shape, bool need_check, class T,
          T (*scale_of)(const typename traits::block&)>
__host__ __device__ inline void mmq_load_x_scales(const cuda_thread& t, T* scales, const void* vx,
                                                  int row0, int nrows_x, int ib0,
                                                  int blocks_per_row) {
    constexpr int blocks_per_step = WARP_SIZE / traits::qi;
    for (int idx = (int)t.linear_id(); idx < shape::mmq_y * blocks_per_step;
         idx += WARP_SIZE * shape::nwarps) {
        const int i  = idx / blocks_per_step;
        const int kb = idx % blocks_per_step;
        scales[mmq_scale_index<traits::qi>(i, kb)] =
            scale_of(mmq_x_block<need_check, typename traits::block>(vx, row0 + i, nrows_x,
                                                                     blocks_per_row, ib0 + kb));
    }
}

// The code words of Q5_0 and Q5_1 tiles: each word of a block's nibbles
// with its fifth bits as two words of 5-bit codes, a code a byte, so that a
// block's eight words hold its values in order (2 × WARP_SIZE + 1 words a
// row). Q5_1's codes are 4-byte aligned, Q5_0's only 2-byte.
template <class traits, class shape, bool need_check, bool aligned4>
__host__ __device__ inline void mmq_load_x_5bit_codes(const cuda_thread& t, int* qs, const void* vx,
                                                      int row0, int nrows_x, int ib0,
                                                      int blocks_per_row) {
    using block  = typename traits::block;
    const int tx = (int)t.threadIdx.x;
    const int kb = tx / traits::qi;
    const int w  = tx % traits::qi;
    for (int i = (int)t.threadIdx.y; i < shape::mmq_y; i += shape::nwarps) {
        const block& b =
            mmq_x_block<need_check, block>(vx, row0 + i, nrows_x, blocks_per_row, ib0 + kb);
        const int v = aligned4 ? load_word_a4(b.qs, w) : load_word_a2(b.qs, w);
        int       lo, hi;
        merge_fifth_bits(v, ggml_quant_load_qh(b.qh), w, lo, hi);
        int* row = qs + i * (2 * WARP_SIZE + 1) + kb * 2 * traits::qi;
        row[w]              = lo;
        row[w + traits::qi] = hi;
    }
}

// The code words of Q4_0, Q4_1 and Q8_0 tiles as the blocks hold them
// (WARP_SIZE + 1 words a row). Q4_1's codes are 4-byte aligned, the others'
// only 2-byte.
template <class traits, class shape, bool need_check, bool aligned4>
__host__ __device__ inline void mmq_load_x_words(const cuda_thread& t, int* qs, const void* vx,
                                                 int row0, int nrows_x, int ib0,
                                                 int blocks_per_row) {
    using block  = typename traits::block;
    const int tx = (int)t.threadIdx.x;
    for (int i = (int)t.threadIdx.y; i < shape::mmq_y; i += shape::nwarps) {
        const block&   b = mmq_x_block<need_check, block>(vx, row0 + i, nrows_x, blocks_per_row,
                                                         ib0 + tx / traits::qi);
        const uint8_t* q = (const uint8_t*)b.qs;
        const int      w = tx % traits::qi;
        qs[i * (WARP_SIZE + 1) + tx] = aligned4 ? load_word_a4(q, w) : load_word_a2(q, w);
    }
}

// What the 32-value formats share: a step of WARP_SIZE / qi blocks, a whole
// block a dot, x tiles of code rows (merged 5-bit codes take two words for
// one) and one scale (a float, or a (d, m) pair) a block. The format
// (`derived`) brings scale_of(block) and dot.
template <class derived, class block_t, ggml_type type_, int qi_, int qr_, class scale_t,
          bool five_bits, bool aligned4>
struct mmq_traits_32 {
    using block                     = block_t;
    static constexpr ggml_type type = type_;
    static constexpr int       qk   = 32;
    static constexpr int       qi   = qi_;
    static constexpr int       qr   = qr_;
    static constexpr int       vdr  = qi_;
    static constexpr int       mmq_y = mmq_tiles<type_>::volta::mmq_y;
    // code words of a tile row, one spare, and of one block in it
    static constexpr int row_words   = (five_bits ? 2 : 1) * WARP_SIZE + 1;
    static constexpr int block_words = (row_words - 1) / (WARP_SIZE / qi_);

    struct x_tile {
        int     qs[mmq_y * row_words];
        scale_t scales[mmq_y * (WARP_SIZE / qi_) + mmq_y / qi_];
    };

    template <class shape, bool need_check>
    __host__ __device__ static void load_x(const cuda_thread& t, x_tile& x, const void* vx, int row0,
                                           int nrows_x, int ib0, int blocks_per_row) {
        if constexpr (five_bits) {
            mmq_load_x_5bit_codes<derived, shape, need_check, aligned4>(t, x.qs, vx, row0, nrows_x,
                                                                        ib0, blocks_per_row);
        } else {
            mmq_load_x_words<derived, shape, need_check, aligned4>(t, x.qs, vx, row0, nrows_x, ib0,
                                                                   blocks_per_row);
        }
        mmq_load_x_scales<derived, shape, need_check, scale_t, derived::scale_of>(
            t, x.scales, vx, row0, nrows_x, ib0, blocks_per_row);
    }

    // Block k / qi of the step for x words k .. k + qi - 1: its first code
    // word in row i, its scale, and its q8_1 block in the y tile.
    __host__ __device__ static const int* codes(const x_tile& x, int i, int k) {
        return &x.qs[i * row_words + k / qi_ * block_words];
    }
    __host__ __device__ static const scale_t& scale(const x_tile& x, int i, int k) {
        return x.scales[mmq_scale_index<qi_>(i, k / qi_)];
    }
    __host__ __device__ static int y_block(int k) { return k / qi_ % MMQ_Y_BLOCKS; }
};

template <class traits, class shape, bool need_check>
__host__ __device__ inline void mmq_load_x_phase(const cuda_thread& t, mmq_shared<traits>& sh,
                                                 const mmq_args& a, int ib0) {
    traits::template load_x<shape, need_check>(t, sh.x, a.vx, (int)t.blockIdx.x * shape::mmq_y,
                                               a.nrows_x, ib0, a.ncols_x / traits::qk);
}

// The y tile of values [ir 128, +128) of the step at src0 block ib0. Columns
// at or beyond ncols_y read the last column: their sums are never stored.
template <class traits, class shape>
__host__ __device__ inline void mmq_load_y_phase(const cuda_thread& t, mmq_shared<traits>& sh,
                                                 const mmq_args& a, int ib0, int ir) {
    const block_q8_1* y              = static_cast<const block_q8_1*>(a.vy);
    const int         blocks_per_col = a.nrows_y / QK8_1;
    const int         col0           = (int)t.blockIdx.y * shape::mmq_x;
    const int         first_block    = ib0 * (traits::qk / QK8_1) + ir * MMQ_Y_BLOCKS;
    const int         tx             = (int)t.threadIdx.x;
    for (int j = (int)t.threadIdx.y; j < shape::mmq_x; j += shape::nwarps) {
        const int         col = col0 + j < a.ncols_y ? col0 + j : a.ncols_y - 1;
        const block_q8_1& b   = y[(int64_t)col * blocks_per_col + first_block + tx / QI8_1];
        sh.y_qs[j * WARP_SIZE + tx] = load_word_a4(b.qs, tx % QI8_1);
    }
    constexpr int n = shape::mmq_x * MMQ_Y_BLOCKS;
    for (int idx = (int)t.linear_id(); idx < n; idx += WARP_SIZE * shape::nwarps) {
        const int         j   = idx / MMQ_Y_BLOCKS;
        const int         col = col0 + j < a.ncols_y ? col0 + j : a.ncols_y - 1;
        const block_q8_1& b   = y[(int64_t)col * blocks_per_col + first_block + idx % MMQ_Y_BLOCKS];
        sh.y_ds[idx]          = {b.d, b.s};
    }
}

// Rows tx + 32 ii and columns ty + nwarps jj of the tile are this thread's.
template <class shape>
using mmq_sums = float[shape::mmq_y / WARP_SIZE][shape::mmq_x / shape::nwarps];

template <class traits, class shape>
__host__ __device__ inline void mmq_accumulate_phase(const cuda_thread& t,
                                                     const mmq_shared<traits>& sh, int ir,
                                                     mmq_sums<shape>& sum) {
    constexpr int words = WARP_SIZE / traits::qr; // code words of x per 128 values
    MMQ_UNROLL
    for (int jj = 0; jj < shape::mmq_x / shape::nwarps; ++jj) {
        const int j = jj * shape::nwarps + (int)t.threadIdx.y;
        MMQ_UNROLL
        for (int ii = 0; ii < shape::mmq_y / WARP_SIZE; ++ii) {
            const int i = ii * WARP_SIZE + (int)t.threadIdx.x;
            for (int k = ir * words; k < (ir + 1) * words; k += traits::vdr) {
                sum[ii][jj] +=
                    traits::dot(sh.x, &sh.y_qs[j * WARP_SIZE], &sh.y_ds[j * MMQ_Y_BLOCKS], i, k);
            }
        }
    }
}

// dst column-major with column stride nrows_dst; nothing at or beyond
// nrows_x rows or ncols_y columns.
template <class shape>
__host__ __device__ inline void mmq_store_phase(const cuda_thread& t, const mmq_args& a,
                                                const mmq_sums<shape>& sum) {
    const int row0 = (int)t.blockIdx.x * shape::mmq_y;
    const int col0 = (int)t.blockIdx.y * shape::mmq_x;
    MMQ_UNROLL
    for (int jj = 0; jj < shape::mmq_x / shape::nwarps; ++jj) {
        const int col = col0 + jj * shape::nwarps + (int)t.threadIdx.y;
        if (col >= a.ncols_y) return;
        MMQ_UNROLL
        for (int ii = 0; ii < shape::mmq_y / WARP_SIZE; ++ii) {
            const int row = row0 + ii * WARP_SIZE + (int)t.threadIdx.x;
            if (row >= a.nrows_x) continue;
            a.dst[(int64_t)col * a.nrows_dst + row] = sum[ii][jj];
        }
    }
}

template <class traits, class shape, bool need_check>
__host__ __device__ inline void mul_mat_q_tiles(const cuda_thread& t, const mmq_args& a) {
    static_assert(traits::qr * MMQ_Y_VALUES == WARP_SIZE / traits::qi * traits::qk,
                  "a step's values are qr y tiles");
    mmq_shared<traits>& sh = t.shared_as<mmq_shared<traits>>();
    mmq_sums<shape>     sum = {};
    const int           blocks_per_row = a.ncols_x / traits::qk;
    for (int ib0 = 0; ib0 < blocks_per_row; ib0 += WARP_SIZE / traits::qi) {
        mmq_load_x_phase<traits, shape, need_check>(t, sh, a, ib0);
        for (int ir = 0; ir < traits::qr; ++ir) {
            mmq_load_y_phase<traits, shape>(t, sh, a, ib0, ir);
            t.sync();
            mmq_accumulate_phase<traits, shape>(t, sh, ir, sum);
            t.sync();
        }
    }
    mmq_store_phase<shape>(t, a, sum);
}

// The kernel body: on a device the tiles of the capability it is compiled
// for; in the host walker the tiles the host chose, told by the warps.
template <class traits, bool need_check>
__host__ __device__ inline void mul_mat_q(const cuda_thread& t, const void* vx, const void* vy,
                                          float* dst, int ncols_x, int nrows_x, int ncols_y,
                                          int nrows_y, int nrows_dst) {
    using tiles = mmq_tiles<traits::type>;
    const mmq_args a{vx, vy, dst, ncols_x, nrows_x, ncols_y, nrows_y, nrows_dst};
#ifdef __CUDA_ARCH__
#if __CUDA_ARCH__ >= 700
    mul_mat_q_tiles<traits, typename tiles::volta, need_check>(t, a);
#else
    mul_mat_q_tiles<traits, typename tiles::pascal, need_check>(t, a);
#endif
#else
    static_assert(tiles::volta::nwarps != tiles::pascal::nwarps, "the warps tell the tiles");
    if (t.blockDim.y == (unsigned)tiles::pascal::nwarps) {
        mul_mat_q_tiles<traits, typename tiles::pascal, need_check>(t, a);
    } else {
        mul_mat_q_tiles<traits, typename tiles::volta, need_check>(t, a);
    }
#endif
}

} // namespace ggml_cuda
