// The tensor library v1 graph listing and Graphviz file: the fixed lines,
// the 33 per-operation totals, node and leaf labels, gradients drawn inside
// their nodes with dashed edges, and a file that cannot be written.
#include "v1-fixture.h"
#include "support/dot-file.h"

using namespace v1_test;
using hostlm_test::box_of;
using hostlm_test::contains;
using hostlm_test::lines_of;
using hostlm_test::ptr;
using hostlm_test::read_text_file;

namespace {

// Spells out the complete line of a box. The label goes in verbatim, so the caller supplies the
// record's fields and ports, such as <x> and <g>, and the tensor's address serves as its name in
// the file.
std::string box(const ggml_v1_tensor* t, const char* color, const std::string& label) {
    return "  \"" + ptr(t) + "\" [ style = filled; fillcolor = " + color +
           "; shape = record; label=\"" + label + "\"; ]";
}

// The flag sets arrowhead and line style together: empty and dashed for an edge into a gradient,
// vee and solid for the rest. The ports tell whether an end sits on a tensor's value, x, or on its
// gradient, g.
std::string edge(const ggml_v1_tensor* from, const char* from_port, const ggml_v1_tensor* to,
                 const char* to_port, bool into_gradient, const char* label) {
    return "  \"" + ptr(from) + "\":" + from_port + " -> \"" + ptr(to) + "\":" + to_port +
           " [ arrowhead = " + (into_gradient ? "empty" : "vee") +
           "; style = " + (into_gradient ? "dashed" : "solid") + "; label = \"" + label + "\"; ]";
}

// A node that never ran divides by 0 runs: "nan" or "-nan", taken out.
std::string without_nan(std::string line) {
    // The sign printed for 0 / 0 can differ between platforms. Both spellings fill the same
    // 8-character field, so either one shrinks to the same " NAN" and one expected text serves for
    // both.
    for (const char* nan : {"    -nan", "     nan"}) {
        // A line holds two averages, so the search repeats. It ends because the capital letters
        // put in no longer match.
        for (size_t at; (at = line.find(nan)) != std::string::npos;) line.replace(at, strlen(nan), " NAN");
    }
    return line;
}

// The listing goes through the C stream, whose buffer is flushed before the capture ends, or the
// tail of the text could be missed.
std::vector<std::string> printed(const ggml_v1_cgraph* graph) {
    testing::internal::CaptureStdout();
    ggml_v1_graph_print(graph);
    fflush(stdout);
    return lines_of(testing::internal::GetCapturedStdout());
}

TEST(V1GraphPrint, NodesLeavesAndThirtyThreeTotals) {
    Context ctx(kPoolSize);
    // As a parameter x is listed as a node although it has no operation, and its line carries an x
    // where the other two carry a g. The plain tensor w becomes the only leaf.
    ggml_v1_tensor* x = param(ctx, f32(ctx, {4}));
    ggml_v1_tensor* w = f32(ctx, {4, 3});
    ggml_v1_tensor* m = ggml_v1_mul(ctx, ggml_v1_repeat(ctx, x, w), w);
    const ggml_v1_cgraph g = ggml_v1_build_forward(m);
    // counters as the executor with timing would leave them
    m->perf_runs    = 2;
    // Three milliseconds' worth of cycles and 2500 microseconds over 2 runs: the line must show
    // totals of 3.000 and 2.500 and averages of 1.500 and 1.250.
    m->perf_cycles  = 3 * ggml_v1_cycles_per_ms();
    m->perf_time_us = 2500;

    const std::vector<std::string> lines = printed(&g);
    // Two opening lines, three nodes, the leaf count with one leaf, 33 totals and the closing
    // rule: 41 lines.
    ASSERT_EQ(lines.size(), 2u + 3 + 2 + 33 + 1);
    EXPECT_EQ(lines[0], "=== GRAPH ===");
    EXPECT_EQ(lines[1], "n_nodes = 3");
    // x was never run, so its totals print as 0.000 while its averages are 0 / 0.
    EXPECT_EQ(without_nan(lines[2]),
              " -   0: [      4,      1,      1]             NONE x (  0) cpu =   0.000 / NAN ms, "
              "wall =   0.000 / NAN ms");
    EXPECT_EQ(without_nan(lines[3]),
              " -   1: [      4,      3,      1]           REPEAT g (  0) cpu =   0.000 / NAN ms, "
              "wall =   0.000 / NAN ms");
    EXPECT_EQ(lines[4], " -   2: [      4,      3,      1]              MUL g (  2) cpu =   3.000 /   "
                        "1.500 ms, wall =   2.500 /   1.250 ms");
    EXPECT_EQ(lines[5], "n_leafs = 1");
    EXPECT_EQ(lines[6], " -   0: [      4,      3]     NONE");
    // The totals start at index 7, behind two opening lines, three nodes and two leaf lines. Only
    // MUL was given a time, 2500 microseconds, which shows as 2.5.
    for (int op = 0; op < GGML_V1_OP_COUNT; ++op) {
        char expected[96];
        snprintf(expected, sizeof(expected), "perf_total_per_op_us[%16s] = %7.3f ms",
                 ggml_v1_op_name((ggml_v1_op)op), op == GGML_V1_OP_MUL ? 2.5 : 0.0);
        EXPECT_EQ(lines[7 + op], expected) << "every operation, in order, even at 0";
    }
    EXPECT_EQ(lines[7], "perf_total_per_op_us[            NONE] =   0.000 ms");
    EXPECT_EQ(lines.back(), "========================================");
}

// Googletest builds a new fixture object for each test, so graphs and files of one test do not
// reach the next.
class V1GraphDot : public testing::Test {
protected:
    Context ctx_{kPoolSize};
    hostlm_test::TempDir dir_;

