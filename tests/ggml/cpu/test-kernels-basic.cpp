// Element-wise, reduction, repeat, unary, simple-math and row-gather kernels:
// exact values, thread-count invariance, and the checks they make.
#include "kernel-fixture.h"

#include <cmath>

using namespace hostlm_test;

namespace {

// gtest builds a new fixture for each test, so every test starts with its own context, and a
// tensor that one test alters or damages is gone before the next one starts.
class Kernels : public testing::Test {
protected:
    Context ctx_{64 << 20};
};

// Runs the graph that ends in t on 4 threads and returns the result as floats. EXPECT is used
// because ASSERT needs a function that returns void. After a failed run the values are still read,
// so the caller's comparison may report a second failure.
std::vector<float> computed(ggml_tensor* t) {
    EXPECT_EQ(compute_graph(t, 4), GGML_EXIT_SUCCESS);
    return values(t);
}

TEST_F(Kernels, ExactValues) {
    ggml_context* ctx = ctx_;
    // The dimensions go innermost first, so {4, 3} is 3 rows of 4 values and v is read row by row.
    auto T = [&](std::vector<int64_t> ne, std::vector<float> v) { return tensor_f32(ctx, ne, v); };
    ggml_tensor* m43 = T({4, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    ggml_tensor* r41 = T({4, 1}, {10, 20, 30, 40});

    ggml_tensor* f16 = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 2);
    ggml_set_f32_1d(f16, 0, 1.0f);
    ggml_set_f32_1d(f16, 1, 2.0f);
    // Both addends are too small for half precision. Its step is about 0.00098 just above 1 and
    // 0.002 just above 2, so a sum rounded to F16 would come back as exactly 1 and 2. The F16 plus
    // F32 case can thus tell a float result from a rounded one.
    ggml_tensor* tiny = T({2}, {1e-4f, 3e-4f});

    // 16777216 is 2^24, above which floats are 2 apart. A float accumulator would drop each 1 and
    // stay at 16777216, while a double reaches 16777218, which a float can hold again.
    ggml_tensor* sum_src = T({3}, {16777216.0f, 1.0f, 1.0f});
    ggml_tensor* plane1 = T({2, 1, 1}, {1, 2});
    ggml_tensor* plane2 = T({2, 1, 2}, {3, 4, 5, 6});
    ggml_tensor* table = T({2, 3}, {0, 1, 10, 11, 20, 21});
    ggml_tensor* grad_rows = T({2, 3}, {1, 1, 2, 2, 4, 4});

    // The builders only describe the work. A node is computed when the loop below reaches it, and
    // what names it if the comparison fails.
    struct Case {
        const char* what;
        ggml_tensor* node;
        std::vector<float> want;
    };
    // m43 and r41 feed several cases, so no node here may write to them; clamp works in place and
    // gets a tensor of its own. For get_rows_back, indices 1, 1, 0 put rows {1, 1} and {2, 2} into
    // row 1, giving 3, and {4, 4} into row 0. The clamp case fixes the order of the two bounds: 5
    // is lowered to -1 and then raised to 1, while the other order would end at -1. For silu_back
    // the slope at 0 is one half, so 3 becomes 1.5.
    const Case cases[] = {
        {"add broadcasts one row over all rows", ggml_add(ctx, m43, r41),
         {11, 22, 33, 44, 15, 26, 37, 48, 19, 30, 41, 52}},
        {"add of F16 and F32 into F32 keeps the float sum", ggml_add_cast(ctx, f16, tiny, GGML_TYPE_F32),
         {1.0001f, 2.0003f}},
        {"add1 adds the one value", ggml_add1(ctx, r41, ggml_new_f32(ctx, 0.5f)), {10.5f, 20.5f, 30.5f, 40.5f}},
        {"sub", ggml_sub(ctx, r41, r41), {0, 0, 0, 0}},
        {"mul broadcasts", ggml_mul(ctx, m43, T({4}, {1, 0, -1, 2})), {1, 0, -3, 8, 5, 0, -7, 16, 9, 0, -11, 24}},
        {"div", ggml_div(ctx, r41, T({4, 1}, {2, 4, 5, 8})), {5, 5, 6, 5}},
        {"sqr", ggml_sqr(ctx, T({3}, {-2, 0.5f, 3})), {4, 0.25f, 9}},
        {"sqrt", ggml_sqrt(ctx, T({2}, {4, 2.25f})), {2, 1.5f}},
        {"log", ggml_log(ctx, T({1}, {1})), {0}},
        {"sum is formed in double precision", ggml_sum(ctx, sum_src), {16777218.0f}},
        {"sum_rows", ggml_sum_rows(ctx, m43), {10, 26, 42}},
        {"mean", ggml_mean(ctx, T({4}, {1, 2, 3, 4})), {2.5f}},
        {"argmax takes the last of equal maxima", ggml_argmax(ctx, T({4, 1}, {1, 3, 3, 2})), {2}},
        {"repeat tiles rows", ggml_repeat(ctx, T({2, 1}, {7, 8}), m43), {7, 8, 7, 8, 7, 8, 7, 8, 7, 8, 7, 8}},
        {"repeat_back sums the tiles", ggml_repeat_back(ctx, T({4, 2}, {1, 2, 3, 4, 5, 6, 7, 8}), T({2, 1}, {0, 0})),
         {1 + 3 + 5 + 7, 2 + 4 + 6 + 8}},
        {"concat joins planes", ggml_concat(ctx, plane1, plane2), {1, 2, 3, 4, 5, 6}},
        {"scale", ggml_scale(ctx, r41, ggml_new_f32(ctx, -0.5f)), {-5, -10, -15, -20}},
        {"get_rows gathers by index", ggml_get_rows(ctx, table, tensor_i32(ctx, {2, 0, 2})), {20, 21, 0, 1, 20, 21}},
        {"get_rows_back accumulates repeated indices",
         ggml_get_rows_back(ctx, grad_rows, tensor_i32(ctx, {1, 1, 0}), T({2, 2}, {0, 0, 0, 0})), {4, 4, 3, 3}},
        {"clamp with lo above hi gives lo", ggml_clamp(ctx, T({3}, {-5, 0, 5}), 1.0f, -1.0f), {1, 1, 1}},
        {"upscale repeats each value sf times in both directions", ggml_upscale(ctx, T({2, 2}, {1, 2, 3, 4}), 2),
         {1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}},
        {"abs", ggml_abs(ctx, T({2}, {-1.5f, 2})), {1.5f, 2}},
        {"sgn", ggml_sgn(ctx, T({3}, {-2, 0, 3})), {-1, 0, 1}},
        {"neg", ggml_neg(ctx, T({2}, {1, -2})), {-1, 2}},
        {"step", ggml_step(ctx, T({3}, {-1, 0, 2})), {0, 0, 1}},
        {"relu", ggml_relu(ctx, T({2}, {-1, 2})), {0, 2}},
        {"elu", ggml_elu(ctx, T({2}, {-1, 2})), {expf(-1.0f) - 1.0f, 2}},
        {"tanh", ggml_tanh(ctx, T({1}, {0.5f})), {tanhf(0.5f)}},
        {"gelu carries the half-precision table entry", ggml_gelu(ctx, T({2}, {1, 0})), {0.84130859375f, 0}},
        {"silu_back at 0 halves the gradient", ggml_silu_back(ctx, T({1}, {0}), T({1}, {3})), {1.5f}},
    };
    for (const Case& c : cases) {
        // The comparison is exact, without a tolerance. New cases need results that a float holds
        // exactly, or an expected value formed by the same float function, as elu and tanh do with
        // expf and tanhf.
        EXPECT_EQ(computed(c.node), c.want) << c.what;
    }
}

// The inputs are multiples of 0.25 and small enough for F16 to hold them and their sums exactly,
// so equality can be asked for here too.
TEST_F(Kernels, HalfPrecisionPaths) {
    ggml_context* ctx = ctx_;
    ggml_tensor* a = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 3);
    ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 3);
    for (int i = 0; i < 3; ++i) {
        ggml_set_f32_1d(a, i, 1.0f + i);
        ggml_set_f32_1d(b, i, 0.25f);
    }
    ggml_tensor* sum = ggml_add(ctx, a, b);
    // The type is checked apart from the numbers because values() returns floats whatever the
    // tensor holds, so the numbers alone would not show a change of result type.
    EXPECT_EQ(sum->type, GGML_TYPE_F16);
    EXPECT_EQ(computed(sum), (std::vector<float>{1.25f, 2.25f, 3.25f}));
    ggml_tensor* total = ggml_sum(ctx, a);
    EXPECT_EQ(total->type, GGML_TYPE_F16);
    EXPECT_EQ(computed(total), std::vector<float>{6.0f});
    EXPECT_EQ(computed(ggml_add1(ctx, a, ggml_new_f32(ctx, 0.5f))), (std::vector<float>{1.5f, 2.5f, 3.5f}));
    // A one-dimensional tensor counts as a single row, so 0 is the one valid index. Taking it
    // twice gives two copies, widened to F32.
    ggml_tensor* rows = ggml_get_rows(ctx, a, tensor_i32(ctx, {0, 0}));
    EXPECT_EQ(rows->type, GGML_TYPE_F32);
    EXPECT_EQ(computed(rows), (std::vector<float>{1, 2, 3, 1, 2, 3}));
}

