// The backend and buffer interface: buffer records, the dispatch functions
// over both function tables, and tensor upload, download and copy through
// the backend of the tensor's buffer.
#include "backend-impl.h"
#include "ggml-impl.h"

#include <stdio.h>
#include <stdlib.h>

// Forwards the public backend and buffer calls to function tables and supplies a default where an
// optional slot is empty. A tensor reaches its backend through its buffer record, so a transfer
// needs a tensor whose buffer has a backend. The blocking transfers are the asynchronous ones
// followed by a synchronize. A copy between tensors tries the destination's backend first, then
// the source's, and otherwise goes through a temporary block of host memory.
void* ggml_backend_host_malloc(const char* func, size_t size) {
    // malloc(0) may return NULL, which callers would take for a failed allocation; asking for one
    // byte keeps the two cases apart.
    void* ptr = malloc(size == 0 ? 1 : size);
    if (ptr == NULL) {
        fprintf(stderr, "%s: failed to allocate %zu bytes of host memory\n", func, size);
    }
    return ptr;
}

// ---------------------------------------------------------------------------
// Buffers

ggml_backend_buffer_t ggml_backend_buffer_init(ggml_backend_t backend,
                                               struct ggml_backend_buffer_i iface, void* context,
                                               size_t size) {
    GGML_ASSERT(iface.get_base != NULL);
    ggml_backend_buffer_t buffer = (ggml_backend_buffer_t)ggml_backend_host_malloc(
        __func__, sizeof(struct ggml_backend_buffer));
    // context stays with the caller on this path; cpu_alloc_buffer, for one, then frees it itself.
    if (buffer == NULL) {
        return NULL;
    }
    buffer->iface   = iface;
    buffer->backend = backend;
    buffer->context = context;
    buffer->size    = size;
    return buffer;
}

// The callback runs first because it still reads the record, for example its context. With an
// empty slot the memory is left alone and just the record goes.
void ggml_backend_buffer_free(ggml_backend_buffer_t buffer) {
    if (buffer->iface.free_buffer != NULL) {
        buffer->iface.free_buffer(buffer);
    }
    free(buffer);
}

void* ggml_backend_buffer_get_base(ggml_backend_buffer_t buffer) {
    return buffer->iface.get_base(buffer);
}

size_t ggml_backend_buffer_get_size(ggml_backend_buffer_t buffer) { return buffer->size; }

// The alignment is a property of the backend, so a buffer without one stops at the assert.
size_t ggml_backend_buffer_get_alignment(ggml_backend_buffer_t buffer) {
    GGML_ASSERT(buffer->backend != NULL);
    return ggml_backend_get_alignment(buffer->backend);
}

// A backend whose tensors take more room than their data can say so through get_alloc_size;
// otherwise the data size counts.
size_t ggml_backend_buffer_get_alloc_size(ggml_backend_buffer_t buffer,
                                          struct ggml_tensor* tensor) {
    if (buffer->iface.get_alloc_size != NULL) {
        return buffer->iface.get_alloc_size(buffer, tensor);
    }
    return ggml_nbytes(tensor);
}

void ggml_backend_buffer_init_tensor(ggml_backend_buffer_t buffer, struct ggml_tensor* tensor) {
    if (buffer->iface.init_tensor != NULL) {
        buffer->iface.init_tensor(buffer, tensor);
    }
}

void ggml_backend_buffer_free_tensor(ggml_backend_buffer_t buffer, struct ggml_tensor* tensor) {
    if (buffer->iface.free_tensor != NULL) {
        buffer->iface.free_tensor(buffer, tensor);
    }
}

// ---------------------------------------------------------------------------
// Backends

ggml_backend_t ggml_get_backend(const struct ggml_tensor* tensor) {
    // Looks at the tensor's own buffer and not at view_src, so a view needs its buffer field set
    // as well. A missing buffer and a buffer without a backend both give NULL.
    return tensor->buffer != NULL ? tensor->buffer->backend : NULL;
}

const char* ggml_backend_name(ggml_backend_t backend) { return backend->iface.get_name(backend); }

void ggml_backend_free(ggml_backend_t backend) { backend->iface.free(backend); }

ggml_backend_buffer_t ggml_backend_alloc_buffer(ggml_backend_t backend, size_t size) {
    return backend->iface.alloc_buffer(backend, size);
}

size_t ggml_backend_get_alignment(ggml_backend_t backend) {
    return backend->iface.get_alignment(backend);
}

void ggml_backend_synchronize(ggml_backend_t backend) { backend->iface.synchronize(backend); }

ggml_backend_graph_plan_t ggml_backend_graph_plan_create(ggml_backend_t backend,
                                                         struct ggml_cgraph* cgraph) {
    return backend->iface.graph_plan_create(backend, cgraph);
}

