// Shape, view, copy and set constructors: strides, offsets, names, the
// region parameters of ACC and SET, and their checks.
#include "ops-fixture.h"

namespace {

using namespace ops_test;

TEST(ShapeOps, Results) {
    const ResultCase cases[] = {
        {"acc stores the region and inplace 0",
         [](ggml_context* ctx) -> Built {
             // a's rows are 10 * 4 = 40 bytes and its plane is 160, so the strides passed are a's
             // own. Offset 8 skips two floats: b's two rows of five land on columns 2 to 6 of rows
             // 0 and 1.
             ggml_tensor* a = f32(ctx, {10, 4}, "a");
             ggml_tensor* b = f32(ctx, {5, 2});
             return {ggml_acc(ctx, a, b, 40, 160, 160, 8), {a, b}};
         },
         {GGML_OP_ACC, GGML_TYPE_F32, 2, {10, 4, 1, 1}, {40, 160, 160, 8, 0}, ""}},
        {"acc in place is a view of a with inplace 1",
         [](ggml_context* ctx) -> Built {
             // Same region as the case before, but the last stored word turns to 1 and the result
             // takes a's name with a suffix. The plain form leaves the name empty even though a
             // has one.
             ggml_tensor* a = f32(ctx, {10, 4}, "a");
             ggml_tensor* b = f32(ctx, {5, 2});
             return {ggml_acc_inplace(ctx, a, b, 40, 160, 160, 8), {a, b}};
         },
         {GGML_OP_ACC, GGML_TYPE_F32, 2, {10, 4, 1, 1}, {40, 160, 160, 8, 1}, "a (view)"}},
        {"set of any type",
         [](ggml_context* ctx) -> Built {
             // An F16 element is 2 bytes, giving rows of 20 bytes and a plane of 80. Offset 6 is
             // element 3, so b fills elements 3 to 5. acc would refuse this F16 pair, see Checks.
             ggml_tensor* a = tensor(ctx, GGML_TYPE_F16, {10, 4});
             ggml_tensor* b = tensor(ctx, GGML_TYPE_F16, {3});
             return {ggml_set(ctx, a, b, 20, 80, 80, 6), {a, b}};
         },
         {GGML_OP_SET, GGML_TYPE_F16, 2, {10, 4, 1, 1}, {20, 80, 80, 6, 0}, ""}},
        {"set_1d uses a's own strides",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {10, 4, 2});
             ggml_tensor* b = f32(ctx, {5});
             return {ggml_set_1d(ctx, a, b, 12), {a, b}};
         },
         {GGML_OP_SET, GGML_TYPE_F32, 3, {10, 4, 2, 1}, {40, 160, 320, 12, 0}, ""}},
        {"set_1d in place",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {10, 4}, "a");
             ggml_tensor* b = f32(ctx, {5});
             return {ggml_set_1d_inplace(ctx, a, b, 12), {a, b}};
         },
         {GGML_OP_SET, GGML_TYPE_F32, 2, {10, 4, 1, 1}, {40, 160, 160, 12, 1}, "a (view)"}},
        {"set_2d takes nb1 and a's plane and volume strides",
         [](ggml_context* ctx) -> Built {
             // An nb1 of 20 is half of a's 40-byte row, so both rows of b fall inside a's first
             // row: bytes 4 to 11 and 24 to 31. This shows that nb1 is stored as passed, while 160
             // and 480 are read from a.
             ggml_tensor* a = f32(ctx, {10, 4, 3});
             ggml_tensor* b = f32(ctx, {2, 2});
             return {ggml_set_2d(ctx, a, b, 20, 4), {a, b}};
         },
         {GGML_OP_SET, GGML_TYPE_F32, 3, {10, 4, 3, 1}, {20, 160, 480, 4, 0}, ""}},
        {"set_2d in place",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {10, 4}, "a");
             ggml_tensor* b = f32(ctx, {2, 2});
             return {ggml_set_2d_inplace(ctx, a, b, 20, 4), {a, b}};
         },
         {GGML_OP_SET, GGML_TYPE_F32, 2, {10, 4, 1, 1}, {20, 160, 160, 4, 1}, "a (view)"}},
        {"cpy into a named cache from an unnamed source",
         [](ggml_context* ctx) -> Built {
             // Type, shape and n_dims come from b, the destination; a only has to match the count,
             // 8 = 2 * 4. A named destination selects the longer name form, and the empty source
             // name leaves a blank before the bracket.
             ggml_tensor* a = f32(ctx, {8});
             ggml_tensor* b = tensor(ctx, GGML_TYPE_F16, {2, 4}, "cache");
             return {ggml_cpy(ctx, a, b), {a, b}};
         },
         {GGML_OP_CPY, GGML_TYPE_F16, 2, {2, 4, 1, 1}, {}, "cache (copy of )"}},
        {"cpy from a named source into an unnamed tensor",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {8}, "x");
             ggml_tensor* b = f32(ctx, {8});
             return {ggml_cpy(ctx, a, b), {a, b}};
         },
         {GGML_OP_CPY, GGML_TYPE_F32, 1, {8, 1, 1, 1}, {}, "x (copy)"}},
        {"cpy in place names both",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {8}, "k");
             ggml_tensor* b = f32(ctx, {8}, "k_cache");
             return {ggml_cpy_inplace(ctx, a, b), {a, b}};
         },
         {GGML_OP_CPY, GGML_TYPE_F32, 1, {8, 1, 1, 1}, {}, "k_cache (copy of k)"}},
        {"cont",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = ggml_transpose(ctx, f32(ctx, {4, 3}, "x"));
             return {ggml_cont(ctx, a), {a}};
         },
         {GGML_OP_CONT, GGML_TYPE_F32, 2, {3, 4, 1, 1}, {}, "x (transposed) (cont)"}},
        {"cont in place",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {4, 3}, "x");
             return {ggml_cont_inplace(ctx, a), {a}};
         },
         {GGML_OP_CONT, GGML_TYPE_F32, 2, {4, 3, 1, 1}, {}, "x (cont)"}},
        {"cont_4d regroups the elements",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = tensor(ctx, GGML_TYPE_F16, {6, 4}, "x");
             return {ggml_cont_4d(ctx, a, 2, 3, 4, 1), {a}};
         },
         {GGML_OP_CONT, GGML_TYPE_F16, 4, {2, 3, 4, 1}, {}, "x (cont)"}},
        {"cont_1d is a 4-dimensional cont_4d",
         [](ggml_context* ctx) -> Built {
             // n_dims is 4 although a single length is passed, so it can't be used to tell that
             // the result is a vector.
             ggml_tensor* a = f32(ctx, {6, 4});
             return {ggml_cont_1d(ctx, a, 24), {a}};
         },
         {GGML_OP_CONT, GGML_TYPE_F32, 4, {24, 1, 1, 1}, {}, " (cont)"}},
        {"reshape keeps a's type and takes b's shape",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = tensor(ctx, GGML_TYPE_F16, {6, 4}, "x");
             ggml_tensor* b = ggml_transpose(ctx, f32(ctx, {8, 3})); // b may be non-contiguous
             return {ggml_reshape(ctx, a, b), {a}};
         },
         {GGML_OP_RESHAPE, GGML_TYPE_F16, 2, {3, 8, 1, 1}, {}, "x (reshaped)"}},
        {"reshape_3d",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {120}, "x");
             return {ggml_reshape_3d(ctx, a, 4, 5, 6), {a}};
         },
         {GGML_OP_RESHAPE, GGML_TYPE_F32, 3, {4, 5, 6, 1}, {}, "x (reshaped)"}},
        {"view_2d: offset as one 64-bit value, low word first",
         [](ggml_context* ctx) -> Built {
             // Offset 20 is five floats, so the view is the right half of each of the four rows.
             // It ends at byte 3 * 40 + 20 + 20 = 160, exactly the size of a.
             ggml_tensor* a = f32(ctx, {10, 4}, "x");
             return {ggml_view_2d(ctx, a, 5, 4, 40, 20), {a}};
         },
         {GGML_OP_VIEW, GGML_TYPE_F32, 2, {5, 4, 1, 1}, {20, 0}, "x (view)"}},
        {"view_1d of an offset past 4 GiB keeps the high word",
         [](ggml_context* ctx) -> Built {
             // a has to be this long for the offset to lie inside it: 2^31 floats are 8 GiB. The
             // offset 2^32 + 16 splits into low word 16 and high word 1; storing one word alone
             // would lose the 4 GiB.
             ggml_tensor* a = f32(ctx, {int64_t(1) << 31}, "big");
             return {ggml_view_1d(ctx, a, 4, (size_t(1) << 32) + 16), {a}};
         },
         {GGML_OP_VIEW, GGML_TYPE_F32, 1, {4, 1, 1, 1}, {16, 1}, "big (view)"}},
        {"permute moves dimension i to position axis i",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {3, 5, 7, 1}, "q");
             return {ggml_permute(ctx, a, 1, 0, 2, 3), {a}};
         },
         {GGML_OP_PERMUTE, GGML_TYPE_F32, 4, {5, 3, 7, 1}, {1, 0, 2, 3}, "q (permuted)"}},
        {"transpose has no parameters",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {3, 5}, "k");
             return {ggml_transpose(ctx, a), {a}};
         },
         {GGML_OP_TRANSPOSE, GGML_TYPE_F32, 2, {5, 3, 1, 1}, {}, "k (transposed)"}},
        {"get_rows gathers F32 rows of any type",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = tensor(ctx, GGML_TYPE_F16, {4096, 32000});
             ggml_tensor* b = tensor(ctx, GGML_TYPE_I32, {7});
             return {ggml_get_rows(ctx, a, b), {a, b}};
         },
         {GGML_OP_GET_ROWS, GGML_TYPE_F32, 2, {4096, 7, 1, 1}, {}, ""}},
        {"get_rows of quantized rows",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = tensor(ctx, GGML_TYPE_Q4_K, {4096, 100});
             ggml_tensor* b = tensor(ctx, GGML_TYPE_I32, {3});
             return {ggml_get_rows(ctx, a, b), {a, b}};
         },
         {GGML_OP_GET_ROWS, GGML_TYPE_F32, 2, {4096, 3, 1, 1}, {}, ""}},
        {"get_rows_back takes c's shape; c is not an operand",
         [](ggml_context* ctx) -> Built {
             // The row length must equal a's 8. The row count 10 comes from c, since b's three
             // indices alone can't tell how many rows the target has. c's F16 type is ignored.
             ggml_tensor* a = f32(ctx, {8, 3});
             ggml_tensor* b = tensor(ctx, GGML_TYPE_I32, {3});
             ggml_tensor* c = tensor(ctx, GGML_TYPE_F16, {8, 10});
             return {ggml_get_rows_back(ctx, a, b, c), {a, b}};
         },
         {GGML_OP_GET_ROWS_BACK, GGML_TYPE_F32, 2, {8, 10, 1, 1}, {}, ""}},
        {"diag of a 1-d vector is a 2-d matrix",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {5});
             return {ggml_diag(ctx, a), {a}};
         },
         {GGML_OP_DIAG, GGML_TYPE_F32, 2, {5, 5, 1, 1}, {}, ""}},
        {"diag keeps planes and n_dims",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = tensor(ctx, GGML_TYPE_F16, {5, 1, 3});
             return {ggml_diag(ctx, a), {a}};
         },
         {GGML_OP_DIAG, GGML_TYPE_F16, 3, {5, 5, 3, 1}, {}, ""}},
    };
    run_result_cases(cases);
}

