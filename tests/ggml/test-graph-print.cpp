// The graph listing and the Graphviz file: fixed lines, node and leaf
// labels, gradients drawn inside their nodes, edge styles, and a file that
// cannot be written.
#include "ops-fixture.h"
#include "support/dot-file.h"

using namespace hostlm_test;
using ops_test::f32;
using ops_test::param;

namespace {

// The line with each "%7.3f" of a NaN ("   -nan" or "    nan") taken out.
std::string without_nan(std::string line) {
    // NaN prints with a sign on some C libraries and without one on others, so both spellings are
    // tried. Both patterns include the blank after the number: "cpu =   0.000 /     nan ms"
    // becomes "cpu =   0.000 / ms", which is the form the tests expect.
    for (const char* nan : {"   -nan ", "    nan "}) {
        // The search starts again from the front after an erase. It ends because each pass
        // shortens the line.
        for (size_t at; (at = line.find(nan)) != std::string::npos;) line.erase(at, strlen(nan));
    }
    return line;
}

std::string printed(const ggml_cgraph* graph) {
    testing::internal::CaptureStdout();
    ggml_graph_print(graph);
    // Text still held in the stdio buffer has to reach the captured stream before it is read back.
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(GraphPrint, ListsNodesLeavesAndTotals) {
    Context ctx(1 << 20);
    // Being a parameter gives x a gradient, which makes it node 0 instead of a leaf. The listing
    // marks it "x"; nodes that inherit a gradient from it get "g", and the negation of a, which
    // has none, gets a blank.
    ggml_tensor* x = param(ctx, f32(ctx, {4}, "x"));
    ggml_tensor* a = f32(ctx, {4, 3}, "a");
    ggml_tensor* c = ggml_add(ctx, ggml_repeat(ctx, x, a), a);
    ggml_tensor* d = ggml_add(ctx, c, ggml_neg(ctx, a));
    std::unique_ptr<ggml_cgraph> graph = new_graph();
    ggml_build_forward_expand(graph.get(), d);
    // counters as an executor with timing would leave them
    d->perf_runs    = 2;
    // The cycle count is derived from the machine's own rate, so the listing shows 3.000 ms on any
    // clock. With 2 runs that is 1.500 ms per run, and 2500 us of wall time gives 2.500 and 1.250
    // ms.
    d->perf_cycles  = 3 * ggml_cycles_per_ms();
    d->perf_time_us = 2500;

    const std::vector<std::string> lines = lines_of(printed(graph.get()));
    // Two heading lines, five nodes, the leaf count, one leaf, four operation totals and the
    // closing rule make 14. The check is fatal because the lines are indexed without further tests
    // below.
    ASSERT_EQ(lines.size(), 2u + 5 + 1 + 1 + 4 + 1);
    EXPECT_EQ(lines[0], "=== GRAPH ===");
    EXPECT_EQ(lines[1], "n_nodes = 5");
    // a node that never ran divides by 0 runs: NaN per run
    EXPECT_EQ(without_nan(lines[2]), " -   0: [     4,     1,     1]             NONE x (  0) cpu =   0.000 / "
                                     "ms, wall =   0.000 / ms");
    EXPECT_EQ(without_nan(lines[3]), " -   1: [     4,     3,     1]           REPEAT g (  0) cpu =   0.000 / "
                                     "ms, wall =   0.000 / ms");
    EXPECT_EQ(without_nan(lines[5]), " -   3: [     4,     3,     1]            UNARY   (  0) cpu =   0.000 / "
                                     "ms, wall =   0.000 / ms");
    EXPECT_EQ(lines[6], " -   4: [     4,     3,     1]              ADD g (  2) cpu =   3.000 /   1.500 ms, "
                        "wall =   2.500 /   1.250 ms");
    EXPECT_EQ(lines[7], "n_leafs = 1");
    // A leaf line shows two extents where a node line shows three, and it has no timing.
    EXPECT_EQ(lines[8], " -   0: [     4,     3]     NONE                a");
    // every node counts at least 1 us for its operation
    EXPECT_EQ(lines[9], "perf_total_per_op_us[            NONE] =   0.001 ms");
    // Two nodes share this total: d with its 2500 us and the inner addition c, which never ran and
    // counts as 1 us, giving 2501 us. The totals do not follow node order, since ADD comes before
    // REPEAT although the repeat is node 1.
    EXPECT_EQ(lines[10], "perf_total_per_op_us[             ADD] =   2.501 ms");
    EXPECT_EQ(lines[11], "perf_total_per_op_us[          REPEAT] =   0.001 ms");
    EXPECT_EQ(lines[12], "perf_total_per_op_us[           UNARY] =   0.001 ms");
    EXPECT_EQ(lines[13], "========================================");
}

// Gives each test a fresh pool and a temporary directory of its own, and checks the hint line on
// every dump made through it.
class GraphDot : public testing::Test {
protected:
    Context ctx_{1 << 20};
    TempDir dir_;

    // Writes the file and returns its lines; the hint line goes to stdout.
    std::vector<std::string> dump(const ggml_cgraph* gb, const ggml_cgraph* gf,
                                  const std::string& name = "g.dot") {
        const std::string path = dir_.file(name);
        testing::internal::CaptureStdout();
        ggml_graph_dump_dot(gb, gf, path.c_str());
        fflush(stdout);
        // The whole of stdout is compared, so one extra printed line fails the test. This cannot
        // be an ASSERT, because those return without a value and need a void function.
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "ggml_graph_dump_dot: dot -Tpng " + path + " -o " + path + ".png && open " + path + ".png\n");
        return lines_of(read_text_file(path));
    }
};

TEST_F(GraphDot, FixedLinesAndPlainEdges) {
    ggml_context* ctx = ctx_;
    ggml_tensor* a = f32(ctx, {4, 3}, "a");
    ggml_tensor* b = f32(ctx, {4, 3}, "b");
    ggml_tensor* c = ggml_add(ctx, a, b);
    std::unique_ptr<ggml_cgraph> graph = new_graph();
    ggml_build_forward_expand(graph.get(), c);

    const std::vector<std::string> lines = dump(graph.get(), nullptr);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "digraph G {");
    EXPECT_EQ(lines[1], "  newrank = true;");
    EXPECT_EQ(lines[2], "  rankdir = LR;");
    EXPECT_EQ(lines.back(), "}");
    // The unnamed sum got the name node_0 when the graph was built. After the bar come its index
    // in the graph and its extents, and port x holds the symbol of its operation. It is white
    // because no source has a gradient.
    EXPECT_EQ(box_of(lines, c), "  \"" + ptr(c) + "\" [ style = filled; fillcolor = white; shape = record; "
                                "label=\"node_0 (f32)|0 [4, 3] | <x>x+y\"; ]");
    // An edge runs from source to user, and its label gives the position in the user's src array.
    EXPECT_TRUE(contains(lines, "  \"" + ptr(a) + "\":x -> \"" + ptr(c) +
                                    "\":x [ arrowhead = vee; style = solid; label = \"src 0\"; ]"));
    EXPECT_TRUE(contains(lines, "  \"" + ptr(b) + "\":x -> \"" + ptr(c) +
                                    "\":x [ arrowhead = vee; style = solid; label = \"src 1\"; ]"));
}