void ggml_backend_graph_plan_free(ggml_backend_t backend, ggml_backend_graph_plan_t plan) {
    backend->iface.graph_plan_free(backend, plan);
}

void ggml_backend_graph_plan_compute(ggml_backend_t backend, ggml_backend_graph_plan_t plan) {
    backend->iface.graph_plan_compute(backend, plan);
}

void ggml_backend_graph_compute(ggml_backend_t backend, struct ggml_cgraph* cgraph) {
    backend->iface.graph_compute(backend, cgraph);
}

bool ggml_backend_supports_op(ggml_backend_t backend, const struct ggml_tensor* op) {
    // a backend that leaves the slot empty makes no promise
    if (backend->iface.supports_op == NULL) {
        return false;
    }
    return backend->iface.supports_op(backend, op);
}

// ---------------------------------------------------------------------------
// Tensor transfer and copy

// The backend that moves a tensor's bytes. A tensor outside any backend's
// buffer cannot be transferred.
static ggml_backend_t tensor_backend(const struct ggml_tensor* tensor) {
    ggml_backend_t backend = ggml_get_backend(tensor);
    GGML_ASSERT(backend != NULL && "tensor has no backend");
    return backend;
}

// data must stay valid and unchanged until the backend is synchronized, because the upload may
// finish after the return.
void ggml_backend_tensor_set_async(struct ggml_tensor* tensor, const void* data, size_t offset,
                                   size_t size) {
    ggml_backend_t backend = tensor_backend(tensor);
    backend->iface.set_tensor_async(backend, tensor, data, offset, size);
}

// The bytes in data can be relied on after the backend has been synchronized.
void ggml_backend_tensor_get_async(const struct ggml_tensor* tensor, void* data, size_t offset,
                                   size_t size) {
    ggml_backend_t backend = tensor_backend(tensor);
    backend->iface.get_tensor_async(backend, tensor, data, offset, size);
}

void ggml_backend_tensor_set(struct ggml_tensor* tensor, const void* data, size_t offset,
                             size_t size) {
    ggml_backend_t backend = tensor_backend(tensor);
    backend->iface.set_tensor_async(backend, tensor, data, offset, size);
    // Waits for the backend's pending work, after which the caller may reuse or free data.
    backend->iface.synchronize(backend);
}

void ggml_backend_tensor_get(const struct ggml_tensor* tensor, void* data, size_t offset,
                             size_t size) {
    ggml_backend_t backend = tensor_backend(tensor);
    backend->iface.get_tensor_async(backend, tensor, data, offset, size);
    backend->iface.synchronize(backend);
}

static bool ggml_are_same_layout(const struct ggml_tensor* a, const struct ggml_tensor* b) {
    if (a->type != b->type) {
        return false;
    }
    // Strides are compared too, because a copy moves raw bytes. A 2x2 float tensor with strides 4
    // and 8 and a transposed one with 8 and 4 agree in ne, but the copy would swap rows and
    // columns.
    for (int i = 0; i < GGML_MAX_DIMS; i++) {
        if (a->ne[i] != b->ne[i] || a->nb[i] != b->nb[i]) {
            return false;
        }
    }
    return true;
}

// When the source's backend does the copy it may still be running on return, as with
// cpu_cpy_tensor_to, so synchronize the destination's backend before relying on dst.
void ggml_backend_tensor_copy(struct ggml_tensor* src, struct ggml_tensor* dst) {
    GGML_ASSERT(ggml_are_same_layout(src, dst) && "cannot copy tensors with different layouts");
    if (src == dst) {
        return;
    }

    ggml_backend_t src_backend = tensor_backend(src);
    ggml_backend_t dst_backend = tensor_backend(dst);
    // With both slots filled the destination's is used, so a copy into a CPU buffer goes through
    // cpu_cpy_tensor_from whatever the source's backend is.
    if (dst_backend->iface.cpy_tensor_from != NULL) {
        dst_backend->iface.cpy_tensor_from(dst_backend, src, dst);
    } else if (src_backend->iface.cpy_tensor_to != NULL) {
        src_backend->iface.cpy_tensor_to(src_backend, src, dst);
    } else {
        // neither backend knows the other: go through host memory
        const size_t nbytes = ggml_nbytes(src);
        void* data = ggml_backend_host_malloc(__func__, nbytes);
        GGML_ASSERT(data != NULL);
        // Both steps block: data is filled before the upload reads it, and the upload is over
        // before data is freed.
        ggml_backend_tensor_get(src, data, 0, nbytes);
        ggml_backend_tensor_set(dst, data, 0, nbytes);
        free(data);
    }
}
