// The CPU backend: host-memory buffers, transfers that complete at once, and
// graph computation on the threaded executor with a work buffer that the
// backend keeps and grows only when a graph needs more.
#include "backend-impl.h"
#include "ggml-impl.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Runs tensors and graphs in ordinary host memory. ggml_backend_cpu_init builds a backend record
// from cpu_backend_iface and a cpu_backend_state, and the generic calls then reach the functions
// here through that table. Buffers keep their memory pointer in context, whether it was allocated
// here or handed in by a caller. Transfers are plain memcpy, so synchronize has nothing to wait
// for. Graphs run either directly, on the work buffer kept in the state, or through a plan that
// has a work buffer of its own.
constexpr size_t kCpuAlignment = 64;

// ---------------------------------------------------------------------------
// Buffers

void cpu_buffer_free(ggml_backend_buffer_t buffer) { free(buffer->context); }

void* cpu_buffer_get_base(ggml_backend_buffer_t buffer) { return buffer->context; }

// With get_alloc_size empty the generic code sizes a tensor by ggml_nbytes; with init_tensor and
// free_tensor empty those calls do nothing.
const struct ggml_backend_buffer_i cpu_buffer_iface = {
    /* .free_buffer    = */ cpu_buffer_free,
    /* .get_base       = */ cpu_buffer_get_base,
    /* .get_alloc_size = */ NULL,
    /* .init_tensor    = */ NULL,
    /* .free_tensor    = */ NULL,
};

// Caller memory: nothing to release.
const struct ggml_backend_buffer_i cpu_buffer_from_ptr_iface = {
    /* .free_buffer    = */ NULL,
    /* .get_base       = */ cpu_buffer_get_base,
    /* .get_alloc_size = */ NULL,
    /* .init_tensor    = */ NULL,
    /* .free_tensor    = */ NULL,
};

// ---------------------------------------------------------------------------
// Backend table

const char* cpu_get_name(ggml_backend_t backend) {
    GGML_UNUSED(backend);
    return "CPU";
}

// Releases the work buffer before the state that points to it. Buffers made by this backend are
// not released here and their records still hold the backend pointer, so nothing that follows it,
// such as an alignment query, may run afterwards.
void cpu_free(ggml_backend_t backend) {
    cpu_backend_state* state = (cpu_backend_state*)backend->context;
    free(state->work_data);
    free(state);
    free(backend);
}

ggml_backend_buffer_t cpu_alloc_buffer(ggml_backend_t backend, size_t size) {
    // slack so that a start rounded up to the alignment still leaves size bytes
    if (size > SIZE_MAX - kCpuAlignment) {
        fprintf(stderr, "%s: buffer of %zu bytes is too large\n", __func__, size);
        return NULL;
    }
    // The record keeps the enlarged size: a request for 100 bytes yields a buffer of 164, and a
    // start moved up by at most 63 bytes still leaves the 100.
    size += kCpuAlignment;
    void* data = ggml_backend_host_malloc(__func__, size);
    if (data == NULL) {
        return NULL;
    }
    // On success the record owns data and cpu_buffer_free releases it; on failure no record exists
    // to do so, hence the free below.
    ggml_backend_buffer_t buffer = ggml_backend_buffer_init(backend, cpu_buffer_iface, data, size);
    if (buffer == NULL) {
        free(data);
    }
    return buffer;
}

size_t cpu_get_alignment(ggml_backend_t backend) {
    GGML_UNUSED(backend);
    return kCpuAlignment;
}

// Written so that offset + size cannot wrap around.
void cpu_set_tensor_async(ggml_backend_t backend, struct ggml_tensor* tensor, const void* data,
                          size_t offset, size_t size) {
    GGML_UNUSED(backend);
    // The size test comes first so that the subtraction cannot go below zero. For a tensor of 100
    // bytes and a size of 40, offsets up to 60 pass.
    GGML_ASSERT(size <= ggml_nbytes(tensor) && offset <= ggml_nbytes(tensor) - size &&
                "tensor write out of bounds");
    GGML_ASSERT(tensor->data != NULL && "tensor not allocated");
    memcpy((char*)tensor->data + offset, data, size);
}

void cpu_get_tensor_async(ggml_backend_t backend, const struct ggml_tensor* tensor, void* data,
                          size_t offset, size_t size) {
    GGML_UNUSED(backend);
    GGML_ASSERT(size <= ggml_nbytes(tensor) && offset <= ggml_nbytes(tensor) - size &&
                "tensor read out of bounds");
    GGML_ASSERT(tensor->data != NULL && "tensor not allocated");
    memcpy(data, (const char*)tensor->data + offset, size);
}

void cpu_synchronize(ggml_backend_t backend) { GGML_UNUSED(backend); }

// A download from src's backend straight into dst's host memory.
void cpu_cpy_tensor_from(ggml_backend_t backend, struct ggml_tensor* src,
                         struct ggml_tensor* dst) {
    GGML_UNUSED(backend);
    GGML_ASSERT(dst->data != NULL && "tensor not allocated");
    // The size is taken from src alone; ggml_backend_tensor_copy has already checked that both
    // layouts agree.
    ggml_backend_tensor_get(src, dst->data, 0, ggml_nbytes(src));
}

// An upload that dst's backend may finish later.
void cpu_cpy_tensor_to(ggml_backend_t backend, struct ggml_tensor* src, struct ggml_tensor* dst) {
    GGML_UNUSED(backend);
    ggml_backend_tensor_set_async(dst, src->data, 0, ggml_nbytes(src));
}

