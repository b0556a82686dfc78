// Constructors of the element-wise, unary, normalisation and reduction
// operations. Each follows the frame in ggml-impl.h: checks, gradient
// decision, result, parameters, operation, gradient tensor, operands.
#include "ggml-impl.h"

// ---------------------------------------------------------------------------
// Copy

static struct ggml_tensor* ggml_dup_impl(struct ggml_context* ctx, struct ggml_tensor* a,
                                         bool inplace) {
    // The check comes before a is used, here and in the other constructors.
    ggml_require_tensors(a);
    // The in-place form drops gradient tracking, so a backward pass does not reach a through it.
    const bool is_node = !inplace && ggml_any_grad(a);
    // The out-of-place form gets a tensor of its own; the in-place form gets a view on the data of
    // a.
    struct ggml_tensor* result = ggml_dup_or_view(ctx, a, inplace);
    return ggml_finish_node(ctx, result, GGML_OP_DUP, is_node, a);
}

struct ggml_tensor* ggml_dup(struct ggml_context* ctx, struct ggml_tensor* a) {
    return ggml_dup_impl(ctx, a, false);
}

struct ggml_tensor* ggml_dup_inplace(struct ggml_context* ctx, struct ggml_tensor* a) {
    return ggml_dup_impl(ctx, a, true);
}

// ---------------------------------------------------------------------------
// Binary element-wise operations

// ADD and MUL repeat b's rows over a; their gradient rules need equal shapes.
static struct ggml_tensor* ggml_add_or_mul_impl(struct ggml_context* ctx, struct ggml_tensor* a,
                                                struct ggml_tensor* b, enum ggml_op op,
                                                bool inplace) {
    ggml_require_tensors(a, b);
    // The argument order matters: b is repeated to fit a. With a {4, 3} and b {4, 1} the single
    // row is used three times, while swapping the two fails although the arithmetic would commute.
    GGML_ASSERT(ggml_can_repeat_rows(b, a));
    const bool is_node = !inplace && ggml_any_grad(a, b);
    // The {4, 3} and {4, 1} pair passes without gradients but fails here with them; the caller can
    // expand b through ggml_repeat first, which has its own place in the gradient chain.
    if (is_node) {
        GGML_ASSERT(ggml_are_same_shape(a, b));
    }
    struct ggml_tensor* result = ggml_dup_or_view(ctx, a, inplace);
    return ggml_finish_node(ctx, result, op, is_node, a, b);
}

struct ggml_tensor* ggml_add(struct ggml_context* ctx, struct ggml_tensor* a,
                             struct ggml_tensor* b) {
    return ggml_add_or_mul_impl(ctx, a, b, GGML_OP_ADD, false);
}

// Running this node overwrites a, so anything that needs the old values must be ordered before it
// or work on a copy.
struct ggml_tensor* ggml_add_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                     struct ggml_tensor* b) {
    return ggml_add_or_mul_impl(ctx, a, b, GGML_OP_ADD, true);
}

// Shares the shape rules of ggml_add: b may be repeated along rows as long as no gradient is
// tracked.
struct ggml_tensor* ggml_mul(struct ggml_context* ctx, struct ggml_tensor* a,
                             struct ggml_tensor* b) {
    return ggml_add_or_mul_impl(ctx, a, b, GGML_OP_MUL, false);
}

struct ggml_tensor* ggml_mul_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                     struct ggml_tensor* b) {
    return ggml_add_or_mul_impl(ctx, a, b, GGML_OP_MUL, true);
}

