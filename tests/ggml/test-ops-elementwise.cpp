// Element-wise, unary, normalisation and reduction constructors: what each
// records, the in-place forms, and their checks.
#include "ops-fixture.h"

namespace {

using namespace ops_test;

// Each row pairs a builder with the node it must give. The builder returns the result and the
// operands it should have recorded, in order; the braces after it hold op code, type, n_dims, the
// four extents, the parameter words and the name. Extents a tensor doesn't use are written as 1.
// The builders only make nodes, so no arithmetic runs and operand values don't matter.
TEST(ElementwiseOps, Results) {
    const ResultCase cases[] = {
        {"dup copies type and shape, no name",
         [](ggml_context* ctx) -> Built {
             // a carries a name while the expected name is empty, so a dup that copied the name
             // along with type and shape would fail.
             ggml_tensor* a = tensor(ctx, GGML_TYPE_F16, {3, 4}, "a");
             return {ggml_dup(ctx, a), {a}};
         },
         {GGML_OP_DUP, GGML_TYPE_F16, 2, {3, 4, 1, 1}, {}, ""}},
        {"add repeats b's rows over a",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {64, 4, 3, 2});
             // Row lengths match, 64 = 64, and a's other extents are multiples of 1, so b's single
             // row serves all 4 * 3 * 2 = 24 rows of a. Neither operand tracks a gradient; with a
             // tracked a the same shapes are refused in Checks.
             ggml_tensor* b = f32(ctx, {64, 1, 1, 1});
             return {ggml_add(ctx, a, b), {a, b}};
         },
         {GGML_OP_ADD, GGML_TYPE_F32, 4, {64, 4, 3, 2}, {}, ""}},
        {"add_cast takes the given type and a's shape",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = tensor(ctx, GGML_TYPE_F16, {8, 2});
             ggml_tensor* b = f32(ctx, {8});
             return {ggml_add_cast(ctx, a, b, GGML_TYPE_F32), {a, b}};
         },
         {GGML_OP_ADD, GGML_TYPE_F32, 2, {8, 2, 1, 1}, {}, ""}},
        {"add_cast accepts a quantized a",
         [](ggml_context* ctx) -> Built {
             // A Q4_0 block holds 32 values, so a row of 64 is two whole blocks. A length that is
             // no multiple of 32 would stop when a is created, before add_cast is reached.
             ggml_tensor* a = tensor(ctx, GGML_TYPE_Q4_0, {64, 2});
             ggml_tensor* b = f32(ctx, {64, 2});
             return {ggml_add_cast(ctx, a, b, GGML_TYPE_Q4_0), {a, b}};
         },
         {GGML_OP_ADD, GGML_TYPE_Q4_0, 2, {64, 2, 1, 1}, {}, ""}},
        {"add1 adds a one-element b",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {5, 3});
             // One element is a precondition, not a case of row repetition: ggml_add would refuse
             // this b, because its row length 1 is not a's 5.
             ggml_tensor* b = f32(ctx, {1});
             return {ggml_add1(ctx, a, b), {a, b}};
         },
         {GGML_OP_ADD1, GGML_TYPE_F32, 2, {5, 3, 1, 1}, {}, ""}},
        {"sub of equal shapes",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {5, 3});
             // sub doesn't repeat rows, so b needs the full shape of a; a single row of b, which
             // add accepts, stops in Checks.
             ggml_tensor* b = f32(ctx, {5, 3});
             return {ggml_sub(ctx, a, b), {a, b}};
         },
         {GGML_OP_SUB, GGML_TYPE_F32, 2, {5, 3, 1, 1}, {}, ""}},
        {"mul repeats like add",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {6, 4});
             // b's two rows are used twice, as 4 % 2 = 0. With three rows in b the remainder would
             // be 1 and mul would refuse it.
             ggml_tensor* b = f32(ctx, {6, 2});
             return {ggml_mul(ctx, a, b), {a, b}};
         },
         {GGML_OP_MUL, GGML_TYPE_F32, 2, {6, 4, 1, 1}, {}, ""}},
        {"div of equal shapes",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {5});
             ggml_tensor* b = f32(ctx, {5});
             return {ggml_div(ctx, a, b), {a, b}};
         },
         {GGML_OP_DIV, GGML_TYPE_F32, 1, {5, 1, 1, 1}, {}, ""}},
        {"sqr",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {5, 2});
             return {ggml_sqr(ctx, a), {a}};
         },
         {GGML_OP_SQR, GGML_TYPE_F32, 2, {5, 2, 1, 1}, {}, ""}},
        {"sqrt in place is a view named after a",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {5, 2}, "x");
             return {ggml_sqrt_inplace(ctx, a), {a}};
         },
         {GGML_OP_SQRT, GGML_TYPE_F32, 2, {5, 2, 1, 1}, {}, "x (view)"}},
        {"log in place of an unnamed tensor: the empty name plus \" (view)\"",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {5});
             return {ggml_log_inplace(ctx, a), {a}};
         },
         {GGML_OP_LOG, GGML_TYPE_F32, 1, {5, 1, 1, 1}, {}, " (view)"}},
        {"sum is one element of a's type",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = tensor(ctx, GGML_TYPE_F16, {1000});
             return {ggml_sum(ctx, a), {a}};
         },
         {GGML_OP_SUM, GGML_TYPE_F16, 1, {1, 1, 1, 1}, {}, ""}},
        {"sum_rows keeps n_dims",
         [](ggml_context* ctx) -> Built {
             // Only extent 0 collapses, which leaves one sum for each of the 5 * 2 = 10 rows.
             ggml_tensor* a = f32(ctx, {7, 5, 2});
             return {ggml_sum_rows(ctx, a), {a}};
         },
         {GGML_OP_SUM_ROWS, GGML_TYPE_F32, 3, {1, 5, 2, 1}, {}, ""}},
        {"mean is F32 whatever a's type",
         [](ggml_context* ctx) -> Built {
             // The F16 operand is what makes the F32 result visible; with an F32 operand, a mean
             // that merely copied a's type would pass too.
             ggml_tensor* a = tensor(ctx, GGML_TYPE_F16, {7, 5});
             return {ggml_mean(ctx, a), {a}};
         },
         {GGML_OP_MEAN, GGML_TYPE_F32, 2, {1, 5, 1, 1}, {}, ""}},
        {"argmax gives one I32 per row, keeping n_dims",
         [](ggml_context* ctx) -> Built {
             // The row count moves into extent 0: 3 rows of 5 values give {3, 1}, whereas mean and
             // sum_rows leave the rows in extent 1. n_dims stays 2 although the second extent is
             // now 1.
             ggml_tensor* a = f32(ctx, {5, 3});
             return {ggml_argmax(ctx, a), {a}};
         },
         {GGML_OP_ARGMAX, GGML_TYPE_I32, 2, {3, 1, 1, 1}, {}, ""}},
        {"repeat takes b's shape; b is not an operand",
         [](ggml_context* ctx) -> Built {
             // a is tiled 4/2 = 2, 3/1 = 3 and 2/1 = 2 times. The type comes from a and n_dims
             // from b. Only b's shape is read, so b is missing from the operand list and a
             // gradient on b alone doesn't count.
             ggml_tensor* a = tensor(ctx, GGML_TYPE_F16, {2, 1});
             ggml_tensor* b = f32(ctx, {4, 3, 2});
             return {ggml_repeat(ctx, a, b), {a}};
         },
         {GGML_OP_REPEAT, GGML_TYPE_F16, 3, {4, 3, 2, 1}, {}, ""}},
        {"repeat of equal shapes still makes a node",
         [](ggml_context* ctx) -> Built {
             // repeat has no shortcut for equal shapes, unlike repeat_back, which can hand back
             // its operand.
             ggml_tensor* a = f32(ctx, {4, 3});
             ggml_tensor* b = f32(ctx, {4, 3});
             return {ggml_repeat(ctx, a, b), {a}};
         },
         {GGML_OP_REPEAT, GGML_TYPE_F32, 2, {4, 3, 1, 1}, {}, ""}},
        {"repeat_back sums down to b's shape",
         [](ggml_context* ctx) -> Built {
             // The multiples run the other way here: a's extents must divide by b's, 4 % 2 and 3 %
             // 1. Each of the two result elements gathers 2 * 3 = 6 elements of a.
             ggml_tensor* a = f32(ctx, {4, 3});
             ggml_tensor* b = f32(ctx, {2});
             return {ggml_repeat_back(ctx, a, b), {a}};
         },
         {GGML_OP_REPEAT_BACK, GGML_TYPE_F32, 1, {2, 1, 1, 1}, {}, ""}},
        {"concat joins dimension 2 and has 4 dimensions",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {4, 5, 2, 1});
             ggml_tensor* b = f32(ctx, {4, 5, 3, 1});
             return {ggml_concat(ctx, a, b), {a, b}};
         },
         {GGML_OP_CONCAT, GGML_TYPE_F32, 4, {4, 5, 5, 1}, {}, ""}},
        {"concat of 2-d operands still has 4 dimensions",
         [](ggml_context* ctx) -> Built {
             // Extents that aren't given count as 1, so the joined extent is 1 + 1 = 2. An n_dims
             // copied from a would be 2 and leave out the joined dimension.
             ggml_tensor* a = f32(ctx, {4, 5});
             ggml_tensor* b = f32(ctx, {4, 5});
             return {ggml_concat(ctx, a, b), {a, b}};
         },
         {GGML_OP_CONCAT, GGML_TYPE_F32, 4, {4, 5, 2, 1}, {}, ""}},
        {"silu_back: input then incoming gradient",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {6});
             ggml_tensor* b = f32(ctx, {6});
             return {ggml_silu_back(ctx, a, b), {a, b}};
         },
         {GGML_OP_SILU_BACK, GGML_TYPE_F32, 1, {6, 1, 1, 1}, {}, ""}},
        {"norm stores eps as a float word",
         [](ggml_context* ctx) -> Built {
             // eps is no tensor, so it goes into the parameter words and not the operand list.
             // Converted to an integer, 1e-5 would become 0.
             ggml_tensor* a = f32(ctx, {16, 2});
             return {ggml_norm(ctx, a, 1e-5f), {a}};
         },
         {GGML_OP_NORM, GGML_TYPE_F32, 2, {16, 2, 1, 1}, {f32_word(1e-5f)}, ""}},
        {"rms_norm in place",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {16, 2}, "h");
             return {ggml_rms_norm_inplace(ctx, a, 1e-6f), {a}};
         },
         {GGML_OP_RMS_NORM, GGML_TYPE_F32, 2, {16, 2, 1, 1}, {f32_word(1e-6f)}, "h (view)"}},
        {"rms_norm_back: input, incoming gradient, eps",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {16, 2});
             ggml_tensor* b = f32(ctx, {16, 2});
             return {ggml_rms_norm_back(ctx, a, b, 0.5f), {a, b}};
         },
         {GGML_OP_RMS_NORM_BACK, GGML_TYPE_F32, 2, {16, 2, 1, 1}, {f32_word(0.5f)}, ""}},
        {"group_norm stores the group count",
         [](ggml_context* ctx) -> Built {
             // Extent 2 equals the group count, so each group is one 8 x 8 plane. The count is
             // stored as a plain integer, unlike eps.
             ggml_tensor* a = f32(ctx, {8, 8, 32});
             return {ggml_group_norm(ctx, a, 32), {a}};
         },
         {GGML_OP_GROUP_NORM, GGML_TYPE_F32, 3, {8, 8, 32, 1}, {32}, ""}},
        {"scale by a one-element b",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {5, 3});
             ggml_tensor* b = f32(ctx, {1});
             return {ggml_scale(ctx, a, b), {a, b}};
         },
         {GGML_OP_SCALE, GGML_TYPE_F32, 2, {5, 3, 1, 1}, {}, ""}},
        {"clamp is always a view of a",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {5}, "logits");
             // The expected words pin the order of the bounds: the lower one in word 0, the upper
             // one in word 1.
             return {ggml_clamp(ctx, a, -1.0f, 2.5f), {a}};
         },
         {GGML_OP_CLAMP, GGML_TYPE_F32, 1, {5, 1, 1, 1}, {f32_word(-1.0f), f32_word(2.5f)},
          "logits (view)"}},
        {"unary stores the function in word 0",
         [](ggml_context* ctx) -> Built {
             // The op code is UNARY whichever function is asked for, so word 0 is what tells GELU
             // from the others.
             ggml_tensor* a = tensor(ctx, GGML_TYPE_F16, {5, 3});
             return {ggml_unary(ctx, a, GGML_UNARY_OP_GELU), {a}};
         },
         {GGML_OP_UNARY, GGML_TYPE_F16, 2, {5, 3, 1, 1}, {GGML_UNARY_OP_GELU}, ""}},
    };
    run_result_cases(cases);
}