// EXPECT rather than ASSERT lets one wrong stride be reported along with the other three. A
// failure names a line in this helper, so the values have to tell which call it was.
void expect_strides(const ggml_tensor* t, size_t nb0, size_t nb1, size_t nb2, size_t nb3) {
    EXPECT_EQ(t->nb[0], nb0);
    EXPECT_EQ(t->nb[1], nb1);
    EXPECT_EQ(t->nb[2], nb2);
    EXPECT_EQ(t->nb[3], nb3);
}

TEST(ShapeOps, ViewStridesAndData) {
    hostlm_test::Context ctx(64 * 1024);
    ggml_tensor* x = f32(ctx, {10, 4, 3}, "x");
    char* base = static_cast<char*>(x->data);

    // Seven floats from byte 8, elements 2 to 8 of x. nb[1] is 7 * 4 = 28 and repeats upwards
    // because the other lengths are 1; x's own 40-byte row isn't inherited.
    ggml_tensor* v1 = ggml_view_1d(ctx, x, 7, 8);
    expect_strides(v1, 4, 28, 28, 28); // fresh contiguous strides
    EXPECT_EQ(v1->data, base + 8);
    EXPECT_EQ(v1->view_src, x);
    EXPECT_EQ(v1->view_offs, 8u);

    // The caller's nb1 of 40 is kept, and the missing strides are derived from it: nb[2] = 40 * 4
    // rows = 160, and nb[3] = 160 * 1.
    ggml_tensor* v2 = ggml_view_2d(ctx, x, 5, 4, 40, 20);
    expect_strides(v2, 4, 40, 160, 160);

    ggml_tensor* v3 = ggml_view_3d(ctx, x, 5, 2, 3, 40, 160, 4);
    expect_strides(v3, 4, 40, 160, 480);

    ggml_tensor* v4 = ggml_view_4d(ctx, x, 2, 2, 2, 1, 80, 160, 480, 0);
    expect_strides(v4, 4, 80, 160, 480);

    // a view of a view refers to the owner with the summed offset
    ggml_tensor* vv = ggml_view_1d(ctx, v1, 2, 4);
    // 8 + 4 = 12. view_src skips v1, so the owner is found without walking a chain of views, while
    // src[0] keeps v1 so that the graph still orders the steps.
    EXPECT_EQ(vv->view_src, x);
    EXPECT_EQ(vv->view_offs, 12u);
    EXPECT_EQ(vv->data, base + 12);
    EXPECT_EQ(vv->src[0], v1) << "the operand is the view it was made from";
    EXPECT_STREQ(vv->name, "x (view) (view)");
}

