// Constructors of tensor library v2's network operations: the matrix
// product, masks, softmax, rotary embedding, ALiBi, the convolutions, the
// fused attention and feed-forward blocks and the mapped functions.
#include "ggml_v2-impl.h"

namespace {

// DIAG_MASK_INF and DIAG_MASK_ZERO: {n_past, inplace} in src1; gradient
// nodes whenever a has a gradient, also in place.
struct ggml_v2_tensor* diag_mask_impl(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                      int n_past, bool inplace, enum ggml_v2_op op,
                                      const char* params_name) {
    ggml_v2_require(op, a);
    // In place does not matter here. A mask passes a gradient through where it keeps a value and
    // blocks it where it overwrites one, so the overwritten input values are not needed for the
    // backward step.
    const bool is_node = ggml_v2_any_grad(a);
    struct ggml_v2_tensor* result = ggml_v2_dup_or_view(ctx, op, a, inplace);
    // The order is fixed: n_past at index 0, the in-place flag at index 1. Whoever reads this
    // tensor finds the values by position, the name being no more than a label.
    const int32_t values[2] = {n_past, inplace ? 1 : 0};
    struct ggml_v2_tensor* params = ggml_v2_new_params(ctx, op, values, 2);
    // NULL leaves the parameter tensor unnamed; the DIAG_MASK_INF forms pass NULL and the
    // DIAG_MASK_ZERO forms pass a label.
    if (params_name != NULL) {
        ggml_v2_set_name(params, params_name);
    }
    return ggml_v2_finish_node(ctx, result, op, is_node, {a, params, {}});
}

// The two words of a function pointer, in the arena like every parameter
// tensor: a scratch buffer reused later in the graph cannot overwrite it
// before the call.
template <typename Fn>
struct ggml_v2_tensor* function_params(struct ggml_v2_context* ctx, enum ggml_v2_op op, Fn fun) {
    // Holds where pointers have 8 bytes. On a 32-bit target the two words would be larger than the
    // pointer, and the build stops here.
    static_assert(sizeof(fun) == 2 * sizeof(int32_t), "a function pointer fills two words");
    int32_t words[2];
    // Copying the bytes avoids reading a pointer through an int32_t lvalue, which the aliasing
    // rules forbid. Getting the pointer back takes the same copy in the other direction.
    memcpy(words, &fun, sizeof(fun));
    return ggml_v2_new_params(ctx, op, words, 2);
}

// Shared by the two strides. a holds the kernels and b the signal: dimension 1 is the channel
// count in both, and dimension 2 of a counts the output channels.
struct ggml_v2_tensor* conv_1d_impl(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                    struct ggml_v2_tensor* b, enum ggml_v2_op op, int stride) {
    ggml_v2_require(op, a, b);
    GGML_V2_ASSERT(ggml_v2_is_matrix(b));
    GGML_V2_ASSERT(a->ne[1] == b->ne[1]);
    // The result has room for a->ne[2] output channels and no further dimension, so a may not have
    // a fourth extent above 1.
    GGML_V2_ASSERT(a->ne[3] == 1);
    // Neither stride has a gradient node, so operands with gradients are refused rather than cut
    // off.
    ggml_v2_refuse_grad(a, b);
    // The output length depends on the stride and not on the kernel width. With b of {3000,80} and
    // a of {3,80,512}, stride 1 gives {3000,512} and stride 2 gives {1500,512}. The division
    // rounds down, so a length of 3001 also gives 1500 at stride 2.
    const int64_t ne[2] = {b->ne[0] / stride, a->ne[2]};
    struct ggml_v2_tensor* result = ggml_v2_new_result(ctx, op, GGML_V2_TYPE_F32, 2, ne);
    return ggml_v2_finish_node(ctx, result, op, false, {a, b, {}});
}

} // namespace

// Matrix product in which dimension 0 of a and b is the shared one and disappears: a of {64,32}
// and b of {64,10} give {32,10}. Swapping the operands gives the transposed shape, so their order
// matters.
struct ggml_v2_tensor* ggml_v2_mul_mat(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                       struct ggml_v2_tensor* b) {
    ggml_v2_require(GGML_V2_OP_MUL_MAT, a, b);
    GGML_V2_ASSERT(ggml_v2_can_mul_mat(a, b));
    // A result of ggml_v2_transpose cannot be the first operand directly; ggml_v2_cont can lay it
    // out in order first.
    GGML_V2_ASSERT(!ggml_v2_is_transposed(a));
    const bool is_node = ggml_v2_any_grad(a, b);
    // Dimension 2 comes from a and dimension 3 from b, which relies on the operands agreeing in
    // both.
    const int64_t ne[4] = {a->ne[1], b->ne[1], a->ne[2], b->ne[3]};
    // The smaller dimension count is enough when dimensions 2 and 3 agree: an extent beyond a
    // tensor's own count is 1, so it is 1 in the other tensor as well.
    const int n_dims = a->n_dims < b->n_dims ? a->n_dims : b->n_dims;
    // The product is F32 whatever types the operands have, so quantized weights still give plain
    // floats.
    struct ggml_v2_tensor* result =
        ggml_v2_new_result(ctx, GGML_V2_OP_MUL_MAT, GGML_V2_TYPE_F32, n_dims, ne);
    return ggml_v2_finish_node(ctx, result, GGML_V2_OP_MUL_MAT, is_node, {a, b, {}});
}