TEST_F(GraphDot, GradientsAreDrawnInsideTheirNodes) {
    ggml_context* ctx = ctx_;
    ggml_tensor* x = param(ctx, f32(ctx, {4}, "x"));
    ggml_tensor* sq = ggml_sqr(ctx, x);
    ggml_tensor* f = ggml_sum(ctx, sq);
    std::unique_ptr<ggml_cgraph> gf = new_graph();
    ggml_build_forward_expand(gf.get(), f);
    // The backward graph starts as a copy of the finished forward graph, visited set included. The
    // expansion can then append gradient nodes without adding the forward nodes again, which is
    // why sq keeps index 1 in the dump.
    std::unique_ptr<ggml_cgraph> gb = new_graph();
    *gb = *gf;
    ggml_build_backward_expand(ctx, gf.get(), gb.get(), false);

    // x's gradient is 2 * (x * g(sq)), and g(sq) repeats the seed
    ggml_tensor* scale = x->grad;
    // The gradient pointers are read after the backward pass, which replaces x's initial gradient
    // with this expression. The check is fatal because src[0] is the product looked up below only
    // if the operation is a scale.
    ASSERT_EQ(scale->op, GGML_OP_SCALE);
    ggml_tensor* mul = scale->src[0];
    ASSERT_EQ(sq->grad->op, GGML_OP_REPEAT);

    const std::vector<std::string> lines = dump(gb.get(), gf.get());
    // Yellow marks a parameter. Port x shows its own operation, here none, and port g shows the
    // operation that computes its gradient, here the scale.
    EXPECT_EQ(box_of(lines, x), "  \"" + ptr(x) + "\" [ style = filled; fillcolor = yellow; shape = record; "
                                "label=\"x (f32)|0 [4, 1, 1] | <x>none | <g>x*v\"; ]");
    EXPECT_EQ(box_of(lines, sq), "  \"" + ptr(sq) + "\" [ style = filled; fillcolor = green; shape = record; "
                                 "label=\"node_1 (f32)|1 [4, 1, 1] | <x>x^2 | <g>repeat(x)\"; ]");
    // An empty string from box_of means that the file has no box for the tensor.
    EXPECT_EQ(box_of(lines, scale), "") << "a gradient has no box of its own";
    EXPECT_EQ(box_of(lines, sq->grad), "");
    // a gradient node that is not part of the forward graph
    EXPECT_NE(box_of(lines, mul).find("fillcolor = lightblue;"), std::string::npos);

    // into a gradient: to its node's port g, dashed; out of one: from port g
    EXPECT_TRUE(contains(lines, "  \"" + ptr(mul) + "\":x -> \"" + ptr(x) +
                                    "\":g [ arrowhead = empty; style = dashed; label = \"src 0\"; ]"));
    // The edge style follows the target. mul is no node's gradient here, so its incoming edge is
    // solid even though it leaves a gradient, while the edge into the scale drawn inside x is
    // dashed.
    EXPECT_TRUE(contains(lines, "  \"" + ptr(sq) + "\":g -> \"" + ptr(mul) +
                                    "\":x [ arrowhead = vee; style = solid; label = \"src 1\"; ]"));

    // without a reference graph every node with a gradient is green
    const std::vector<std::string> alone = dump(gb.get(), nullptr, "alone.dot");
    EXPECT_NE(box_of(alone, mul).find("fillcolor = green;"), std::string::npos);
}

