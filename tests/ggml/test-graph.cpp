// Forward graphs: build order, leaves and nodes, naming, deduplication,
// expansion, the visited set, limits, graphs in a pool, reset and lookup.
#include "ops-fixture.h"

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ops_test;

// A graph record of the caller's own, cleared as the runtimes clear theirs.
std::unique_ptr<ggml_cgraph> cleared_graph() {
    // The record is over 600 KB, so it lives on the heap. Plain new leaves its fields unset, and
    // the clearing is what makes the counts zero and the visited set empty; stray values there
    // would pass for members.
    std::unique_ptr<ggml_cgraph> g(new ggml_cgraph);
    std::memset(g.get(), 0, sizeof(ggml_cgraph));
    return g;
}

std::vector<ggml_tensor*> nodes_of(const ggml_cgraph& g) {
    // Entries beyond the count are not part of the graph. The copy holds pointers, so comparing
    // two lists checks both the identity and the order of the tensors.
    return std::vector<ggml_tensor*>(g.nodes, g.nodes + g.n_nodes);
}

std::vector<ggml_tensor*> leafs_of(const ggml_cgraph& g) {
    return std::vector<ggml_tensor*>(g.leafs, g.leafs + g.n_leafs);
}

using Tensors = std::vector<ggml_tensor*>;

TEST(Graph, RecordSizes) {
    // Callers may allocate this record themselves, as cleared_graph does, so its exact size
    // matters to them. The numbers assume 8-byte pointers.
    EXPECT_EQ(sizeof(ggml_cgraph), 655416u);
    EXPECT_EQ(GGML_GRAPH_SIZE, 655416u);
    // In a pool the 655416 bytes are rounded up to 655424, a multiple of 16, and the object header
    // adds 32, which gives 655456.
    EXPECT_EQ(ggml_graph_overhead(), 655456u);
    EXPECT_EQ(offsetof(ggml_cgraph, nodes), 8u);
    // Three pointer arrays of GGML_MAX_NODES entries lie between the first 8 bytes and the visited
    // set.
    EXPECT_EQ(offsetof(ggml_cgraph, visited_hash_table), 8u + 3 * 8 * GGML_MAX_NODES);
}

TEST(Graph, SumOfTwoLeaves) {
    // The last argument makes a pool whose tensors have no data. Building a graph follows source
    // pointers and reads no values.
    hostlm_test::Context ctx(kPoolSize, nullptr, true);
    ggml_tensor* a = f32(ctx, {4});
    ggml_tensor* b = f32(ctx, {4});
    ggml_tensor* c = ggml_add(ctx, a, b);
    auto g = cleared_graph();
    ggml_build_forward_expand(g.get(), c);

    EXPECT_EQ(leafs_of(*g), (Tensors{a, b}));
    EXPECT_EQ(nodes_of(*g), (Tensors{c}));
    EXPECT_EQ(g->grads[0], nullptr);
    // Unnamed tensors are named by their position, and leaves and nodes are counted separately, so
    // leaf_0 and node_0 can both exist.
    EXPECT_STREQ(a->name, "leaf_0");
    EXPECT_STREQ(b->name, "leaf_1");
    EXPECT_STREQ(c->name, "node_0");
    EXPECT_TRUE(ggml_hash_contains(g->visited_hash_table, a));
    EXPECT_TRUE(ggml_hash_contains(g->visited_hash_table, c));
}