// ---------------------------------------------------------------------------
// Masks and softmax

struct ggml_v2_tensor* ggml_v2_diag_mask_inf_impl(struct ggml_v2_context* ctx,
                                                  struct ggml_v2_tensor* a, int n_past,
                                                  bool inplace) {
    // Entries set to minus infinity become exactly zero in a following softmax, since exp of minus
    // infinity is 0. That makes this the mask to use before ggml_v2_soft_max.
    return diag_mask_impl(ctx, a, n_past, inplace, GGML_V2_OP_DIAG_MASK_INF, NULL);
}

struct ggml_v2_tensor* ggml_v2_diag_mask_inf(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                             int n_past) {
    return ggml_v2_diag_mask_inf_impl(ctx, a, n_past, false);
}

// Unlike the in-place unary operations, this one still yields a gradient when a has one.
struct ggml_v2_tensor* ggml_v2_diag_mask_inf_inplace(struct ggml_v2_context* ctx,
                                                     struct ggml_v2_tensor* a, int n_past) {
    return ggml_v2_diag_mask_inf_impl(ctx, a, n_past, true);
}

// Differs from the infinity mask in its operation code and in labelling the parameter tensor. It
// suits values that have already been through a softmax or that are gradients, where 0 means no
// contribution.
struct ggml_v2_tensor* ggml_v2_diag_mask_zero_impl(struct ggml_v2_context* ctx,
                                                   struct ggml_v2_tensor* a, int n_past,
                                                   bool inplace) {
    return diag_mask_impl(ctx, a, n_past, inplace, GGML_V2_OP_DIAG_MASK_ZERO, "n_past, inplace");
}

struct ggml_v2_tensor* ggml_v2_diag_mask_zero(struct ggml_v2_context* ctx,
                                              struct ggml_v2_tensor* a, int n_past) {
    return ggml_v2_diag_mask_zero_impl(ctx, a, n_past, false);
}

struct ggml_v2_tensor* ggml_v2_diag_mask_zero_inplace(struct ggml_v2_context* ctx,
                                                      struct ggml_v2_tensor* a, int n_past) {
    return ggml_v2_diag_mask_zero_impl(ctx, a, n_past, true);
}

// A gradient node whenever a has a gradient, also in place.
struct ggml_v2_tensor* ggml_v2_soft_max_impl(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                             bool inplace) {
    ggml_v2_require(GGML_V2_OP_SOFT_MAX, a);
    // Working in place does no harm to the gradient: the derivative of softmax can be written in
    // terms of its output alone, so the overwritten input is not needed.
    const bool is_node = ggml_v2_any_grad(a);
    struct ggml_v2_tensor* result = ggml_v2_dup_or_view(ctx, GGML_V2_OP_SOFT_MAX, a, inplace);
    return ggml_v2_finish_node(ctx, result, GGML_V2_OP_SOFT_MAX, is_node, {a, NULL, {}});
}

struct ggml_v2_tensor* ggml_v2_soft_max(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a) {
    return ggml_v2_soft_max_impl(ctx, a, false);
}

struct ggml_v2_tensor* ggml_v2_soft_max_inplace(struct ggml_v2_context* ctx,
                                                struct ggml_v2_tensor* a) {
    return ggml_v2_soft_max_impl(ctx, a, true);
}

// ---------------------------------------------------------------------------
// Positions

struct ggml_v2_tensor* ggml_v2_rope_impl(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                         int n_past, int n_dims, int mode, bool inplace) {
    ggml_v2_require(GGML_V2_OP_ROPE, a);
    // n_past counts positions already processed, so a negative value is a caller's error.
    GGML_V2_ASSERT(n_past >= 0);
    // In place drops the gradient here, unlike the masks and softmax above.
    const bool is_node = !inplace && ggml_v2_any_grad(a);
    struct ggml_v2_tensor* result = ggml_v2_dup_or_view(ctx, GGML_V2_OP_ROPE, a, inplace);
    // Read by position: n_past, n_dims, mode. This n_dims is the caller's rotation argument and
    // has nothing to do with the dimension count stored in a.
    const int32_t values[3] = {n_past, n_dims, mode};
    struct ggml_v2_tensor* params = ggml_v2_new_params(ctx, GGML_V2_OP_ROPE, values, 3);
    return ggml_v2_finish_node(ctx, result, GGML_V2_OP_ROPE, is_node, {a, params, {}});
}

