// The conversion of F32 activation rows into device q8_1 blocks (the form in
// vec-dot-q8_1.cuh), rows padded with zero blocks. Body in quantize-q8_1.cuh.
#pragma once

#include "ggml-cuda/launch.h"
#include "ggml/ggml.h"

#include <cstddef>
#include <cstdint>

namespace ggml_cuda {

// 36 bytes per 32 values, never leaving the device: unlike the CPU's 40-byte
// form, s is the sum of the source values themselves, so that the weight
// formats' offsets and minimums multiply exact sums.
struct block_q8_1 {
    ggml_fp16_t d;      // largest |value| / 127
    ggml_fp16_t s;      // sum of the 32 values
    int8_t      qs[32]; // value i ~ d * qs[i]
};
static_assert(sizeof(block_q8_1) == 36 && offsetof(block_q8_1, qs) == 4, "device block_q8_1");

} // namespace ggml_cuda

#define QUANTIZE_Q8_1_KERNELS(X)                                                      \
    X(quantize_q8_1, (quantize_q8_1), cuda_no_shared,                                 \
      (const float* x, void* vy, int kx, int kx_padded), (x, vy, kx, kx_padded))

// Threads of a conversion block, one per value.
#define CUDA_QUANTIZE_BLOCK_SIZE 256

namespace ggml_cuda {
HOSTLM_CUDA_DECLARE_LAUNCHERS(QUANTIZE_Q8_1_KERNELS)
}
