// The kernels of the v2 legacy CUDA unit (shuffled order): one thread per
// block expands a whole weight block into floats; half rows one element
// per one-thread block. Bodies in v2-legacy.cuh.
#pragma once

#include "ggml-cuda/launch.h"

// One table lists the eight kernels of the unit, and the launcher macro at the end turns it into
// host-side launch declarations. Each row gives a launcher name, the template instance that does
// the work, the shared-memory choice, and a parameter list with its matching argument list.
#define V2_LEGACY_PARAMS (const void* vx, float* y)
// Same names and order as V2_LEGACY_PARAMS, since each row pairs the two lists.
#define V2_LEGACY_ARGS   (vx, y)

// The instance stands in its own parentheses because the comma between its template arguments
// would otherwise split it into two macro arguments. The half row has a block of 1, so a grid of k
// / 1 starts k threads for k values.
#define V2_LEGACY_KERNELS(X)                                                                   \
    X(dequantize_block_q4_0, (dequantize_block<QK4_0, value_q4_0>), cuda_no_shared,            \
      V2_LEGACY_PARAMS, V2_LEGACY_ARGS)                                                        \
    X(dequantize_block_q4_1, (dequantize_block<QK4_1, value_q4_1>), cuda_no_shared,            \
      V2_LEGACY_PARAMS, V2_LEGACY_ARGS)                                                        \
    X(dequantize_block_q4_2, (dequantize_block<QK4_2, value_q4_2>), cuda_no_shared,            \
      V2_LEGACY_PARAMS, V2_LEGACY_ARGS)                                                        \
    X(dequantize_block_q4_3, (dequantize_block<QK4_3, value_q4_3>), cuda_no_shared,            \
      V2_LEGACY_PARAMS, V2_LEGACY_ARGS)                                                        \
    X(dequantize_block_q5_0, (dequantize_block<QK5_0, value_q5_0>), cuda_no_shared,            \
      V2_LEGACY_PARAMS, V2_LEGACY_ARGS)                                                        \
    X(dequantize_block_q5_1, (dequantize_block<QK5_1, value_q5_1>), cuda_no_shared,            \
      V2_LEGACY_PARAMS, V2_LEGACY_ARGS)                                                        \
    X(dequantize_block_q8_0, (dequantize_block<QK8_0, value_q8_0>), cuda_no_shared,            \
      V2_LEGACY_PARAMS, V2_LEGACY_ARGS)                                                        \
    X(convert_fp16_to_fp32, (dequantize_block<1, value_f16>), cuda_no_shared, V2_LEGACY_PARAMS, \
      V2_LEGACY_ARGS)

namespace ggml_v2_cuda_legacy {
HOSTLM_CUDA_DECLARE_LAUNCHERS(V2_LEGACY_KERNELS)
}
