// Reverse-mode differentiation over forward graphs: the gradient rule of
// every operation that has one, the backward graph builders and the
// checkpointing variant that recomputes forward values from checkpoints.
#include "ggml-impl.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Gradients that count as zero during one backward pass: those that have
// received no contribution and have not been handed on as one. A gradient
// passed on unchanged (s += g for ADD, DUP, ...) becomes a real value of its
// receiver, so the receiver's next contribution is added to it, not put in
// its place; otherwise f = x + x would give x the gradient 1.
struct zero_grads {
    // Filled from gf->grads before the first rule runs and not changed afterwards, so membership
    // marks a gradient as an original placeholder and not as the result of a rule.
    struct ggml_tensor** zero_table; // gradients as the pass found them
    struct ggml_tensor** handed_on;  // members of zero_table passed on since
};

// A tensor built by a rule is in neither table and so counts as a value.
bool is_zero(const zero_grads& zg, const struct ggml_tensor* t) {
    return ggml_hash_contains(zg.zero_table, t) && !ggml_hash_contains(zg.handed_on, t);
}

// The accumulation functions: the gradient a of a source after it receives
// the contribution b.
struct ggml_tensor* ggml_add_or_set(struct ggml_context* ctx, struct ggml_tensor* a,
                                    struct ggml_tensor* b, zero_grads& zg) {
    if (is_zero(zg, a)) {
        // b can be a placeholder itself when a rule passes on the node's own gradient. For f = x +
        // x with gradient g, the first call returns g and marks it; the second finds that a, now
        // g, is no longer zero and builds g + g.
        if (is_zero(zg, b)) {
            ggml_hash_insert(zg.handed_on, b);
        }
        return b;
    }
    return ggml_add(ctx, a, b);
}

struct ggml_tensor* ggml_sub_or_set(struct ggml_context* ctx, struct ggml_tensor* a,
                                    struct ggml_tensor* b, zero_grads& zg) {
    if (is_zero(zg, a)) {
        // The negation is a new tensor, so b itself is not handed on and needs no mark.
        return ggml_neg(ctx, b);
    }
    return ggml_sub(ctx, a, b);
}

struct ggml_tensor* ggml_add1_or_set(struct ggml_context* ctx, struct ggml_tensor* a,
                                     struct ggml_tensor* b, zero_grads& zg) {
    if (is_zero(zg, a)) {
        // b is a scalar here and a lends just its shape; its values are not used.
        return ggml_repeat(ctx, b, a);
    }
    return ggml_add1(ctx, a, b);
}

// b accumulated into a region of a; a zero a is read multiplied by 0.
struct ggml_tensor* ggml_acc_or_set(struct ggml_context* ctx, struct ggml_tensor* a,
                                    struct ggml_tensor* b, size_t nb1, size_t nb2, size_t nb3,
                                    size_t offset, zero_grads& zg) {
    // b covers a part of a, so it cannot simply take the place of a zero gradient as in
    // ggml_add_or_set. With four elements in a and b = [5, 6] at elements 1 and 2, the result is
    // [0, 5, 6, 0].
    if (is_zero(zg, a)) {
        struct ggml_tensor* z = ggml_new_f32(ctx, 0.0f);
        a = ggml_scale(ctx, a, z);
    }
    return ggml_acc(ctx, a, b, nb1, nb2, nb3, offset);
}

// s += x and s -= x of the rules, for a source s that tracks a gradient.
void add_to(struct ggml_context* ctx, struct ggml_tensor* s, struct ggml_tensor* x,
            zero_grads& zg) {
    // Moves the s->grad pointer to the newest node of a growing sum, so a pointer read before the
    // call may no longer name the source's gradient.
    s->grad = ggml_add_or_set(ctx, s->grad, x, zg);
}

void sub_from(struct ggml_context* ctx, struct ggml_tensor* s, struct ggml_tensor* x,
              zero_grads& zg) {
    s->grad = ggml_sub_or_set(ctx, s->grad, x, zg);
}

