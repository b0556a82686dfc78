// Constructors of tensor library v1's element-wise, reduction and
// normalisation operations. Each follows the frame in ggml_v1-impl.h:
// checks, gradient decision, result, operation, gradient tensor, operands.
#include "ggml_v1-impl.h"

namespace {

// DUP and the one-operand operations: own or view result, marked by a.
struct ggml_v1_tensor* unary_impl(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a,
                                  enum ggml_v1_op op, bool inplace, const char* name) {
    // Checked first, since the next lines already use the operand.
    ggml_v1_require(name, a);
    // The in-place form is never a gradient node, even when a has a gradient: the result shares
    // a's data, so the original values are gone once it runs.
    const bool is_node = !inplace && ggml_v1_any_grad(a);
    struct ggml_v1_tensor* result = ggml_v1_dup_or_view(ctx, a, inplace, name);
    return ggml_v1_finish_node(ctx, result, op, is_node, name, a);
}

// ADD, SUB, MUL and DIV: equal shapes, marked by a or b.
struct ggml_v1_tensor* binary_impl(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a,
                                   struct ggml_v1_tensor* b, enum ggml_v1_op op, bool inplace,
                                   const char* name) {
    ggml_v1_require(name, a, b);
    // Shapes are not broadcast. A smaller operand has to be tiled first, for instance with
    // ggml_v1_repeat.
    GGML_V1_ASSERT(ggml_v1_are_same_shape(a, b));
    const bool is_node = !inplace && ggml_v1_any_grad(a, b);
    // Only a is passed, which is enough for the shape because both are equal. In place, the result
    // is a view of a, so a is overwritten and b is left as it was.
    struct ggml_v1_tensor* result = ggml_v1_dup_or_view(ctx, a, inplace, name);
    return ggml_v1_finish_node(ctx, result, op, is_node, name, a, b);
}

} // namespace

// ---------------------------------------------------------------------------
// Copy and the binary operations

struct ggml_v1_tensor* ggml_v1_dup_impl(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a,
                                        bool inplace) {
    // __func__ is the name of this _impl function, so both public forms pass the same name to the
    // checks.
    return unary_impl(ctx, a, GGML_V1_OP_DUP, inplace, __func__);
}
struct ggml_v1_tensor* ggml_v1_dup(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a) {
    return ggml_v1_dup_impl(ctx, a, false);
}
struct ggml_v1_tensor* ggml_v1_dup_inplace(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a) {
    return ggml_v1_dup_impl(ctx, a, true);
}

// Generates three functions per operation: the _impl form taking the flag, and two public forms
// that fix it to false or true. __func__ expands inside the _impl function, so that is the name
// handed to the checks for either form.
#define GGML_V1_BINARY_CONSTRUCTORS(name, OP)                                                     \
    struct ggml_v1_tensor* ggml_v1_##name##_impl(struct ggml_v1_context* ctx,                     \
                                                 struct ggml_v1_tensor* a,                        \
                                                 struct ggml_v1_tensor* b, bool inplace) {        \
        return binary_impl(ctx, a, b, GGML_V1_OP_##OP, inplace, __func__);                        \
    }                                                                                             \
    struct ggml_v1_tensor* ggml_v1_##name(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a,  \
                                          struct ggml_v1_tensor* b) {                             \
        return ggml_v1_##name##_impl(ctx, a, b, false);                                           \
    }                                                                                             \
    struct ggml_v1_tensor* ggml_v1_##name##_inplace(struct ggml_v1_context* ctx,                  \
                                                    struct ggml_v1_tensor* a,                     \
                                                    struct ggml_v1_tensor* b) {                   \
        return ggml_v1_##name##_impl(ctx, a, b, true);                                            \
    }

// The lower-case argument forms the function names and the upper-case one the operation code: this
// line defines ggml_v1_add_impl, ggml_v1_add and ggml_v1_add_inplace, all using GGML_V1_OP_ADD.
GGML_V1_BINARY_CONSTRUCTORS(add, ADD)
GGML_V1_BINARY_CONSTRUCTORS(sub, SUB)
GGML_V1_BINARY_CONSTRUCTORS(mul, MUL)
GGML_V1_BINARY_CONSTRUCTORS(div, DIV)

// ---------------------------------------------------------------------------
// One-operand operations

#define GGML_V1_UNARY_CONSTRUCTORS(name, OP)                                                      \
    struct ggml_v1_tensor* ggml_v1_##name##_impl(struct ggml_v1_context* ctx,                     \
                                                 struct ggml_v1_tensor* a, bool inplace) {        \
        return unary_impl(ctx, a, GGML_V1_OP_##OP, inplace, __func__);                            \
    }                                                                                             \
    struct ggml_v1_tensor* ggml_v1_##name(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a) { \
        return ggml_v1_##name##_impl(ctx, a, false);                                              \
    }                                                                                             \
    struct ggml_v1_tensor* ggml_v1_##name##_inplace(struct ggml_v1_context* ctx,                  \
                                                    struct ggml_v1_tensor* a) {                   \
        return ggml_v1_##name##_impl(ctx, a, true);                                               \
    }

GGML_V1_UNARY_CONSTRUCTORS(sqr, SQR)
GGML_V1_UNARY_CONSTRUCTORS(sqrt, SQRT)
GGML_V1_UNARY_CONSTRUCTORS(abs, ABS)
GGML_V1_UNARY_CONSTRUCTORS(sgn, SGN)
GGML_V1_UNARY_CONSTRUCTORS(neg, NEG)
GGML_V1_UNARY_CONSTRUCTORS(step, STEP)
GGML_V1_UNARY_CONSTRUCTORS(relu, RELU)
GGML_V1_UNARY_CONSTRUCTORS(gelu, GELU)

