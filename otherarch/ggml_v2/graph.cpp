// Forward graphs of tensor library v2: the post-order walk that collects a
// result's ancestors into nodes (operations and trainable parameters) and
// leaves (weights, inputs, constants), trainable parameters and the reset
// of gradients.
#include "ggml_v2-impl.h"

static_assert(sizeof(struct ggml_v2_cgraph) == 98360, "the graph record is an interface");

namespace {

bool graph_holds(const struct ggml_v2_cgraph* cgraph, const struct ggml_v2_tensor* t) {
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        if (cgraph->nodes[i] == t) return true;
    }
    for (int i = 0; i < cgraph->n_leafs; ++i) {
        if (cgraph->leafs[i] == t) return true;
    }
    return false;
}

// Depth-first post-order: every operand is placed before the tensor that
// reads it. A linear search of both lists keeps the record free of a
// visited set; the 4096 limit bounds it.
void ggml_v2_graph_visit(struct ggml_v2_cgraph* cgraph, struct ggml_v2_tensor* t) {
    if (graph_holds(cgraph, t)) {
        return;
    }
    if (t->src0 != NULL) ggml_v2_graph_visit(cgraph, t->src0);
    if (t->src1 != NULL) ggml_v2_graph_visit(cgraph, t->src1);
    for (int i = 0; i < GGML_V2_MAX_OPT; ++i) {
        if (t->opt[i] != NULL) ggml_v2_graph_visit(cgraph, t->opt[i]);
    }

    if (t->op == GGML_V2_OP_NONE && t->grad == NULL) {
        GGML_V2_ASSERT(cgraph->n_leafs < GGML_V2_MAX_NODES);
        cgraph->leafs[cgraph->n_leafs++] = t;
    } else {
        GGML_V2_ASSERT(cgraph->n_nodes < GGML_V2_MAX_NODES);
        cgraph->nodes[cgraph->n_nodes] = t;
        cgraph->grads[cgraph->n_nodes] = t->grad;
        cgraph->n_nodes++;
    }
}

} // namespace

void ggml_v2_build_forward_expand(struct ggml_v2_cgraph* cgraph, struct ggml_v2_tensor* tensor) {
    GGML_V2_ASSERT(tensor != NULL);
    const int n0 = cgraph->n_nodes;
    ggml_v2_graph_visit(cgraph, tensor);
    // the result is the last node: that is how callers find their outputs
    if (cgraph->n_nodes > n0) {
        GGML_V2_ASSERT(cgraph->nodes[cgraph->n_nodes - 1] == tensor);
    }
}

struct ggml_v2_cgraph ggml_v2_build_forward(struct ggml_v2_tensor* tensor) {
    struct ggml_v2_cgraph result;
    memset(&result, 0, sizeof(result));
    result.n_threads = GGML_V2_DEFAULT_N_THREADS;
    ggml_v2_build_forward_expand(&result, tensor);
    return result;
}

void ggml_v2_set_param(struct ggml_v2_context* ctx, struct ggml_v2_tensor* tensor) {
    tensor->is_param = true;
    GGML_V2_ASSERT(tensor->grad == NULL);
    tensor->grad =
        ggml_v2_made(ggml_v2_dup_tensor(ctx, tensor), tensor->op, ggml_v2_part::gradient);
}

void ggml_v2_graph_reset(struct ggml_v2_cgraph* cgraph) {
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        if (cgraph->grads[i] != NULL) {
            ggml_v2_set_zero(cgraph->grads[i]);
        }
    }
}
