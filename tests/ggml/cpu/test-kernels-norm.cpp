// Normalizations, soft-max, masks, diagonal and set: exact values of the
// defining cases, double-precision references, thread invariance, the row
// primitives' scalar and AVX2 forms bit for bit, and the bounds checks.
#include "transformer-fixture.h"

#include "cpu/cpu-impl.h"
#include "cpu/vec-rows.h"

#include <cfloat>

using namespace hostlm_test;

namespace {

// Every test builds its inputs and graph nodes in the context its fixture holds. GoogleTest
// constructs a new fixture object for each test, so tensors are not shared between tests, while
// those that a loop creates stay in the same context until the test ends.
class Norm : public testing::Test {
protected:
    Context ctx_{64 << 20};
};

// Masks are written as -kInf, and running maxima in the references start from it so that any
// finite element replaces it.
const float kInf = INFINITY;

// The status check is an EXPECT because GoogleTest's fatal ASSERT forms work only in functions
// returning void. After a failed computation the buffer is still read and returned, so the
// caller's comparison is reported as well.
std::vector<float> computed(ggml_tensor* t, int n_threads = 4) {
    EXPECT_EQ(compute_graph(t, n_threads), GGML_EXIT_SUCCESS);
    return values(t);
}

// The comparisons have no tolerance, so each expected value has to be written with float steps
// that round to the very result of the kernel. A NaN in a result fails as well, since it compares
// unequal to everything.
TEST_F(Norm, ExactValues) {
    ggml_context* ctx = ctx_;
    auto T = [&](std::vector<int64_t> ne, std::vector<float> v) { return tensor_f32(ctx, ne, v); };
    // The mean square of [3, 4] is (9 + 16) / 2 = 12.5, and with eps 0 the scale is the inverse of
    // its root.
    const float r = 1.0f / sqrtf(12.5f);
    // The row [1, 2, 3, 4] has mean 2.5 and deviations of 1.5 and 0.5 on either side, so its
    // variance is (2.25 + 0.25 + 0.25 + 2.25) / 4 = 1.25.
    const float n4 = 1.0f / sqrtf(1.25f);
    // the table's exp(-1), and the scale of the row [0, 1, -inf]
    const float e1 = round_f16(expf(-1.0f));
    // The row's maximum is 1, so the differences -1, 0 and -inf give weights e1, 1 and 0. Their
    // sum is inverted in double and narrowed to float once, before it multiplies the weights.
    const float s1 = (float)(1.0 / (1.0 + e1));
    const float mask[15] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    struct Case {
        const char* what;
        ggml_tensor* node;
        std::vector<float> want;
    };
    // Some numbers behind the cases: exp(-20) is about 2.1e-9, under half of the smallest
    // half-precision step of 2^-24, about 6.0e-8, so it rounds to 0. With n_past 2 a column is
    // masked when it exceeds 2 plus its row index. For y = [0.25, 0.75], y.y is 0.0625 + 0.5625 =
    // 0.625.
    const Case cases[] = {
        {"soft_max of equal values", ggml_soft_max(ctx, T({2}, {0, 0})), {0.5f, 0.5f}},
        {"soft_max gives a masked element no weight", ggml_soft_max(ctx, T({3}, {1, -kInf, 1})), {0.5f, 0, 0.5f}},
        {"soft_max of a fully masked row is zeros, not NaN", ggml_soft_max(ctx, T({3, 2}, {-kInf, -kInf, -kInf, 0, 1, -kInf})),
         {0, 0, 0, e1 * s1, s1, 0}},
        {"20 below the maximum is below the smallest half: 0", ggml_soft_max(ctx, T({2}, {3, -17})), {1, 0}},
        {"rms_norm of [3, 4] with eps 0", ggml_rms_norm(ctx, T({2}, {3, 4}), 0.0f), {3 * r, 4 * r}},
        {"norm centres and scales", ggml_norm(ctx, T({4}, {1, 2, 3, 4}), 0.0f), {-1.5f * n4, -0.5f * n4, 0.5f * n4, 1.5f * n4}},
        {"norm of a constant row is 0 (variance 0, scale 1/sqrt(eps))", ggml_norm(ctx, T({3}, {7, 7, 7}), 1e-5f), {0, 0, 0}},
        {"diag puts the vector on the diagonal", ggml_diag(ctx, T({3}, {1, 2, 3})), {1, 0, 0, 0, 2, 0, 0, 0, 3}},
        {"diag_mask_inf with n_past 2 on 5 x 3: columns 3-4 of row 0, 4 of row 1",
         ggml_diag_mask_inf(ctx, T({5, 3}, std::vector<float>(mask, mask + 15)), 2),
         {1, 2, 3, -kInf, -kInf, 6, 7, 8, 9, -kInf, 11, 12, 13, 14, 15}},
        {"diag_mask_zero with n_past 0 keeps the lower triangle",
         ggml_diag_mask_zero(ctx, T({3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9}), 0), {1, 0, 0, 4, 5, 0, 7, 8, 9}},
        {"soft_max_back with dy = y leaves y (y - y.y) y", ggml_soft_max_back(ctx, T({2}, {0.25f, 0.75f}), T({2}, {0.25f, 0.75f})),
         {(0.25f - 0.625f) * 0.25f, (0.75f - 0.625f) * 0.75f}},
    };
    // Building the table only described the nodes; each is evaluated here with 4 threads, which is
    // more than the number of rows in many of the cases.
    for (const Case& c : cases) {
        EXPECT_EQ(computed(c.node), c.want) << c.what;
    }
}

// The order matters: the separate result is computed and the source checked while it still holds 1
// to 4, and only then does the in-place mask overwrite it. The other way round, the second element
// would already be 0.
TEST_F(Norm, MasksInPlaceAndApart) {
    ggml_context* ctx = ctx_;
    ggml_tensor* a = tensor_f32(ctx, {2, 2}, {1, 2, 3, 4});
    EXPECT_EQ(computed(ggml_diag_mask_inf(ctx, a, 0)), (std::vector<float>{1, -kInf, 3, 4}));
    EXPECT_EQ(values(a), (std::vector<float>{1, 2, 3, 4})) << "a separate result copies its source in INIT";
    EXPECT_EQ(computed(ggml_diag_mask_zero_inplace(ctx, a, 0)), (std::vector<float>{1, 0, 3, 4}));
    EXPECT_EQ(values(a), (std::vector<float>{1, 0, 3, 4}));
    // several matrices, each masked alike
    ggml_tensor* m = tensor_f32(ctx, {2, 2, 2}, {1, 1, 1, 1, 1, 1, 1, 1});
    // Column 1 of row 0 is cleared in both matrices, and 15 threads share just four rows.
    EXPECT_EQ(computed(ggml_diag_mask_zero(ctx, m, 0), 15), (std::vector<float>{1, 0, 1, 1, 1, 0, 1, 1}));
    // EXPECT_DEATH runs its statement in a child process, so the abort on the half-precision input
    // does not end the test run.
    EXPECT_DEATH(compute_graph(ggml_diag_mask_inf(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 2, 2), 0), 1),
                 assert_regex("false"));
}

