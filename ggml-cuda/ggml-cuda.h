/* The CUDA backend as the tensor library sees it. A build without CUDA links
 * a stand-in where no device exists: the CPU computes everything. */
#ifndef GGML_CUDA_H
#define GGML_CUDA_H

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ggml_compute_params;

/* Prepares every device on the first call; later calls return at once. */
GGML_API void ggml_init_cublas(void);

/* True when the CUDA backend would take this matrix product. */
GGML_API bool ggml_cuda_can_mul_mat(const struct ggml_tensor* src0, const struct ggml_tensor* src1,
                                    struct ggml_tensor* dst);

/* Offered every pass of every node before the CPU kernel; true when the
 * CUDA backend computes the node. */
GGML_API bool ggml_cuda_compute_forward(struct ggml_compute_params* params,
                                        struct ggml_tensor* tensor);

#ifdef __cplusplus
}
#endif

#endif /* GGML_CUDA_H */
