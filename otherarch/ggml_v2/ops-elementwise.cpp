// Constructors of tensor library v2's element-wise, unary, reduction and
// normalisation operations. Each follows the frame in ggml_v2-impl.h:
// checks, gradient decision, result, operation, gradient tensor, operands.
#include "ggml_v2-impl.h"

namespace {

// One operand; a gradient node when not in place and a has a gradient.
struct ggml_v2_tensor* unary_impl(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                  enum ggml_v2_op op, bool inplace) {
    // The operand check comes first because the gradient test on the next line needs a tensor to
    // look at.
    ggml_v2_require(op, a);
    // A node built in place here ends the gradient chain: is_node is false even when a has a
    // gradient, and ggml_v2_finish_node then leaves the result's grad NULL. Computing such a node
    // overwrites a, whose old values a backward step could need.
    const bool is_node = !inplace && ggml_v2_any_grad(a);
    // In place the result is a view on a's own data, otherwise a new tensor of a's type and shape.
    // Nothing is computed here; the node describes work that is done when the graph runs.
    struct ggml_v2_tensor* result = ggml_v2_dup_or_view(ctx, op, a, inplace);
    // The empty braces zero the optional operands, so ggml_v2_finish_node writes NULL into those
    // slots.
    return ggml_v2_finish_node(ctx, result, op, is_node, {a, NULL, {}});
}

// Two operands of one shape; a gradient node when not in place and either
// has a gradient.
struct ggml_v2_tensor* same_shape_impl(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                       struct ggml_v2_tensor* b, enum ggml_v2_op op, bool inplace) {
    ggml_v2_require(op, a, b);
    // There is no broadcasting: with a of {4,3}, a b of {4,1} stops here. ggml_v2_repeat(ctx, b,
    // a) brings such a b to {4,3} first.
    GGML_V2_ASSERT(ggml_v2_are_same_shape(a, b));
    // One operand with a gradient is enough; the other may be a plain input without one.
    const bool is_node = !inplace && ggml_v2_any_grad(a, b);
    struct ggml_v2_tensor* result = ggml_v2_dup_or_view(ctx, op, a, inplace);
    return ggml_v2_finish_node(ctx, result, op, is_node, {a, b, {}});
}

// ADD1 and SCALE: one value in b applied to every element of a.
struct ggml_v2_tensor* scalar_impl(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                   struct ggml_v2_tensor* b, enum ggml_v2_op op, bool inplace) {
    ggml_v2_require(op, a, b);
    GGML_V2_ASSERT(ggml_v2_is_scalar(b));
    // Rows of a may be followed by padding, as in a view on part of a wider matrix, but its layout
    // must otherwise be regular.
    GGML_V2_ASSERT(ggml_v2_is_padded_1d(a));
    // b counts as well, so a scale factor that has a gradient makes a node even when a has none.
    const bool is_node = !inplace && ggml_v2_any_grad(a, b);
    struct ggml_v2_tensor* result = ggml_v2_dup_or_view(ctx, op, a, inplace);
    return ggml_v2_finish_node(ctx, result, op, is_node, {a, b, {}});
}

// SUM_ROWS and MEAN: one value per row of a.
struct ggml_v2_tensor* per_row(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                               enum ggml_v2_op op, enum ggml_v2_type type, bool is_node) {
    // Dimension 0 collapses to one value and the others stay: a of {8,3,2,1} gives {1,3,2,1}, six
    // values for six rows.
    const int64_t ne[4] = {1, a->ne[1], a->ne[2], a->ne[3]};
    // The dimension count of a is kept, so the result still lines up with a row by row. The caller
    // picks the type, because SUM_ROWS keeps a's type while MEAN does not.
    struct ggml_v2_tensor* result = ggml_v2_new_result(ctx, op, type, a->n_dims, ne);
    return ggml_v2_finish_node(ctx, result, op, is_node, {a, NULL, {}});
}

} // namespace

// The public pairs of every operation with an in-place form.
#define GGML_V2_UNARY_FORMS(name, op)                                                          \
    struct ggml_v2_tensor* ggml_v2_##name##_impl(struct ggml_v2_context* ctx,                  \
                                                 struct ggml_v2_tensor* a, bool inplace) {     \
        return unary_impl(ctx, a, op, inplace);                                                \
    }                                                                                          \
    struct ggml_v2_tensor* ggml_v2_##name(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a) { \
        return ggml_v2_##name##_impl(ctx, a, false);                                           \
    }                                                                                          \
    struct ggml_v2_tensor* ggml_v2_##name##_inplace(struct ggml_v2_context* ctx,               \
                                                    struct ggml_v2_tensor* a) {                \
        return ggml_v2_##name##_impl(ctx, a, true);                                            \
    }

