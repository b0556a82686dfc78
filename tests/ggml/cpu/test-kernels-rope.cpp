// Rotary embeddings and ALiBi: the exact rotations of the defining cases,
// the YaRN ramp against a double-precision reference, half precision, the
// backward rotation as the inverse, ALiBi slopes, and the checks.
#include "transformer-fixture.h"

#include <cfloat>

using namespace hostlm_test;

namespace {

// Each test has its own context, and most follow one pattern: a rotation is built through the rope
// helper, computed, and compared with rotations worked out by hand, with a reference, or with
// another run of the kernel.
class Rope : public testing::Test {
protected:
    Context ctx_{64 << 20};
};

// Positions for the ne2 tokens of a rope input.
ggml_tensor* positions(ggml_context* ctx, std::vector<int32_t> p) { return tensor_i32(ctx, p); }

// The defaults describe a plain rotation: with ext_factor 0 there is no ramp, and both scales of 1
// change neither angle nor magnitude. Tests override only the fields they are about.
struct Yarn {
    int n_orig_ctx = 0;
    float freq_base = 10000, freq_scale = 1, ext_factor = 0, attn_factor = 1, beta_fast = 0, beta_slow = 0;
};

// YaRN with the usual ramp (beta_fast 32, beta_slow 1) over n_orig_ctx.
Yarn yarn_ramp(int n_orig_ctx, float freq_scale, float ext_factor) {
    Yarn y;
    y.n_orig_ctx = n_orig_ctx;
    y.freq_scale = freq_scale;
    y.ext_factor = ext_factor;
    y.beta_fast = 32;
    y.beta_slow = 1;
    return y;
}

// All modes go through one call. Mode 0 turns neighbours (0, 1), (2, 3); mode 2 pairs an element
// with the one n_dims / 2 further on in its block; mode 4 does the same with two angles for two
// parts of the row. Only the mode 4 cases pass an n_ctx other than 0.
ggml_tensor* rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, int n_dims, int mode, const Yarn& y = {},
                  int n_ctx = 0) {
    return ggml_rope_custom(ctx, x, pos, n_dims, mode, n_ctx, y.n_orig_ctx, y.freq_base, y.freq_scale, y.ext_factor,
                            y.attn_factor, y.beta_fast, y.beta_slow);
}

// A failed computation is recorded without stopping the test, and the buffer is returned as it is.
std::vector<float> computed(ggml_tensor* t, int n_threads = 4) {
    EXPECT_EQ(compute_graph(t, n_threads), GGML_EXIT_SUCCESS);
    return values(t);
}