// An addition whose result type the caller picks instead of inheriting it from a; the node is
// still a plain ADD, so the result's type is what sets it apart.
struct ggml_tensor* ggml_add_cast(struct ggml_context* ctx, struct ggml_tensor* a,
                                  struct ggml_tensor* b, enum ggml_type type) {
    ggml_require_tensors(a, b);
    GGML_ASSERT(ggml_can_repeat_rows(b, a));
    // Meant for compact types: an F32 tensor a is refused and belongs in ggml_add.
    GGML_ASSERT(ggml_is_quantized(a->type) || a->type == GGML_TYPE_F16);
    const bool is_node = ggml_any_grad(a, b);
    if (is_node) {
        GGML_ASSERT(ggml_are_same_shape(a, b));
    }
    struct ggml_tensor* result = ggml_made(ggml_new_tensor(ctx, type, a->n_dims, a->ne));
    // False is passed even when gradients are tracked, so that the shared step does not attach a
    // gradient in the result's own type; the F32 one is attached by hand below.
    ggml_finish_node(ctx, result, GGML_OP_ADD, false, a, b);
    // the gradient stays in F32 whatever the result's type
    if (is_node) {
        result->grad = ggml_made(ggml_new_tensor(ctx, GGML_TYPE_F32, a->n_dims, a->ne));
    }
    return result;
}

// ADD1 and SCALE take one value in b; both forms track gradients.
static struct ggml_tensor* ggml_scalar_op_impl(struct ggml_context* ctx, struct ggml_tensor* a,
                                               struct ggml_tensor* b, enum ggml_op op,
                                               bool inplace) {
    ggml_require_tensors(a, b);
    GGML_ASSERT(ggml_is_scalar(b));
    // The elements of a must be adjacent within a row, though gaps between rows are allowed.
    GGML_ASSERT(ggml_is_padded_1d(a));
    // inplace plays no part here, unlike in the neighbouring helpers. Copying their condition
    // would cut gradients through in-place scaling.
    const bool is_node = ggml_any_grad(a, b);
    // The flag still decides where the result's data lives.
    struct ggml_tensor* result = ggml_dup_or_view(ctx, a, inplace);
    return ggml_finish_node(ctx, result, op, is_node, a, b);
}

struct ggml_tensor* ggml_add1(struct ggml_context* ctx, struct ggml_tensor* a,
                              struct ggml_tensor* b) {
    return ggml_scalar_op_impl(ctx, a, b, GGML_OP_ADD1, false);
}

struct ggml_tensor* ggml_add1_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                      struct ggml_tensor* b) {
    return ggml_scalar_op_impl(ctx, a, b, GGML_OP_ADD1, true);
}

// The factor is a tensor and not a plain number, so it can be refilled between runs or track a
// gradient itself.
struct ggml_tensor* ggml_scale(struct ggml_context* ctx, struct ggml_tensor* a,
                               struct ggml_tensor* b) {
    return ggml_scalar_op_impl(ctx, a, b, GGML_OP_SCALE, false);
}

// The data of a is overwritten while the result stays a gradient node if an operand tracks.
struct ggml_tensor* ggml_scale_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                       struct ggml_tensor* b) {
    return ggml_scalar_op_impl(ctx, a, b, GGML_OP_SCALE, true);
}

// SUB and DIV always need equal shapes.
static struct ggml_tensor* ggml_same_shape_op_impl(struct ggml_context* ctx,
                                                   struct ggml_tensor* a, struct ggml_tensor* b,
                                                   enum ggml_op op, bool inplace) {
    ggml_require_tensors(a, b);
    // Nothing is repeated here, with or without gradients: subtracting one row from a matrix takes
    // a ggml_repeat of that row first.
    GGML_ASSERT(ggml_are_same_shape(a, b));
    const bool is_node = !inplace && ggml_any_grad(a, b);
    struct ggml_tensor* result = ggml_dup_or_view(ctx, a, inplace);
    // The operands are stored in order, and for these two operations the order matters: a is the
    // minuend or dividend, b the subtrahend or divisor.
    return ggml_finish_node(ctx, result, op, is_node, a, b);
}

struct ggml_tensor* ggml_sub(struct ggml_context* ctx, struct ggml_tensor* a,
                             struct ggml_tensor* b) {
    return ggml_same_shape_op_impl(ctx, a, b, GGML_OP_SUB, false);
}

struct ggml_tensor* ggml_sub_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                     struct ggml_tensor* b) {
    return ggml_same_shape_op_impl(ctx, a, b, GGML_OP_SUB, true);
}

