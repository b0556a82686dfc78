// Constructors that change how data is seen: strided writes and accumulations
// (ACC, SET), copies, reshapes, views, permutations, row gathers and diagonal
// matrices. Views share their source's data and are named after it.
#include "ggml-impl.h"

#include <stdint.h>

// ---------------------------------------------------------------------------
// ACC and SET: b laid over the region of a at byte offset offset with byte
// strides nb1, nb2, nb3.

// The region parameters are kept as int32 words, so the constructors refuse
// a stride or offset of 2 GiB or more rather than truncate it.
static void ggml_set_region_params(struct ggml_tensor* result, size_t nb1, size_t nb2, size_t nb3,
                                   size_t offset, bool inplace) {
    // The words go nb1, nb2, nb3, offset, in-place flag, and code that reads the node has to use
    // the same order. The casts lose nothing because both callers assert the INT32_MAX limit
    // before they get here; a new caller must do so too.
    const int32_t params[] = {(int32_t)nb1, (int32_t)nb2, (int32_t)nb3, (int32_t)offset,
                              inplace ? 1 : 0};
    ggml_set_op_params(result, params, sizeof(params));
}

static struct ggml_tensor* ggml_acc_impl(struct ggml_context* ctx, struct ggml_tensor* a,
                                         struct ggml_tensor* b, size_t nb1, size_t nb2,
                                         size_t nb3, size_t offset, bool inplace) {
    // Shared body of both ACC forms. The region parameters go into the result before
    // ggml_finish_node attaches the operation and its operands.
    ggml_require_tensors(a, b);
    // Element counts are compared, not shapes: a 2x3 b (6 elements) passes against a 4x4 a (16
    // elements).
    GGML_ASSERT(ggml_nelements(b) <= ggml_nelements(a));
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(a->type == GGML_TYPE_F32);
    GGML_ASSERT(b->type == GGML_TYPE_F32);
    GGML_ASSERT(nb1 <= INT32_MAX && nb2 <= INT32_MAX && nb3 <= INT32_MAX && offset <= INT32_MAX);
    // The in-place form is not a gradient node even when a or b carries a gradient, so a graph
    // that must differentiate through ACC needs ggml_acc. SET below differs: its test ignores
    // inplace.
    const bool is_node = !inplace && ggml_any_grad(a, b);
    struct ggml_tensor* result = ggml_dup_or_view(ctx, a, inplace);
    ggml_set_region_params(result, nb1, nb2, nb3, offset, inplace);
    return ggml_finish_node(ctx, result, GGML_OP_ACC, is_node, a, b);
}

struct ggml_tensor* ggml_acc(struct ggml_context* ctx, struct ggml_tensor* a,
                             struct ggml_tensor* b, size_t nb1, size_t nb2, size_t nb3,
                             size_t offset) {
    return ggml_acc_impl(ctx, a, b, nb1, nb2, nb3, offset, false);
}

struct ggml_tensor* ggml_acc_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                     struct ggml_tensor* b, size_t nb1, size_t nb2, size_t nb3,
                                     size_t offset) {
    return ggml_acc_impl(ctx, a, b, nb1, nb2, nb3, offset, true);
}

// Both forms of SET track gradients.
static struct ggml_tensor* ggml_set_impl(struct ggml_context* ctx, struct ggml_tensor* a,
                                         struct ggml_tensor* b, size_t nb1, size_t nb2,
                                         size_t nb3, size_t offset, bool inplace) {
    ggml_require_tensors(a, b);
    // Unlike ACC, SET asserts neither F32 operands nor a contiguous a.
    GGML_ASSERT(ggml_nelements(a) >= ggml_nelements(b));
    GGML_ASSERT(nb1 <= INT32_MAX && nb2 <= INT32_MAX && nb3 <= INT32_MAX && offset <= INT32_MAX);
    const bool is_node = ggml_any_grad(a, b);
    struct ggml_tensor* result = ggml_dup_or_view(ctx, a, inplace);
    ggml_set_region_params(result, nb1, nb2, nb3, offset, inplace);
    return ggml_finish_node(ctx, result, GGML_OP_SET, is_node, a, b);
}

