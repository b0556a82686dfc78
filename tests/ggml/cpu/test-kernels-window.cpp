// Window partition and its inverse, relative-position rows and their addition
// into attention scores: exact values against the index formulas, and the
// check that keeps WIN_UNPART inside its source.
#include "transformer-fixture.h"

using namespace hostlm_test;

namespace {

class Window : public testing::Test {
protected:
    Context ctx_{64 << 20};
};

std::vector<float> iota(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = (float)(i + 1);
    return v;
}

TEST_F(Window, PartitionPadsAndUnpartitionRestores) {
    ggml_context* ctx = ctx_;
    // [CH, W, H] maps and window sizes: exact multiples, padding on one or both sides
    struct Case {
        int64_t CH, W, H;
        int w;
    };
    const Case cases[] = {{2, 5, 5, 4}, {3, 7, 5, 3}, {1, 4, 8, 4}, {4, 1, 1, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.CH << "x" << c.W << "x" << c.H << " w " << c.w);
        const std::vector<float> x = iota(c.CH * c.W * c.H);
        ggml_tensor* map = tensor_f32(ctx, {c.CH, c.W, c.H}, x);
        ggml_tensor* parts = ggml_win_part(ctx, map, c.w);
        ggml_tensor* back = ggml_win_unpart(ctx, parts, (int)c.W, (int)c.H, c.w);
        ASSERT_EQ(compute_graph(back, 4), GGML_EXIT_SUCCESS);
        EXPECT_EQ(values(back), x) << "unpart of part is the identity";

        const int64_t npx = (c.W + c.w - 1) / c.w, npy = (c.H + c.w - 1) / c.w;
        ASSERT_EQ(parts->ne[3], npx * npy);
        const std::vector<float> p = values(parts);
        for (int64_t win = 0; win < npx * npy; ++win)
        for (int64_t y = 0; y < c.w; ++y)
        for (int64_t xw = 0; xw < c.w; ++xw)
        for (int64_t ch = 0; ch < c.CH; ++ch) {
            const int64_t sx = (win % npx) * c.w + xw, sy = (win / npx) * c.w + y;
            const float want = sx < c.W && sy < c.H ? x[(sy * c.W + sx) * c.CH + ch] : 0.0f;
            ASSERT_EQ(p[((win * c.w + y) * c.w + xw) * c.CH + ch], want) << "window " << win;
        }
    }

    // [CH, 5, 5] with w 4: window 3 holds source (4, 4) at its (0, 0)
    ggml_tensor* map = tensor_f32(ctx, {1, 5, 5}, iota(25));
    ggml_tensor* parts = ggml_win_part(ctx, map, 4);
    ASSERT_EQ(compute_graph(parts, 1), GGML_EXIT_SUCCESS);
    std::vector<float> window3(16, 0.0f);
    window3[0] = 25;
    const std::vector<float> p = values(parts);
    EXPECT_EQ(std::vector<float>(p.begin() + 48, p.end()), window3);
}

TEST_F(Window, UnpartitionStaysInsideItsSource) {
    ggml_context* ctx = ctx_;
    // one 2 x 2 window, but an 4 x 2 map needs two
    ggml_tensor* one = tensor_f32(ctx, {1, 2, 2, 1}, {1, 2, 3, 4});
    ggml_tensor* node = ggml_win_unpart(ctx, one, 4, 2, 2);
    EXPECT_DEATH(compute_graph(node, 1), assert_regex("ne00 == ne0 && ne01 == w && ne02 == w && ne03 >= npx * npy"));
}

TEST_F(Window, RelativePositions) {
    ggml_context* ctx = ctx_;
    // q 3: rows 0..4 of [2, 5]; plane i2, row i1 takes source row 2 - i1 + i2
    ggml_tensor* table = tensor_of(ctx, GGML_TYPE_F16, {2, 5}, {0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3.5f, 4, 4.5f});
    ggml_tensor* rel = ggml_get_rel_pos(ctx, table, 3, 3);
    ASSERT_EQ(compute_graph(rel, 1), GGML_EXIT_SUCCESS);
    const std::vector<float> r = values(rel);
    auto row = [&](int plane, int i1) { return std::vector<float>{r[(plane * 3 + i1) * 2], r[(plane * 3 + i1) * 2 + 1]}; };
    EXPECT_EQ(row(0, 0), (std::vector<float>{2, 2.5f})) << "plane 0 holds rows 2, 1, 0";
    EXPECT_EQ(row(0, 2), (std::vector<float>{0, 0.5f}));
    EXPECT_EQ(row(2, 0), (std::vector<float>{4, 4.5f})) << "plane 2 holds rows 4, 3, 2";
    EXPECT_EQ(row(2, 2), (std::vector<float>{2, 2.5f}));
}

// dst block element (a, b) of patch p gets ph[p, a] and pw[p, b], in the
// order the kernel adds them: ph first unless a > b.
std::vector<float> add_rel_pos_naive(const std::vector<float>& x, const std::vector<float>& pw,
                                     const std::vector<float>& ph, int64_t n) {
    std::vector<float> y = x;
    const int64_t patches = (int64_t)pw.size() / n;
    for (int64_t p = 0; p < patches; ++p)
    for (int64_t a = 0; a < n; ++a)
    for (int64_t b = 0; b < n; ++b) {
        float& e = y[(p * n + a) * n + b];
        if (a > b) {
            e += pw[p * n + b];
            e += ph[p * n + a];
        } else {
            e += ph[p * n + a];
            e += pw[p * n + b];
        }
    }
    return y;
}

TEST_F(Window, AddRelativePositions) {
    ggml_context* ctx = ctx_;
    Rng rng(301);
    SCOPED_TRACE(rng.seed_text());
    // pw, ph [n, w, h, B]; a [n * n, w * h, B]
    for (int64_t n : {1, 3}) {
        const int64_t w = 2, h = 3, B = 5;
        const std::vector<float> x = rng.uniform_vector(n * n * w * h * B);
        const std::vector<float> pw = rng.uniform_vector(n * w * h * B), ph = rng.uniform_vector(n * w * h * B);
        ggml_tensor* a = tensor_f32(ctx, {n * n, w * h, B}, x);
        ggml_tensor* tw = tensor_f32(ctx, {n, w, h, B}, pw);
        ggml_tensor* th = tensor_f32(ctx, {n, w, h, B}, ph);
        const std::vector<float> want = add_rel_pos_naive(x, pw, ph, n);

        ggml_tensor* out = ggml_add_rel_pos(ctx, a, tw, th);
        ASSERT_NO_FATAL_FAILURE(expect_thread_invariant(out, {2, 4}));
        EXPECT_EQ(values(out), want) << "n " << n;
        EXPECT_EQ(values(a), x) << "not in place: src0 unchanged";

        ggml_tensor* in_place = ggml_add_rel_pos_inplace(ctx, a, tw, th);
        ASSERT_EQ(compute_graph(in_place, 3), GGML_EXIT_SUCCESS);
        EXPECT_EQ(values(a), want) << "in place: src0 changed";
    }
}

} // namespace
