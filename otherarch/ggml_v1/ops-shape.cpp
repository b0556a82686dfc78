// Constructors of tensor library v1's copies, reshapes, views, permutations
// and row gathering. None of them has a backward pass. Views reuse the
// operand's data; the caller keeps their extents and strides inside it.
#include "ggml_v1-impl.h"

// ---------------------------------------------------------------------------
// Copy: the result is a view of the destination b

struct ggml_v1_tensor* ggml_v1_cpy_impl(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a,
                                        struct ggml_v1_tensor* b, bool inplace) {
    ggml_v1_require(__func__, a, b);
    GGML_V1_ASSERT(ggml_v1_nelements(a) == ggml_v1_nelements(b));
    if (!inplace) ggml_v1_refuse_grad(a, b);
    struct ggml_v1_tensor* result = ggml_v1_made(ggml_v1_view_tensor(ctx, b), __func__);
    return ggml_v1_finish_node(ctx, result, GGML_V1_OP_CPY, false, __func__, a, b);
}
struct ggml_v1_tensor* ggml_v1_cpy(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a,
                                   struct ggml_v1_tensor* b) {
    return ggml_v1_cpy_impl(ctx, a, b, false);
}
struct ggml_v1_tensor* ggml_v1_cpy_inplace(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a,
                                           struct ggml_v1_tensor* b) {
    return ggml_v1_cpy_impl(ctx, a, b, true);
}

// ---------------------------------------------------------------------------
// Reshapes: the same elements of a contiguous a in other extents

namespace {

struct ggml_v1_tensor* reshaped(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a, int n_dims,
                                const int32_t* ne, const char* name) {
    struct ggml_v1_tensor* result =
        ggml_v1_made(ggml_v1_new_tensor_impl(ctx, a->type, n_dims, ne, a->data), name);
    return ggml_v1_finish_node(ctx, result, GGML_V1_OP_RESHAPE, false, name, a);
}

// The extents arrive as int; their products are checked in 64 bits, so that
// a wrapped product cannot pass for a's element count.
struct ggml_v1_tensor* reshape_nd(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a,
                                  int64_t ne0, int64_t ne1, int64_t ne2, int n_dims,
                                  const char* name) {
    ggml_v1_require(name, a);
    GGML_V1_ASSERT(ggml_v1_is_contiguous(a));
    if (n_dims == 2) {
        GGML_V1_ASSERT(ggml_v1_nelements(a) == ne0*ne1);
    } else {
        GGML_V1_ASSERT(ggml_v1_nelements(a) == ne0*ne1*ne2);
    }
    ggml_v1_refuse_grad(a);
    const int32_t ne[3] = {(int32_t)ne0, (int32_t)ne1, (int32_t)ne2};
    return reshaped(ctx, a, n_dims, ne, name);
}

} // namespace

struct ggml_v1_tensor* ggml_v1_reshape(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a,
                                       struct ggml_v1_tensor* b) {
    ggml_v1_require(__func__, a, b);
    GGML_V1_ASSERT(ggml_v1_is_contiguous(a));
    GGML_V1_ASSERT(ggml_v1_is_contiguous(b));
    GGML_V1_ASSERT(ggml_v1_nelements(a) == ggml_v1_nelements(b));
    ggml_v1_refuse_grad(a, b);
    return reshaped(ctx, a, b->n_dims, b->ne, __func__);
}

struct ggml_v1_tensor* ggml_v1_reshape_2d(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a,
                                          int ne0, int ne1) {
    return reshape_nd(ctx, a, ne0, ne1, 1, 2, __func__);
}

struct ggml_v1_tensor* ggml_v1_reshape_3d(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a,
                                          int ne0, int ne1, int ne2) {
    return reshape_nd(ctx, a, ne0, ne1, ne2, 3, __func__);
}

// ---------------------------------------------------------------------------
// Views at a byte offset into a

struct ggml_v1_tensor* ggml_v1_view_1d(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a,
                                       int ne0, size_t offset) {
    ggml_v1_require(__func__, a);
    ggml_v1_refuse_grad(a);
    struct ggml_v1_tensor* result = ggml_v1_made(
        ggml_v1_new_tensor_impl(ctx, a->type, 1, &ne0, (char*)a->data + offset), __func__);
    return ggml_v1_finish_node(ctx, result, GGML_V1_OP_VIEW, false, __func__, a);
}

