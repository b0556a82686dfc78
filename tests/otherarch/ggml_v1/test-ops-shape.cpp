// Copy, reshape, view, permutation and row-gathering constructors of tensor
// library v1: records, strides, offsets and their checks.
#include "v1-fixture.h"

using namespace v1_test;

namespace {

// Most of these nodes own no data: they are windows on an existing tensor, and the third returned
// element says where the window starts. For cpy that is the destination b, for the others the
// source a, shifted by a byte offset for the views. Only get_rows builds a result with data of its
// own.
TEST(V1ShapeOps, Results) {
    const ResultCase cases[] = {
        {"cpy is a view of the destination, in b's type",
         [](ggml_v1_context* ctx) -> Built {
             // Eight floats go into a 2 x 4 F16 destination. Shape, type and address all come from
             // b; a contributes only its element count, 8 = 2 * 4.
             ggml_v1_tensor* a = f32(ctx, {8});
             ggml_v1_tensor* b = tensor(ctx, GGML_V1_TYPE_F16, {2, 4});
             return {ggml_v1_cpy(ctx, a, b), {a, b}, b->data};
         },
         {GGML_V1_OP_CPY, GGML_V1_TYPE_F16, 2, {2, 4, 1, 1}}},
        {"cpy in place accepts gradients and attaches none",
         [](ggml_v1_context* ctx) -> Built {
             // The plain cpy refuses this gradient. The in-place form takes it and returns an
             // unmarked view.
             ggml_v1_tensor* a = param(ctx, f32(ctx, {8}));
             ggml_v1_tensor* b = f32(ctx, {8});
             return {ggml_v1_cpy_inplace(ctx, a, b), {a, b}, b->data};
         },
         {GGML_V1_OP_CPY, GGML_V1_TYPE_F32, 1, {8, 1, 1, 1}}},
        {"reshape: a's type and data, b's shape; b is no operand",
         [](ggml_v1_context* ctx) -> Built {
             // 6 * 4 and 3 * 2 * 4 are both 24. b lends its extents and nothing else, so its F32
             // type must not show up in the result and it is absent from the operand list.
             ggml_v1_tensor* a = tensor(ctx, GGML_V1_TYPE_F16, {6, 4});
             ggml_v1_tensor* b = f32(ctx, {3, 2, 4});
             return {ggml_v1_reshape(ctx, a, b), {a}, a->data};
         },
         {GGML_V1_OP_RESHAPE, GGML_V1_TYPE_F16, 3, {3, 2, 4, 1}}},
        {"reshape_2d",
         [](ggml_v1_context* ctx) -> Built {
             ggml_v1_tensor* a = f32(ctx, {2, 3, 4});
             return {ggml_v1_reshape_2d(ctx, a, 6, 4), {a}, a->data};
         },
         {GGML_V1_OP_RESHAPE, GGML_V1_TYPE_F32, 2, {6, 4, 1, 1}}},
        {"reshape_3d",
         [](ggml_v1_context* ctx) -> Built {
             ggml_v1_tensor* a = f32(ctx, {120});
             return {ggml_v1_reshape_3d(ctx, a, 4, 5, 6), {a}, a->data};
         },
         {GGML_V1_OP_RESHAPE, GGML_V1_TYPE_F32, 3, {4, 5, 6, 1}}},
        {"view_1d at a byte offset",
         [](ggml_v1_context* ctx) -> Built {
             ggml_v1_tensor* a = f32(ctx, {10, 4});
             // The offset counts bytes, not elements: 12 bytes skip three floats, so the view
             // covers elements 3 to 7 of the first row.
             return {ggml_v1_view_1d(ctx, a, 5, 12), {a}, (char*)a->data + 12};
         },
         {GGML_V1_OP_VIEW, GGML_V1_TYPE_F32, 1, {5, 1, 1, 1}}},
        {"view_2d at a byte offset",
         [](ggml_v1_context* ctx) -> Built {
             ggml_v1_tensor* a = f32(ctx, {16, 4});
             // The 64 is the row stride of a, 16 floats of 4 bytes, and 8 bytes skip two columns.
             // The window therefore covers columns 2 to 5 of the first three rows.
             return {ggml_v1_view_2d(ctx, a, 4, 3, 64, 8), {a}, (char*)a->data + 8};
         },
         {GGML_V1_OP_VIEW, GGML_V1_TYPE_F32, 2, {4, 3, 1, 1}}},
        {"permute (0, 2, 1, 3) swaps dimensions 1 and 2",
         [](ggml_v1_context* ctx) -> Built {
             // Three different extents make a wrong order visible: 3, 5, 7 has to turn into 3, 7,
             // 5.
             ggml_v1_tensor* a = f32(ctx, {3, 5, 7});
             return {ggml_v1_permute(ctx, a, 0, 2, 1, 3), {a}, a->data};
         },
         {GGML_V1_OP_PERMUTE, GGML_V1_TYPE_F32, 3, {3, 7, 5, 1}}},
        {"transpose",
         [](ggml_v1_context* ctx) -> Built {
             ggml_v1_tensor* a = tensor(ctx, GGML_V1_TYPE_F16, {3, 5});
             return {ggml_v1_transpose(ctx, a), {a}, a->data};
         },
         {GGML_V1_OP_TRANSPOSE, GGML_V1_TYPE_F16, 2, {5, 3, 1, 1}}},
        {"get_rows gathers F32 rows of a 4-bit table",
         [](ggml_v1_context* ctx) -> Built {
             // The row length of the table and the number of requested rows give 4096 x 7. The
             // 50400 rows of the table leave no trace in the result.
             ggml_v1_tensor* a = shape_only(ctx, GGML_V1_TYPE_Q4_0, {4096, 50400});
             ggml_v1_tensor* b = tensor(ctx, GGML_V1_TYPE_I32, {7});
             return {ggml_v1_get_rows(ctx, a, b), {a, b}};
         },
         {GGML_V1_OP_GET_ROWS, GGML_V1_TYPE_F32, 2, {4096, 7, 1, 1}}},
    };
    run_result_cases(cases);
}

// Extents alone cannot tell a correct view from one that walks memory in the wrong order, so the
// strides are checked separately, in bytes.
TEST(V1ShapeOps, ViewAndPermutationStrides) {
    Context ctx(kPoolSize);
    struct Case {
        ggml_v1_tensor* t;
        std::array<size_t, 4> nb;
        const char* what;
    };
    ggml_v1_tensor* a = f32(ctx, {16, 4});
    // Its strides are 4, 12, 60 and 420: each is the previous one times the previous extent, as in
    // 12 * 5 = 60 and 60 * 7 = 420. The permutation rows below rearrange these four numbers.
    ggml_v1_tensor* c = f32(ctx, {3, 5, 7, 2});
    // In permute, argument i says where dimension i of the source goes. For (3, 0, 1, 2) stride 4
    // moves to position 3, 12 to 0, 60 to 1 and 420 to 2, giving 12, 60, 420, 4. For the 2-D view
    // the outer strides are 64 * 3 = 192, the size of its three rows. The reshape computes new
    // ones: 15 * 4 = 60 and 60 * 14 = 840.
    const Case cases[] = {
        {ggml_v1_view_2d(ctx, a, 4, 3, 64, 8), {4, 64, 192, 192}, "rows nb1 apart, planes behind"},
        {ggml_v1_view_1d(ctx, a, 5, 12), {4, 20, 20, 20}, "a new tensor's strides"},
        {ggml_v1_permute(ctx, c, 0, 2, 1, 3), {4, 60, 12, 420}, "a's stride i at position axis i"},
        {ggml_v1_permute(ctx, c, 3, 0, 1, 2), {12, 60, 420, 4}, "a cycle"},
        {ggml_v1_transpose(ctx, c), {12, 4, 60, 420}, "rows and columns swapped"},
        {ggml_v1_transpose(ctx, ggml_v1_permute(ctx, c, 0, 2, 1, 3)), {60, 4, 12, 420},
         "the outer strides of a permuted a are kept"},
        {ggml_v1_reshape_2d(ctx, c, 15, 14), {4, 60, 840, 840}, "contiguous"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(k.t->nb[i], k.nb[i]) << "nb[" << i << "]";
    }
}

TEST(V1ShapeOpsDeathTest, Checks) {
    // Where a constructor has several checks, the operands pass the others. Axis 4 is out of range
    // but distinct from 0, 1 and 2, so the range check has to catch it. In the wrapping case 65536
    // * 65536 is 2^32, which becomes 0 in 32 bits and would equal the count of the empty a, so the
    // product has to be formed in a wider type.
    const DeathCase cases[] = {
        {"cpy of different element counts",
         [](ggml_v1_context* ctx) { ggml_v1_cpy(ctx, f32(ctx, {8}), f32(ctx, {9})); },
         "ggml_v1_nelements(a) == ggml_v1_nelements(b)"},
        {"reshape of a transposed a",
         [](ggml_v1_context* ctx) {
             // Both sides have twelve elements, so the count is no reason to stop. The transposed
             // a has strides 16 and 4, and new row strides laid over it would read the elements in
             // the wrong order.
             ggml_v1_reshape(ctx, ggml_v1_transpose(ctx, f32(ctx, {4, 3})), f32(ctx, {12}));
         },
         "ggml_v1_is_contiguous(a)"},
        {"reshape to the shape of a transposed b",
         [](ggml_v1_context* ctx) {
             // Only b's shape would be used, yet its memory layout is checked too, and a
             // transposed b is refused although a itself is contiguous.
             ggml_v1_reshape(ctx, f32(ctx, {12}), ggml_v1_transpose(ctx, f32(ctx, {4, 3})));
         },
         "ggml_v1_is_contiguous(b)"},
        {"reshape to another element count",
         [](ggml_v1_context* ctx) { ggml_v1_reshape(ctx, f32(ctx, {12}), f32(ctx, {13})); },
         "ggml_v1_nelements(a) == ggml_v1_nelements(b)"},
        {"reshape_2d of a transposed a",
         [](ggml_v1_context* ctx) {
             // 2 * 6 matches the twelve elements, which leaves the layout of a as the only reason
             // to stop.
             ggml_v1_reshape_2d(ctx, ggml_v1_transpose(ctx, f32(ctx, {4, 3})), 2, 6);
         },
         "ggml_v1_is_contiguous(a)"},
        {"reshape_2d to another count", [](ggml_v1_context* ctx) { ggml_v1_reshape_2d(ctx, f32(ctx, {12}), 5, 2); },
         "ggml_v1_nelements(a) == ne0*ne1"},
        {"reshape_2d whose product wraps to a's count in 32 bits",
         [](ggml_v1_context* ctx) { ggml_v1_reshape_2d(ctx, f32(ctx, {0}), 65536, 65536); },
         "ggml_v1_nelements(a) == ne0*ne1"},
        {"reshape_3d to another count",
         [](ggml_v1_context* ctx) { ggml_v1_reshape_3d(ctx, f32(ctx, {12}), 2, 2, 2); },
         "ggml_v1_nelements(a) == ne0*ne1*ne2"},
        {"permute with a repeated axis",
         [](ggml_v1_context* ctx) { ggml_v1_permute(ctx, f32(ctx, {2, 3, 4}), 0, 1, 1, 3); },
         "axis1 != axis2"},
        {"permute with the first axis twice",
         [](ggml_v1_context* ctx) { ggml_v1_permute(ctx, f32(ctx, {2, 3, 4}), 0, 1, 2, 0); },
         "axis0 != axis3"},
        {"permute with an axis out of range",
         [](ggml_v1_context* ctx) { ggml_v1_permute(ctx, f32(ctx, {2, 3, 4}), 0, 1, 2, 4); },
         "axis3 >= 0 && axis3 < GGML_V1_MAX_DIMS"},
        {"permute with a negative axis",
         [](ggml_v1_context* ctx) { ggml_v1_permute(ctx, f32(ctx, {2, 3, 4}), -1, 1, 2, 3); },
         "axis0 >= 0 && axis0 < GGML_V1_MAX_DIMS"},
        {"get_rows of a 3-D table",
         [](ggml_v1_context* ctx) {
             // The row numbers are a proper I32 vector, so the third dimension of the table is
             // what fails. The three conditions share one check, hence the same text for the F32
             // case after it.
             ggml_v1_get_rows(ctx, f32(ctx, {4, 3, 2}), tensor(ctx, GGML_V1_TYPE_I32, {2}));
         },
         "ggml_v1_is_matrix(a) && ggml_v1_is_vector(b) && b->type == GGML_V1_TYPE_I32"},
        {"get_rows by F32 row numbers",
         [](ggml_v1_context* ctx) { ggml_v1_get_rows(ctx, f32(ctx, {4, 3}), f32(ctx, {2})); },
         "ggml_v1_is_matrix(a) && ggml_v1_is_vector(b) && b->type == GGML_V1_TYPE_I32"},
    };
    run_death_cases(cases);
}

} // namespace