TEST_F(GraphDot, LabelsOfLeavesAndExtents) {
    ggml_context* ctx = ctx_;
    ggml_tensor* two = f32(ctx, {2}, "two");
    ggml_set_f32_1d(two, 0, 1.0f);
    ggml_set_f32_1d(two, 1, 0.5f);
    ggml_tensor* idx = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 3);
    ggml_set_i32_1d(idx, 0, 7);
    ggml_set_i32_1d(idx, 1, -2);
    ggml_set_i32_1d(idx, 2, 5);
    // quantized tensors hold whole blocks, so they are never listed
    ggml_tensor* q = ggml_new_tensor_1d(ctx, GGML_TYPE_Q4_K, 256);
    ggml_tensor* five = f32(ctx, {5}, "five");
    ggml_tensor* m = f32(ctx, {4, 8}, "m");

    // Entry i must become node i, because the check below uses one index for both. Each tensor is
    // therefore a single operation on leaves, and an entry that added two nodes would shift the
    // rest.
    struct Node {
        ggml_tensor* t;
        std::string extents;
    } nodes[] = {
        {ggml_neg(ctx, two), "[2, 1, 1]"},             // 1-D: three extents
        {ggml_get_rows(ctx, m, idx), "[4, 3]"},        // 2-D: two
        {ggml_neg(ctx, f32(ctx, {2, 3, 4})), "[2, 3, 4]"},
        {ggml_neg(ctx, f32(ctx, {2, 3, 4, 5})), "[2, 3, 4]"}, // 4-D: three
        {ggml_dup(ctx, q), "[256, 1, 1]"},
        {ggml_neg(ctx, five), "[5, 1, 1]"},
    };
    std::unique_ptr<ggml_cgraph> graph = new_graph();
    for (const Node& n : nodes) ggml_build_forward_expand(graph.get(), n.t);

    const std::vector<std::string> lines = dump(graph.get(), nullptr);
    // The index is part of the searched text, so a match also proves the position: the second
    // entry must contain "|1 [4, 3] | <x>", three rows of four values picked from m.
    for (int i = 0; i < graph->n_nodes; ++i) {
        EXPECT_NE(box_of(lines, nodes[i].t).find("|" + std::to_string(i) + " " + nodes[i].extents + " | <x>"),
                  std::string::npos) << box_of(lines, nodes[i].t);
    }
    // A leaf has no operation, so its name and values sit in port x. It shows two extents even for
    // one dimension, such as [2, 1].
    auto leaf_box = [&](const ggml_tensor* t, const std::string& rest) {
        return "  \"" + ptr(t) + "\" [ style = filled; fillcolor = pink; shape = record; label=\"<x>" + rest +
               "\"; ]";
    };
    EXPECT_EQ(box_of(lines, two), leaf_box(two, "two (f32)|CONST 0 [2, 1] | (1.0e+00, 5.0e-01)"));
    // Named leaves use up numbers too: two is leaf 0 and m is leaf 1, so the unnamed idx becomes
    // leaf_2. Integers print plainly, while the floats above print with an exponent.
    EXPECT_EQ(box_of(lines, idx), leaf_box(idx, "leaf_2 (i32)|CONST 2 [3, 1] | (7, -2, 5)"));
    EXPECT_EQ(box_of(lines, q), leaf_box(q, "leaf_5 (q4_K)|CONST 5 [256, 1]"));
    EXPECT_EQ(box_of(lines, five), leaf_box(five, "five (f32)|CONST 6 [5, 1]")) << "5 values are not listed";
}