// The thread count is read now, so a later ggml_backend_cpu_set_n_threads does not change an
// existing plan. Returns NULL when either allocation fails.
ggml_backend_graph_plan_t cpu_graph_plan_create(ggml_backend_t backend,
                                                struct ggml_cgraph* cgraph) {
    cpu_backend_state* state = (cpu_backend_state*)backend->context;
    cpu_graph_plan* plan =
        (cpu_graph_plan*)ggml_backend_host_malloc(__func__, sizeof(cpu_graph_plan));
    if (plan == NULL) {
        return NULL;
    }
    plan->cplan  = ggml_graph_plan(cgraph, state->n_threads);
    // Copies the graph record by value, but the tensors its nodes point to stay shared and must
    // outlive the plan.
    plan->cgraph = *cgraph;
    if (plan->cplan.work_size > 0) {
        plan->cplan.work_data =
            (uint8_t*)ggml_backend_host_malloc(__func__, plan->cplan.work_size);
        if (plan->cplan.work_data == NULL) {
            free(plan);
            return NULL;
        }
    }
    return plan;
}

void cpu_graph_plan_free(ggml_backend_t backend, ggml_backend_graph_plan_t plan) {
    GGML_UNUSED(backend);
    cpu_graph_plan* cpu_plan = (cpu_graph_plan*)plan;
    free(cpu_plan->cplan.work_data);
    free(cpu_plan);
}

void cpu_graph_plan_compute(ggml_backend_t backend, ggml_backend_graph_plan_t plan) {
    GGML_UNUSED(backend);
    cpu_graph_plan* cpu_plan = (cpu_graph_plan*)plan;
    ggml_graph_compute(&cpu_plan->cgraph, &cpu_plan->cplan);
}

void cpu_graph_compute(ggml_backend_t backend, struct ggml_cgraph* cgraph) {
    cpu_backend_state* state = (cpu_backend_state*)backend->context;
    struct ggml_cplan cplan = ggml_graph_plan(cgraph, state->n_threads);

    // Work sizes of 100, 60 and 200 bytes in turn allocate, reuse the 100 bytes, and then replace
    // them with 200.
    if (state->work_size < cplan.work_size) {
        // the old contents are not needed: no copy
        free(state->work_data);
        state->work_size = 0;
        state->work_data = ggml_backend_host_malloc(__func__, cplan.work_size);
        GGML_ASSERT(state->work_data != NULL);
        state->work_size = cplan.work_size;
    }
    // The buffer is borrowed from the backend's state, so two graphs must not be computed through
    // one backend at the same time.
    cplan.work_data = (uint8_t*)state->work_data;
    ggml_graph_compute(cgraph, &cplan);
}

bool cpu_supports_op(ggml_backend_t backend, const struct ggml_tensor* op) {
    GGML_UNUSED(backend);
    GGML_UNUSED(op);
    return true;
}

const struct ggml_backend_i cpu_backend_iface = {
    /* .get_name           = */ cpu_get_name,
    /* .free               = */ cpu_free,
    /* .alloc_buffer       = */ cpu_alloc_buffer,
    /* .get_alignment      = */ cpu_get_alignment,
    /* .set_tensor_async   = */ cpu_set_tensor_async,
    /* .get_tensor_async   = */ cpu_get_tensor_async,
    /* .synchronize        = */ cpu_synchronize,
    /* .cpy_tensor_from    = */ cpu_cpy_tensor_from,
    /* .cpy_tensor_to      = */ cpu_cpy_tensor_to,
    /* .graph_plan_create  = */ cpu_graph_plan_create,
    /* .graph_plan_free    = */ cpu_graph_plan_free,
    /* .graph_plan_compute = */ cpu_graph_plan_compute,
    /* .graph_compute      = */ cpu_graph_compute,
    /* .supports_op        = */ cpu_supports_op,
};

} // namespace

ggml_backend_t ggml_backend_cpu_init(void) {
    cpu_backend_state* state =
        (cpu_backend_state*)ggml_backend_host_malloc(__func__, sizeof(cpu_backend_state));
    if (state == NULL) {
        return NULL;
    }
    state->n_threads = GGML_DEFAULT_N_THREADS;
    state->work_data = NULL;
    state->work_size = 0;

    ggml_backend_t backend =
        (ggml_backend_t)ggml_backend_host_malloc(__func__, sizeof(struct ggml_backend));
    if (backend == NULL) {
        // No backend record exists yet that could own the state.
        free(state);
        return NULL;
    }
    backend->iface   = cpu_backend_iface;
    backend->context = state;
    return backend;
}

// Compares the address of the get_name function and not the text it returns, so another backend
// that answers "CPU" does not match. The cast of context in ggml_backend_cpu_set_n_threads relies
// on this test.
bool ggml_backend_is_cpu(ggml_backend_t backend) {
    return backend->iface.get_name == cpu_get_name;
}

// Takes effect when the next graph is computed or planned, since both read the count from the
// state.
void ggml_backend_cpu_set_n_threads(ggml_backend_t backend_cpu, int n_threads) {
    GGML_ASSERT(ggml_backend_is_cpu(backend_cpu));
    ((cpu_backend_state*)backend_cpu->context)->n_threads = n_threads;
}

// The table used here has no free_buffer, so freeing the buffer releases the record and leaves ptr
// to the caller, who must keep it valid while tensors use it. No alignment slack is added.
ggml_backend_buffer_t ggml_backend_cpu_buffer_from_ptr(ggml_backend_t backend, void* ptr,
                                                       size_t size) {
    return ggml_backend_buffer_init(backend, cpu_buffer_from_ptr_iface, ptr, size);
}
