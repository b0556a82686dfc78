// The rotary embedding kernels' list: rope (pairs of neighbours) and
// rope_neox (pairs half a row apart), for float and half rows, with and
// without a position array. Bodies in rope.cuh.
#pragma once

#include "ggml-cuda/launch.h"
#include "ggml.h"

#include <cstdint>

namespace ggml_cuda {

// The YaRN correction range [v[0], v[1]] in dimensions; v[2] and v[3] unused.
struct rope_corr_dims {
    float v[4];
};

} // namespace ggml_cuda

// Row blockIdx.x of ncols values; its position is pos[row / p_delta_rows]
// (the row's index in dimension 2), or that index itself without an array.
// n_dims sets the angle's exponent as on the CPU.
#define ROPE_PARAMS(T)                                                                         \
    (const T* x, T* dst, int ncols, int n_dims, const int32_t* pos, float freq_scale,          \
     int p_delta_rows, float freq_base, float ext_factor, float attn_factor,                   \
     rope_corr_dims corr_dims)
#define ROPE_ARGS                                                                              \
    (x, dst, ncols, n_dims, pos, freq_scale, p_delta_rows, freq_base, ext_factor, attn_factor, \
     corr_dims)

#define ROPE_KERNELS(X)                                                                         \
    X(rope_f32, (rope<float, false>), cuda_no_shared, ROPE_PARAMS(float), ROPE_ARGS)            \
    X(rope_f32_pos, (rope<float, true>), cuda_no_shared, ROPE_PARAMS(float), ROPE_ARGS)         \
    X(rope_f16, (rope<ggml_fp16_t, false>), cuda_no_shared, ROPE_PARAMS(ggml_fp16_t), ROPE_ARGS) \
    X(rope_f16_pos, (rope<ggml_fp16_t, true>), cuda_no_shared, ROPE_PARAMS(ggml_fp16_t),         \
      ROPE_ARGS)                                                                                \
    X(rope_neox_f32, (rope_neox<float, false>), cuda_no_shared, ROPE_PARAMS(float), ROPE_ARGS)  \
    X(rope_neox_f32_pos, (rope_neox<float, true>), cuda_no_shared, ROPE_PARAMS(float),          \
      ROPE_ARGS)                                                                                \
    X(rope_neox_f16, (rope_neox<ggml_fp16_t, false>), cuda_no_shared, ROPE_PARAMS(ggml_fp16_t), \
      ROPE_ARGS)                                                                                \
    X(rope_neox_f16_pos, (rope_neox<ggml_fp16_t, true>), cuda_no_shared,                        \
      ROPE_PARAMS(ggml_fp16_t), ROPE_ARGS)

// Threads per block; each rotates one pair, so a block covers 512 values.
#define CUDA_ROPE_BLOCK_SIZE 256

namespace ggml_cuda {
HOSTLM_CUDA_DECLARE_LAUNCHERS(ROPE_KERNELS)
}
