// Backward graphs of tensor library v2: the expressions the gradient rules
// build, what keep changes, the graph's layout, and the checks.
#include "v2-fixture.h"

using namespace v2_test;

namespace {

// Operands of a rule row: x is the trainable input whose gradient is
// checked, s a trainable scalar, the rest constants.
struct Inputs {
    ggml_v2_context* ctx;
    // Made with param() before forward runs, so it already has a gradient tensor when the
    // expression is built on it.
    ggml_v2_tensor* x;
};

struct RuleCase {
    const char* what;
    std::initializer_list<int64_t> x_shape;
    // A plain function pointer, so the lambdas in the table capture nothing; whatever a row needs
    // must come through Inputs or be created in its context.
    ggml_v2_tensor* (*forward)(const Inputs& in);
    bool contributes; // false where the rule adds nothing (sgn, step)
};

// Every operation with a rule gives x a gradient expression of x's shape;
// building it runs the rule's own checks and shape arithmetic.
TEST(V2Backward, EveryRuleBuilds) {
    // In the "both sides" rows the second operand is a parameter too, so the rule's branch for it
    // also runs, although only x's gradient is checked afterwards.
    const RuleCase cases[] = {
        {"dup", {4}, [](const Inputs& i) { return ggml_v2_dup(i.ctx, i.x); }, true},
        {"add",
         {4},
         [](const Inputs& i) { return ggml_v2_add(i.ctx, i.x, f32(i.ctx, {4})); },
         true},
        {"add1, both sides",
         {4},
         [](const Inputs& i) { return ggml_v2_add1(i.ctx, i.x, param(i.ctx, f32(i.ctx, {1}))); },
         true},
        {"acc, both sides",
         {10},
         [](const Inputs& i) {
             // The arguments are three byte strides and a byte offset. Offset 8 is two floats, so
             // the three added values land on elements 2 to 4 of x.
             return ggml_v2_acc(i.ctx, i.x, param(i.ctx, f32(i.ctx, {3})), 40, 40, 40, 8);
         },
         true},
        {"acc into the second operand",
         {3},
         [](const Inputs& i) {
             // Here x is the added region and the ten-element target a constant, so the gradient
             // must be cut back to x's three elements. Offset 4 starts the region at element 1,
             // and 8 is the byte length of a row of two floats.
             return ggml_v2_acc(i.ctx, f32(i.ctx, {2, 5}), i.x, 8, 40, 40, 4);
         },
         true},
        {"sub, the subtrahend",
         {4},
         [](const Inputs& i) { return ggml_v2_sub(i.ctx, f32(i.ctx, {4}), i.x); },
         true},
        {"mul",
         {4},
         [](const Inputs& i) { return ggml_v2_mul(i.ctx, i.x, f32(i.ctx, {4})); },
         true},
        {"div, both sides",
         {4},
         [](const Inputs& i) { return ggml_v2_div(i.ctx, i.x, param(i.ctx, f32(i.ctx, {4}))); },
         true},
        {"sqr", {4}, [](const Inputs& i) { return ggml_v2_sqr(i.ctx, i.x); }, true},
        {"sqrt", {4}, [](const Inputs& i) { return ggml_v2_sqrt(i.ctx, i.x); }, true},
        {"log", {4}, [](const Inputs& i) { return ggml_v2_log(i.ctx, i.x); }, true},
        {"sum_rows", {4, 3}, [](const Inputs& i) { return ggml_v2_sum_rows(i.ctx, i.x); }, true},
        {"repeat of a vector over a matrix",
         {4},
         [](const Inputs& i) {
             // The vector of 4 is laid twice along each row of 8 and over 3 rows, so its gradient
             // has to fold 24 values back into 4.
             return ggml_v2_repeat(i.ctx, i.x, f32(i.ctx, {8, 3}));
         },
         true},
        {"repeat of a matrix",
         {2, 3},
         [](const Inputs& i) {
             // Three copies across and two down: the 36 gradient values fold back into 2 x 3.
             return ggml_v2_repeat(i.ctx, i.x, f32(i.ctx, {6, 6}));
         },
         true},
        {"abs", {4}, [](const Inputs& i) { return ggml_v2_abs(i.ctx, i.x); }, true},
        {"sgn", {4}, [](const Inputs& i) { return ggml_v2_sgn(i.ctx, i.x); }, false},
        {"neg", {4}, [](const Inputs& i) { return ggml_v2_neg(i.ctx, i.x); }, true},
        {"step", {4}, [](const Inputs& i) { return ggml_v2_step(i.ctx, i.x); }, false},
        {"relu", {4}, [](const Inputs& i) { return ggml_v2_relu(i.ctx, i.x); }, true},
        {"silu", {4}, [](const Inputs& i) { return ggml_v2_silu(i.ctx, i.x); }, true},
        {"rms_norm", {4, 2}, [](const Inputs& i) { return ggml_v2_rms_norm(i.ctx, i.x); }, true},
        {"mul_mat, both sides",
         {4, 3},
         [](const Inputs& i) {
             // Both operands share the first extent, 4, and the product is 3 x 2. The two
             // gradients have different shapes, so each operand needs its own expression.
             return ggml_v2_mul_mat(i.ctx, i.x, param(i.ctx, f32(i.ctx, {4, 2})));
         },
         true},
        {"mul_mat, the second operand",
         {4, 2},
         [](const Inputs& i) {
             return ggml_v2_mul_mat(i.ctx, f32(i.ctx, {4, 3}), i.x);
         },
         true},
        {"scale, both sides",
         {4},
         [](const Inputs& i) { return ggml_v2_scale(i.ctx, i.x, param(i.ctx, f32(i.ctx, {1}))); },
         true},
        {"set, both sides",
         {10},
         [](const Inputs& i) {
             // The byte offset 8 puts the three values over elements 2 to 4 of x.
             return ggml_v2_set_1d(i.ctx, i.x, param(i.ctx, f32(i.ctx, {3})), 8);
         },
         true},
        {"cpy",
         {4},
         [](const Inputs& i) { return ggml_v2_cpy(i.ctx, i.x, f32(i.ctx, {4})); },
         true},
        {"cont of a transpose",
         {4, 3},
         [](const Inputs& i) { return ggml_v2_cont(i.ctx, ggml_v2_transpose(i.ctx, i.x)); },
         true},
        {"reshape",
         {12},
         [](const Inputs& i) { return ggml_v2_reshape_2d(i.ctx, i.x, 4, 3); },
         true},
        {"view",
         {16},
         [](const Inputs& i) { return ggml_v2_view_2d(i.ctx, i.x, 2, 3, 16, 4); },
         true},
        {"permute",
         {2, 3, 4},
         [](const Inputs& i) { return ggml_v2_permute(i.ctx, i.x, 1, 2, 0, 3); },
         true},
        {"get_rows",
         {4, 5},
         [](const Inputs& i) {
             // The row indices are never filled in. That is enough here because the graph is built
             // but not computed.
             return ggml_v2_get_rows(i.ctx, i.x, tensor(i.ctx, GGML_V2_TYPE_I32, {3}));
         },
         true},
        {"diag_mask_inf",
         {4, 4},
         [](const Inputs& i) { return ggml_v2_diag_mask_inf(i.ctx, i.x, 1); },
         true},
        {"diag_mask_zero in place",
         {4, 4},
         [](const Inputs& i) { return ggml_v2_diag_mask_zero_inplace(i.ctx, i.x, 0); },
         true},
        {"soft_max", {5, 3, 2}, [](const Inputs& i) { return ggml_v2_soft_max(i.ctx, i.x); }, true},
        {"rope",
         {8, 2, 3},
         [](const Inputs& i) { return ggml_v2_rope(i.ctx, i.x, 2, 8, 0); },
         true},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new context for each row keeps one row's tensors out of the next. The third argument
        // turns data allocation off, so the arena holds records and not the operands' values.
        Context ctx(kArenaSize, nullptr, true);
        ggml_v2_tensor* x             = param(ctx, tensor(ctx, GGML_V2_TYPE_F32, c.x_shape));
        // Remembered now because the backward build replaces x->grad when a rule contributes; the
        // old pointer is what tells the two outcomes apart below.
        ggml_v2_tensor* const initial = x->grad;
        // The sum turns a result of whatever shape into the scalar that the gradient starts from.
        ggml_v2_tensor* f             = ggml_v2_sum(ctx, c.forward({ctx, x}));
        ggml_v2_cgraph gf             = ggml_v2_build_forward(f);
        const ggml_v2_cgraph gb       = ggml_v2_build_backward(ctx, &gf, false);

        ASSERT_NE(x->grad, nullptr);
        EXPECT_TRUE(ggml_v2_are_same_shape(x->grad, x));
        // A contribution is a new node put in place of the initial gradient, so comparing pointers
        // is enough. For sgn and step the pointer must stay the same.
        EXPECT_EQ(x->grad != initial, c.contributes);
        // An untouched initial gradient is no operation and adds no node, so for sgn and step the
        // graph still ends in f. In the rows with two parameters it is x's gradient, not the other
        // one's, that comes last.
        EXPECT_EQ(gb.nodes[gb.n_nodes - 1], c.contributes ? x->grad : f)
            << "the parameter's gradient ends the graph";
        // The backward graph begins with the forward nodes in the same order, so computing it
        // alone also computes f.
        for (int i = 0; i < gf.n_nodes; ++i) EXPECT_EQ(gb.nodes[i], gf.nodes[i]) << i;
    }
}

// f = sum(x * x): SUM hands the scalar gradient to every element of the
// product, MUL adds x times it, once per operand: 2·x·df.
TEST(V2Backward, SumOfSquaresExpression) {
    Context ctx(kArenaSize, nullptr, true);
    ggml_v2_tensor* x       = param(ctx, f32(ctx, {3}));
    // This and m0 are taken before the backward build, which overwrites both grad fields; the
    // expressions are then checked to start from these tensors.
    ggml_v2_tensor* g0      = x->grad;
    ggml_v2_tensor* m       = ggml_v2_mul(ctx, x, x);
    ggml_v2_tensor* m0      = m->grad;
    ggml_v2_tensor* f       = ggml_v2_sum(ctx, m);
    ggml_v2_cgraph gf       = ggml_v2_build_forward(f);
    const ggml_v2_cgraph gb = ggml_v2_build_backward(ctx, &gf, false);

    ggml_v2_tensor* dm = m->grad;
    EXPECT_EQ(dm->op, GGML_V2_OP_ADD1);
    // The scalar is added to the product's initial gradient, which stands for zero once the graph
    // is reset. The output's own gradient stays a plain tensor for the caller to set.
    EXPECT_EQ(dm->src0, m0);
    EXPECT_EQ(dm->src1, f->grad);

    ggml_v2_tensor* dx = x->grad;
    ASSERT_EQ(dx->op, GGML_V2_OP_ADD);
    // Two contributions nest as (g0 + x·dm) + x·dm, so the inner ADD holds the initial gradient
    // and the first term, and the outer one the second term.
    ASSERT_EQ(dx->src0->op, GGML_V2_OP_ADD);
    EXPECT_EQ(dx->src0->src0, g0);
    // Both operands of the product are x, so the two terms have the same form. Losing one would
    // give x·df, half the gradient.
    for (ggml_v2_tensor* term : {dx->src0->src1, dx->src1}) {
        EXPECT_EQ(term->op, GGML_V2_OP_MUL);
        EXPECT_EQ(term->src0, x);
        EXPECT_EQ(term->src1, dm);
    }
    EXPECT_EQ(gb.nodes[gb.n_nodes - 1], dx);
    // A parameter has a gradient, so it counts as a node even though no operation makes it.
    EXPECT_EQ(gf.n_nodes, 3) << "x, x·x and the sum";
}

// The same expression computed: the gradient of sum(x * x) is 2x.
TEST(V2Backward, SumOfSquaresGradientIsTwiceX) {
    // Unlike the expression tests, this context allocates data, since the values are really
    // computed.
    Context ctx(1 << 20);
    ggml_v2_tensor* x = param(ctx, f32(ctx, {5}));
    const float xs[5] = {1, -2, 0.5f, 3, 0};
    memcpy(x->data, xs, sizeof(xs));
    ggml_v2_tensor* f = ggml_v2_sum(ctx, ggml_v2_mul(ctx, x, x));
    // A graph structure takes nearly 100 kB, and this test keeps both of its graphs on the heap.
    std::unique_ptr<ggml_v2_cgraph> gf = new_graph();
    ggml_v2_build_forward_expand(gf.get(), f);
    std::unique_ptr<ggml_v2_cgraph> gb(new ggml_v2_cgraph(ggml_v2_build_backward(ctx, gf.get(), false)));
    gb->n_threads = 3;
    // Zeroes the gradients listed in gf, which the accumulation starts from. It must come before
    // the seed below, or it would wipe it.
    ggml_v2_graph_reset(gf.get());
    // The seed df/df = 1; every other gradient is scaled by it.
    ggml_v2_set_f32(f->grad, 1.0f);
    ggml_v2_graph_compute(ctx, gb.get());
    // The sum is 14.25. All inputs and squares are exact in binary floating point, so exact
    // comparison holds even with the work split over three threads.
    EXPECT_EQ(ggml_v2_get_f32_1d(f, 0), 1 + 4 + 0.25f + 9);
    for (int i = 0; i < 5; ++i) {
        // For example -2 gives -4 and 0.5 gives 1; the last element checks that zero stays zero.
        EXPECT_EQ(ggml_v2_get_f32_1d(x->grad, i), 2 * xs[i]) << i;
    }
}

// relu(x): the gradient passes where step(x) is 1.
TEST(V2Backward, ReluExpression) {
    Context ctx(kArenaSize, nullptr, true);
    ggml_v2_tensor* x = param(ctx, f32(ctx, {3}));
    ggml_v2_tensor* r = ggml_v2_relu(ctx, x);
    ggml_v2_cgraph gf = ggml_v2_build_forward(ggml_v2_sum(ctx, r));
    ggml_v2_build_backward(ctx, &gf, false);
    // The gradient is the initial tensor plus one contribution, and the contribution is the second
    // operand of that addition.
    ggml_v2_tensor* term = x->grad->src1;
    ASSERT_EQ(term->op, GGML_V2_OP_MUL);
    EXPECT_EQ(term->src0->op, GGML_V2_OP_STEP);
    EXPECT_EQ(term->src0->src0, x);
    EXPECT_EQ(term->src1, r->grad);
}

// With keep, gf's gradients are fresh tensors that the accumulation writes
// into in place; the returned graph still lists the earlier ones.
TEST(V2Backward, KeepGivesTheForwardGraphFreshGradients) {
    // Data is allocated here although nothing is computed: without it every data pointer would be
    // null and the in-place check at the end would prove nothing.
    Context ctx(kArenaSize);
    ggml_v2_tensor* x = param(ctx, f32(ctx, {3}));
    ggml_v2_tensor* f = ggml_v2_sum(ctx, ggml_v2_mul(ctx, x, f32(ctx, {3})));
    ggml_v2_cgraph gf = ggml_v2_build_forward(f);
    // A copy of the pointers, because the backward build with keep writes new ones into gf.grads.
    const std::vector<ggml_v2_tensor*> old(gf.grads, gf.grads + gf.n_nodes);
    const ggml_v2_cgraph gb = ggml_v2_build_backward(ctx, &gf, true);

    for (int i = 0; i < gf.n_nodes; ++i) {
        SCOPED_TRACE(i);
        // Holds for each node because the constant factor, which has no gradient, is not among the
        // nodes.
        ASSERT_NE(old[i], nullptr);
        EXPECT_NE(gf.grads[i], old[i]) << "fresh";
        EXPECT_EQ(gf.grads[i]->op, GGML_V2_OP_NONE);
        // The returned graph was copied from gf before the replacement, so the two graphs disagree
        // on gradients from here on.
        EXPECT_EQ(gb.grads[i], old[i]) << "the copy made before";
    }
    ASSERT_EQ(gf.nodes[0], x);
    EXPECT_EQ(x->grad->op, GGML_V2_OP_ADD);
    // The ADD is a separate record from gf.grads[0] but shares its memory, so the accumulated
    // result can be read through either one.
    EXPECT_EQ(x->grad->data, gf.grads[0]->data) << "accumulated in place";
    EXPECT_EQ(x->grad->grad, nullptr) << "in place: no gradient of its own";
}

// A view of an F16 tensor whose gradient is F32: the byte layout moves to
// the gradient's element size.
TEST(V2Backward, ViewOfAnotherElementSize) {
    Context ctx(kArenaSize, nullptr, true);
    ggml_v2_tensor* a = tensor(ctx, GGML_V2_TYPE_F16, {8});
    // Set by hand to get a gradient whose elements are 4 bytes while the tensor's are 2.
    a->grad           = f32(ctx, {8});
    // Two elements from byte 6, which is element 3 of the F16 data.
    ggml_v2_tensor* v = ggml_v2_view_1d(ctx, a, 2, 6);
    v->grad           = f32(ctx, {2}); // ACC takes F32 values only
    ggml_v2_cgraph gf = ggml_v2_build_forward(v);
    ggml_v2_build_backward(ctx, &gf, false);
    ASSERT_EQ(a->grad->op, GGML_V2_OP_ACC);
    // The row stride of 2 elements goes from 4 bytes to 8, and the offset from 6 bytes to 6 / 2 *
    // 4 = 12. The last word is 0 because the ACC is not in place. These words can be read even
    // though the context allocates no tensor data.
    EXPECT_EQ(words(a->grad->opt[0]), (std::vector<int32_t>{8, 8, 8, 12, 0}));
}

TEST(V2BackwardDeath, Checks) {
    // Each row gives a name, the code that must abort, and the text of the check expected to stop
    // it.
    const DeathCase cases[] = {
        {"an empty graph",
         [](ggml_v2_context* c) {
             // A tensor with neither operation nor gradient is a leaf, so the graph has no nodes.
             ggml_v2_cgraph gf = ggml_v2_build_forward(f32(c, {1}));
             ggml_v2_build_backward(c, &gf, false);
         },
         "gf->n_nodes > 0"},
        {"a GELU on the gradient path",
         [](ggml_v2_context* c) {
             // GELU has no gradient rule, so the forward graph builds and the backward build
             // stops.
             ggml_v2_cgraph gf =
                 ggml_v2_build_forward(ggml_v2_sum(c, ggml_v2_gelu(c, param(c, f32(c, {4})))));
             ggml_v2_build_backward(c, &gf, false);
         },
         "false"},
        {"a repeat of three dimensions",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* x = param(c, f32(c, {2, 2, 2}));
             // The forward repeat accepts three dimensions; it is the gradient rule that takes
             // only vectors and matrices.
             ggml_v2_cgraph gf = ggml_v2_build_forward(ggml_v2_repeat(c, x, f32(c, {4, 2, 2})));
             ggml_v2_build_backward(c, &gf, false);
         },
         "src0->n_dims == 1 || src0->n_dims == 2"},
        {"a view at an odd byte of an F16 tensor with an F32 gradient",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* a = tensor(c, GGML_V2_TYPE_F16, {8});
             a->grad           = f32(c, {8});
             // Byte 3 lies inside the second F16 element (3 % 2 = 1), so no F32 offset corresponds
             // to it.
             ggml_v2_cgraph gf = ggml_v2_build_forward(ggml_v2_view_1d(c, a, 2, 3));
             ggml_v2_build_backward(c, &gf, false);
         },
         "offset % n0 == 0"},
        {"a set whose region tensor lost an element",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* s = ggml_v2_set_1d(c, param(c, f32(c, {8})), f32(c, {2}), 0);
             // The tensor holds the strides, the offset and the in-place flag, five words in all.
             // Shrinking it after creation makes the rule's count check fail before the words are
             // used.
             s->opt[0]->ne[0]  = 4;
             ggml_v2_cgraph gf = ggml_v2_build_forward(s);
             ggml_v2_build_backward(c, &gf, false);
         },
         "ggml_v2_nelements(tensor->opt[0]) == 5"},
    };
    run_death_cases(cases);
}

} // namespace