struct ggml_tensor* ggml_set(struct ggml_context* ctx, struct ggml_tensor* a,
                             struct ggml_tensor* b, size_t nb1, size_t nb2, size_t nb3,
                             size_t offset) {
    return ggml_set_impl(ctx, a, b, nb1, nb2, nb3, offset, false);
}

struct ggml_tensor* ggml_set_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                     struct ggml_tensor* b, size_t nb1, size_t nb2, size_t nb3,
                                     size_t offset) {
    return ggml_set_impl(ctx, a, b, nb1, nb2, nb3, offset, true);
}

// The 1-d and 2-d forms use a's own strides where none are given.
struct ggml_tensor* ggml_set_1d(struct ggml_context* ctx, struct ggml_tensor* a,
                                struct ggml_tensor* b, size_t offset) {
    // a is checked here although ggml_set_impl checks it again: the argument list below reads
    // a->nb before that function starts.
    ggml_require_tensors(a);
    return ggml_set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, false);
}

struct ggml_tensor* ggml_set_1d_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                        struct ggml_tensor* b, size_t offset) {
    ggml_require_tensors(a);
    return ggml_set_impl(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], offset, true);
}

struct ggml_tensor* ggml_set_2d(struct ggml_context* ctx, struct ggml_tensor* a,
                                struct ggml_tensor* b, size_t nb1, size_t offset) {
    // The row stride comes from the caller and the two outer strides from a. With a contiguous F32
    // a of 8 elements per row, a's rows are 32 bytes apart, so nb1 = 64 places the rows of b on
    // every second row of a.
    ggml_require_tensors(a);
    return ggml_set_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, false);
}

struct ggml_tensor* ggml_set_2d_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                        struct ggml_tensor* b, size_t nb1, size_t offset) {
    ggml_require_tensors(a);
    return ggml_set_impl(ctx, a, b, nb1, a->nb[2], a->nb[3], offset, true);
}

// ---------------------------------------------------------------------------
// Copies

// The result is a view of the destination b: the node's value is b after the
// copy, which is how runtimes write into their caches.
static struct ggml_tensor* ggml_cpy_impl(struct ggml_context* ctx, struct ggml_tensor* a,
                                         struct ggml_tensor* b, bool inplace) {
    ggml_require_tensors(a, b);
    // Only the counts must agree; shapes and types may differ. A 2x6 source can be copied into a
    // 3x4 destination, both holding 12 elements.
    GGML_ASSERT(ggml_nelements(a) == ggml_nelements(b));
    const bool is_node = !inplace && ggml_any_grad(a, b);
    struct ggml_tensor* result = ggml_made(ggml_view_tensor(ctx, b));
    // With b named "cache" and a named "k" the node becomes "cache (copy of k)". An unnamed b
    // would leave nothing in front of the bracket, so the name is then built from a alone.
    if (b->name[0] != '\0') {
        ggml_format_name(result, "%s (copy of %s)", b->name, a->name);
    } else {
        ggml_format_name(result, "%s (copy)", a->name);
    }
    // b is an operand as well as the tensor being viewed, so the node records both the source and
    // the destination.
    return ggml_finish_node(ctx, result, GGML_OP_CPY, is_node, a, b);
}

struct ggml_tensor* ggml_cpy(struct ggml_context* ctx, struct ggml_tensor* a,
                             struct ggml_tensor* b) {
    return ggml_cpy_impl(ctx, a, b, false);
}

// Both forms return a view of b and write to the same place. The flag only turns off gradient
// tracking.
struct ggml_tensor* ggml_cpy_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                     struct ggml_tensor* b) {
    return ggml_cpy_impl(ctx, a, b, true);
}

static struct ggml_tensor* ggml_cont_impl(struct ggml_context* ctx, struct ggml_tensor* a,
                                          bool inplace) {
    ggml_require_tensors(a);
    const bool is_node = !inplace && ggml_any_grad(a);
    // Here, unlike in ggml_cpy_impl, the flag also decides where the result lives: a tensor of its
    // own, or a view of a.
    struct ggml_tensor* result = ggml_dup_or_view(ctx, a, inplace);
    ggml_format_name(result, "%s (cont)", a->name);
    return ggml_finish_node(ctx, result, GGML_OP_CONT, is_node, a);
}