TEST_F(Kernels, ScaleInPlaceAndApart) {
    ggml_context* ctx = ctx_;
    ggml_tensor* a = tensor_f32(ctx, {2}, {1, 2});
    ggml_tensor* out = ggml_scale(ctx, a, ggml_new_f32(ctx, 3.0f));
    EXPECT_EQ(computed(out), (std::vector<float>{3, 6}));
    // This has to be read before the in-place node runs, since that node overwrites a.
    EXPECT_EQ(values(a), (std::vector<float>{1, 2})) << "a separate result leaves the source";
    // The in-place result shares the data of a. Computing this node a second time would scale
    // again, from {3, 6} to {9, 18}, so it is run once.
    ggml_tensor* in = ggml_scale_inplace(ctx, a, ggml_new_f32(ctx, 3.0f));
    EXPECT_EQ(computed(in), (std::vector<float>{3, 6}));
    EXPECT_EQ(values(a), (std::vector<float>{3, 6}));
}

TEST_F(Kernels, AccAddsIntoAWindowOfACopy) {
    ggml_context* ctx = ctx_;
    ggml_tensor* a = tensor_f32(ctx, {3, 3}, {0, 0, 0, 0, 0, 0, 0, 0, 0});
    ggml_tensor* b = tensor_f32(ctx, {2, 2}, {1, 2, 3, 4});
    // the window starts at (1, 1) with a's row stride
    ggml_tensor* r = ggml_acc(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], 4 * sizeof(float));
    // The offset of 4 floats skips row 0 and one value of row 1. The rows of b then land at
    // elements 4 to 5 and, one row of a later, at 7 to 8.
    EXPECT_EQ(computed(r), (std::vector<float>{0, 0, 0, 0, 1, 2, 0, 3, 4}));
    EXPECT_EQ(values(a), std::vector<float>(9, 0.0f)) << "acc leaves its source unchanged";
}

