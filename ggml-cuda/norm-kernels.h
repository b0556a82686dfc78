// The row normalisation kernels' list: one block per row, of one warp (<32>)
// or of 32 warps (<1024>) that meet through shared memory. Bodies in
// norm.cuh.
#pragma once

#include "ggml-cuda/launch.h"

namespace ggml_cuda {

// What the warps of a 1024-thread block hand each other: per warp its
// partial sums (of x and x² for norm_f32, of x² for rms_norm_f32).
struct norm_partials {
    float sum[32];
    float sum_sq[32];
};
struct rms_norm_partials {
    float sum_sq[32];
};

} // namespace ggml_cuda

#define NORM_F32_PARAMS     (const float* x, float* dst, int ncols)
#define NORM_F32_ARGS       (x, dst, ncols)
#define RMS_NORM_F32_PARAMS (const float* x, float* dst, int ncols, float eps)
#define RMS_NORM_F32_ARGS   (x, dst, ncols, eps)

#define NORM_KERNELS(X)                                                                        \
    X(norm_f32_32, (norm_f32<32>), cuda_no_shared, NORM_F32_PARAMS, NORM_F32_ARGS)             \
    X(norm_f32_1024, (norm_f32<1024>), norm_partials, NORM_F32_PARAMS, NORM_F32_ARGS)          \
    X(rms_norm_f32_32, (rms_norm_f32<32>), cuda_no_shared, RMS_NORM_F32_PARAMS,                \
      RMS_NORM_F32_ARGS)                                                                       \
    X(rms_norm_f32_1024, (rms_norm_f32<1024>), rms_norm_partials, RMS_NORM_F32_PARAMS,         \
      RMS_NORM_F32_ARGS)

// NORM's epsilon on the GPU, whatever the node holds.
#define CUDA_NORM_EPS 1e-5f

namespace ggml_cuda {
HOSTLM_CUDA_DECLARE_LAUNCHERS(NORM_KERNELS)
}
