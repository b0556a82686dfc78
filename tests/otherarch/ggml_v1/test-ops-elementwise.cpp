// Element-wise, reduction, normalisation and scaling constructors of tensor
// library v1: result records, in-place views, gradient marking, checks.
#include "v1-fixture.h"

using namespace v1_test;

namespace {

// Each row pairs a lambda, which builds operands and calls one constructor, with the record the
// node must show: operation, type, n_dims, four extents and a gradient flag that is left out when
// no mark is expected. The lambda also hands back the operands the node must refer to and, for a
// view, the address its data must have. A row without an address expects the result to own its
// data. The rows only build nodes, so nothing here depends on tensor values.
TEST(V1ElementwiseOps, Results) {
    const ResultCase cases[] = {
        {"dup: own data, no gradient without one on a",
         [](ggml_v1_context* ctx) -> Built {
             ggml_v1_tensor* a = f32(ctx, {4, 3});
             return {ggml_v1_dup(ctx, a), {a}};
         },
         {GGML_V1_OP_DUP, GGML_V1_TYPE_F32, 2, {4, 3, 1, 1}}},
        {"dup of a parameter is marked",
         [](ggml_v1_context* ctx) -> Built {
             // A gradient on the operand is what marks the result. The operand and extents are
             // those of the row before, so the trailing true is the only difference between the
             // two expectations.
             ggml_v1_tensor* a = param(ctx, f32(ctx, {4, 3}));
             return {ggml_v1_dup(ctx, a), {a}};
         },
         {GGML_V1_OP_DUP, GGML_V1_TYPE_F32, 2, {4, 3, 1, 1}, true}},
        {"dup in place: a view of a, never marked",
         [](ggml_v1_context* ctx) -> Built {
             // Even with a parameter as operand the in-place form attaches no gradient. The third
             // element requires the result to start at a's own bytes.
             ggml_v1_tensor* a = param(ctx, f32(ctx, {4, 3}));
             return {ggml_v1_dup_inplace(ctx, a), {a}, a->data};
         },
         {GGML_V1_OP_DUP, GGML_V1_TYPE_F32, 2, {4, 3, 1, 1}}},
        {"add keeps a's type and shape",
         [](ggml_v1_context* ctx) -> Built {
             // F16 operands show that the type is carried over from the operand; with F32 a
             // constructor that hard-coded its result type would pass unnoticed.
             ggml_v1_tensor* a = tensor(ctx, GGML_V1_TYPE_F16, {4, 3, 2});
             ggml_v1_tensor* b = tensor(ctx, GGML_V1_TYPE_F16, {4, 3, 2});
             return {ggml_v1_add(ctx, a, b), {a, b}};
         },
         {GGML_V1_OP_ADD, GGML_V1_TYPE_F16, 3, {4, 3, 2, 1}}},
        {"sub marked by a gradient on b alone",
         [](ggml_v1_context* ctx) -> Built {
             // Only b carries a gradient, so a constructor that looked at its first operand alone
             // would leave the result unmarked and fail here.
             ggml_v1_tensor* a = f32(ctx, {5});
             ggml_v1_tensor* b = param(ctx, f32(ctx, {5}));
             return {ggml_v1_sub(ctx, a, b), {a, b}};
         },
         {GGML_V1_OP_SUB, GGML_V1_TYPE_F32, 1, {5, 1, 1, 1}, true}},
        {"mul in place: a view of a, not marked",
         [](ggml_v1_context* ctx) -> Built {
             // The gradient sits on a, the tensor that is overwritten, and the in-place result
             // must still come back unmarked.
             ggml_v1_tensor* a = param(ctx, f32(ctx, {5}));
             ggml_v1_tensor* b = f32(ctx, {5});
             return {ggml_v1_mul_inplace(ctx, a, b), {a, b}, a->data};
         },
         {GGML_V1_OP_MUL, GGML_V1_TYPE_F32, 1, {5, 1, 1, 1}}},
        {"div through its shared form",
         [](ggml_v1_context* ctx) -> Built {
             ggml_v1_tensor* a = f32(ctx, {2, 2});
             ggml_v1_tensor* b = f32(ctx, {2, 2});
             // The last argument selects in place. Passing true to the shared form must give the
             // same kind of view as the _inplace entry points do.
             return {ggml_v1_div_impl(ctx, a, b, true), {a, b}, a->data};
         },
         {GGML_V1_OP_DIV, GGML_V1_TYPE_F32, 2, {2, 2, 1, 1}}},
        {"sum: one element of a's type",
         [](ggml_v1_context* ctx) -> Built {
             // All twelve elements collapse into one, so n_dims drops from 2 to 1 while F16 is
             // kept. Compare mean below, which keeps n_dims and changes the type.
             ggml_v1_tensor* a = param(ctx, tensor(ctx, GGML_V1_TYPE_F16, {4, 3}));
             return {ggml_v1_sum(ctx, a), {a}};
         },
         {GGML_V1_OP_SUM, GGML_V1_TYPE_F16, 1, {1, 1, 1, 1}, true}},
        {"mean: one F32 value per row, a's n_dims",
         [](ggml_v1_context* ctx) -> Built {
             // Only the first extent is reduced: 4 x 3 x 2 becomes 1 x 3 x 2, six values. The
             // operand is F16 so that the fixed F32 result type is visible.
             ggml_v1_tensor* a = tensor(ctx, GGML_V1_TYPE_F16, {4, 3, 2});
             return {ggml_v1_mean(ctx, a), {a}};
         },
         {GGML_V1_OP_MEAN, GGML_V1_TYPE_F32, 3, {1, 3, 2, 1}}},
        {"repeat takes b's n_dims and extents and a's type",
         [](ggml_v1_context* ctx) -> Built {
             // The extents of b must be multiples of those of a: 6 is three times 2, and 3 is
             // three times the implied 1. The types differ on purpose, because the result has to
             // keep F16 from a and ignore F32 from b.
             ggml_v1_tensor* a = tensor(ctx, GGML_V1_TYPE_F16, {2});
             ggml_v1_tensor* b = f32(ctx, {6, 3});
             return {ggml_v1_repeat(ctx, a, b), {a, b}};
         },
         {GGML_V1_OP_REPEAT, GGML_V1_TYPE_F16, 2, {6, 3, 1, 1}}},
        {"repeat of equal shapes with a gradient makes a node",
         [](ggml_v1_context* ctx) -> Built {
             // With equal shapes repeat may hand back a itself, but not when a has a gradient: the
             // result then has to be a separate, marked node.
             ggml_v1_tensor* a = param(ctx, f32(ctx, {3, 2}));
             ggml_v1_tensor* b = f32(ctx, {3, 2});
             return {ggml_v1_repeat(ctx, a, b), {a, b}};
         },
         {GGML_V1_OP_REPEAT, GGML_V1_TYPE_F32, 2, {3, 2, 1, 1}, true}},
        {"norm: own data",
         [](ggml_v1_context* ctx) -> Built {
             ggml_v1_tensor* a = f32(ctx, {8, 2});
             return {ggml_v1_norm(ctx, a), {a}};
         },
         {GGML_V1_OP_NORM, GGML_V1_TYPE_F32, 2, {8, 2, 1, 1}}},
        {"norm in place accepts a gradient and attaches none",
         [](ggml_v1_context* ctx) -> Built {
             // The plain norm refuses a gradient, while the in-place form takes the same parameter
             // and returns an unmarked view.
             ggml_v1_tensor* a = param(ctx, f32(ctx, {8, 2}));
             return {ggml_v1_norm_inplace(ctx, a), {a}, a->data};
         },
         {GGML_V1_OP_NORM, GGML_V1_TYPE_F32, 2, {8, 2, 1, 1}}},
        {"scale is a view of a in its plain form too",
         [](ggml_v1_context* ctx) -> Built {
             ggml_v1_tensor* a = f32(ctx, {8, 2});
             // The factor is a one-element tensor and is recorded as the second operand, so it
             // appears in the operand list next to a.
             ggml_v1_tensor* b = ggml_v1_new_f32(ctx, 0.5f);
             return {ggml_v1_scale(ctx, a, b), {a, b}, a->data};
         },
         {GGML_V1_OP_SCALE, GGML_V1_TYPE_F32, 2, {8, 2, 1, 1}}},
        {"scale of rows spaced apart: padded_1d passes",
         [](ggml_v1_context* ctx) -> Built {
             ggml_v1_tensor* x = f32(ctx, {8, 3});
             // The view takes 4 of the 8 floats in each row: a row holds 16 bytes, but rows start
             // 32 bytes apart, leaving 16-byte gaps. Elements inside a row stay adjacent, which is
             // enough for scale. The byte offset is 0, so the result must point at the start of x.
             ggml_v1_tensor* a = ggml_v1_view_2d(ctx, x, 4, 3, 32, 0);
             ggml_v1_tensor* b = ggml_v1_new_f32(ctx, 2.0f);
             return {ggml_v1_scale_inplace(ctx, a, b), {a, b}, x->data};
         },
         {GGML_V1_OP_SCALE, GGML_V1_TYPE_F32, 2, {4, 3, 1, 1}}},
    };
    run_result_cases(cases);
}

// Equal shapes and no gradient: no node at all.
TEST(V1ElementwiseOps, RepeatOfEqualShapesIsA) {
    // The type of b differs from that of a and must not matter, since only the shapes are
    // compared. Memory use is read after both operands exist, so any growth would come from repeat
    // itself, and the pointer comparison proves that no copy is handed out.
    Context ctx(kPoolSize);
    ggml_v1_tensor* a = f32(ctx, {3, 2});
    ggml_v1_tensor* b = tensor(ctx, GGML_V1_TYPE_F16, {3, 2});
    const size_t used = ggml_v1_used_mem(ctx);
    EXPECT_EQ(ggml_v1_repeat(ctx, a, b), a);
    EXPECT_EQ(ggml_v1_used_mem(ctx), used);
}

// Every one-operand operation: own result marked by a, in place a view.
TEST(V1ElementwiseOps, OneOperandOperations) {
    using Plain   = ggml_v1_tensor* (*)(ggml_v1_context*, ggml_v1_tensor*);
    using Shared  = ggml_v1_tensor* (*)(ggml_v1_context*, ggml_v1_tensor*, bool);
    // Plain and in-place forms share one signature, so a swapped pair in the table would still
    // compile; the data and gradient checks below are what would catch it. A new operation of this
    // shape needs one row here.
    const struct {
        ggml_v1_op op;
        Plain plain;
        Plain inplace;
        Shared impl;
    } cases[] = {
        {GGML_V1_OP_SQR, ggml_v1_sqr, ggml_v1_sqr_inplace, ggml_v1_sqr_impl},
        {GGML_V1_OP_SQRT, ggml_v1_sqrt, ggml_v1_sqrt_inplace, ggml_v1_sqrt_impl},
        {GGML_V1_OP_ABS, ggml_v1_abs, ggml_v1_abs_inplace, ggml_v1_abs_impl},
        {GGML_V1_OP_SGN, ggml_v1_sgn, ggml_v1_sgn_inplace, ggml_v1_sgn_impl},
        {GGML_V1_OP_NEG, ggml_v1_neg, ggml_v1_neg_inplace, ggml_v1_neg_impl},
        {GGML_V1_OP_STEP, ggml_v1_step, ggml_v1_step_inplace, ggml_v1_step_impl},
        {GGML_V1_OP_RELU, ggml_v1_relu, ggml_v1_relu_inplace, ggml_v1_relu_impl},
        {GGML_V1_OP_GELU, ggml_v1_gelu, ggml_v1_gelu_inplace, ggml_v1_gelu_impl},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ggml_v1_op_name(c.op));
        Context ctx(kPoolSize);
        // x has a gradient and y has none. Both are reused across the five calls, which works
        // because constructing an in-place node changes no data.
        ggml_v1_tensor* x = param(ctx, f32(ctx, {4, 2}));
        ggml_v1_tensor* y = f32(ctx, {4, 2});
        // The two expectations differ only in the gradient flag. The second also serves the plain
        // form on y, where the result owns its data but has nothing to mark it.
        const Expect plain = {c.op, GGML_V1_TYPE_F32, 2, {4, 2, 1, 1}, true};
        const Expect view  = {c.op, GGML_V1_TYPE_F32, 2, {4, 2, 1, 1}, false};
        expect_node({c.plain(ctx, x), {x}}, plain);
        expect_node({c.impl(ctx, x, false), {x}}, plain);
        expect_node({c.plain(ctx, y), {y}}, view);
        // In place on the parameter x: the view must be unmarked although the plain form on the
        // same x is marked.
        expect_node({c.inplace(ctx, x), {x}, x->data}, view);
        expect_node({c.impl(ctx, y, true), {y}, y->data}, view);
    }
}

