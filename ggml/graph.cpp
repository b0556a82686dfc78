// Forward graphs: the visited set, the post-order walk that collects a
// result's ancestors into nodes (operations and parameters) and leaves
// (constants and inputs), graphs in a context, reset and lookup by name.
#include "ggml-impl.h"

#include <string.h>

// One recursive walk from a result tensor fills a graph: the visited set marks a tensor on first
// sight, and the tensor is appended once its sources are in, so running nodes from index 0 meets
// operands before their use. The table is part of the graph, which lets later expand calls add
// results without listing shared ancestors twice. Creating a graph zeroes the record first,
// because a NULL slot means empty. Reset and name lookup then scan the filled arrays.
static_assert(sizeof(struct ggml_cgraph) == 655416, "the graph record is an interface");

// ---------------------------------------------------------------------------
// Visited set

size_t ggml_hash_find(struct ggml_tensor* const* hash_table, const struct ggml_tensor* t) {
    // The key is the tensor's address, so two tensors with equal names or contents stay distinct.
    const size_t h = (size_t)((uint64_t)(uintptr_t)t % GGML_GRAPH_HASHTABLE_SIZE);
    size_t i = h;
    while (hash_table[i] != NULL && hash_table[i] != t) {
        i = (i + 1) % GGML_GRAPH_HASHTABLE_SIZE;
        if (i == h) {
            return GGML_GRAPH_HASHTABLE_SIZE; // full, and t is not in it
        }
    }
    // The slot holds t or is the first empty one on its probe path; callers must look to tell
    // which.
    return i;
}

// The range test comes first because a full table yields an index one past the end.
bool ggml_hash_contains(struct ggml_tensor* const* hash_table, const struct ggml_tensor* t) {
    const size_t i = ggml_hash_find(hash_table, t);
    return i < GGML_GRAPH_HASHTABLE_SIZE && hash_table[i] == t;
}

// Returns true if t was already there and false if this call added it.
bool ggml_hash_insert(struct ggml_tensor** hash_table, struct ggml_tensor* t) {
    const size_t i = ggml_hash_find(hash_table, t);
    GGML_ASSERT(i < GGML_GRAPH_HASHTABLE_SIZE);
    if (hash_table[i] == t) {
        return true;
    }
    GGML_ASSERT(hash_table[i] == NULL);
    hash_table[i] = t;
    return false;
}

// ---------------------------------------------------------------------------
// Building

// Depth-first post-order: every source is placed before the tensor that
// uses it. A tensor without operation and gradient is a leaf.
static void ggml_visit_parents(struct ggml_cgraph* cgraph, struct ggml_tensor* t) {
    // Marking before the sources are walked keeps a shared operand single: for an operation using
    // x twice, the second visit returns here.
    if (ggml_hash_insert(cgraph->visited_hash_table, t)) {
        return;
    }

    for (int i = 0; i < GGML_MAX_SRC; ++i) {
        const int k = cgraph->order == GGML_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT ? GGML_MAX_SRC - 1 - i
                                                                             : i;
        if (t->src[k] != NULL) {
            ggml_visit_parents(cgraph, t->src[k]);
        }
    }

    // A parameter has no operation but does have a gradient, so it goes to nodes, where
    // ggml_graph_reset can reach its gradient.
    if (t->op == GGML_OP_NONE && t->grad == NULL) {
        GGML_ASSERT(cgraph->n_leafs < GGML_MAX_NODES);
        if (t->name[0] == '\0') {
            ggml_format_name(t, "leaf_%d", cgraph->n_leafs);
        }
        cgraph->leafs[cgraph->n_leafs++] = t;
    } else {
        GGML_ASSERT(cgraph->n_nodes < GGML_MAX_NODES);
        if (t->name[0] == '\0') {
            ggml_format_name(t, "node_%d", cgraph->n_nodes);
        }
        // nodes and grads are parallel arrays; grads holds NULL for a node without gradient.
        cgraph->nodes[cgraph->n_nodes] = t;
        cgraph->grads[cgraph->n_nodes] = t->grad;
        cgraph->n_nodes++;
    }
}

static void ggml_build_forward_impl(struct ggml_cgraph* cgraph, struct ggml_tensor* tensor,
                                    bool expand) {
    GGML_ASSERT(tensor != NULL);
    // Restarting resets the counts but not the visited table, so callers passing false must bring
    // a zeroed graph.
    if (!expand) {
        cgraph->n_nodes = 0;
        cgraph->n_leafs = 0;
    }

    // The count stays at n0 when the result is a leaf or was collected earlier; the check below
    // then has nothing to test.
    const int n0 = cgraph->n_nodes;
    ggml_visit_parents(cgraph, tensor);

    // the result is always the last node: that is how callers find outputs
    if (cgraph->n_nodes > n0) {
        GGML_ASSERT(cgraph->nodes[cgraph->n_nodes - 1] == tensor);
    }
}

void ggml_build_forward_expand(struct ggml_cgraph* cgraph, struct ggml_tensor* tensor) {
    ggml_build_forward_impl(cgraph, tensor, true);
}

struct ggml_cgraph ggml_build_forward(struct ggml_tensor* tensor) {
    struct ggml_cgraph result;
    memset(&result, 0, sizeof(result));
    ggml_build_forward_impl(&result, tensor, false);
    return result;
}

// ---------------------------------------------------------------------------
// Graphs in a context

size_t ggml_graph_overhead(void) {
    // The record is rounded up to the alignment: with 16, 655416 becomes 655424.
    return GGML_OBJECT_SIZE + (sizeof(struct ggml_cgraph) + GGML_MEM_ALIGN - 1) / GGML_MEM_ALIGN *
                                  GGML_MEM_ALIGN;
}

struct ggml_cgraph* ggml_new_graph(struct ggml_context* ctx) {
    struct ggml_object* obj = ggml_new_object(ctx, GGML_OBJECT_GRAPH, sizeof(struct ggml_cgraph));
    if (obj == NULL) {
        return NULL;
    }
    // The graph lives in the context's buffer, so it must not outlive the context.
    struct ggml_cgraph* cgraph = (struct ggml_cgraph*)((char*)ctx->mem_buffer + obj->offs);
    memset(cgraph, 0, sizeof(*cgraph));
    return cgraph;
}

struct ggml_cgraph* ggml_build_forward_ctx(struct ggml_context* ctx, struct ggml_tensor* tensor) {
    struct ggml_cgraph* cgraph = ggml_new_graph(ctx);
    if (cgraph == NULL) {
        return NULL;
    }
    ggml_build_forward_impl(cgraph, tensor, false);
    return cgraph;
}

// ---------------------------------------------------------------------------
// Using a graph

void ggml_graph_reset(struct ggml_cgraph* cgraph) {
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        if (cgraph->grads[i] != NULL) {
            ggml_set_zero(cgraph->grads[i]);
        }
    }
}

// Names need not be unique: leaves are searched before nodes, and the first match wins.
struct ggml_tensor* ggml_graph_get_tensor(struct ggml_cgraph* cgraph, const char* name) {
    for (int i = 0; i < cgraph->n_leafs; ++i) {
        if (strcmp(cgraph->leafs[i]->name, name) == 0) {
            return cgraph->leafs[i];
        }
    }
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        if (strcmp(cgraph->nodes[i]->name, name) == 0) {
            return cgraph->nodes[i];
        }
    }
    return NULL;
}