// Reference row operations in double precision.
std::vector<double> ref_rms_norm(const std::vector<float>& x, int64_t n, double eps) {
    std::vector<double> y(x.size());
    // The length of x must be a multiple of n, since the division gives the number of whole rows
    // and a remainder would be left at 0 in y.
    for (size_t r = 0; r < x.size() / n; ++r) {
        double s = 0;
        // Widening one factor first makes the square exact: two 24-bit significands give at most
        // 48 bits, which fit in a double's 53.
        for (int64_t i = 0; i < n; ++i) s += (double)x[r * n + i] * x[r * n + i];
        // The epsilon is added to the mean of the squares, not to their sum, so its effect does
        // not depend on the row length.
        const double k = 1.0 / std::sqrt(s / n + eps);
        for (int64_t i = 0; i < n; ++i) y[r * n + i] = x[r * n + i] * k;
    }
    return y;
}

// One mean and one variance are taken over rows_per_group consecutive rows. With 1 this is the
// plain row norm; with all rows of several channels it is the group norm, because consecutive
// channels lie next to each other in memory. The length of x must be a multiple of the group size.
std::vector<double> ref_norm(const std::vector<float>& x, int64_t n, int64_t rows_per_group, double eps) {
    std::vector<double> y(x.size());
    const int64_t g = n * rows_per_group;
    for (size_t r = 0; r < x.size() / g; ++r) {
        double s = 0, s2 = 0;
        for (int64_t i = 0; i < g; ++i) s += x[r * g + i];
        const double mean = s / g;
        // The variance needs a second pass because the mean must be final first. Squaring the
        // deviations directly avoids the cancellation of subtracting two large sums.
        for (int64_t i = 0; i < g; ++i) s2 += (x[r * g + i] - mean) * (x[r * g + i] - mean);
        const double k = 1.0 / std::sqrt(s2 / g + eps);
        for (int64_t i = 0; i < g; ++i) y[r * g + i] = (x[r * g + i] - mean) * k;
    }
    return y;
}