// The same tracked a goes through both forms of each wrapper, so a difference in gradient or view
// source comes from the form alone. A wrapper that picked a neighbour's function would still give
// a UNARY node, which is why the stored code is compared for both.
TEST(ElementwiseOps, UnaryWrappersPickTheirFunction) {
    using Fn = ggml_tensor* (*)(ggml_context*, ggml_tensor*);
    struct Case {
        Fn out_of_place;
        Fn in_place;
        ggml_unary_op op;
    };
    const Case cases[] = {
        {ggml_abs, ggml_abs_inplace, GGML_UNARY_OP_ABS},
        {ggml_sgn, ggml_sgn_inplace, GGML_UNARY_OP_SGN},
        {ggml_neg, ggml_neg_inplace, GGML_UNARY_OP_NEG},
        {ggml_step, ggml_step_inplace, GGML_UNARY_OP_STEP},
        {ggml_tanh, ggml_tanh_inplace, GGML_UNARY_OP_TANH},
        {ggml_elu, ggml_elu_inplace, GGML_UNARY_OP_ELU},
        {ggml_relu, ggml_relu_inplace, GGML_UNARY_OP_RELU},
        {ggml_gelu, ggml_gelu_inplace, GGML_UNARY_OP_GELU},
        {ggml_gelu_quick, ggml_gelu_quick_inplace, GGML_UNARY_OP_GELU_QUICK},
        {ggml_silu, ggml_silu_inplace, GGML_UNARY_OP_SILU},
    };
    // All ten rows share this pool. It has to hold a and its gradient plus three records a row
    // (out, out's gradient, in): 2 + 10 * 3 = 32.
    hostlm_test::Context ctx(kPoolSize, nullptr, true);
    // The gradient has to be set before the loop, because a constructor decides on the result's
    // gradient when it makes the node.
    ggml_tensor* a = param(ctx, f32(ctx, {4}, "a"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        ggml_tensor* out = c.out_of_place(ctx, a);
        ggml_tensor* in = c.in_place(ctx, a);
        EXPECT_EQ(out->op, GGML_OP_UNARY);
        EXPECT_EQ(ggml_get_unary_op(out), c.op);
        EXPECT_EQ(ggml_get_unary_op(in), c.op);
        EXPECT_EQ(out->view_src, nullptr);
        EXPECT_NE(out->grad, nullptr) << "out of place: a's gradient counts";
        EXPECT_EQ(in->view_src, a);
        EXPECT_EQ(in->grad, nullptr) << "in place: never a gradient node";
        EXPECT_STREQ(in->name, "a (view)");
    }
}

// An in-place result shares a's data and strides; an out-of-place one gets
// fresh contiguous data of its own.
TEST(ElementwiseOps, InPlaceResultsShareData) {
    // Data pointers are compared below, so the tensors need real storage. Records made without
    // data would all have null pointers and EXPECT_NE would fail.
    hostlm_test::Context ctx(64 * 1024);
    // The base rows are 12 floats, 48 bytes. The view skips 16 bytes and takes 8 floats, 32 bytes,
    // so each of its rows ends exactly where the base row does. A stride of 48 for 32 bytes of
    // values makes a non-contiguous, which the checks below depend on.
    ggml_tensor* a = ggml_view_2d(ctx, f32(ctx, {12, 3}), 8, 3, 48, 16); // padded rows
    ggml_tensor* b = f32(ctx, {1});
    ggml_tensor* in = ggml_scale_inplace(ctx, a, b);
    EXPECT_EQ(in->data, a->data);
    // Strides rebuilt from the extents would give nb[1] = 8 * 4 = 32 instead of 48, and the result
    // would address the wrong rows of a.
    for (int i = 0; i < GGML_MAX_DIMS; ++i) EXPECT_EQ(in->nb[i], a->nb[i]);
    ggml_tensor* out = ggml_scale(ctx, a, b);
    EXPECT_NE(out->data, a->data);
    EXPECT_TRUE(ggml_is_contiguous(out));
}

TEST(ElementwiseOps, RepeatBackOfEqualShapeIsTheOperandItself) {
    hostlm_test::Context ctx(kPoolSize, nullptr, true);
    ggml_tensor* a = f32(ctx, {4, 3});
    ggml_tensor* b = f32(ctx, {4, 3});
    // Taken after both operands exist, so any growth is due to the repeat_back call itself.
    const size_t used = ggml_used_mem(ctx);
    EXPECT_EQ(ggml_repeat_back(ctx, a, b), a);
    EXPECT_EQ(ggml_used_mem(ctx), used) << "no record was made";

    // with a gradient the node is made, so the backward pass has one
    param(ctx, a);
    // The call is the same as above and only a's gradient differs. Code that uses repeat_back
    // can't assume that it gets a fresh node.
    ggml_tensor* r = ggml_repeat_back(ctx, a, b);
    EXPECT_NE(r, a);
    EXPECT_EQ(r->op, GGML_OP_REPEAT_BACK);
    EXPECT_NE(r->grad, nullptr);
}

TEST(ElementwiseOps, Checks) {
    // Each row gives a build that must stop and the text of the check that stops it; without the
    // text, a build that failed at some other check would pass. The rows expecting "false" have
    // valid shapes, such as {4, 2} for argmax, so they get as far as the refusal of a tracked
    // operand. In the repeat and repeat_back rows with {3} and {4} the remainder is 4 % 3 = 1.
    const DeathCase cases[] = {
        {"a gradient node of add needs equal shapes",
         [](ggml_context* ctx) {
             // Results accepts these shapes; tracking a is the only difference.
             ggml_add(ctx, param(ctx, f32(ctx, {64, 4, 3, 2})), f32(ctx, {64, 1, 1, 1}));
         },
         "ggml_are_same_shape(a, b)"},
        {"a gradient on b counts too",
         [](ggml_context* ctx) { ggml_mul(ctx, f32(ctx, {8, 2}), param(ctx, f32(ctx, {8}))); },
         "ggml_are_same_shape(a, b)"},
        {"b's rows must have a's length",
         [](ggml_context* ctx) { ggml_add(ctx, f32(ctx, {64, 4}), f32(ctx, {32})); },
         "ggml_can_repeat_rows(b, a)"},
        {"a zero extent of b is refused, not divided by",
         [](ggml_context* ctx) { ggml_add(ctx, f32(ctx, {64, 4}), f32(ctx, {64, 0})); },
         "ggml_can_repeat_rows(b, a)"},
        {"add_cast of an F32 a",
         [](ggml_context* ctx) { ggml_add_cast(ctx, f32(ctx, {8}), f32(ctx, {8}), GGML_TYPE_F16); },
         "ggml_is_quantized(a->type) || a->type == GGML_TYPE_F16"},
        {"add1 needs a one-element b",
         [](ggml_context* ctx) { ggml_add1(ctx, f32(ctx, {8}), f32(ctx, {2})); },
         "ggml_is_scalar(b)"},
        {"scale of a transposed view",
         [](ggml_context* ctx) {
             // Transposing {4, 3} swaps the strides 4 and 16, so neighbours in a row lie 16 bytes
             // apart, while padded-1d needs them packed.
             ggml_scale(ctx, ggml_transpose(ctx, f32(ctx, {4, 3})), f32(ctx, {1}));
         },
         "ggml_is_padded_1d(a)"},
        {"sub always needs equal shapes",
         [](ggml_context* ctx) { ggml_sub(ctx, f32(ctx, {8, 2}), f32(ctx, {8})); },
         "ggml_are_same_shape(a, b)"},
        {"div in place too",
         [](ggml_context* ctx) { ggml_div_inplace(ctx, f32(ctx, {8, 2}), f32(ctx, {8})); },
         "ggml_are_same_shape(a, b)"},
        {"argmax of a 3-d tensor",
         [](ggml_context* ctx) { ggml_argmax(ctx, f32(ctx, {5, 3, 2})); },
         "ggml_is_matrix(a)"},
        {"repeat needs b's extents to be multiples of a's",
         [](ggml_context* ctx) { ggml_repeat(ctx, f32(ctx, {3}), f32(ctx, {4})); },
         "ggml_can_repeat(a, b)"},
        {"repeat from an empty a is refused, not divided by",
         [](ggml_context* ctx) { ggml_repeat(ctx, f32(ctx, {0}), f32(ctx, {4})); },
         "ggml_can_repeat(a, b)"},
        {"repeat_back needs a's extents to be multiples of b's",
         [](ggml_context* ctx) { ggml_repeat_back(ctx, f32(ctx, {4}), f32(ctx, {3})); },
         "ggml_can_repeat(b, a)"},
        {"concat needs equal extents 0, 1 and 3",
         [](ggml_context* ctx) { ggml_concat(ctx, f32(ctx, {4, 5, 2}), f32(ctx, {4, 6, 2})); },
         "a->ne[0] == b->ne[0] && a->ne[1] == b->ne[1] && a->ne[3] == b->ne[3]"},
        {"mean has no backward rule",
         [](ggml_context* ctx) { ggml_mean(ctx, param(ctx, f32(ctx, {4}))); }, "false"},
        {"argmax has none either (after its shape check)",
         [](ggml_context* ctx) { ggml_argmax(ctx, param(ctx, f32(ctx, {4, 2}))); }, "false"},
        {"out-of-place norm",
         [](ggml_context* ctx) { ggml_norm(ctx, param(ctx, f32(ctx, {4})), 1e-5f); }, "false"},
        {"out-of-place group_norm",
         [](ggml_context* ctx) { ggml_group_norm(ctx, param(ctx, f32(ctx, {4})), 2); }, "false"},
        {"clamp",
         [](ggml_context* ctx) { ggml_clamp(ctx, param(ctx, f32(ctx, {4})), 0.0f, 1.0f); },
         "false"},
    };
    run_death_cases(cases);
}

} // namespace
