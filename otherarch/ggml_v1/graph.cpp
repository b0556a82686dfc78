// Forward graphs of tensor library v1: parameters, the depth-first walk that
// lists a result's ancestors as nodes (operations and tensors with a
// gradient) and leaves (everything else), and the gradient reset.
#include "ggml_v1-impl.h"

void ggml_v1_set_param(struct ggml_v1_context* ctx, struct ggml_v1_tensor* tensor) {
    ggml_v1_require(__func__, tensor);
    tensor->is_param = true;

    GGML_V1_ASSERT(tensor->grad == NULL);
    tensor->grad = ggml_v1_made(ggml_v1_dup_tensor(ctx, tensor), __func__);
}

namespace {

bool holds(struct ggml_v1_tensor* const* list, int n, const struct ggml_v1_tensor* t) {
    for (int i = 0; i < n; ++i) {
        if (list[i] == t) return true;
    }
    return false;
}

// Post-order: src0, src1 and the opt slots come before the tensor that reads
// them. Membership is by identity, over the lists themselves.
void visit_parents(struct ggml_v1_cgraph* cgraph, struct ggml_v1_tensor* node) {
    if (holds(cgraph->nodes, cgraph->n_nodes, node) ||
        holds(cgraph->leafs, cgraph->n_leafs, node)) {
        return;
    }

    if (node->src0 != NULL) visit_parents(cgraph, node->src0);
    if (node->src1 != NULL) visit_parents(cgraph, node->src1);
    for (struct ggml_v1_tensor* opt : node->opt) {
        if (opt != NULL) visit_parents(cgraph, opt);
    }

    if (node->op == GGML_V1_OP_NONE && node->grad == NULL) {
        GGML_V1_ASSERT(cgraph->n_leafs < GGML_V1_MAX_NODES);
        cgraph->leafs[cgraph->n_leafs++] = node;
    } else {
        GGML_V1_ASSERT(cgraph->n_nodes < GGML_V1_MAX_NODES);
        cgraph->nodes[cgraph->n_nodes] = node;
        cgraph->grads[cgraph->n_nodes] = node->grad;
        cgraph->n_nodes++;
    }
}

} // namespace

void ggml_v1_build_forward_expand(struct ggml_v1_cgraph* cgraph, struct ggml_v1_tensor* tensor) {
    ggml_v1_require(__func__, tensor);
    const int n0 = cgraph->n_nodes;
    visit_parents(cgraph, tensor);

    // the result is the last node: that is how callers find it
    if (cgraph->n_nodes > n0) {
        GGML_V1_ASSERT(cgraph->nodes[cgraph->n_nodes - 1] == tensor);
    }
}

struct ggml_v1_cgraph ggml_v1_build_forward(struct ggml_v1_tensor* tensor) {
    struct ggml_v1_cgraph result;
    memset(&result, 0, sizeof(result));
    ggml_v1_build_forward_expand(&result, tensor);
    return result;
}

void ggml_v1_graph_reset(struct ggml_v1_cgraph* cgraph) {
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        if (cgraph->grads[i] != NULL) ggml_v1_set_zero(cgraph->grads[i]);
    }
}