struct ggml_tensor* ggml_div(struct ggml_context* ctx, struct ggml_tensor* a,
                             struct ggml_tensor* b) {
    return ggml_same_shape_op_impl(ctx, a, b, GGML_OP_DIV, false);
}

// The quotient lands in the data of a; b is left alone.
struct ggml_tensor* ggml_div_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                     struct ggml_tensor* b) {
    return ggml_same_shape_op_impl(ctx, a, b, GGML_OP_DIV, true);
}

// ---------------------------------------------------------------------------
// One-operand element-wise operations

static struct ggml_tensor* ggml_elementwise1_impl(struct ggml_context* ctx, struct ggml_tensor* a,
                                                  enum ggml_op op, bool inplace) {
    // Serves the functions that have an operation code of their own, in contrast to
    // ggml_unary_impl, where one code covers a whole family.
    ggml_require_tensors(a);
    const bool is_node = !inplace && ggml_any_grad(a);
    struct ggml_tensor* result = ggml_dup_or_view(ctx, a, inplace);
    return ggml_finish_node(ctx, result, op, is_node, a);
}

struct ggml_tensor* ggml_sqr(struct ggml_context* ctx, struct ggml_tensor* a) {
    return ggml_elementwise1_impl(ctx, a, GGML_OP_SQR, false);
}

struct ggml_tensor* ggml_sqr_inplace(struct ggml_context* ctx, struct ggml_tensor* a) {
    return ggml_elementwise1_impl(ctx, a, GGML_OP_SQR, true);
}

// The values are not looked at here, so a negative element shows up when the graph runs, not when
// it is built.
struct ggml_tensor* ggml_sqrt(struct ggml_context* ctx, struct ggml_tensor* a) {
    return ggml_elementwise1_impl(ctx, a, GGML_OP_SQRT, false);
}

struct ggml_tensor* ggml_sqrt_inplace(struct ggml_context* ctx, struct ggml_tensor* a) {
    return ggml_elementwise1_impl(ctx, a, GGML_OP_SQRT, true);
}

struct ggml_tensor* ggml_log(struct ggml_context* ctx, struct ggml_tensor* a) {
    return ggml_elementwise1_impl(ctx, a, GGML_OP_LOG, false);
}

struct ggml_tensor* ggml_log_inplace(struct ggml_context* ctx, struct ggml_tensor* a) {
    return ggml_elementwise1_impl(ctx, a, GGML_OP_LOG, true);
}

// All these functions share GGML_OP_UNARY, so code that handles a node needs the operation code
// and parameter word 0 to know what to compute. Adding a function takes a new ggml_unary_op value,
// not a new ggml_op.
static struct ggml_tensor* ggml_unary_impl(struct ggml_context* ctx, struct ggml_tensor* a,
                                           enum ggml_unary_op op, bool inplace) {
    ggml_require_tensors(a);
    const bool is_node = !inplace && ggml_any_grad(a);
    struct ggml_tensor* result = ggml_dup_or_view(ctx, a, inplace);
    // The word is written to the result, not to a, which keeps its own parameters even in the
    // in-place form.
    ggml_set_op_params_i32(result, 0, (int32_t)op);
    return ggml_finish_node(ctx, result, GGML_OP_UNARY, is_node, a);
}

// For callers that choose the function at run time; the named wrappers below lead to the same
// helper.
struct ggml_tensor* ggml_unary(struct ggml_context* ctx, struct ggml_tensor* a,
                               enum ggml_unary_op op) {
    return ggml_unary_impl(ctx, a, op, false);
}

struct ggml_tensor* ggml_unary_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                       enum ggml_unary_op op) {
    return ggml_unary_impl(ctx, a, op, true);
}

// Each use defines two complete functions: the name relu yields ggml_relu and ggml_relu_inplace,
// which differ just in the last argument.
#define GGML_UNARY_WRAPPERS(name, op)                                                          \
    struct ggml_tensor* ggml_##name(struct ggml_context* ctx, struct ggml_tensor* a) {         \
        return ggml_unary_impl(ctx, a, op, false);                                             \
    }                                                                                          \
    struct ggml_tensor* ggml_##name##_inplace(struct ggml_context* ctx, struct ggml_tensor* a) { \
        return ggml_unary_impl(ctx, a, op, true);                                              \
    }