// The cast expects a word that is not negative; a negative one would turn into a huge stride or
// offset.
size_t region_word(const struct ggml_tensor* t, int i) {
    return (size_t)ggml_get_op_params_i32(t, i);
}

// The upper three bytes are ignored: 0x00000100 reads as false and 0x00000101 as true.
bool bool_word(const struct ggml_tensor* t, int i) {
    return (ggml_get_op_params_i32(t, i) & 0xff) != 0; // the bool sits in the lowest byte
}

// SET puts src1 over a region of src0's values, so the gradient inside the region belongs to src1
// and the rest to src0. With g = [1, 2, 3, 4] and a region over elements 1 and 2, src0 receives
// [1, 0, 0, 4] and src1 receives [2, 3].
void backward_set(struct ggml_context* ctx, struct ggml_tensor* tensor, zero_grads& zg) {
    struct ggml_tensor* src0 = tensor->src[0];
    struct ggml_tensor* src1 = tensor->src[1];
    if (src0->grad == NULL && src1->grad == NULL) {
        return;
    }
    GGML_ASSERT(src0->type == tensor->type);
    GGML_ASSERT(tensor->grad->type == tensor->type);
    if (src1->grad != NULL) {
        GGML_ASSERT(tensor->grad->type == src1->grad->type);
    }
    const size_t nb1    = region_word(tensor, 0);
    const size_t nb2    = region_word(tensor, 1);
    const size_t nb3    = region_word(tensor, 2);
    const size_t offset = region_word(tensor, 3);

    // the part of the gradient that fell on the written region
    struct ggml_tensor* g = tensor->grad;
    struct ggml_tensor* part = ggml_view_4d(ctx, g, src1->ne[0], src1->ne[1], src1->ne[2],
                                            src1->ne[3], nb1, nb2, nb3, offset);
    if (src0->grad != NULL) {
        // the destination's values in the region were overwritten
        add_to(ctx, src0, ggml_acc(ctx, g, ggml_neg(ctx, part), nb1, nb2, nb3, offset), zg);
    }
    if (src1->grad != NULL) {
        // The view has the strides of the region and may have gaps between its rows, while reshape
        // needs contiguous data, hence the cont.
        add_to(ctx, src1, ggml_reshape(ctx, ggml_cont(ctx, part), src1->grad), zg);
    }
}

// The view shows a part of src0, so its gradient is accumulated at the same offset and strides,
// and the rest of src0's gradient keeps its value.
void backward_view(struct ggml_context* ctx, struct ggml_tensor* tensor, zero_grads& zg) {
    struct ggml_tensor* src0 = tensor->src[0];
    if (src0->grad == NULL) {
        return;
    }
    size_t offset;
    // The offset is stored as a size_t across op_params, which can span more than one 32-bit word,
    // so it is copied out as bytes.
    memcpy(&offset, tensor->op_params, sizeof(offset));
    size_t nb1 = tensor->nb[1];
    size_t nb2 = tensor->nb[2];
    size_t nb3 = tensor->nb[3];

    if (src0->type != src0->grad->type) {
        // the view's byte layout refers to src0's elements; move it to the
        // gradient's element size
        const size_t n0 = ggml_element_size(src0);
        const size_t ng = ggml_element_size(src0->grad);
        GGML_ASSERT(offset % n0 == 0);
        GGML_ASSERT(nb1 % n0 == 0);
        GGML_ASSERT(nb2 % n0 == 0);
        GGML_ASSERT(nb3 % n0 == 0);
        // With 2-byte elements in src0 and 4-byte ones in its gradient, offset 6 means element 3
        // and becomes 12, and a row stride of 20 becomes 40.
        offset = (offset / n0) * ng;
        nb1    = (nb1 / n0) * ng;
        nb2    = (nb2 / n0) * ng;
        nb3    = (nb3 / n0) * ng;
    }
    src0->grad = ggml_acc_or_set(ctx, src0->grad, tensor->grad, nb1, nb2, nb3, offset, zg);
}

// 20 becomes 32, while 0 and 32 stay as they are.
size_t round_up_16(size_t n) {
    return (n + 15) / 16 * 16;
}