TEST(Graph, RightToLeftVisitsTheLastSourceFirst) {
    hostlm_test::Context ctx(kPoolSize, nullptr, true);
    ggml_tensor* a = f32(ctx, {4}, "a");
    ggml_tensor* b = f32(ctx, {4}, "b");
    ggml_tensor* pa = ggml_sqr(ctx, a);
    ggml_tensor* pb = ggml_sqr(ctx, b);
    ggml_tensor* c = ggml_add(ctx, pa, pb);
    auto g = cleared_graph();
    // The order has to be set after the clearing, which would wipe it, and before the expansion
    // that reads it. Left at zero, the visit goes from left to right, as in the test above.
    g->order = GGML_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT;
    ggml_build_forward_expand(g.get(), c);
    EXPECT_EQ(leafs_of(*g), (Tensors{b, a}));
    // From c the visit enters pb first and reaches b, then pa and a. Only the order of the sources
    // is turned round: c still follows both of them.
    EXPECT_EQ(nodes_of(*g), (Tensors{pb, pa, c}));
    EXPECT_STREQ(pb->name, "node_0") << "names follow the visit";
    EXPECT_STREQ(a->name, "a") << "named tensors keep their names";
}

// Post-order: each node after all of its sources, shared ones once.
TEST(Graph, SharedSourcesAreAddedOnce) {
    hostlm_test::Context ctx(kPoolSize, nullptr, true);
    ggml_tensor* a = f32(ctx, {4});
    ggml_tensor* b = f32(ctx, {4});
    ggml_tensor* c = ggml_add(ctx, a, b);
    // c is reached three times, twice as a source of d and once through the square. The first
    // visit adds it and the later ones find it in the visited set.
    ggml_tensor* d = ggml_mul(ctx, c, c);
    ggml_tensor* e = ggml_sub(ctx, d, ggml_sqr(ctx, c));
    ggml_cgraph g = ggml_build_forward(e);
    ASSERT_EQ(g.n_nodes, 4);
    EXPECT_EQ(g.nodes[0], c);
    EXPECT_EQ(g.nodes[1], d);
    // The square has no variable of its own, so it is reached through its user.
    EXPECT_EQ(g.nodes[2], e->src[1]);
    EXPECT_EQ(g.nodes[3], e) << "the result is the last node";
    EXPECT_EQ(leafs_of(g), (Tensors{a, b}));
}

TEST(Graph, ExpandingAddsOnlyWhatIsNew) {
    hostlm_test::Context ctx(kPoolSize, nullptr, true);
    ggml_tensor* a = f32(ctx, {4});
    ggml_tensor* x = ggml_sqr(ctx, a);
    ggml_tensor* w = f32(ctx, {4});
    ggml_tensor* y = ggml_mul(ctx, x, w);
    auto g = cleared_graph();
    ggml_build_forward_expand(g.get(), x);
    EXPECT_EQ(nodes_of(*g), (Tensors{x}));
    // x is already in the visited set, so the visit stops there and appends only w and y. Earlier
    // entries keep their places.
    ggml_build_forward_expand(g.get(), y);
    EXPECT_EQ(nodes_of(*g), (Tensors{x, y}));
    EXPECT_EQ(leafs_of(*g), (Tensors{a, w}));
    ggml_build_forward_expand(g.get(), y);
    ggml_build_forward_expand(g.get(), x);
    EXPECT_EQ(g->n_nodes, 2) << "nothing twice";
    EXPECT_EQ(g->n_leafs, 2);
}

TEST(Graph, ExpandingFromALeafAddsALeafOnly) {
    hostlm_test::Context ctx(kPoolSize, nullptr, true);
    ggml_tensor* a = f32(ctx, {4}, "input");
    auto g = cleared_graph();
    ggml_build_forward_expand(g.get(), a);
    // With neither an operation nor a gradient, the tensor counts as a leaf even when it is the
    // requested result.
    EXPECT_EQ(g->n_nodes, 0);
    EXPECT_EQ(leafs_of(*g), (Tensors{a}));
}

