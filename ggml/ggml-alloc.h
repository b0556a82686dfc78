/* The graph allocator: gives the intermediate tensors of forward graphs their
 * addresses inside one buffer, reusing the memory of tensors whose consumers
 * are done, or measures how large that buffer must be. Plain C. */
#ifndef GGML_ALLOC_H
#define GGML_ALLOC_H

#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ggml_allocr;
struct ggml_backend_buffer;

/* Over caller memory [data, data + size), which stays the caller's. Every
 * placement is padded to a multiple of alignment. NULL when out of memory. */
GGML_API struct ggml_allocr* ggml_allocr_new(void* data, size_t size, size_t alignment);
/* Places tensors at fake addresses that must never be read or written, and
 * records the size a real buffer would need (ggml_allocr_max_size). */
GGML_API struct ggml_allocr* ggml_allocr_new_measure(size_t alignment);
/* Over an existing buffer (not owned), with its backend's alignment. */
GGML_API struct ggml_allocr* ggml_allocr_new_from_buffer(struct ggml_backend_buffer* buffer);
GGML_API void ggml_allocr_free(struct ggml_allocr* alloc);

GGML_API bool ggml_allocr_is_measure(struct ggml_allocr* alloc);
/* Makes the whole buffer free again; the size reached is kept. */
GGML_API void ggml_allocr_reset(struct ggml_allocr* alloc);
/* Gives one tensor (not a view, without data) its memory at once. */
GGML_API void ggml_allocr_alloc(struct ggml_allocr* alloc, struct ggml_tensor* tensor);

/* An order of node indices for the graph walks, with -1 between groups of
 * nodes whose sources may be released together; n = 0 restores graph order.
 * At most 2 * GGML_MAX_NODES entries. */
GGML_API void ggml_allocr_set_parse_seq(struct ggml_allocr* alloc, const int* list, int n);

/* Places every graph tensor that has no data yet; returns the size reached.
 * inputs and outputs may be NULL, or hold one entry per graph: NULL or a
 * NULL-terminated list. Inputs are placed before the graph's nodes; outputs
 * are released after them so that later graphs reuse their memory. */
GGML_API size_t ggml_allocr_alloc_graph_n(struct ggml_allocr* alloc, struct ggml_cgraph** graphs,
                                          int n_graphs, struct ggml_tensor*** inputs,
                                          struct ggml_tensor*** outputs);
GGML_API size_t ggml_allocr_alloc_graph(struct ggml_allocr* alloc, struct ggml_cgraph* graph);

/* Highest end of any placement so far, measured from the buffer's base. */
GGML_API size_t ggml_allocr_max_size(struct ggml_allocr* alloc);

#ifdef __cplusplus
}
#endif

#endif /* GGML_ALLOC_H */
