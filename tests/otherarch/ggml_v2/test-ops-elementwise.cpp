// Element-wise, unary, reduction and normalisation constructors of tensor
// library v2: result shapes and types, operands, in-place views, repeat's
// shortcut, and their checks.
#include "v2-fixture.h"

using namespace v2_test;

namespace {

// Checks what the constructors record when a node is built; no graph is computed here. A table of
// builders pairs each result with its expected operation, type and shape and goes to the fixture's
// runner. Two further tests look at what is shared instead of created: the data of an in-place
// result, and the tensor that repeat returns unchanged. The last table lists calls that must stop,
// with the text of the check that stops them.
TEST(V2ElementwiseOps, Results) {
    // The expected part of a row reads operation, type, number of dimensions and the four extents,
    // where unused extents are 1. The braces in the returned Built hold the operands behind the
    // result.
    const ResultCase cases[] = {
        {"dup keeps a's type and shape",
         [](ggml_v2_context* c) -> Built {
             ggml_v2_tensor* a = tensor(c, GGML_V2_TYPE_F16, {6, 5, 4});
             return {ggml_v2_dup(c, a), {a}};
         },
         {GGML_V2_OP_DUP, GGML_V2_TYPE_F16, 3, {6, 5, 4, 1}}},
        {"add",
         [](ggml_v2_context* c) -> Built {
             ggml_v2_tensor* a = f32(c, {4, 3});
             ggml_v2_tensor* b = f32(c, {4, 3});
             return {ggml_v2_add(c, a, b), {a, b}};
         },
         {GGML_V2_OP_ADD, GGML_V2_TYPE_F32, 2, {4, 3, 1, 1}}},
        {"add1 of a scalar",
         [](ggml_v2_context* c) -> Built {
             ggml_v2_tensor* a = f32(c, {4, 3});
             ggml_v2_tensor* b = f32(c, {1});
             // The in-place form is used here, yet the expected operation is the plain ADD1; there
             // is no separate operation code for it.
             return {ggml_v2_add1_inplace(c, a, b), {a, b}};
         },
         {GGML_V2_OP_ADD1, GGML_V2_TYPE_F32, 2, {4, 3, 1, 1}}},
        {"div",
         [](ggml_v2_context* c) -> Built {
             ggml_v2_tensor* a = f32(c, {4});
             ggml_v2_tensor* b = f32(c, {4});
             // The implementation function is called directly, with false for its in-place flag.
             return {ggml_v2_div_impl(c, a, b, false), {a, b}};
         },
         {GGML_V2_OP_DIV, GGML_V2_TYPE_F32, 1, {4, 1, 1, 1}}},
        {"sqrt",
         [](ggml_v2_context* c) -> Built {
             ggml_v2_tensor* a = f32(c, {4, 2});
             return {ggml_v2_sqrt(c, a), {a}};
         },
         {GGML_V2_OP_SQRT, GGML_V2_TYPE_F32, 2, {4, 2, 1, 1}}},
        {"sum is one element of a's type",
         [](ggml_v2_context* c) -> Built {
             ggml_v2_tensor* a = tensor(c, GGML_V2_TYPE_F16, {4, 3, 2});
             // All 24 elements collapse into one, so the dimension count drops from 3 to 1, unlike
             // in the two rows that follow.
             return {ggml_v2_sum(c, a), {a}};
         },
         {GGML_V2_OP_SUM, GGML_V2_TYPE_F16, 1, {1, 1, 1, 1}}},
        {"sum_rows keeps a's type and dimensions",
         [](ggml_v2_context* c) -> Built {
             ggml_v2_tensor* a = tensor(c, GGML_V2_TYPE_F16, {4, 3, 2});
             // The first extent alone is reduced: {4, 3, 2} becomes {1, 3, 2}, one sum for each
             // row.
             return {ggml_v2_sum_rows(c, a), {a}};
         },
         {GGML_V2_OP_SUM_ROWS, GGML_V2_TYPE_F16, 3, {1, 3, 2, 1}}},
        {"mean is F32",
         [](ggml_v2_context* c) -> Built {
             ggml_v2_tensor* a = tensor(c, GGML_V2_TYPE_F16, {4, 3, 2});
             // Same shape rule as sum_rows, but the F16 input does not carry over to the result
             // type.
             return {ggml_v2_mean(c, a), {a}};
         },
         {GGML_V2_OP_MEAN, GGML_V2_TYPE_F32, 3, {1, 3, 2, 1}}},
        {"repeat takes b's shape and a's type",
         [](ggml_v2_context* c) -> Built {
             ggml_v2_tensor* a = tensor(c, GGML_V2_TYPE_F16, {4});
             ggml_v2_tensor* b = f32(c, {8, 3});
             // 8 / 4 = 2 copies along the first dimension and 3 / 1 = 3 along the second. b
             // contributes its shape; its F32 type is ignored.
             return {ggml_v2_repeat(c, a, b), {a, b}};
         },
         {GGML_V2_OP_REPEAT, GGML_V2_TYPE_F16, 2, {8, 3, 1, 1}}},
        {"gelu in place",
         [](ggml_v2_context* c) -> Built {
             ggml_v2_tensor* a = f32(c, {4, 2});
             return {ggml_v2_gelu_inplace(c, a), {a}};
         },
         {GGML_V2_OP_GELU, GGML_V2_TYPE_F32, 2, {4, 2, 1, 1}}},
        {"silu_back",
         [](ggml_v2_context* c) -> Built {
             ggml_v2_tensor* a = f32(c, {4});
             ggml_v2_tensor* b = f32(c, {4});
             return {ggml_v2_silu_back(c, a, b), {a, b}};
         },
         {GGML_V2_OP_SILU_BACK, GGML_V2_TYPE_F32, 1, {4, 1, 1, 1}}},
        {"norm",
         [](ggml_v2_context* c) -> Built {
             ggml_v2_tensor* a = f32(c, {4, 2});
             return {ggml_v2_norm(c, a), {a}};
         },
         {GGML_V2_OP_NORM, GGML_V2_TYPE_F32, 2, {4, 2, 1, 1}}},
        {"rms_norm_back",
         [](ggml_v2_context* c) -> Built {
             ggml_v2_tensor* a = f32(c, {4, 2});
             ggml_v2_tensor* b = f32(c, {4, 2});
             return {ggml_v2_rms_norm_back(c, a, b), {a, b}};
         },
         {GGML_V2_OP_RMS_NORM_BACK, GGML_V2_TYPE_F32, 2, {4, 2, 1, 1}}},
        {"scale by a scalar",
         [](ggml_v2_context* c) -> Built {
             ggml_v2_tensor* a = f32(c, {4, 2});
             ggml_v2_tensor* b = f32(c, {1});
             return {ggml_v2_scale(c, a, b), {a, b}};
         },
         {GGML_V2_OP_SCALE, GGML_V2_TYPE_F32, 2, {4, 2, 1, 1}}},
        {"cont of a transposed tensor",
         [](ggml_v2_context* c) -> Built {
             // The transpose swaps the extents to {2, 4}, and cont has to keep that order rather
             // than go back to {4, 2}.
             ggml_v2_tensor* a = ggml_v2_transpose(c, f32(c, {4, 2}));
             return {ggml_v2_cont(c, a), {a}};
         },
         {GGML_V2_OP_CONT, GGML_V2_TYPE_F32, 2, {2, 4, 1, 1}}},
    };
    run_result_cases(cases);
}

// In-place forms return a view of a: its data and strides, nothing more.
TEST(V2ElementwiseOps, InPlaceIsAView) {
    // The context allocates data, since the test compares data pointers, which have to be real
    // ones.
    Context ctx(4096);
    // Transposing gives a strides that a fresh tensor would not have: nb[0] is 16 and nb[1] is 4,
    // where a contiguous {2, 4} tensor has 4 and 8. A view that recomputed its strides would
    // therefore fail the loop below.
    ggml_v2_tensor* a = ggml_v2_transpose(ctx, f32(ctx, {4, 2}));
    ggml_v2_tensor* r = ggml_v2_neg_inplace(ctx, a);
    EXPECT_EQ(r->data, a->data);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r->nb[i], a->nb[i]);
    ggml_v2_tensor* s = ggml_v2_neg(ctx, a);
    EXPECT_NE(s->data, a->data);
    EXPECT_TRUE(ggml_v2_is_contiguous(s)) << "a fresh tensor of a's shape";
}

