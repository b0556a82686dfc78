// What backends implement and the allocator shares: the backend and buffer
// function tables, buffer creation, and the allocator's record (whose free
// list the tests inspect).
#pragma once

#include "ggml-alloc.h"
#include "ggml-backend.h"

// Every slot takes the buffer first. Slots other than get_base may be empty.
struct ggml_backend_buffer_i {
    void (*free_buffer)(ggml_backend_buffer_t buffer);
    void* (*get_base)(ggml_backend_buffer_t buffer);
    size_t (*get_alloc_size)(ggml_backend_buffer_t buffer, struct ggml_tensor* tensor);
    void (*init_tensor)(ggml_backend_buffer_t buffer, struct ggml_tensor* tensor);
    void (*free_tensor)(ggml_backend_buffer_t buffer, struct ggml_tensor* tensor);
};

struct ggml_backend_buffer {
    struct ggml_backend_buffer_i iface;
    ggml_backend_t backend; // NULL for a buffer over caller memory
    void*  context;
    size_t size;
};

// Every slot takes the backend first. cpy_tensor_from, cpy_tensor_to and
// supports_op may be empty.
struct ggml_backend_i {
    const char* (*get_name)(ggml_backend_t backend);
    void (*free)(ggml_backend_t backend);

    ggml_backend_buffer_t (*alloc_buffer)(ggml_backend_t backend, size_t size);
    size_t (*get_alignment)(ggml_backend_t backend);

    void (*set_tensor_async)(ggml_backend_t backend, struct ggml_tensor* tensor, const void* data,
                             size_t offset, size_t size);
    void (*get_tensor_async)(ggml_backend_t backend, const struct ggml_tensor* tensor, void* data,
                             size_t offset, size_t size);
    void (*synchronize)(ggml_backend_t backend);

    // src of another backend into dst of this one, and src of this one into
    // dst of another
    void (*cpy_tensor_from)(ggml_backend_t backend, struct ggml_tensor* src,
                            struct ggml_tensor* dst);
    void (*cpy_tensor_to)(ggml_backend_t backend, struct ggml_tensor* src,
                          struct ggml_tensor* dst);

    ggml_backend_graph_plan_t (*graph_plan_create)(ggml_backend_t backend,
                                                   struct ggml_cgraph* cgraph);
    void (*graph_plan_free)(ggml_backend_t backend, ggml_backend_graph_plan_t plan);
    void (*graph_plan_compute)(ggml_backend_t backend, ggml_backend_graph_plan_t plan);
    void (*graph_compute)(ggml_backend_t backend, struct ggml_cgraph* cgraph);

    bool (*supports_op)(ggml_backend_t backend, const struct ggml_tensor* op);
};

struct ggml_backend {
    struct ggml_backend_i iface;
    void* context;
};

// A new buffer record; asserts that iface has get_base. NULL (with a message)
// when the record cannot be allocated.
ggml_backend_buffer_t ggml_backend_buffer_init(ggml_backend_t backend,
                                               struct ggml_backend_buffer_i iface, void* context,
                                               size_t size);

// The CPU backend's own state (its context); tests read it too.
struct cpu_backend_state {
    int    n_threads;
    void*  work_data; // kept between graph computations; grows, never shrinks
    size_t work_size;
};

// A CPU graph plan: the executor's plan and a copy of the graph record taken
// when it was made. It owns the work buffer its cplan points to.
struct cpu_graph_plan {
    struct ggml_cplan  cplan;
    struct ggml_cgraph cgraph;
};

// Host memory for backend records and buffers: NULL after a message naming
// the caller and the size when the system has none.
void* ggml_backend_host_malloc(const char* func, size_t size);

// ---------------------------------------------------------------------------
// The graph allocator's record.

#define GGML_ALLOCR_MAX_FREE_BLOCKS 256
#define GGML_ALLOCR_MAX_PARSE_SEQ   (2 * GGML_MAX_NODES)

struct ggml_allocr_block {
    void*  addr;
    size_t size;
};

// Consumers and views of one tensor during a graph allocation.
struct ggml_allocr_hash_entry {
    struct ggml_tensor* tensor;
    int n_children;
    int n_views;
};

struct ggml_allocr {
    ggml_backend_buffer_t buffer;
    bool   buffer_owned;
    void*  base;
    size_t alignment;
    int    n_free_blocks;
    // sorted by address; neighbours are merged, so no two touch
    struct ggml_allocr_block free_blocks[GGML_ALLOCR_MAX_FREE_BLOCKS];
    struct ggml_allocr_hash_entry hash_table[GGML_GRAPH_HASHTABLE_SIZE];
    size_t max_size;
    bool   measure;
    int    parse_seq[GGML_ALLOCR_MAX_PARSE_SEQ];
    int    parse_seq_len;
};

// Returns a tensor's memory to the free list; tensors of other buffers are
// ignored.
void ggml_allocr_release_tensor(struct ggml_allocr* alloc, struct ggml_tensor* tensor);
