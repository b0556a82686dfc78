// Constructors of tensor library v2's region, copy, reshape, view, permute
// and row operations: strides, offsets, the region parameters of ACC and
// SET, and their checks.
#include "ggml_v2-impl.h"

namespace {

// ACC and SET: b into a region of a, given by nb1, nb2, nb3 and offset
// (each truncated to 32 bits) and the in-place flag in opt[0].
struct ggml_v2_tensor* region_impl(struct ggml_v2_context* ctx, enum ggml_v2_op op,
                                   struct ggml_v2_tensor* a, struct ggml_v2_tensor* b, size_t nb1,
                                   size_t nb2, size_t nb3, size_t offset, bool inplace) {
    const bool is_node = !inplace && ggml_v2_any_grad(a, b);
    // Out of place the result is a separate tensor shaped like a, so a keeps its values. In place
    // the region is written into a's own data.
    struct ggml_v2_tensor* result = ggml_v2_dup_or_view(ctx, op, a, inplace);
    // A parameter tensor holds I32 values, hence the casts. The order is nb1, nb2, nb3, offset,
    // flag, and it is read back by position.
    const int32_t values[5] = {(int32_t)nb1, (int32_t)nb2, (int32_t)nb3, (int32_t)offset,
                               inplace ? 1 : 0};
    struct ggml_v2_tensor* params = ggml_v2_new_params(ctx, op, values, 5);
    // src1 already holds b, so the parameters go to opt[0].
    return ggml_v2_finish_node(ctx, result, op, is_node, {a, b, {params}});
}

// A view of n_dims extents with strides nb1..nb3 at offset bytes into a.
struct ggml_v2_tensor* view_impl(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                 int n_dims, const int64_t* extents, size_t nb1, size_t nb2,
                                 size_t nb3, size_t offset) {
    ggml_v2_require(GGML_V2_OP_VIEW, a);
    // Dimensions the caller does not give have extent 1, so their strides add nothing to the span
    // computed below.
    int64_t ne[GGML_V2_MAX_DIMS] = {1, 1, 1, 1};
    for (int i = 0; i < n_dims; ++i) {
        ne[i] = extents[i];
    }
    // The stride of dimension 0 is fixed to the element size; a view cannot skip elements within a
    // row.
    const size_t nb[GGML_V2_MAX_DIMS] = {ggml_v2_type_size(a->type), nb1, nb2, nb3};
    // kernels and loaders trust a view's strides: they must not leave a
    const size_t view_bytes = ggml_v2_span(a->type, ne, nb);
    const size_t a_bytes    = ggml_v2_span(a->type, a->ne, a->nb);
    // Written as a subtraction because offset + view_bytes could wrap around for a huge offset.
    // The first test keeps the subtraction from going below zero. For a contiguous F32 a of {4,3},
    // 48 bytes, a view of one row takes 16: offset 32 passes and 36 fails.
    const bool view_lies_inside_its_source =
        view_bytes <= a_bytes && offset <= a_bytes - view_bytes;
    GGML_V2_ASSERT(view_lies_inside_its_source);

    const bool is_node = ggml_v2_any_grad(a);
    // integer arithmetic: a source may have no data yet
    void* const data = (void*)((uintptr_t)a->data + offset);
    // Passing data makes the new tensor point into a's memory, so writes through either tensor
    // show in both, and the view is valid no longer than that memory.
    struct ggml_v2_tensor* result = ggml_v2_made(
        ggml_v2_new_tensor_impl(ctx, a->type, n_dims, ne, data), GGML_V2_OP_VIEW,
        ggml_v2_part::result);
    // A new tensor starts with the strides of a tightly packed one. The caller's replace them; for
    // a view on part of a wider matrix they are larger.
    result->nb[1] = nb1;
    result->nb[2] = nb2;
    result->nb[3] = nb3;
    if (is_node) {
        // The offset is otherwise merged into the data pointer and could not be read from the
        // node.
        memcpy(result->padding, &offset, sizeof(offset)); // for the backward pass
    }
    return ggml_v2_finish_node(ctx, result, GGML_V2_OP_VIEW, is_node, {a, NULL, {}});
}

// a's data with the given shape; a must be contiguous.
struct ggml_v2_tensor* reshape_impl(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                    int n_dims, const int64_t* ne) {
    const bool is_node = ggml_v2_any_grad(a);
    // The new tensor gets packed strides over the data of a, so gaps between rows of a would be
    // read as elements. The public functions therefore test contiguity, and that the element
    // counts match, before they come here.
    struct ggml_v2_tensor* result = ggml_v2_made(
        ggml_v2_new_tensor_impl(ctx, a->type, n_dims, ne, a->data), GGML_V2_OP_RESHAPE,
        ggml_v2_part::result);
    return ggml_v2_finish_node(ctx, result, GGML_V2_OP_RESHAPE, is_node, {a, NULL, {}});
}

} // namespace