// The impl argument chooses the operand rule, same_shape_impl or scalar_impl; both take the same
// parameters, so the generated bodies differ in nothing but that call. The name argument appears
// only next to ##, so it is pasted as written even if a C header defines log or abs as a macro.
#define GGML_V2_BINARY_FORMS(name, op, impl)                                                   \
    struct ggml_v2_tensor* ggml_v2_##name##_impl(struct ggml_v2_context* ctx,                  \
                                                 struct ggml_v2_tensor* a,                     \
                                                 struct ggml_v2_tensor* b, bool inplace) {     \
        return impl(ctx, a, b, op, inplace);                                                   \
    }                                                                                          \
    struct ggml_v2_tensor* ggml_v2_##name(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a, \
                                          struct ggml_v2_tensor* b) {                          \
        return ggml_v2_##name##_impl(ctx, a, b, false);                                        \
    }                                                                                          \
    struct ggml_v2_tensor* ggml_v2_##name##_inplace(struct ggml_v2_context* ctx,               \
                                                    struct ggml_v2_tensor* a,                  \
                                                    struct ggml_v2_tensor* b) {                \
        return ggml_v2_##name##_impl(ctx, a, b, true);                                         \
    }

// A line here defines three functions: this one gives ggml_v2_dup_impl, ggml_v2_dup and
// ggml_v2_dup_inplace. The expansions are complete definitions and take no semicolon. A new
// operation also needs its entry in both tables of ops-frame.cpp, at the position of its code.
GGML_V2_UNARY_FORMS(dup, GGML_V2_OP_DUP)
GGML_V2_BINARY_FORMS(add, GGML_V2_OP_ADD, same_shape_impl)
GGML_V2_BINARY_FORMS(add1, GGML_V2_OP_ADD1, scalar_impl)
GGML_V2_BINARY_FORMS(sub, GGML_V2_OP_SUB, same_shape_impl)
GGML_V2_BINARY_FORMS(mul, GGML_V2_OP_MUL, same_shape_impl)
GGML_V2_BINARY_FORMS(div, GGML_V2_OP_DIV, same_shape_impl)
GGML_V2_UNARY_FORMS(sqr, GGML_V2_OP_SQR)
GGML_V2_UNARY_FORMS(sqrt, GGML_V2_OP_SQRT)
GGML_V2_UNARY_FORMS(log, GGML_V2_OP_LOG)
GGML_V2_UNARY_FORMS(abs, GGML_V2_OP_ABS)
GGML_V2_UNARY_FORMS(sgn, GGML_V2_OP_SGN)
GGML_V2_UNARY_FORMS(neg, GGML_V2_OP_NEG)
GGML_V2_UNARY_FORMS(step, GGML_V2_OP_STEP)
GGML_V2_UNARY_FORMS(relu, GGML_V2_OP_RELU)
GGML_V2_UNARY_FORMS(gelu, GGML_V2_OP_GELU)
GGML_V2_UNARY_FORMS(silu, GGML_V2_OP_SILU)
GGML_V2_UNARY_FORMS(rms_norm, GGML_V2_OP_RMS_NORM)
GGML_V2_BINARY_FORMS(scale, GGML_V2_OP_SCALE, scalar_impl)
GGML_V2_UNARY_FORMS(cont, GGML_V2_OP_CONT)

// ---------------------------------------------------------------------------
// Reductions

struct ggml_v2_tensor* ggml_v2_sum(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a) {
    ggml_v2_require(GGML_V2_OP_SUM, a);
    const bool is_node = ggml_v2_any_grad(a);
    // Whatever the shape of a, the result is one element in one dimension: {4,3} becomes {1}. It
    // keeps a's type.
    const int64_t ne[1] = {1};
    struct ggml_v2_tensor* result = ggml_v2_new_result(ctx, GGML_V2_OP_SUM, a->type, 1, ne);
    return ggml_v2_finish_node(ctx, result, GGML_V2_OP_SUM, is_node, {a, NULL, {}});
}

// Keeps one sum per row, so a of {4,3} gives {1,3}, where ggml_v2_sum would give a single value.
struct ggml_v2_tensor* ggml_v2_sum_rows(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a) {
    ggml_v2_require(GGML_V2_OP_SUM_ROWS, a);
    return per_row(ctx, a, GGML_V2_OP_SUM_ROWS, a->type, ggml_v2_any_grad(a));
}