// Suites ending in DeathTest are run first by googletest. Each EXPECT_DEATH runs its statement in
// a child process, so the aborts leave ctx and x usable for the views made at the end.
TEST(ShapeOpsDeathTest, ViewsStayInsideTheirSource) {
    hostlm_test::Context ctx(64 * 1024);
    ggml_tensor* x = f32(ctx, {16}, "x"); // 64 bytes
    // This is the check on the strided end of a view. It differs from the one in Checks below,
    // which compares only the contiguous size plus the offset and would let these cases through.
    const char*  inside = "view_end <= ggml_nbytes(view->view_src)";
    // Each view's contiguous size fits; its strides reach past the 64 bytes.
    EXPECT_DEATH(ggml_view_2d(ctx, x, 4, 4, 64, 0), hostlm_test::assert_regex(inside)); // reaches 208
    // The contiguous size is 2 * 2 * 2 * 4 = 32 bytes. The last element ends at 52 + 8 + 8 = 68,
    // four bytes too far.
    EXPECT_DEATH(ggml_view_3d(ctx, x, 2, 2, 2, 8, 52, 0), hostlm_test::assert_regex(inside));
    // Here nb3 carries the view out: the last element ends at 64 + 4 + 4 = 72.
    EXPECT_DEATH(ggml_view_4d(ctx, x, 1, 1, 2, 2, 4, 4, 64, 0), hostlm_test::assert_regex(inside));
    EXPECT_DEATH(ggml_view_2d(ctx, x, 4, 2, SIZE_MAX / 2, 0), hostlm_test::assert_regex(inside))
        << "a stride whose reach wraps";
    // Views that end exactly at the source's end, and empty ones, are kept.
    EXPECT_NE(ggml_view_2d(ctx, x, 4, 4, 16, 0), nullptr);
    // Offset 8 plus 32 + 16 + 8 bytes ends at 64, so the bound is inclusive.
    EXPECT_NE(ggml_view_3d(ctx, x, 2, 2, 2, 16, 32, 8), nullptr);
    // With no rows there is no last element to measure, so the stride of 1000 doesn't count.
    EXPECT_NE(ggml_view_2d(ctx, x, 4, 0, 1000, 0), nullptr);
}

