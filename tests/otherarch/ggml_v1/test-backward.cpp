// Backward graphs of tensor library v1: the expression every gradient rule
// builds, the chain through several nodes, keep (new nodes or in-place
// views), the parameters' gradients in the result, and the refusals.
#include "v1-fixture.h"

#include <functional>
#include <map>

using namespace v1_test;

namespace {

using Names = std::map<std::string, ggml_v1_tensor*>;

// The expression that computes t, over the named tensors: "ADD(gx, MUL(x,
// gy))"; a one-element constant shows its value.
std::string describe(const ggml_v1_tensor* t, const Names& names) {
    // Names are looked up before the operation, so the recursion stops at a named tensor and the
    // text stays short. Without this, y would unfold into its own expression instead of showing as
    // y.
    for (const auto& [name, named] : names) {
        if (named == t) return name;
    }
    // Constants such as the 2 of SQR are unnamed one-element tensors; %g prints them as 2 or 0.5.
    // An unnamed tensor without sources and with more elements falls through and shows as its
    // operation name with empty parentheses.
    if (t->op == GGML_V1_OP_NONE && ggml_v1_nelements(t) == 1) {
        char value[32];
        snprintf(value, sizeof(value), "%g", ggml_v1_get_f32_1d(t, 0));
        return value;
    }
    std::string text = std::string(ggml_v1_op_name(t->op)) + "(";
    if (t->src0 != nullptr) text += describe(t->src0, names);
    if (t->src1 != nullptr) text += ", " + describe(t->src1, names);
    return text + ")";
}

// One row of the rule table. By convention x, a and b carry gradients, w is a constant, and the
// test adds y, gy and the starting gradients gx, ga and gb to the names itself.
struct RuleCase {
    const char* what;
    // Builds the forward result from named tensors (x, a, b are parameters).
    std::function<ggml_v1_tensor*(ggml_v1_context*, Names&)> build;
    // Operand name, and the expression its gradient becomes.
    std::vector<std::pair<std::string, std::string>> expect;
};

// Registers an operand while the forward expression is being written. The tensor has to become a
// parameter before an operation uses it, because the operation decides then whether its result
// gets a gradient. Two calls in one argument list may run in either order, which is harmless as
// each one adds only its own name.
ggml_v1_tensor* named(ggml_v1_context* ctx, Names& names, const std::string& name,
                      ggml_v1_tensor* t, bool is_param = true) {
    if (is_param) ggml_v1_set_param(ctx, t);
    names[name] = t;
    return t;
}

// The first operand of each outer ADD or SUB is the gradient held before, so contributions
// accumulate. For SQR with x = 3 and g = 1 the added part is (3 x 1) x 2 = 6, the derivative 2x.
const RuleCase kRules[] = {
    {"SQR accumulates 2 x g",
     [](ggml_v1_context* ctx, Names& n) { return ggml_v1_sqr(ctx, named(ctx, n, "x", f32(ctx, {4}))); },
     {{"x", "ADD(gx, MUL(MUL(x, gy), REPEAT(2, x)))"}}},
    {"SQRT accumulates (0.5 / y) g",
     [](ggml_v1_context* ctx, Names& n) { return ggml_v1_sqrt(ctx, named(ctx, n, "x", f32(ctx, {4}))); },
     {{"x", "ADD(gx, MUL(DIV(REPEAT(0.5, y), y), gy))"}}},
    {"RELU accumulates step(x) g",
     [](ggml_v1_context* ctx, Names& n) { return ggml_v1_relu(ctx, named(ctx, n, "x", f32(ctx, {4}))); },
     {{"x", "ADD(gx, MUL(STEP(x), gy))"}}},
    {"ABS accumulates sgn(x) g",
     [](ggml_v1_context* ctx, Names& n) { return ggml_v1_abs(ctx, named(ctx, n, "x", f32(ctx, {4}))); },
     {{"x", "ADD(gx, MUL(SGN(x), gy))"}}},
    {"NEG subtracts g",
     [](ggml_v1_context* ctx, Names& n) { return ggml_v1_neg(ctx, named(ctx, n, "x", f32(ctx, {4}))); },
     {{"x", "SUB(gx, gy)"}}},
    {"DUP passes g on",
     [](ggml_v1_context* ctx, Names& n) { return ggml_v1_dup(ctx, named(ctx, n, "x", f32(ctx, {4}))); },
     {{"x", "ADD(gx, gy)"}}},
    {"SGN and STEP pass nothing",
     [](ggml_v1_context* ctx, Names& n) {
         // Both functions are flat almost everywhere, so their derivative is taken as zero and x
         // keeps the very tensor it started with, not a new node that adds nothing.
         return ggml_v1_step(ctx, ggml_v1_sgn(ctx, named(ctx, n, "x", f32(ctx, {4}))));
     },
     {{"x", "gx"}}},
    {"SUM repeats g to the shape of x's gradient",
     [](ggml_v1_context* ctx, Names& n) { return ggml_v1_sum(ctx, named(ctx, n, "x", f32(ctx, {4, 3}))); },
     {{"x", "ADD(gx, REPEAT(gy, gx))"}}},
    {"REPEAT of one element sums g",
     [](ggml_v1_context* ctx, Names& n) {
         // w only lends its shape. The single element is spread over 12 places, so its gradient is
         // the sum of the 12 gradients there.
         return ggml_v1_repeat(ctx, named(ctx, n, "x", f32(ctx, {1})), named(ctx, n, "w", f32(ctx, {4, 3}), false));
     },
     {{"x", "ADD(gx, SUM(gy))"}}},
    {"ADD feeds both operands",
     [](ggml_v1_context* ctx, Names& n) {
         return ggml_v1_add(ctx, named(ctx, n, "a", f32(ctx, {4})), named(ctx, n, "b", f32(ctx, {4})));
     },
     {{"a", "ADD(ga, gy)"}, {"b", "ADD(gb, gy)"}}},
    {"SUB subtracts g from b",
     [](ggml_v1_context* ctx, Names& n) {
         return ggml_v1_sub(ctx, named(ctx, n, "a", f32(ctx, {4})), named(ctx, n, "b", f32(ctx, {4})));
     },
     {{"a", "ADD(ga, gy)"}, {"b", "SUB(gb, gy)"}}},
    {"MUL crosses the operands",
     [](ggml_v1_context* ctx, Names& n) {
         // The derivative by one factor is the other factor, hence b in the gradient of a and a in
         // that of b.
         return ggml_v1_mul(ctx, named(ctx, n, "a", f32(ctx, {4})), named(ctx, n, "b", f32(ctx, {4})));
     },
     {{"a", "ADD(ga, MUL(b, gy))"}, {"b", "ADD(gb, MUL(a, gy))"}}},
    {"DIV: g / b, and minus g y / b",
     [](ggml_v1_context* ctx, Names& n) {
         // The rule reuses the result y instead of squaring b. With a = 6, b = 2 and g = 1, y is 3
         // and b loses 1 x 3 / 2 = 1.5, the same as a / b^2 = 6 / 4.
         return ggml_v1_div(ctx, named(ctx, n, "a", f32(ctx, {4})), named(ctx, n, "b", f32(ctx, {4})));
     },
     {{"a", "ADD(ga, DIV(gy, b))"}, {"b", "SUB(gb, MUL(gy, DIV(y, b)))"}}},
    {"only operands with a gradient are touched",
     [](ggml_v1_context* ctx, Names& n) {
         return ggml_v1_mul(ctx, named(ctx, n, "a", f32(ctx, {4})), named(ctx, n, "w", f32(ctx, {4}), false));
     },
     {{"a", "ADD(ga, MUL(w, gy))"}}},
    {"MUL_MAT of a constant weight: the transposed weight times g",
     [](ggml_v1_context* ctx, Names& n) {
         // The shapes show why the transpose is needed: w of 4 x 3 and b of 4 x 2 give y of 3 x 2.
         // The transposed weight is 3 x 4, and its product with gy is 4 x 2 again, the shape of b.
         return ggml_v1_mul_mat(ctx, named(ctx, n, "w", f32(ctx, {4, 3}), false),
                                named(ctx, n, "b", f32(ctx, {4, 2})));
     },
     {{"b", "ADD(gb, MUL_MAT(TRANSPOSE(w), gy))"}}},
    {"the chain: a node's accumulated gradient feeds its operands",
     [](ggml_v1_context* ctx, Names& n) {
         ggml_v1_tensor* s = ggml_v1_sqr(ctx, named(ctx, n, "x", f32(ctx, {4})));
         // The gradient is saved under a name now because the backward pass replaces s->grad by
         // SUB(gs, gy). That new tensor stays unnamed, so it appears in full inside the gradient
         // of x.
         n["s"]  = s;
         n["gs"] = s->grad;
         return ggml_v1_neg(ctx, s);
     },
     {{"x", "ADD(gx, MUL(MUL(x, SUB(gs, gy)), REPEAT(2, x)))"}}},
};

TEST(V1Backward, RuleExpressions) {
    for (const RuleCase& r : kRules) {
        SCOPED_TRACE(r.what);
        Context ctx(kPoolSize);
        Names names;
        ggml_v1_tensor* y = r.build(ctx, names);
        names["y"]  = y;
        names["gy"] = y->grad;
        // The starting gradients have to be recorded before the backward build, which points each
        // grad field at the accumulated expression instead.
        for (const auto& e : r.expect) names["g" + e.first] = names[e.first]->grad;

        ggml_v1_cgraph gf = ggml_v1_build_forward(y);
        const ggml_v1_cgraph gb = ggml_v1_build_backward(ctx, &gf, false);

        for (const auto& [operand, expression] : r.expect) {
            // Read again after the build: this is now the accumulated gradient, while the entry
            // with the g prefix still names the one it began from.
            const ggml_v1_tensor* grad = names[operand]->grad;
            EXPECT_EQ(describe(grad, names), expression) << operand;
            bool in_gb = false;
            for (int i = 0; i < gb.n_nodes; ++i) in_gb = in_gb || gb.nodes[i] == grad;
            // The second half covers SGN and STEP, where the gradient never changed and so is no
            // computed node of gb.
            EXPECT_TRUE(in_gb || grad == names["g" + operand]) << "the parameter's gradient is in gb";
        }
        // With the forward nodes at the front, computing gb alone first produces the values that
        // the gradient rules read.
        for (int i = 0; i < gf.n_nodes; ++i) EXPECT_EQ(gb.nodes[i], gf.nodes[i]) << "gf first";
        // For rules without w this compares nullptr with nullptr; where w exists, the backward
        // pass must not have given it a gradient.
        EXPECT_EQ(names.count("w") ? names["w"]->grad : nullptr, nullptr);
    }
}

// keep false: each accumulation a new node with data of its own; keep true:
// gf's nodes get fresh gradients and every accumulation is a view of one.
TEST(V1Backward, KeepBuildsInPlaceOnDetachedGradients) {
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "keep" : "no keep");
        Context ctx(kPoolSize);
        ggml_v1_tensor* a = param(ctx, f32(ctx, {4}));
        ggml_v1_tensor* b = param(ctx, f32(ctx, {4}));
        ggml_v1_tensor* y = ggml_v1_sub(ctx, a, b);
        // Both pointers are taken before the backward build, as a->grad is replaced in either mode
        // and y->grad is detached when keep is true.
        ggml_v1_tensor* const ga = a->grad;
        ggml_v1_tensor* const gy = y->grad;