TEST_F(GraphDot, LeavesWithoutDataShowMarks) {
    // a graph planned for an allocator: no tensor has data yet
    Context ctx(1 << 20, nullptr, true);
    ggml_tensor* a = f32(ctx, {2}, "a");
    ggml_tensor* c = ggml_neg(ctx, a);
    std::unique_ptr<ggml_cgraph> graph = new_graph();
    ggml_build_forward_expand(graph.get(), c);
    const std::vector<std::string> lines = dump(graph.get(), nullptr);
    // Two values are few enough to be listed, so each gets a mark in place of a number that could
    // not be read.
    EXPECT_EQ(box_of(lines, a), "  \"" + ptr(a) + "\" [ style = filled; fillcolor = pink; shape = record; "
                                "label=\"<x>a (f32)|CONST 0 [2, 1] | (#, #)\"; ]");
}

TEST_F(GraphDot, AFileThatCannotBeOpenedIsSkipped) {
    ggml_context* ctx = ctx_;
    ggml_tensor* c = ggml_neg(ctx, f32(ctx, {4}));
    std::unique_ptr<ggml_cgraph> graph = new_graph();
    ggml_build_forward_expand(graph.get(), c);

    // The directory "missing" does not exist, and opening a file for writing does not create
    // directories, so the open fails.
    const std::string path = dir_.file("missing/g.dot");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ggml_graph_dump_dot(graph.get(), nullptr, path.c_str());
    fflush(stdout);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "no hint for a file that was not written";
    // A result of 0 from rfind with start 0 means that the text begins with this prefix. The
    // reason after the colon is left out of the comparison because its wording depends on the
    // platform.
    EXPECT_EQ(err.rfind("ggml_graph_dump_dot: cannot open " + path + " for writing: ", 0), 0u) << err;
}

} // namespace