// ---------------------------------------------------------------------------
// Regions

struct ggml_v2_tensor* ggml_v2_acc_impl(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                        struct ggml_v2_tensor* b, size_t nb1, size_t nb2,
                                        size_t nb3, size_t offset, bool inplace) {
    ggml_v2_require(GGML_V2_OP_ACC, a, b);
    GGML_V2_ASSERT(ggml_v2_nelements(b) <= ggml_v2_nelements(a));
    // Strides and offset describe places in a packed layout of a, so a may have no gaps.
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    // ACC adds b to what is already in the region and takes F32 on both sides. SET, which
    // overwrites the region, has no such type check in its constructor.
    GGML_V2_ASSERT(a->type == GGML_V2_TYPE_F32);
    GGML_V2_ASSERT(b->type == GGML_V2_TYPE_F32);
    return region_impl(ctx, GGML_V2_OP_ACC, a, b, nb1, nb2, nb3, offset, inplace);
}

// The strides are those of the region within a, in bytes, and not those of b.
struct ggml_v2_tensor* ggml_v2_acc(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                   struct ggml_v2_tensor* b, size_t nb1, size_t nb2, size_t nb3,
                                   size_t offset) {
    return ggml_v2_acc_impl(ctx, a, b, nb1, nb2, nb3, offset, false);
}

struct ggml_v2_tensor* ggml_v2_acc_inplace(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                           struct ggml_v2_tensor* b, size_t nb1, size_t nb2,
                                           size_t nb3, size_t offset) {
    return ggml_v2_acc_impl(ctx, a, b, nb1, nb2, nb3, offset, true);
}

struct ggml_v2_tensor* ggml_v2_set_impl(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                        struct ggml_v2_tensor* b, size_t nb1, size_t nb2,
                                        size_t nb3, size_t offset, bool inplace) {
    ggml_v2_require(GGML_V2_OP_SET, a, b);
    GGML_V2_ASSERT(ggml_v2_nelements(a) >= ggml_v2_nelements(b));
    // Shares region_impl with ACC; the operation code decides whether the region is overwritten or
    // added to.
    return region_impl(ctx, GGML_V2_OP_SET, a, b, nb1, nb2, nb3, offset, inplace);
}

struct ggml_v2_tensor* ggml_v2_set(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                   struct ggml_v2_tensor* b, size_t nb1, size_t nb2, size_t nb3,
                                   size_t offset) {
    return ggml_v2_set_impl(ctx, a, b, nb1, nb2, nb3, offset, false);
}

struct ggml_v2_tensor* ggml_v2_set_inplace(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                           struct ggml_v2_tensor* b, size_t nb1, size_t nb2,
                                           size_t nb3, size_t offset) {
    return ggml_v2_set_impl(ctx, a, b, nb1, nb2, nb3, offset, true);
}

// The 1-D forms keep a's own strides, the 2-D forms a's plane and volume.
struct ggml_v2_tensor* ggml_v2_set_1d(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                      struct ggml_v2_tensor* b, size_t offset) {
    // a is checked here as well as in ggml_v2_set_impl, because its strides are read to build that
    // call. b is first used inside and is checked there.
    ggml_v2_require(GGML_V2_OP_SET, a);
    // The offset is in bytes: to start at element 4 of an F32 tensor, pass 16.
    return ggml_v2_set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, false);
}

struct ggml_v2_tensor* ggml_v2_set_1d_inplace(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                              struct ggml_v2_tensor* b, size_t offset) {
    ggml_v2_require(GGML_V2_OP_SET, a);
    return ggml_v2_set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, true);
}