struct ggml_tensor* ggml_cont(struct ggml_context* ctx, struct ggml_tensor* a) {
    return ggml_cont_impl(ctx, a, false);
}

struct ggml_tensor* ggml_cont_inplace(struct ggml_context* ctx, struct ggml_tensor* a) {
    return ggml_cont_impl(ctx, a, true);
}

// A contiguous copy with new extents; never a gradient node.
struct ggml_tensor* ggml_cont_4d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0,
                                 int64_t ne1, int64_t ne2, int64_t ne3) {
    ggml_require_tensors(a);
    // The extents may regroup the elements as long as their product is unchanged: a 6x4 a can
    // become 8x3, since both hold 24.
    GGML_ASSERT(ggml_nelements(a) == (ne0*ne1*ne2*ne3));
    // The result gets its own data with strides built from the new extents, so a need not be
    // contiguous. This is the way to give a permuted or transposed view a new shape, which the
    // reshapes below refuse.
    struct ggml_tensor* result = ggml_made(ggml_new_tensor_4d(ctx, a->type, ne0, ne1, ne2, ne3));
    ggml_format_name(result, "%s (cont)", a->name);
    return ggml_finish_node(ctx, result, GGML_OP_CONT, false, a);
}

// The shorter forms fill the missing extents with 1 and rely on ggml_cont_4d for the checks.
struct ggml_tensor* ggml_cont_1d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0) {
    return ggml_cont_4d(ctx, a, ne0, 1, 1, 1);
}

struct ggml_tensor* ggml_cont_2d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0,
                                 int64_t ne1) {
    return ggml_cont_4d(ctx, a, ne0, ne1, 1, 1);
}

struct ggml_tensor* ggml_cont_3d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0,
                                 int64_t ne1, int64_t ne2) {
    return ggml_cont_4d(ctx, a, ne0, ne1, ne2, 1);
}

// ---------------------------------------------------------------------------
// Reshapes: views of a contiguous a at offset 0 with contiguous strides.

static struct ggml_tensor* ggml_reshape_impl(struct ggml_context* ctx, struct ggml_tensor* a,
                                             int n_dims, const int64_t* ne) {
    // No checks happen here. Each caller first asserts that a is contiguous and that the element
    // counts match, and a new caller must do the same, or the view could reach past a's data.
    const bool is_node = ggml_any_grad(a);
    struct ggml_tensor* result = ggml_made(ggml_new_tensor_impl(ctx, a->type, n_dims, ne, a, 0));
    ggml_format_name(result, "%s (reshaped)", a->name);
    return ggml_finish_node(ctx, result, GGML_OP_RESHAPE, is_node, a);
}

// b only gives the shape: its type, strides and gradient do not matter.
struct ggml_tensor* ggml_reshape(struct ggml_context* ctx, struct ggml_tensor* a,
                                 struct ggml_tensor* b) {
    ggml_require_tensors(a, b);
    // The view's strides come from the new extents alone and ignore those of a. On a transposed a
    // they would walk the elements in memory order instead of a's logical order; ggml_cont gives
    // such a tensor a contiguous copy first.
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(ggml_nelements(a) == ggml_nelements(b));
    return ggml_reshape_impl(ctx, a, b->n_dims, b->ne);
}

struct ggml_tensor* ggml_reshape_1d(struct ggml_context* ctx, struct ggml_tensor* a,
                                    int64_t ne0) {
    ggml_require_tensors(a);
    GGML_ASSERT(ggml_is_contiguous(a));
    // ne0 has to be the full element count; no value such as -1 asks for the extent to be worked
    // out.
    GGML_ASSERT(ggml_nelements(a) == ne0);
    const int64_t ne[1] = {ne0};
    return ggml_reshape_impl(ctx, a, 1, ne);
}