        ggml_v1_cgraph gf = ggml_v1_build_forward(y);
        // Parameters count as nodes, so the order is a, b, y. The indexes 0 and 2 into the
        // gradient arrays below depend on it.
        ASSERT_EQ(gf.n_nodes, 3);
        const ggml_v1_cgraph gb = ggml_v1_build_backward(ctx, &gf, keep);
        EXPECT_EQ(gb.grads[0], ga) << "the result keeps the gradients gf had";

        struct Expected {
            ggml_v1_tensor* operand;
            ggml_v1_op op;
        };
        // y = a - b adds gy to the gradient of a and subtracts it from that of b, so the two modes
        // are checked on both kinds of accumulation.
        for (const Expected& e : {Expected{a, GGML_V1_OP_ADD}, Expected{b, GGML_V1_OP_SUB}}) {
            const ggml_v1_tensor* grad = e.operand->grad;
            EXPECT_EQ(grad->op, e.op);
            if (keep) {
                ASSERT_NE(grad->src0, nullptr);
                // Sharing data with src0 means that computing the node overwrites the detached
                // gradient, and no second buffer is needed.
                EXPECT_EQ(grad->data, grad->src0->data) << "in place on the detached gradient";
                EXPECT_EQ(grad->grad, nullptr);
            } else {
                // Data that begins right behind the record belongs to the node itself, so the
                // gradient it started from is left unchanged.
                EXPECT_EQ((const char*)grad->data, (const char*)grad + sizeof(*grad));
            }
        }
        if (keep) {
            // Here gf.grads is changed as well: it holds the fresh tensors, while gb.grads[0]
            // above still holds ga. Accumulations must build on the fresh ones, or a run of gb
            // would overwrite the gradients that gf had.
            EXPECT_NE(gf.grads[0], ga) << "detached";
            EXPECT_EQ(a->grad->src0, gf.grads[0]);
            EXPECT_EQ(a->grad->src1, gf.grads[2]) << "y's fresh gradient";
            EXPECT_NE(gf.grads[2], gy);
        } else {
            EXPECT_EQ(a->grad->src0, ga);
            EXPECT_EQ(a->grad->src1, gy);
            EXPECT_EQ(gf.grads[0], ga);
        }
    }
}

