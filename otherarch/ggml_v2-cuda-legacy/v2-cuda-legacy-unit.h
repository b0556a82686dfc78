// Inside the v2 legacy CUDA unit: its own state, pool and slice copy under
// their own names. Nothing here is exported; the tests reach the state to
// start each case afresh.
#pragma once

#include "ggml_v2-cuda-legacy.h"
#include "otherarch/ggml_v2-cuda/v2-cuda-impl.h"

namespace ggml_v2_cuda_legacy {

constexpr int k_max_cuda_buffers = 16; // MAX_CUDA_BUFFERS of this unit

extern ggml_v2_gpu::pool_entry g_pool[k_max_cuda_buffers];
extern ggml_v2_gpu::unit_state g_unit;

void*       ggml_v2_cuda_pool_malloc_legacy(size_t size, size_t* actual_size);
void        ggml_v2_cuda_pool_free_legacy(void* ptr, size_t size);
cudaError_t ggml_v2_cuda_copy_slice_2d_legacy(void* dst, const ggml_v2_tensor* src, int64_t i3,
                                              int64_t i2, cudaStream_t stream);

// A type's expansion of k values into floats on a stream (one-thread
// blocks, grid k / QK), or null for a type the unit does not serve.
typedef void (*to_fp32_cuda_t)(const void* vx, float* y, int k, cudaStream_t stream);
to_fp32_cuda_t to_fp32_of(enum ggml_v2_type type);

} // namespace ggml_v2_cuda_legacy