TEST(V2ElementwiseOps, RepeatOfEqualShapesIsA) {
    Context ctx(kArenaSize, nullptr, true);
    ggml_v2_tensor* a = f32(ctx, {4, 3});
    // The F16 type shows that the shortcut compares shapes and not types.
    ggml_v2_tensor* b = tensor(ctx, GGML_V2_TYPE_F16, {4, 3});
    const size_t used = ggml_v2_used_mem(ctx);
    EXPECT_EQ(ggml_v2_repeat(ctx, a, b), a);
    EXPECT_EQ(ggml_v2_used_mem(ctx), used) << "nothing created";

    // with a gradient on a the node is needed for the backward pass
    ggml_v2_set_param(ctx, a);
    // Returning a here would leave no REPEAT node through which a gradient could flow back.
    ggml_v2_tensor* r = ggml_v2_repeat(ctx, a, b);
    EXPECT_NE(r, a);
    EXPECT_EQ(r->op, GGML_V2_OP_REPEAT);
    EXPECT_NE(r->grad, nullptr);
}

TEST(V2ElementwiseOpsDeath, Checks) {
    const DeathCase cases[] = {
        {"add of two shapes",
         [](ggml_v2_context* c) {
             // add does not broadcast: a single row of 4 against three rows is refused, although
             // repeat would accept that pair.
             ggml_v2_add(c, f32(c, {4, 3}), f32(c, {4}));
         },
         "ggml_v2_are_same_shape(a, b)"},
        {"mul in place of two shapes",
         [](ggml_v2_context* c) {
             // Both hold 12 elements, so a check on the element count alone would let this pass.
             ggml_v2_mul_inplace(c, f32(c, {4, 3}), f32(c, {3, 4}));
         },
         "ggml_v2_are_same_shape(a, b)"},
        {"add1 of a non-scalar",
         [](ggml_v2_context* c) { ggml_v2_add1(c, f32(c, {4}), f32(c, {2})); },
         "ggml_v2_is_scalar(b)"},
        {"scale of a transposed a",
         [](ggml_v2_context* c) {
             // After the transpose, neighbouring elements lie 16 bytes apart instead of 4, so the
             // rows are no longer packed.
             ggml_v2_scale(c, ggml_v2_transpose(c, f32(c, {4, 3})), f32(c, {1}));
         },
         "ggml_v2_is_padded_1d(a)"},
        {"repeat onto a shape that is no multiple",
         [](ggml_v2_context* c) { ggml_v2_repeat(c, f32(c, {3}), f32(c, {8})); },
         "ggml_v2_can_repeat(a, b)"},
        {"repeat of an empty a (no division by zero)",
         [](ggml_v2_context* c) { ggml_v2_repeat(c, f32(c, {0}), f32(c, {8})); },
         "ggml_v2_can_repeat(a, b)"},
        {"mean of a gradient tensor",
         [](ggml_v2_context* c) { ggml_v2_mean(c, param(c, f32(c, {4}))); }, "false"},
        {"norm of a gradient tensor",
         [](ggml_v2_context* c) { ggml_v2_norm(c, param(c, f32(c, {4}))); }, "false"},
    };
    run_death_cases(cases);
}

} // namespace