TEST(ShapeOps, PermuteAndTransposeStrides) {
    hostlm_test::Context ctx(64 * 1024);
    // The strides of {3, 5, 7} are 4, 12, 60 and 420, all different, so each expected list below
    // shows which axis went where.
    ggml_tensor* a = f32(ctx, {3, 5, 7});
    ggml_tensor* p = ggml_permute(ctx, a, 1, 0, 2, 3);
    expect_strides(p, 12, 4, 60, 420);
    EXPECT_EQ(p->data, a->data);
    EXPECT_EQ(p->n_dims, 3);

    // dimension 0 goes to 2, 1 to 0, 2 to 1
    ggml_tensor* q = ggml_permute(ctx, a, 2, 0, 1, 3);
    // A cyclic order tells the two readings of the axes apart. Sending axis i to position axes[i]
    // gives {5, 7, 3}; taking axis axes[i] for position i would give {7, 3, 5}. The swap above is
    // its own inverse and looks the same either way.
    EXPECT_EQ(q->ne[0], 5);
    EXPECT_EQ(q->ne[1], 7);
    EXPECT_EQ(q->ne[2], 3);
    expect_strides(q, 12, 60, 4, 420);
    const int32_t axes[4] = {2, 0, 1, 3};
    // The axes are stored as passed, not inverted, so code reading op_params must use the same
    // direction.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(q->op_params[i], axes[i]);

    ggml_tensor* t = ggml_transpose(ctx, a);
    expect_strides(t, 12, 4, 60, 420);
    EXPECT_TRUE(ggml_is_transposed(t));
    EXPECT_EQ(t->ne[2], 7);
}