TEST_F(Kernels, ThreadCountDoesNotChangeResults) {
    ggml_context* ctx = ctx_;
    Rng rng(42);
    SCOPED_TRACE(rng.seed_text());
    // rows fewer than threads (one token's activations are split inside the
    // row), and rows far more than threads
    for (std::vector<int64_t> shape : {std::vector<int64_t>{5, 3}, std::vector<int64_t>{1000, 1},
                                       std::vector<int64_t>{77, 2}, std::vector<int64_t>{37, 64, 3}}) {
        ggml_tensor* a = random_f32(ctx, rng, shape);
        ggml_tensor* b = random_f32(ctx, rng, shape);
        // One row of shape[0] values, which add and mul broadcast over the rows of a. It is also
        // the window that acc adds into the first row.
        ggml_tensor* row = random_f32(ctx, rng, {shape[0]});
        // Concat and upscale get a tensor with exactly two planes, whatever the rank of the
        // current shape.
        ggml_tensor* planes = random_f32(ctx, rng, {shape[0], shape[1], 2});
        // The a, b, row and planes tensors are shared by the nodes, so none of these may modify
        // its source. Clamp does, and therefore draws a private tensor. Elements of a braced list
        // are evaluated in order, so that draw also comes at a fixed point of the random sequence.
        ggml_tensor* nodes[] = {
            ggml_add(ctx, a, b),
            ggml_add(ctx, a, row),
            ggml_add1(ctx, a, ggml_new_f32(ctx, 0.25f)),
            ggml_mul(ctx, a, row),
            ggml_gelu(ctx, a),
            ggml_gelu_quick(ctx, a),
            ggml_silu(ctx, a),
            ggml_silu_back(ctx, a, b),
            ggml_scale(ctx, a, ggml_new_f32(ctx, 1.5f)),
            ggml_clamp(ctx, random_f32(ctx, rng, shape), -0.5f, 0.5f), // in place, idempotent
            ggml_concat(ctx, planes, planes),
            ggml_upscale(ctx, planes, 3),
            ggml_acc(ctx, a, row, a->nb[1], a->nb[2], a->nb[3], 0),
        };
        for (ggml_tensor* n : nodes) {
            // The comparison happens inside a helper, so the trace adds the operation to its
            // failure messages.
            SCOPED_TRACE(ggml_op_name(n->op));
            expect_thread_invariant(n);
        }
    }
}