// Tolerance of normalized values: a few float roundings of each value.
std::vector<double> relative_tol(const std::vector<double>& want, double scale = 1.0) {
    // The scale adds a fixed magnitude to each wanted value, so that results near 0, left over
    // when nearly equal numbers are subtracted, keep a usable allowance. A scale of 0 makes the
    // tolerance purely relative.
    std::vector<double> tol;
    for (double w : want) tol.push_back(sum_tolerance(std::fabs(w) + scale, FLT_EPSILON, 16.0));
    return tol;
}

// For each operation the thread check comes first and is also what computes the node: the values
// read afterwards are its output. The ASSERT wrapper ends the test if that check fails fatally,
// before unreliable data is compared.
TEST_F(Norm, MatchDoublePrecisionReferences) {
    ggml_context* ctx = ctx_;
    Rng rng(21);
    // The seed text is attached to every failure message in this scope, so a failing input can be
    // generated again.
    SCOPED_TRACE(rng.seed_text());
    // Lengths 15, 16 and 17 lie just below, on and just above a multiple of the vector width,
    // where a vectorized loop hands over to its remainder; 1 is all remainder.
    for (int64_t n : {1, 15, 16, 17, 100, 4096}) {
        SCOPED_TRACE("row of " + std::to_string(n));
        ggml_tensor* x = random_f32(ctx, rng, {n, 5, 2}, -3, 3);
        const std::vector<float> xv = values(x);

        ggml_tensor* rms = ggml_rms_norm(ctx, x, 1e-6f);
        ASSERT_NO_FATAL_FAILURE(expect_thread_invariant(rms, {4, 15}));
        const std::vector<double> want_rms = ref_rms_norm(xv, n, 1e-6);
        expect_near_each(values(rms), want_rms, relative_tol(want_rms), "rms_norm");

        // A single element is its own mean, so centring leaves 0 and no spread to scale. rms_norm
        // does not centre and is checked at that length too.
        if (n > 1) {
            ggml_tensor* nm = ggml_norm(ctx, x, 1e-5f);
            ASSERT_NO_FATAL_FAILURE(expect_thread_invariant(nm, {4, 15}));
            const std::vector<double> want = ref_norm(xv, n, 1, 1e-5);
            expect_near_each(values(nm), want, relative_tol(want), "norm");
        }

        // soft-max with the table exponential of the half-precision difference
        ggml_tensor* sm = ggml_soft_max(ctx, x);
        ASSERT_NO_FATAL_FAILURE(expect_thread_invariant(sm, {4, 15}));
        std::vector<double> want_sm(xv.size());
        for (size_t r = 0; r < xv.size() / n; ++r) {
            // The maximum and the subtraction below stay in float, and the difference is then
            // rounded to half, because that half is the table index. Working in double could
            // select a neighbouring entry and miss by far more than the tolerance.
            float mx = -kInf;
            for (int64_t i = 0; i < n; ++i) mx = std::max(mx, xv[r * n + i]);
            double sum = 0;
            for (int64_t i = 0; i < n; ++i) {
                const ggml_fp16_t h = ggml_fp32_to_fp16(xv[r * n + i] - mx);
                // The undivided weight is stored and summed in one statement; the next loop turns
                // the stored weights into the final values.
                sum += want_sm[r * n + i] = ggml_fp16_to_fp32(ggml_table_exp_f16[h]);
            }
            // The largest element contributes exp(0) = 1, so the sum is at least 1 and the
            // division needs no guard.
            for (int64_t i = 0; i < n; ++i) want_sm[r * n + i] /= sum;
        }
        // Soft-max weights are positive and are only added and divided, so nothing cancels and a
        // relative tolerance is enough.
        expect_near_each(values(sm), want_sm, relative_tol(want_sm, 0.0), "soft_max");
    }
}

