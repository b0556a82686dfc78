// Bodies of the type converters (list in convert-kernels.h).
#pragma once

#include "convert-kernels.h"
#include "dequantize.cuh"
#include "ggml-cuda/kernel.cuh"

namespace ggml_cuda {

__host__ __device__ inline void store_value(float* y, int64_t i, float v) { y[i] = v; }

__host__ __device__ inline void store_value(ggml_fp16_t* y, int64_t i, float v) {
    y[i] = float_to_half(v);
}

// Each thread writes the pair one decoder call gives: for qr 2 a block's
// positions j and j + qk/2, for qr 1 neighbours. A float or half run of odd
// length ends on one value, read alone so that nothing past it is touched.
template <int qk, int qr, dequantize_kernel_t dequantize_kernel, typename dst_t>
__host__ __device__ inline void dequantize_block(const cuda_thread& t, const void* vx, dst_t* y,
                                                 int k) {
    const int i = 2 * (int)(t.blockDim.x * t.blockIdx.x + t.threadIdx.x);
    if (i >= k) return;

    const int64_t ib     = i / qk;
    const int     iqs    = (i % qk) / qr;
    const int     first  = i - i % qk + iqs;
    const int     second = first + (qr == 1 ? 1 : qk / 2);
    if constexpr (qk == 1) {
        if (second >= k) {
            store_value(y, first, convert_one<dequantize_kernel>(vx, ib));
            return;
        }
    }
    float2 v;
    dequantize_kernel(vx, ib, iqs, v);
    store_value(y, first, v.x);
    store_value(y, second, v.y);
}

} // namespace ggml_cuda
