// Inside the v2 CUDA unit of the unshuffled order: its state, its pool and
// slice copy under their own names, and the f16 choice. Nothing here is
// exported; the tests reach the state to start each case afresh.
#pragma once

#include "ggml_v2-cuda.h"
#include "v2-cuda-impl.h"

namespace ggml_v2_cuda {

constexpr int k_max_cuda_buffers = 256; // MAX_CUDA_BUFFERS of this unit

extern ggml_v2_gpu::pool_entry g_pool[k_max_cuda_buffers];
extern ggml_v2_gpu::unit_state g_unit;

void*       ggml_v2_cuda_pool_malloc(size_t size, size_t* actual_size);
void        ggml_v2_cuda_pool_free(void* ptr, size_t size);
cudaError_t ggml_v2_cuda_copy_slice_2d(void* dst, const ggml_v2_tensor* src, int64_t i3, int64_t i2,
                                       cudaStream_t stream);

} // namespace ggml_v2_cuda

// Whether src1 travels to the GPU as halves (always, for a non-empty src1).
bool ggml_v2_cuda_mul_mat_use_f16(const struct ggml_v2_tensor* src0,
                                  const struct ggml_v2_tensor* src1, struct ggml_v2_tensor* dst);
