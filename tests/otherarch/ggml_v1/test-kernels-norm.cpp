// Sum, mean and row normalisation kernels of tensor library v1: double
// accumulation, the reciprocal rounded as specified, the interleaved rows of
// NORM and its checks.
#include "kernel-fixture.h"

using namespace v1_test;

namespace {

TEST(V1KernelsNorm, SumAndMean) {
    Context ctx(kPoolSize);
    ggml_v1_tensor* sum = ggml_v1_sum(ctx, f32_of(ctx, {3, 2}, {1, 2, 3, 4, 5, 6}));
    compute_node(sum);
    EXPECT_EQ(values(sum), std::vector<float>{21});

    // double accumulation: 2^24 + 1 + ... is not lost in single precision
    ggml_v1_tensor* wide = ggml_v1_sum(ctx, f32_of(ctx, {4}, {16777216.0f, 1, 1, -16777216.0f}));
    // In single precision 2^24 + 1 rounds back to 2^24, so both ones would vanish and the sum
    // would come out as 0 instead of 2.
    compute_node(wide);
    EXPECT_EQ(values(wide), std::vector<float>{2});

    // One mean per row: 10 / 4 and -11 / 4. The reciprocal 1/4 is exact in binary, so these two
    // cannot show how it is rounded; the next case does.
    ggml_v1_tensor* mean = ggml_v1_mean(ctx, f32_of(ctx, {4, 2}, {1, 2, 3, 4, -1, -2, -3, -5}));
    compute_node(mean);
    EXPECT_EQ(values(mean), (std::vector<float>{2.5f, -2.75f}));

    // with ne00 = 3 the reciprocal is rounded to float before the product
    ggml_v1_tensor* thirds = ggml_v1_mean(ctx, f32_of(ctx, {3, 1, 2}, {1, 1, 1, 2, 3, 5}));
    compute_node(thirds);
    // Rounded to float, 1/3 lies slightly above its true value. Times 10 that gives about
    // 3.3333335, while 10 / 3 rounded once gives about 3.3333333.
    const float r = 1.0f / 3.0f;
    EXPECT_EQ(values(thirds), (std::vector<float>{3.0f * r, 10.0f * r}));
    EXPECT_NE(10.0f * r, (float)(10.0 / 3.0)) << "the case tells the two roundings apart";
}

TEST(V1KernelsNorm, NormValues) {
    Context ctx(kPoolSize);
    ggml_v1_tensor* a = f32_of(ctx, {4, 2}, {1, 2, 3, 4, 5, 5, 5, 5});
    ggml_v1_tensor* node = ggml_v1_norm(ctx, a);
    compute_node(node);
    const std::vector<float> got = values(node);
    // mean 2.5, variance 1.25 (plus eps)
    const float want[] = {-1.3416355f, -0.4472118f, 0.4472118f, 1.3416355f};
    // The deviations -1.5, -0.5, 0.5 and 1.5 have squares adding up to 5, and 5 / 4 = 1.25; the
    // first value is then -1.5 / sqrt(1.25).
    for (int i = 0; i < 4; ++i) expect_near_rel(got[i], want[i], 2);
    // a constant row becomes zeros
    for (int i = 4; i < 8; ++i) EXPECT_EQ(got[i], 0.0f);

    // in place, against the double-precision formula on random rows
    hostlm_test::Rng rng(11);
    SCOPED_TRACE(rng.seed_text());
    ggml_v1_tensor* x = random_f32(ctx, rng, {37, 3, 2}, -3, 5);
    // Copied before the node runs, because the in-place kernel overwrites x and the reference
    // needs the original rows.
    const std::vector<float> in = values(x);
    ggml_v1_tensor* inplace = ggml_v1_norm_inplace(ctx, x);
    compute_node(inplace);
    // Read from x, not from the node, which shows that the result landed in the input's own
    // memory.
    const std::vector<float> out = values(x);
    for (int r = 0; r < 6; ++r) {
        double mean = 0, var = 0;
        for (int i = 0; i < 37; ++i) mean += in[r * 37 + i];
        mean /= 37;
        for (int i = 0; i < 37; ++i) var += (in[r * 37 + i] - mean) * (in[r * 37 + i] - mean);
        // The variance divides by the full count 37, not 36. Epsilon is the float 1e-5 widened to
        // double; it also keeps the scale finite for a constant row, where 0 times an infinite
        // scale would give NaN.
        const double scale = 1.0 / std::sqrt(var / 37 + (double)1e-5f);
        for (int i = 0; i < 37; ++i) expect_near_rel(out[r * 37 + i], (in[r * 37 + i] - mean) * scale, 4);
    }
}

TEST(V1KernelsNorm, NormInterleavesRowsWithinEveryPlane) {
    struct Case {
        const char* what;
        int ne1, ne2, nth;
        std::vector<std::set<int>> rows; // flat row numbers per thread
    };
    // Thread ith takes rows ith, ith + nth and so on within a plane. In the last case thread 0
    // gets 0 and 2, then 3 and 5; counting on across planes would give it 0, 2 and 4.
    const Case cases[] = {
        {"4 rows on 3 threads", 4, 1, 3, {{0, 3}, {1}, {2}}},
        {"more threads than rows: thread 4 does nothing", 4, 1, 5, {{0}, {1}, {2}, {3}, {}}},
        // the interleave restarts in every plane
        {"two planes of 3 rows on 2 threads", 3, 2, 2, {{0, 2, 3, 5}, {1, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Context ctx(kPoolSize);
        ggml_v1_tensor* a = f32(ctx, {4, c.ne1, c.ne2});
        ggml_v1_tensor* node = ggml_v1_norm(ctx, a);
        auto fill = [&] { ggml_v1_set_f32(a, 1.0f); };
        for (int ith = 0; ith < c.nth; ++ith) {
            EXPECT_EQ(rows_written(node, ith, c.nth, fill), c.rows[ith]) << "thread " << ith;
        }
    }
}

TEST(V1KernelsNorm, TheStrideCheckWaitsForTheComputePass) {
    Context ctx(kPoolSize);
    // A 3 x 3 transpose keeps its shape, so the shape check passes, but its element stride is 12
    // bytes instead of 4. The test passes if neither call aborts.
    ggml_v1_tensor* node = ggml_v1_norm(ctx, ggml_v1_transpose(ctx, f32(ctx, {3, 3})));
    run_pass(node, GGML_V1_TASK_INIT);
    run_pass(node, GGML_V1_TASK_FINALIZE);
}

TEST(V1KernelsNormDeathTest, NormChecks) {
    const DeathCase cases[] = {
        {"different shapes, already in INIT",
         [](ggml_v1_context* ctx) {
             ggml_v1_tensor* node = ggml_v1_norm(ctx, f32(ctx, {4, 2}));
             // The source is swapped after building, when the result already has its {4, 2} shape,
             // so the two disagree only once the pass runs.
             node->src0 = f32(ctx, {4, 3});
             run_pass(node, GGML_V1_TASK_INIT);
         },
         "ggml_v1_are_same_shape(src0, dst)"},
        {"a transposed view fails in COMPUTE, after INIT passed",
         [](ggml_v1_context* ctx) {
             ggml_v1_tensor* node = ggml_v1_norm(ctx, ggml_v1_transpose(ctx, f32(ctx, {3, 3})));
             // INIT has to return for the COMPUTE call to be reached;
             // TheStrideCheckWaitsForTheComputePass pins that down separately.
             run_pass(node, GGML_V1_TASK_INIT);
             run_pass(node, GGML_V1_TASK_COMPUTE);
         },
         "src0->nb[0] == sizeof(float)"},
    };
    run_death_cases(cases);
}

} // namespace