struct ggml_v2_tensor* ggml_v2_rope(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                    int n_past, int n_dims, int mode) {
    return ggml_v2_rope_impl(ctx, a, n_past, n_dims, mode, false);
}

struct ggml_v2_tensor* ggml_v2_rope_inplace(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                            int n_past, int n_dims, int mode) {
    return ggml_v2_rope_impl(ctx, a, n_past, n_dims, mode, true);
}

// Takes the same three parameters in the same order as ggml_v2_rope. A caller must pass the values
// used in the forward call, or the angles will not match.
struct ggml_v2_tensor* ggml_v2_rope_back(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                         int n_past, int n_dims, int mode) {
    ggml_v2_require(GGML_V2_OP_ROPE_BACK, a);
    GGML_V2_ASSERT(n_past >= 0);
    // There is no gradient of this gradient: the node is built with is_node false, so a tensor
    // that would need one is refused.
    ggml_v2_refuse_grad(a);
    struct ggml_v2_tensor* result = ggml_v2_dup_or_view(ctx, GGML_V2_OP_ROPE_BACK, a, false);
    const int32_t values[3] = {n_past, n_dims, mode};
    struct ggml_v2_tensor* params = ggml_v2_new_params(ctx, GGML_V2_OP_ROPE_BACK, values, 3);
    ggml_v2_set_name(params, "n_past, n_dims, mode");
    return ggml_v2_finish_node(ctx, result, GGML_V2_OP_ROPE_BACK, false, {a, params, {}});
}

// Always in place.
struct ggml_v2_tensor* ggml_v2_alibi(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                     int n_past, int n_head) {
    ggml_v2_require(GGML_V2_OP_ALIBI, a);
    GGML_V2_ASSERT(n_past >= 0);
    // The result would have no gradient, so a tensor that has one is turned away instead of losing
    // it.
    ggml_v2_refuse_grad(a);
    // The fixed true makes the result a view, so running the graph changes a itself. A caller who
    // still needs the old values must copy them first.
    struct ggml_v2_tensor* result = ggml_v2_dup_or_view(ctx, GGML_V2_OP_ALIBI, a, true);
    const int32_t values[2] = {n_past, n_head};
    struct ggml_v2_tensor* params = ggml_v2_new_params(ctx, GGML_V2_OP_ALIBI, values, 2);
    return ggml_v2_finish_node(ctx, result, GGML_V2_OP_ALIBI, false, {a, params, {}});
}

// ---------------------------------------------------------------------------
// Convolutions and fused blocks

struct ggml_v2_tensor* ggml_v2_conv_1d_1s(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                          struct ggml_v2_tensor* b) {
    return conv_1d_impl(ctx, a, b, GGML_V2_OP_CONV_1D_1S, 1);
}

struct ggml_v2_tensor* ggml_v2_conv_1d_2s(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                          struct ggml_v2_tensor* b) {
    // Stride 2 halves the length of the signal, rounded down.
    return conv_1d_impl(ctx, a, b, GGML_V2_OP_CONV_1D_2S, 2);
}

struct ggml_v2_tensor* ggml_v2_flash_attn(struct ggml_v2_context* ctx, struct ggml_v2_tensor* q,
                                          struct ggml_v2_tensor* k, struct ggml_v2_tensor* v,
                                          bool masked) {
    ggml_v2_require(GGML_V2_OP_FLASH_ATTN, q, k, v);
    // k comes first: the check concerns the product of k and q. The shape of v is not compared in
    // this constructor.
    GGML_V2_ASSERT(ggml_v2_can_mul_mat(k, q));
    ggml_v2_refuse_grad(q, k, v);
    // The result has the four extents of q, whatever those of v.
    struct ggml_v2_tensor* result =
        ggml_v2_new_result(ctx, GGML_V2_OP_FLASH_ATTN, GGML_V2_TYPE_F32, 4, q->ne);
    // The mask flag is a single I32 value and so needs no parameter array. ggml_v2_made reports a
    // failed creation as that of the parameter tensor.
    struct ggml_v2_tensor* flag = ggml_v2_made(ggml_v2_new_i32(ctx, masked ? 1 : 0),
                                               GGML_V2_OP_FLASH_ATTN, ggml_v2_part::parameters);
    // With src0 and src1 taken by q and k, v goes to opt[0] and the flag to opt[1]. Code that
    // walks the node's operands must look there too.
    return ggml_v2_finish_node(ctx, result, GGML_V2_OP_FLASH_ATTN, false, {q, k, {v, flag}});
}