TEST(ShapeOps, ReshapeIsAContiguousViewOfA) {
    hostlm_test::Context ctx(64 * 1024);
    ggml_tensor* a = tensor(ctx, GGML_TYPE_F16, {6, 4});
    // 2 * 3 * 2 * 2 = 24 elements, as in a. The strides are rebuilt from the 2-byte element: 2, 2
    // * 2 = 4, 4 * 3 = 12, 12 * 2 = 24.
    ggml_tensor* r = ggml_reshape_4d(ctx, a, 2, 3, 2, 2);
    EXPECT_EQ(r->data, a->data);
    EXPECT_EQ(r->view_src, a);
    EXPECT_TRUE(ggml_is_contiguous(r));
    expect_strides(r, 2, 4, 12, 24);
    ggml_tensor* r1 = ggml_reshape_1d(ctx, r, 24);
    EXPECT_EQ(r1->view_src, a);
    EXPECT_STREQ(r1->name, " (reshaped) (reshaped)");
}

TEST(ShapeOps, CpyWritesIntoTheDestination) {
    hostlm_test::Context ctx(64 * 1024);
    ggml_tensor* cache = tensor(ctx, GGML_TYPE_F16, {16, 4}, "cache");
    ggml_tensor* slot = ggml_view_1d(ctx, cache, 16, 32);
    ggml_tensor* k = f32(ctx, {16}, "k");
    // Source and slot differ in type, F32 against F16, which cpy permits as long as both have 16
    // elements. The result is no third buffer: it shares the slot's data, and its view_src goes to
    // cache rather than slot.
    ggml_tensor* c = ggml_cpy(ctx, k, slot);
    EXPECT_EQ(c->data, static_cast<char*>(cache->data) + 32);
    EXPECT_EQ(c->view_src, cache);
    EXPECT_EQ(c->type, GGML_TYPE_F16);
    EXPECT_STREQ(c->name, "cache (view) (copy of k)");
}

