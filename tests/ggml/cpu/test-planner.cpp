// Graph planning: task counts per operation and the work-buffer size.
#include "kernel-fixture.h"

using hostlm_test::assert_regex;
using hostlm_test::Context;
using hostlm_test::raw_node;

namespace {

// The custom-op cases need a function with this signature to build a node; their graphs are
// planned and never computed, so the empty body is not called.
void noop1(ggml_tensor*, const ggml_tensor*, int, int, void*) {}

TEST(Planner, PlanRecordLayout) {
    // Pins the record's binary size for 8-byte pointers; a different length of the per-node
    // n_tasks array changes it.
    EXPECT_EQ(sizeof(ggml_cplan), 65576u);
    // 20 is 8 + 8 + 4: two 8-byte fields and one int come first, and an int array needs no padding
    // after them.
    EXPECT_EQ(offsetof(ggml_cplan, n_tasks), 20u);
}

TEST(Planner, ThreadCountDefaultsToFour) {
    auto graph = hostlm_test::new_graph();
    // Zero and a negative count both leave the choice of thread count to the planner.
    for (int n : {0, -3}) {
        const ggml_cplan plan = ggml_graph_plan(graph.get(), n);
        EXPECT_EQ(plan.n_threads, GGML_DEFAULT_N_THREADS);
        EXPECT_EQ(plan.work_size, 0u) << "an empty graph needs no work buffer";
        // The plan only states how large the buffer must be; the caller allocates it and sets
        // work_data before computing.
        EXPECT_EQ(plan.work_data, nullptr);
        EXPECT_EQ(plan.abort_callback, nullptr);
    }
}

// Plans one node at a time and compares its task count and buffer size with a formula worked out
// by hand. No graph is computed here, so the tensors never need values.
TEST(Planner, TasksAndWorkByOperation) {
    Context ctx(64 << 20, nullptr, true);
    // ggml_mul_mat needs equal row lengths, so the three weight tensors and x share 4096. The 4096
    // * 8 values of x fill 1024 blocks of 32, and 1024 * 34 gives the 34816 bytes in the table.
    ggml_tensor* wq = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, 4096, 16);
    ggml_tensor* wf = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4096, 16);
    ggml_tensor* wh = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4096, 16);
    ggml_tensor* x  = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4096, 8);
    // q and qx have the same shape so that they can be added; each task then needs one row of 64
    // floats, 256 bytes, for the quantized operand.
    ggml_tensor* q  = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, 64, 4);
    ggml_tensor* qx = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 4);
    ggml_tensor* s  = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 4);
    // The length of the list sets the number of dimensions: {3, 2, 4} makes a 3-d tensor, {3, 3,
    // 2, 4} a 4-d one.
    const auto   f16 = [&](std::vector<int64_t> ne) {
        return ggml_new_tensor(ctx, GGML_TYPE_F16, (int)ne.size(), ne.data());
    };
    const auto f32 = [&](std::vector<int64_t> ne) {
        return ggml_new_tensor(ctx, GGML_TYPE_F32, (int)ne.size(), ne.data());
    };
    // 1-d kernels [K 3, IC 2, OC 4] over [L 10, IC 2]; 2-d kernels [3, 3, IC 2,
    // OC 4] over [8, 8, IC 2, N 2]
    ggml_tensor* in1 = f32({10, 2});
    // A kernel of 3 fits at 8 - 3 + 1 = 6 positions along each side, hence the {6, 6, 4, 2}
    // written by hand for the raw conv_2d nodes; in the same way in1 gives 10 - 3 + 1 = 8. If
    // these sizes change, the result shapes and the expected work must change with them.
    ggml_tensor* in2 = f32({8, 8, 2, 2});

    struct Case {
        const char* what;
        ggml_tensor* node;
        int n_threads;
        // Can be lower than n_threads: some operations run as one task, and a custom op gets the
        // smaller of its request and the thread count, so 3 of 8 gives 3 and 20 of 8 gives 8.
        int n_tasks;
        // Bytes for all tasks together, plus 64 for each task after the first to keep their parts
        // on separate cache lines: 34816 + 64 * 3 = 35008 for four tasks. A need of 0 stays 0
        // whatever the task count.
        size_t work;
    };
    // In the flash_attn_back case with D 4 and M 4, four rows of 4 floats would take only 64
    // bytes. The kernel's second row starts at float 4 + 16 = 20 and ends at 24, so 96 bytes are
    // expected.
    const Case cases[] = {
        // activations converted to Q8_0 blocks: 34 bytes per 32 values
        {"mul_mat q4_0 x f32", ggml_mul_mat(ctx, wq, x), 4, 4, 34816 + 64 * 3},
        {"mul_mat q4_0 x f32, one thread", ggml_mul_mat(ctx, wq, x), 1, 1, 34816},
        {"mul_mat f32 x f32 needs no conversion", ggml_mul_mat(ctx, wf, x), 8, 8, 0},
        {"mul_mat f16 x f32 converts to f16", ggml_mul_mat(ctx, wh, x), 2, 2, 2 * 4096 * 8 + 64},
        {"add with a quantized first operand", ggml_add(ctx, q, qx), 3, 3, 4 * 64 * 3 + 64 * 2},
        {"add of floats", ggml_add(ctx, s, s), 3, 3, 0},
        {"mul", ggml_mul(ctx, s, s), 5, 5, 0},
        {"sub runs as one task", ggml_sub(ctx, s, s), 5, 1, 0},
        {"gelu splits", ggml_gelu(ctx, s), 6, 6, 0},
        {"abs runs as one task", ggml_abs(ctx, s), 6, 1, 0},
        {"soft_max splits", ggml_soft_max(ctx, s), 6, 6, 0},
        {"get_rows runs as one task", ggml_get_rows(ctx, s, ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2)), 6, 1, 0},
        {"custom op asking 3 of 8", ggml_map_custom1(ctx, s, noop1, 3, nullptr), 8, 3, 0},
        {"custom op asking for all", ggml_map_custom1(ctx, s, noop1, GGML_N_TASKS_MAX, nullptr), 8, 8, 0},
        {"custom op asking too many", ggml_map_custom1(ctx, s, noop1, 20, nullptr), 8, 8, 0},
        // convolutions: kernel times output positions (1-d) or per output
        // plane (2-d) at the kernel's element size, with the padding
        {"conv_1d, f16 kernel: K·IC·OL·OC halves",
         raw_node(ctx, GGML_OP_CONV_1D, {8, 4}, f16({3, 2, 4}), in1), 4, 4, 2 * 3 * 2 * 8 * 4 + 64 * 3},
        {"conv_1d, f32 kernel: in floats",
         raw_node(ctx, GGML_OP_CONV_1D, {8, 4}, f32({3, 2, 4}), in1), 4, 4, 4 * 3 * 2 * 8 * 4 + 64 * 3},
        {"conv_transpose_1d: kernel and input [K 3, OC 4, IC 2], [10, 2]",
         ggml_conv_transpose_1d(ctx, f16({3, 4, 2}), in1, 1, 0, 1), 4, 4, 2 * (24 + 20) + 64 * 3},
        {"conv_transpose_1d, f32 kernel",
         ggml_conv_transpose_1d(ctx, f32({3, 4, 2}), in1, 1, 0, 1), 2, 2, 4 * (24 + 20) + 64},
        {"conv_2d, f16 kernel: KW·KH·IC halves per output position of every batch",
         raw_node(ctx, GGML_OP_CONV_2D, {6, 6, 4, 2}, f16({3, 3, 2, 4}), in2), 3, 3,
         2 * 3 * 3 * 2 * 6 * 6 * 2 + 64 * 2},
        {"conv_2d, f32 kernel: one batch of the input in floats",
         raw_node(ctx, GGML_OP_CONV_2D, {6, 6, 4, 2}, f32({3, 3, 2, 4}), in2), 3, 3, 4 * 8 * 8 * 2 + 64 * 2},
        {"conv_transpose_2d: kernel [3, 3, OC 4, IC 2] and image [5, 5, 2] in halves",
         ggml_conv_transpose_2d_p0(ctx, f16({3, 3, 4, 2}), f32({5, 5, 2, 1}), 2), 4, 4,
         2 * (72 + 50) + 64 * 3},
        {"conv_transpose_2d: the image of every batch",
         ggml_conv_transpose_2d_p0(ctx, f16({3, 3, 4, 2}), f32({5, 5, 2, 2}), 2), 4, 4,
         2 * (72 + 2 * 50) + 64 * 3},
        // fused attention: two rows of M rounded up to 4 floats per task
        {"flash_attn, M 5 rounds up to 8",
         ggml_flash_attn(ctx, f32({8, 3, 2}), f16({8, 5, 2}), f16({5, 8, 2}), true), 4, 4,
         8 * 8 * 4 + 64 * 3},
        {"flash_attn, M 8 stays",
         ggml_flash_attn(ctx, f32({8, 3, 2}), f16({8, 8, 2}), f16({8, 8, 2}), false), 3, 3,
         8 * 8 * 3 + 64 * 2},
        {"flash_ff: two rows of M floats per task",
         ggml_flash_ff(ctx, f32({8, 3}), f16({8, 5}), f32({5}), f16({5, 8}), f32({8})), 2, 2,
         8 * 5 * 2 + 64},
        {"flash_attn_back: four rows of max(D, M rounded up) floats per task",
         ggml_flash_attn_back(ctx, f32({16, 3, 2}), f32({16, 5, 2}), f32({5, 16, 2}), f32({16, 3, 2}),
                              true),
         2, 2, 16 * 16 * 2 + 64},
        {"flash_attn_back, D 4 and M 4: raised to the kernel's two rows, 16 floats apart",
         ggml_flash_attn_back(ctx, f32({4, 2, 1}), f32({4, 4, 1}), f32({4, 4, 1}), f32({4, 2, 1}),
                              false),
         1, 1, 4 * ((4 + 16) + 4)},
        {"cross_entropy_loss: a row and one more per task",
         ggml_cross_entropy_loss(ctx, f32({10, 3}), f32({10, 3})), 3, 3, 4 * (10 + 1) * 3 + 64 * 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new graph per case keeps the needs of earlier nodes out of work_size, which covers the
        // whole graph.
        auto graph = hostlm_test::new_graph();
        ggml_build_forward_expand(graph.get(), c.node);
        // Task counts are stored by node index, so the checks below read the right entry only if
        // the tested node is the last one.
        ASSERT_EQ(graph->nodes[graph->n_nodes - 1], c.node);
        const ggml_cplan plan = ggml_graph_plan(graph.get(), c.n_threads);
        EXPECT_EQ(plan.n_tasks[graph->n_nodes - 1], c.n_tasks);
        EXPECT_EQ(plan.work_size, c.work);
        // The plan keeps the requested thread count even where the node itself runs as a single
        // task.
        EXPECT_EQ(plan.n_threads, c.n_threads);
    }
}