struct ggml_v2_tensor* ggml_v2_mean(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a) {
    ggml_v2_require(GGML_V2_OP_MEAN, a);
    // The node below is built with is_node false, so a gradient on a would silently end here. Such
    // a tensor is turned away instead.
    ggml_v2_refuse_grad(a);
    // The result is F32 whatever the type of a, unlike the two sums above.
    return per_row(ctx, a, GGML_V2_OP_MEAN, GGML_V2_TYPE_F32, false);
}

// Tiles a until it fills the shape of b. b supplies the shape and not the type: a of {4,1} and b
// of {4,3} give a {4,3} result of a's type, with the row of a three times.
struct ggml_v2_tensor* ggml_v2_repeat(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                      struct ggml_v2_tensor* b) {
    ggml_v2_require(GGML_V2_OP_REPEAT, a, b);
    GGML_V2_ASSERT(ggml_v2_can_repeat(a, b));
    // A gradient on b does not matter here, since the values of b do not enter the result.
    const bool is_node = ggml_v2_any_grad(a);
    // Equal shapes leave nothing to tile, so no node is made and the caller gets a itself.
    // Renaming or altering the returned tensor then alters a. With a gradient on a the node is
    // made even for equal shapes.
    if (ggml_v2_are_same_shape(a, b) && !is_node) {
        return a;
    }
    struct ggml_v2_tensor* result =
        ggml_v2_new_result(ctx, GGML_V2_OP_REPEAT, a->type, b->n_dims, b->ne);
    // b is recorded as an operand although it serves for its shape, so the node keeps a link to
    // it.
    return ggml_v2_finish_node(ctx, result, GGML_V2_OP_REPEAT, is_node, {a, b, {}});
}

// ---------------------------------------------------------------------------
// Normalisation and the gradients of activations

struct ggml_v2_tensor* ggml_v2_silu_back(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                         struct ggml_v2_tensor* b) {
    ggml_v2_require(GGML_V2_OP_SILU_BACK, a, b);
    const bool is_node = ggml_v2_any_grad(a, b);
    // The result is always a new tensor, shaped like a; this operation has no in-place form.
    struct ggml_v2_tensor* result = ggml_v2_dup_or_view(ctx, GGML_V2_OP_SILU_BACK, a, false);
    return ggml_v2_finish_node(ctx, result, GGML_V2_OP_SILU_BACK, is_node, {a, b, {}});
}

// NORM has no backward rule; in place it takes a tensor with a gradient.
struct ggml_v2_tensor* ggml_v2_norm_impl(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                         bool inplace) {
    ggml_v2_require(GGML_V2_OP_NORM, a);
    // Out of place, a tensor with a gradient is refused, because the caller would expect the
    // gradient to pass through. In place it is accepted and the gradient is dropped, as in
    // unary_impl.
    if (!inplace) {
        ggml_v2_refuse_grad(a);
    }
    struct ggml_v2_tensor* result = ggml_v2_dup_or_view(ctx, GGML_V2_OP_NORM, a, inplace);
    // is_node is false on both paths, so the result has no gradient in either form.
    return ggml_v2_finish_node(ctx, result, GGML_V2_OP_NORM, false, {a, NULL, {}});
}

struct ggml_v2_tensor* ggml_v2_norm(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a) {
    return ggml_v2_norm_impl(ctx, a, false);
}

// When the graph runs, the normalised values replace those of a, which other nodes reading a will
// then see.
struct ggml_v2_tensor* ggml_v2_norm_inplace(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a) {
    return ggml_v2_norm_impl(ctx, a, true);
}

struct ggml_v2_tensor* ggml_v2_rms_norm_back(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                             struct ggml_v2_tensor* b) {
    ggml_v2_require(GGML_V2_OP_RMS_NORM_BACK, a, b);
    // Unlike ggml_v2_silu_back, this looks at a alone: a gradient on b does not turn the result
    // into a gradient node.
    const bool is_node = ggml_v2_any_grad(a);
    struct ggml_v2_tensor* result = ggml_v2_dup_or_view(ctx, GGML_V2_OP_RMS_NORM_BACK, a, false);
    return ggml_v2_finish_node(ctx, result, GGML_V2_OP_RMS_NORM_BACK, is_node, {a, b, {}});
}