struct ggml_v2_tensor* ggml_v2_set_2d(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                      struct ggml_v2_tensor* b, size_t nb1, size_t offset) {
    ggml_v2_require(GGML_V2_OP_SET, a);
    // nb1 is the distance between rows of the region, usually that of a. To write a 2 by 2 block
    // into a packed F32 a of {4,3} from row 1, column 1, pass nb1 16 and offset 16 + 4 = 20.
    return ggml_v2_set_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, false);
}

struct ggml_v2_tensor* ggml_v2_set_2d_inplace(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                              struct ggml_v2_tensor* b, size_t nb1,
                                              size_t offset) {
    ggml_v2_require(GGML_V2_OP_SET, a);
    return ggml_v2_set_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, true);
}

// ---------------------------------------------------------------------------
// Copies and reshapes

// Computing the node writes a into b's data; the result, a view of b, makes
// that write part of a graph.
struct ggml_v2_tensor* ggml_v2_cpy_impl(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                        struct ggml_v2_tensor* b, bool inplace) {
    ggml_v2_require(GGML_V2_OP_CPY, a, b);
    // Only the counts must agree; shapes may differ, so {6} can be copied into {2,3}.
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ggml_v2_nelements(b));
    const bool is_node = !inplace && ggml_v2_any_grad(a, b);
    // The view is of b, not a, and the flag is fixed to true. The inplace parameter thus decides
    // nothing but the gradient; both public forms write to the same place.
    struct ggml_v2_tensor* result = ggml_v2_dup_or_view(ctx, GGML_V2_OP_CPY, b, true);
    return ggml_v2_finish_node(ctx, result, GGML_V2_OP_CPY, is_node, {a, b, {}});
}

// The returned tensor has to be part of a computed graph. If it is dropped, the copy does not take
// place.
struct ggml_v2_tensor* ggml_v2_cpy(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                   struct ggml_v2_tensor* b) {
    return ggml_v2_cpy_impl(ctx, a, b, false);
}

struct ggml_v2_tensor* ggml_v2_cpy_inplace(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                           struct ggml_v2_tensor* b) {
    return ggml_v2_cpy_impl(ctx, a, b, true);
}

// b lends its shape and is not recorded as an operand, so the result does not depend on b's values
// or on b being computed.
struct ggml_v2_tensor* ggml_v2_reshape(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                       struct ggml_v2_tensor* b) {
    ggml_v2_require(GGML_V2_OP_RESHAPE, a, b);
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(b));
    // The elements keep their order in memory and are just counted off differently: {6,2} can
    // become {3,4}, both having 12.
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ggml_v2_nelements(b));
    return reshape_impl(ctx, a, b->n_dims, b->ne);
}

struct ggml_v2_tensor* ggml_v2_reshape_1d(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                          int64_t ne0) {
    ggml_v2_require(GGML_V2_OP_RESHAPE, a);
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    // The extent must be given in full; no value stands for working it out from a. The same holds
    // for the forms below.
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ne0);
    const int64_t ne[1] = {ne0};
    return reshape_impl(ctx, a, 1, ne);
}

struct ggml_v2_tensor* ggml_v2_reshape_2d(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                          int64_t ne0, int64_t ne1) {
    ggml_v2_require(GGML_V2_OP_RESHAPE, a);
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    // ne0 is the row length and varies fastest: 12 elements with ne0 4 and ne1 3 make three rows
    // of four.
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ne0*ne1);
    const int64_t ne[2] = {ne0, ne1};
    return reshape_impl(ctx, a, 2, ne);
}

struct ggml_v2_tensor* ggml_v2_reshape_3d(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                          int64_t ne0, int64_t ne1, int64_t ne2) {
    ggml_v2_require(GGML_V2_OP_RESHAPE, a);
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ne0*ne1*ne2);
    const int64_t ne[3] = {ne0, ne1, ne2};
    return reshape_impl(ctx, a, 3, ne);
}

struct ggml_v2_tensor* ggml_v2_reshape_4d(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                          int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    ggml_v2_require(GGML_V2_OP_RESHAPE, a);
    GGML_V2_ASSERT(ggml_v2_is_contiguous(a));
    GGML_V2_ASSERT(ggml_v2_nelements(a) == ne0*ne1*ne2*ne3);
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return reshape_impl(ctx, a, 4, ne);
}

// ---------------------------------------------------------------------------
// Views

