// Stub of the v2 legacy CUDA unit in a build without CUDA: there is no
// device to prepare, and no product reaches it.
#include "ggml_v2-cuda-legacy.h"
#include "ggml_v2-cuda.h"

#undef GGML_V2_SOURCE
#define GGML_V2_SOURCE "otherarch/ggml_v2-cuda-legacy"

void ggml_v2_init_cublas_legacy(void) {}

// Reached only past ggml_v2_cuda_can_mul_mat, which declines every product.
void ggml_v2_cuda_mul_mat_legacy(const struct ggml_v2_tensor* src0,
                                 const struct ggml_v2_tensor* src1, struct ggml_v2_tensor* dst,
                                 void*, size_t) {
    GGML_V2_ASSERT(ggml_v2_cuda_can_mul_mat(src0, src1, dst));
}

// Device rows exist only in a build with CUDA.
void dequantize_row_q4_3_cuda(const void*, float*, int, struct CUstream_st*) {
    GGML_V2_ASSERT(false);
}
