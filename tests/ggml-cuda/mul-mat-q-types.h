// The weight formats with tiled kernels, for their tests. A format joins
// with a row.
#pragma once

#include "ggml/ggml.h"

namespace cuda_test {

inline constexpr ggml_type tiled_types[] = {
    GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
    // two blocks a step: 2-bit codes with their scale bytes, Q3_K's high bits apart
    GGML_TYPE_Q2_K, GGML_TYPE_Q3_K,
    // one block a step, scales unpacked; Q5_K's and Q6_K's codes a byte each
    GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K,
};

} // namespace cuda_test
