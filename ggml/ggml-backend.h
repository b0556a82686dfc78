/* Backends and their buffers: a device that holds tensor data and computes
 * graphs, reached through thin dispatch functions over its function table,
 * and the CPU backend. Plain C so that any host can include it. */
#ifndef GGML_BACKEND_H
#define GGML_BACKEND_H

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ggml_backend;
struct ggml_backend_buffer;

typedef struct ggml_backend*        ggml_backend_t;
typedef struct ggml_backend_buffer* ggml_backend_buffer_t;
/* A backend's prepared graph; only the backend that made it reads it. */
typedef void* ggml_backend_graph_plan_t;

/* ------------------------------------------------------------------------
 * Buffers
 * ------------------------------------------------------------------------ */

/* Calls the buffer's own release, then frees the record. Tensors placed in
 * the buffer must not be used afterwards. */
GGML_API void   ggml_backend_buffer_free(ggml_backend_buffer_t buffer);
GGML_API void*  ggml_backend_buffer_get_base(ggml_backend_buffer_t buffer);
GGML_API size_t ggml_backend_buffer_get_size(ggml_backend_buffer_t buffer);
/* The alignment of the buffer's backend; the buffer must have one. */
GGML_API size_t ggml_backend_buffer_get_alignment(ggml_backend_buffer_t buffer);
/* Bytes the tensor needs in this buffer (ggml_nbytes unless the buffer
 * pads). */
GGML_API size_t ggml_backend_buffer_get_alloc_size(ggml_backend_buffer_t buffer,
                                                   struct ggml_tensor* tensor);
/* Called after a tensor got its address in the buffer, and before it is
 * taken back. */
GGML_API void ggml_backend_buffer_init_tensor(ggml_backend_buffer_t buffer,
                                              struct ggml_tensor* tensor);
GGML_API void ggml_backend_buffer_free_tensor(ggml_backend_buffer_t buffer,
                                              struct ggml_tensor* tensor);

/* ------------------------------------------------------------------------
 * Backends
 * ------------------------------------------------------------------------ */

/* The backend of the tensor's buffer; NULL for a tensor outside any buffer
 * or in a buffer over caller memory without a backend. */
GGML_API ggml_backend_t ggml_get_backend(const struct ggml_tensor* tensor);

GGML_API const char* ggml_backend_name(ggml_backend_t backend);
GGML_API void        ggml_backend_free(ggml_backend_t backend);

/* A buffer of at least size bytes; NULL (with a message) when the memory
 * cannot be had. */
GGML_API ggml_backend_buffer_t ggml_backend_alloc_buffer(ggml_backend_t backend, size_t size);
GGML_API size_t ggml_backend_get_alignment(ggml_backend_t backend);

/* Transfers of size bytes at byte offset of the tensor's data, through the
 * backend of the tensor's buffer. The _async forms may complete later; the
 * others wait until the transfer is done. */
GGML_API void ggml_backend_tensor_set_async(struct ggml_tensor* tensor, const void* data,
                                            size_t offset, size_t size);
GGML_API void ggml_backend_tensor_get_async(const struct ggml_tensor* tensor, void* data,
                                            size_t offset, size_t size);
GGML_API void ggml_backend_tensor_set(struct ggml_tensor* tensor, const void* data,
                                      size_t offset, size_t size);
GGML_API void ggml_backend_tensor_get(const struct ggml_tensor* tensor, void* data,
                                      size_t offset, size_t size);

/* Waits until the backend's queued transfers are done. */
GGML_API void ggml_backend_synchronize(ggml_backend_t backend);

/* A plan prepares repeated computation of one graph. It keeps a copy of the
 * graph record taken now (the tensors are shared) and must not outlive them. */
GGML_API ggml_backend_graph_plan_t ggml_backend_graph_plan_create(ggml_backend_t backend,
                                                                  struct ggml_cgraph* cgraph);
GGML_API void ggml_backend_graph_plan_free(ggml_backend_t backend,
                                           ggml_backend_graph_plan_t plan);
GGML_API void ggml_backend_graph_plan_compute(ggml_backend_t backend,
                                              ggml_backend_graph_plan_t plan);
GGML_API void ggml_backend_graph_compute(ggml_backend_t backend, struct ggml_cgraph* cgraph);
/* Whether the backend can compute this graph node; false for a backend that
 * does not say. */
GGML_API bool ggml_backend_supports_op(ggml_backend_t backend, const struct ggml_tensor* op);

/* Copies all of src into dst, which must have the same type, extents and
 * strides; the two may live on different backends. */
GGML_API void ggml_backend_tensor_copy(struct ggml_tensor* src, struct ggml_tensor* dst);

/* ------------------------------------------------------------------------
 * The CPU backend
 * ------------------------------------------------------------------------ */

/* Computes with 4 threads until told otherwise; NULL when out of memory. */
GGML_API ggml_backend_t ggml_backend_cpu_init(void);
GGML_API bool           ggml_backend_is_cpu(ggml_backend_t backend);
GGML_API void           ggml_backend_cpu_set_n_threads(ggml_backend_t backend_cpu, int n_threads);

/* A buffer over caller memory: its base is ptr, the memory stays the
 * caller's. backend may be NULL. */
GGML_API ggml_backend_buffer_t ggml_backend_cpu_buffer_from_ptr(ggml_backend_t backend, void* ptr,
                                                                size_t size);

#ifdef __cplusplus
}
#endif

#endif /* GGML_BACKEND_H */
