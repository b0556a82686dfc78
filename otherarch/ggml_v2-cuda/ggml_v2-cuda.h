/* The CUDA unit of tensor library v2 for the unshuffled nibble order, as
 * the library sees it. A build without CUDA links a stub where no device
 * exists: the CPU computes everything. */
#ifndef GGML_V2_CUDA_H
#define GGML_V2_CUDA_H

#include "ggml_v2.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Prepares the unit on the first call; later calls return at once. The
 * first ggml_v2_init calls it when quants_unshuffled is nonzero. */
GGML_V2_API void ggml_v2_init_cublas(void);

/* Whether the GPU takes this product (then the executor gives the node one
 * task and the kernels hand it over). The answer serves both v2 units. */
GGML_V2_API bool ggml_v2_cuda_can_mul_mat(const struct ggml_v2_tensor* src0,
                                          const struct ggml_v2_tensor* src1,
                                          struct ggml_v2_tensor* dst);
/* Host work bytes the product needs in wdata, for both v2 units. */
GGML_V2_API size_t ggml_v2_cuda_mul_mat_get_wsize(const struct ggml_v2_tensor* src0,
                                                  const struct ggml_v2_tensor* src1,
                                                  struct ggml_v2_tensor* dst);
/* dst = src0 x src1 on the GPU, from thread 0 of the COMPUTE pass; only for
 * products that ggml_v2_cuda_can_mul_mat accepts. Blocks until dst holds the
 * result. */
GGML_V2_API void ggml_v2_cuda_mul_mat(const struct ggml_v2_tensor* src0,
                                      const struct ggml_v2_tensor* src1,
                                      struct ggml_v2_tensor* dst, void* wdata, size_t wsize);

/* Pinned host memory, or NULL: the caller then uses ordinary memory. Free
 * accepts NULL. */
GGML_V2_API void* ggml_v2_cuda_host_malloc(size_t size);
GGML_V2_API void  ggml_v2_cuda_host_free(void* ptr);

/* Moves a weight tensor's data to the GPU (data then holds the device
 * address and backend is GGML_V2_BACKEND_GPU); without a device the tensor
 * stays on the host. */
GGML_V2_API void ggml_v2_cuda_transform_tensor(struct ggml_v2_tensor* tensor);

/* Devices the unit can use; 0 without CUDA. Internal to the library (the
 * legacy LLaMA v2 loader asks it), not exported. */
int ggml_v2_cuda_get_device_count(void);

#ifdef __cplusplus
}
#endif

#endif /* GGML_V2_CUDA_H */
