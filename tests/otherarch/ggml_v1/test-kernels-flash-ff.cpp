// The half-precision dot product and the fused feed-forward kernel of
// tensor library v1: accumulation order and precision, values, the rows of
// each thread and the nineteen checks.
#include "kernel-fixture.h"

using namespace v1_test;

namespace {

using dot_fn = void (*)(int, float*, const ggml_v1_fp16_t*, const ggml_v1_fp16_t*);

struct DotVariant {
    const char* name;
    dot_fn fn;
};

const DotVariant kDots[] = {
    {"scalar", ggml_v1_vec_dot_f16_scalar},
#if defined(HOSTLM_AVX2)
    {"avx2", ggml_v1_vec_dot_f16_avx2},
#endif
};

// The order the product is defined by: four 8-lane fused accumulators over
// whole groups of 32, reduced (A0 + A1) + (A2 + A3), then lanes l and l + 4,
// then (0 + 1) + (2 + 3); the rest in double precision.
float reference_dot(int n, const ggml_v1_fp16_t* x, const ggml_v1_fp16_t* y) {
    const int np = n / 32 * 32;
    float a[4][8] = {};
    for (int k = 0; k < np; k += 32) {
        for (int g = 0; g < 4; ++g) {
            for (int l = 0; l < 8; ++l) {
                a[g][l] = std::fma(ggml_v1_fp16_to_fp32(x[k + 8 * g + l]), ggml_v1_fp16_to_fp32(y[k + 8 * g + l]), a[g][l]);
            }
        }
    }
    float t[8], u[4];
    for (int l = 0; l < 8; ++l) t[l] = (a[0][l] + a[1][l]) + (a[2][l] + a[3][l]);
    for (int l = 0; l < 4; ++l) u[l] = t[l] + t[l + 4];
    double sum = (u[0] + u[1]) + (u[2] + u[3]);
    for (int i = np; i < n; ++i) sum += (double)(ggml_v1_fp16_to_fp32(x[i]) * ggml_v1_fp16_to_fp32(y[i]));
    return (float)sum;
}

std::vector<ggml_v1_fp16_t> halves(std::initializer_list<std::pair<int, float>> runs) {
    std::vector<ggml_v1_fp16_t> v;
    for (const auto& r : runs) v.insert(v.end(), (size_t)r.first, ggml_v1_fp32_to_fp16(r.second));
    return v;
}

TEST(V1VecDotF16, TailIsSummedInDoublePrecision) {
    Context ctx(16); // the half tables
    const float ulp = 1.0f / 8192; // of 1024 in single precision
    struct Case {
        const char* what;
        std::vector<ggml_v1_fp16_t> x, y;
        float want;
    };
    const Case cases[] = {
        // 32 products of 32 make 1024 in the accumulators; 8 products of
        // 2^-16 each vanish in single precision but add up to one ulp in double
        {"n 40: a block, then 8 in double", halves({{32, 4.0f}, {8, 1.0f / 256}}),
         halves({{32, 8.0f}, {8, 1.0f / 256}}), 1024 + ulp},
        // below one block everything is summed in double: 30 * 2^-16 is
        // 3.75 ulps, rounded to 4
        {"n 31: all in double", halves({{1, 32.0f}, {30, 1.0f / 256}}), halves({{1, 32.0f}, {30, 1.0f / 256}}),
         1024 + 4 * ulp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const DotVariant& v : kDots) {
            SCOPED_TRACE(v.name);
            float s = -1;
            v.fn((int)c.x.size(), &s, c.x.data(), c.y.data());
            EXPECT_EQ(s, c.want);
        }
    }
}

TEST(V1VecDotF16, BothFormsFollowTheDefinedOrderBitForBit) {
    Context ctx(16);
    hostlm_test::Rng rng(3);
    SCOPED_TRACE(rng.seed_text());
    // sizes around the 32-element group, misaligned by one half
    for (int n : {0, 1, 7, 31, 32, 33, 40, 63, 64, 65, 96, 257, 1000}) {
        std::vector<ggml_v1_fp16_t> x(n + 1), y(n + 1);
        for (int i = 0; i <= n; ++i) {
            x[i] = ggml_v1_fp32_to_fp16(rng.uniform(-4, 4));
            y[i] = ggml_v1_fp32_to_fp16(rng.uniform(-4, 4));
        }
        for (int off : {0, 1}) {
            const float want = reference_dot(n, x.data() + off, y.data() + off);
            for (const DotVariant& v : kDots) {
                float s;
                v.fn(n, &s, x.data() + off, y.data() + off);
                EXPECT_EQ(memcmp(&s, &want, 4), 0) << v.name << " n " << n << " offset " << off << ": " << s << " vs " << want;
            }
        }
    }
}

// The operands of a feed-forward node: a (D x rows), b0 (D x M), b1 (M),
// c0 (M x D), c1 (D), values from rng.
struct FeedForward {
    ggml_v1_tensor* a;
    ggml_v1_tensor* b0;
    ggml_v1_tensor* b1;
    ggml_v1_tensor* c0;
    ggml_v1_tensor* c1;
    ggml_v1_tensor* node;
    std::vector<float> work;