struct ggml_v2_tensor* ggml_v2_view_1d(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                       int64_t ne0, size_t offset) {
    // The type of a is read on the next line, before view_impl does its own check.
    ggml_v2_require(GGML_V2_OP_VIEW, a);
    // The size of a type is that of one block, so the length is first turned into blocks. For F32,
    // with one value per block, ne0 10 gives 40 bytes; for a type with 32 values per block, ne0 64
    // counts as two blocks.
    const size_t nb1 = ggml_v2_type_size(a->type) * (ne0 / ggml_v2_blck_size(a->type));
    // Dimensions 1 to 3 have extent 1, so one row length serves as the stride for the three of
    // them.
    return view_impl(ctx, a, 1, &ne0, nb1, nb1, nb1, offset);
}

struct ggml_v2_tensor* ggml_v2_view_2d(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                       int64_t ne0, int64_t ne1, size_t nb1, size_t offset) {
    const int64_t ne[2] = {ne0, ne1};
    // The rows keep the spacing nb1, and a plane is ne1 such rows. To take {3,2} from a packed F32
    // {8,4} at row 1, column 2, pass nb1 32 and offset 32 + 8 = 40; the plane stride becomes 64.
    return view_impl(ctx, a, 2, ne, nb1, nb1 * ne1, nb1 * ne1, offset);
}

struct ggml_v2_tensor* ggml_v2_view_3d(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                       int64_t ne0, int64_t ne1, int64_t ne2, size_t nb1,
                                       size_t nb2, size_t offset) {
    const int64_t ne[3] = {ne0, ne1, ne2};
    // The volume stride follows from the planes, nb2 * ne2; nb2 is the caller's, so the planes may
    // lie apart.
    return view_impl(ctx, a, 3, ne, nb1, nb2, nb2 * ne2, offset);
}

struct ggml_v2_tensor* ggml_v2_view_4d(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                       int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                                       size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return view_impl(ctx, a, 4, ne, nb1, nb2, nb3, offset);
}

// Gives, for dimension i of a, the place it takes in the result. This is the inverse of a list
// saying which old dimension each new place takes; the two differ for cyclic orders.
struct ggml_v2_tensor* ggml_v2_permute(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                       int axis0, int axis1, int axis2, int axis3) {
    ggml_v2_require(GGML_V2_OP_PERMUTE, a);
    // The axes index ne and nb below, so a value outside 0 to 3 would write beyond the arrays.
    GGML_V2_ASSERT(axis0 >= 0 && axis0 < GGML_V2_MAX_DIMS);
    GGML_V2_ASSERT(axis1 >= 0 && axis1 < GGML_V2_MAX_DIMS);
    GGML_V2_ASSERT(axis2 >= 0 && axis2 < GGML_V2_MAX_DIMS);
    GGML_V2_ASSERT(axis3 >= 0 && axis3 < GGML_V2_MAX_DIMS);

    // Six comparisons cover the pairs of four axes. With distinct values each place in the result
    // is written exactly once; a repeated axis would lose one extent and leave another unchanged.
    GGML_V2_ASSERT(axis0 != axis1);
    GGML_V2_ASSERT(axis0 != axis2);
    GGML_V2_ASSERT(axis0 != axis3);
    GGML_V2_ASSERT(axis1 != axis2);
    GGML_V2_ASSERT(axis1 != axis3);
    GGML_V2_ASSERT(axis2 != axis3);

    const bool is_node = ggml_v2_any_grad(a);
    struct ggml_v2_tensor* result = ggml_v2_dup_or_view(ctx, GGML_V2_OP_PERMUTE, a, true);
    const int axes[GGML_V2_MAX_DIMS] = {axis0, axis1, axis2, axis3};
    // Extents and strides move together while the data stays put. With a of {8,3,2,1} and axes 0,
    // 2, 1, 3, extent 3 goes to place 2 and extent 2 to place 1, giving {8,2,3,1}.
    for (int i = 0; i < GGML_V2_MAX_DIMS; ++i) {
        result->ne[axes[i]] = a->ne[i];
        result->nb[axes[i]] = a->nb[i];
    }
    // The padding bytes hold the axes here and the byte offset in a view, so their meaning depends
    // on the operation code.
    if (is_node) {
        for (int i = 0; i < GGML_V2_MAX_DIMS; ++i) {
            result->padding[i] = (char)axes[i]; // for the backward pass
        }
    }
    return ggml_v2_finish_node(ctx, result, GGML_V2_OP_PERMUTE, is_node, {a, NULL, {}});
}