TEST_F(Rope, ExactRotations) {
    ggml_context* ctx = ctx_;
    const float x0 = 0.75f, x1 = -1.25f, x2 = 2.0f, x3 = 0.5f;
    ggml_tensor* pair = tensor_f32(ctx, {2, 1, 1}, {x0, x1});
    ggml_tensor* quad = tensor_f32(ctx, {4, 1, 1}, {x0, x1, x2, x3});
    const float c1 = cosf(1.0f), s1 = sinf(1.0f);
    Yarn half_scale;
    half_scale.freq_scale = 0.5f;
    // Position 3 times a freq_scale of 0.5 is an angle of 1.5.
    const float c15 = cosf(1.5f), s15 = sinf(1.5f);
    // GLM with n_ctx 10 at position 12: base angle 8, block angle 4
    ggml_tensor* glm_in = tensor_f32(ctx, {8, 1, 1}, {1, 2, 3, 4, 5, 6, 7, 8});
    // The base angle stops at n_ctx - 2 = 8 and the block angle takes the remaining 12 - 8 = 4.
    const float cb = cosf(8.0f), sb = sinf(8.0f), ck = cosf(4.0f), sk = sinf(4.0f);
    const float t8 = 8.0f * 0.01f, t4 = 4.0f * 0.01f; // the angles times 10000^(-2/4)
    const float cb2 = cosf(t8), sb2 = sinf(t8), ck2 = cosf(t4), sk2 = sinf(t4);

    struct Case {
        const char* what;
        ggml_tensor* node;
        std::vector<float> want;
    };
    // In the NeoX case the pairs of four elements are (0, 2) and (1, 3), the second turning 0.01
    // times as fast. In the GLM case elements 0 to 3 use the base angle and 4 to 7 the block
    // angle, each half paired in the same way.
    const Case cases[] = {
        {"position 0 leaves the row", rope(ctx, quad, positions(ctx, {0}), 4, 0), {x0, x1, x2, x3}},
        {"n_dims 2 at position 1 turns the pair by 1 radian", rope(ctx, pair, positions(ctx, {1}), 2, 0),
         {x0 * c1 - x1 * s1, x0 * s1 + x1 * c1}},
        {"NeoX with freq_scale 0.5 turns the first pair by 0.5 p", rope(ctx, quad, positions(ctx, {3}), 4, 2, half_scale),
         {x0 * c15 - x2 * s15, x1 * cosf(1.5f * 0.01f) - x3 * sinf(1.5f * 0.01f), x0 * s15 + x2 * c15,
          x1 * sinf(1.5f * 0.01f) + x3 * cosf(1.5f * 0.01f)}},
        {"GLM splits the angle at n_ctx - 2", rope(ctx, glm_in, positions(ctx, {12}), 4, 4, {}, 10),
         {1 * cb - 3 * sb, 2 * cb2 - 4 * sb2, 1 * sb + 3 * cb, 2 * sb2 + 4 * cb2,
          5 * ck - 7 * sk, 6 * ck2 - 8 * sk2, 5 * sk + 7 * ck, 6 * sk2 + 8 * ck2}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(computed(c.node), c.want) << c.what;
    }
}

// The YaRN angle of pair k at position p in double precision.
double yarn_theta(const Yarn& y, int n_dims, const float corr[2], int64_t k, int p, double* mscale) {
    // This is the angle without any scaling; the next one is the same angle slowed by freq_scale,
    // and the result lies between the two.
    const double extrap = p * std::pow((double)y.freq_base, -2.0 * k / n_dims);
    const double interp = y.freq_scale * extrap;
    *mscale = y.attn_factor;
    // Without a ramp the scaled angle is used for every pair, and the magnitude remains
    // attn_factor alone.
    if (y.ext_factor == 0) return interp;
    // t runs from 0 at corr[0] to 1 at corr[1]. The lower bound of 0.001 keeps the division
    // defined when the two limits coincide.
    const double t = (k - corr[0]) / std::max(0.001, (double)corr[1] - corr[0]);
    // Low pairs, which turn fastest, get the full ext_factor and high pairs get 0. With limits 10
    // and 20, ext_factor 1 and freq_scale 0.25, pair 15 has t = 0.5 and turns by 0.25 * 0.5 + 0.5
    // = 0.625 of the unscaled angle.
    const double mix = (1 - std::min(1.0, std::max(0.0, t))) * y.ext_factor;
    *mscale *= 1 + 0.1 * std::log(1.0 / y.freq_scale);
    return interp * (1 - mix) + extrap * mix;
}

TEST_F(Rope, YarnRampBlendsInterpolationAndExtrapolation) {
    ggml_context* ctx = ctx_;
    Rng rng(31);
    SCOPED_TRACE(rng.seed_text());
    const int n_dims = 64;
    // With freq_scale 0.25 the magnitude correction is 1 + 0.1 ln 4, about 1.139, and the
    // attn_factor of 0.9 brings it to about 1.025.
    Yarn y = yarn_ramp(4096, 0.25f, 1.0f);
    y.attn_factor = 0.9f;
    float corr[2];
    ggml_rope_yarn_corr_dims(n_dims, y.n_orig_ctx, y.freq_base, y.beta_fast, y.beta_slow, corr);
    // The pairs are numbered 0 to 31. A lower limit above 0 puts pair 0 before the ramp, and an
    // upper limit below 31 puts the last pair after it, so all three branches of the blend are
    // exercised.
    ASSERT_GT(corr[0], 0.0f);
    ASSERT_LT(corr[1], n_dims / 2 - 1.0f) << "some pairs below, inside and above the ramp";

    const std::vector<int32_t> pos = {0, 7, 100, 3000};
    ggml_tensor* x = random_f32(ctx, rng, {n_dims, 3, 4}, -1, 1);
    ggml_tensor* r = rope(ctx, x, positions(ctx, pos), n_dims, 0, y);
    ASSERT_NO_FATAL_FAILURE(expect_thread_invariant(r, {4, 15}));
    const std::vector<float> xv = values(x), rv = values(r);
    std::vector<double> want, tol;
    // The three heads of a token use the same position, so pos is indexed by i2 alone.
    for (int i2 = 0; i2 < 4; ++i2)
    for (int i1 = 0; i1 < 3; ++i1)
    for (int k = 0; k < n_dims / 2; ++k) {
        const size_t o = (i2 * 3 + i1) * n_dims + 2 * k;
        double mscale;
        const double theta = yarn_theta(y, n_dims, corr, k, pos[i2], &mscale);
        const double a = xv[o], b = xv[o + 1];
        want.push_back((a * std::cos(theta) - b * std::sin(theta)) * mscale);
        want.push_back((a * std::sin(theta) + b * std::cos(theta)) * mscale);
        // the angle advances by one float multiplication per pair
        const double t = (std::fabs(a) + std::fabs(b)) * mscale * FLT_EPSILON * (8 + 2 * (k + 2) * std::fabs(theta));
        tol.push_back(t);
        tol.push_back(t);
    }
    expect_near_each(rv, want, tol, "YaRN rotation");
}

TEST_F(Rope, HalfPrecisionRoundsTheFloatResult) {
    ggml_context* ctx = ctx_;
    Rng rng(32);
    SCOPED_TRACE(rng.seed_text());
    const Yarn y = yarn_ramp(2048, 0.5f, 0.5f);
    struct Case {
        const char* what;
        int ne0, n_dims, mode, n_ctx;
    } cases[] = {
        {"normal", 16, 16, 0, 0}, {"NeoX", 16, 8, 2, 0}, {"GLM", 16, 8, 4, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rounding the inputs to half first gives both tensors identical values. The F16 result
        // must then be the F32 result rounded once, with no extra rounding in between.
        const std::vector<float> v = rounded_f16(rng.uniform_vector(c.ne0 * 3 * 5, -2, 2));
        ggml_tensor* pos = positions(ctx, {0, 1, 5, 9, 40});
        ggml_tensor* h = rope(ctx, tensor_of(ctx, GGML_TYPE_F16, {c.ne0, 3, 5}, v), pos, c.n_dims, c.mode, y, c.n_ctx);
        ggml_tensor* f = rope(ctx, tensor_f32(ctx, {c.ne0, 3, 5}, v), pos, c.n_dims, c.mode, y, c.n_ctx);
        ASSERT_NO_FATAL_FAILURE(expect_thread_invariant(h, {4, 15}));
        EXPECT_EQ(h->type, GGML_TYPE_F16);
        EXPECT_EQ(values(h), rounded_f16(computed(f)));
    }
}

TEST_F(Rope, NeoxRotatesWholeBlocksAndKeepsTheRest) {
    ggml_context* ctx = ctx_;
    // 6 elements, n_dims 4: one block of 4 turned, the last 2 kept
    ggml_tensor* x = tensor_f32(ctx, {6, 1, 1}, {1, 2, 3, 4, 5, 6});
    const std::vector<float> r = computed(rope(ctx, x, positions(ctx, {2}), 4, 2));
    // At position 2 the pair (0, 2) turns by 2 and the pair (1, 3) by 2 * 10000^(-2/4) = 0.02.
    const float c = cosf(2.0f), s = sinf(2.0f), c2 = cosf(0.02f), s2 = sinf(0.02f);
    EXPECT_EQ(r, (std::vector<float>{1 * c - 3 * s, 2 * c2 - 4 * s2, 1 * s + 3 * c, 2 * s2 + 4 * c2, 5, 6}));
}

TEST_F(Rope, SingleTokenSpreadsOverTasksWithTheSameBits) {
    ggml_context* ctx = ctx_;
    Rng rng(61);
    SCOPED_TRACE(rng.seed_text());
    const Yarn yarn = yarn_ramp(64, 0.25f, 1.0f);
    struct Case {
        const char* what;
        std::vector<int64_t> shape; // head dim, heads, tokens
        int n_dims, mode;
        Yarn yarn;
    };
    // In the third case two blocks of 32 cover 64 of 70 elements and leave 6 unturned. Three of
    // the cases have a single token, so work can be divided only among its heads or within their
    // rows.
    const Case cases[] = {
        // pieces of rows start mid-row, where the angle has advanced
        {"normal, one token of 3 heads", {128, 3, 1}, 128, 0, {}},
        {"normal with YaRN, heads fewer than tasks", {64, 2, 1}, 64, 0, yarn},
        {"NeoX, two blocks and a kept tail", {70, 3, 1}, 32, 2, yarn},
        {"NeoX, a token per row", {16, 1, 5}, 16, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_tensor* x = random_f32(ctx, rng, c.shape);
        std::vector<int32_t> p;
        for (int64_t i = 0; i < c.shape[2]; ++i) p.push_back((int32_t)(7 + 300 * i));
        // The check is not wrapped in an ASSERT here, so a failing case does not keep the later
        // ones from running.
        expect_thread_invariant(rope(ctx, x, positions(ctx, p), c.n_dims, c.mode, c.yarn));
    }
}

// The heads of a token share their angles: every row of a tensor of several
// heads and tokens must come out as that row turned alone at its position.
TEST_F(Rope, EveryRowTurnsAsItWouldAlone) {
    ggml_context* ctx = ctx_;
    Rng rng(67);
    SCOPED_TRACE(rng.seed_text());
    const Yarn yarn = yarn_ramp(64, 0.25f, 1.0f);
    struct Case {
        const char* what;
        std::vector<int64_t> shape; // row, heads, tokens
        int n_dims, mode;
        Yarn yarn;
    };
    const Case cases[] = {
        // more pairs than are formed at once, each token at its own position
        {"normal: 4 heads of 3 tokens, 80 pairs a row", {160, 4, 3}, 160, 0, {}},
        // the kept last element of every head, not only the last row's
        {"normal with YaRN, odd rows", {67, 5, 2}, 66, 0, yarn},
        {"NeoX: two blocks and a kept tail in every head", {70, 3, 4}, 32, 2, yarn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t ne0 = c.shape[0], ne1 = c.shape[1], ne2 = c.shape[2];
        ggml_tensor* x = random_f32(ctx, rng, c.shape);
        std::vector<int32_t> p;
        for (int64_t i = 0; i < ne2; ++i) p.push_back((int32_t)(5 + 211 * i));
        // The rotation is not in place, so x still holds the inputs when they are read on the next
        // line.
        const std::vector<float> all = computed(rope(ctx, x, positions(ctx, p), c.n_dims, c.mode, c.yarn));
        const std::vector<float> in = values(x);
        for (int64_t i2 = 0; i2 < ne2; ++i2)
        for (int64_t i1 = 0; i1 < ne1; ++i1) {
            // Rows are stored head after head within a token: with 4 heads of 160 elements, head 1
            // of token 2 starts at (2 * 4 + 1) * 160 = 1440.
            const int64_t at = (i2 * ne1 + i1) * ne0;
            ggml_tensor* row = tensor_f32(ctx, {ne0, 1, 1}, std::vector<float>(in.begin() + at, in.begin() + at + ne0));
            // The lone row gets its own token's position, the only thing besides its data that
            // should influence it.
            const std::vector<float> alone = computed(rope(ctx, row, positions(ctx, {p[i2]}), c.n_dims, c.mode, c.yarn));
            // Comparing memory demands equal bits, so forming the angles once for several heads
            // may not change even the last rounding.
            ASSERT_EQ(0, memcmp(alone.data(), all.data() + at, ne0 * sizeof(float)))
                << "head " << i1 << " of token " << i2;
        }
    }
}

TEST_F(Rope, AnOddLastElementKeepsItsValue) {
    ggml_context* ctx = ctx_;
    // rows of 3: the pair (0, 1) turns; element 2 has no partner in its row
    // and must not be turned with the first element of the next one
    ggml_tensor* x = tensor_f32(ctx, {3, 2, 1}, {0.5f, -1.0f, 2.0f, 3.0f, 4.0f, -5.0f});
    // Both rows are heads of one token and turn by the same angle of 1. The second element is -1,
    // which is why the products with it change sign in the expected values.
    const std::vector<float> r = computed(rope(ctx, x, positions(ctx, {1}), 2, 0));
    const float c = cosf(1.0f), s = sinf(1.0f);
    EXPECT_EQ(r, (std::vector<float>{0.5f * c + 1.0f * s, 0.5f * s - 1.0f * c, 2.0f, 3.0f * c - 4.0f * s,
                                     3.0f * s + 4.0f * c, -5.0f}));
}

TEST_F(Rope, BackwardRotationUndoesTheForwardOne) {
    ggml_context* ctx = ctx_;
    Rng rng(33);
    SCOPED_TRACE(rng.seed_text());
    struct Case {
        const char* what;
        ggml_type type;
        int mode;
        float freq_base, freq_scale;
    } cases[] = {
        {"F32 normal", GGML_TYPE_F32, 0, 10000, 1},
        {"F32 normal, scaled", GGML_TYPE_F32, 0, 500, 0.5f},
        {"F32 NeoX, scaled: one freq_scale each way", GGML_TYPE_F32, 2, 10000, 0.5f},
        {"F16 normal with its own base and scale", GGML_TYPE_F16, 0, 500, 0.25f},
        {"F16 NeoX with its own base and scale", GGML_TYPE_F16, 2, 1000, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Values already rounded to half enter both types unchanged, so v is the exact input to
        // return to in every case.
        const std::vector<float> v = rounded_f16(rng.uniform_vector(32 * 2 * 3, -1, 1));
        ggml_tensor* x = tensor_of(ctx, c.type, {32, 2, 3}, v);
        ggml_tensor* pos = positions(ctx, {0, 3, 17});
        // The remaining fields keep their defaults, so there is no ramp or magnitude factor, and
        // the backward call can undo the rotation knowing only the base and the scale.
        Yarn y;
        y.freq_base = c.freq_base;
        y.freq_scale = c.freq_scale;
        ggml_tensor* fwd = rope(ctx, x, pos, 32, c.mode, y);
        // The 0.0f and false at the end leave the xpos scaling out. The base and scale must equal
        // the forward ones, or the angles would not cancel.
        ggml_tensor* back = ggml_rope_back(ctx, fwd, pos, 32, c.mode, 0, c.freq_base, c.freq_scale, 0.0f, false);
        ASSERT_NO_FATAL_FAILURE(expect_thread_invariant(back, {4, 15}));
        // Halves just above 1 are 1/1024 apart, and the F16 path rounds after each of the two
        // rotations; the F32 path needs only a few float roundings.
        const double tol = c.type == GGML_TYPE_F16 ? 4.0 / 1024 : 16 * FLT_EPSILON;
        expect_near_each(values(back), std::vector<double>(v.begin(), v.end()), std::vector<double>(v.size(), tol),
                         "back of forward");
    }
}

TEST_F(Rope, XposScalesEachPair) {
    ggml_context* ctx = ctx_;
    const int ne0 = 8, p = 3;
    const float base = 512.0f;
    for (bool down : {false, true}) {
        SCOPED_TRACE(down ? "down" : "up");
        // With every input at 1, a turned pair is simply c - s and s + c, so the scale shows
        // directly in the result.
        std::vector<float> v(ne0, 1.0f);
        ggml_tensor* x = tensor_f32(ctx, {ne0, 1, 1}, v);
        ggml_tensor* pos = positions(ctx, {p});
        // The rotation overwrites x, but r is a separate copy and can feed the backward pass
        // later.
        ggml_tensor* fwd = ggml_rope_xpos_inplace(ctx, x, pos, ne0, base, down);
        const std::vector<float> r = computed(fwd);
        float theta = p;
        // For 8 dimensions this is 10000^(-1/4), about 0.1. The angle is advanced by repeated
        // float multiplication and not by a power per pair, so the exact comparisons below depend
        // on the same rounding steps.
        const float ts = powf(10000.0f, -2.0f / ne0);
        for (int i0 = 0; i0 < ne0; i0 += 2) {
            // For the first pair this is (0 + 3.2) / 11.2, about 0.286, raised to 3 / 512, or
            // about 0.993. Scaling down uses the inverse, about 1.007.
            float zeta = powf((i0 + 0.4f * ne0) / (1.4f * ne0), p / base);
            if (down) zeta = 1.0f / zeta;
            const float c = cosf(theta), s = sinf(theta);
            EXPECT_EQ(r[i0], (c - s) * zeta) << i0;
            EXPECT_EQ(r[i0 + 1], (s + c) * zeta) << i0;
            theta *= ts;
        }
        // the gradient carries the same scale: back(forward(x)) = zeta^2 x
        ggml_tensor* y = tensor_f32(ctx, {ne0, 1, 1}, r);
        const std::vector<float> b = computed(ggml_rope_back(ctx, y, pos, ne0, 0, 0, 10000.0f, 1.0f, base, down));
        for (int i0 = 0; i0 < ne0; ++i0) {
            // Integer division followed by doubling gives the even index of the pair, so elements
            // 4 and 5 both use 4 and share one scale.
            float zeta = powf((i0 / 2 * 2 + 0.4f * ne0) / (1.4f * ne0), p / base);
            if (down) zeta = 1.0f / zeta;
            EXPECT_NEAR(b[i0], zeta * zeta, 8 * FLT_EPSILON) << i0;
        }
    }
}

TEST_F(Rope, Checks) {
    ggml_context* ctx = ctx_;
    ggml_tensor* pos = positions(ctx, {0});
    struct Case {
        const char* what;
        int ne0, n_dims, mode;
        const char* check;
    } cases[] = {
        {"odd n_dims", 8, 3, 0, "n_dims % 2 == 0"},
        {"n_dims past the row", 128, 256, 0, "n_dims <= ne0"},
        {"GLM quarters past the row", 8, 8, 4, "ne0/4 + 3*(n_dims/2) <= ne0"},
    };
    for (const Case& c : cases) {
        ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.ne0, 1, 1);
        EXPECT_DEATH(compute_graph(rope(ctx, x, pos, c.n_dims, c.mode, {}, 4), 1), assert_regex(c.check)) << c.what;
    }
    ggml_tensor* q = ggml_new_tensor_3d(ctx, GGML_TYPE_Q8_0, 32, 1, 1);
    // The row is one valid block and the dimensions are in order, so it is the quantized type that
    // is refused.
    EXPECT_DEATH(compute_graph(rope(ctx, q, pos, 32, 0), 1), assert_regex("false"));
}

// ---------------------------------------------------------------------------
// ALiBi

std::vector<double> alibi_slopes(int n_head) {
    // n_floor heads at 2^(-8 (k+1) / n_floor), the rest at odd powers of the square root
    int n_floor = 1;
    while (n_floor * 2 <= n_head) n_floor *= 2;
    // n_floor is now the largest power of two not above n_head, 8 for 12 heads. Heads 0 to 7 then
    // have slopes 2^-1 to 2^-8, and head 8 starts the second series with 2^(-4 * 1 / 8) = 2^-0.5.
    std::vector<double> m;
    for (int k = 0; k < n_head; ++k) {
        m.push_back(k < n_floor ? std::pow(2.0, -8.0 * (k + 1) / n_floor)
                                : std::pow(2.0, -4.0 * (2 * (k - n_floor) + 1) / n_floor));
    }
    return m;
}

TEST_F(Rope, AlibiSlopesPerHead) {
    ggml_context* ctx = ctx_;
    const std::vector<double> m12 = alibi_slopes(12);
    // heads 8-11 of 12: 2^-0.5, 2^-1.5, 2^-2.5, 2^-3.5
    EXPECT_DOUBLE_EQ(m12[8], std::pow(2.0, -0.5));
    EXPECT_DOUBLE_EQ(m12[11], std::pow(2.0, -3.5));
    // 8 heads use only the first series of slopes, while 12 also reach the second.
    for (int n_head : {8, 12}) {
        for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
            SCOPED_TRACE(std::to_string(n_head) + " heads, " + ggml_type_name(type));
            const int ne0 = 5, ne1 = 2;
            std::vector<float> base(ne0 * ne1 * n_head);
            // The inputs cycle through the whole numbers -3 to 3, which half precision holds
            // exactly, so only the added bias can bring in rounding.
            for (size_t i = 0; i < base.size(); ++i) base[i] = (float)(i % 7) - 3.0f;
            ggml_tensor* a = tensor_of(ctx, type, {ne0, ne1, n_head}, base);
            ggml_tensor* r = ggml_alibi(ctx, a, 0, n_head, 8.0f);
            ASSERT_EQ(compute_graph(r, 4), GGML_EXIT_SUCCESS);
            const std::vector<double> m = alibi_slopes(n_head);
            // in place: every element of the source itself gets its bias
            const std::vector<float> got = values(a);
            for (int k = 0; k < n_head; ++k)
            for (int j = 0; j < ne1; ++j)
            for (int i = 0; i < ne0; ++i) {
                const size_t o = (k * ne1 + j) * ne0 + i;
                // The bias grows with the column and is the same in each row of a head: column 0
                // is unchanged, and with 8 heads column 4 of head 0 gains 4 * 0.5 = 2.
                const double want = base[o] + i * m[k];
                const double tol = type == GGML_TYPE_F16 ? std::fabs(want) / 1024 : 4 * FLT_EPSILON * (1 + std::fabs(want));
                EXPECT_NEAR(got[o], want, tol) << "head " << k << " column " << i;
            }
        }
    }
    // The tensor has 6 matrices along its third dimension while 8 heads are announced, and each
    // head needs its own matrix.
    EXPECT_DEATH(compute_graph(ggml_alibi(ctx, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 4, 1, 6), 0, 8, 8.0f), 1),
                 assert_regex("n_head == ne2"));
}

} // namespace
