// Constructors of tensor library v1's matrix product, attention pieces,
// rotary embedding, convolutions and fused kernels. Parameters travel as
// small I32 tensors in the operand slots.
#include "ggml_v1-impl.h"

// ---------------------------------------------------------------------------
// Matrix product: rows of a times rows of b

struct ggml_v1_tensor* ggml_v1_mul_mat(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a,
                                       struct ggml_v1_tensor* b) {
    ggml_v1_require(__func__, a, b);
    GGML_V1_ASSERT(ggml_v1_can_mul_mat(a, b));
    const bool is_node = ggml_v1_any_grad(a, b);
    const int32_t ne[GGML_V1_MAX_DIMS] = {a->ne[1], b->ne[1], a->ne[2], b->ne[3]};
    const int n_dims = a->n_dims < b->n_dims ? a->n_dims : b->n_dims;
    struct ggml_v1_tensor* result =
        ggml_v1_made(ggml_v1_new_tensor(ctx, GGML_V1_TYPE_F32, n_dims, ne), __func__);
    return ggml_v1_finish_node(ctx, result, GGML_V1_OP_MUL_MAT, is_node, __func__, a, b);
}

// ---------------------------------------------------------------------------
// In place on a: the causal mask, the row soft-max and the rotary embedding

// Parameters are made after the result; ggml_v1_new_i32 keeps them in the
// arena even while a scratch buffer is active.
struct ggml_v1_tensor* ggml_v1_diag_mask_inf(struct ggml_v1_context* ctx,
                                             struct ggml_v1_tensor* a, int n_past) {
    ggml_v1_require(__func__, a);
    ggml_v1_refuse_grad(a);
    struct ggml_v1_tensor* result = ggml_v1_made(ggml_v1_view_tensor(ctx, a), __func__);
    struct ggml_v1_tensor* b      = ggml_v1_made(ggml_v1_new_i32(ctx, n_past), __func__);
    return ggml_v1_finish_node(ctx, result, GGML_V1_OP_DIAG_MASK_INF, false, __func__, a, b);
}

struct ggml_v1_tensor* ggml_v1_soft_max(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a) {
    ggml_v1_require(__func__, a);
    ggml_v1_refuse_grad(a);
    struct ggml_v1_tensor* result = ggml_v1_made(ggml_v1_view_tensor(ctx, a), __func__);
    return ggml_v1_finish_node(ctx, result, GGML_V1_OP_SOFT_MAX, false, __func__, a);
}

// The three parameters are an ordinary tensor: with a scratch buffer active
// their data goes there.
struct ggml_v1_tensor* ggml_v1_rope(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a,
                                    int n_past, int n_dims, int mode) {
    ggml_v1_require(__func__, a);
    GGML_V1_ASSERT(n_past >= 0);
    ggml_v1_refuse_grad(a);
    struct ggml_v1_tensor* result = ggml_v1_made(ggml_v1_view_tensor(ctx, a), __func__);
    struct ggml_v1_tensor* b =
        ggml_v1_made(ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I32, 3), __func__);
    int32_t* params = (int32_t*)b->data;
    params[0] = n_past;
    params[1] = n_dims;
    params[2] = mode;
    return ggml_v1_finish_node(ctx, result, GGML_V1_OP_ROPE, false, __func__, a, b);
}

// ---------------------------------------------------------------------------
// 1-D convolutions of the signal b (ne0 samples × ne1 channels) with the
// kernels a (width × channels × outputs)

namespace {

struct ggml_v1_tensor* conv_1d(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a,
                               struct ggml_v1_tensor* b, int stride, enum ggml_v1_op op,
                               const char* name) {
    ggml_v1_require(name, a, b);
    GGML_V1_ASSERT(ggml_v1_is_matrix(b));
    GGML_V1_ASSERT(a->ne[1] == b->ne[1]);
    GGML_V1_ASSERT(a->ne[3] == 1);
    ggml_v1_refuse_grad(a, b);
    struct ggml_v1_tensor* result = ggml_v1_made(
        ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, b->ne[0] / stride, a->ne[2]), name);
    return ggml_v1_finish_node(ctx, result, op, false, name, a, b);
}

} // namespace

struct ggml_v1_tensor* ggml_v1_conv_1d_1s(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a,
                                          struct ggml_v1_tensor* b) {
    return conv_1d(ctx, a, b, 1, GGML_V1_OP_CONV_1D_1S, __func__);
}

struct ggml_v1_tensor* ggml_v1_conv_1d_2s(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a,
                                          struct ggml_v1_tensor* b) {
    return conv_1d(ctx, a, b, 2, GGML_V1_OP_CONV_1D_2S, __func__);
}

// ---------------------------------------------------------------------------
// Fused attention and feed-forward

struct ggml_v1_tensor* ggml_v1_flash_attn(struct ggml_v1_context* ctx, struct ggml_v1_tensor* q,
                                          struct ggml_v1_tensor* k, struct ggml_v1_tensor* v,
                                          bool masked) {
    ggml_v1_require(__func__, q, k, v);
    GGML_V1_ASSERT(ggml_v1_can_mul_mat(k, q));
    ggml_v1_refuse_grad(q, k, v);
    struct ggml_v1_tensor* result =
        ggml_v1_made(ggml_v1_new_tensor(ctx, GGML_V1_TYPE_F32, 4, q->ne), __func__);
    struct ggml_v1_tensor* flag = ggml_v1_made(ggml_v1_new_i32(ctx, masked ? 1 : 0), __func__);
    return ggml_v1_finish_node(ctx, result, GGML_V1_OP_FLASH_ATTN, false, __func__, q, k, v, flag);
}

struct ggml_v1_tensor* ggml_v1_flash_ff(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a,
                                        struct ggml_v1_tensor* b0, struct ggml_v1_tensor* b1,
                                        struct ggml_v1_tensor* c0, struct ggml_v1_tensor* c1) {
    ggml_v1_require(__func__, a, b0, b1, c0, c1);
    GGML_V1_ASSERT(ggml_v1_can_mul_mat(b0, a));
    ggml_v1_refuse_grad(a, b0, b1, c0, c1);
    struct ggml_v1_tensor* result =
        ggml_v1_made(ggml_v1_new_tensor(ctx, GGML_V1_TYPE_F32, 4, a->ne), __func__);
    return ggml_v1_finish_node(ctx, result, GGML_V1_OP_FLASH_FF, false, __func__, a, b0, b1, c0,
                               c1);
}
