// Forward graphs of tensor library v2: order, shared tensors, nodes and
// leaves, trainable parameters, the limits and the reset of gradients.
#include "v2-fixture.h"

using namespace v2_test;

namespace {

// Builds forward graphs and checks the order in which tensors land in the node and leaf arrays.
// Two helpers copy those arrays into vectors so that a whole order is compared at once, by tensor
// address. The tests go from one build call, through repeated expansion of a caller's graph, to
// parameters with gradients, whose values a reset clears. The last test drives the builder past
// its array limits and into inputs that it must stop on.
std::vector<ggml_v2_tensor*> nodes_of(const ggml_v2_cgraph& g) {
    return std::vector<ggml_v2_tensor*>(g.nodes, g.nodes + g.n_nodes);
}

std::vector<ggml_v2_tensor*> leafs_of(const ggml_v2_cgraph& g) {
    return std::vector<ggml_v2_tensor*>(g.leafs, g.leafs + g.n_leafs);
}

TEST(V2Graph, PostOrderOfOperandsAndOptSlots) {
    Context ctx(kArenaSize, nullptr, true);
    ggml_v2_tensor* x = f32(ctx, {4});
    ggml_v2_tensor* w = f32(ctx, {4});
    ggml_v2_tensor* m = ggml_v2_mul(ctx, x, w);
    ggml_v2_tensor* s = ggml_v2_add(ctx, m, x);
    ggml_v2_tensor* r = ggml_v2_rope(ctx, s, 0, 4, 0); // a parameter tensor in src1

    // The walk starts at r and goes through s and m down to x and w, so m is stored before s and s
    // before r. The second use of x, as src1 of s, adds nothing.
    const ggml_v2_cgraph g = ggml_v2_build_forward(r);
    EXPECT_EQ(g.n_threads, 4);
    EXPECT_EQ(g.work_size, 0u);
    EXPECT_EQ(g.work, nullptr);
    EXPECT_EQ(nodes_of(g), (std::vector<ggml_v2_tensor*>{m, s, r}));
    EXPECT_EQ(leafs_of(g), (std::vector<ggml_v2_tensor*>{x, w, r->src1})) << "x once";
    for (int i = 0; i < g.n_nodes; ++i) EXPECT_EQ(g.grads[i], nullptr);

    ggml_v2_tensor* v      = f32(ctx, {4, 4});
    // v fills both src0 and src1 and is listed once; opt[1] is the tensor made for the masked
    // flag.
    ggml_v2_tensor* fa     = ggml_v2_flash_attn(ctx, v, v, f32(ctx, {4, 4}), true);
    const ggml_v2_cgraph h = ggml_v2_build_forward(fa);
    EXPECT_EQ(leafs_of(h), (std::vector<ggml_v2_tensor*>{v, fa->opt[0], fa->opt[1]}))
        << "src0, src1, then the opt slots";
}

TEST(V2Graph, ExpandingWithSeveralResults) {
    Context ctx(kArenaSize, nullptr, true);
    ggml_v2_tensor* x     = f32(ctx, {4});
    ggml_v2_tensor* cache = f32(ctx, {4});
    ggml_v2_tensor* k     = ggml_v2_cpy(ctx, ggml_v2_neg(ctx, x), cache);
    ggml_v2_tensor* out   = ggml_v2_sqr(ctx, x);

    std::unique_ptr<ggml_v2_cgraph> g = new_graph();
    // The neg operand has to come before the copy that reads it, and the next call appends out
    // behind k. x is shared by both results and stays a single leaf.
    ggml_v2_build_forward_expand(g.get(), k);
    ggml_v2_build_forward_expand(g.get(), out);
    ggml_v2_build_forward_expand(g.get(), out); // already held: nothing, no assertion
    ggml_v2_build_forward_expand(g.get(), x); // a leaf already held
    EXPECT_EQ(nodes_of(*g), (std::vector<ggml_v2_tensor*>{k->src0, k, out}));
    EXPECT_EQ(leafs_of(*g), (std::vector<ggml_v2_tensor*>{x, cache}));
    EXPECT_EQ(g->n_threads, 1) << "a caller's record keeps its own settings";
}

TEST(V2Graph, ParametersAreNodes) {
    // This context allocates data, because the gradients are written and read back below.
    Context ctx(kArenaSize);
    ggml_v2_tensor* x = param(ctx, f32(ctx, {3}));
    EXPECT_TRUE(x->is_param);
    ggml_v2_tensor* c         = f32(ctx, {3});
    const ggml_v2_cgraph lone = ggml_v2_build_forward(c);
    EXPECT_EQ(lone.n_nodes, 0) << "no operation, no gradient: a leaf";
    EXPECT_EQ(leafs_of(lone), std::vector<ggml_v2_tensor*>{c});

    ggml_v2_tensor* y      = ggml_v2_mul(ctx, x, c);
    const ggml_v2_cgraph g = ggml_v2_build_forward(y);
    // x has no operation, but its gradient puts it among the nodes, in front of y.
    EXPECT_EQ(nodes_of(g), (std::vector<ggml_v2_tensor*>{x, y}));
    EXPECT_EQ(g.grads[0], x->grad);
    EXPECT_EQ(g.grads[1], y->grad);

    ggml_v2_set_f32(x->grad, 3.0f);
    ggml_v2_set_f32(y->grad, 4.0f);
    // g is const, so a copy is reset; it points to the same tensors, and the zeros show up in
    // x->grad and y->grad.
    ggml_v2_cgraph copy = g;
    ggml_v2_graph_reset(&copy);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ggml_v2_get_f32_1d(x->grad, i), 0.0f);
        EXPECT_EQ(ggml_v2_get_f32_1d(y->grad, i), 0.0f);
    }
}

TEST(V2GraphDeath, Limits) {
    const DeathCase cases[] = {
        {"the 4097th node",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* t = f32(c, {1});
             // The <= makes one neg more than GGML_V2_MAX_NODES.
             for (int i = 0; i <= GGML_V2_MAX_NODES; ++i) t = ggml_v2_neg(c, t);
             ggml_v2_build_forward(t);
         },
         "cgraph->n_nodes < GGML_V2_MAX_NODES"},
        {"the 4097th leaf",
         [](ggml_v2_context* c) {
             std::unique_ptr<ggml_v2_cgraph> g = new_graph();
             for (int i = 0; i <= GGML_V2_MAX_NODES; ++i) {
                 ggml_v2_build_forward_expand(g.get(), f32(c, {1}));
             }
         },
         "cgraph->n_leafs < GGML_V2_MAX_NODES"},
        {"a tensor without operation whose operand is a node: the last node is not it",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* t = f32(c, {1});
             // The builder visits src0 first and stores the neg as a node; t itself has neither
             // operation nor gradient and becomes a leaf, so the last node is the neg.
             t->src0           = ggml_v2_neg(c, f32(c, {1}));
             ggml_v2_build_forward(t);
         },
         "cgraph->nodes[cgraph->n_nodes - 1] == tensor"},
        {"a second gradient for a parameter",
         [](ggml_v2_context* c) { ggml_v2_set_param(c, param(c, f32(c, {1}))); },
         "tensor->grad == NULL"},
    };
    run_death_cases(cases);
}

} // namespace