// The uses take no semicolon because they expand to whole function definitions. The name and the
// code are given separately, so a mismatched pair would still compile.
GGML_UNARY_WRAPPERS(abs, GGML_UNARY_OP_ABS)
GGML_UNARY_WRAPPERS(sgn, GGML_UNARY_OP_SGN)
GGML_UNARY_WRAPPERS(neg, GGML_UNARY_OP_NEG)
GGML_UNARY_WRAPPERS(step, GGML_UNARY_OP_STEP)
GGML_UNARY_WRAPPERS(tanh, GGML_UNARY_OP_TANH)
GGML_UNARY_WRAPPERS(elu, GGML_UNARY_OP_ELU)
GGML_UNARY_WRAPPERS(relu, GGML_UNARY_OP_RELU)
GGML_UNARY_WRAPPERS(gelu, GGML_UNARY_OP_GELU)
GGML_UNARY_WRAPPERS(gelu_quick, GGML_UNARY_OP_GELU_QUICK)
GGML_UNARY_WRAPPERS(silu, GGML_UNARY_OP_SILU)

#undef GGML_UNARY_WRAPPERS

struct ggml_tensor* ggml_silu_back(struct ggml_context* ctx, struct ggml_tensor* a,
                                   struct ggml_tensor* b) {
    ggml_require_tensors(a, b);
    // This backward helper can be a gradient node itself when an operand tracks, unlike
    // ggml_cross_entropy_loss_back, which passes false.
    const bool is_node = ggml_any_grad(a, b);
    struct ggml_tensor* result = ggml_made(ggml_dup_tensor(ctx, a));
    return ggml_finish_node(ctx, result, GGML_OP_SILU_BACK, is_node, a, b);
}

// ---------------------------------------------------------------------------
// Reductions and repeats

struct ggml_tensor* ggml_sum(struct ggml_context* ctx, struct ggml_tensor* a) {
    ggml_require_tensors(a);
    const bool is_node = ggml_any_grad(a);
    // The whole tensor collapses into one element, still in the type of a.
    struct ggml_tensor* result = ggml_made(ggml_new_tensor_1d(ctx, a->type, 1));
    return ggml_finish_node(ctx, result, GGML_OP_SUM, is_node, a);
}

struct ggml_tensor* ggml_sum_rows(struct ggml_context* ctx, struct ggml_tensor* a) {
    ggml_require_tensors(a);
    const bool is_node = ggml_any_grad(a);
    // The first dimension collapses and the rest stay: {4, 3, 2} becomes {1, 3, 2}, one sum per
    // row.
    const int64_t ne[GGML_MAX_DIMS] = {1, a->ne[1], a->ne[2], a->ne[3]};
    struct ggml_tensor* result = ggml_made(ggml_new_tensor(ctx, a->type, a->n_dims, ne));
    return ggml_finish_node(ctx, result, GGML_OP_SUM_ROWS, is_node, a);
}

// Shaped like ggml_sum_rows, with one value per row, but the result is F32 for any input type and
// tracking operands are refused.
struct ggml_tensor* ggml_mean(struct ggml_context* ctx, struct ggml_tensor* a) {
    ggml_require_tensors(a);
    ggml_refuse_grad(a);
    const int64_t ne[GGML_MAX_DIMS] = {1, a->ne[1], a->ne[2], a->ne[3]};
    struct ggml_tensor* result = ggml_made(ggml_new_tensor(ctx, GGML_TYPE_F32, a->n_dims, ne));
    return ggml_finish_node(ctx, result, GGML_OP_MEAN, false, a);
}

