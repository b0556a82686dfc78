// Warp-wide reductions of the row kernels: every lane ends with the total.
#pragma once

#include "ggml-cuda/kernel.cuh"

#include <math.h>

namespace ggml_cuda {

__host__ __device__ inline float warp_reduce_sum(const cuda_thread& t, float v) {
    for (int mask = WARP_SIZE / 2; mask > 0; mask /= 2) v += t.shfl_xor(v, mask);
    return v;
}

__host__ __device__ inline float warp_reduce_max(const cuda_thread& t, float v) {
    for (int mask = WARP_SIZE / 2; mask > 0; mask /= 2) v = fmaxf(v, t.shfl_xor(v, mask));
    return v;
}

} // namespace ggml_cuda