TEST_F(Kernels, GeluWritesRowsThatAreSpacedApart) {
    ggml_context* ctx = ctx_;
    ggml_tensor* wide = tensor_f32(ctx, {4, 2}, {1, 1, 9, 9, 1, 1, 9, 9});
    // rows of two values, four floats apart; the in-place result is the same view
    ggml_tensor* rows = ggml_view_2d(ctx, wide, 2, 2, wide->nb[1], 0);
    // The result writes through the view into wide. A kernel that took the rows as packed would
    // process elements 0 to 3 and leave the second row, elements 4 and 5, at 1.
    ggml_tensor* node = ggml_gelu_inplace(ctx, rows);
    ASSERT_EQ(compute_graph(node, 2), GGML_EXIT_SUCCESS);
    const float g = 0.84130859375f;
    EXPECT_EQ(values(wide), (std::vector<float>{g, g, 9, 9, g, g, 9, 9}));

    // After the transpose, neighbouring values of a row lie 16 bytes apart. Gaps between rows are
    // accepted, as shown above, but gaps inside a row must stop the kernel.
    ggml_tensor* permuted = ggml_gelu(ctx, ggml_transpose(ctx, wide));
    EXPECT_DEATH(compute_graph(permuted, 1), assert_regex("ggml_is_contiguous_except_dim_1(src0)"));
}

// Runs one COMPUTE pass of `node` on the calling thread.
void compute_pass(ggml_tensor* node, int ith = 0, int nth = 1) {
    // There is no INIT pass and no work buffer, and sources are not computed first. The helper
    // therefore suits nodes whose sources already hold data. It skips graph planning, so a node
    // altered by a test reaches the kernel as it stands.
    ggml_compute_params params = {GGML_TASK_COMPUTE, ith, nth, 0, nullptr};
    ggml_compute_forward(&params, node);
}

