// The tiled quantized products: the tile table of every weight format the
// tiled kernels serve and their kernel lists, two kernels a format (need_check
// false and true). Each format's body is its own unit, mul-mat-q-<type>.cuh,
// so the instances compile in parallel; the common kernel is mul-mat-q.cuh.
#pragma once

#include "ggml-cuda/launch.h"
#include "ggml/ggml.h"

namespace ggml_cuda {

// A tile of mmq_y src0 rows by mmq_x src1 columns for a block of nwarps warps.
template <int x, int y, int warps> struct mmq_shape {
    static constexpr int mmq_x  = x;
    static constexpr int mmq_y  = y;
    static constexpr int nwarps = warps;
};

// The tiles of a format: from capability 7.0 on, and on 6.1 to 6.9.
template <ggml_type type> struct mmq_tiles;

} // namespace ggml_cuda

// A row per format: its name, its type and its two tile shapes (mmq_x, mmq_y,
// nwarps). The 7.0+ row tile is the row rounding of split weights, so that
// every device's share is whole tiles. A format joins with a row here, its
// unit mul-mat-q-<name>.cuh and that unit in ggml-cuda/CMakeLists.txt.
#define MUL_MAT_Q_TYPES(X)                                                                     \
    X(q4_0, GGML_TYPE_Q4_0, (64, 128, 4), (64, 64, 8))                                        \
    X(q4_1, GGML_TYPE_Q4_1, (64, 128, 4), (64, 64, 8))                                        \
    X(q5_0, GGML_TYPE_Q5_0, (128, 64, 4), (64, 64, 8))                                        \
    X(q5_1, GGML_TYPE_Q5_1, (128, 64, 4), (64, 64, 8))                                        \
    X(q8_0, GGML_TYPE_Q8_0, (128, 64, 4), (64, 64, 8))                                        \
    X(q2_K, GGML_TYPE_Q2_K, (64, 128, 4), (64, 64, 8))                                        \
    X(q3_K, GGML_TYPE_Q3_K, (128, 128, 4), (64, 64, 8))                                       \
    X(q4_K, GGML_TYPE_Q4_K, (64, 128, 4), (64, 64, 8))                                        \
    X(q5_K, GGML_TYPE_Q5_K, (64, 128, 4), (64, 64, 8))                                        \
    X(q6_K, GGML_TYPE_Q6_K, (64, 64, 4), (64, 64, 8))

#define MUL_MAT_Q_PARAMS                                                                       \
    (const void* vx, const void* vy, float* dst, int ncols_x, int nrows_x, int ncols_y,        \
     int nrows_y, int nrows_dst)
#define MUL_MAT_Q_ARGS (vx, vy, dst, ncols_x, nrows_x, ncols_y, nrows_y, nrows_dst)

// The two kernels of a format: mul_mat_<name> reads every row of its tiles,
// mul_mat_<name>_need_check keeps the loads of a partial last tile inside
// the slice.
#define MUL_MAT_Q_ROWS(X, name)                                                                \
    X(mul_mat_##name, (mul_mat_q<mmq_##name, false>), mmq_shared<mmq_##name>,                  \
      MUL_MAT_Q_PARAMS, MUL_MAT_Q_ARGS)                                                        \
    X(mul_mat_##name##_need_check, (mul_mat_q<mmq_##name, true>), mmq_shared<mmq_##name>,      \
      MUL_MAT_Q_PARAMS, MUL_MAT_Q_ARGS)

#define HOSTLM_MMQ_TILES(name, type, volta_shape, pascal_shape)                                \
    template <> struct mmq_tiles<type> {                                                       \
        using volta  = mmq_shape<HOSTLM_CUDA_UNPAREN volta_shape>;                             \
        using pascal = mmq_shape<HOSTLM_CUDA_UNPAREN pascal_shape>;                            \
    };
#define HOSTLM_MMQ_DECLARE(name, type, volta_shape, pascal_shape)                              \
    MUL_MAT_Q_ROWS(HOSTLM_CUDA_DECLARE_LAUNCHER, name)

namespace ggml_cuda {
MUL_MAT_Q_TYPES(HOSTLM_MMQ_TILES)
MUL_MAT_Q_TYPES(HOSTLM_MMQ_DECLARE)
} // namespace ggml_cuda

#undef HOSTLM_MMQ_TILES
#undef HOSTLM_MMQ_DECLARE
