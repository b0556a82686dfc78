// What the tiled kernels of the 256-value formats share: their traits'
// constants, the loop over a tile's per-row entries, the x tile of the
// formats whose step is one block, and the unpacked scale words of Q4_K and
// Q5_K.
#pragma once

#include "mul-mat-q.cuh"

namespace ggml_cuda {

// What the traits of a 256-value format declare: its block and type, its
// code words, the y tiles of a step (qr) and the words one dot takes.
template <class block_t, ggml_type type_, int qi_, int qr_, int vdr_> struct mmq_traits_K {
    using block                     = block_t;
    static constexpr ggml_type type = type_;
    static constexpr int       qk   = QK_K;
    static constexpr int       qi   = qi_;
    static constexpr int       qr   = qr_;
    static constexpr int       vdr  = vdr_;
    static constexpr int       mmq_y = mmq_tiles<type_>::volta::mmq_y;
};

// fill(i, e) for entries e < per_row of every tile row i, the threads of the
// block taking them in turn.
template <class shape, int per_row, class F>
__host__ __device__ inline void mmq_for_entries(const cuda_thread& t, const F& fill) {
    for (int idx = (int)t.linear_id(); idx < shape::mmq_y * per_row; idx += WARP_SIZE * shape::nwarps) {
        fill(idx / per_row, idx % per_row);
    }
}

// The x tile of Q4_K, Q5_K and Q6_K, whose step is one block: code_words a
// row and one spare, the (d, dmin) pairs with one spare every 32 rows (as
// mmq_scale_index places them), 16 scale bytes a row with one spare word
// every 8 rows.
template <int mmq_y, int code_words> struct mmq_x_tile_one_block {
    int    qs[mmq_y * (code_words + 1)];
    mmq_dm dm[mmq_y + mmq_y / WARP_SIZE];
    int    sc[mmq_y * 4 + mmq_y / 8];
};

__host__ __device__ inline int mmq_scale_word_index(int i, int w) { return i * 4 + i / 8 + w; }

// Word w of the 16 unpacked scale bytes of a Q4_K or Q5_K block: bytes 0..7
// the sub-blocks' scales, 8..15 their minimums, six bits each.
__host__ __device__ inline int mmq_scale_word_q45_K(const uint8_t* scales, int w) {
    uint32_t word = 0;
    for (int b = 0; b < 4; ++b) {
        uint8_t sc, m;
        unpack_scale_min(4 * (w % 2) + b, scales, &sc, &m);
        word |= (uint32_t)(w < 2 ? sc : m) << (8 * b);
    }
    return (int)word;
}

// The (d, dmin) pairs and unpacked scale words of a Q4_K or Q5_K step.
template <class traits, class shape, bool need_check>
__host__ __device__ inline void mmq_load_x_scales_q45_K(const cuda_thread& t,
                                                        typename traits::x_tile& x, const void* vx,
                                                        int row0, int nrows_x, int ib0,
                                                        int blocks_per_row) {
    mmq_load_x_scales<traits, shape, need_check, mmq_dm, traits::scale_of>(t, x.dm, vx, row0, nrows_x,
                                                                           ib0, blocks_per_row);
    mmq_for_entries<shape, 4>(t, [&](int i, int w) {
        const auto& b = mmq_x_block<need_check, typename traits::block>(vx, row0 + i, nrows_x,
                                                                        blocks_per_row, ib0);
        x.sc[mmq_scale_word_index(i, w)] = mmq_scale_word_q45_K(b.scales, w);
    });
}

} // namespace ggml_cuda
