// Backward graphs of tensor library v1: the gradient rule of each operation
// and the builder that applies them from the last node to the first.
#include "ggml_v1-impl.h"

namespace {

const char* const kBuilder = "ggml_v1_build_backward";

// s->grad += x and s->grad -= x, as new nodes, or in place on the detached
// gradients when the forward graph is kept.
void add_to(struct ggml_v1_context* ctx, struct ggml_v1_tensor* s, struct ggml_v1_tensor* x,
            bool inplace) {
    s->grad = ggml_v1_add_impl(ctx, s->grad, x, inplace);
}

void sub_from(struct ggml_v1_context* ctx, struct ggml_v1_tensor* s, struct ggml_v1_tensor* x,
              bool inplace) {
    s->grad = ggml_v1_sub_impl(ctx, s->grad, x, inplace);
}

// Contributions of one node with its gradient g to the gradients of its
// operands; operands without a gradient are left alone.
void backward(struct ggml_v1_context* ctx, struct ggml_v1_tensor* y, bool inplace) {
    struct ggml_v1_tensor* const src0 = y->src0;
    struct ggml_v1_tensor* const src1 = y->src1;
    struct ggml_v1_tensor* const g    = y->grad;
    const bool d0 = src0 != NULL && src0->grad != NULL;
    const bool d1 = src1 != NULL && src1->grad != NULL;

    switch (y->op) {
        case GGML_V1_OP_NONE:
        case GGML_V1_OP_SGN:
        case GGML_V1_OP_STEP:
            break;
        case GGML_V1_OP_DUP:
            if (d0) add_to(ctx, src0, g, inplace);
            break;
        case GGML_V1_OP_ADD:
            if (d0) add_to(ctx, src0, g, inplace);
            if (d1) add_to(ctx, src1, g, inplace);
            break;
        case GGML_V1_OP_SUB:
            if (d0) add_to(ctx, src0, g, inplace);
            if (d1) sub_from(ctx, src1, g, inplace);
            break;
        case GGML_V1_OP_MUL:
            if (d0) add_to(ctx, src0, ggml_v1_mul(ctx, src1, g), inplace);
            if (d1) add_to(ctx, src1, ggml_v1_mul(ctx, src0, g), inplace);
            break;
        case GGML_V1_OP_DIV:
            if (d0) add_to(ctx, src0, ggml_v1_div(ctx, g, src1), inplace);
            if (d1) sub_from(ctx, src1, ggml_v1_mul(ctx, g, ggml_v1_div(ctx, y, src1)), inplace);
            break;
        case GGML_V1_OP_SQR:
            if (d0) {
                struct ggml_v1_tensor* two =
                    ggml_v1_repeat(ctx, ggml_v1_made(ggml_v1_new_f32(ctx, 2.0f), kBuilder), src0);
                add_to(ctx, src0, ggml_v1_mul(ctx, ggml_v1_mul(ctx, src0, g), two), inplace);
            }
            break;
        case GGML_V1_OP_SQRT:
            if (d0) {
                struct ggml_v1_tensor* half =
                    ggml_v1_repeat(ctx, ggml_v1_made(ggml_v1_new_f32(ctx, 0.5f), kBuilder), y);
                add_to(ctx, src0, ggml_v1_mul(ctx, ggml_v1_div(ctx, half, y), g), inplace);
            }
            break;
        case GGML_V1_OP_SUM:
            if (d0) add_to(ctx, src0, ggml_v1_repeat(ctx, g, src0->grad), inplace);
            break;
        case GGML_V1_OP_REPEAT:
            // one element: ADD's shape check passes only for a one-element src0
            if (d0) add_to(ctx, src0, ggml_v1_sum(ctx, g), inplace);
            break;
        case GGML_V1_OP_ABS:
            if (d0) add_to(ctx, src0, ggml_v1_mul(ctx, ggml_v1_sgn(ctx, src0), g), inplace);
            break;
        case GGML_V1_OP_NEG:
            if (d0) sub_from(ctx, src0, g, inplace);
            break;
        case GGML_V1_OP_RELU:
            if (d0) add_to(ctx, src0, ggml_v1_mul(ctx, ggml_v1_step(ctx, src0), g), inplace);
            break;
        case GGML_V1_OP_MUL_MAT:
            if (d0) {
                GGML_V1_ASSERT(false);
            }
            if (d1) add_to(ctx, src1, ggml_v1_mul_mat(ctx, ggml_v1_transpose(ctx, src0), g), inplace);
            break;
        default: // MEAN, GELU, NORM, SCALE, CPY, the views, ...: no backward pass
            GGML_V1_ASSERT(false);
    }
}

} // namespace

struct ggml_v1_cgraph ggml_v1_build_backward(struct ggml_v1_context* ctx,
                                             struct ggml_v1_cgraph* gf, bool keep) {
    struct ggml_v1_cgraph result = *gf;
    GGML_V1_ASSERT(gf->n_nodes > 0);

    // detach: gf's nodes get fresh gradients, which the backward graph then
    // accumulates into; result keeps the gradients gf had
    if (keep) {
        for (int i = 0; i < gf->n_nodes; ++i) {
            struct ggml_v1_tensor* node = gf->nodes[i];
            if (node->grad != NULL) {
                node->grad   = ggml_v1_made(ggml_v1_dup_tensor(ctx, node), kBuilder);
                gf->grads[i] = node->grad;
            }
        }
    }

    for (int i = gf->n_nodes - 1; i >= 0; --i) {
        struct ggml_v1_tensor* node = gf->nodes[i];
        if (node->grad != NULL) backward(ctx, node, keep);
    }

    for (int i = gf->n_nodes - 1; i >= 0; --i) {
        struct ggml_v1_tensor* node = gf->nodes[i];
        if (node->is_param) ggml_v1_build_forward_expand(&result, node->grad);
    }
    return result;
}