struct ggml_v2_tensor* ggml_v2_transpose(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a) {
    ggml_v2_require(GGML_V2_OP_TRANSPOSE, a);
    const bool is_node = ggml_v2_any_grad(a);
    struct ggml_v2_tensor* result = ggml_v2_dup_or_view(ctx, GGML_V2_OP_TRANSPOSE, a, true);
    // Read from a, not from result, so the swap needs no temporary. A packed F32 {8,3} with
    // strides 4 and 32 becomes {3,8} with strides 32 and 4; no element moves.
    result->ne[0] = a->ne[1];
    result->ne[1] = a->ne[0];
    result->nb[0] = a->nb[1];
    result->nb[1] = a->nb[0];
    // Called after the swap, so that a gradient tensor gets the transposed shape.
    return ggml_v2_finish_node(ctx, result, GGML_V2_OP_TRANSPOSE, is_node, {a, NULL, {}});
}

// ---------------------------------------------------------------------------
// Rows and diagonals

struct ggml_v2_tensor* ggml_v2_get_rows(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                        struct ggml_v2_tensor* b) {
    ggml_v2_require(GGML_V2_OP_GET_ROWS, a, b);
    GGML_V2_ASSERT(ggml_v2_is_matrix(a) && ggml_v2_is_vector(b) && b->type == GGML_V2_TYPE_I32);
    const bool is_node = ggml_v2_any_grad(a, b);
    // One output row per index: a of {512,32000} and ten indices in b give {512,10}.
    const int64_t ne[2] = {a->ne[0], b->ne[0]};
    // Rows come out as F32 whatever type a is stored in.
    struct ggml_v2_tensor* result =
        ggml_v2_new_result(ctx, GGML_V2_OP_GET_ROWS, GGML_V2_TYPE_F32, 2, ne);
    return ggml_v2_finish_node(ctx, result, GGML_V2_OP_GET_ROWS, is_node, {a, b, {}});
}

// The counterpart of ggml_v2_get_rows: rows in a go back to the positions listed in b, within a
// matrix of c's shape. Rows of {512,10} with c of {512,32000} give {512,32000}.
struct ggml_v2_tensor* ggml_v2_get_rows_back(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a,
                                             struct ggml_v2_tensor* b, struct ggml_v2_tensor* c) {
    ggml_v2_require(GGML_V2_OP_GET_ROWS_BACK, a, b, c);
    GGML_V2_ASSERT(ggml_v2_is_matrix(a) && ggml_v2_is_vector(b) && b->type == GGML_V2_TYPE_I32);
    GGML_V2_ASSERT(ggml_v2_is_matrix(c) && (a->ne[0] == c->ne[0]));
    // c supplies the shape, so a gradient on it is not considered.
    const bool is_node = ggml_v2_any_grad(a, b);
    const int64_t ne[2] = {c->ne[0], c->ne[1]};
    struct ggml_v2_tensor* result =
        ggml_v2_new_result(ctx, GGML_V2_OP_GET_ROWS_BACK, GGML_V2_TYPE_F32, 2, ne);
    // The two source slots hold a and b, which puts c in opt[0].
    return ggml_v2_finish_node(ctx, result, GGML_V2_OP_GET_ROWS_BACK, is_node, {a, b, {c}});
}

struct ggml_v2_tensor* ggml_v2_diag(struct ggml_v2_context* ctx, struct ggml_v2_tensor* a) {
    ggml_v2_require(GGML_V2_OP_DIAG, a);
    // a holds one diagonal per matrix, as a single row; further matrices go in dimensions 2 and 3.
    GGML_V2_ASSERT(a->ne[1] == 1);
    const bool is_node = ggml_v2_any_grad(a);
    const int64_t ne[4] = {a->ne[0], a->ne[0], a->ne[2], a->ne[3]};
    // A 1-D a still gives a matrix: {5} becomes {5,5}, and a dimension count of 1 would drop the
    // second extent.
    const int n_dims = a->n_dims > 2 ? a->n_dims : 2;
    struct ggml_v2_tensor* result = ggml_v2_new_result(ctx, GGML_V2_OP_DIAG, a->type, n_dims, ne);
    return ggml_v2_finish_node(ctx, result, GGML_V2_OP_DIAG, is_node, {a, NULL, {}});
}