// One node computes the gradients of all three sources, even if a single one tracks a gradient;
// each tracking source then takes its slice of the result.
void backward_flash_attn(struct ggml_context* ctx, struct ggml_tensor* tensor, zero_grads& zg) {
    struct ggml_tensor* q = tensor->src[0];
    struct ggml_tensor* k = tensor->src[1];
    struct ggml_tensor* v = tensor->src[2];
    if (q->grad == NULL && k->grad == NULL && v->grad == NULL) {
        return;
    }
    const int32_t t = ggml_get_op_params_i32(tensor, 0);
    // Another value stops the pass here instead of being read as true.
    GGML_ASSERT(t == 0 || t == 1);
    const bool masked = t != 0;

    // the gradients of q, k and v lie one behind the other in one vector
    struct ggml_tensor* flash_grad = ggml_flash_attn_back(ctx, q, k, v, tensor->grad, masked);
    const enum ggml_type result_type = flash_grad->type;
    // With one element per block, an element count times the type size is a byte count, which the
    // offsets below rely on.
    GGML_ASSERT(ggml_blck_size(result_type) == 1);
    const size_t elem = ggml_type_size(result_type);

    // These offsets must match the layout that ggml_flash_attn_back gives its result. With 4-byte
    // elements, 5 in q and 8 in k, q takes 20 bytes, k starts at 32 and v at 64.
    const size_t offs_k = round_up_16((size_t)ggml_nelements(q) * elem);
    const size_t offs_v = offs_k + round_up_16((size_t)ggml_nelements(k) * elem);

    if (q->grad != NULL) {
        // The slice is a flat vector; the reshape gives it q's dimensions, which the shape check
        // at the end of ggml_compute_backward demands.
        add_to(ctx, q, ggml_reshape(ctx, ggml_view_1d(ctx, flash_grad, ggml_nelements(q), 0), q), zg);
    }
    if (k->grad != NULL) {
        add_to(ctx, k,
               ggml_reshape(ctx, ggml_view_1d(ctx, flash_grad, ggml_nelements(k), offs_k), k), zg);
    }
    if (v->grad != NULL) {
        add_to(ctx, v,
               ggml_reshape(ctx, ggml_view_1d(ctx, flash_grad, ggml_nelements(v), offs_v), v), zg);
    }
}

// The operation is looked up before src0's gradient, so one without a rule stops the program even
// if src0 tracks no gradient.
void backward_unary(struct ggml_context* ctx, struct ggml_tensor* tensor, zero_grads& zg) {
    struct ggml_tensor* src0 = tensor->src[0];
    struct ggml_tensor* g    = tensor->grad;
    switch (ggml_get_unary_op(tensor)) {
        case GGML_UNARY_OP_ABS:
            if (src0->grad) add_to(ctx, src0, ggml_mul(ctx, ggml_sgn(ctx, src0), g), zg);
            break;
        case GGML_UNARY_OP_SGN:
        case GGML_UNARY_OP_STEP:
            break; // zero almost everywhere
        case GGML_UNARY_OP_NEG:
            if (src0->grad) sub_from(ctx, src0, g, zg);
            break;
        case GGML_UNARY_OP_RELU:
            // ggml_step gives 1 for positive inputs and 0 for others, so g passes where the input
            // was positive and is cut off elsewhere.
            if (src0->grad) add_to(ctx, src0, ggml_mul(ctx, ggml_step(ctx, src0), g), zg);
            break;
        case GGML_UNARY_OP_SILU:
            if (src0->grad) add_to(ctx, src0, ggml_silu_back(ctx, src0, g), zg);
            break;
        default:
            GGML_ASSERT(false); // no rule
    }
}