struct ggml_tensor* ggml_reshape_2d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0,
                                    int64_t ne1) {
    ggml_require_tensors(a);
    GGML_ASSERT(ggml_is_contiguous(a));
    // For 12 elements, 3x4 and 6x2 pass and 5x2 stops at the assert.
    GGML_ASSERT(ggml_nelements(a) == ne0*ne1);
    // Extents are listed innermost first: ne0 is the row length and ne1 the number of rows.
    const int64_t ne[2] = {ne0, ne1};
    return ggml_reshape_impl(ctx, a, 2, ne);
}

struct ggml_tensor* ggml_reshape_3d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0,
                                    int64_t ne1, int64_t ne2) {
    ggml_require_tensors(a);
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(ggml_nelements(a) == ne0*ne1*ne2);
    const int64_t ne[3] = {ne0, ne1, ne2};
    return ggml_reshape_impl(ctx, a, 3, ne);
}

struct ggml_tensor* ggml_reshape_4d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0,
                                    int64_t ne1, int64_t ne2, int64_t ne3) {
    ggml_require_tensors(a);
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(ggml_nelements(a) == ne0*ne1*ne2*ne3);
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return ggml_reshape_impl(ctx, a, 4, ne);
}

// ---------------------------------------------------------------------------
// Strided views

// The view node with contiguous strides; the caller then sets nb[1..3]. The
// offset is one size_t in words 0 and 1, low word first.
static struct ggml_tensor* ggml_view_impl(struct ggml_context* ctx, struct ggml_tensor* a,
                                          int n_dims, const int64_t* ne, size_t offset) {
    ggml_require_tensors(a);
    const bool is_node = ggml_any_grad(a);
    struct ggml_tensor* result =
        ggml_made(ggml_new_tensor_impl(ctx, a->type, n_dims, ne, a, offset));
    ggml_format_name(result, "%s (view)", a->name);
    // The offset is stored as the caller gave it, in bytes from the start of a. With a 64-bit
    // size_t, an offset of 2^32 + 16 gives the words 16 and 1.
    ggml_set_op_params(result, &offset, sizeof(offset));
    return ggml_finish_node(ctx, result, GGML_OP_VIEW, is_node, a);
}

// The strides a caller gives must keep the view inside its source: the
// last byte they reach, from the view's offset in the source (saturated).
static void ggml_view_check(const struct ggml_tensor* view) {
    // Worked example: an F32 view of 4x3 with nb[1] = 32 and offset 16. The row takes 16 bytes, so
    // the end starts at 16 + 16 = 32; the last of 3 rows begins 2 * 32 = 64 bytes further, giving
    // 96. The source must hold at least 96 bytes, not 112, because the gap after the last row is
    // not touched.
    size_t view_end = view->view_offs;
    bool   empty    = false;
    // A view with a zero extent touches no bytes, so only its offset is compared with the source
    // size. Without this case, ne - 1 would be -1 and turn into a huge size_t below.
    for (int i = 0; i < GGML_MAX_DIMS; ++i) empty = empty || view->ne[i] == 0;
    if (!empty) {
        // The type size is that of a whole block, so ne[0] is turned into blocks first. With 32
        // elements to a block, a row of 64 counts as 2 blocks.
        const size_t row = (size_t)view->ne[0] / ggml_blck_size(view->type) * ggml_type_size(view->type);
        bool wraps = __builtin_add_overflow(view_end, row, &view_end);
        for (int i = 1; i < GGML_MAX_DIMS; ++i) {
            size_t reach = 0;
            // The last index along a dimension is ne - 1, so an extent of 1 adds nothing whatever
            // its stride. Once wraps is set, the short circuit skips further arithmetic and the
            // flag stays set.
            wraps = wraps || __builtin_mul_overflow((size_t)(view->ne[i] - 1), view->nb[i], &reach) ||
                    __builtin_add_overflow(view_end, reach, &view_end);
        }
        // A wrapped sum could come out small and pass the comparison; the largest size_t makes the
        // assert fail instead.
        if (wraps) view_end = SIZE_MAX;
    }
    // view_end is one past the last byte reached, so equality is allowed: the view may end exactly
    // where its source does.
    GGML_ASSERT(view_end <= ggml_nbytes(view->view_src));
}