TEST_F(Norm, GradientsMatchTheirFormulas) {
    ggml_context* ctx = ctx_;
    Rng rng(22);
    SCOPED_TRACE(rng.seed_text());
    // 37 is not a multiple of 4, 8 or 16, so the rows do not divide evenly into vector steps.
    const int64_t n = 37;
    ggml_tensor* x  = random_f32(ctx, rng, {n, 6}, -2, 2);
    ggml_tensor* dz = random_f32(ctx, rng, {n, 6}, -2, 2);
    const std::vector<float> xv = values(x), dzv = values(dz);

    // dx = (dz - x * mean(x dz) / (mean(x x) + eps)) / sqrt(mean(x x) + eps)
    const float eps = 1e-3f;
    ggml_tensor* back = ggml_rms_norm_back(ctx, x, dz, eps);
    ASSERT_NO_FATAL_FAILURE(expect_thread_invariant(back, {4, 15}));
    std::vector<double> want;
    for (int r = 0; r < 6; ++r) {
        double sxx = 0, sxdz = 0;
        for (int i = 0; i < n; ++i) {
            sxx += (double)xv[r * n + i] * xv[r * n + i];
            sxdz += (double)xv[r * n + i] * dzv[r * n + i];
        }
        const double me = sxx / n + eps;
        for (int i = 0; i < n; ++i) want.push_back((dzv[r * n + i] - xv[r * n + i] * (sxdz / n) / me) / std::sqrt(me));
    }
    // The formula subtracts two terms that may nearly cancel, so the tolerance rests on a fixed
    // magnitude of 4 and not only on the small difference.
    expect_near_each(values(back), want, relative_tol(want, 4.0), "rms_norm_back");

    // dx = y * (dy - y.dy)
    ggml_tensor* y = ggml_soft_max(ctx, x);
    ASSERT_EQ(compute_graph(y, 1), GGML_EXIT_SUCCESS);
    ggml_tensor* sb = ggml_soft_max_back(ctx, dz, y);
    ASSERT_NO_FATAL_FAILURE(expect_thread_invariant(sb, {4, 15}));
    // The reference takes the float soft-max the kernel produced as its y, so only the error of
    // the backward step is measured.
    const std::vector<float> yv = values(y);
    want.clear();
    for (int r = 0; r < 6; ++r) {
        double dot = 0;
        for (int i = 0; i < n; ++i) dot += (double)yv[r * n + i] * dzv[r * n + i];
        for (int i = 0; i < n; ++i) want.push_back(yv[r * n + i] * (dzv[r * n + i] - dot));
    }
    expect_near_each(values(sb), want, relative_tol(want, 2.0), "soft_max_back");
}

