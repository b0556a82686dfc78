// Convolutions, their stages, transposed convolutions and pools against naive
// loops; the single-node forms against the staged ones; the row product's
// split among tasks; and the checks.
#include "cpu/kernels.h"
#include "cpu/vec.h"
#include "transformer-fixture.h"

#include <cfloat>
#include <cmath>

using namespace hostlm_test;

namespace {

// Each test builds its tensors, nodes and results in one context and keeps them there until it
// ends.
class Conv : public testing::Test {
protected:
    Context ctx_{256 << 20};
};

// Half-precision weights and half-rounded inputs, so the naive loops see the
// values the kernels multiply.
struct Data {
    // Both arrays are flat with the innermost dimension first, the order in which the tensors are
    // filled, so the same vectors serve the kernels and the loops.
    std::vector<float> w, x;
};

// Without the rounding, the loops would use digits that the kernels lose in half precision, and
// the difference could exceed a tolerance meant for summation error alone. The weights are drawn
// before the inputs, which fixes the sequence for a given seed.
Data random_data(Rng& rng, size_t nw, size_t nx) {
    return {rounded_f16(rng.uniform_vector(nw, -1, 1)), rounded_f16(rng.uniform_vector(nx, -1, 1))};
}

// Tolerance of a dot product of n terms whose |terms| add up to abs.
double dot_tol(double abs, int64_t n) { return sum_tolerance(abs, FLT_EPSILON, 4.0 + (double)n / 8); }

// Entry i of both vectors belongs to output value i, in the memory order of the result, so the two
// must be filled in step.
struct Naive {
    std::vector<double> want, tol;
};

// out[ow, oh, oc, n] = sum over ic, kh, kw of w[kw, kh, ic, oc] * x[iw, ih, ic, n]
Naive conv_2d_naive(const Data& d, int64_t KW, int64_t KH, int64_t IC, int64_t OC, int64_t IW, int64_t IH,
                    int64_t N, int s0, int s1, int p0, int p1, int d0, int d1) {
    // Counts the window positions that fit into the padded input. With width 9, kernel 3, stride
    // 2, no padding and dilation 1 this is (9 - 2 - 1) / 2 + 1 = 4.
    const int64_t OW = (IW + 2 * p0 - d0 * (KW - 1) - 1) / s0 + 1;
    const int64_t OH = (IH + 2 * p1 - d1 * (KH - 1) - 1) / s1 + 1;
    Naive r;
    for (int64_t n = 0; n < N; ++n)
    for (int64_t oc = 0; oc < OC; ++oc)
    for (int64_t oh = 0; oh < OH; ++oh)
    for (int64_t ow = 0; ow < OW; ++ow) {
        double acc = 0, abs = 0;
        for (int64_t ic = 0; ic < IC; ++ic)
        for (int64_t kh = 0; kh < KH; ++kh)
        for (int64_t kw = 0; kw < KW; ++kw) {
            // Maps a kernel cell back to its input cell. With padding 1 and stride 1, output 0 and
            // kernel cell 0 give -1, which lies in the border.
            const int64_t iw = ow * s0 + kw * d0 - p0, ih = oh * s1 + kh * d1 - p1;
            // Padding counts as zero, so a cell outside the input adds nothing to the sum or to
            // its tolerance.
            if (iw < 0 || iw >= IW || ih < 0 || ih >= IH) continue;
            // The product is formed in double, which holds the product of two floats exactly. The
            // reference therefore adds next to no error of its own.
            const double t = (double)d.w[((oc * IC + ic) * KH + kh) * KW + kw] * d.x[((n * IC + ic) * IH + ih) * IW + iw];
            acc += t;
            abs += std::fabs(t);
        }
        r.want.push_back(acc);
        // The tolerance follows the sum of magnitudes and not the result, which can be near zero
        // after cancellation. Kernel 3 x 2 over 3 channels has 18 terms, which makes the factor 4
        // + 18 / 8 = 6.25. Terms skipped as padding are counted too.
        r.tol.push_back(dot_tol(abs, IC * KH * KW));
    }
    return r;
}

TEST_F(Conv, RowProductSplitsTheLargerSide) {
    Rng rng(201);
    SCOPED_TRACE(rng.seed_text());
    const int64_t m = 3, n = 40, k = 37;
    std::vector<ggml_fp16_t> A(m * k), B(n * k);
    for (auto& h : A) h = ggml_fp32_to_fp16(rng.uniform(-1, 1));
    for (auto& h : B) h = ggml_fp32_to_fp16(rng.uniform(-1, 1));
    // NAN marks the elements that have not been written, which lets the loop below see both what
    // the task filled and what it left alone.
    std::vector<float> P(m * n, NAN);
    // m < n: the tasks divide the B rows; task 1 of 4 owns columns 10 to 19
    ggml_gemm_f16_rows(m, n, k, A.data(), B.data(), P.data(), 1, 4);
    for (int64_t ii = 0; ii < m; ++ii)
    for (int64_t jj = 0; jj < n; ++jj) {
        float want;
        // The expected value comes from the same dot product routine, so the results can be
        // compared exactly.
        ggml_vec_dot_f16_f16((int)k, &want, &A[ii * k], &B[jj * k]);
        if (jj >= 10 && jj < 20) {
            EXPECT_EQ(P[ii * n + jj], want) << ii << "," << jj;
        } else {
            // NAN is unequal to itself, so this needs isnan and not a comparison.
            EXPECT_TRUE(std::isnan(P[ii * n + jj])) << "task 1 wrote " << ii << "," << jj;
        }
    }
    // m > n: the tasks divide the A rows; all tasks together fill P
    std::vector<float> Q(n * m, NAN);
    // The operands are swapped, which makes 40 rows against 3. The tasks run one after another on
    // this thread, and 40 is not a multiple of 3, so their shares cannot be equal. An element that
    // no task wrote would still be NAN and fail below.
    for (int ith = 0; ith < 3; ++ith) ggml_gemm_f16_rows(n, m, k, B.data(), A.data(), Q.data(), ith, 3);
    for (int64_t jj = 0; jj < n; ++jj)
    for (int64_t ii = 0; ii < m; ++ii) {
        float want;
        ggml_vec_dot_f16_f16((int)k, &want, &B[jj * k], &A[ii * k]);
        // Q has rows of m values, so it is indexed the other way round from P.
        EXPECT_EQ(Q[jj * m + ii], want) << jj << "," << ii;
    }
}

TEST_F(Conv, TwoDimensionalMatchesNaiveLoops) {
    ggml_context* ctx = ctx_;
    Rng rng(202);
    SCOPED_TRACE(rng.seed_text());
    struct Case {
        const char* what;
        int64_t KW, KH, IC, OC, IW, IH, N;
        int s0, s1, p0, p1, d0, d1;
    };
    // In the second case every size differs from its counterpart on the other axis, as do stride,
    // padding and dilation, so swapped axes would show. The third gives 2 x 2 = 4 patches against
    // 40 output channels.
    const Case cases[] = {
        {"3x3 over 5x5, padding 1: the border uses zeros", 3, 3, 1, 1, 5, 5, 1, 1, 1, 1, 1, 1, 1},
        {"channels, batches, stride and dilation", 3, 2, 3, 5, 9, 7, 2, 2, 1, 0, 1, 1, 2},
        {"more output channels than patches: the product splits A rows", 2, 2, 2, 40, 3, 3, 1, 1, 1, 0, 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Data d = random_data(rng, c.KW * c.KH * c.IC * c.OC, c.IW * c.IH * c.IC * c.N);
        ggml_tensor* w = tensor_of(ctx, GGML_TYPE_F16, {c.KW, c.KH, c.IC, c.OC}, d.w);
        ggml_tensor* x = tensor_f32(ctx, {c.IW, c.IH, c.IC, c.N}, d.x);
        ggml_tensor* staged = ggml_conv_2d(ctx, w, x, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
        // This also computes the node, and the values read below rely on that. The wrapper ends
        // the test if the helper fails fatally.
        ASSERT_NO_FATAL_FAILURE(expect_thread_invariant(staged, {2, 5}));
        const Naive r = conv_2d_naive(d, c.KW, c.KH, c.IC, c.OC, c.IW, c.IH, c.N, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
        expect_near_each(values(staged), r.want, r.tol, "staged");

        // the single-node form unfolds into the work buffer: the same bits
        ggml_tensor* single = raw_node(ctx, GGML_OP_CONV_2D, {staged->ne[0], staged->ne[1], c.OC, c.N}, w, x,
                                       {c.s0, c.s1, c.p0, c.p1, c.d0, c.d1});
        // The node was made directly from the operation code, with the result shape taken from the
        // staged form. It runs on 3 threads, a count not in the list passed for the staged form.
        ASSERT_EQ(compute_graph(single, 3), GGML_EXIT_SUCCESS);
        EXPECT_EQ(bytes(single), bytes(staged));
    }
}

TEST_F(Conv, OneDimensionalMatchesNaiveLoops) {
    ggml_context* ctx = ctx_;
    Rng rng(203);
    SCOPED_TRACE(rng.seed_text());
    struct Case {
        const char* what;
        int64_t K, IC, OC, IL, N;
        int s0, p0, d0;
    };
    // The second case gives (23 - 2 * 4 - 1) / 2 + 1 = 8 positions. The third pads a kernel of 9
    // by 4 on each side, which keeps the length at 40.
    const Case cases[] = {
        {"half padding", 3, 2, 4, 10, 1, 1, 1, 1},
        {"batches, stride and dilation", 5, 3, 2, 23, 2, 2, 0, 2},
        {"a long kernel over many channels", 9, 8, 3, 40, 1, 1, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Data d = random_data(rng, c.K * c.IC * c.OC, c.IL * c.IC * c.N);
        ggml_tensor* w = tensor_of(ctx, GGML_TYPE_F16, {c.K, c.IC, c.OC}, d.w);
        ggml_tensor* x = tensor_f32(ctx, {c.IL, c.IC, c.N}, d.x);
        ggml_tensor* staged = ggml_conv_1d(ctx, w, x, c.s0, c.p0, c.d0);
        ASSERT_NO_FATAL_FAILURE(expect_thread_invariant(staged, {2, 4}));
        // The length is read from the built node, so the loops below produce as many values per
        // channel as the result has.
        const int64_t OL = staged->ne[0];
        Naive r;
        for (int64_t n = 0; n < c.N; ++n)
        for (int64_t oc = 0; oc < c.OC; ++oc)
        for (int64_t ol = 0; ol < OL; ++ol) {
            double acc = 0, abs = 0;
            for (int64_t ic = 0; ic < c.IC; ++ic)
            for (int64_t ik = 0; ik < c.K; ++ik) {
                // The same mapping as in the 2-d loops, on one axis: the window start, plus the
                // dilated kernel offset, minus the padding.
                const int64_t il = ol * c.s0 + ik * c.d0 - c.p0;
                if (il < 0 || il >= c.IL) continue;
                const double t = (double)d.w[(oc * c.IC + ic) * c.K + ik] * d.x[(n * c.IC + ic) * c.IL + il];
                acc += t;
                abs += std::fabs(t);
            }
            r.want.push_back(acc);
            r.tol.push_back(dot_tol(abs, c.IC * c.K));
        }
        expect_near_each(values(staged), r.want, r.tol, "staged");

        if (c.N != 1) continue; // the single-node form takes one signal
        // With a single batch the data is the same; just the batch dimension goes away.
        ggml_tensor* x2 = tensor_f32(ctx, {c.IL, c.IC}, d.x);
        ggml_tensor* single = raw_node(ctx, GGML_OP_CONV_1D, {OL, c.OC}, w, x2, {c.s0, c.p0, c.d0});
        ASSERT_EQ(compute_graph(single, 3), GGML_EXIT_SUCCESS);
        EXPECT_EQ(bytes(single), bytes(staged)) << "F16 kernel: the same dot products";
        // The weights were already rounded to half precision, so the F32 copy holds the same
        // numbers and the reference above still applies. This kernel is held to the tolerance and
        // not to identical bytes.
        ggml_tensor* w32 = tensor_f32(ctx, {c.K, c.IC, c.OC}, d.w);
        ggml_tensor* single32 = raw_node(ctx, GGML_OP_CONV_1D, {OL, c.OC}, w32, x2, {c.s0, c.p0, c.d0});
        ASSERT_NO_FATAL_FAILURE(expect_thread_invariant(single32, {3}));
        expect_near_each(values(single32), r.want, r.tol, "F32 kernel");
    }
}

TEST_F(Conv, UnfoldingKeepsPaddingZero) {
    ggml_context* ctx = ctx_;
    // K 3, stride 1, padding 1 over [x0 x1 x2 x3]: position 0 holds 0, x0, x1
    ggml_tensor* w = tensor_of(ctx, GGML_TYPE_F16, {3, 2, 1}, {1, 1, 1, 1, 1, 1});
    ggml_tensor* x = tensor_f32(ctx, {4, 2}, {1, 2, 3, 4, 5, 6, 7, 8});
    ggml_tensor* out = ggml_conv_1d(ctx, w, x, 1, 1, 1);
    // The unfolded input is an intermediate node, reached here as the second source of the result.
    // The next line stops the test if the builder ever arranges its stages differently.
    ggml_tensor* unfolded = out->src[1];
    ASSERT_EQ(unfolded->op, GGML_OP_CONV_1D_STAGE_0);
    // Computing the result also computes its sources, so the unfolded values can be read only
    // after this.
    ASSERT_EQ(compute_graph(out, 2), GGML_EXIT_SUCCESS);
    const std::vector<float> u = values(unfolded);
    // One position takes 2 channels times 3 kernel cells, that is 6 values.
    const std::vector<float> first(u.begin(), u.begin() + 6);
    EXPECT_EQ(first, (std::vector<float>{0, 1, 2, 0, 5, 6})) << "channel 0, then channel 1";
    // Position 0 sums 0 + 1 + 2 and 0 + 5 + 6 to 14. The last one has its zeros at the right end:
    // 3 + 4 + 0 and 7 + 8 + 0 give 22.
    EXPECT_EQ(values(out), (std::vector<float>{14, 24, 30, 22}));
}

TEST_F(Conv, TransposedMatchNaiveLoops) {
    ggml_context* ctx = ctx_;
    Rng rng(204);
    SCOPED_TRACE(rng.seed_text());

    // 1-d: length 3 with a length-2 kernel and stride 2 gives length 6;
    // with stride 1 the contributions overlap and add up
    ggml_tensor* x = tensor_f32(ctx, {3, 1}, {1, 2, 3});
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        ggml_tensor* w = tensor_of(ctx, type, {2, 1, 1}, {1, 10});
        ggml_tensor* apart = ggml_conv_transpose_1d(ctx, w, x, 2, 0, 1);
        ASSERT_EQ(compute_graph(apart, 2), GGML_EXIT_SUCCESS);
        EXPECT_EQ(values(apart), (std::vector<float>{1, 10, 2, 20, 3, 30})) << ggml_type_name(type);
        ggml_tensor* overlapped = ggml_conv_transpose_1d(ctx, w, x, 1, 0, 1);
        ASSERT_EQ(compute_graph(overlapped, 2), GGML_EXIT_SUCCESS);
        // Each input spreads {1, 10} times its value from its own position: 1, then 10 + 2, then
        // 20 + 3, then 30.
        EXPECT_EQ(values(overlapped), (std::vector<float>{1, 12, 23, 30})) << ggml_type_name(type);
    }
    {
        const int64_t K = 4, OC = 3, IC = 5, L = 7;
        const int s0 = 3;
        const Data d = random_data(rng, K * OC * IC, L * IC);
        for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
            ggml_tensor* out = ggml_conv_transpose_1d(ctx, tensor_of(ctx, type, {K, OC, IC}, d.w),
                                                      tensor_f32(ctx, {L, IC}, d.x), s0, 0, 1);
            ASSERT_NO_FATAL_FAILURE(expect_thread_invariant(out, {2, 3}));
            // (7 - 1) * 3 + 4 = 22. The kernel is one longer than the stride, so neighbouring
            // inputs share one output cell.
            const int64_t OL = (L - 1) * s0 + K;
            // The loops scatter each input over the output and do not gather, so the sums start at
            // zero and tolerances can be formed only once all terms are in.
            std::vector<double> want(OL * OC, 0), abs(OL * OC, 0), tol;
            for (int64_t oc = 0; oc < OC; ++oc)
            for (int64_t l = 0; l < L; ++l)
            for (int64_t k = 0; k < K; ++k)
            for (int64_t ic = 0; ic < IC; ++ic) {
                // The transposed kernel stores output channels inside input channels, the reverse
                // of the forward convolutions above.
                const double t = (double)d.w[(ic * OC + oc) * K + k] * d.x[ic * L + l];
                want[oc * OL + l * s0 + k] += t;
                abs[oc * OL + l * s0 + k] += std::fabs(t);
            }
            // With kernel 4 and stride 3 an output cell gets terms from at most 2 input positions
            // per input channel, hence IC * 2.
            for (double a : abs) tol.push_back(dot_tol(a, IC * 2));
            expect_near_each(values(out), want, tol, ggml_type_name(type));
        }
    }

    // 2-d over two batches: every batch is computed
    {
        const int64_t KW = 3, KH = 2, OC = 4, IC = 3, W = 4, H = 3, N = 2;
        const int s = 2;
        const Data d = random_data(rng, KW * KH * OC * IC, W * H * IC * N);
        ggml_tensor* out = ggml_conv_transpose_2d_p0(ctx, tensor_of(ctx, GGML_TYPE_F16, {KW, KH, OC, IC}, d.w),
                                                     tensor_f32(ctx, {W, H, IC, N}, d.x), s);
        // The last count, 8, exceeds the 4 output channels.
        ASSERT_NO_FATAL_FAILURE(expect_thread_invariant(out, {2, 3, 8}));
        // Width (4 - 1) * 2 + 3 = 9 and height (3 - 1) * 2 + 2 = 6. Columns overlap by one, while
        // rows meet without overlap.
        const int64_t OW = (W - 1) * s + KW, OH = (H - 1) * s + KH;
        ASSERT_EQ(out->ne[3], N);
        std::vector<double> want(OW * OH * OC * N, 0), abs(want.size(), 0), tol;
        for (int64_t n = 0; n < N; ++n)
        for (int64_t oc = 0; oc < OC; ++oc)
        for (int64_t ih = 0; ih < H; ++ih)
        for (int64_t iw = 0; iw < W; ++iw)
        for (int64_t kh = 0; kh < KH; ++kh)
        for (int64_t kw = 0; kw < KW; ++kw)
        for (int64_t ic = 0; ic < IC; ++ic) {
            const double t = (double)d.w[((ic * OC + oc) * KH + kh) * KW + kw] * d.x[((n * IC + ic) * H + ih) * W + iw];
            // The cell this term lands in: the input position times the stride plus the kernel
            // offset on both axes, then flattened in the order of the result.
            const size_t o = (size_t)(((n * OC + oc) * OH + ih * s + kh) * OW + iw * s + kw);
            want[o] += t;
            abs[o] += std::fabs(t);
        }
        // Two terms per input channel at most, since just the columns overlap.
        for (double a : abs) tol.push_back(dot_tol(a, IC * 2));
        expect_near_each(values(out), want, tol, "conv_transpose_2d");
    }
}

TEST_F(Conv, Pools) {
    ggml_context* ctx = ctx_;
    ggml_tensor* row = tensor_f32(ctx, {4, 1}, {1, 2, 3, 4});
    // Six values hold one window of 4. The 9 in the second tail would win if it were included, and
    // the window -1 to -4 would give 0 if the maximum started from 0.
    ggml_tensor* rows = tensor_f32(ctx, {6, 2}, {1, -5, 2, 8, 3, 3, -1, -2, -3, -4, 0, 9});
    ggml_tensor* plane = tensor_f32(ctx, {4, 4}, {1, 5, 2, 0, 3, 4, 9, 1, 0, 0, 7, 7, 2, 8, 6, 3});
    ggml_tensor* planes = tensor_f32(ctx, {2, 2, 2}, {1, 2, 3, 4, -1, -2, -3, -4});
    struct Case {
        const char* what;
        ggml_tensor* node;
        std::vector<float> want;
    };
    // The first 2 x 2 average is (1 + 5 + 3 + 4) / 4 = 3.25. The averages are multiples of a
    // quarter, so exact comparison works. The 2 x 1 case pools along the row alone and keeps all 4
    // rows.
    const Case cases[] = {
        {"1-d average", ggml_pool_1d(ctx, row, GGML_OP_POOL_AVG, 2, 2, 0), {1.5f, 3.5f}},
        {"1-d maximum", ggml_pool_1d(ctx, row, GGML_OP_POOL_MAX, 2, 2, 0), {2, 4}},
        {"1-d maximum over rows with a short tail dropped", ggml_pool_1d(ctx, rows, GGML_OP_POOL_MAX, 4, 4, 0),
         {8, -1}},
        {"2-d maximum gives the block maxima", ggml_pool_2d(ctx, plane, GGML_OP_POOL_MAX, 2, 2, 2, 2, 0, 0),
         {5, 9, 8, 7}},
        {"2-d average", ggml_pool_2d(ctx, plane, GGML_OP_POOL_AVG, 2, 2, 2, 2, 0, 0), {3.25f, 3, 2.5f, 5.75f}},
        {"2-d over planes", ggml_pool_2d(ctx, planes, GGML_OP_POOL_MAX, 2, 2, 2, 2, 0, 0), {4, -1}},
        {"2-d windows of 2 x 1", ggml_pool_2d(ctx, plane, GGML_OP_POOL_AVG, 2, 1, 2, 1, 0, 0),
         {3, 1, 3.5f, 5, 0, 7, 5, 4.5f}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(compute_graph(c.node, 2), GGML_EXIT_SUCCESS);
        EXPECT_EQ(values(c.node), c.want) << c.what;
    }
}

// Unlike most of the element-wise checks, these need no damaged nodes: the builders accept the
// arguments and the kernels refuse them. Nodes built inside EXPECT_DEATH exist just in the child
// process.
TEST_F(Conv, Checks) {
    ggml_context* ctx = ctx_;
    ggml_tensor* row = tensor_f32(ctx, {6, 1}, {1, 2, 3, 4, 5, 6});
    EXPECT_DEATH(compute_graph(ggml_pool_1d(ctx, row, GGML_OP_POOL_AVG, 2, 2, 1), 1), assert_regex("p0 == 0"));
    // Windows must neither overlap nor leave gaps, so a kernel of 3 with stride 2 is refused.
    EXPECT_DEATH(compute_graph(ggml_pool_1d(ctx, row, GGML_OP_POOL_AVG, 3, 2, 0), 1), assert_regex("k0 == s0"));
    EXPECT_DEATH(compute_graph(ggml_pool_1d(ctx, row, GGML_OP_POOL_COUNT, 2, 2, 0), 1), assert_regex("false"));
    ggml_tensor* plane = tensor_f32(ctx, {4, 4}, std::vector<float>(16, 1));
    // The horizontal padding is 0 here, so the check on the vertical one is what fires.
    EXPECT_DEATH(compute_graph(ggml_pool_2d(ctx, plane, GGML_OP_POOL_MAX, 2, 2, 2, 2, 0, 1), 1),
                 assert_regex("p1 == 0"));

    ggml_tensor* w32 = tensor_f32(ctx, {3, 1, 1}, {1, 1, 1});
    ggml_tensor* x = tensor_f32(ctx, {4, 1}, {1, 2, 3, 4});
    // The staged form has no path for an F32 kernel, although the single-node form above accepts
    // one.
    EXPECT_DEATH(compute_graph(ggml_conv_1d(ctx, w32, x, 1, 0, 1), 1), assert_regex("false"));
    ggml_tensor* w16 = tensor_of(ctx, GGML_TYPE_F16, {3, 1, 1}, {1, 1, 1});
    ggml_tensor* x16 = tensor_of(ctx, GGML_TYPE_F16, {4, 1}, {1, 2, 3, 4});
    EXPECT_DEATH(compute_graph(ggml_conv_1d(ctx, w16, x16, 1, 0, 1), 1),
                 assert_regex("src1->type == GGML_TYPE_F32"));
    // a single-node convolution whose result has fewer rows than the kernel
    // has output channels would be written past its end
    ggml_tensor* w2 = tensor_of(ctx, GGML_TYPE_F16, {3, 1, 2}, {1, 1, 1, 1, 1, 1});
    // Length 4 and kernel 3 give 2 positions, so the row length is right, but the result has 1 row
    // where the kernel has 2 output channels.
    EXPECT_DEATH(compute_graph(raw_node(ctx, GGML_OP_CONV_1D, {2, 1}, w2, x, {1, 0, 1}), 1),
                 assert_regex("ne1 == ne02"));
}

} // namespace