TEST_F(Kernels, DispatcherSkipsShapeOpsAndIgnoresUnknownCodes) {
    ggml_context* ctx = ctx_;
    ggml_tensor* a = tensor_f32(ctx, {4}, {1, 2, 3, 4});
    // The reshape shares the data of a, so reading a afterwards shows whether the pass wrote
    // anything.
    ggml_tensor* r = ggml_reshape_2d(ctx, a, 2, 2);
    compute_pass(r); // nothing to do
    EXPECT_EQ(values(a), (std::vector<float>{1, 2, 3, 4}));
    ggml_tensor* n = ggml_neg(ctx, a);
    // A code beyond GGML_OP_COUNT has to fall through quietly, and the test passes by returning
    // from the call. GGML_OP_COUNT itself aborts, which the death test below checks.
    n->op = (ggml_op)(GGML_OP_COUNT + 5);
    compute_pass(n); // ignored
}

TEST_F(Kernels, CustomFunctionsGetTheirTasks) {
    ggml_context* ctx = ctx_;
    ggml_tensor* a = tensor_f32(ctx, {3, 2}, {1, 2, 3, 4, 5, 6});
    // The callback gets a run of n values and must not assume that it sees the whole tensor. The
    // lambda captures nothing, so it converts to the plain function pointer that the builder
    // takes.
    ggml_tensor* u = ggml_map_unary_f32(ctx, a, [](const int n, float* y, const float* x) {
        for (int i = 0; i < n; ++i) y[i] = 2 * x[i];
    });
    EXPECT_EQ(computed(u), (std::vector<float>{2, 4, 6, 8, 10, 12}));
    // Both sources are a, so the products are the squares of its values.
    ggml_tensor* b = ggml_map_binary_f32(ctx, a, a, [](const int n, float* y, const float* x, const float* z) {
        for (int i = 0; i < n; ++i) y[i] = x[i] * z[i];
    });
    EXPECT_EQ(computed(b), (std::vector<float>{1, 4, 9, 16, 25, 36}));
}

// gtest runs suites whose name ends in DeathTest before the others, which keeps the forks ahead of
// tests that start threads. Keep the suffix when renaming.
class KernelsDeathTest : public Kernels {};