// Parameters are expanded from the last node to the first.
TEST(V1Backward, ParameterGradientsEndTheGraph) {
    Context ctx(kPoolSize);
    ggml_v1_tensor* a = param(ctx, f32(ctx, {4}));
    ggml_v1_tensor* b = param(ctx, f32(ctx, {4}));
    // Each operand of MUL takes two nodes for its gradient, the product with the other operand and
    // the addition, which gives the counts below.
    ggml_v1_tensor* y = ggml_v1_mul(ctx, a, b);
    ggml_v1_tensor* const ga = a->grad;
    ggml_v1_tensor* const gb0 = b->grad;
    ggml_v1_tensor* const gy = y->grad;
    ggml_v1_cgraph gf = ggml_v1_build_forward(y);
    const ggml_v1_cgraph gb = ggml_v1_build_backward(ctx, &gf, false);
    // gf: a, b, y; then b's accumulation (MUL, ADD), then a's
    ASSERT_EQ(gb.n_nodes, 3 + 2 + 2);
    // Nodes 0 to 2 are the forward graph, 3 is the product for b and 4 its addition, 5 and 6 the
    // same for a. The sources of a node come before it, so the gradient itself is the last of each
    // pair.
    EXPECT_EQ(gb.nodes[4], b->grad);
    EXPECT_EQ(gb.nodes[6], a->grad);
    // the gradients the accumulations start from are plain tensors: leaves
    ASSERT_EQ(gb.n_leafs, 3);
    // Expanding the gradient of b visits its starting gradient first and then gy. The expansion
    // for a meets gy a second time and does not add it again, so only ga follows.
    EXPECT_EQ(gb.leafs[0], gb0);
    EXPECT_EQ(gb.leafs[1], gy);
    EXPECT_EQ(gb.leafs[2], ga);
}

