// Region, copy, reshape, view, permute and row constructors of tensor
// library v2: strides, offsets, shared data, and their checks.
#include "v2-fixture.h"

using namespace v2_test;

namespace {

// The table works as in the network operations' test. A tensor that only lends its shape, such as
// b in reshape, is left out of the expected operands, while get_rows_back does keep its shape
// tensor.
TEST(V2ShapeOps, Results) {
    const ResultCase cases[] = {
        {"acc of F32 into F32, its region in opt[0]",
         [](ggml_v2_context* c) -> Built {
             // The numbers are nb1, nb2, nb3 and the offset, in bytes. A row of a is 40 bytes, so
             // offset 8 puts b's two rows at columns 2 to 6 of a's first two rows.
             ggml_v2_tensor* a = f32(c, {10, 4});
             ggml_v2_tensor* b = f32(c, {5, 2});
             return {ggml_v2_acc(c, a, b, 40, 160, 160, 8), {a, b, made_params()}};
         },
         {GGML_V2_OP_ACC, GGML_V2_TYPE_F32, 2, {10, 4, 1, 1}}},
        {"set of any type",
         [](ggml_v2_context* c) -> Built {
             // The offset is in bytes, not elements: 6 bytes of F16 skip three elements, so b
             // covers elements 3 to 5. acc would refuse this b for its type.
             ggml_v2_tensor* a = tensor(c, GGML_V2_TYPE_F16, {10, 4});
             ggml_v2_tensor* b = tensor(c, GGML_V2_TYPE_F16, {3});
             return {ggml_v2_set_1d_inplace(c, a, b, 6), {a, b, made_params()}};
         },
         {GGML_V2_OP_SET, GGML_V2_TYPE_F16, 2, {10, 4, 1, 1}}},
        {"cpy is a view of the destination",
         [](ggml_v2_context* c) -> Built {
             ggml_v2_tensor* a = f32(c, {8});
             ggml_v2_tensor* b = tensor(c, GGML_V2_TYPE_F16, {2, 4});
             return {ggml_v2_cpy(c, a, b), {a, b}};
         },
         {GGML_V2_OP_CPY, GGML_V2_TYPE_F16, 2, {2, 4, 1, 1}}},
        {"reshape keeps a's type and takes b's shape",
         [](ggml_v2_context* c) -> Built {
             // Both shapes hold 24 elements, which the reshape requires. The types differ on
             // purpose, to show that b's F32 has no effect.
             ggml_v2_tensor* a = tensor(c, GGML_V2_TYPE_F16, {6, 4});
             ggml_v2_tensor* b = f32(c, {3, 8});
             return {ggml_v2_reshape(c, a, b), {a}};
         },
         {GGML_V2_OP_RESHAPE, GGML_V2_TYPE_F16, 2, {3, 8, 1, 1}}},
        {"reshape_4d",
         [](ggml_v2_context* c) -> Built {
             ggml_v2_tensor* a = f32(c, {120});
             return {ggml_v2_reshape_4d(c, a, 2, 3, 4, 5), {a}};
         },
         {GGML_V2_OP_RESHAPE, GGML_V2_TYPE_F32, 4, {2, 3, 4, 5}}},
        {"view_3d",
         [](ggml_v2_context* c) -> Built {
             // Rows of two floats follow each other every 8 bytes, while planes start 48 bytes
             // apart and fill only 24 of them. The last byte used is 4 + 3*48 + 2*8 + 8 = 172
             // bytes in, within the source's 256.
             ggml_v2_tensor* a = f32(c, {64});
             return {ggml_v2_view_3d(c, a, 2, 3, 4, 8, 48, 4), {a}};
         },
         {GGML_V2_OP_VIEW, GGML_V2_TYPE_F32, 3, {2, 3, 4, 1}}},
        {"permute moves dimension i to position axis i",
         [](ggml_v2_context* c) -> Built {
             // Sizes 5 and 7 differ, so a swap that failed to happen would show in the shape.
             ggml_v2_tensor* a = f32(c, {3, 5, 7});
             return {ggml_v2_permute(c, a, 0, 2, 1, 3), {a}};
         },
         {GGML_V2_OP_PERMUTE, GGML_V2_TYPE_F32, 3, {3, 7, 5, 1}}},
        {"transpose",
         [](ggml_v2_context* c) -> Built {
             ggml_v2_tensor* a = f32(c, {3, 5});
             return {ggml_v2_transpose(c, a), {a}};
         },
         {GGML_V2_OP_TRANSPOSE, GGML_V2_TYPE_F32, 2, {5, 3, 1, 1}}},
        {"get_rows gathers F32 rows of any type",
         [](ggml_v2_context* c) -> Built {
             ggml_v2_tensor* a = tensor(c, GGML_V2_TYPE_Q4_0, {4096, 32000});
             ggml_v2_tensor* b = tensor(c, GGML_V2_TYPE_I32, {7});
             return {ggml_v2_get_rows(c, a, b), {a, b}};
         },
         {GGML_V2_OP_GET_ROWS, GGML_V2_TYPE_F32, 2, {4096, 7, 1, 1}}},
        {"get_rows_back takes c's shape, c in opt[0]",
         [](ggml_v2_context* c) -> Built {
             // cc is F16 so that the expected F32 proves the result takes only its shape, not its
             // type. The 3 indices pair with a's 3 rows.
             ggml_v2_tensor* a  = f32(c, {16, 3});
             ggml_v2_tensor* b  = tensor(c, GGML_V2_TYPE_I32, {3});
             ggml_v2_tensor* cc = tensor(c, GGML_V2_TYPE_F16, {16, 10});
             return {ggml_v2_get_rows_back(c, a, b, cc), {a, b, cc}};
         },
         {GGML_V2_OP_GET_ROWS_BACK, GGML_V2_TYPE_F32, 2, {16, 10, 1, 1}}},
        {"diag of a vector is a square matrix",
         [](ggml_v2_context* c) -> Built {
             ggml_v2_tensor* a = tensor(c, GGML_V2_TYPE_F16, {5});
             return {ggml_v2_diag(c, a), {a}};
         },
         {GGML_V2_OP_DIAG, GGML_V2_TYPE_F16, 2, {5, 5, 1, 1}}},
        {"diag keeps more dimensions",
         [](ggml_v2_context* c) -> Built {
             // diag needs a second size of 1, which it replaces with the first: {5, 1, 3} becomes
             // {5, 5, 3}. The count stays 3, whereas the one-dimensional vector above is raised to
             // 2.
             ggml_v2_tensor* a = f32(c, {5, 1, 3});
             return {ggml_v2_diag(c, a), {a}};
         },
         {GGML_V2_OP_DIAG, GGML_V2_TYPE_F32, 3, {5, 5, 3, 1}}},
    };
    run_result_cases(cases);
}

// The four views are built while the table is initialised, all from the same context, so its 4096
// bytes must hold their headers as well as a's data. For the 2-D view the strides above nb1 are
// 64*3 = 192; for the 3-D one the last is 128*2 = 256.
TEST(V2ShapeOps, ViewStridesAndData) {
    Context ctx(4096);
    ggml_v2_tensor* a = f32(ctx, {16, 4});
    const struct {
        ggml_v2_tensor* view;
        size_t nb[4];
        size_t offset;
        const char* what;
    } cases[] = {
        {ggml_v2_view_1d(ctx, a, 6, 12), {4, 24, 24, 24}, 12, "1-D: contiguous strides"},
        {ggml_v2_view_2d(ctx, a, 4, 3, 64, 8), {4, 64, 192, 192}, 8, "2-D: nb1 times ne1 above"},
        {ggml_v2_view_3d(ctx, a, 2, 2, 2, 64, 128, 4), {4, 64, 128, 256}, 4, "3-D: nb2 times ne2"},
        {ggml_v2_view_4d(ctx, a, 2, 2, 2, 2, 8, 16, 128, 0), {4, 8, 16, 128}, 0, "4-D: as given"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(c.view->nb[i], c.nb[i]) << "nb[" << i << "]";
        EXPECT_EQ(c.view->data, static_cast<char*>(a->data) + c.offset);
        EXPECT_EQ(c.view->grad, nullptr);
    }

    // An argument says where a source dimension goes: 0 to 2, 1 to 0, 2 to 3 and 3 to 1. The
    // source strides {4, 12, 60, 420} move with their sizes, so position 0 gets size 5 and stride
    // 12.
    ggml_v2_tensor* p = ggml_v2_permute(ctx, f32(ctx, {3, 5, 7, 2}), 2, 0, 3, 1);
    EXPECT_EQ(std::vector<int64_t>(p->ne, p->ne + 4), (std::vector<int64_t>{5, 2, 3, 7}));
    EXPECT_EQ(std::vector<size_t>(p->nb, p->nb + 4), (std::vector<size_t>{12, 420, 4, 60}));

    ggml_v2_tensor* r = ggml_v2_reshape_2d(ctx, a, 8, 8);
    EXPECT_EQ(r->data, a->data) << "a reshape shares a's data";
    EXPECT_EQ(r->nb[1], 32u);
    ggml_v2_tensor* cp = ggml_v2_cpy_inplace(ctx, a, r);
    EXPECT_EQ(cp->data, r->data) << "a copy's result is a view of its destination";
}

// As in the other death tests, one rule is broken at a time. For acc into a transposed a, b is
// small enough and F32, so contiguity alone can fail.
TEST(V2ShapeOpsDeath, Checks) {
    const DeathCase cases[] = {
        {"acc of more elements than a",
         [](ggml_v2_context* c) { ggml_v2_acc(c, f32(c, {4}), f32(c, {5}), 16, 16, 16, 0); },
         "ggml_v2_nelements(b) <= ggml_v2_nelements(a)"},
        {"acc into a transposed a",
         [](ggml_v2_context* c) {
             ggml_v2_acc(c, ggml_v2_transpose(c, f32(c, {4, 2})), f32(c, {2}), 8, 32, 32, 0);
         },
         "ggml_v2_is_contiguous(a)"},
        {"acc of F16",
         [](ggml_v2_context* c) {
             ggml_v2_acc(c, f32(c, {4}), tensor(c, GGML_V2_TYPE_F16, {2}), 16, 16, 16, 0);
         },
         "b->type == GGML_V2_TYPE_F32"},
        {"set of more elements than a",
         [](ggml_v2_context* c) { ggml_v2_set_1d(c, f32(c, {4}), f32(c, {5}), 0); },
         "ggml_v2_nelements(a) >= ggml_v2_nelements(b)"},
        {"cpy between element counts",
         [](ggml_v2_context* c) { ggml_v2_cpy(c, f32(c, {4}), f32(c, {5})); },
         "ggml_v2_nelements(a) == ggml_v2_nelements(b)"},
        {"reshape of a transposed a",
         [](ggml_v2_context* c) {
             // 2*4 matches the 8 elements, so the count check can't be what stops this call.
             ggml_v2_reshape_2d(c, ggml_v2_transpose(c, f32(c, {4, 2})), 2, 4);
         },
         "ggml_v2_is_contiguous(a)"},
        {"reshape_3d to another count",
         [](ggml_v2_context* c) { ggml_v2_reshape_3d(c, f32(c, {24}), 2, 3, 5); },
         "ggml_v2_nelements(a) == ne0*ne1*ne2"},
        {"permute with a repeated axis",
         [](ggml_v2_context* c) {
             ggml_v2_permute(c, f32(c, {2, 3}), 0, 1, 1, 3);
         },
         "axis1 != axis2"},
        {"permute with an axis of 4",
         [](ggml_v2_context* c) {
             ggml_v2_permute(c, f32(c, {2, 3}), 0, 1, 4, 3);
         },
         "axis2 >= 0 && axis2 < GGML_V2_MAX_DIMS"},
        {"permute with a negative axis",
         [](ggml_v2_context* c) {
             ggml_v2_permute(c, f32(c, {2, 3}), -1, 1, 2, 3);
         },
         "axis0 >= 0 && axis0 < GGML_V2_MAX_DIMS"},
        {"get_rows with F32 indices",
         [](ggml_v2_context* c) {
             // One assertion joins three conditions, so the expected text is the whole expression
             // even though only the index type is wrong.
             ggml_v2_get_rows(c, f32(c, {4, 3}), f32(c, {2}));
         },
         "ggml_v2_is_matrix(a) && ggml_v2_is_vector(b) && b->type == GGML_V2_TYPE_I32"},
        {"get_rows_back into rows of another length",
         [](ggml_v2_context* c) {
             ggml_v2_get_rows_back(c, f32(c, {4, 3}), tensor(c, GGML_V2_TYPE_I32, {3}),
                                   f32(c, {5, 9}));
         },
         "ggml_v2_is_matrix(c) && (a->ne[0] == c->ne[0])"},
        {"diag of a matrix",
         [](ggml_v2_context* c) {
             ggml_v2_diag(c, f32(c, {4, 2}));
         },
         "a->ne[1] == 1"},
        // views are trusted by kernels and loaders: they must lie inside
        {"a view one element past its source",
         [](ggml_v2_context* c) { ggml_v2_view_1d(c, f32(c, {8}), 4, 20); },
         "view_lies_inside_its_source"},
        {"a view whose rows reach past its source",
         [](ggml_v2_context* c) { ggml_v2_view_2d(c, f32(c, {16}), 4, 4, 52, 0); },
         "view_lies_inside_its_source"},
        {"a view at an offset that wraps around",
         [](ggml_v2_context* c) { ggml_v2_view_1d(c, f32(c, {8}), 4, SIZE_MAX - 4); },
         "view_lies_inside_its_source"},
    };
    // The view cases check the end of the region against the source's size. One ends at 20 + 16 =
    // 36 of 32 bytes, the next at 3*52 + 16 = 172 of 64. In the last, SIZE_MAX - 4 plus 16 wraps
    // to 11, which would look inside if the sum were compared without regard to overflow.
    run_death_cases(cases);
}

// The counterpart of the refused views: a region may end exactly at the source's end. With 64
// bytes in a, 48 + 16 and 3*16 + 16 both reach 64, and an empty view may start there.
TEST(V2ShapeOps, ViewsUpToTheLastByte) {
    Context ctx(4096);
    ggml_v2_tensor* a = f32(ctx, {16});
    EXPECT_NE(ggml_v2_view_1d(ctx, a, 4, 48), nullptr) << "the last four elements";
    EXPECT_NE(ggml_v2_view_2d(ctx, a, 4, 4, 16, 0), nullptr) << "strides of 16 bytes";
    EXPECT_NE(ggml_v2_view_1d(ctx, a, 0, 64), nullptr) << "an empty view at the end";
    // Quantized rows are sized by blocks: 64 elements take 40 bytes here, so the view ends at 40 +
    // 40 = 80, the end of the data. Counting 4 bytes an element would wrongly refuse it.
    ggml_v2_tensor* q = tensor(ctx, GGML_V2_TYPE_Q4_0, {64, 2});
    EXPECT_NE(ggml_v2_view_2d(ctx, q, 64, 1, 40, 40), nullptr) << "the second row of blocks";
    // The transposed source has sizes {3, 4} and strides {16, 4}, so rows times row stride gives
    // only 16 bytes of its 48. The view ends at 4 + 3*4 + 2*4 = 24, and passes only if the
    // source's extent allows for the larger stride.
    ggml_v2_tensor* t = ggml_v2_transpose(ctx, f32(ctx, {4, 3}));
    EXPECT_NE(ggml_v2_view_2d(ctx, t, 2, 4, 4, 4), nullptr) << "inside a transposed source";
}

} // namespace