// ---------------------------------------------------------------------------
// Normalisation and scaling: no backward pass; the in-place forms pass
// operands with gradients and attach none.

struct ggml_v1_tensor* ggml_v1_norm_impl(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a,
                                         bool inplace) {
    ggml_v1_require(__func__, a);
    // The flag decides two things here: whether gradients are checked, and on the next line
    // whether the result has its own data or shares a's.
    if (!inplace) ggml_v1_refuse_grad(a);
    struct ggml_v1_tensor* result = ggml_v1_dup_or_view(ctx, a, inplace, __func__);
    // The gradient decision is a constant false, so nothing is attached even when the in-place
    // form was given an operand with a gradient.
    return ggml_v1_finish_node(ctx, result, GGML_V1_OP_NORM, false, __func__, a);
}
struct ggml_v1_tensor* ggml_v1_norm(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a) {
    return ggml_v1_norm_impl(ctx, a, false);
}
struct ggml_v1_tensor* ggml_v1_norm_inplace(struct ggml_v1_context* ctx,
                                            struct ggml_v1_tensor* a) {
    return ggml_v1_norm_impl(ctx, a, true);
}

// Both forms scale a's data in place: the result is always a view of a.
struct ggml_v1_tensor* ggml_v1_scale_impl(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a,
                                          struct ggml_v1_tensor* b, bool inplace) {
    ggml_v1_require(__func__, a, b);
    // The factor travels as a one-element tensor in the second operand slot, so it can itself be
    // computed by the graph.
    GGML_V1_ASSERT(ggml_v1_is_scalar(b));
    GGML_V1_ASSERT(ggml_v1_is_padded_1d(a));
    // This check is the only difference between the two forms.
    if (!inplace) ggml_v1_refuse_grad(a, b);
    // The constant true, in place of the flag, is what makes both forms a view. A caller that
    // still needs the unscaled values must copy a first, for example with ggml_v1_dup, and scale
    // the copy.
    struct ggml_v1_tensor* result = ggml_v1_dup_or_view(ctx, a, true, __func__);
    return ggml_v1_finish_node(ctx, result, GGML_V1_OP_SCALE, false, __func__, a, b);
}
struct ggml_v1_tensor* ggml_v1_scale(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a,
                                     struct ggml_v1_tensor* b) {
    // Despite the plain name this overwrites a when the graph runs; false only keeps the gradient
    // check on.
    return ggml_v1_scale_impl(ctx, a, b, false);
}
struct ggml_v1_tensor* ggml_v1_scale_inplace(struct ggml_v1_context* ctx,
                                             struct ggml_v1_tensor* a, struct ggml_v1_tensor* b) {
    return ggml_v1_scale_impl(ctx, a, b, true);
}

// ---------------------------------------------------------------------------
// Reductions and tiling

struct ggml_v1_tensor* ggml_v1_sum(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a) {
    ggml_v1_require(__func__, a);
    const bool is_node = ggml_v1_any_grad(a);
    // The whole tensor collapses to one element of a's own type, whatever its shape: a 4 by 3
    // input gives a result of length 1.
    struct ggml_v1_tensor* result = ggml_v1_made(ggml_v1_new_tensor_1d(ctx, a->type, 1), __func__);
    return ggml_v1_finish_node(ctx, result, GGML_V1_OP_SUM, is_node, __func__, a);
}

// One mean per row.
struct ggml_v1_tensor* ggml_v1_mean(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a) {
    ggml_v1_require(__func__, a);
    // There is no in-place form, so the check is unconditional.
    ggml_v1_refuse_grad(a);
    // Only the row length collapses; the other extents and the dimension count stay. An input of
    // 64 by 8 gives 1 by 8, one value for each of the 8 rows. The result is F32 whatever the type
    // of a.
    const int32_t ne[GGML_V1_MAX_DIMS] = {1, a->ne[1], a->ne[2], a->ne[3]};
    struct ggml_v1_tensor* result =
        ggml_v1_made(ggml_v1_new_tensor(ctx, GGML_V1_TYPE_F32, a->n_dims, ne), __func__);
    return ggml_v1_finish_node(ctx, result, GGML_V1_OP_MEAN, false, __func__, a);
}

struct ggml_v1_tensor* ggml_v1_repeat(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a,
                                      struct ggml_v1_tensor* b) {
    ggml_v1_require(__func__, a, b);
    GGML_V1_ASSERT(ggml_v1_can_repeat(a, b));
    // b supplies only the target shape, so its gradient does not count.
    const bool is_node = ggml_v1_any_grad(a);
    // With nothing to tile, a itself is returned and no node is made. The caller then holds the
    // same tensor, and an in-place operation on the result changes a. When a has a gradient, a
    // node is made even for equal shapes, so the gradient decision is kept.
    if (ggml_v1_are_same_shape(a, b) && !is_node) {
        return a;
    }
    // Type from a, shape from b: a row of 64 by 1 repeated to a b of 64 by 8 gives 64 by 8.
    struct ggml_v1_tensor* result =
        ggml_v1_made(ggml_v1_new_tensor(ctx, a->type, b->n_dims, b->ne), __func__);
    return ggml_v1_finish_node(ctx, result, GGML_V1_OP_REPEAT, is_node, __func__, a, b);
}