// A parameter with a gradient and no operation is a node; grads records the
// gradient each node had when it was added.
TEST(Graph, ParametersAreNodes) {
    hostlm_test::Context ctx(kPoolSize, nullptr, true);
    ggml_tensor* w = param(ctx, f32(ctx, {4}, "w"));
    ggml_tensor* x = f32(ctx, {4}, "x");
    ggml_tensor* y = ggml_mul(ctx, w, x);
    ggml_cgraph g = ggml_build_forward(y);
    EXPECT_EQ(nodes_of(g), (Tensors{w, y}));
    EXPECT_EQ(leafs_of(g), (Tensors{x}));
    // grads runs parallel to nodes: entry i is the gradient of node i. y has one because its
    // source w does.
    EXPECT_EQ(g.grads[0], w->grad);
    EXPECT_EQ(g.grads[1], y->grad);
    EXPECT_NE(g.grads[1], nullptr);
    // w keeps its own name but still takes index 0, so the first generated name is node_1.
    EXPECT_STREQ(y->name, "node_1");
}

TEST(Graph, BuildForwardStartsAfresh) {
    hostlm_test::Context ctx(kPoolSize, nullptr, true);
    ggml_tensor* x = ggml_sqr(ctx, f32(ctx, {4}));
    // This graph is placed in the context's pool, so the caller does not free it, and the pool
    // must have room for it.
    ggml_cgraph* g = ggml_build_forward_ctx(ctx, x);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(nodes_of(*g), (Tensors{x}));
    EXPECT_EQ(g->order, GGML_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT);
    EXPECT_EQ(g->perf_runs, 0);

    ggml_tensor* y = ggml_sqr(ctx, f32(ctx, {4}));
    ggml_cgraph gy = ggml_build_forward(y);
    // The second call returns a separate record, so nothing from the graph of x shows up in it.
    EXPECT_EQ(nodes_of(gy), (Tensors{y}));
}

TEST(Graph, GetTensorFindsLeavesBeforeNodes) {
    hostlm_test::Context ctx(kPoolSize, nullptr, true);
    ggml_tensor* a = f32(ctx, {4}, "out");
    ggml_tensor* b = f32(ctx, {4}, "b");
    ggml_tensor* c = ggml_set_name(ggml_add(ctx, b, b), "out");
    // c is the first source of d, so it enters the graph before a does. The lookup of the shared
    // name below still yields a, which shows that leaves are searched first whatever the build
    // order.
    ggml_tensor* d = ggml_set_name(ggml_add(ctx, c, a), "d");
    ggml_cgraph g = ggml_build_forward(d);
    EXPECT_EQ(ggml_graph_get_tensor(&g, "out"), a) << "the leaf, though the node came first";
    EXPECT_EQ(ggml_graph_get_tensor(&g, "d"), d);
    EXPECT_EQ(ggml_graph_get_tensor(&g, "b"), b);
    EXPECT_EQ(ggml_graph_get_tensor(&g, "ou"), nullptr) << "exact names only";
    EXPECT_EQ(ggml_graph_get_tensor(&g, "missing"), nullptr);
}

TEST(Graph, ResetZeroesRecordedGradients) {
    // This pool does allocate data, since the gradients are written and read back here.
    hostlm_test::Context ctx(64 * 1024);
    ggml_tensor* w = param(ctx, f32(ctx, {4}));
    ggml_tensor* y = ggml_sqr(ctx, w);
    ggml_cgraph g = ggml_build_forward(y);
    ggml_set_f32(w->grad, 3.0f);
    ggml_set_f32(y->grad, 5.0f);
    ggml_tensor* loose = ggml_dup_tensor(ctx, w); // not recorded in the graph
    ggml_set_f32(loose, 7.0f);
    // The reset works from the gradients recorded in the graph. Those of w and y are among them;
    // loose only has the shape of w and must keep its 7.
    ggml_graph_reset(&g);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ggml_get_f32_1d(w->grad, i), 0.0f);
        EXPECT_EQ(ggml_get_f32_1d(y->grad, i), 0.0f);
        EXPECT_EQ(ggml_get_f32_1d(loose, i), 7.0f);
    }
}

