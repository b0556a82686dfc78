// Reductions and row normalisations of tensor library v2: double-precision
// sums, the fixed epsilons, the interleaved rows of NORM, and the checks.
#include "cpu-fixture.h"

using namespace v2_test;

namespace {

// Checks the reduction and row-normalisation kernels by building one node at a time in a shared
// arena, computing it and comparing the result with known values. Small inputs are compared bit
// for bit, while random rows for NORM go through a reference loop with a tolerance. One test runs
// a single thread's share to see which rows it writes, and the last feeds damaged nodes to single
// passes and expects the named assertion.
class V2Reduce : public testing::Test {
  protected:
    // The arena is this large because SumOfManyOnesIsExact alone keeps 16,777,218 floats in it,
    // 67,108,872 bytes.
    Context ctx_{80 << 20};
};

TEST_F(V2Reduce, ExactValues) {
    ggml_v2_context* ctx = ctx_;
    auto T = [&](std::initializer_list<int64_t> ne, std::vector<float> v) {
        return values_f32(ctx, ne, v);
    };
    // The row length comes first in ne, so this is two rows, (1, 2, 3) and (4, 5, 6), with sums 6
    // and 15 and means 2 and 5.
    ggml_v2_tensor* m = T({3, 2}, {1, 2, 3, 4, 5, 6});
    // The mean of the squares of (3, 4) is (9 + 16) / 2 = 12.5. The epsilon is added under the
    // root and in float, because the results are compared exactly.
    const float rms = 1.0f / sqrtf(12.5f + 1e-6f);

    struct Case {
        const char* what;
        ggml_v2_tensor* node;
        std::vector<float> want;
    };
    const Case cases[] = {
        {"sum of every element", ggml_v2_sum(ctx, m), {21}},
        {"sum in double keeps the 1 beside 2^24", ggml_v2_sum(ctx, T({3}, {16777216, 1, 1})), {16777218}},
        {"sum_rows", ggml_v2_sum_rows(ctx, m), {6, 15}},
        {"mean", ggml_v2_mean(ctx, T({4}, {1, 2, 3, 4})), {2.5f}},
        {"mean of each row", ggml_v2_mean(ctx, m), {2, 5}},
        {"rms_norm divides by sqrt(mean of squares + 1e-6)", ggml_v2_rms_norm(ctx, T({2}, {3, 4})),
         {3 * rms, 4 * rms}},
        {"norm of a constant row is 0 everywhere", ggml_v2_norm(ctx, T({4}, {7, 7, 7, 7})), {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(computed(ctx, c.node, 4), c.want) << c.what;
    }
}

// 16,777,218 ones: a float accumulator would stop at 2^24.
TEST_F(V2Reduce, SumOfManyOnesIsExact) {
    // The count is 2^24 + 2, an even number that a float holds exactly, so the narrowed result can
    // be compared without a tolerance.
    ggml_v2_tensor* a = values_f32(ctx_, {16777218}, std::vector<float>(16777218, 1.0f));
    EXPECT_EQ(computed(ctx_, ggml_v2_sum(ctx_, a)), std::vector<float>{16777218.0f});
}

TEST_F(V2Reduce, SumOfNothingIsZero) {
    // The last dimension is 0, so there is nothing to add. The 5 stored beforehand proves that the
    // kernel writes the zero itself.
    ggml_v2_tensor* s = ggml_v2_sum(ctx_, f32(ctx_, {4, 2, 3, 0}));
    *(float*)s->data = 5;
    EXPECT_EQ(computed(ctx_, s), std::vector<float>{0.0f});
}

// The variance and the scale of NORM in the kernel's own arithmetic.
TEST_F(V2Reduce, NormMatchesItsDefinition) {
    hostlm_test::Rng rng(7);
    SCOPED_TRACE(rng.seed_text());
    const int n = 37;
    ggml_v2_tensor* x = random_f32(ctx_, rng, {n, 5});
    const std::vector<float> y = computed(ctx_, ggml_v2_norm(ctx_, x), 3);
    const float* xs = (const float*)x->data;
    for (int r = 0; r < 5; ++r) {
        double sum = 0;
        for (int k = 0; k < n; ++k) sum += xs[r * n + k];
        // The mean is narrowed to float before the subtraction; keeping it in double would change
        // the last bits of the deviations.
        const float mean = (float)(sum / n);
        double sq = 0;
        // The product is formed in float and widened only for the running sum.
        for (int k = 0; k < n; ++k) sq += (double)((xs[r * n + k] - mean) * (xs[r * n + k] - mean));
        const float scale = 1.0f / sqrtf((float)(sq / n) + 1e-5f);
        for (int k = 0; k < n; ++k) {
            const float want = (xs[r * n + k] - mean) * scale;
            EXPECT_NEAR(y[r * n + k], want, 4e-6f * (1 + fabsf(want))) << r << ", " << k;
        }
    }
}

// With 4 threads over ne (3, 10, 2, 1), thread 1 takes rows 1, 5 and 9 of
// each of the two matrices: flat rows 1, 5, 9, 11, 15, 19.
TEST_F(V2Reduce, NormInterleavesRowsWithinEachMatrix) {
    // The second matrix starts at flat row 10, so its rows 1, 5 and 9 are 11, 15 and 19.
    // Interleaving over flat rows would give 13 and 17 instead.
    ggml_v2_tensor* x = values_f32(ctx_, {3, 10, 2, 1}, std::vector<float>(60, 2.0f));
    for (ggml_v2_tensor* node : {ggml_v2_norm(ctx_, x), ggml_v2_rms_norm(ctx_, x)}) {
        EXPECT_EQ(rows_written(node, 1, 4), (std::vector<int>{1, 5, 9, 11, 15, 19}))
            << ggml_v2_op_names[node->op];
    }
}

TEST_F(V2Reduce, Checks) {
    const DeathCase cases[] = {
        {"sum of an F16 tensor, in INIT already",
         [](ggml_v2_context* c) {
             run_pass(ggml_v2_sum(c, tensor(c, GGML_V2_TYPE_F16, {4})), GGML_V2_TASK_INIT);
         },
         "false"},
        {"sum_rows into a dst two wide",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* s = ggml_v2_sum_rows(c, f32(c, {4, 3}));
             // The constructor's shape is overwritten by hand, so that the kernel's own check
             // meets the mismatch.
             s->ne[0] = 2;
             run_pass(s, GGML_V2_TASK_COMPUTE);
         },
         "ne0 == 1"},
        {"sum_rows into a dst of other planes",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* s = ggml_v2_sum_rows(c, f32(c, {4, 3, 2}));
             s->ne[2] = 1;
             run_pass(s, GGML_V2_TASK_COMPUTE);
         },
         "ne2 == ne02"},
        {"sum_rows on a second thread, in any pass",
         [](ggml_v2_context* c) {
             run_pass(ggml_v2_sum_rows(c, f32(c, {4})), GGML_V2_TASK_FINALIZE, 1, 2);
         },
         "params->ith == 0"},
        {"norm into another shape",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* n = ggml_v2_norm(c, f32(c, {4, 2}));
             n->ne[1] = 1;
             run_pass(n, GGML_V2_TASK_INIT);
         },
         "ggml_v2_are_same_shape(src0, dst)"},
        {"rms_norm of a transposed view",
         [](ggml_v2_context* c) {
             // Transposing puts neighbours of a row 16 bytes apart, the length of a source row of
             // 4 floats, instead of 4.
             run_pass(ggml_v2_rms_norm(c, ggml_v2_transpose(c, f32(c, {4, 2}))),
                      GGML_V2_TASK_COMPUTE);
         },
         "src0->nb[0] == sizeof(float)"},
    };
    expect_deaths(cases);
}

} // namespace