// Adds the contributions of node `tensor` (which has a gradient) to the
// gradients of its sources.
void ggml_compute_backward(struct ggml_context* ctx, struct ggml_tensor* tensor, zero_grads& zg) {
    struct ggml_tensor* src0 = tensor->src[0];
    struct ggml_tensor* src1 = tensor->src[1];
    struct ggml_tensor* g    = tensor->grad;

    // The rules compute no numbers; they add graph nodes that multiply g by the local derivative.
    // Each source is tested for a gradient first, because one that tracks none must not be given
    // one.
    switch (tensor->op) {
        case GGML_OP_NONE:
            break;
        case GGML_OP_DUP:
        case GGML_OP_CPY: // the destination src1 receives nothing
            if (src0->grad) add_to(ctx, src0, g, zg);
            break;
        case GGML_OP_ADD:
            if (src0->grad) add_to(ctx, src0, g, zg);
            if (src1->grad) add_to(ctx, src1, g, zg);
            break;
        case GGML_OP_ADD1:
            if (src0->grad) add_to(ctx, src0, g, zg);
            // b was added to every element: its gradient is the sum of g
            if (src1->grad) add_to(ctx, src1, ggml_sum(ctx, g), zg);
            break;
        case GGML_OP_ACC:
            if (src0->grad) add_to(ctx, src0, g, zg);
            if (src1->grad) {
                // ACC adds src1 into a region of src0, so src1 receives the part of g over that
                // region. Unlike in SET nothing was overwritten, so src0 above keeps its full
                // share.
                struct ggml_tensor* part =
                    ggml_view_4d(ctx, g, src1->grad->ne[0], src1->grad->ne[1], src1->grad->ne[2],
                                 src1->grad->ne[3], region_word(tensor, 0), region_word(tensor, 1),
                                 region_word(tensor, 2), region_word(tensor, 3));
                add_to(ctx, src1, ggml_reshape(ctx, ggml_cont(ctx, part), src1->grad), zg);
            }
            break;
        case GGML_OP_SUB:
            if (src0->grad) add_to(ctx, src0, g, zg);
            if (src1->grad) sub_from(ctx, src1, g, zg);
            break;
        case GGML_OP_MUL:
            if (src0->grad) add_to(ctx, src0, ggml_mul(ctx, src1, g), zg);
            if (src1->grad) add_to(ctx, src1, ggml_mul(ctx, src0, g), zg);
            break;
        case GGML_OP_DIV:
            if (src0->grad) add_to(ctx, src0, ggml_div(ctx, g, src1), zg);
            // For t = a / b the derivative with respect to b is -a / (b * b), which equals -t / b,
            // so the node's own result is reused. With a = 6 and b = 2, t is 3 and the factor is
            // -1.5.
            if (src1->grad) sub_from(ctx, src1, ggml_mul(ctx, g, ggml_div(ctx, tensor, src1)), zg);
            break;
        case GGML_OP_SQR:
            if (src0->grad) {
                struct ggml_tensor* c = ggml_new_f32(ctx, 2.0f);
                add_to(ctx, src0, ggml_scale(ctx, ggml_mul(ctx, src0, g), c), zg);
            }
            break;
        case GGML_OP_SQRT:
            if (src0->grad) {
                struct ggml_tensor* c = ggml_new_f32(ctx, 0.5f);
                // The derivative of the root t is 0.5 / t: an input of 4 has t = 2 and a factor of
                // 0.25.
                add_to(ctx, src0, ggml_scale(ctx, ggml_div(ctx, g, tensor), c), zg);
            }
            break;
        case GGML_OP_LOG:
            if (src0->grad) add_to(ctx, src0, ggml_div(ctx, g, src0), zg);
            break;
        case GGML_OP_SUM:
            // g is a scalar that counts in full for each element of src0, so it is added to the
            // whole gradient without first being repeated to its shape.
            if (src0->grad) src0->grad = ggml_add1_or_set(ctx, src0->grad, g, zg);
            break;
        case GGML_OP_SUM_ROWS:
        case GGML_OP_REPEAT_BACK:
            // An element that went into a sum receives the gradient of that sum, so g is tiled out
            // to src0's shape.
            if (src0->grad) add_to(ctx, src0, ggml_repeat(ctx, g, src0->grad), zg);
            break;
        case GGML_OP_REPEAT:
            // The opposite case: the gradients of all copies of an element add up. Copies with
            // gradients 1, 2 and 3 give their source 6.
            if (src0->grad) add_to(ctx, src0, ggml_repeat_back(ctx, g, src0->grad), zg);
            break;
        case GGML_OP_RMS_NORM:
            if (src0->grad) {
                const float eps = ggml_get_op_params_f32(tensor, 0);
                add_to(ctx, src0, ggml_rms_norm_back(ctx, src0, g, eps), zg);
            }
            break;
        case GGML_OP_MUL_MAT:
            if (src0->grad) {
                // With src0 of [n, m] and src1 of [n, p], the node and g are [m, p]. The outer
                // product of src1 and g sums over p and has src0's shape [n, m].
                struct ggml_tensor* prod = ggml_out_prod(ctx, src1, g);
                // With ne[2] of 1 in src0 and 4 in src1, prod has four planes, which are summed
                // into the single plane that served them all.
                if (src0->ne[2] < prod->ne[2] || src0->ne[3] < prod->ne[3]) {
                    // src0 was broadcast over src1's planes
                    prod = ggml_repeat_back(ctx, prod, src0);
                }
                add_to(ctx, src0, prod, zg);
            }
            // g transposed is [p, m], so its outer product with src0 of [n, m] sums over m and has
            // src1's shape [n, p].
            if (src1->grad) add_to(ctx, src1, ggml_out_prod(ctx, src0, ggml_transpose(ctx, g)), zg);
            break;
        case GGML_OP_SCALE:
            if (src0->grad) add_to(ctx, src0, ggml_scale(ctx, g, src1), zg);
            // The factor is one scalar applied to all elements, so its gradient is the sum of
            // their products.
            if (src1->grad) add_to(ctx, src1, ggml_sum(ctx, ggml_mul(ctx, g, src0)), zg);
            break;
        case GGML_OP_SET:
            backward_set(ctx, tensor, zg);
            break;
        case GGML_OP_CONT:
            if (src0->grad) {
                GGML_ASSERT(ggml_is_contiguous(src0->grad));
                GGML_ASSERT(ggml_is_contiguous(tensor->grad));
                add_to(ctx, src0, g, zg);
            }
            break;
        case GGML_OP_RESHAPE:
            if (src0->grad) {
                // g can be the result of a permute or transpose rule, whose strides are out of
                // order; reshape needs a contiguous copy of it.
                struct ggml_tensor* gc = ggml_is_contiguous(g) ? g : ggml_cont(ctx, g);
                add_to(ctx, src0, ggml_reshape(ctx, gc, src0->grad), zg);
            }
            break;
        case GGML_OP_VIEW:
            backward_view(ctx, tensor, zg);
            break;
        case GGML_OP_PERMUTE:
            if (src0->grad) {
                int axes[GGML_MAX_DIMS];
                for (int i = 0; i < GGML_MAX_DIMS; ++i) {
                    const int32_t axis = ggml_get_op_params_i32(tensor, i);
                    GGML_ASSERT(axis >= 0 && axis < GGML_MAX_DIMS);
                    // Builds the inverse permutation. Stored axes 1, 2, 0, 3 yield 2, 0, 1, 3,
                    // which moves each dimension of g back to its place in src0.
                    axes[axis] = i;
                }
                add_to(ctx, src0, ggml_permute(ctx, g, axes[0], axes[1], axes[2], axes[3]), zg);
            }
            break;
        case GGML_OP_TRANSPOSE:
            if (src0->grad) add_to(ctx, src0, ggml_transpose(ctx, g), zg);
            break;
        case GGML_OP_GET_ROWS: // the indices receive nothing
            if (src0->grad) add_to(ctx, src0, ggml_get_rows_back(ctx, g, src1, src0->grad), zg);
            break;
        case GGML_OP_DIAG_MASK_INF:
        case GGML_OP_DIAG_MASK_ZERO:
            if (src0->grad) {
                const int n_past = ggml_get_op_params_i32(tensor, 0);
                // Masked entries are constants in the result, so nothing flows back through them.
                // Both operations therefore use the zero mask; the infinite one would put
                // infinities into the gradient.
                add_to(ctx, src0, ggml_diag_mask_zero(ctx, g, n_past), zg);
            }
            break;
        case GGML_OP_SOFT_MAX:
            // Passes the node's result and not its input, because the derivative of softmax can be
            // written in terms of its output.
            if (src0->grad) add_to(ctx, src0, ggml_soft_max_back(ctx, g, tensor), zg);
            break;
        case GGML_OP_ROPE:
            if (src0->grad) {
                // the YaRN words have no place in a ROPE_BACK node
                const int   n_dims     = ggml_get_op_params_i32(tensor, 1);
                const int   mode       = ggml_get_op_params_i32(tensor, 2);
                const int   n_ctx      = ggml_get_op_params_i32(tensor, 3);
                // The two rotations store their words in different places: freq_base is word 5
                // here and word 4 in ROPE_BACK, so the indexes of one case do not fit the other.
                const float freq_base  = ggml_get_op_params_f32(tensor, 5);
                const float freq_scale = ggml_get_op_params_f32(tensor, 6);
                const float xpos_base  = ggml_get_op_params_f32(tensor, 11);
                const bool  xpos_down  = bool_word(tensor, 12);
                add_to(ctx, src0,
                       ggml_rope_back(ctx, g, src1, n_dims, mode, n_ctx, freq_base, freq_scale,
                                      xpos_base, xpos_down),
                       zg);
            }
            break;
        case GGML_OP_ROPE_BACK:
            if (src0->grad) {
                const int   n_dims     = ggml_get_op_params_i32(tensor, 1);
                const int   mode       = ggml_get_op_params_i32(tensor, 2);
                const int   n_ctx      = ggml_get_op_params_i32(tensor, 3);
                const float freq_base  = ggml_get_op_params_f32(tensor, 4);
                const float freq_scale = ggml_get_op_params_f32(tensor, 5);
                const float xpos_base  = ggml_get_op_params_f32(tensor, 6);
                const bool  xpos_down  = bool_word(tensor, 7);
                // the context length lands in the n_orig_ctx word; n_ctx only
                // matters to the ChatGLM mode, which has no backward rotation
                struct ggml_tensor* r = ggml_rope_custom(ctx, g, src1, n_dims, mode, 0, n_ctx,
                                                         freq_base, freq_scale, 0.0f, 1.0f, 0.0f,
                                                         0.0f);
                // ggml_rope_custom takes no xpos arguments, so both values are written into the
                // finished node, at the words from which the ROPE rule reads them.
                ggml_set_op_params_f32(r, 11, xpos_base);
                ggml_set_op_params_i32(r, 12, xpos_down ? 1 : 0);
                add_to(ctx, src0, r, zg);
            }
            break;
        case GGML_OP_FLASH_ATTN:
            backward_flash_attn(ctx, tensor, zg);
            break;
        case GGML_OP_UNARY:
        case GGML_OP_WIN_PART:
        case GGML_OP_WIN_UNPART:
            backward_unary(ctx, tensor, zg); // the unary query refuses the window operations
            break;
        case GGML_OP_CROSS_ENTROPY_LOSS: // the targets receive nothing
            if (src0->grad) add_to(ctx, src0, ggml_cross_entropy_loss_back(ctx, src0, src1, g), zg);
            break;
        default:
            GGML_ASSERT(false); // no rule
    }

    // Reports a contribution of the wrong shape at the node whose rule made it, before it spreads
    // to further sources.
    for (int i = 0; i < GGML_MAX_SRC; ++i) {
        if (tensor->src[i] && tensor->src[i]->grad) {
            GGML_ASSERT(ggml_are_same_shape(tensor->src[i], tensor->src[i]->grad));
        }
    }
}