// Each row names the assertion text its call must die with. The inputs are picked to satisfy the
// other assertions on the way, so changing a shape or type can make a row die on the wrong check.
TEST(ShapeOps, Checks) {
    const DeathCase cases[] = {
        {"acc: b larger than a",
         [](ggml_context* ctx) { ggml_acc(ctx, f32(ctx, {4}), f32(ctx, {5}), 16, 16, 16, 0); },
         "ggml_nelements(b) <= ggml_nelements(a)"},
        {"acc: a not contiguous",
         [](ggml_context* ctx) {
             ggml_acc(ctx, ggml_transpose(ctx, f32(ctx, {4, 3})), f32(ctx, {2}), 12, 48, 48, 0);
         },
         "ggml_is_contiguous(a)"},
        {"acc: F16 a, after the count and contiguity checks pass",
         [](ggml_context* ctx) {
             ggml_acc(ctx, tensor(ctx, GGML_TYPE_F16, {4}), f32(ctx, {2}), 8, 8, 8, 0);
         },
         "a->type == GGML_TYPE_F32"},
        {"acc: F16 b",
         [](ggml_context* ctx) {
             ggml_acc(ctx, f32(ctx, {4}), tensor(ctx, GGML_TYPE_F16, {2}), 16, 16, 16, 0);
         },
         "b->type == GGML_TYPE_F32"},
        {"acc: an offset of 2 GiB cannot be stored in its word",
         [](ggml_context* ctx) {
             // 2^31 is INT32_MAX + 1, the smallest value refused.
             ggml_acc(ctx, f32(ctx, {4}), f32(ctx, {2}), 16, 16, 16, size_t(1) << 31);
         },
         "nb1 <= INT32_MAX && nb2 <= INT32_MAX && nb3 <= INT32_MAX && offset <= INT32_MAX"},
        {"set: b larger than a",
         [](ggml_context* ctx) { ggml_set(ctx, f32(ctx, {4}), f32(ctx, {5}), 16, 16, 16, 0); },
         "ggml_nelements(a) >= ggml_nelements(b)"},
        {"set: a stride of 4 GiB would be truncated to 0",
         [](ggml_context* ctx) {
             ggml_set_2d(ctx, f32(ctx, {4, 2}), f32(ctx, {2, 2}), size_t(1) << 32, 0);
         },
         "nb1 <= INT32_MAX && nb2 <= INT32_MAX && nb3 <= INT32_MAX && offset <= INT32_MAX"},
        {"set_1d in place: an offset past 2 GiB",
         [](ggml_context* ctx) {
             // 3 GiB is 3221225472 and would read back as -1073741824 from a signed 32-bit word.
             // The message lists the strides too because one assertion covers all four values.
             ggml_set_1d_inplace(ctx, f32(ctx, {4}), f32(ctx, {2}), size_t(3) << 30);
         },
         "nb1 <= INT32_MAX && nb2 <= INT32_MAX && nb3 <= INT32_MAX && offset <= INT32_MAX"},
        {"cpy: element counts differ",
         [](ggml_context* ctx) { ggml_cpy(ctx, f32(ctx, {4}), f32(ctx, {5})); },
         "ggml_nelements(a) == ggml_nelements(b)"},
        {"cont_4d: 24 elements into {5, 5, 1, 1}",
         [](ggml_context* ctx) { ggml_cont_4d(ctx, f32(ctx, {6, 4}), 5, 5, 1, 1); },
         "ggml_nelements(a) == (ne0*ne1*ne2*ne3)"},
        {"reshape of a transposed view",
         [](ggml_context* ctx) { ggml_reshape_2d(ctx, ggml_transpose(ctx, f32(ctx, {4, 3})), 12, 1); },
         "ggml_is_contiguous(a)"},
        {"reshape: counts differ",
         [](ggml_context* ctx) { ggml_reshape(ctx, f32(ctx, {4, 3}), f32(ctx, {5})); },
         "ggml_nelements(a) == ggml_nelements(b)"},
        {"reshape_1d: counts differ",
         [](ggml_context* ctx) { ggml_reshape_1d(ctx, f32(ctx, {4, 3}), 13); },
         "ggml_nelements(a) == ne0"},
        {"reshape_3d(4, 5, 6) of 100 elements",
         [](ggml_context* ctx) { ggml_reshape_3d(ctx, f32(ctx, {100}), 4, 5, 6); },
         "ggml_nelements(a) == ne0*ne1*ne2"},
        {"reshape_4d: counts differ",
         [](ggml_context* ctx) { ggml_reshape_4d(ctx, f32(ctx, {100}), 5, 5, 2, 3); },
         "ggml_nelements(a) == ne0*ne1*ne2*ne3"},
        {"a view past its source's bytes",
         [](ggml_context* ctx) { ggml_view_1d(ctx, f32(ctx, {10}), 8, 12); },
         "view_src == NULL || data_size + view_offs <= ggml_nbytes(view_src)"},
        {"permute: axis 3 out of range",
         [](ggml_context* ctx) { ggml_permute(ctx, f32(ctx, {3, 5}), 0, 1, 2, 4); },
         "axis3 >= 0 && axis3 < GGML_MAX_DIMS"},
        {"permute: negative axis 0",
         [](ggml_context* ctx) { ggml_permute(ctx, f32(ctx, {3, 5}), -1, 1, 2, 3); },
         "axis0 >= 0 && axis0 < GGML_MAX_DIMS"},
        {"permute: axes 0 and 1 equal",
         [](ggml_context* ctx) { ggml_permute(ctx, f32(ctx, {3, 5}), 1, 1, 2, 3); },
         "axis0 != axis1"},
        {"permute: axes 2 and 3 equal",
         [](ggml_context* ctx) { ggml_permute(ctx, f32(ctx, {3, 5}), 0, 1, 2, 2); },
         "axis2 != axis3"},
        {"get_rows with I16 indices",
         [](ggml_context* ctx) {
             ggml_get_rows(ctx, f32(ctx, {8, 4}), tensor(ctx, GGML_TYPE_I16, {3}));
         },
         "ggml_is_matrix(a) && ggml_is_vector(b) && b->type == GGML_TYPE_I32"},
        {"get_rows with F32 indices",
         [](ggml_context* ctx) { ggml_get_rows(ctx, f32(ctx, {8, 4}), f32(ctx, {3})); },
         "ggml_is_matrix(a) && ggml_is_vector(b) && b->type == GGML_TYPE_I32"},
        {"get_rows_back: c's rows differ from a's",
         [](ggml_context* ctx) {
             // a and b agree, with three rows and three indices, so the row length, 9 against 8,
             // is the only mismatch.
             ggml_get_rows_back(ctx, f32(ctx, {8, 3}), tensor(ctx, GGML_TYPE_I32, {3}),
                                f32(ctx, {9, 10}));
         },
         "ggml_is_matrix(c) && (a->ne[0] == c->ne[0])"},
        {"diag of a {5, 2} tensor",
         [](ggml_context* ctx) { ggml_diag(ctx, f32(ctx, {5, 2})); }, "a->ne[1] == 1"},
    };
    run_death_cases(cases);
}

} // namespace