    // Writes the file and returns its lines; the hint goes to stdout.
    std::vector<std::string> dump(const ggml_v1_cgraph* gb, const ggml_v1_cgraph* gf) {
        // The path goes into the hint as well, so the expected text is assembled from it instead
        // of being fixed.
        const std::string path = dir_.file("g.dot");
        testing::internal::CaptureStdout();
        ggml_v1_graph_dump_dot(gb, gf, path.c_str());
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "ggml_v1_graph_dump_dot: dot -Tpng " + path + " -o " + path + ".png && open " +
                      path + ".png\n");
        return lines_of(read_text_file(path));
    }
};

TEST_F(V1GraphDot, ForwardGraphLinesLabelsAndEdges) {
    ggml_v1_context* ctx = ctx_;
    ggml_v1_tensor* a = f32(ctx, {4, 3});
    ggml_v1_tensor* b = f32(ctx, {4, 3});
    ggml_v1_tensor* c = ggml_v1_add(ctx, a, b);
    // A leaf with a single element is labelled with its value, a larger one with a number and its
    // shape. The graph contains both kinds.
    ggml_v1_tensor* half = ggml_v1_new_f32(ctx, 0.5f);
    ggml_v1_tensor* s = ggml_v1_scale(ctx, c, half);
    const ggml_v1_cgraph g = ggml_v1_build_forward(s);

    const std::vector<std::string> lines = dump(&g, nullptr);
    // Three opening lines, two nodes, three leaves, four edges and the closing brace: 13 lines.
    ASSERT_EQ(lines.size(), 3u + 2 + 3 + 4 + 1);
    EXPECT_EQ(lines[0], "digraph G {");
    EXPECT_EQ(lines[1], "  newrank = true;");
    EXPECT_EQ(lines[2], "  rankdir = LR;");
    EXPECT_EQ(lines.back(), "}");
    // Nodes and leaves are numbered separately, each from 0, so c and a both carry the number 0.
    EXPECT_EQ(box_of(lines, c), box(c, "white", "0 [4, 3] | <x>x+y"));
    EXPECT_EQ(box_of(lines, s), box(s, "white", "1 [4, 3] | <x>x*v"));
    EXPECT_EQ(box_of(lines, a), box(a, "pink", "<x>CONST 0 [4, 3]")) << "a larger leaf";
    EXPECT_EQ(box_of(lines, b), box(b, "pink", "<x>CONST 1 [4, 3]"));
    EXPECT_EQ(box_of(lines, half), box(half, "pink", "<x>5.0e-01")) << "a one-element leaf";
    // The edge's label names the operand slot: x for the first source, y for the second, matching
    // the letters in the symbol x+y.
    EXPECT_TRUE(contains(lines, edge(a, "x", c, "x", false, "x")));
    EXPECT_TRUE(contains(lines, edge(b, "x", c, "x", false, "y")));
    EXPECT_TRUE(contains(lines, edge(c, "x", s, "x", false, "x")));
    EXPECT_TRUE(contains(lines, edge(half, "x", s, "x", false, "y")));
}