// The expected group size is the number of channels divided by the number of groups, rounded up: 4
// / 3 gives 2, which uses up all channels after two groups, and 2 / 5 gives 1, which leaves three
// groups empty. The last dimension of 2 checks that the grouping starts afresh in each batch
// entry.
TEST_F(Norm, GroupNormNormalizesGroupsOfChannels) {
    ggml_context* ctx = ctx_;
    Rng rng(23);
    SCOPED_TRACE(rng.seed_text());
    struct Case {
        const char* what;
        int64_t channels;
        int groups;
        int64_t per_group; // channels of every non-empty group
    } cases[] = {
        {"4 channels in 3 groups: 2, 2 and an empty one", 4, 3, 2},
        {"6 channels in 3 groups of 2", 6, 3, 2},
        {"more groups than channels: one channel each, the rest empty", 2, 5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_tensor* x = random_f32(ctx, rng, {5, 3, c.channels, 2}, -2, 2);
        ggml_tensor* y = ggml_group_norm(ctx, x, c.groups);
        memset(y->data, 0xff, ggml_nbytes(y)); // NaN everywhere until written
        ASSERT_NO_FATAL_FAILURE(expect_thread_invariant(y, {4, 15}));
        // Each channel is 3 rows of 5, so a group of 2 channels is one run of 6 rows, or 30
        // values, normalized together. The epsilon is written here because the call to
        // ggml_group_norm has no argument for it.
        const std::vector<double> want = ref_norm(values(x), 5, 3 * c.per_group, 1e-6);
        expect_near_each(values(y), want, relative_tol(want), "group_norm");
    }
}

TEST_F(Norm, SetWritesAWindowOfACopy) {
    ggml_context* ctx = ctx_;
    ggml_tensor* a = tensor_f32(ctx, {16, 3}, std::vector<float>(48, 0.0f));
    ggml_tensor* b = tensor_f32(ctx, {2, 3}, {1, 2, 3, 4, 5, 6});
    // offset 8 and rows 64 bytes apart: row i1 of b at byte 8 + 64 i1
    std::vector<float> want(48, 0.0f);
    // Eight bytes are 2 floats and 64 bytes are one row of 16, so row 2 of b, holding 5 and 6,
    // lands at elements 34 and 35.
    for (int i1 = 0; i1 < 3; ++i1) {
        want[2 + 16 * i1] = 1 + 2 * i1;
        want[3 + 16 * i1] = 2 + 2 * i1;
    }
    EXPECT_EQ(computed(ggml_set_2d(ctx, a, b, 64, 8)), want);
    EXPECT_EQ(values(a), std::vector<float>(48, 0.0f)) << "set leaves its source unchanged";
    // The destination has 48 * 4 = 192 bytes, and the write covers bytes 188 to 191. This call
    // changes a, so it has to come after the check that a was left alone.
    EXPECT_EQ(computed(ggml_set_1d_inplace(ctx, a, tensor_f32(ctx, {1}, {9}), 47 * sizeof(float)), 1).back(), 9.0f)
        << "the window may end exactly at the end";

    // windows past the end, including one whose last element starts at the end
    ggml_tensor* s = tensor_f32(ctx, {4}, {0, 0, 0, 0});
    ggml_tensor* one = tensor_f32(ctx, {1}, {1});
    ggml_tensor* two = tensor_f32(ctx, {2}, {1, 2});
    // The text must match the condition as spelled in the kernel's assertion, so renaming a
    // variable there breaks these expectations.
    const char* check = "offset + im0*nb0 + im1*nb1 + im2*nb2 + im3*nb3 + nb0 <= ggml_nbytes(dst)";
    // The destination is 16 bytes long. The three windows end at 16 + 4 = 20, 12 + 8 = 20 and 14 +
    // 4 = 18, so each must be refused.
    EXPECT_DEATH(compute_graph(ggml_set_1d(ctx, s, one, 16), 1), assert_regex(check));
    EXPECT_DEATH(compute_graph(ggml_set_1d(ctx, s, two, 12), 1), assert_regex(check));
    EXPECT_DEATH(compute_graph(ggml_set_1d(ctx, s, one, 14), 1), assert_regex(check));
}

TEST_F(Norm, AccWindowEndsInsideItsDestination) {
    ggml_context* ctx = ctx_;
    ggml_tensor* a = tensor_f32(ctx, {4}, {1, 1, 1, 1});
    ggml_tensor* one = tensor_f32(ctx, {1}, {5});
    // An offset of 12 plus one float ends exactly at byte 16, the last window that fits, and only
    // the fourth element grows, from 1 to 6.
    EXPECT_EQ(computed(ggml_acc(ctx, a, one, a->nb[1], a->nb[2], a->nb[3], 12)), (std::vector<float>{1, 1, 1, 6}));
    // 14 bytes in, a float would reach 2 bytes past the end
    EXPECT_DEATH(compute_graph(ggml_acc(ctx, a, one, a->nb[1], a->nb[2], a->nb[3], 14), 1),
                 assert_regex("offset + (ne10 == 0 ? 0 : ne10-1)*nb0 + (ne11 == 0 ? 0 : ne11-1)*nb1 + "
                              "(ne12 == 0 ? 0 : ne12-1)*nb2 + (ne13 == 0 ? 0 : ne13-1)*nb3 + nb0 <= ggml_nbytes(dst)"));
}

TEST_F(Norm, RejectOtherTypes) {
    ggml_context* ctx = ctx_;
    ggml_tensor* h = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4, 2);
    ggml_tensor* nodes[] = {ggml_norm(ctx, h, 1e-5f), ggml_rms_norm(ctx, h, 1e-5f), ggml_soft_max(ctx, h),
                            ggml_group_norm(ctx, h, 1)};
    for (ggml_tensor* n : nodes) {
        EXPECT_DEATH(compute_graph(n, 1), assert_regex("false")) << ggml_op_name(n->op);
    }
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 2);
    // Transposing swaps extents and strides without moving data: the element stride becomes 16
    // bytes and the row stride 4. The type is accepted, so it is the layout check that stops the
    // computation.
    EXPECT_DEATH(compute_graph(ggml_soft_max(ctx, ggml_transpose(ctx, x)), 1), assert_regex("ggml_is_contiguous(src0)"));
}