TEST(V1BackwardDeathTest, Refusals) {
    const DeathCase cases[] = {
        {"an empty forward graph",
         [](ggml_v1_context*) {
             // The parentheses zero the graph, so n_nodes is 0. The check has to come before the
             // context is used, as that is null here, and since the call must not return, nothing
             // after it frees the graph.
             ggml_v1_cgraph* gf = new ggml_v1_cgraph();
             ggml_v1_build_backward(nullptr, gf, false);
         },
         "gf->n_nodes > 0"},
        {"GELU on the gradient path",
         [](ggml_v1_context* ctx) {
             // The parameter matters: it puts a gradient on the result of GELU, so the backward
             // walk has to look for a rule for it.
             ggml_v1_cgraph gf = ggml_v1_build_forward(ggml_v1_gelu(ctx, param(ctx, f32(ctx, {4}))));
             ggml_v1_build_backward(ctx, &gf, false);
         },
         "false"},
        {"MUL_MAT with a gradient on the weight",
         [](ggml_v1_context* ctx) {
             // The counterpart of the MUL_MAT rule in the table: there w is a constant and only b
             // gets a gradient, here the first operand is the parameter.
             ggml_v1_cgraph gf =
                 ggml_v1_build_forward(ggml_v1_mul_mat(ctx, param(ctx, f32(ctx, {4, 3})), f32(ctx, {4, 2})));
             ggml_v1_build_backward(ctx, &gf, false);
         },
         "false"},
        {"REPEAT of more than one element: the sum's shape differs",
         [](ggml_v1_context* ctx) {
             // SUM gives one element but the gradient of the source has two, so the refusal comes
             // from the shape check of the addition that would join them.
             ggml_v1_cgraph gf = ggml_v1_build_forward(ggml_v1_repeat(ctx, param(ctx, f32(ctx, {2})), f32(ctx, {4, 3})));
             ggml_v1_build_backward(ctx, &gf, false);
         },
         "ggml_v1_are_same_shape(a, b)"},
    };
    run_death_cases(cases);
}

} // namespace