TEST_F(V1GraphDot, GradientsAreDrawnInsideTheirNodes) {
    ggml_v1_context* ctx = ctx_;
    ggml_v1_tensor* x = param(ctx, f32(ctx, {4}));
    // Has to be saved before the backward build, which puts a new tensor in x->grad; afterwards
    // this first gradient is reached only as an operand of the sum.
    ggml_v1_tensor* gx = x->grad;
    ggml_v1_tensor* y = ggml_v1_sqr(ctx, x);
    ggml_v1_tensor* gy = y->grad;
    ggml_v1_cgraph gf = ggml_v1_build_forward(y);
    const ggml_v1_cgraph gb = ggml_v1_build_backward(ctx, &gf, false);
    // The backward step of x^2 adds 2 * x * gy to the old gradient. With x = 3 and gy = 1 that is
    // gx + 6. The pointers below walk this tree to name its parts.
    ggml_v1_tensor* acc = x->grad; // ADD(gx, MUL(MUL(x, gy), REPEAT(2, x)))
    ggml_v1_tensor* scaled = acc->src1;
    ggml_v1_tensor* two = scaled->src1->src0;

    // The backward graph is the one drawn; the forward graph is passed along and decides which
    // nodes count as forward, green here against light blue.
    const std::vector<std::string> lines = dump(&gb, &gf);
    EXPECT_EQ(box_of(lines, x), box(x, "yellow", "0 [4, 1] | <x>none | <g>x+y")) << "a parameter";
    // The g field shows the operation that produced the gradient. It is "none" for y, whose
    // gradient is a plain tensor, and x+y for x, whose gradient is the sum.
    EXPECT_EQ(box_of(lines, y), box(y, "green", "1 [4, 1] | <x>x^2 | <g>none")) << "forward, with a gradient";
    EXPECT_EQ(box_of(lines, scaled->src0), box(scaled->src0, "lightblue", "2 [4, 1] | <x>x*y | <g>none"))
        << "a backward node with a gradient";
    // No gradient is attached to this one, so its label lacks the g field and its colour is white.
    EXPECT_EQ(box_of(lines, scaled->src1), box(scaled->src1, "white", "3 [4, 1] | <x>repeat(x)"));
    EXPECT_EQ(box_of(lines, acc), "") << "drawn as port g of x";
    // The constant 2 is a one-element leaf and therefore shows its value.
    EXPECT_EQ(box_of(lines, two), box(two, "pink", "<x>2.0e+00"));
    EXPECT_EQ(box_of(lines, gx), box(gx, "pink", "<x>CONST 0 [4, 1]"));

    // into the gradient: dashed, ending at x's port g; from y's gradient: port g of y
    EXPECT_TRUE(contains(lines, edge(gx, "x", x, "g", true, "x")));
    // The product is the second operand of the sum, and the sum has no box of its own, so the edge
    // ends at the box of x instead.
    EXPECT_TRUE(contains(lines, edge(scaled, "x", x, "g", true, "y")));
    EXPECT_TRUE(contains(lines, edge(x, "x", scaled->src0, "x", false, "x")));
    EXPECT_TRUE(contains(lines, edge(y, "g", scaled->src0, "x", false, "y")));
    // Unlike x, y keeps its gradient tensor through the backward build; the edge from its port g
    // depends on that.
    EXPECT_EQ(gy, y->grad);
}

// A drawing that cannot be written is reported and skipped; the process goes on.
TEST_F(V1GraphDot, UnwritableFileIsReported) {
    ggml_v1_context* ctx = ctx_;
    const ggml_v1_cgraph g = ggml_v1_build_forward(ggml_v1_neg(ctx, f32(ctx, {4})));
    // The directory "missing" is never created, so opening the file fails with the system's "No
    // such file or directory".
    const std::string path = dir_.file("missing/g.dot");
    testing::internal::CaptureStdout();
    // The two streams are captured separately, because the error must go to stderr while stdout
    // stays empty.
    testing::internal::CaptureStderr();
    ggml_v1_graph_dump_dot(&g, nullptr, path.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "") << "no hint for a file that is not there";
    EXPECT_EQ(err, "ggml_v1_graph_dump_dot: cannot open " + path +
                       " for writing: No such file or directory\n");
}

} // namespace
