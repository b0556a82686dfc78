// Tensor library v2's one-dimensional convolutions against a reference
// written from their definition: both strides, F16 and F32 taps, channel
// counts that are not a multiple of 32, a single tap.
#include "cpu-fixture.h"

namespace {

using namespace v2_test;

// dst[i0, o] = sum over k in -nh..nh and c of taps[nh + k, c, o] * x[i0 + k, c],
// x zero outside 0..L-1, at i0 = 0, stride, 2 * stride, ...
std::vector<double> conv_reference(const std::vector<float>& taps, const std::vector<float>& x,
                                   int nk, int CH, int OC, int L, int stride, int n_out) {
    // Relies on an odd tap count: 3 taps give nh = 1 and offsets -1 to 1, a single tap gives nh =
    // 0.
    const int nh = nk / 2;
    std::vector<double> out((size_t)n_out * OC);
    for (int o = 0; o < OC; ++o)
    for (int j = 0; j < n_out; ++j) {
        double s = 0;
        for (int k = -nh; k <= nh; ++k) {
            const int t = stride * j + k;
            // Skipping a term is the zero padding. With 5 taps, output 0 covers positions -2 to 2
            // and loses its first two.
            if (t < 0 || t >= L) continue;
            // Taps vary fastest in the kernel, then channels, then outputs; the signal holds one
            // row of L values per channel.
            for (int c = 0; c < CH; ++c) s += (double)taps[(o * CH + c) * nk + nh + k] * x[c * L + t];
        }
        out[(size_t)o * n_out + j] = s;
    }
    return out;
}

struct ConvCase {
    const char* what;
    ggml_v2_type type;
    int nk, CH, OC, L, stride;
};

TEST(V2Conv, AgainstTheDefinition) {
    const ConvCase cases[] = {
        {"one tap: a channel mix, no padding", GGML_V2_TYPE_F32, 1, 5, 3, 9, 1},
        {"40 channels padded to 64, half taps", GGML_V2_TYPE_F16, 3, 40, 4, 11, 1},
        {"stride 2 over an odd length: (L - 1) / 2 outputs", GGML_V2_TYPE_F32, 5, 7, 3, 13, 2},
        {"stride 2 with half taps, 32 channels", GGML_V2_TYPE_F16, 3, 32, 2, 10, 2},
    };
    hostlm_test::Rng rng(41);
    SCOPED_TRACE(rng.seed_text());
    for (const ConvCase& c : cases) {
        SCOPED_TRACE(c.what);
        const bool half = c.type == GGML_V2_TYPE_F16;
        std::vector<float> taps = rng.uniform_vector(c.nk * c.CH * c.OC);
        std::vector<float> x = rng.uniform_vector(c.L * c.CH);
        if (half) {
            // the kernel sees halves of both
            taps = rounded_to_half(taps);
            x = rounded_to_half(x);
        }
        for (int n_threads : {1, 3}) {
            Context ctx(1 << 20);
            ggml_v2_tensor* k = half ? values_f16(ctx, {c.nk, c.CH, c.OC}, taps)
                                     : values_f32(ctx, {c.nk, c.CH, c.OC}, taps);
            // The signal goes in as F32 in the half cases too; only its values were rounded
            // beforehand.
            ggml_v2_tensor* s = values_f32(ctx, {c.L, c.CH}, x);
            ggml_v2_tensor* y = c.stride == 1 ? ggml_v2_conv_1d_1s(ctx, k, s) : ggml_v2_conv_1d_2s(ctx, k, s);
            // Integer division gives the lengths of stride 2: 13 makes 6 outputs and 10 makes 5.
            // It is asserted because the reference below takes its size from the node.
            ASSERT_EQ(y->ne[0], c.stride == 1 ? c.L : c.L / 2);
            const std::vector<float> got = computed(ctx, y, n_threads);
            const std::vector<double> want =
                conv_reference(taps, x, c.nk, c.CH, c.OC, c.L, c.stride, (int)y->ne[0]);
            for (size_t i = 0; i < want.size(); ++i) {
                // The 1 keeps the bound above zero for outputs near zero, and it grows with the
                // taps: a value of 2 with 3 taps may be off by 0.0009.
                EXPECT_NEAR(got[i], want[i], 1e-4 * (1 + fabs(want[i])) * c.nk) << "output " << i;
            }
        }
    }
}

TEST(V2Conv, Stops) {
    const DeathCase cases[] = {
        {"an even kernel",
         [](ggml_v2_context* c) {
             // Built with 3 taps, then given a kernel of 4, so the oddness check is met when the
             // node runs.
             ggml_v2_tensor* y = ggml_v2_conv_1d_1s(c, f32(c, {3, 2, 2}), f32(c, {8, 2}));
             y->src0 = f32(c, {4, 2, 2});
             run_pass(y, GGML_V2_TASK_INIT);
         },
         "ne00 % 2 == 1"},
        {"half taps that lie apart",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* y = ggml_v2_conv_1d_2s(c, tensor(c, GGML_V2_TYPE_F16, {3, 2, 2}), f32(c, {8, 2}));
             // Halves that lie together are 2 bytes apart; 4 leaves a gap after each one.
             y->src0->nb[0] = 4;
             run_pass(y, GGML_V2_TASK_INIT);
         },
         "nb00 == sizeof(ggml_v2_fp16_t)"},
        {"Q4_0 taps",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* y = ggml_v2_conv_1d_1s(c, f32(c, {3, 2, 2}), f32(c, {8, 2}));
             // 32 taps fill one block. That count is even too, yet the expected text is not the
             // oddness check, so the type is looked at first.
             y->src0 = tensor(c, GGML_V2_TYPE_Q4_0, {32, 2, 2});
             run_pass(y, GGML_V2_TASK_INIT);
         },
         "false"},
    };
    expect_deaths(cases);
}

} // namespace
