// The weight formats with tiled kernels, for their tests. A format joins
// with a row.
#pragma once

#include "ggml/ggml.h"

namespace cuda_test {

inline constexpr ggml_type tiled_types[] = {
    GGML_TYPE_Q4_0,
};

} // namespace cuda_test
