// Reverse-mode differentiation of tensor library v2: the gradient rule of
// every operation and the backward graph built from a forward graph.
#include "ggml_v2-impl.h"

namespace {

// The accumulations of the rules, with keep as the in-place flag:
// s += x and s -= x for an operand s that has a gradient.
void add_to(struct ggml_v2_context* ctx, struct ggml_v2_tensor* s, struct ggml_v2_tensor* x,
            bool keep) {
    // Each call wraps the expression built so far and moves s->grad to the new node, so an operand
    // used several times collects the sum of its shares. The caller checks first that s->grad is
    // not NULL.
    s->grad = ggml_v2_add_impl(ctx, s->grad, x, keep);
}

void sub_from(struct ggml_v2_context* ctx, struct ggml_v2_tensor* s, struct ggml_v2_tensor* x,
              bool keep) {
    s->grad = ggml_v2_sub_impl(ctx, s->grad, x, keep);
}

int32_t param(const struct ggml_v2_tensor* params, int i) {
    // Read while the graph is being built, not when it is computed, so the parameter tensor must
    // already hold its values.
    return ((const int32_t*)params->data)[i];
}

// The region of ACC and SET: nb1, nb2, nb3 and offset from opt[0].
struct region {
    size_t nb1, nb2, nb3, offset;
};

region region_of(const struct ggml_v2_tensor* tensor) {
    // The parameter tensor must have five I32 entries; the first four are used here, as byte
    // counts.
    GGML_V2_ASSERT(ggml_v2_nelements(tensor->opt[0]) == 5);
    GGML_V2_ASSERT(tensor->opt[0]->type == GGML_V2_TYPE_I32);
    const struct ggml_v2_tensor* p = tensor->opt[0];
    return {(size_t)param(p, 0), (size_t)param(p, 1), (size_t)param(p, 2), (size_t)param(p, 3)};
}

struct ggml_v2_tensor* view_of_region(struct ggml_v2_context* ctx, struct ggml_v2_tensor* d,
                                      const struct ggml_v2_tensor* like, const region& r) {
    // The view takes its extents from like but steps with the strides of the larger tensor, so its
    // rows may lie apart. Callers make a packed copy with ggml_v2_cont before reshaping it.
    return ggml_v2_view_4d(ctx, d, like->ne[0], like->ne[1], like->ne[2], like->ne[3], r.nb1,
                           r.nb2, r.nb3, r.offset);
}

void backward_acc(struct ggml_v2_context* ctx, struct ggml_v2_tensor* tensor, bool keep) {
    struct ggml_v2_tensor* src0 = tensor->src0;
    struct ggml_v2_tensor* src1 = tensor->src1;
    if (src0->grad != NULL) {
        // src0 enters every element of the result with factor 1, so it receives the whole
        // gradient, the region included.
        add_to(ctx, src0, tensor->grad, keep);
    }
    if (src1->grad != NULL) {
        const region r = region_of(tensor);
        // src1 was added only inside the region, so only that part of the gradient belongs to it.
        struct ggml_v2_tensor* part = view_of_region(ctx, tensor->grad, src1->grad, r);
        add_to(ctx, src1, ggml_v2_reshape(ctx, ggml_v2_cont(ctx, part), src1->grad), keep);
    }
}

// The result holds src1 inside the region and src0 elsewhere, so the gradient is divided between
// them. With d = (1, 2, 3, 4) and a region over the middle two elements, src0 receives (1, 0, 0,
// 4) and src1 receives (2, 3).
void backward_set(struct ggml_v2_context* ctx, struct ggml_v2_tensor* tensor, bool keep) {
    struct ggml_v2_tensor* src0 = tensor->src0;
    struct ggml_v2_tensor* src1 = tensor->src1;
    const region r = region_of(tensor);
    if (src0->grad == NULL && src1->grad == NULL) {
        return;
    }
    GGML_V2_ASSERT(src0->type == tensor->type);
    GGML_V2_ASSERT(tensor->grad->type == tensor->type);
    if (src1->grad != NULL) {
        GGML_V2_ASSERT(tensor->grad->type == src1->grad->type);
    }
    // the part of the gradient that fell on the overwritten region
    struct ggml_v2_tensor* part = view_of_region(ctx, tensor->grad, src1, r);
    if (src0->grad != NULL) {
        // Adding the negated part back onto the gradient zeroes the region, whose old src0 values
        // were overwritten and had no effect. The false flag keeps tensor->grad itself unchanged,
        // as the src1 branch still reads it through part.
        add_to(ctx, src0,
               ggml_v2_acc_impl(ctx, tensor->grad, ggml_v2_neg(ctx, part), r.nb1, r.nb2, r.nb3,
                                r.offset, false),
               keep);
    }
    if (src1->grad != NULL) {
        add_to(ctx, src1, ggml_v2_reshape(ctx, ggml_v2_cont(ctx, part), src1->grad), keep);
    }
}

// The sum of d over the repetitions of src0 (1 or 2 dimensions).
void backward_repeat(struct ggml_v2_context* ctx, struct ggml_v2_tensor* tensor, bool keep) {
    struct ggml_v2_tensor* src0 = tensor->src0;
    if (src0->grad == NULL) {
        return;
    }
    GGML_V2_ASSERT(src0->n_dims == 1 || src0->n_dims == 2);
    const int nc0    = (int)src0->ne[0];
    const int nr0    = (int)src0->ne[1];
    // Repetitions along each dimension: a src0 of 2 by 3 repeated to 4 by 6 gives nc_adj = 2 and
    // nr_adj = 2. The gradient is then seen as 2, 2, 3, 2, and swapping the middle dimensions
    // gives 2, 3, 2, 2, so each copy of src0 lies in one piece.
    const int nc_adj = (int)tensor->ne[0] / nc0;
    const int nr_adj = (int)tensor->ne[1] / nr0;
    struct ggml_v2_tensor* d = tensor->grad;

    // carries the shape only
    struct ggml_v2_tensor* shape =
        ggml_v2_made(ggml_v2_new_tensor_4d(ctx, d->type, nc0, nc_adj, nr0, nr_adj), tensor->op,
                     ggml_v2_part::gradient);
    struct ggml_v2_tensor* r =
        ggml_v2_cont(ctx, ggml_v2_permute(ctx, ggml_v2_reshape(ctx, d, shape), 0, 2, 1, 3));
    // One row per repetition: in the 2 by 3 example, 4 rows of 6 elements, where column c holds
    // all the shares of element c of src0.
    r = ggml_v2_reshape_2d(ctx, r, nc0 * nr0, nc_adj * nr_adj);
    // the repetitions summed as rows of the transpose
    r = ggml_v2_sum_rows(ctx, ggml_v2_cont(ctx, ggml_v2_transpose(ctx, r)));
    // The sums come out as a column of single-element rows; this turns them back into one row of
    // nc0 * nr0 before the final reshape to src0's gradient.
    r = ggml_v2_cont(ctx, ggml_v2_transpose(ctx, r));
    add_to(ctx, src0, ggml_v2_reshape(ctx, r, src0->grad), keep);
}

void backward_mul_mat(struct ggml_v2_context* ctx, struct ggml_v2_tensor* tensor, bool keep) {
    struct ggml_v2_tensor* src0 = tensor->src0;
    struct ggml_v2_tensor* src1 = tensor->src1;
    struct ggml_v2_tensor* d    = tensor->grad;
    if (src0->grad != NULL) {
        // ggml_v2_mul_mat sums over ne[0] of both operands, hence the transposes. With src0 of 4
        // by 3, src1 of 4 by 2 and d of 3 by 2, dt is 2 by 3 and x1t is 2 by 4. Their product is 3
        // by 4, and the last transpose gives src0's 4 by 3.
        struct ggml_v2_tensor* dt  = ggml_v2_cont(ctx, ggml_v2_transpose(ctx, d));
        struct ggml_v2_tensor* x1t = ggml_v2_cont(ctx, ggml_v2_transpose(ctx, src1));
        add_to(ctx, src0,
               ggml_v2_cont(ctx, ggml_v2_transpose(ctx, ggml_v2_mul_mat(ctx, dt, x1t))), keep);
    }
    if (src1->grad != NULL) {
        // With the same sizes, x0t is 3 by 4 and d is 3 by 2, so the product is already src1's 4
        // by 2 and needs no transpose afterwards.
        struct ggml_v2_tensor* x0t = ggml_v2_cont(ctx, ggml_v2_transpose(ctx, src0));
        add_to(ctx, src1, ggml_v2_mul_mat(ctx, x0t, d), keep);
    }
}

// The view's byte layout refers to src0's elements; a gradient of another
// type gets it in its own element size.
void backward_view(struct ggml_v2_context* ctx, struct ggml_v2_tensor* tensor, bool keep) {
    struct ggml_v2_tensor* src0 = tensor->src0;
    if (src0->grad == NULL) {
        return;
    }
    size_t offset;
    // The view operation keeps its byte offset in the padding bytes; memcpy reads it without
    // relying on their alignment or type.
    memcpy(&offset, tensor->padding, sizeof(offset));
    size_t nb1 = tensor->nb[1];
    size_t nb2 = tensor->nb[2];
    size_t nb3 = tensor->nb[3];
    if (src0->type != src0->grad->type) {
        const size_t n0 = ggml_v2_element_size(src0);
        const size_t ng = ggml_v2_element_size(src0->grad);
        // Every byte count must be a whole number of elements, or the divisions below would drop a
        // remainder and shift the region.
        GGML_V2_ASSERT(offset % n0 == 0);
        GGML_V2_ASSERT(nb1 % n0 == 0);
        GGML_V2_ASSERT(nb2 % n0 == 0);
        GGML_V2_ASSERT(nb3 % n0 == 0);
        // Bytes become an element count and then bytes of the gradient's type: offset 16 in an F16
        // source is element 8, which is byte 32 in an F32 gradient.
        offset = offset / n0 * ng;
        nb1    = nb1 / n0 * ng;
        nb2    = nb2 / n0 * ng;
        nb3    = nb3 / n0 * ng;
    }
    // Only the elements the view showed receive a share, so several views of one source each add
    // to their own region.
    src0->grad = ggml_v2_acc_impl(ctx, src0->grad, tensor->grad, nb1, nb2, nb3, offset, keep);
}

void backward_permute(struct ggml_v2_context* ctx, struct ggml_v2_tensor* tensor, bool keep) {
    struct ggml_v2_tensor* src0 = tensor->src0;
    if (src0->grad == NULL) {
        return;
    }
    int inverse[GGML_V2_MAX_DIMS];
    for (int i = 0; i < GGML_V2_MAX_DIMS; ++i) {
        // padding[i] holds the position to which axis i of src0 was moved, and the table is its
        // inverse. For 1, 2, 0, 3 the inverse is 2, 0, 1, 3. Being a permutation, it fills all
        // four entries.
        inverse[(unsigned char)tensor->padding[i] % GGML_V2_MAX_DIMS] = i;
    }
    struct ggml_v2_tensor* back =
        ggml_v2_permute(ctx, tensor->grad, inverse[0], inverse[1], inverse[2], inverse[3]);
    add_to(ctx, src0, back, keep);
}

// Per row of the softmax y: the Jacobian diag(y) - y y^T times d.
void backward_soft_max(struct ggml_v2_context* ctx, struct ggml_v2_tensor* tensor, bool keep) {
    struct ggml_v2_tensor* src0 = tensor->src0;
    if (src0->grad == NULL) {
        return;
    }
    const int64_t ne0 = tensor->ne[0];
    const int64_t ne1 = tensor->ne[1];
    const int64_t ne2 = tensor->ne[2];
    const int64_t ne3 = tensor->ne[3];
    // Each row becomes a matrix of its own, ne0 by 1, with the rows of dimensions 1 and 2 merged
    // into one batch dimension. The inner copy packs the data so that it can be reshaped.
    struct ggml_v2_tensor* y = ggml_v2_cont(
        ctx, ggml_v2_reshape_4d(ctx, ggml_v2_cont(ctx, tensor), ne0, 1, ne1 * ne2, ne3));
    struct ggml_v2_tensor* dy = ggml_v2_cont(
        ctx, ggml_v2_reshape_4d(ctx, ggml_v2_cont(ctx, tensor->grad), ne0, 1, ne1 * ne2, ne3));
    // Turned to 1 by ne0, so that the product of yt with itself sums over a single term and gives
    // the outer product, ne0 by ne0 for each row.
    struct ggml_v2_tensor* yt = ggml_v2_cont(ctx, ggml_v2_permute(ctx, y, 1, 0, 2, 3));
    struct ggml_v2_tensor* j =
        ggml_v2_sub(ctx, ggml_v2_diag(ctx, y), ggml_v2_mul_mat(ctx, yt, yt));
    // For y = (0.25, 0.75) and d = (1, 0) the matrix has 0.1875 on the diagonal and -0.1875 beside
    // it, so the share is (0.1875, -0.1875). The matrix is symmetric, so its orientation in the
    // product does not matter.
    add_to(ctx, src0, ggml_v2_reshape(ctx, ggml_v2_mul_mat(ctx, j, dy), src0->grad), keep);
}

// Replaces the operands' gradients by expressions that add tensor's share.
void compute_backward(struct ggml_v2_context* ctx, struct ggml_v2_tensor* tensor, bool keep) {
    struct ggml_v2_tensor* src0 = tensor->src0;
    struct ggml_v2_tensor* src1 = tensor->src1;
    struct ggml_v2_tensor* d    = tensor->grad;
    // An operand may be absent, or present without a gradient; in both cases its branch is skipped
    // and no nodes are built for it.
    const bool g0 = src0 != NULL && src0->grad != NULL;
    const bool g1 = src1 != NULL && src1->grad != NULL;

    switch (tensor->op) {
        // Nothing is passed on: a leaf has no operands, and the sign and step functions are flat
        // wherever they have a derivative.
        case GGML_V2_OP_NONE:
        case GGML_V2_OP_SGN:
        case GGML_V2_OP_STEP:
            break;
        // For a copy the destination operand src1 gets no share, since its old values do not
        // influence the result.
        case GGML_V2_OP_DUP:
        case GGML_V2_OP_CPY:
            if (g0) add_to(ctx, src0, d, keep);
            break;
        case GGML_V2_OP_ADD:
            if (g0) add_to(ctx, src0, d, keep);
            if (g1) add_to(ctx, src1, d, keep);
            break;
        case GGML_V2_OP_ADD1:
            if (g0) add_to(ctx, src0, d, keep);
            if (g1) add_to(ctx, src1, ggml_v2_mean(ctx, d), keep);
            break;
        case GGML_V2_OP_ACC:
            backward_acc(ctx, tensor, keep);
            break;
        case GGML_V2_OP_SUB:
            if (g0) add_to(ctx, src0, d, keep);
            if (g1) sub_from(ctx, src1, d, keep);
            break;
        case GGML_V2_OP_MUL:
            // Each factor's share is the gradient times the other factor, so the forward values of
            // both are read again when the backward graph runs.
            if (g0) add_to(ctx, src0, ggml_v2_mul(ctx, src1, d), keep);
            if (g1) add_to(ctx, src1, ggml_v2_mul(ctx, src0, d), keep);
            break;
        case GGML_V2_OP_DIV:
            if (g0) add_to(ctx, src0, ggml_v2_div(ctx, d, src1), keep);
            // The derivative -src0 / src1^2 equals -tensor / src1, so the quotient already
            // computed is used again: for 6 / 2 it is 3 / 2 = 1.5, the same as 6 / 4.
            if (g1) sub_from(ctx, src1, ggml_v2_mul(ctx, d, ggml_v2_div(ctx, tensor, src1)), keep);
            break;
        case GGML_V2_OP_SQR:
            if (g0) {
                add_to(ctx, src0,
                       ggml_v2_scale(ctx, ggml_v2_mul(ctx, src0, d), ggml_v2_new_f32(ctx, 2.0f)),
                       keep);
            }
            break;
        case GGML_V2_OP_SQRT:
            if (g0) {
                // The derivative of the root is 0.5 divided by the root itself, which is the
                // forward result; the constant is repeated to its shape for the elementwise
                // division.
                struct ggml_v2_tensor* half =
                    ggml_v2_repeat(ctx, ggml_v2_new_f32(ctx, 0.5f), tensor);
                add_to(ctx, src0, ggml_v2_mul(ctx, d, ggml_v2_div(ctx, half, tensor)), keep);
            }
            break;
        case GGML_V2_OP_LOG:
            if (g0) add_to(ctx, src0, ggml_v2_div(ctx, d, src0), keep);
            break;
        case GGML_V2_OP_SUM:
            // the scalar d reaches every element
            if (g0) src0->grad = ggml_v2_add1_impl(ctx, src0->grad, d, keep);
            break;
        case GGML_V2_OP_SUM_ROWS:
            // Each row sum depends on every element of its row with factor 1, so d is spread back
            // along the rows to the shape of src0's gradient.
            if (g0) add_to(ctx, src0, ggml_v2_repeat(ctx, d, src0->grad), keep);
            break;
        case GGML_V2_OP_REPEAT:
            backward_repeat(ctx, tensor, keep);
            break;
        case GGML_V2_OP_ABS:
            if (g0) add_to(ctx, src0, ggml_v2_mul(ctx, ggml_v2_sgn(ctx, src0), d), keep);
            break;
        case GGML_V2_OP_NEG:
            if (g0) sub_from(ctx, src0, d, keep);
            break;
        case GGML_V2_OP_RELU:
            if (g0) add_to(ctx, src0, ggml_v2_mul(ctx, ggml_v2_step(ctx, src0), d), keep);
            break;
        case GGML_V2_OP_SILU:
            if (g0) add_to(ctx, src0, ggml_v2_silu_back(ctx, src0, d), keep);
            break;
        case GGML_V2_OP_RMS_NORM:
            if (g0) add_to(ctx, src0, ggml_v2_rms_norm_back(ctx, src0, d), keep);
            break;
        case GGML_V2_OP_MUL_MAT:
            backward_mul_mat(ctx, tensor, keep);
            break;
        case GGML_V2_OP_SCALE:
            // The false flags here and below matter because d serves both branches: scaling it in
            // place would change what the second one reads.
            if (g0) add_to(ctx, src0, ggml_v2_scale_impl(ctx, d, src1, false), keep);
            if (g1) {
                // The single factor touched every element, so its share is the sum of all
                // products: d = (1, 2) and src0 = (3, 4) give 11.
                add_to(ctx, src1, ggml_v2_sum(ctx, ggml_v2_mul_impl(ctx, d, src0, false)), keep);
            }
            break;
        case GGML_V2_OP_SET:
            backward_set(ctx, tensor, keep);
            break;
        case GGML_V2_OP_CONT:
            if (g0) {
                // The forward step only packed the data, so the share is d unchanged, provided
                // both gradients are packed themselves.
                GGML_V2_ASSERT(ggml_v2_is_contiguous(src0->grad));
                GGML_V2_ASSERT(ggml_v2_is_contiguous(tensor->grad));
                add_to(ctx, src0, d, keep);
            }
            break;
        case GGML_V2_OP_RESHAPE:
            if (g0) add_to(ctx, src0, ggml_v2_reshape(ctx, d, src0->grad), keep);
            break;
        case GGML_V2_OP_VIEW:
            backward_view(ctx, tensor, keep);
            break;
        case GGML_V2_OP_PERMUTE:
            backward_permute(ctx, tensor, keep);
            break;
        case GGML_V2_OP_TRANSPOSE:
            // Swapping the two dimensions a second time restores src0's layout.
            if (g0) add_to(ctx, src0, ggml_v2_transpose(ctx, d), keep);
            break;
        case GGML_V2_OP_GET_ROWS:
            // src0's gradient is passed for its shape, since d covers only the selected rows; the
            // row indices in src1 receive no gradient.
            if (g0) add_to(ctx, src0, ggml_v2_get_rows_back(ctx, d, src1, src0->grad), keep);
            break;
        case GGML_V2_OP_DIAG_MASK_INF:
        case GGML_V2_OP_DIAG_MASK_ZERO:
            if (g0) {
                // Masked elements were replaced by a constant and no longer depend on src0, so
                // their gradient is zeroed for both kinds of mask, including the one that writes
                // minus infinity.
                const int n_past = param(src1, 0);
                add_to(ctx, src0, ggml_v2_diag_mask_zero_impl(ctx, d, n_past, false), keep);
            }
            break;
        case GGML_V2_OP_SOFT_MAX:
            backward_soft_max(ctx, tensor, keep);
            break;
        case GGML_V2_OP_ROPE:
            if (g0) {
                // The forward step rotates pairs of values, and the transpose of a rotation is the
                // rotation the other way, so the same three parameters go to the opposite
                // operation. ROPE_BACK mirrors this below.
                add_to(ctx, src0,
                       ggml_v2_rope_back(ctx, d, param(src1, 0), param(src1, 1), param(src1, 2)),
                       keep);
            }
            break;
        case GGML_V2_OP_ROPE_BACK:
            if (g0) {
                add_to(ctx, src0,
                       ggml_v2_rope(ctx, d, param(src1, 0), param(src1, 1), param(src1, 2)), keep);
            }
            break;
        // These operations stop the build as soon as such a node has a gradient, even if none of
        // its operands needs one.
        case GGML_V2_OP_MEAN:
        case GGML_V2_OP_GELU:
        case GGML_V2_OP_SILU_BACK:
        case GGML_V2_OP_NORM:
        case GGML_V2_OP_RMS_NORM_BACK:
        case GGML_V2_OP_GET_ROWS_BACK:
        case GGML_V2_OP_DIAG:
        case GGML_V2_OP_ALIBI:
        case GGML_V2_OP_CONV_1D_1S:
        case GGML_V2_OP_CONV_1D_2S:
        case GGML_V2_OP_FLASH_ATTN:
        case GGML_V2_OP_FLASH_FF:
        case GGML_V2_OP_MAP_UNARY:
        case GGML_V2_OP_MAP_BINARY:
        case GGML_V2_OP_COUNT:
            GGML_V2_ASSERT(false); // no backward rule
            break;
    }
}

} // namespace