struct ggml_v2_tensor* ggml_v2_flash_ff(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                        struct ggml_v2_tensor* b0, struct ggml_v2_tensor* b1,
                                        struct ggml_v2_tensor* c0, struct ggml_v2_tensor* c1) {
    ggml_v2_require(GGML_V2_OP_FLASH_FF, a, b0, b1, c0, c1);
    // Checks that b0 can multiply a, the first product of the block. The other three tensors are
    // only checked for presence and gradients.
    GGML_V2_ASSERT(ggml_v2_can_mul_mat(b0, a));
    ggml_v2_refuse_grad(a, b0, b1, c0, c1);
    struct ggml_v2_tensor* result =
        ggml_v2_new_result(ctx, GGML_V2_OP_FLASH_FF, GGML_V2_TYPE_F32, 4, a->ne);
    // Places b1, c0 and c1 in opt[0] to opt[2], so GGML_V2_MAX_OPT may not drop below 3.
    return ggml_v2_finish_node(ctx, result, GGML_V2_OP_FLASH_FF, false, {a, b0, {b1, c0, c1}});
}

// ---------------------------------------------------------------------------
// Mapped functions

struct ggml_v2_tensor* ggml_v2_map_unary_impl_f32(struct ggml_v2_context* ctx,
                                                  struct ggml_v2_tensor* a,
                                                  ggml_v2_map_unary_fn fun, bool inplace) {
    ggml_v2_require(GGML_V2_OP_MAP_UNARY, a);
    const bool is_node = !inplace && ggml_v2_any_grad(a);
    struct ggml_v2_tensor* result = ggml_v2_dup_or_view(ctx, GGML_V2_OP_MAP_UNARY, a, inplace);
    // Nothing calls fun here. Its address is stored and used when the graph runs, so the function
    // must still be loaded at that time.
    struct ggml_v2_tensor* params = function_params(ctx, GGML_V2_OP_MAP_UNARY, fun);
    // The pointer goes to opt[0] although src1 is free, which is the same slot the binary form
    // uses, where src1 holds b.
    return ggml_v2_finish_node(ctx, result, GGML_V2_OP_MAP_UNARY, is_node, {a, NULL, {params}});
}

struct ggml_v2_tensor* ggml_v2_map_unary_f32(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                             ggml_v2_map_unary_fn fun) {
    return ggml_v2_map_unary_impl_f32(ctx, a, fun, false);
}

struct ggml_v2_tensor* ggml_v2_map_unary_inplace_f32(struct ggml_v2_context* ctx,
                                                     struct ggml_v2_tensor* a,
                                                     ggml_v2_map_unary_fn fun) {
    return ggml_v2_map_unary_impl_f32(ctx, a, fun, true);
}

struct ggml_v2_tensor* ggml_v2_map_binary_impl_f32(struct ggml_v2_context* ctx,
                                                   struct ggml_v2_tensor* a,
                                                   struct ggml_v2_tensor* b,
                                                   ggml_v2_map_binary_fn fun, bool inplace) {
    ggml_v2_require(GGML_V2_OP_MAP_BINARY, a, b);
    // fun gets no help with broadcasting: a and b must already match in shape.
    GGML_V2_ASSERT(ggml_v2_are_same_shape(a, b));
    // In place overwrites a and drops the gradient, even when b is the operand that has one.
    const bool is_node = !inplace && ggml_v2_any_grad(a, b);
    struct ggml_v2_tensor* result = ggml_v2_dup_or_view(ctx, GGML_V2_OP_MAP_BINARY, a, inplace);
    struct ggml_v2_tensor* params = function_params(ctx, GGML_V2_OP_MAP_BINARY, fun);
    return ggml_v2_finish_node(ctx, result, GGML_V2_OP_MAP_BINARY, is_node, {a, b, {params}});
}

struct ggml_v2_tensor* ggml_v2_map_binary_f32(struct ggml_v2_context* ctx,
                                              struct ggml_v2_tensor* a, struct ggml_v2_tensor* b,
                                              ggml_v2_map_binary_fn fun) {
    return ggml_v2_map_binary_impl_f32(ctx, a, b, fun, false);
}

// The results replace the data of a; b is an operand and is not the target.
struct ggml_v2_tensor* ggml_v2_map_binary_inplace_f32(struct ggml_v2_context* ctx,
                                                      struct ggml_v2_tensor* a,
                                                      struct ggml_v2_tensor* b,
                                                      ggml_v2_map_binary_fn fun) {
    return ggml_v2_map_binary_impl_f32(ctx, a, b, fun, true);
}
