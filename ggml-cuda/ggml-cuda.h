/* The CUDA backend as the tensor library sees it. A build without CUDA links
 * a stand-in where no device exists, and so does a CUDA build on a machine
 * without a usable device: the CPU computes everything. */
#ifndef GGML_CUDA_H
#define GGML_CUDA_H

#include "ggml-backend.h"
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

/* The CUDA backend of the backend interface: buffers on the main device,
 * graphs computed on its stream 0. NULL without a usable device. */
GGML_API ggml_backend_t ggml_backend_cuda_init(void);

/* ------------------------------------------------------------------------
 * Services of the model runtimes: pinned host memory, weight placement,
 * the device scratch buffer and process-wide settings. Without a device the
 * stand-in keeps every buffer on the host and only stores the settings.
 * ------------------------------------------------------------------------ */

/* Pinned host memory, or NULL (use the general heap) without a device, when
 * GGML_CUDA_NO_PINNED is set or when the allocation fails. */
GGML_API void* ggml_cuda_host_malloc(size_t size);
GGML_API void  ggml_cuda_host_free(void* ptr); /* NULL is allowed */

/* Row proportions, one per device; NULL, all zero, a negative or non-finite
 * entry or a sum that is not positive keep the current split. */
GGML_API void ggml_cuda_set_tensor_split(const float* tensor_split);
/* Uploads a GPU or split tensor from host data, which the caller keeps; the
 * tensor's extra then holds its device record. Without a device the tensor
 * keeps a host copy of its own and becomes a CPU tensor. */
GGML_API void ggml_cuda_transform_tensor(void* data, struct ggml_tensor* tensor);
/* Frees a GPU or split tensor's device memory and record, or the host copy
 * of an upload without a device; nothing for others. */
GGML_API void ggml_cuda_free_data(struct ggml_tensor* tensor);

/* Places graph results on the device (no effect without one). */
GGML_API void ggml_cuda_assign_buffers(struct ggml_tensor* tensor);
GGML_API void ggml_cuda_assign_buffers_no_scratch(struct ggml_tensor* tensor);
GGML_API void ggml_cuda_assign_buffers_force_inplace(struct ggml_tensor* tensor);
GGML_API void ggml_cuda_assign_buffers_no_alloc(struct ggml_tensor* tensor);
GGML_API void ggml_cuda_assign_scratch_offset(struct ggml_tensor* tensor, size_t offset);
GGML_API void ggml_cuda_copy_to_device(struct ggml_tensor* tensor);

GGML_API void ggml_cuda_set_main_device(int main_device);
GGML_API void ggml_cuda_set_mul_mat_q(bool mul_mat_q);
/* The scratch size only grows. */
GGML_API void ggml_cuda_set_scratch_size(size_t scratch_size);
GGML_API void ggml_cuda_free_scratch(void);

/* Usable devices (compute capability 7.5 and above); 0 without a driver. */
GGML_API int ggml_cuda_get_device_count(void);
/* The device's name, cut to fit; empty for a number that is no device. */
GGML_API void ggml_cuda_get_device_description(int device, char* description,
                                               size_t description_size);

#ifdef __cplusplus
}
#endif

#endif /* GGML_CUDA_H */
