// The kernels of the v2 CUDA unit (unshuffled order): row dequantizers into
// floats, in blocks of 256 threads, and fused dequantize-and-multiply
// matrix-vector kernels, one block of 32 threads per weight row. Bodies in
// v2-dequantize.cuh.
#pragma once

#include "ggml-cuda/launch.h"

#define CUDA_DEQUANTIZE_BLOCK_SIZE 256
#define CUDA_DMMV_BLOCK_SIZE       32

namespace ggml_v2_cuda {

// The partial sums of a matrix-vector block, one per thread.
struct dmmv_partials {
    float sum[CUDA_DMMV_BLOCK_SIZE];
};

} // namespace ggml_v2_cuda

#define V2_DEQUANTIZE_ROW_PARAMS (const void* vx, float* y, int k)
#define V2_DEQUANTIZE_ROW_ARGS   (vx, y, k)
#define V2_DMMV_PARAMS           (const void* vx, const float* y, float* dst, int ncols)
#define V2_DMMV_ARGS             (vx, y, dst, ncols)

// Two rows per format: its dequantizer and its matrix-vector kernel, with
// the values one byte (qr 2) or one element pair (qr 1) gives and the
// decoder of that pair.
#define V2_DEQUANTIZE_FORMAT(X, name, qr, decode)                                            \
    X(dequantize_block_##name, (dequantize_block<32, qr, decode>), cuda_no_shared,           \
      V2_DEQUANTIZE_ROW_PARAMS, V2_DEQUANTIZE_ROW_ARGS)                                      \
    X(dequantize_mul_mat_vec_##name,                                                         \
      (dequantize_mul_mat_vec<CUDA_DMMV_BLOCK_SIZE, 32, qr, decode>), dmmv_partials,         \
      V2_DMMV_PARAMS, V2_DMMV_ARGS)

#define V2_DEQUANTIZE_KERNELS(X)                         \
    V2_DEQUANTIZE_FORMAT(X, q4_0, 2, dequantize_q4_0)    \
    V2_DEQUANTIZE_FORMAT(X, q4_1, 2, dequantize_q4_1)    \
    V2_DEQUANTIZE_FORMAT(X, q5_0, 2, dequantize_q5_0)    \
    V2_DEQUANTIZE_FORMAT(X, q5_1, 2, dequantize_q5_1)    \
    V2_DEQUANTIZE_FORMAT(X, q8_0, 1, dequantize_q8_0)    \
    V2_DEQUANTIZE_FORMAT(X, f16, 1, convert_f16)

namespace ggml_v2_cuda {
HOSTLM_CUDA_DECLARE_LAUNCHERS(V2_DEQUANTIZE_KERNELS)
}
