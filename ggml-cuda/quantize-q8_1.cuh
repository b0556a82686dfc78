// Body of the q8_1 conversion (list in quantize-q8_1-kernels.h): thread ix of
// row iy converts value ix of the padded row; the 32 threads of a warp are
// one block, reducing its largest magnitude and its sum across the warp.
#pragma once

#include "quantize-q8_1-kernels.h"
#include "reduce.cuh"
#include "vec-dot-q8_1.cuh"

#include <math.h>

namespace ggml_cuda {

__host__ __device__ inline void quantize_q8_1(const cuda_thread& t, const float* x, void* vy,
                                              int kx, int kx_padded) {
    const int ix = (int)(t.blockDim.x * t.blockIdx.x + t.threadIdx.x);
    if (ix >= kx_padded) return;
    const int64_t iy       = t.blockIdx.y;
    const int64_t i_padded = iy * kx_padded + ix;
    block_q8_1*   y        = static_cast<block_q8_1*>(vy);

    // past the source row the block holds zeros
    const float xi   = ix < kx ? x[iy * kx + ix] : 0.0f;
    const float amax = warp_reduce_max(t, fabsf(xi));
    const float sum  = warp_reduce_sum(t, xi);
    const float d    = amax * (1.0f / 127.0f);
    // halves away from zero
    const int8_t q = amax == 0.0f ? 0 : (int8_t)roundf(xi * (1.0f / d));

    block_q8_1& b = y[i_padded / QK8_1];
    const int   iqs = (int)(i_padded % QK8_1);
    b.qs[iqs] = q;
    if (iqs > 0) return;
    b.d = float_to_half(d);
    b.s = float_to_half(sum);
}

} // namespace ggml_cuda