// The table has to start zeroed, because a NULL entry marks a free slot. The caller frees it.
struct ggml_tensor** new_hash_table() {
    struct ggml_tensor** table =
        (struct ggml_tensor**)calloc(GGML_GRAPH_HASHTABLE_SIZE, sizeof(struct ggml_tensor*));
    GGML_ASSERT(table != NULL);
    return table;
}

// ---------------------------------------------------------------------------
// Checkpointing

// Forward tensors and their recomputed clones.
struct hash_map {
    // keys[i] and vals[i] form a pair, and a NULL key marks a free slot, so the record has to
    // start zeroed.
    struct ggml_tensor* keys[GGML_GRAPH_HASHTABLE_SIZE];
    struct ggml_tensor* vals[GGML_GRAPH_HASHTABLE_SIZE];
};

// Returns what a backward node should read in place of node: node itself if it is kept, or else a
// clone whose sources are replaced in the same way. For a chain a, b, c, d with b as a checkpoint,
// asking for d clones d and c, and the clone of c reads b; a is not reached.
struct ggml_tensor* ggml_recompute_graph_node(struct ggml_context* ctx, struct ggml_cgraph* graph,
                                              struct hash_map* replacements,
                                              struct ggml_tensor* node) {
    if (node == NULL) {
        return NULL;
    }
    if (node->is_param || !ggml_hash_contains(graph->visited_hash_table, node)) {
        return node; // parameters and tensors outside the forward graph stay
    }
    int count_children = 0;
    for (int k = 0; k < GGML_MAX_SRC; ++k) {
        if (node->src[k]) ++count_children;
    }
    if (count_children == 0) {
        return node; // leaves stay
    }

    // Finds the slot that holds node or, failing that, the free slot where it can be entered.
    const size_t i = ggml_hash_find(replacements->keys, node);
    GGML_ASSERT(i < GGML_GRAPH_HASHTABLE_SIZE);
    if (replacements->keys[i] == node) {
        return replacements->vals[i]; // a checkpoint, or cloned already
    }

    struct ggml_tensor* clone = ggml_new_tensor(ctx, node->type, node->n_dims, node->ne);
    GGML_ASSERT(clone != NULL);
    // entered first, so that a node shared below is cloned once
    GGML_ASSERT(replacements->keys[i] == NULL);
    // Slot i must be filled before the recursion below for another reason too: entries made there
    // could otherwise take the free slot that i names.
    replacements->keys[i] = node;
    replacements->vals[i] = clone;

    clone->op       = node->op;
    // Shared with node; the clone gets no gradient tensor of its own.
    clone->grad     = node->grad;
    clone->is_param = node->is_param;
    clone->extra    = node->extra;
    for (int k = 0; k < GGML_MAX_DIMS; ++k) {
        clone->nb[k] = node->nb[k];
    }
    for (int k = 0; k < GGML_MAX_SRC; ++k) {
        // Goes back along the sources until it meets kept tensors, so the spacing of the
        // checkpoints decides both the number of clones and the depth of the recursion.
        clone->src[k] = ggml_recompute_graph_node(ctx, graph, replacements, node->src[k]);
    }
    if (node->view_src != NULL) {
        clone->view_src  = node->view_src;
        clone->view_offs = node->view_offs;
        clone->data      = node->view_src->data != NULL
                               ? (char*)node->view_src->data + node->view_offs
                               : NULL;
    }
    // Values such as axes, offsets or an epsilon are part of the operation; without them the clone
    // would compute something else.
    memcpy(clone->op_params, node->op_params, sizeof(node->op_params));
    ggml_format_name(clone, "%s (clone)", ggml_get_name(node));
    return clone;
}

} // namespace

