// The copy kernels' list: element copies between two layouts (cpy_f32_f16
// with its element copier) and row gathering by index (k_get_rows with the
// decoder of the table's type). Bodies in copy.cuh.
#pragma once

#include "ggml-cuda/launch.h"

// cpy_f32_f16: one thread per element, in logical order on both sides; byte
// strides of the source (nb00 .. nb02) and of the destination (nb10 .. nb12).
#define CPY_F32_F16_PARAMS                                                                  \
    (const char* cx, char* cdst, int ne, int ne00, int ne01, int nb00, int nb01, int nb02,  \
     int ne10, int ne11, int nb10, int nb11, int nb12)
#define CPY_F32_F16_ARGS (cx, cdst, ne, ne00, ne01, nb00, nb01, nb02, ne10, ne11, nb10, nb11, nb12)

// k_get_rows: output row blockIdx.y is table row y[blockIdx.y] as floats, two
// values per thread; an index outside the table's nrows_x rows gives zeros.
#define K_GET_ROWS_PARAMS (const void* x, const int* y, float* dst, int ncols, int nrows_x)
#define K_GET_ROWS_ARGS   (x, y, dst, ncols, nrows_x)

#define COPY_KERNELS(X)                                                                            \
    X(cpy_f32_f16_f32, (cpy_f32_f16<cpy_1_f32_f32>), cuda_no_shared, CPY_F32_F16_PARAMS,            \
      CPY_F32_F16_ARGS)                                                                            \
    X(cpy_f32_f16_f16, (cpy_f32_f16<cpy_1_f32_f16>), cuda_no_shared, CPY_F32_F16_PARAMS,            \
      CPY_F32_F16_ARGS)                                                                            \
    X(k_get_rows_f32, (k_get_rows<1, 1, convert_f32>), cuda_no_shared, K_GET_ROWS_PARAMS,           \
      K_GET_ROWS_ARGS)                                                                             \
    X(k_get_rows_f16, (k_get_rows<1, 1, convert_f16>), cuda_no_shared, K_GET_ROWS_PARAMS,           \
      K_GET_ROWS_ARGS)                                                                             \
    X(k_get_rows_q4_0, (k_get_rows<QK4_0, 2, dequantize_q4_0>), cuda_no_shared, K_GET_ROWS_PARAMS,  \
      K_GET_ROWS_ARGS)                                                                             \
    X(k_get_rows_q4_1, (k_get_rows<QK4_1, 2, dequantize_q4_1>), cuda_no_shared, K_GET_ROWS_PARAMS,  \
      K_GET_ROWS_ARGS)                                                                             \
    X(k_get_rows_q5_0, (k_get_rows<QK5_0, 2, dequantize_q5_0>), cuda_no_shared, K_GET_ROWS_PARAMS,  \
      K_GET_ROWS_ARGS)                                                                             \
    X(k_get_rows_q5_1, (k_get_rows<QK5_1, 2, dequantize_q5_1>), cuda_no_shared, K_GET_ROWS_PARAMS,  \
      K_GET_ROWS_ARGS)                                                                             \
    X(k_get_rows_q8_0, (k_get_rows<QK8_0, 1, dequantize_q8_0>), cuda_no_shared, K_GET_ROWS_PARAMS,  \
      K_GET_ROWS_ARGS)

// Launch shapes the hosts and the tests share.
#define CUDA_CPY_BLOCK_SIZE      32
#define CUDA_GET_ROWS_BLOCK_SIZE 256
// Grid rows a launch may have; longer index lists take several launches.
#define CUDA_MAX_GRID_Y 65535

namespace ggml_cuda {
HOSTLM_CUDA_DECLARE_LAUNCHERS(COPY_KERNELS)
}