// ---------------------------------------------------------------------------
// Row primitives: the build's forms against the scalar twins

struct RowVariants {
    const char* name;
    double (*sum)(int, const float*);
    double (*sum_sq)(int, const float*);
    float (*max)(int, const float*);
    // The arguments are the count, the output, the input, the row's maximum and the exponential
    // table. The output receives the table exponential of each x - max, not yet divided by
    // anything.
    double (*soft_max)(int, float*, const float*, float, const ggml_fp16_t*);
};

// The scalar forms must stay first, because the tests take entry 0 as the reference. Without
// HOSTLM_AVX2 it is the only entry, and then only the comparisons with independently computed
// values still say something.
const RowVariants kRowVariants[] = {
    {"scalar", ggml_vec_sum_f64_scalar, ggml_vec_sum_sq_f64_scalar, ggml_vec_max_f32_scalar,
     ggml_vec_soft_max_f32_scalar},
#if defined(HOSTLM_AVX2)
    {"avx2", ggml_vec_sum_f64_avx2, ggml_vec_sum_sq_f64_avx2, ggml_vec_max_f32_avx2, ggml_vec_soft_max_f32_avx2},
#endif
};

// Comparing the integer image tells 0 from -0 and accepts equal NaN patterns, neither of which ==
// on doubles does. Copying with memcpy avoids reading a double through a pointer of another type.
uint64_t bits(double d) {
    uint64_t u;
    memcpy(&u, &d, sizeof(u));
    return u;
}

