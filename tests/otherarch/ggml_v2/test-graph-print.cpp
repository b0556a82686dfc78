// The graph listing and the Graphviz file of tensor library v2: the
// listing's lines, a drawing compared with a checked-in one, leaves without
// data, and a file that cannot be written.
#include "support/dot-file.h"
#include "v2-fixture.h"

#include <cctype>
#include <map>

using namespace v2_test;

namespace {

// Every address ("0x" and hex digits) replaced by p0, p1, ... in the order
// of first appearance.
std::string without_addresses(const std::string& text) {
    std::map<std::string, std::string> names;
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 2, "0x") != 0) {
            out += text[i++];
            continue;
        }
        size_t end = i + 2;
        while (end < text.size() && std::isxdigit((unsigned char)text[end])) ++end;
        const std::string address = text.substr(i, end - i);
        out += names.emplace(address, "p" + std::to_string(names.size())).first->second;
        i = end;
    }
    return out;
}

TEST(V2GraphPrint, Listing) {
    Context ctx(kArenaSize, nullptr, true);
    ggml_v2_tensor* x = param(ctx, f32(ctx, {4, 3}));
    ggml_v2_tensor* c = f32(ctx, {4, 3});
    ggml_v2_tensor* y = ggml_v2_add(ctx, ggml_v2_neg(ctx, c), x);
    ggml_v2_cgraph g  = ggml_v2_build_forward(y);
    y->perf_runs      = 2;
    y->perf_cycles    = 3000;
    y->perf_time_us   = 2500;
    // as an executor leaves them; a node that never ran would print NaN
    g.nodes[0]->perf_runs = 1;
    x->perf_runs          = 4;

    testing::internal::CaptureStdout();
    ggml_v2_graph_print(&g);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string expected =
        "=== GRAPH ===\n"
        "n_nodes = 3\n"
        " -   0: [     4,     3,     1]              NEG   (  1) cpu =   0.000 /   0.000 ms, "
        "wall =   0.000 /   0.000 ms\n"
        " -   1: [     4,     3,     1]             NONE x (  4) cpu =   0.000 /   0.000 ms, "
        "wall =   0.000 /   0.000 ms\n"
        " -   2: [     4,     3,     1]              ADD g (  2) cpu =   3.000 /   1.500 ms, "
        "wall =   2.500 /   1.250 ms\n"
        "n_leafs = 1\n"
        " -   0: [     4,     3]     NONE\n"
        "perf_total_per_op_us[            NONE] =   0.001 ms\n"
        "perf_total_per_op_us[             ADD] =   2.500 ms\n"
        "perf_total_per_op_us[             NEG] =   0.001 ms\n"
        "========================================\n";
    EXPECT_EQ(out, expected);
}

// A small forward and backward graph: a trainable matrix, a row picked by
// an I32 leaf holding 7, scaled by an F32 leaf holding 0.5.
TEST(V2GraphPrint, DotFileMatchesTheCheckedInDrawing) {
    Context ctx(1 << 20);
    ggml_v2_tensor* w = param(ctx, f32(ctx, {2, 8}));
    ggml_v2_set_name(w, "w");
    ggml_v2_tensor* row = ggml_v2_get_rows(ctx, w, ggml_v2_new_i32(ctx, 7));
    ggml_v2_tensor* loss =
        ggml_v2_sum(ctx, ggml_v2_scale(ctx, ggml_v2_sqr(ctx, row), ggml_v2_new_f32(ctx, 0.5f)));
    ggml_v2_set_name(loss, "loss");
    ggml_v2_cgraph gf = ggml_v2_build_forward(loss);
    ggml_v2_cgraph gb = ggml_v2_build_backward(ctx, &gf, false);
    ggml_v2_graph_reset(&gf);
    ggml_v2_set_f32(loss->grad, 1.0f); // as an optimizer seeds it

    hostlm_test::TempDir dir;
    const std::string path = dir.file("graph.dot");
    testing::internal::CaptureStdout();
    ggml_v2_graph_dump_dot(&gb, &gf, path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ggml_v2_graph_dump_dot: dot -Tpng " + path +
                                                          " -o " + path + ".png && open " + path +
                                                          ".png\n");
    EXPECT_EQ(without_addresses(hostlm_test::read_text_file(path)),
              hostlm_test::read_text_file(HOSTLM_SOURCE_DIR "/tests/data/ggml_v2/backward-graph.dot"));
}

// A one-element leaf of a no_alloc context has no data to show yet.
TEST(V2GraphPrint, LeafWithoutDataShowsItsShape) {
    Context ctx(kArenaSize, nullptr, true);
    ggml_v2_tensor* s = f32(ctx, {1});
    ggml_v2_cgraph g  = ggml_v2_build_forward(ggml_v2_scale(ctx, param(ctx, f32(ctx, {4})), s));
    hostlm_test::TempDir dir;
    const std::string path = dir.file("g.dot");
    testing::internal::CaptureStdout();
    ggml_v2_graph_dump_dot(&g, nullptr, path.c_str());
    testing::internal::GetCapturedStdout();
    EXPECT_NE(hostlm_test::read_text_file(path).find("label=\"<x>CONST 0 [1, 1]\"; ]\n"), std::string::npos);
}

// A drawing is a diagnostic: one that cannot be written is reported, and
// the process goes on.
TEST(V2GraphPrint, UnwritableFileIsReported) {
    Context ctx(kArenaSize, nullptr, true);
    ggml_v2_cgraph g = ggml_v2_build_forward(ggml_v2_neg(ctx, f32(ctx, {1})));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ggml_v2_graph_dump_dot(&g, nullptr, "/nonexistent-folder/g.dot");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "no hint for a file not written";
    EXPECT_EQ(err, "ggml_v2_graph_dump_dot: cannot open /nonexistent-folder/g.dot for writing: No "
                   "such file or directory\n");
}

} // namespace