// ---------------------------------------------------------------------------
// Builders

void ggml_build_backward_expand(struct ggml_context* ctx, struct ggml_cgraph* gf,
                                struct ggml_cgraph* gb, bool keep) {
    GGML_ASSERT(gf->n_nodes > 0);

    if (keep) {
        // fresh gradients; the earlier ones keep serving their backward graph
        for (int i = 0; i < gf->n_nodes; ++i) {
            struct ggml_tensor* node = gf->nodes[i];
            if (node->grad) {
                node->grad = ggml_made(ggml_dup_tensor(ctx, node));
                // Both places must name the same tensor: the zero table is filled from gf->grads,
                // while the rules test the node's own grad pointer.
                gf->grads[i] = node->grad;
            }
        }
    }

    zero_grads zg = {new_hash_table(), new_hash_table()};
    for (int i = 0; i < gf->n_nodes; ++i) {
        if (gf->grads[i]) {
            ggml_hash_insert(zg.zero_table, gf->grads[i]);
        }
    }

    // Nodes stand behind their sources in the graph, so walking backwards lets a node collect the
    // contributions of its consumers before it passes its own gradient on. In forward order,
    // incomplete gradients would be handed down.
    for (int i = gf->n_nodes - 1; i >= 0; --i) {
        struct ggml_tensor* node = gf->nodes[i];
        if (node->grad) {
            ggml_compute_backward(ctx, node, zg);
        }
    }

    // Has to wait for the end of the pass, because a parameter's grad pointer moves with each
    // contribution and names the full sum just now. Expanding from it brings in the nodes it
    // depends on; gradient nodes that no parameter needs stay out of gb.
    for (int i = 0; i < gf->n_nodes; ++i) {
        struct ggml_tensor* node = gf->nodes[i];
        if (node->is_param) {
            ggml_build_forward_expand(gb, node->grad);
        }
    }

    // The tables serve the building alone; the gradient tensors they name are not freed.
    free(zg.handed_on);
    free(zg.zero_table);
}

