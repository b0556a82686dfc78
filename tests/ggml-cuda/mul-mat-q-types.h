// The weight formats with tiled kernels, for their tests. A format joins
// with a row.
#pragma once

#include "ggml/ggml.h"

namespace cuda_test {

inline constexpr ggml_type tiled_types[] = {
    GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
};

} // namespace cuda_test