struct ggml_tensor* ggml_view_1d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0,
                                 size_t offset) {
    // One row has no stride for the caller to choose, so the contiguous strides from
    // ggml_view_impl stay as they are.
    const int64_t ne[1] = {ne0};
    return ggml_view_impl(ctx, a, 1, ne, offset);
}

struct ggml_tensor* ggml_view_2d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0,
                                 int64_t ne1, size_t nb1, size_t offset) {
    const int64_t ne[2] = {ne0, ne1};
    struct ggml_tensor* result = ggml_view_impl(ctx, a, 2, ne, offset);
    // The strides have to be replaced after ggml_view_impl, which fills in contiguous ones, and
    // before ggml_view_check, which reads them.
    result->nb[1] = nb1;
    // The outer strides step over the whole 2-d block: nb1 = 32 and ne1 = 3 give 96 for both nb[2]
    // and nb[3]. They are equal because the third dimension has an extent of 1.
    result->nb[2] = result->nb[1] * ne1;
    result->nb[3] = result->nb[2];
    ggml_view_check(result);
    return result;
}

struct ggml_tensor* ggml_view_3d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0,
                                 int64_t ne1, int64_t ne2, size_t nb1, size_t nb2,
                                 size_t offset) {
    const int64_t ne[3] = {ne0, ne1, ne2};
    struct ggml_tensor* result = ggml_view_impl(ctx, a, 3, ne, offset);
    result->nb[1] = nb1;
    result->nb[2] = nb2;
    // Only the outermost stride is derived, as the size of ne2 planes; nb1 and nb2 may leave gaps
    // between rows and planes.
    result->nb[3] = result->nb[2] * ne2;
    ggml_view_check(result);
    return result;
}

struct ggml_tensor* ggml_view_4d(struct ggml_context* ctx, struct ggml_tensor* a, int64_t ne0,
                                 int64_t ne1, int64_t ne2, int64_t ne3, size_t nb1, size_t nb2,
                                 size_t nb3, size_t offset) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    struct ggml_tensor* result = ggml_view_impl(ctx, a, 4, ne, offset);
    result->nb[1] = nb1;
    result->nb[2] = nb2;
    result->nb[3] = nb3;
    ggml_view_check(result);
    return result;
}

// ---------------------------------------------------------------------------
// Permutations

struct ggml_tensor* ggml_permute(struct ggml_context* ctx, struct ggml_tensor* a, int axis0,
                                 int axis1, int axis2, int axis3) {
    ggml_require_tensors(a);
    // Four values within 0 to 3 that are also pairwise different form a full permutation. A
    // repeated axis would write one dimension of the result twice and leave another with the
    // extent and stride it had in a.
    GGML_ASSERT(axis0 >= 0 && axis0 < GGML_MAX_DIMS);
    GGML_ASSERT(axis1 >= 0 && axis1 < GGML_MAX_DIMS);
    GGML_ASSERT(axis2 >= 0 && axis2 < GGML_MAX_DIMS);
    GGML_ASSERT(axis3 >= 0 && axis3 < GGML_MAX_DIMS);

    GGML_ASSERT(axis0 != axis1);
    GGML_ASSERT(axis0 != axis2);
    GGML_ASSERT(axis0 != axis3);
    GGML_ASSERT(axis1 != axis2);
    GGML_ASSERT(axis1 != axis3);
    GGML_ASSERT(axis2 != axis3);

    const bool is_node = ggml_any_grad(a);
    struct ggml_tensor* result = ggml_made(ggml_view_tensor(ctx, a));
    ggml_format_name(result, "%s (permuted)", a->name);

    // axes[i] tells where dimension i of a goes, not where dimension i of the result comes from.
    // For a of {2, 3, 4, 5} and axes 1, 2, 0, 3, the result is {4, 2, 3, 5}.
    const int axes[GGML_MAX_DIMS] = {axis0, axis1, axis2, axis3};
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        result->ne[axes[i]] = a->ne[i];
        // Each stride moves together with its extent, so the elements stay where they are and only
        // the order of walking them changes. The result is therefore often not contiguous.
        result->nb[axes[i]] = a->nb[i];
    }

    // The axes are stored in the same source-to-destination direction as the arguments.
    ggml_set_op_params(result, axes, sizeof(axes));
    return ggml_finish_node(ctx, result, GGML_OP_PERMUTE, is_node, a);
}