struct ggml_tensor* ggml_argmax(struct ggml_context* ctx, struct ggml_tensor* a) {
    ggml_require_tensors(a);
    GGML_ASSERT(ggml_is_matrix(a));
    ggml_refuse_grad(a);
    // One index per row: a {5, 3} gives {3, 1}, as the dimension count of a is kept. The result is
    // I32, since it holds positions and not values.
    const int64_t ne[GGML_MAX_DIMS] = {a->ne[1], 1, 1, 1};
    struct ggml_tensor* result = ggml_made(ggml_new_tensor(ctx, GGML_TYPE_I32, a->n_dims, ne));
    return ggml_finish_node(ctx, result, GGML_OP_ARGMAX, false, a);
}

// b supplies just the target shape. It is not stored as an operand, so its data is not needed and
// its gradient is not considered.
struct ggml_tensor* ggml_repeat(struct ggml_context* ctx, struct ggml_tensor* a,
                                struct ggml_tensor* b) {
    ggml_require_tensors(a, b);
    // Each dimension of b must be a multiple of that of a: {2, 1} can fill {4, 3}, with two copies
    // across and three down.
    GGML_ASSERT(ggml_can_repeat(a, b));
    const bool is_node = ggml_any_grad(a);
    struct ggml_tensor* result = ggml_made(ggml_new_tensor(ctx, a->type, b->n_dims, b->ne));
    return ggml_finish_node(ctx, result, GGML_OP_REPEAT, is_node, a);
}

// The counterpart of ggml_repeat: here a is the large tensor and b gives the small shape, so {4,
// 3} is summed back to {2, 1}. That is what the gradient of a repeated tensor needs.
struct ggml_tensor* ggml_repeat_back(struct ggml_context* ctx, struct ggml_tensor* a,
                                     struct ggml_tensor* b) {
    ggml_require_tensors(a, b);
    GGML_ASSERT(ggml_can_repeat(b, a));
    const bool is_node = ggml_any_grad(a);
    // With equal shapes the caller gets a itself, not a new tensor, so renaming or changing the
    // result touches a. If a tracks gradients, a node is made all the same.
    if (!is_node && ggml_are_same_shape(a, b)) {
        return a; // nothing to sum
    }
    struct ggml_tensor* result = ggml_made(ggml_new_tensor(ctx, a->type, b->n_dims, b->ne));
    return ggml_finish_node(ctx, result, GGML_OP_REPEAT_BACK, is_node, a);
}

struct ggml_tensor* ggml_concat(struct ggml_context* ctx, struct ggml_tensor* a,
                                struct ggml_tensor* b) {
    ggml_require_tensors(a, b);
    // Joining happens along plane 2, so that is the one dimension allowed to differ: {8, 8, 3} and
    // {8, 8, 5} give {8, 8, 8}.
    GGML_ASSERT(a->ne[0] == b->ne[0] && a->ne[1] == b->ne[1] && a->ne[3] == b->ne[3]);
    const bool is_node = ggml_any_grad(a, b);
    struct ggml_tensor* result = ggml_made(
        ggml_new_tensor_4d(ctx, a->type, a->ne[0], a->ne[1], a->ne[2] + b->ne[2], a->ne[3]));
    return ggml_finish_node(ctx, result, GGML_OP_CONCAT, is_node, a, b);
}

// ---------------------------------------------------------------------------
// Normalisation

// NORM and GROUP_NORM have no backward rule; only their in-place forms accept
// operands that track gradients (and never track them).
static struct ggml_tensor* ggml_norm_impl(struct ggml_context* ctx, struct ggml_tensor* a,
                                          float eps, bool inplace) {
    ggml_require_tensors(a);
    // Without this test a tracking operand would silently lose its gradient; in the in-place form
    // that loss is accepted.
    if (!inplace) {
        ggml_refuse_grad(a);
    }
    struct ggml_tensor* result = ggml_dup_or_view(ctx, a, inplace);
    // The value is stored as a float in word 0 and must be read back as one, not as an integer.
    ggml_set_op_params_f32(result, 0, eps);
    return ggml_finish_node(ctx, result, GGML_OP_NORM, false, a);
}