TEST(Graph, GraphsInAPool) {
    {
        hostlm_test::Context ctx(ggml_graph_overhead());
        ggml_cgraph* g = ggml_new_graph(ctx);
        ASSERT_NE(g, nullptr) << "a pool of exactly the overhead holds one graph";
        EXPECT_EQ(ggml_used_mem(ctx), ggml_graph_overhead());
        EXPECT_EQ(g->n_nodes, 0);
        // The last slot is checked because it shows that the clearing reached the end of the
        // table.
        EXPECT_EQ(g->visited_hash_table[GGML_GRAPH_HASHTABLE_SIZE - 1], nullptr);
        EXPECT_EQ(ggml_get_first_tensor(ctx), nullptr) << "walks skip graphs";
    }
    {
        // The message can look contradictory, since 655440 available is more than 655424 needed.
        // The needed figure leaves out the 32 bytes of the object header: with them it is 655456,
        // 16 more than the pool has.
        hostlm_test::Context ctx(ggml_graph_overhead() - 16);
        testing::internal::CaptureStdout();
        ggml_cgraph* g = ggml_new_graph(ctx);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(g, nullptr);
        EXPECT_EQ(out,
                  "ggml_new_object: not enough space in the context's memory pool (needed 655424, "
                  "available 655440)\n");
    }
    {
        // The leaf takes its overhead first, which leaves the graph 16 bytes short.
        hostlm_test::Context ctx(ggml_graph_overhead() + ggml_tensor_overhead() - 16, nullptr,
                                 true);
        ggml_tensor* a = f32(ctx, {4});
        testing::internal::CaptureStdout();
        ggml_cgraph* g = ggml_build_forward_ctx(ctx, a);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(g, nullptr) << "no room left for the graph";
        // An expansion would have named the leaf leaf_0, so the empty name shows that the failure
        // came before it.
        EXPECT_STREQ(a->name, "") << "nothing was built";
    }
}

// ---------------------------------------------------------------------------
// The visited set

TEST(VisitedSet, InsertFindAndProbe) {
    std::vector<ggml_tensor*> table(GGML_GRAPH_HASHTABLE_SIZE, nullptr);
    // two addresses with the same home slot: the second probes to the next one
    auto* t1 = reinterpret_cast<ggml_tensor*>(uintptr_t(16) * GGML_GRAPH_HASHTABLE_SIZE + 32);
    // The home slot is the address modulo the table size, so both addresses, a multiple of the
    // size plus 32, land on slot 32. The pointers are made up and serve as keys; they must not be
    // dereferenced.
    auto* t2 = reinterpret_cast<ggml_tensor*>(uintptr_t(32) * GGML_GRAPH_HASHTABLE_SIZE + 32);
    // The return value tells whether the tensor was already present: false for a first insertion,
    // true for a repeat.
    EXPECT_FALSE(ggml_hash_insert(table.data(), t1));
    EXPECT_TRUE(ggml_hash_insert(table.data(), t1));
    // The lookup meets t1 in slot 32, moves on to slot 33 and stops at the empty slot there.
    EXPECT_FALSE(ggml_hash_contains(table.data(), t2));
    EXPECT_FALSE(ggml_hash_insert(table.data(), t2));
    EXPECT_EQ(table[32], t1);
    EXPECT_EQ(table[33], t2);
    EXPECT_TRUE(ggml_hash_contains(table.data(), t2));

    // the probe wraps from the last slot to slot 0
    auto* last = reinterpret_cast<ggml_tensor*>(uintptr_t(GGML_GRAPH_HASHTABLE_SIZE) * 2 - 1);
    // Twice and three times the size, less 1, both leave the remainder size - 1, which is the last
    // slot.
    auto* wrap = reinterpret_cast<ggml_tensor*>(uintptr_t(GGML_GRAPH_HASHTABLE_SIZE) * 3 - 1);
    EXPECT_FALSE(ggml_hash_insert(table.data(), last));
    EXPECT_FALSE(ggml_hash_insert(table.data(), wrap));
    EXPECT_EQ(table[GGML_GRAPH_HASHTABLE_SIZE - 1], last);
    EXPECT_EQ(table[0], wrap);
}

