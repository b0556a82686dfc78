/* The CUDA unit of tensor library v2 for the shuffled nibble order, as the
 * library sees it. A build without CUDA links a stub where no device
 * exists: the CPU computes everything. It shares the product test and the
 * work size of the other unit (ggml_v2-cuda.h). */
#ifndef GGML_V2_CUDA_LEGACY_H
#define GGML_V2_CUDA_LEGACY_H

#include "ggml_v2.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Prepares the unit on the first call; later calls return at once. The
 * first ggml_v2_init calls it when quants_unshuffled is zero. */
GGML_V2_API void ggml_v2_init_cublas_legacy(void);

/* ggml_v2_cuda_mul_mat for weights in the shuffled order. */
GGML_V2_API void ggml_v2_cuda_mul_mat_legacy(const struct ggml_v2_tensor* src0,
                                             const struct ggml_v2_tensor* src1,
                                             struct ggml_v2_tensor* dst, void* wdata,
                                             size_t wsize);

/* Expands k values (k / 16 blocks) of q4_3 rows in device memory into
 * floats at y, queued on a CUDA stream (a cudaStream_t). */
struct CUstream_st;
GGML_V2_API void dequantize_row_q4_3_cuda(const void* vx, float* y, int k,
                                          struct CUstream_st* stream);

#ifdef __cplusplus
}
#endif

#endif /* GGML_V2_CUDA_LEGACY_H */