struct ggml_tensor* ggml_norm(struct ggml_context* ctx, struct ggml_tensor* a, float eps) {
    return ggml_norm_impl(ctx, a, eps, false);
}

struct ggml_tensor* ggml_norm_inplace(struct ggml_context* ctx, struct ggml_tensor* a, float eps) {
    return ggml_norm_impl(ctx, a, eps, true);
}

// Unlike ggml_norm_impl this one has a backward companion, ggml_rms_norm_back, so the out-of-place
// form accepts and tracks gradients.
static struct ggml_tensor* ggml_rms_norm_impl(struct ggml_context* ctx, struct ggml_tensor* a,
                                              float eps, bool inplace) {
    ggml_require_tensors(a);
    const bool is_node = !inplace && ggml_any_grad(a);
    struct ggml_tensor* result = ggml_dup_or_view(ctx, a, inplace);
    ggml_set_op_params_f32(result, 0, eps);
    return ggml_finish_node(ctx, result, GGML_OP_RMS_NORM, is_node, a);
}

struct ggml_tensor* ggml_rms_norm(struct ggml_context* ctx, struct ggml_tensor* a, float eps) {
    return ggml_rms_norm_impl(ctx, a, eps, false);
}

struct ggml_tensor* ggml_rms_norm_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                          float eps) {
    return ggml_rms_norm_impl(ctx, a, eps, true);
}

// eps must be the value given to the forward operation, or the derivative belongs to a different
// function.
struct ggml_tensor* ggml_rms_norm_back(struct ggml_context* ctx, struct ggml_tensor* a,
                                       struct ggml_tensor* b, float eps) {
    ggml_require_tensors(a, b);
    // Just a is asked: a gradient on b alone does not make the result a node.
    const bool is_node = ggml_any_grad(a);
    struct ggml_tensor* result = ggml_made(ggml_dup_tensor(ctx, a));
    ggml_set_op_params_f32(result, 0, eps);
    return ggml_finish_node(ctx, result, GGML_OP_RMS_NORM_BACK, is_node, a, b);
}

static struct ggml_tensor* ggml_group_norm_impl(struct ggml_context* ctx, struct ggml_tensor* a,
                                                int n_groups, bool inplace) {
    ggml_require_tensors(a);
    if (!inplace) {
        ggml_refuse_grad(a);
    }
    struct ggml_tensor* result = ggml_dup_or_view(ctx, a, inplace);
    // Word 0 is an integer here, while the other norms keep a float in the same place, so the
    // operation code decides how to read it.
    ggml_set_op_params_i32(result, 0, n_groups);
    return ggml_finish_node(ctx, result, GGML_OP_GROUP_NORM, false, a, (struct ggml_tensor*)NULL);
}

struct ggml_tensor* ggml_group_norm(struct ggml_context* ctx, struct ggml_tensor* a,
                                    int n_groups) {
    return ggml_group_norm_impl(ctx, a, n_groups, false);
}

// As with ggml_norm_inplace, a tracking operand is accepted but the gradient chain ends here.
struct ggml_tensor* ggml_group_norm_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                            int n_groups) {
    return ggml_group_norm_impl(ctx, a, n_groups, true);
}

// ---------------------------------------------------------------------------
// Clamp

struct ggml_tensor* ggml_clamp(struct ggml_context* ctx, struct ggml_tensor* a, float min,
                               float max) {
    ggml_require_tensors(a);
    // Although the result shares data with a, tracking operands are refused outright, which is
    // stricter than the in-place norms.
    ggml_refuse_grad(a);
    // there is no out-of-place form: the result is a view of a
    struct ggml_tensor* result = ggml_made(ggml_view_tensor(ctx, a));
    // The lower bound takes word 0 and the upper word 1. Running the node overwrites a, so a
    // caller who still needs the unclamped values should pass the result of ggml_dup.
    ggml_set_op_params_f32(result, 0, min);
    ggml_set_op_params_f32(result, 1, max);
    return ggml_finish_node(ctx, result, GGML_OP_CLAMP, false, a);
}