TEST(V1ElementwiseOpsDeathTest, Checks) {
    // Each row breaks one condition and names the condition text that must appear when the process
    // dies. For repeat, 2 x 3 onto 4 x 4 passes in the first dimension and fails in the second, as
    // 4 is not a multiple of 3. An empty a would make that test divide by zero, so it has to be
    // turned down before the remainder is taken.
    const DeathCase cases[] = {
        {"add of different shapes",
         [](ggml_v1_context* ctx) { ggml_v1_add(ctx, f32(ctx, {4, 3}), f32(ctx, {3, 4})); },
         "ggml_v1_are_same_shape(a, b)"},
        {"div in place of different shapes",
         [](ggml_v1_context* ctx) { ggml_v1_div_inplace(ctx, f32(ctx, {4}), f32(ctx, {4, 2})); },
         "ggml_v1_are_same_shape(a, b)"},
        {"repeat onto a shape that is no multiple",
         [](ggml_v1_context* ctx) { ggml_v1_repeat(ctx, f32(ctx, {2, 3}), f32(ctx, {4, 4})); },
         "ggml_v1_can_repeat(a, b)"},
        {"repeat of an empty a (no division by zero)",
         [](ggml_v1_context* ctx) { ggml_v1_repeat(ctx, f32(ctx, {0}), f32(ctx, {4})); },
         "ggml_v1_can_repeat(a, b)"},
        {"scale by a vector",
         [](ggml_v1_context* ctx) { ggml_v1_scale(ctx, f32(ctx, {4}), f32(ctx, {2})); },
         "ggml_v1_is_scalar(b)"},
        {"scale of a transposed matrix: nb[0] is not the element size",
         [](ggml_v1_context* ctx) {
             // Transposing a 4 x 3 F32 matrix puts the old row stride first, so nb[0] is 16
             // instead of 4. Contrast the spaced rows accepted by scale above, where nb[0] is
             // still 4.
             ggml_v1_scale(ctx, ggml_v1_transpose(ctx, f32(ctx, {4, 3})), ggml_v1_new_f32(ctx, 2));
         },
         "ggml_v1_is_padded_1d(a)"},
    };
    run_death_cases(cases);
}

} // namespace
