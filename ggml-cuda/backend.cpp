// The CUDA backend behind the generic backend interface: buffers that are
// single allocations on the main device, whose tensors carry records from
// the buffer's own ring, transfers on stream 0 of the main device, and graph
// computation that runs every node through the dispatch.
#include "backend-impl.h"
#include "cuda-impl.h"
#include "ggml-impl.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

// Fills the two function tables through which generic code drives the GPU. ggml_backend_cuda_init
// sets up the devices and returns a heap-allocated backend; its alloc_buffer pairs a device
// allocation with a ring, and init_tensor then gives each tensor the record that holds its device
// address. Uploads, downloads and graph nodes are all queued on one stream, so they take effect in
// call order without waiting in between. A caller has to synchronize before it relies on
// downloaded bytes.
struct cuda_backend_context {};

// Owned by one backend buffer: created in cuda_alloc_buffer and destroyed in
// cuda_buffer_free_buffer. Tensors point into the ring, so their extra must not be used once the
// buffer is gone.
struct cuda_buffer_context {
    void*                device = nullptr; // the buffer's allocation on the main device
    ggml_cuda_extra_ring ring;             // records of the buffer's tensors
};

// Looked up at each call; the stream exists only after ggml_init_cublas has filled the table.
cudaStream_t main_stream() { return g_cuda_streams[g_main_device][0]; }

// ---------------------------------------------------------------------------
// Buffers

void cuda_buffer_free_buffer(ggml_backend_buffer_t buffer) {
    cuda_buffer_context* ctx = (cuda_buffer_context*)buffer->context;
    CUDA_CHECK(cuda_rt::free(ctx->device));
    // The ring has no destructor, so deleting the context alone would not give back its records.
    ggml_cuda_ring_release(&ctx->ring);
    delete ctx;
}

void* cuda_buffer_get_base(ggml_backend_buffer_t buffer) {
    return ((cuda_buffer_context*)buffer->context)->device;
}

// Quantized rows end padded to whole tiles of the matrix kernels.
size_t cuda_buffer_get_alloc_size(ggml_backend_buffer_t buffer, ggml_tensor* tensor) {
    (void)buffer;
    // The padding is added once, after the last row, not per row. A Q4_0 tensor with rows of 704
    // values gets 320 more values to reach 1024: 10 blocks of 18 bytes, 180 bytes in all.
    size_t size = ggml_nbytes_split(tensor, (int)ggml_nrows(tensor));
    if (ggml_is_quantized(tensor->type)) size += ggml_cuda_row_padding(tensor->type, tensor->ne[0]);
    return size;
}

void cuda_buffer_init_tensor(ggml_backend_buffer_t buffer, ggml_tensor* tensor) {
    // a view of its source's first byte shares the source's record
    if (tensor->view_src != nullptr && tensor->view_offs == 0) {
        // The source must have been initialised before its view, because its record pointer is
        // copied as it stands at this moment.
        tensor->backend = tensor->view_src->backend;
        tensor->extra   = tensor->view_src->extra;
        return;
    }
    cuda_buffer_context*   ctx   = (cuda_buffer_context*)buffer->context;
    // Ordinary tensors and views at a nonzero offset get here; such a view starts at another
    // address and so needs its own record.
    ggml_tensor_extra_gpu* extra = ggml_cuda_ring_take(&ctx->ring);
    extra->data_device[g_main_device] = tensor->data; // already the device address
    tensor->backend                   = GGML_BACKEND_GPU;
    tensor->extra                     = extra;

    // Views are left out because the bytes after a view can be live data of its source, which
    // zeroing would destroy.
    if (ggml_is_quantized(tensor->type) && tensor->view_src == nullptr) {
        const size_t original = ggml_nbytes_split(tensor, (int)ggml_nrows(tensor));
        const size_t padded   = cuda_buffer_get_alloc_size(buffer, tensor);
        if (padded > original) {
            // Clears only the tail behind the last row, which lies inside the allocation when the
            // tensor was given cuda_buffer_get_alloc_size bytes. Being on stream 0, it runs before
            // nodes queued later that read the padded rows.
            CUDA_CHECK(cuda_rt::memset_async((char*)tensor->data + original, 0, padded - original,
                                             main_stream()));
        }
    }
}

// Entries are matched by position; the labels are plain comments, so the order has to follow the
// fields of ggml_backend_buffer_i.
const ggml_backend_buffer_i cuda_buffer_iface = {
    /* .free_buffer    = */ cuda_buffer_free_buffer,
    /* .get_base       = */ cuda_buffer_get_base,
    /* .get_alloc_size = */ cuda_buffer_get_alloc_size,
    /* .init_tensor    = */ cuda_buffer_init_tensor,
    /* .free_tensor    = */ nullptr,
};

// ---------------------------------------------------------------------------
// The backend

const char* cuda_get_name(ggml_backend_t backend) {
    (void)backend;
    return "CUDA";
}

void cuda_free(ggml_backend_t backend) {
    // The context came from new and the backend struct from ggml_backend_host_malloc, hence delete
    // for one and free for the other. The device tables and streams stay in place.
    delete (cuda_backend_context*)backend->context;
    free(backend);
}

ggml_backend_buffer_t cuda_alloc_buffer(ggml_backend_t backend, size_t size) {
    // Device memory is allocated on the current device, so the main device is made current first.
    CUDA_CHECK(ggml_cuda_set_device(g_main_device));
    cuda_buffer_context* ctx = new (std::nothrow) cuda_buffer_context;
    if (ctx == nullptr) {
        fprintf(stderr, "%s: failed to allocate %zu bytes of host memory\n", __func__,
                sizeof(cuda_buffer_context));
        return nullptr;
    }
    // A failure here ends the process, whereas running out of host memory makes the function
    // return null.
    CUDA_CHECK(cuda_rt::malloc(&ctx->device, size));
    ggml_backend_buffer_t buffer = ggml_backend_buffer_init(backend, cuda_buffer_iface, ctx, size);
    // No tensor has taken a record yet, so the ring is still empty and only the device memory and
    // the context need undoing.
    if (buffer == nullptr) {
        CUDA_CHECK(cuda_rt::free(ctx->device));
        delete ctx;
    }
    return buffer;
}