TEST_F(Norm, RowPrimitivesAgreeBitForBit) {
    Rng rng(24);
    SCOPED_TRACE(rng.seed_text());
    for (int n : {0, 1, 15, 16, 17, 31, 32, 33, 100, 1000, 4097}) {
        // +1: a misaligned start; a few masked and far-below elements
        std::vector<float> x = rng.uniform_vector(n + 1, -30, 30);
        // Index i of x is index i - 1 of xs, so xs[1], xs[8], xs[15] and so on are masked. xs[0]
        // always stays finite, and the maximum is therefore -inf only for n = 0.
        for (int i = 2; i <= n; i += 7) x[i] = -kInf;
        const float* xs = x.data() + 1;
        double ref_sum = 0, ref_sq = 0, abs_sum = 0;
        float ref_max = -kInf;
        for (int i = 0; i < n; ++i) {
            if (xs[i] == -kInf) continue;
            ref_max = std::max(ref_max, xs[i]);
        }
        // The sums get a copy with 0.5 in place of -inf; otherwise every total would be infinite
        // and any difference between the forms would vanish.
        std::vector<float> finite(xs, xs + n);
        for (float& v : finite) v = v == -kInf ? 0.5f : v;
        for (float v : finite) {
            ref_sum += v;
            // The square is rounded to float before it is widened. An exact square would differ by
            // around 1e-8 relative, far outside the double-precision tolerance used below.
            ref_sq += (double)(v * v);
            // Positive and negative terms can cancel to a small sum, so its tolerance is based on
            // the sum of the magnitudes.
            abs_sum += std::fabs(v);
        }

        const RowVariants& first = kRowVariants[0];
        // The extra element shifts the outputs off alignment as well. Element 0 is never written
        // and remains 0 in both vectors, which lets them be compared whole.
        std::vector<float> y0(n + 1), y1(n + 1);
        const double s0 = first.soft_max(n, y0.data() + 1, xs, ref_max, ggml_table_exp_f16);
        for (const RowVariants& v : kRowVariants) {
            SCOPED_TRACE(std::string(v.name) + " n = " + std::to_string(n));
            EXPECT_NEAR(v.sum(n, finite.data()), ref_sum, sum_tolerance(abs_sum, DBL_EPSILON, 8));
            EXPECT_EQ(bits(v.sum(n, finite.data())), bits(first.sum(n, finite.data())));
            EXPECT_EQ(bits(v.sum_sq(n, finite.data())), bits(first.sum_sq(n, finite.data())));
            EXPECT_NEAR(v.sum_sq(n, finite.data()), ref_sq, sum_tolerance(ref_sq, DBL_EPSILON, 8));
            EXPECT_EQ(v.max(n, xs), ref_max);
            const double s1 = v.soft_max(n, y1.data() + 1, xs, ref_max, ggml_table_exp_f16);
            EXPECT_EQ(bits(s1), bits(s0));
            EXPECT_EQ(y1, y0);
            for (int i = 0; i < n; ++i) {
                // A masked element gives a difference of -inf, and the maximum itself gives 0 and
                // thus the table's exp(0).
                const float want = ggml_fp16_to_fp32(ggml_table_exp_f16[ggml_fp32_to_fp16(xs[i] - ref_max)]);
                if (y1[i + 1] != want) {
                    ADD_FAILURE() << "element " << i << " is " << y1[i + 1] << ", want " << want;
                    break;
                }
            }
        }
    }
}

TEST_F(Norm, TableExponentialCoversEveryHalf) {
    // every 16-bit pattern as x - max, the odd ones included
    std::vector<float> x(1 << 16);
    for (int i = 0; i < (1 << 16); ++i) x[i] = ggml_fp16_to_fp32((ggml_fp16_t)i);
    std::vector<float> y0(x.size()), y1(x.size());
    for (const RowVariants& v : kRowVariants) {
        // A maximum of 0 makes x - max equal to x, -0 included, so the input's own pattern selects
        // the table entry.
        v.soft_max((int)x.size(), y1.data(), x.data(), 0.0f, ggml_table_exp_f16);
        kRowVariants[0].soft_max((int)x.size(), y0.data(), x.data(), 0.0f, ggml_table_exp_f16);
        for (size_t i = 0; i < x.size(); ++i) {
            const float want = ggml_fp16_to_fp32(ggml_table_exp_f16[i]);
            // Comparing bits lets NaN entries of the table match; with == they would always count
            // as failures.
            if (!(ggml_fp32_bits(y1[i]) == ggml_fp32_bits(want))) {
                ADD_FAILURE() << v.name << ": half " << i << " gives " << y1[i] << ", want " << want;
                break;
            }
        }
    }
}

} // namespace
