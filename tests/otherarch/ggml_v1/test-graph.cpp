// Forward graphs of tensor library v1: node and leaf order, parameters,
// expanding twice, the capacity checks and the gradient reset.
#include "v1-fixture.h"

#include <memory>

using namespace v1_test;

namespace {

// make_unique value-initialises the struct, so its counts start at 0 and expanding can append at
// once. The heap spares the stack its large arrays.
std::unique_ptr<ggml_v1_cgraph> empty_graph() { return std::make_unique<ggml_v1_cgraph>(); }

// Covers which tensors count as nodes and in what order: operands come before their users, and a
// tensor without operation and gradient goes to the leaves.
TEST(V1Graph, PostOrderWithLeavesApart) {
    Context ctx(kPoolSize);
    ggml_v1_tensor* w = f32(ctx, {4, 3});          // a weight: a leaf
    ggml_v1_tensor* x = param(ctx, f32(ctx, {4})); // a parameter: a node
    ggml_v1_tensor* r = ggml_v1_repeat(ctx, x, w);
    ggml_v1_tensor* m = ggml_v1_mul(ctx, r, w);
    ggml_v1_tensor* s = ggml_v1_sum(ctx, m);

    // The graph comes back by value with threads and work buffer unset; these are left to whoever
    // runs it.
    const ggml_v1_cgraph g = ggml_v1_build_forward(s);
    EXPECT_EQ(g.n_threads, 0);
    EXPECT_EQ(g.work, nullptr);
    EXPECT_EQ(g.work_size, 0u);
    ASSERT_EQ(g.n_nodes, 4);
    // x has no operation, yet it stands first among the nodes because it tracks a gradient.
    const ggml_v1_tensor* nodes[] = {x, r, m, s};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(g.nodes[i], nodes[i]) << i;
        // grads runs parallel to nodes: the same index gives a node and its gradient.
        EXPECT_EQ(g.grads[i], nodes[i]->grad) << i;
        EXPECT_NE(g.grads[i], nullptr) << "every node here tracks a gradient";
    }
    ASSERT_EQ(g.n_leafs, 1);
    EXPECT_EQ(g.leafs[0], w) << "listed once though read twice";
}

TEST(V1Graph, OperandsInSlotOrder) {
    Context ctx(kPoolSize);
    ggml_v1_tensor* q = f32(ctx, {8, 4});
    ggml_v1_tensor* k = f32(ctx, {8, 6});
    ggml_v1_tensor* v = f32(ctx, {6, 8});
    ggml_v1_tensor* attn = ggml_v1_flash_attn(ctx, q, k, v, true);
    // attn is reached through both operands of the sum, yet must be listed once, which keeps the
    // count at four nodes.
    ggml_v1_tensor* y = ggml_v1_add(ctx, ggml_v1_neg(ctx, attn), ggml_v1_sqr(ctx, attn));

    const ggml_v1_cgraph g = ggml_v1_build_forward(y);
    ASSERT_EQ(g.n_leafs, 4);
    // The flag passed as true is stored as a tensor in the second opt slot, behind v, and so
    // appears as a fourth leaf.
    const ggml_v1_tensor* leafs[] = {q, k, v, attn->opt[1]};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(g.leafs[i], leafs[i]) << "src0, src1, then opt";
    ASSERT_EQ(g.n_nodes, 4);
    EXPECT_EQ(g.nodes[0], attn);
    EXPECT_EQ(g.nodes[1], y->src0);
    EXPECT_EQ(g.nodes[2], y->src1);
    EXPECT_EQ(g.nodes[3], y);
}

TEST(V1Graph, ExpandingAddsOnlyWhatIsNew) {
    Context ctx(kPoolSize);
    ggml_v1_tensor* a = f32(ctx, {4});
    ggml_v1_tensor* b = f32(ctx, {4});
    ggml_v1_tensor* c = ggml_v1_add(ctx, a, b);
    ggml_v1_tensor* d = ggml_v1_mul(ctx, c, b);

    auto g = empty_graph();
    g->n_threads = 3; // the caller's own settings stay
    // Pulls in c as a node and its operands a and b as leaves. The later call for d meets all
    // three again and adds d alone.
    ggml_v1_build_forward_expand(g.get(), c);
    EXPECT_EQ(g->n_nodes, 1);
    ggml_v1_build_forward_expand(g.get(), c);
    EXPECT_EQ(g->n_nodes, 1) << "nothing new the second time";
    EXPECT_EQ(g->n_leafs, 2);
    ggml_v1_build_forward_expand(g.get(), d);
    EXPECT_EQ(g->n_nodes, 2);
    EXPECT_EQ(g->nodes[1], d);
    EXPECT_EQ(g->n_leafs, 2);
    ggml_v1_build_forward_expand(g.get(), a);
    EXPECT_EQ(g->n_nodes, 2) << "a leaf adds no node";
    EXPECT_EQ(g->n_threads, 3);
}