struct ggml_v2_cgraph ggml_v2_build_backward(struct ggml_v2_context* ctx,
                                             struct ggml_v2_cgraph* gf, bool keep) {
    // The result starts with the forward nodes, so whatever is expanded into it later runs after
    // the values it reads. The copy is taken before the loop below replaces gf's gradients.
    struct ggml_v2_cgraph result = *gf;
    GGML_V2_ASSERT(gf->n_nodes > 0);

    // with keep, gf's gradients get fresh tensors; the result keeps the old
    if (keep) {
        for (int i = 0; i < gf->n_nodes; ++i) {
            struct ggml_v2_tensor* node = gf->nodes[i];
            if (node->grad != NULL) {
                // The replacement has the node's type and shape; the node and the graph's gradient
                // list must both be switched to it so that they keep naming the same tensor.
                node->grad = ggml_v2_made(ggml_v2_dup_tensor(ctx, node), node->op,
                                          ggml_v2_part::gradient);
                gf->grads[i] = node->grad;
            }
        }
    }

    // Operands come before their users in the forward graph, so walking it backwards means every
    // user has added its share before a node's gradient is passed on. In the other order a node
    // would hand down an incomplete sum.
    for (int i = gf->n_nodes - 1; i >= 0; --i) {
        struct ggml_v2_tensor* node = gf->nodes[i];
        if (node->grad != NULL) {
            compute_backward(ctx, node, keep);
        }
    }

    // A separate pass, because only now is node->grad the finished expression. Parameters alone
    // serve as roots; gradients of other nodes enter the graph only where a parameter's gradient
    // depends on them.
    for (int i = gf->n_nodes - 1; i >= 0; --i) {
        struct ggml_v2_tensor* node = gf->nodes[i];
        if (node->is_param) {
            ggml_v2_build_forward_expand(&result, node->grad);
        }
    }
    return result;
}