struct ggml_cgraph ggml_build_backward(struct ggml_context* ctx, struct ggml_cgraph* gf, bool keep) {
    // Starting from a copy puts the forward nodes first and the gradient nodes behind them, while
    // gf itself gains no nodes.
    struct ggml_cgraph result = *gf;
    ggml_build_backward_expand(ctx, gf, &result, keep);
    return result;
}

// Saves memory at the price of more computation: gb receives the forward nodes and then backward
// nodes that read recomputed values, so forward results between checkpoints need not be held until
// the backward part. gb_tmp is working space for the plain backward graph. Its nodes are rewritten
// in place, so with checkpoints it no longer reads the original forward values afterwards.
void ggml_build_backward_gradient_checkpointing(struct ggml_context* ctx, struct ggml_cgraph* gf,
                                                struct ggml_cgraph* gb,
                                                struct ggml_cgraph* gb_tmp,
                                                struct ggml_tensor** checkpoints,
                                                int n_checkpoints) {
    *gb_tmp = *gf;
    // Passing true gives gf fresh gradients, so a backward graph built over it earlier keeps its
    // own.
    ggml_build_backward_expand(ctx, gf, gb_tmp, true);

    if (n_checkpoints <= 0) {
        *gb = *gb_tmp;
        return;
    }

    // Holds two arrays of full hash table size, so it is placed on the heap and not on the stack.
    struct hash_map* replacements = (struct hash_map*)calloc(1, sizeof(struct hash_map));
    GGML_ASSERT(replacements != NULL);

    // the checkpoints are their own replacements: their values are kept
    for (int i = 0; i < n_checkpoints; ++i) {
        const size_t k = ggml_hash_find(replacements->keys, checkpoints[i]);
        GGML_ASSERT(k < GGML_GRAPH_HASHTABLE_SIZE);
        // A tensor listed twice among the checkpoints stops here, because its slot is already
        // taken.
        GGML_ASSERT(replacements->keys[k] == NULL);
        replacements->keys[k] = checkpoints[i];
        replacements->vals[k] = checkpoints[i];
    }

    *gb = *gf;
    // the backward nodes, made to read recomputed forward values
    for (int i = gf->n_nodes; i < gb_tmp->n_nodes; ++i) {
        // gb_tmp began as a copy of gf, so indexes from gf->n_nodes on are the nodes that the
        // backward pass appended. With 10 forward nodes and 35 in all, i runs from 10 to 34.
        struct ggml_tensor* node = gb_tmp->nodes[i];
        for (int k = 0; k < GGML_MAX_SRC; ++k) {
            // Sources that are themselves backward nodes are missing from gf's visited table and
            // come back unchanged; the map is shared by all nodes, so two readers of one forward
            // value get the same clone.
            node->src[k] = ggml_recompute_graph_node(ctx, gf, replacements, node->src[k]);
        }
        // Expanding after the sources were replaced places the needed clones ahead of node in gb.
        ggml_build_forward_expand(gb, node);
    }

    free(replacements);
}