TEST(V1Graph, GradientsRecordedWhenAdded) {
    Context ctx(kPoolSize);
    ggml_v1_tensor* x = param(ctx, f32(ctx, {4}));
    ggml_v1_tensor* y = ggml_v1_neg(ctx, x);
    const ggml_v1_cgraph g = ggml_v1_build_forward(y);
    // Saved first, since the next line puts another tensor in its place. The graph keeps its own
    // pointer and does not follow the change.
    ggml_v1_tensor* before = x->grad;
    x->grad = f32(ctx, {4});
    EXPECT_EQ(g.grads[0], before) << "the gradient at the time the node was added";
}

TEST(V1Graph, ResetZeroesEveryGradient) {
    Context ctx(kPoolSize);
    ggml_v1_tensor* x = param(ctx, f32(ctx, {4}));
    ggml_v1_tensor* w = f32(ctx, {4});
    ggml_v1_tensor* y = ggml_v1_mul(ctx, x, w);
    ggml_v1_cgraph g = ggml_v1_build_forward(y);
    // All three start at different nonzero values, so a zero afterwards can only come from the
    // reset, and the 5 of w shows that it works on gradients and not on values.
    ggml_v1_set_f32(x->grad, 3.0f);
    ggml_v1_set_f32(y->grad, 4.0f);
    ggml_v1_set_f32(w, 5.0f);
    ggml_v1_graph_reset(&g);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ggml_v1_get_f32_1d(x->grad, i), 0.0f);
        EXPECT_EQ(ggml_v1_get_f32_1d(y->grad, i), 0.0f);
        EXPECT_EQ(ggml_v1_get_f32_1d(w, i), 5.0f) << "leaves untouched";
    }
}

// In the first body a wrong count after 4096 nodes returns without dying, which fails the test;
// only the one node added afterwards can satisfy it. Each body runs in a child process, so the
// stop does not end the test program.
TEST(V1GraphDeathTest, Capacity) {
    // 4096 nodes fit; the 4097th stops the build
    EXPECT_DEATH(
        {
            Context ctx(kPoolSize);
            ggml_v1_tensor* t = f32(ctx, {1});
            for (int i = 0; i < GGML_V1_MAX_NODES; ++i) t = ggml_v1_neg(ctx, t);
            auto g = empty_graph();
            ggml_v1_build_forward_expand(g.get(), t);
            if (g->n_nodes != GGML_V1_MAX_NODES) return;
            ggml_v1_build_forward_expand(g.get(), ggml_v1_neg(ctx, t));
        },
        assert_regex("cgraph->n_nodes < GGML_V1_MAX_NODES"));
    // four fresh leaves per node: the 4097th leaf comes long before that
    EXPECT_DEATH(
        {
            Context ctx(kPoolSize);
            ggml_v1_tensor* t = f32(ctx, {1});
            for (int i = 0; i < GGML_V1_MAX_NODES / 4 + 1; ++i) {
                // The start tensor and four new leaves per call make 1 + 4 * 1024 = 4097 leaves by
                // the 1024th call, while the nodes are still far below their own limit.
                t = ggml_v1_flash_ff(ctx, t, f32(ctx, {1}), f32(ctx, {1}), f32(ctx, {1}), f32(ctx, {1}));
            }
            ggml_v1_build_forward(t);
        },
        assert_regex("cgraph->n_leafs < GGML_V1_MAX_NODES"));
}

// Making a tensor a parameter gives it a gradient of its own shape and demands that it has none
// yet. A second call would replace a gradient that graphs may already hold, so it stops instead.
TEST(V1GraphDeathTest, ParameterTwice) {
    Context ctx(kPoolSize);
    ggml_v1_tensor* x = param(ctx, f32(ctx, {4}));
    EXPECT_TRUE(x->is_param);
    EXPECT_EQ(x->grad->ne[0], 4);
    EXPECT_DEATH(ggml_v1_set_param(ctx, x), assert_regex("tensor->grad == NULL"));
}

} // namespace