TEST(VisitedSet, FullSetStops) {
    std::vector<ggml_tensor*> table(GGML_GRAPH_HASHTABLE_SIZE, nullptr);
    // Counting starts at 1 because a null pointer marks an empty slot. The keys are distinct, so
    // as many insertions as there are slots fill the table completely.
    for (uintptr_t i = 1; i <= GGML_GRAPH_HASHTABLE_SIZE; ++i) {
        ASSERT_FALSE(ggml_hash_insert(table.data(), reinterpret_cast<ggml_tensor*>(i * 16)));
    }
    // a member is still found in a full set; a newcomer has no slot
    EXPECT_TRUE(ggml_hash_insert(table.data(), reinterpret_cast<ggml_tensor*>(uintptr_t(48))));
    // Address 8 is not a multiple of 16 and so was not inserted. The probe goes round the full
    // table and returns the table size, which is no valid slot; 48 above is the key with i = 3.
    EXPECT_EQ(ggml_hash_find(table.data(), reinterpret_cast<ggml_tensor*>(uintptr_t(8))),
              size_t(GGML_GRAPH_HASHTABLE_SIZE));
    EXPECT_FALSE(ggml_hash_contains(table.data(), reinterpret_cast<ggml_tensor*>(uintptr_t(8))));
    // Insertion has no way to report a full table and stops on an assertion. The death test runs
    // it in a child process, so the test program itself goes on.
    EXPECT_DEATH(ggml_hash_insert(table.data(), reinterpret_cast<ggml_tensor*>(uintptr_t(8))),
                 hostlm_test::assert_regex("i < GGML_GRAPH_HASHTABLE_SIZE"));
}

// ---------------------------------------------------------------------------
// Limits

TEST(GraphLimits, NodesAndLeaves) {
    // The spare room covers the starting leaf and the one node too many, so the graph's limit is
    // reached before the pool runs out.
    const size_t pool = (GGML_MAX_NODES + 8) * ggml_tensor_overhead();
    {
        // a chain of exactly GGML_MAX_NODES nodes fits
        hostlm_test::Context ctx(pool, nullptr, true);
        ggml_tensor* t = f32(ctx, {1});
        // The starting leaf does not count towards the node limit, so the chain has GGML_MAX_NODES
        // negations on top of it.
        for (int i = 0; i < GGML_MAX_NODES; ++i) t = ggml_neg(ctx, t);
        auto g = cleared_graph();
        ggml_build_forward_expand(g.get(), t);
        EXPECT_EQ(g->n_nodes, GGML_MAX_NODES);
        EXPECT_EQ(g->nodes[GGML_MAX_NODES - 1], t);
    }
    // One more negation than above must trip the assertion. The expected text names the node
    // count, so a stop for another reason, such as a full pool, would not pass.
    EXPECT_DEATH(
        {
            hostlm_test::Context ctx(pool, nullptr, true);
            ggml_tensor* t = f32(ctx, {1});
            for (int i = 0; i < GGML_MAX_NODES + 1; ++i) t = ggml_neg(ctx, t);
            auto g = cleared_graph();
            ggml_build_forward_expand(g.get(), t);
        },
        hostlm_test::assert_regex("cgraph->n_nodes < GGML_MAX_NODES"));
    EXPECT_DEATH(
        {
            hostlm_test::Context ctx(pool, nullptr, true);
            auto g = cleared_graph();
            for (int i = 0; i < GGML_MAX_NODES + 1; ++i) {
                // Each pass adds a new leaf and no node, so the separate leaf limit is what stops
                // the last pass.
                ggml_build_forward_expand(g.get(), f32(ctx, {1}));
            }
        },
        hostlm_test::assert_regex("cgraph->n_leafs < GGML_MAX_NODES"));
}

} // namespace