size_t cuda_get_alignment(ggml_backend_t backend) {
    (void)backend;
    return 128;
}

// Written so that offset + size cannot wrap around.
void cuda_set_tensor_async(ggml_backend_t backend, ggml_tensor* tensor, const void* data,
                           size_t offset, size_t size) {
    (void)backend;
    // Testing size first keeps the subtraction from going below zero. For a 100-byte tensor and a
    // size of 40, offset 60 passes and 61 fails.
    GGML_ASSERT(size <= ggml_nbytes(tensor) && offset <= ggml_nbytes(tensor) - size &&
                "tensor write out of bounds");
    GGML_ASSERT(tensor->data != NULL && "tensor not allocated");
    GGML_ASSERT(tensor->backend == GGML_BACKEND_GPU);
    // The copy may still be pending on return, so data must stay valid and unchanged until
    // cuda_synchronize.
    CUDA_CHECK(cuda_rt::memcpy_async((char*)tensor->data + offset, data, size, cudaMemcpyHostToDevice,
                                     main_stream()));
}

void cuda_get_tensor_async(ggml_backend_t backend, const ggml_tensor* tensor, void* data,
                           size_t offset, size_t size) {
    (void)backend;
    GGML_ASSERT(size <= ggml_nbytes(tensor) && offset <= ggml_nbytes(tensor) - size &&
                "tensor read out of bounds");
    GGML_ASSERT(tensor->data != NULL && "tensor not allocated");
    GGML_ASSERT(tensor->backend == GGML_BACKEND_GPU);
    // The host memory at data holds the result only after cuda_synchronize, and must stay
    // allocated until then.
    CUDA_CHECK(cuda_rt::memcpy_async(data, (const char*)tensor->data + offset, size,
                                     cudaMemcpyDeviceToHost, main_stream()));
}

void cuda_synchronize(ggml_backend_t backend) {
    (void)backend;
    CUDA_CHECK(cuda_rt::stream_synchronize(main_stream()));
}

ggml_backend_graph_plan_t cuda_graph_plan_create(ggml_backend_t backend, ggml_cgraph* cgraph) {
    (void)backend;
    (void)cgraph;
    GGML_ASSERT(!"not implemented");
    return nullptr;
}

void cuda_graph_plan_free(ggml_backend_t backend, ggml_backend_graph_plan_t plan) {
    (void)backend;
    (void)plan;
    GGML_ASSERT(!"not implemented");
}

void cuda_graph_plan_compute(ggml_backend_t backend, ggml_backend_graph_plan_t plan) {
    (void)backend;
    (void)plan;
    GGML_ASSERT(!"not implemented");
}

// Queues every node on stream 0 of the main device; nothing waits at the end.
void ggml_backend_cuda_graph_compute(ggml_backend_t backend, ggml_cgraph* cgraph) {
    (void)backend;
    CUDA_CHECK(ggml_cuda_set_device(g_main_device));
    ggml_compute_params params = {};
    params.type                = GGML_TASK_COMPUTE;
    params.ith                 = 0;
    params.nth                 = 0;
    // Nodes are queued in array order, so a node's sources must come earlier in the graph.
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        ggml_tensor* node = cgraph->nodes[i];
        const bool   ok   = ggml_cuda_compute_forward(&params, node);
        // A node the dispatch declines is not handed to the CPU here: it is named on stderr and
        // the assertion then stops the run.
        if (!ok) {
            fprintf(stderr, "%s: error: op not supported %s (%s)\n", __func__, node->name,
                    ggml_op_name(node->op));
        }
        GGML_ASSERT(ok);
    }
}

const ggml_backend_i cuda_backend_iface = {
    /* .get_name           = */ cuda_get_name,
    /* .free               = */ cuda_free,
    /* .alloc_buffer       = */ cuda_alloc_buffer,
    /* .get_alignment      = */ cuda_get_alignment,
    /* .set_tensor_async   = */ cuda_set_tensor_async,
    /* .get_tensor_async   = */ cuda_get_tensor_async,
    /* .synchronize        = */ cuda_synchronize,
    /* .cpy_tensor_from    = */ nullptr,
    /* .cpy_tensor_to      = */ nullptr,
    /* .graph_plan_create  = */ cuda_graph_plan_create,
    /* .graph_plan_free    = */ cuda_graph_plan_free,
    /* .graph_plan_compute = */ cuda_graph_plan_compute,
    /* .graph_compute      = */ ggml_backend_cuda_graph_compute,
    /* .supports_op        = */ nullptr,
};

} // namespace

ggml_backend_t ggml_backend_cuda_init(void) {
    // Has to come before the device test, since it sets the device tables.
    ggml_init_cublas();
    if (ggml_cuda_zero_devices()) return nullptr;

    cuda_backend_context* ctx = new (std::nothrow) cuda_backend_context;
    ggml_backend_t backend =
        (ggml_backend_t)ggml_backend_host_malloc(__func__, sizeof(struct ggml_backend));
    // Both allocations are tried before this one test; delete and free accept null, so whichever
    // succeeded is released.
    if (ctx == nullptr || backend == nullptr) {
        delete ctx;
        free(backend);
        return nullptr;
    }
    backend->iface   = cuda_backend_iface;
    backend->context = ctx;
    return backend;
}