// Rows nb1 bytes apart; planes and volumes right behind the last row.
struct ggml_v1_tensor* ggml_v1_view_2d(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a,
                                       int ne0, int ne1, size_t nb1, size_t offset) {
    ggml_v1_require(__func__, a);
    ggml_v1_refuse_grad(a);
    const int32_t ne[2] = {ne0, ne1};
    struct ggml_v1_tensor* result = ggml_v1_made(
        ggml_v1_new_tensor_impl(ctx, a->type, 2, ne, (char*)a->data + offset), __func__);
    result->nb[1] = nb1;
    result->nb[2] = result->nb[1] * ne1;
    result->nb[3] = result->nb[2];
    return ggml_v1_finish_node(ctx, result, GGML_V1_OP_VIEW, false, __func__, a);
}

// ---------------------------------------------------------------------------
// Permutations

struct ggml_v1_tensor* ggml_v1_permute(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a,
                                       int axis0, int axis1, int axis2, int axis3) {
    ggml_v1_require(__func__, a);
    GGML_V1_ASSERT(axis0 >= 0 && axis0 < GGML_V1_MAX_DIMS);
    GGML_V1_ASSERT(axis1 >= 0 && axis1 < GGML_V1_MAX_DIMS);
    GGML_V1_ASSERT(axis2 >= 0 && axis2 < GGML_V1_MAX_DIMS);
    GGML_V1_ASSERT(axis3 >= 0 && axis3 < GGML_V1_MAX_DIMS);

    GGML_V1_ASSERT(axis0 != axis1);
    GGML_V1_ASSERT(axis0 != axis2);
    GGML_V1_ASSERT(axis0 != axis3);
    GGML_V1_ASSERT(axis1 != axis2);
    GGML_V1_ASSERT(axis1 != axis3);
    GGML_V1_ASSERT(axis2 != axis3);
    ggml_v1_refuse_grad(a);

    struct ggml_v1_tensor* result = ggml_v1_made(ggml_v1_view_tensor(ctx, a), __func__);
    const int axes[GGML_V1_MAX_DIMS] = {axis0, axis1, axis2, axis3};
    for (int i = 0; i < GGML_V1_MAX_DIMS; ++i) {
        result->ne[axes[i]] = a->ne[i];
        result->nb[axes[i]] = a->nb[i];
    }
    return ggml_v1_finish_node(ctx, result, GGML_V1_OP_PERMUTE, false, __func__, a);
}

// A view of a with its first two dimensions swapped, extents and strides
// alike; the others keep a's strides.
struct ggml_v1_tensor* ggml_v1_transpose(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a) {
    ggml_v1_require(__func__, a);
    ggml_v1_refuse_grad(a);
    struct ggml_v1_tensor* result = ggml_v1_made(ggml_v1_view_tensor(ctx, a), __func__);
    for (int i = 2; i < GGML_V1_MAX_DIMS; ++i) result->nb[i] = a->nb[i];
    result->ne[0] = a->ne[1];
    result->ne[1] = a->ne[0];
    result->nb[0] = a->nb[1];
    result->nb[1] = a->nb[0];
    return ggml_v1_finish_node(ctx, result, GGML_V1_OP_TRANSPOSE, false, __func__, a);
}

// ---------------------------------------------------------------------------
// Row gathering: rows b (I32) of the matrix a, always as F32

struct ggml_v1_tensor* ggml_v1_get_rows(struct ggml_v1_context* ctx, struct ggml_v1_tensor* a,
                                        struct ggml_v1_tensor* b) {
    ggml_v1_require(__func__, a, b);
    GGML_V1_ASSERT(ggml_v1_is_matrix(a) && ggml_v1_is_vector(b) && b->type == GGML_V1_TYPE_I32);
    ggml_v1_refuse_grad(a, b);
    struct ggml_v1_tensor* result = ggml_v1_made(
        ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, a->ne[0], b->ne[0]), __func__);
    return ggml_v1_finish_node(ctx, result, GGML_V1_OP_GET_ROWS, false, __func__, a, b);
}
