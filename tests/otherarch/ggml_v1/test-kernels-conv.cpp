// v1's 1-D convolutions: values at both strides with their zero-padded
// ends, channel padding, both kernel types against a direct sum, and the
// checks.
#include "kernel-fixture.h"

using namespace v1_test;

namespace {

// dst[i0, i1] = sum over taps k and channels c of kernel[nh + k, c, i1] *
// signal[i0 * stride + k, c], the signal 0 outside its length.
std::vector<double> direct(const std::vector<float>& kernel, const std::vector<float>& signal, int nk, int nc,
                           int nout, int len, int stride, std::vector<double>* abs_sums) {
    const int nh = nk / 2;
    std::vector<double> out;
    for (int i1 = 0; i1 < nout; ++i1) {
        for (int i0 = 0; i0 < len / stride; ++i0) {
            double s = 0, a = 0;
            for (int k = -nh; k <= nh; ++k) {
                const int at = i0 * stride + k;
                if (at < 0 || at >= len) continue;
                for (int c = 0; c < nc; ++c) {
                    const double t = (double)kernel[((size_t)i1 * nc + c) * nk + nh + k] * signal[(size_t)c * len + at];
                    s += t;
                    a += std::fabs(t);
                }
            }
            out.push_back(s);
            abs_sums->push_back(a);
        }
    }
    return out;
}

// Computes node through the executor on n_threads.
std::vector<float> run(ggml_v1_context* ctx, ggml_v1_tensor* node, int n_threads) {
    auto g = graph_of(node, n_threads);
    ggml_v1_graph_compute(ctx, g.get());
    return values(node);
}

TEST(V1KernelsConv, WidthThreeOverFiveSamples) {
    Context ctx(kPoolSize);
    // kernel (1, 2, 3), signal 1 .. 5, one channel
    ggml_v1_tensor* kernel = f32_of(ctx, {3, 1, 1}, {1, 2, 3});
    ggml_v1_tensor* signal = f32_of(ctx, {5, 1}, {1, 2, 3, 4, 5});
    // the ends see one zero neighbour: 0*1 + 1*2 + 2*3 and 4*1 + 5*2 + 0*3
    EXPECT_EQ(run(ctx, ggml_v1_conv_1d_1s(ctx, kernel, signal), 1), (std::vector<float>{8, 14, 20, 26, 14}));
    // stride 2: positions 0 and 2 only, the last input position makes no output
    EXPECT_EQ(run(ctx, ggml_v1_conv_1d_2s(ctx, kernel, signal), 1), (std::vector<float>{8, 20}));
}

TEST(V1KernelsConv, MatchesTheDirectSum) {
    struct Case {
        const char* what;
        ggml_v1_type type;
        int nk, channels, nout, len, stride, threads;
    };
    const Case cases[] = {
        // 40 channels pad to 64 zeros-filled entries per row
        {"F32, 40 channels", GGML_V1_TYPE_F32, 3, 40, 4, 9, 1, 3},
        {"F16, 40 channels", GGML_V1_TYPE_F16, 5, 40, 4, 9, 1, 3},
        // exactly one group of 32: no padding at all
        {"F32, 32 channels, stride 2", GGML_V1_TYPE_F32, 3, 32, 5, 11, 2, 2},
        // more threads than output rows
        {"F16, stride 2, 8 threads", GGML_V1_TYPE_F16, 7, 3, 2, 12, 2, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Context ctx(kPoolSize);
        hostlm_test::Rng rng(8);
        SCOPED_TRACE(rng.seed_text());
        std::vector<float> k = rng.uniform_vector((size_t)c.nk * c.channels * c.nout);
        const std::vector<float> s = rng.uniform_vector((size_t)c.len * c.channels);
        ggml_v1_tensor* kernel = c.type == GGML_V1_TYPE_F16 ? f16_of(ctx, {c.nk, c.channels, c.nout}, k)
                                                            : f32_of(ctx, {c.nk, c.channels, c.nout}, k);
        ggml_v1_tensor* signal = f32_of(ctx, {c.len, c.channels}, s);
        ggml_v1_tensor* node = c.stride == 1 ? ggml_v1_conv_1d_1s(ctx, kernel, signal) : ggml_v1_conv_1d_2s(ctx, kernel, signal);
        const std::vector<float> got = run(ctx, node, c.threads);

        // the F16 kernel multiplies the signal rounded to half
        std::vector<float> seen = s;
        if (c.type == GGML_V1_TYPE_F16) {
            k = values(kernel);
            for (float& v : seen) v = ggml_v1_fp16_to_fp32(ggml_v1_fp32_to_fp16(v));
        }
        std::vector<double> abs_sums;
        const std::vector<double> want = direct(k, seen, c.nk, c.channels, c.nout, c.len, c.stride, &abs_sums);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i], want[i], hostlm_test::sum_tolerance(abs_sums[i], 1.0 / (1 << 23), 8)) << i;
        }
    }
}

TEST(V1KernelsConvDeathTest, Checks) {
    const DeathCase cases[] = {
        {"an even kernel width",
         [](ggml_v1_context* ctx) {
             run_pass(ggml_v1_conv_1d_1s(ctx, f32(ctx, {4, 2, 1}), f32(ctx, {8, 2})), GGML_V1_TASK_INIT);
         },
         "ne00 % 2 == 1"},
        {"an I32 kernel",
         [](ggml_v1_context* ctx) {
             run_pass(ggml_v1_conv_1d_2s(ctx, tensor(ctx, GGML_V1_TYPE_I32, {3, 2, 1}), f32(ctx, {8, 2})),
                      GGML_V1_TASK_COMPUTE);
         },
         "false"},
        {"an F16 signal",
         [](ggml_v1_context* ctx) {
             ggml_v1_tensor* signal = tensor(ctx, GGML_V1_TYPE_F16, {8, 2});
             run_pass(ggml_v1_conv_1d_1s(ctx, tensor(ctx, GGML_V1_TYPE_F16, {3, 2, 1}), signal), GGML_V1_TASK_FINALIZE);
         },
         "src1->type == GGML_V1_TYPE_F32"},
        {"a transposed F16 kernel",
         [](ggml_v1_context* ctx) {
             ggml_v1_tensor* kernel = ggml_v1_transpose(ctx, tensor(ctx, GGML_V1_TYPE_F16, {2, 3}));
             run_pass(ggml_v1_conv_1d_1s(ctx, kernel, f32(ctx, {8, 2})), GGML_V1_TASK_INIT);
         },
         "nb00 == sizeof(ggml_v1_fp16_t)"},
        {"a transposed signal",
         [](ggml_v1_context* ctx) {
             ggml_v1_tensor* signal = ggml_v1_transpose(ctx, f32(ctx, {2, 8}));
             run_pass(ggml_v1_conv_1d_1s(ctx, f32(ctx, {3, 2, 1}), signal), GGML_V1_TASK_INIT);
         },
         "nb10 == sizeof(float)"},
    };
    run_death_cases(cases);
}

} // namespace