// Most blocks build a valid node and then damage one field, so that the builder accepts it and the
// kernel's own check has to catch it. EXPECT_DEATH runs its statement in a child process, so the
// test goes on afterwards. The patterns hold the text of the assertions, so rewording one in a
// kernel means changing it here.
TEST_F(KernelsDeathTest, Checks) {
    ggml_context* ctx = ctx_;
    ggml_tensor* a = tensor_f32(ctx, {4, 3}, std::vector<float>(12, 1.0f));
    ggml_tensor* b = tensor_f32(ctx, {4, 3}, std::vector<float>(12, 1.0f));

    ggml_tensor* add = ggml_add(ctx, a, b);
    // Two rows cannot be repeated evenly over three.
    add->src[1] = tensor_f32(ctx, {4, 2}, std::vector<float>(8, 1.0f));
    EXPECT_DEATH(compute_pass(add), assert_regex("ggml_can_repeat_rows(src1, src0) && ggml_are_same_shape(src0, dst)"));

    ggml_tensor* h = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4, 3);
    ggml_tensor* add_h = ggml_add(ctx, h, h);
    // The shapes still agree, so the unsupported pairing of F16 with I32 is what stops the kernel.
    add_h->src[1] = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 4, 3);
    EXPECT_DEATH(compute_pass(add_h), assert_regex("false"));

    ggml_tensor* mul = ggml_mul(ctx, a, b);
    mul->src[1] = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4, 3);
    EXPECT_DEATH(compute_pass(mul), assert_regex("src1->type == GGML_TYPE_F32 && \"only f32 src1 supported for now\""));

    ggml_tensor* add1 = ggml_add1(ctx, a, ggml_new_f32(ctx, 1.0f));
    add1->src[1] = tensor_f32(ctx, {2}, {1, 2});
    EXPECT_DEATH(compute_pass(add1), assert_regex("ggml_is_scalar(src1)"));

    ggml_tensor* sum_rows = ggml_sum_rows(ctx, a);
    sum_rows->ne[0] = 2;
    EXPECT_DEATH(compute_pass(sum_rows), assert_regex("ne0 == 1"));

    ggml_tensor* rep = ggml_repeat(ctx, tensor_f32(ctx, {4}, {1, 2, 3, 4}), a);
    // A row of 3 does not divide the row length of 4.
    rep->src[0] = tensor_f32(ctx, {3}, {1, 2, 3});
    EXPECT_DEATH(compute_pass(rep), assert_regex("ggml_can_repeat(src0, dst)"));

    ggml_tensor* log = ggml_log(ctx, a);
    // Log runs on task 0 alone, so calling it as task 1 of 2 trips the check.
    EXPECT_DEATH(compute_pass(log, 1, 2), assert_regex("params->ith == 0"));

    // The table has rows 0 to 2. Index 0 passes and 3 is the first value past the end; the next
    // node tests the lower bound with -1.
    ggml_tensor* rows = ggml_get_rows(ctx, a, tensor_i32(ctx, {0, 3}));
    EXPECT_DEATH(compute_pass(rows), assert_regex("r >= 0 && r < ne01"));
    ggml_tensor* neg_rows = ggml_get_rows(ctx, a, tensor_i32(ctx, {-1}));
    EXPECT_DEATH(compute_pass(neg_rows), assert_regex("r >= 0 && r < ne01"));
    // The limit here is the 2 rows of the destination: indices 0 and 1 pass, and 9 fails.
    ggml_tensor* back = ggml_get_rows_back(ctx, a, tensor_i32(ctx, {0, 1, 9}), tensor_f32(ctx, {4, 2}, std::vector<float>(8, 0)));
    EXPECT_DEATH(compute_pass(back), assert_regex("r >= 0 && r < dst_rows"));
    ggml_tensor* int_rows = ggml_get_rows(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 4, 3), tensor_i32(ctx, {0}));
    EXPECT_DEATH(compute_pass(int_rows), assert_regex("false"));

    ggml_tensor* clamp = ggml_clamp(ctx, h, 0.0f, 1.0f);
    EXPECT_DEATH(compute_pass(clamp), assert_regex("false"));

    ggml_tensor* un = ggml_abs(ctx, a);
    // Parameter 0 of a unary node selects the function, and this code must be refused.
    ggml_set_op_params_i32(un, 0, 10);
    EXPECT_DEATH(compute_pass(un), assert_regex("false"));

    ggml_tensor* gpu = ggml_neg(ctx, a);
    // The mark is set on the source, which later nodes share. It has to be reset below, or they
    // would die on this check instead of their own.
    a->backend = GGML_BACKEND_GPU;
    EXPECT_DEATH(compute_pass(gpu), assert_regex("tensor->src[0] == NULL || tensor->src[0]->backend == GGML_BACKEND_CPU"));
    a->backend = GGML_BACKEND_CPU;

    ggml_tensor* count = ggml_neg(ctx, a);
    count->op = GGML_OP_COUNT;
    EXPECT_DEATH(compute_pass(count), assert_regex("false"));

    ggml_tensor* mu = ggml_map_unary_f32(ctx, a, [](const int, float*, const float*) {});
    mu->ne[0] = 2;
    EXPECT_DEATH(compute_pass(mu), assert_regex("ggml_are_same_shape(src0, dst)"));

    // a holds 48 bytes. A window of 4 floats at offset 40 would end at 40 + 3 * 4 + 4 = 56, so the
    // bounds check must fail.
    ggml_tensor* acc = ggml_acc(ctx, a, tensor_f32(ctx, {4}, {1, 1, 1, 1}), a->nb[1], a->nb[2], a->nb[3], 40);
    EXPECT_DEATH(compute_pass(acc),
                 assert_regex("offset + (ne10 == 0 ? 0 : ne10-1)*nb0 + (ne11 == 0 ? 0 : ne11-1)*nb1 + "
                              "(ne12 == 0 ? 0 : ne12-1)*nb2 + (ne13 == 0 ? 0 : ne13-1)*nb3 + nb0 <= ggml_nbytes(dst)"));
}

} // namespace