struct ggml_tensor* ggml_transpose(struct ggml_context* ctx, struct ggml_tensor* a) {
    ggml_require_tensors(a);
    const bool is_node = ggml_any_grad(a);
    struct ggml_tensor* result = ggml_made(ggml_view_tensor(ctx, a));
    ggml_format_name(result, "%s (transposed)", a->name);

    // The values are read from a, not from result, so the swap needs no temporary. A contiguous
    // 3x2 F32 tensor with strides {4, 12} becomes 2x3 with strides {12, 4}; dimensions 2 and 3
    // keep what the view took over.
    result->ne[0] = a->ne[1];
    result->ne[1] = a->ne[0];
    result->nb[0] = a->nb[1];
    result->nb[1] = a->nb[0];

    return ggml_finish_node(ctx, result, GGML_OP_TRANSPOSE, is_node, a);
}

// ---------------------------------------------------------------------------
// Row gathers and diagonals

struct ggml_tensor* ggml_get_rows(struct ggml_context* ctx, struct ggml_tensor* a,
                                  struct ggml_tensor* b) {
    ggml_require_tensors(a, b);
    // b lists the row numbers to fetch, so its length becomes the row count of the result: a of
    // 8x100 and a b of 3 indices give 8x3.
    GGML_ASSERT(ggml_is_matrix(a) && ggml_is_vector(b) && b->type == GGML_TYPE_I32);
    const bool is_node = ggml_any_grad(a, b);
    // rows of any type are gathered as F32
    struct ggml_tensor* result =
        ggml_made(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a->ne[0], b->ne[0]));
    return ggml_finish_node(ctx, result, GGML_OP_GET_ROWS, is_node, a, b);
}

// c only gives the shape of the result and is not an operand.
struct ggml_tensor* ggml_get_rows_back(struct ggml_context* ctx, struct ggml_tensor* a,
                                       struct ggml_tensor* b, struct ggml_tensor* c) {
    ggml_require_tensors(a, b, c);
    GGML_ASSERT(ggml_is_matrix(a) && ggml_is_vector(b) && b->type == GGML_TYPE_I32);
    // The rows in a must be as long as those of c, since the result takes both extents from c. For
    // a of 8x3 and c of 8x100 the result is 8x100.
    GGML_ASSERT(ggml_is_matrix(c) && (a->ne[0] == c->ne[0]));
    // c is left out of the gradient test for the same reason that it is not passed to
    // ggml_finish_node.
    const bool is_node = ggml_any_grad(a, b);
    struct ggml_tensor* result =
        ggml_made(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c->ne[0], c->ne[1]));
    return ggml_finish_node(ctx, result, GGML_OP_GET_ROWS_BACK, is_node, a, b);
}

struct ggml_tensor* ggml_diag(struct ggml_context* ctx, struct ggml_tensor* a) {
    ggml_require_tensors(a);
    // a must be a single row, though it may be stacked along dimensions 2 and 3. Its length gives
    // both sides of the square: {4, 1, 2, 1} becomes {4, 4, 2, 1}.
    GGML_ASSERT(a->ne[1] == 1);
    const bool is_node = ggml_any_grad(a);
    const int64_t ne[GGML_MAX_DIMS] = {a->ne[0], a->ne[0], a->ne[2], a->ne[3]};
    // A 1-d a still gives a matrix, so the dimension count is raised to at least 2; larger counts
    // are kept.
    const int n_dims = a->n_dims > 2 ? a->n_dims : 2;
    struct ggml_tensor* result = ggml_made(ggml_new_tensor(ctx, a->type, n_dims, ne));
    return ggml_finish_node(ctx, result, GGML_OP_DIAG, is_node, a);
}