TEST(Planner, WorkIsTheLargestNodeNeed) {
    Context ctx(64 << 20, nullptr, true);
    ggml_tensor* w1 = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, 4096, 16);
    ggml_tensor* x  = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4096, 8);
    ggml_tensor* y  = ggml_mul_mat(ctx, w1, x); // 34816
    // y has the shape [16, 8], so this weight needs rows of 16; its F16 type makes the second
    // product convert y and so ask for work of its own.
    ggml_tensor* w2 = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 16, 16);
    ggml_tensor* z  = ggml_mul_mat(ctx, w2, y); // 2 * 16 * 8 = 256
    auto graph = hostlm_test::new_graph();
    ggml_build_forward_expand(graph.get(), z);
    // Nodes run one after another and share the buffer, so the larger need counts, not the sum
    // 34816 + 256. The 64 is the padding for the second task.
    EXPECT_EQ(ggml_graph_plan(graph.get(), 2).work_size, 34816u + 64);
}

TEST(PlannerDeathTest, OperationCountIsNoOperation) {
    Context ctx(1 << 20);
    ggml_tensor* s = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_tensor* n = ggml_neg(ctx, s);
    auto graph = hostlm_test::new_graph();
    ggml_build_forward_expand(graph.get(), n);
    // GGML_OP_COUNT is the number of operations, one past the last valid value. It is set after
    // the graph has been built, so that only planning meets it.
    n->op = GGML_OP_COUNT;
    // The statement runs in a child process, so the abort does not end the test program.
    EXPECT_DEATH(ggml_graph_plan(graph.get(), 2), assert_regex("false"));
}

} // namespace