    FeedForward(ggml_v1_context* ctx, int D, int M, int rows, hostlm_test::Rng& rng, int max_threads = 8) {
        auto halves_of = [&](std::initializer_list<int32_t> ne) {
            ggml_v1_tensor* t = tensor(ctx, GGML_V1_TYPE_F16, ne);
            for (int i = 0; i < ggml_v1_nelements(t); ++i) {
                ((ggml_v1_fp16_t*)t->data)[i] = ggml_v1_fp32_to_fp16(rng.uniform(-1, 1));
            }
            return t;
        };
        a = halves_of({D, rows});
        b0 = halves_of({D, M});
        b1 = random_f32(ctx, rng, {M}, -1, 1);
        c0 = halves_of({M, D});
        c1 = random_f32(ctx, rng, {D}, -1, 1);
        node = ggml_v1_flash_ff(ctx, a, b0, b1, c0, c1);
        // what the executor gives: 8 * M bytes per thread and a cache line between
        work.assign((size_t)(2 * M * max_threads + 16 * (max_threads - 1)), 0.0f);
    }
    size_t wsize() const { return work.size() * sizeof(float); }
};

TEST(V1KernelsFlashFF, TheWorkedExample) {
    Context ctx(kPoolSize);
    ggml_v1_tensor* a = f16_of(ctx, {2}, {1, 2});
    ggml_v1_tensor* b0 = f16_of(ctx, {2, 1}, {1, 1});
    ggml_v1_tensor* b1 = f32_of(ctx, {1}, {0});
    ggml_v1_tensor* c0 = f16_of(ctx, {1, 2}, {1, 1});
    ggml_v1_tensor* c1 = f32_of(ctx, {2}, {0, 0});
    ggml_v1_tensor* node = ggml_v1_flash_ff(ctx, a, b0, b1, c0, c1);
    std::vector<float> work(2 + 16);
    compute_node(node, work.data(), work.size() * sizeof(float));
    // GELU(3) in half precision
    EXPECT_EQ(values(node), (std::vector<float>{2.99609375f, 2.99609375f}));
}

TEST(V1KernelsFlashFF, MatchesTheTwoLayerFormula) {
    Context ctx(kPoolSize);
    hostlm_test::Rng rng(9);
    SCOPED_TRACE(rng.seed_text());
    const int D = 40, M = 72, rows = 5;
    FeedForward ff(ctx, D, M, rows, rng);
    for (int ith = 0; ith < 3; ++ith) run_pass(ff.node, GGML_V1_TASK_COMPUTE, ith, 3, ff.work.data(), ff.wsize());

    const std::vector<float> a = values(ff.a), b0 = values(ff.b0), b1 = values(ff.b1);
    const std::vector<float> c0 = values(ff.c0), c1 = values(ff.c1), out = values(ff.node);
    for (int r = 0; r < rows; ++r) {
        std::vector<float> hidden(M);
        for (int m = 0; m < M; ++m) {
            double s = b1[m];
            for (int d = 0; d < D; ++d) s += (double)b0[m * D + d] * a[r * D + d];
            // the half table of the half-rounded pre-activation
            hidden[m] = ggml_v1_fp16_to_fp32(ggml_v1_table_gelu_f16[ggml_v1_fp32_to_fp16((float)s)]);
        }
        for (int d = 0; d < D; ++d) {
            double s = c1[d], abs_sum = std::fabs(c1[d]);
            for (int m = 0; m < M; ++m) {
                s += (double)c0[d * M + m] * hidden[m];
                abs_sum += std::fabs((double)c0[d * M + m] * hidden[m]);
            }
            // the hidden values may sit one half-rounding apart
            EXPECT_NEAR(out[r * D + d], s, 2e-3 * abs_sum + 1e-6) << "row " << r << " feature " << d;
        }
    }
}

TEST(V1KernelsFlashFF, ThreadsTakeBlocksOfRows) {
    struct Case {
        int nth;
        std::vector<std::set<int>> rows;
    };
    const Case cases[] = {
        {2, {{0, 1, 2}, {3, 4}}},
        // eight threads: blocks of one, threads 5 to 7 do nothing
        {8, {{0}, {1}, {2}, {3}, {4}, {}, {}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nth);
        Context ctx(kPoolSize);
        hostlm_test::Rng rng(1);
        FeedForward ff(ctx, 8, 4, 5, rng);
        for (int ith = 0; ith < c.nth; ++ith) {
            EXPECT_EQ(rows_written(ff.node, ith, c.nth, {}, ff.work.data(), ff.wsize()), c.rows[ith]) << ith;
        }
    }
}

TEST(V1KernelsFlashFFDeathTest, Checks) {
    const DeathCase cases[] = {
        {"a c1 of two rows, already in INIT",
         [](ggml_v1_context* ctx) {
             hostlm_test::Rng rng(1);
             FeedForward ff(ctx, 4, 2, 1, rng);
             ff.node->opt[2] = f32(ctx, {4, 2});
             run_pass(ff.node, GGML_V1_TASK_INIT);
         },
         "nec11 == 1"},
        {"a transposed a",
         [](ggml_v1_context* ctx) {
             ggml_v1_tensor* a = ggml_v1_transpose(ctx, tensor(ctx, GGML_V1_TYPE_F16, {3, 4}));
             ggml_v1_tensor* node = ggml_v1_flash_ff(ctx, a, tensor(ctx, GGML_V1_TYPE_F16, {4, 2}), f32(ctx, {2}),
                                                     tensor(ctx, GGML_V1_TYPE_F16, {2, 4}), f32(ctx, {4}));
             run_pass(node, GGML_V1_TASK_INIT);
         },
         "nba0 == sizeof(ggml_v1_fp16_t)"},
        {"a c0 of the wrong width",
         [](ggml_v1_context* ctx) {
             hostlm_test::Rng rng(1);
             FeedForward ff(ctx, 4, 2, 1, rng);
             ff.node->opt[1] = tensor(ctx, GGML_V1_TYPE_F16, {3, 4});
             run_pass(ff.node, GGML_V1_TASK_INIT);
         },
         "nec00 == M"},
    };
    run_death_cases(cases);
}

} // namespace
