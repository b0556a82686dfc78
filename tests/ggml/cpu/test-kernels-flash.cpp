// Fused attention against a double-precision reference and against the
// unfused graph, its gradient kernel against the gradient formulas, the fused
// feed-forward block, the paired half-precision dot product, the gradient
// graph against the unfused one, and the checks.
#include "cpu/kernels.h"
#include "cpu/vec.h"
#include "transformer-fixture.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

using namespace hostlm_test;

namespace {

class Flash : public testing::Test {
protected:
    Context ctx_{256 << 20};
};

struct Shape {
    // D is the length of a q or k row, N and M are the row counts of q and k, H and Hk the head
    // counts of q and of k and v, and B the outer batch. Masked shapes need M >= N, because M - N
    // is used as the number of past keys.
    int64_t D, N, M, H, Hk, B;
};

// Attention operands as floats in tensor order: q [D,N,H,B], k [D,M,Hk,B],
// v [M,D,Hk,B] (values stored transposed).
struct Operands {
    Shape s;
    std::vector<float> q, k, v;
};

Operands random_operands(Rng& rng, const Shape& s, bool halves) {
    // Braced initializers are evaluated left to right, so q, k and v are drawn in a fixed order
    // and a seed reproduces the same operands.
    Operands o{s, rng.uniform_vector(s.D * s.N * s.H * s.B, -1, 1), rng.uniform_vector(s.D * s.M * s.Hk * s.B, -1, 1),
               rng.uniform_vector(s.M * s.D * s.Hk * s.B, -1, 1)};
    // Rounding up front makes the floats equal to what an F16 tensor stores, so a reference
    // computed from them sees the same inputs as the kernel.
    if (halves) {
        o.q = rounded_f16(o.q);
        o.k = rounded_f16(o.k);
        o.v = rounded_f16(o.v);
    }
    return o;
}

// The attention output in double, with two tolerances per element: tol32 for
// single-precision arithmetic, tol16 where the weights pass through the
// half-precision exponential table and are rounded to halves.
struct Reference {
    std::vector<double> out, tol32, tol16;
};

// For each query row this forms scaled dot products with the visible keys, turns them into weights
// with a soft-max, and sums the value rows with those weights. Sums of absolute terms are kept
// alongside, since they bound the rounding error even where the signed terms cancel.
Reference attention_reference(const Operands& o, bool masked) {
    const Shape& s = o.s;
    const int64_t P = s.M - s.N;
    const double scale = 1.0 / std::sqrt((double)(float)s.D);
    Reference r;
    r.out.resize(o.q.size());
    r.tol32.resize(o.q.size());
    r.tol16.resize(o.q.size());
    for (int64_t b = 0; b < s.B; ++b)
    for (int64_t h = 0; h < s.H; ++h)
    for (int64_t i = 0; i < s.N; ++i) {
        // Query heads wrap around the key heads: with H = 4 and Hk = 2, heads 0 and 2 use key head
        // 0, heads 1 and 3 use key head 1.
        const int64_t hk = h % s.Hk;
        // Under the mask a query sees all past keys and those up to its own position. With M = 7
        // and N = 3, P is 4, so rows 0, 1 and 2 see 5, 6 and 7 keys.
        const int64_t mv = masked ? P + i + 1 : s.M;
        const float* q = &o.q[((b * s.H + h) * s.N + i) * s.D];
        std::vector<double> sc(mv), w(mv);
        double max = -INFINITY, dot_abs = 0;
        for (int64_t j = 0; j < mv; ++j) {
            const float* k = &o.k[((b * s.Hk + hk) * s.M + j) * s.D];
            double acc = 0, abs = 0;
            for (int64_t c = 0; c < s.D; ++c) {
                acc += (double)k[c] * q[c];
                abs += std::fabs((double)k[c] * q[c]);
            }
            sc[j] = acc * scale;
            dot_abs = std::max(dot_abs, abs * scale);
            max = std::max(max, sc[j]);
        }
        double sum = 0, span = 0;
        for (int64_t j = 0; j < mv; ++j) {
            // Subtracting the maximum makes the largest exponential exactly 1, so nothing
            // overflows and the sum is at least 1 as long as one score is finite.
            w[j] = sc[j] == -INFINITY ? 0 : std::exp(sc[j] - max);
            sum += w[j];
            // Infinite scores are left out, because one of them would make the span, and with it
            // the half-precision tolerance, infinite.
            if (sc[j] != -INFINITY) span = std::max(span, max - sc[j]);
        }
        // relative error of a weight: its score and the maximum (dot products
        // of D terms), the exponential and the normalization
        const double rel32 = 2 * (s.D + 4) * FLT_EPSILON * dot_abs + (mv + 8) * FLT_EPSILON;
        // Rounding a score to a half moves it by up to about 2^-11 of its size, and an absolute
        // shift in the exponent is a relative error of the weight. That is why the tolerance grows
        // with the span.
        const double rel16 = rel32 + std::ldexp(1.0, -11) * (2 * (span + 1) + 4);
        for (int64_t c = 0; c < s.D; ++c) {
            // Values are stored transposed: row c holds component c of all M positions, so the sum
            // over keys runs along contiguous memory.
            const float* v = &o.v[((b * s.Hk + hk) * s.D + c) * s.M];
            double acc = 0, abs = 0;
            for (int64_t j = 0; j < mv; ++j) {
                acc += w[j] / sum * v[j];
                abs += w[j] / sum * std::fabs(v[j]);
            }
            const size_t at = (size_t)(((b * s.H + h) * s.N + i) * s.D + c);
            r.out[at] = acc;
            // The small constant keeps the tolerance above zero when all the terms of an element
            // are zero.
            r.tol32[at] = 2 * rel32 * abs + 1e-30;
            r.tol16[at] = 2 * rel16 * abs + 1e-30;
        }
    }
    return r;
}

struct Tensors {
    ggml_tensor *q, *k, *v;
};

// The shapes list the fastest-varying extent first, matching the index arithmetic of the
// references, so the float vectors go in without reordering.
Tensors make_tensors(ggml_context* ctx, const Operands& o, ggml_type type) {
    const Shape& s = o.s;
    return {tensor_of(ctx, type, {s.D, s.N, s.H, s.B}, o.q), tensor_of(ctx, type, {s.D, s.M, s.Hk, s.B}, o.k),
            tensor_of(ctx, type, {s.M, s.D, s.Hk, s.B}, o.v)};
}

std::vector<double> as_double(const std::vector<float>& v) { return std::vector<double>(v.begin(), v.end()); }

TEST_F(Flash, AttentionMatchesTheReference) {
    ggml_context* ctx = ctx_;
    Rng rng(101);
    SCOPED_TRACE(rng.seed_text());
    struct Case {
        const char* what;
        Shape s;
        bool masked;
    };
    // The shapes are small on purpose in places: with 15 threads, the first case has only 4 query
    // rows and the fourth only one, so there are more threads than rows to share out.
    const Case cases[] = {
        {"masked without past: query row 0 sees key 0 only", {16, 4, 4, 1, 1, 1}, true},
        {"masked with past; M odd takes single dot products", {40, 3, 7, 2, 2, 2}, true},
        {"grouped heads: q heads 0 and 2 read k and v head 0; D odd", {33, 5, 9, 4, 2, 1}, false},
        {"one key: the only weight is 1", {8, 1, 1, 1, 1, 1}, false},
        {"rows spread over tasks; D above one 32-element step", {72, 8, 8, 2, 1, 1}, false},
        {"masked, M even and a multiple of 4", {32, 6, 12, 1, 1, 3}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
            SCOPED_TRACE(ggml_type_name(type));
            const Operands o = random_operands(rng, c.s, type == GGML_TYPE_F16);
            const Reference want = attention_reference(o, c.masked);
            const Tensors t = make_tensors(ctx, o, type);
            ggml_tensor* out = ggml_flash_attn(ctx, t.q, t.k, t.v, c.masked);
            ASSERT_NO_FATAL_FAILURE(expect_thread_invariant(out, {2, 4, 15}));
            // The F32 kernel is held to the single-precision bound. Only the F16 run gets the
            // wider one that allows for table lookups and rounded weights.
            expect_near_each(values(out), want.out, type == GGML_TYPE_F32 ? want.tol32 : want.tol16, c.what);
        }
    }
}

TEST_F(Flash, AttentionMatchesTheUnfusedGraph) {
    ggml_context* ctx = ctx_;
    Rng rng(102);
    SCOPED_TRACE(rng.seed_text());
    for (bool masked : {false, true}) {
        SCOPED_TRACE(masked ? "masked" : "unmasked");
        // H equals Hk here, so the plain matrix products of the unfused graph can pair the heads
        // without any wrapping.
        const Shape s = {48, 5, 11, 3, 3, 2};
        const Operands o = random_operands(rng, s, false);
        const Tensors t = make_tensors(ctx, o, GGML_TYPE_F32);
        ggml_tensor* fused = ggml_flash_attn(ctx, t.q, t.k, t.v, masked);

        // The product contracts over D and leaves one row of M scores per query, which is the
        // direction the soft-max normalizes along.
        ggml_tensor* kq = ggml_mul_mat(ctx, t.k, t.q);
        kq = ggml_scale(ctx, kq, ggml_new_f32(ctx, 1.0f / sqrtf((float)s.D)));
        // The number of past keys is 11 - 5 = 6, so row 0 keeps keys 0 to 6. These are the same P
        // + i + 1 = 7 keys that the reference visits.
        if (masked) kq = ggml_diag_mask_inf(ctx, kq, (int)(s.M - s.N));
        // Because v is stored with M as its row length, this product contracts over the keys
        // directly and has the same [D, N, H, B] order as the fused output.
        ggml_tensor* unfused = ggml_mul_mat(ctx, t.v, ggml_soft_max(ctx, kq));

        ASSERT_EQ(compute_graph(fused, 4), GGML_EXIT_SUCCESS);
        ASSERT_EQ(compute_graph(unfused, 4), GGML_EXIT_SUCCESS);
        // the unfused soft-max takes its exponentials from the half table
        const Reference r = attention_reference(o, masked);
        expect_near_each(values(fused), r.out, r.tol32, "fused");
        expect_near_each(values(unfused), r.out, r.tol16, "unfused");
        std::vector<double> tol(r.tol16.size());
        // Both results may differ from the reference in opposite directions, so their distance
        // from each other is bounded by the sum of the two tolerances.
        for (size_t i = 0; i < tol.size(); ++i) tol[i] = r.tol16[i] + r.tol32[i];
        expect_near_each(values(fused), as_double(values(unfused)), tol, "fused against unfused");
    }
}

TEST_F(Flash, AttentionEdgeCases) {
    ggml_context* ctx = ctx_;
    Rng rng(103);
    SCOPED_TRACE(rng.seed_text());

    // masked with P = 0: row 0 is value position 0 exactly, in both kernels
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        const Operands o = random_operands(rng, {8, 3, 3, 1, 1, 1}, true);
        const Tensors t = make_tensors(ctx, o, type);
        ggml_tensor* out = ggml_flash_attn(ctx, t.q, t.k, t.v, true);
        ASSERT_EQ(compute_graph(out, 2), GGML_EXIT_SUCCESS);
        // With one visible key the weight is exactly 1, so equality is exact. The operands were
        // rounded to halves, which lets the F16 run match too. Component c of position 0 sits at c
        // * M, here c * 3.
        for (int c = 0; c < 8; ++c) EXPECT_EQ(ggml_get_f32_1d(out, c), o.v[c * 3]) << ggml_type_name(type) << " c " << c;
    }

    // masked with P > 0: row 0 equals an unmasked run over the first P + 1
    // keys, bit for bit in the F32 kernel
    {
        const int64_t D = 24, N = 4, M = 9, P = M - N;
        const Operands o = random_operands(rng, {D, N, M, 1, 1, 1}, false);
        const Tensors t = make_tensors(ctx, o, GGML_TYPE_F32);
        ggml_tensor* masked = ggml_flash_attn(ctx, t.q, t.k, t.v, true);
        ggml_tensor* q0 = ggml_view_2d(ctx, t.q, D, 1, t.q->nb[1], 0);
        ggml_tensor* kp = ggml_view_2d(ctx, t.k, D, P + 1, t.k->nb[1], 0);
        // Cutting each value row to its first 6 of 9 positions while keeping the stride makes this
        // view non-contiguous, so the kernel has to honour the row stride of v.
        ggml_tensor* vp = ggml_view_2d(ctx, t.v, P + 1, D, t.v->nb[1], 0);
        ggml_tensor* prefix = ggml_flash_attn(ctx, q0, kp, vp, false);
        ASSERT_EQ(compute_graph(masked, 3), GGML_EXIT_SUCCESS);
        ASSERT_EQ(compute_graph(prefix, 3), GGML_EXIT_SUCCESS);
        // Only the first D floats are compared. They are row 0 of the masked output and the whole
        // of the prefix output.
        EXPECT_EQ(0, memcmp(masked->data, prefix->data, D * sizeof(float)));
    }

    // a score of -infinity gets weight 0: the output is that of the other keys
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        SCOPED_TRACE(ggml_type_name(type));
        const int64_t D = 8, M = 5;
        Operands o = random_operands(rng, {D, 1, M, 1, 1, 1}, true);
        // The query has to be strictly positive: a zero component times -infinity would give NaN,
        // and a negative one +infinity instead of the score this case is about.
        for (float& x : o.q) x = std::fabs(x) + 0.25f;
        // The copy is taken before the infinity is planted and after q is made positive, so both
        // operand sets share the same queries.
        Operands without = o;
        o.k[2 * D + 3] = -INFINITY; // key 2
        without.s.M = M - 1;
        // A key is one contiguous row in k, so a single erase of floats 16 to 23 removes key 2. In
        // the transposed v the same key is one element in each row, which is why v is rebuilt
        // element by element.
        without.k.erase(without.k.begin() + 2 * D, without.k.begin() + 3 * D);
        without.v.clear();
        for (int64_t c = 0; c < D; ++c)
        for (int64_t j = 0; j < M; ++j) {
            if (j != 2) without.v.push_back(o.v[c * M + j]);
        }
        const Reference want = attention_reference(without, false);
        const Tensors t = make_tensors(ctx, o, type);
        ggml_tensor* out = ggml_flash_attn(ctx, t.q, t.k, t.v, false);
        ASSERT_EQ(compute_graph(out, 1), GGML_EXIT_SUCCESS);
        expect_near_each(values(out), want.out, type == GGML_TYPE_F32 ? want.tol32 : want.tol16, "key 2 at -inf");
    }
}

TEST_F(Flash, PairedHalfDotProductHasTheBitsOfTwoSingleOnes) {
    Rng rng(104);
    SCOPED_TRACE(rng.seed_text());
    // The lengths cover the empty product, both sides of a multiple of 32, and remainders after
    // several full groups: 95 is 2 * 32 + 31 and 200 is 6 * 32 + 8.
    for (int n : {0, 1, 31, 32, 33, 64, 95, 200}) {
        std::vector<ggml_fp16_t> x0(n), x1(n), y(n);
        for (int i = 0; i < n; ++i) {
            x0[i] = ggml_fp32_to_fp16(rng.uniform(-2, 2));
            x1[i] = ggml_fp32_to_fp16(rng.uniform(-2, 2));
            y[i]  = ggml_fp32_to_fp16(rng.uniform(-2, 2));
        }
        float want[2], got[2];
        ggml_vec_dot_f16_f16(n, &want[0], x0.data(), y.data());
        ggml_vec_dot_f16_f16(n, &want[1], x1.data(), y.data());
        ggml_vec_dot_f16_f16_x2_scalar(n, got, x0.data(), x1.data(), y.data());
        // Comparing bytes is stricter than comparing floats, since it also tells -0 from +0. It
        // demands the same summation order and not merely a close result.
        EXPECT_EQ(memcmp(got, want, sizeof(got)), 0) << "scalar, n " << n;
#if defined(HOSTLM_AVX2)
        ggml_vec_dot_f16_f16_x2_avx2(n, got, x0.data(), x1.data(), y.data());
        EXPECT_EQ(memcmp(got, want, sizeof(got)), 0) << "avx2, n " << n;
#endif
    }
}

// ---------------------------------------------------------------------------
// FLASH_ATTN_BACK

// q, k, v and d gradients in double, packed like the kernel's result, with
// tolerances from the sums of |terms|.
struct GradReference {
    std::vector<double> gq, gk, gv, tq, tk, tv;
    std::vector<double> aq, ak, av; // the sums of |terms| behind tq, tk, tv
    double span = 0;                // the widest score range of a row
};

// The chain rule is applied by hand for each query row: the incoming gradient is projected onto
// the values, passed back through the soft-max to the scores, and spread over q and k. The
// gradient of v is the weight times the incoming gradient. A matching sum of absolute terms is
// accumulated for each element.
GradReference attention_grad_reference(const Operands& o, const std::vector<float>& d, bool masked) {
    const Shape& s = o.s;
    const int64_t P = s.M - s.N;
    const double scale = 1.0 / std::sqrt((double)(float)s.D);
    GradReference g;
    g.gq.assign(o.q.size(), 0);
    g.tq = g.gq;
    g.gk.assign(o.k.size(), 0);
    g.tk = g.gk;
    g.gv.assign(o.v.size(), 0);
    g.tv = g.gv;
    for (int64_t b = 0; b < s.B; ++b)
    for (int64_t h = 0; h < s.H; ++h)
    for (int64_t i = 0; i < s.N; ++i) {
        const int64_t hk = h % s.Hk;
        const int64_t mv = masked ? P + i + 1 : s.M;
        // The incoming gradient has the shape of the attention output, which is that of q, so one
        // offset serves q, d and the q gradient.
        const size_t qo = (size_t)(((b * s.H + h) * s.N + i) * s.D);
        const float* q = &o.q[qo];
        const float* dd = &d[qo];
        auto K = [&](int64_t j, int64_t c) { return (double)o.k[((b * s.Hk + hk) * s.M + j) * s.D + c]; };
        auto V = [&](int64_t j, int64_t c) { return (double)o.v[((b * s.Hk + hk) * s.D + c) * s.M + j]; };
        std::vector<double> w(mv), dw(mv), adw(mv), ds(mv), ads(mv);
        double max = -INFINITY;
        for (int64_t j = 0; j < mv; ++j) {
            double acc = 0;
            for (int64_t c = 0; c < s.D; ++c) acc += K(j, c) * q[c];
            w[j] = acc * scale;
            max = std::max(max, w[j]);
        }
        double sum = 0;
        // This has to run while w still holds the raw scores. The next loop overwrites them in
        // place with exponentials.
        for (int64_t j = 0; j < mv; ++j) g.span = std::max(g.span, max - w[j]);
        for (int64_t j = 0; j < mv; ++j) sum += (w[j] = std::exp(w[j] - max));
        double wdw = 0, awdw = 0;
        for (int64_t j = 0; j < mv; ++j) {
            // Each weight is normalized before it enters the weighted mean below, so the mean is
            // complete when this loop ends. The score gradients need the finished mean and
            // therefore take a second loop.
            w[j] /= sum;
            dw[j] = adw[j] = 0;
            for (int64_t c = 0; c < s.D; ++c) {
                dw[j] += V(j, c) * dd[c];
                adw[j] += std::fabs(V(j, c) * dd[c]);
            }
            wdw += w[j] * dw[j];
            awdw += w[j] * adw[j];
        }
        for (int64_t j = 0; j < mv; ++j) {
            // This is the soft-max derivative: a score only matters by how far its projection lies
            // from the weighted mean. With a single key the weight is 1 and the difference is 0,
            // so q and k get no gradient.
            ds[j] = w[j] * (dw[j] - wdw) * scale;
            // The magnitudes are added where the gradient subtracts, so the bound stays meaningful
            // when the projection and the mean nearly cancel.
            ads[j] = w[j] * (adw[j] + awdw) * scale;
        }
        for (int64_t c = 0; c < s.D; ++c) {
            for (int64_t j = 0; j < mv; ++j) {
                g.gq[qo + c] += ds[j] * K(j, c);
                g.tq[qo + c] += ads[j] * std::fabs(K(j, c));
                const size_t ko = (size_t)(((b * s.Hk + hk) * s.M + j) * s.D + c);
                // Key and value gradients are accumulated, because several query rows, and several
                // query heads when H exceeds Hk, contribute to the same key row.
                g.gk[ko] += ds[j] * q[c];
                g.tk[ko] += ads[j] * std::fabs(q[c]);
                const size_t vo = (size_t)(((b * s.Hk + hk) * s.D + c) * s.M + j);
                g.gv[vo] += w[j] * dd[c];
                g.tv[vo] += w[j] * std::fabs(dd[c]);
            }
        }
    }
    // the weights carry the error of dot products of D terms and of the
    // normalization over M; each gradient adds a sum over M or D more
    const double factor = 4.0 * (s.D + s.M + 16);
    // The raw sums are saved before the loop below turns the originals into tolerances. The
    // comparison with the unfused gradient scales them by a half-precision error of its own.
    g.aq = g.tq;
    g.ak = g.tk;
    g.av = g.tv;
    for (auto* t : {&g.tq, &g.tk, &g.tv}) {
        for (double& x : *t) x = sum_tolerance(x, FLT_EPSILON, factor);
    }
    return g;
}

// The offset counts bytes while the length counts floats, matching how the padded block offsets
// are computed.
std::vector<float> block(const ggml_tensor* result, size_t offs, size_t n) {
    std::vector<float> v(n);
    memcpy(v.data(), (const char*)result->data + offs, n * sizeof(float));
    return v;
}

// This rounds up to a multiple of 16 and leaves exact multiples alone: 60 becomes 64, 140 becomes
// 144, and 64 stays 64.
size_t pad16(size_t n) { return (n + 15) / 16 * 16; }

TEST_F(Flash, AttentionBackMatchesTheGradientFormulas) {
    ggml_context* ctx = ctx_;
    Rng rng(105);
    SCOPED_TRACE(rng.seed_text());
    struct Case {
        const char* what;
        Shape s;
        bool masked;
    };
    const Case cases[] = {
        {"masked without past", {8, 4, 4, 1, 1, 1}, true},
        {"masked with past; q, k and v blocks of odd sizes", {5, 3, 7, 1, 1, 1}, true},
        {"two query heads per key head", {12, 3, 5, 4, 2, 2}, false},
        {"D above the padded M", {40, 2, 3, 2, 2, 1}, true},
        {"one key and one query", {4, 1, 1, 3, 1, 1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Operands o = random_operands(rng, c.s, false);
        const std::vector<float> d = rng.uniform_vector(o.q.size(), -1, 1);
        const GradReference want = attention_grad_reference(o, d, c.masked);
        const Tensors t = make_tensors(ctx, o, GGML_TYPE_F32);
        ggml_tensor* dt = tensor_f32(ctx, {c.s.D, c.s.N, c.s.H, c.s.B}, d);
        ggml_tensor* result = ggml_flash_attn_back(ctx, t.q, t.k, t.v, dt, c.masked);
        // key heads are owned by one task each: any task count gives the same bits
        ASSERT_NO_FATAL_FAILURE(expect_thread_invariant(result, {2, 3, 8}));

        // The result packs three blocks, each starting at a multiple of 16 bytes. In the odd-sized
        // case q takes 15 floats or 60 bytes, so k starts at 64. Its 35 floats take 140 bytes,
        // padded to 144, which puts v at 208.
        const size_t offs_k = pad16(4 * o.q.size());
        const size_t offs_v = offs_k + pad16(4 * o.k.size());
        expect_near_each(block(result, 0, o.q.size()), want.gq, want.tq, "q gradient");
        expect_near_each(block(result, offs_k, o.k.size()), want.gk, want.tk, "k gradient");
        expect_near_each(block(result, offs_v, o.v.size()), want.gv, want.tv, "v gradient");
        // the padding between the blocks reads as zero
        const uint8_t* bytes = (const uint8_t*)result->data;
        // For block sizes that already are multiples of 16 bytes this loop is empty. The odd-sized
        // case gives it 4 bytes to look at.
        for (size_t i = 4 * o.q.size(); i < offs_k; ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
        for (size_t i = offs_k + 4 * o.k.size(); i < offs_v; ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
    }
}

TEST_F(Flash, AttentionBackEdgeCases) {
    ggml_context* ctx = ctx_;
    Rng rng(106);
    SCOPED_TRACE(rng.seed_text());
    // M = 1: the weights are all 1, so q and k get nothing and element 0 of v
    // gradient row c sums d(c, 0, ...) over the query heads of the key head
    const Shape s = {6, 1, 1, 4, 2, 1};
    const Operands o = random_operands(rng, s, false);
    const std::vector<float> d = rng.uniform_vector(o.q.size(), -1, 1);
    const Tensors t = make_tensors(ctx, o, GGML_TYPE_F32);
    ggml_tensor* result = ggml_flash_attn_back(ctx, t.q, t.k, t.v, tensor_f32(ctx, {6, 1, 4, 1}, d), false);
    ASSERT_EQ(compute_graph(result, 4), GGML_EXIT_SUCCESS);
    const size_t offs_k = pad16(4 * o.q.size()), offs_v = offs_k + pad16(4 * o.k.size());
    // Exact zero can be asked for here, because a weight of exactly 1 makes the projection and its
    // weighted mean the same number.
    for (float x : block(result, 0, o.q.size())) EXPECT_EQ(x, 0.0f);
    for (float x : block(result, offs_k, o.k.size())) EXPECT_EQ(x, 0.0f);
    const std::vector<float> gv = block(result, offs_v, o.v.size());
    for (int kh = 0; kh < 2; ++kh)
    for (int c = 0; c < 6; ++c) {
        // With 4 query heads over 2 key heads, key head 0 collects from query heads 0 and 2 and
        // key head 1 from 1 and 3. As M is 1, each value row is a single float and the index is
        // just head * 6 + c.
        EXPECT_FLOAT_EQ(gv[kh * 6 + c], d[kh * 6 + c] + d[(kh + 2) * 6 + c]) << "head " << kh << " c " << c;
    }

    // D = 4, M = 4 on one task: two rows of 4 + 16 floats apart need 96
    // bytes, more than 16 bytes per column and task
    const Operands small = random_operands(rng, {4, 4, 4, 1, 1, 1}, false);
    const Tensors ts = make_tensors(ctx, small, GGML_TYPE_F32);
    // The q values double as the incoming gradient, since a [4, 4] tensor needs the same 16
    // floats. The test only looks at memory use, so their values don't matter.
    ggml_tensor* node = ggml_flash_attn_back(ctx, ts.q, ts.k, ts.v, tensor_f32(ctx, {4, 4}, small.q), true);
    std::unique_ptr<ggml_cgraph> graph = new_graph();
    ggml_build_forward_expand(graph.get(), node);
    // The second row starts 20 floats in and ends after 24, and 24 * 4 bytes is 96. Sixteen bytes
    // per column would come to only 64 for one task.
    EXPECT_EQ(ggml_graph_plan(graph.get(), 1).work_size, 96u);
    EXPECT_EQ(compute_graph(graph.get(), 1), GGML_EXIT_SUCCESS); // an overrun of the exact buffer shows under ASan
}

// The gradient graph of the fused attention (its rule builds FLASH_ATTN_BACK)
// against the gradient graph of the unfused attention.
TEST_F(Flash, GradientMatchesTheUnfusedGradient) {
    ggml_context* ctx = ctx_;
    Rng rng(108);
    SCOPED_TRACE(rng.seed_text());
    for (bool masked : {false, true}) {
        SCOPED_TRACE(masked ? "masked" : "unmasked");
        const Shape s = {16, 4, 7, 2, 2, 2};
        const Operands o = random_operands(rng, s, false);
        // Summing the output times these weights gives a scalar whose gradient with respect to the
        // output is exactly w. That is why w can stand as the incoming gradient in the reference.
        const std::vector<float> w = rng.uniform_vector(o.q.size(), -1, 1);
        const GradReference want = attention_grad_reference(o, w, masked);

        // The first index is 0 for the unfused graph and 1 for the fused one, the second picks q,
        // k or v.
        ggml_tensor* grads[2][3];
        for (int fused = 0; fused < 2; ++fused) {
            // Each pass creates its own operands from the same floats, so the gradients of the two
            // graphs never accumulate into the same tensors.
            const Tensors t = make_tensors(ctx, o, GGML_TYPE_F32);
            // Parameters have to be marked before the operations are built on top of them, since
            // that is when ggml decides which results carry gradients.
            for (ggml_tensor* p : {t.q, t.k, t.v}) ggml_set_param(ctx, p);
            ggml_tensor* out;
            if (fused) {
                out = ggml_flash_attn(ctx, t.q, t.k, t.v, masked);
            } else {
                ggml_tensor* kq = ggml_mul_mat(ctx, t.k, t.q);
                kq = ggml_scale(ctx, kq, ggml_new_f32(ctx, 1.0f / sqrtf((float)s.D)));
                if (masked) kq = ggml_diag_mask_inf(ctx, kq, (int)(s.M - s.N));
                out = ggml_mul_mat(ctx, t.v, ggml_soft_max(ctx, kq));
            }
            ggml_tensor* f = ggml_sum(ctx, ggml_mul(ctx, out, tensor_f32(ctx, {s.D, s.N, s.H, s.B}, w)));
            std::unique_ptr<ggml_cgraph> gf = new_graph();
            ggml_build_forward_expand(gf.get(), f);
            // The backward graph begins as a copy of the forward one and is then extended, so
            // computing it alone runs both passes in order.
            std::unique_ptr<ggml_cgraph> gb = new_graph();
            *gb = *gf;
            ggml_build_backward_expand(ctx, gf.get(), gb.get(), false);
            // Resetting clears the gradients, so it has to come before the seed of 1 is written.
            // In the other order the seed would be lost and all the gradients would be zero.
            ggml_graph_reset(gf.get());
            ggml_set_f32(f->grad, 1.0f);
            ASSERT_EQ(compute_graph(gb.get(), 3), GGML_EXIT_SUCCESS);
            // These tensors belong to the context and not to the graphs, so the pointers stay
            // valid after the graphs of this pass are destroyed.
            grads[fused][0] = t.q->grad;
            grads[fused][1] = t.k->grad;
            grads[fused][2] = t.v->grad;
        }

        // the unfused soft-max takes its exponentials from the half table
        const double rel16 = std::ldexp(1.0, -11) * (2 * (want.span + 1) + 4);
        // Each row holds the reference gradient, its single-precision tolerance and the raw sum of
        // absolute terms, in the same q, k, v order as the stored gradients.
        const std::vector<double>* refs[3][3] = {{&want.gq, &want.tq, &want.aq},
                                                 {&want.gk, &want.tk, &want.ak},
                                                 {&want.gv, &want.tv, &want.av}};
        const char* names[3] = {"q", "k", "v"};
        for (int p = 0; p < 3; ++p) {
            SCOPED_TRACE(names[p]);
            const std::vector<double>& ref = *refs[p][0];
            const std::vector<double>& tol32 = *refs[p][1];
            std::vector<double> tol16(ref.size()), tol_both(ref.size());
            for (size_t i = 0; i < ref.size(); ++i) {
                tol16[i] = 4 * rel16 * (*refs[p][2])[i] + tol32[i];
                tol_both[i] = tol16[i] + tol32[i];
            }
            const std::vector<float> fused = values(grads[1][p]), unfused = values(grads[0][p]);
            expect_near_each(fused, ref, tol32, "fused gradient");
            expect_near_each(unfused, ref, tol16, "unfused gradient");
            expect_near_each(fused, as_double(unfused), tol_both, "fused against unfused");
        }
    }
}

// ---------------------------------------------------------------------------
// FLASH_FF

double gelu(double x) { return 0.5 * x * (1 + std::tanh(0.7978845608 * x * (1 + 0.044715 * x * x))); }

TEST_F(Flash, FeedForwardMatchesTheReference) {
    ggml_context* ctx = ctx_;
    Rng rng(107);
    SCOPED_TRACE(rng.seed_text());
    const int64_t D = 40, M = 24, N = 5, A2 = 2;
    // The matrices are rounded because they go into F16 tensors, while the two bias vectors are
    // stored as F32 and keep their full precision.
    const std::vector<float> a = rounded_f16(rng.uniform_vector(D * N * A2, -1, 1));
    const std::vector<float> b0 = rounded_f16(rng.uniform_vector(D * M * A2, -0.5f, 0.5f));
    const std::vector<float> b1 = rng.uniform_vector(M, -0.5f, 0.5f);
    const std::vector<float> c0 = rounded_f16(rng.uniform_vector(M * D * A2, -0.5f, 0.5f));
    const std::vector<float> c1 = rng.uniform_vector(D, -0.5f, 0.5f);
    ggml_tensor* out = ggml_flash_ff(ctx, tensor_of(ctx, GGML_TYPE_F16, {D, N, A2}, a),
                                     tensor_of(ctx, GGML_TYPE_F16, {D, M, A2}, b0), tensor_f32(ctx, {M}, b1),
                                     tensor_of(ctx, GGML_TYPE_F16, {M, D, A2}, c0), tensor_f32(ctx, {D}, c1));
    ASSERT_NO_FATAL_FAILURE(expect_thread_invariant(out, {2, 7}));

    std::vector<double> want, tol;
    // Plane p of the input is paired with plane p of both weight matrices, while the biases are
    // shared by the planes. Results are appended in p, n, c order, which is the element order of a
    // [D, N, A2] output.
    for (int64_t p = 0; p < A2; ++p)
    for (int64_t n = 0; n < N; ++n) {
        std::vector<double> hid(M), ahid(M);
        for (int64_t m = 0; m < M; ++m) {
            double h = b1[m];
            for (int64_t c = 0; c < D; ++c) h += (double)b0[(p * M + m) * D + c] * a[(p * N + n) * D + c];
            hid[m] = gelu(h);
            // the hidden value and its GELU are each rounded to a half
            ahid[m] = std::ldexp(1.0, -11) * (1.2 * std::fabs(h) + std::fabs(hid[m])) + 1e-7;
        }
        for (int64_t c = 0; c < D; ++c) {
            double acc = c1[c], err = 0;
            for (int64_t m = 0; m < M; ++m) {
                acc += (double)c0[(p * D + c) * M + m] * hid[m];
                // The error of each hidden value is carried through the second matrix by the size
                // of its weight, together with a few single-precision roundings of the product.
                err += std::fabs((double)c0[(p * D + c) * M + m]) * (ahid[m] + 4 * FLT_EPSILON * std::fabs(hid[m]));
            }
            want.push_back(acc);
            tol.push_back(2 * err + sum_tolerance(std::fabs(acc), FLT_EPSILON));
        }
    }
    expect_near_each(values(out), want, tol, "flash_ff");
}

// ---------------------------------------------------------------------------
// Checks

TEST_F(Flash, Checks) {
    ggml_context* ctx = ctx_;
    auto f32 = [&](std::vector<int64_t> ne) { return ggml_new_tensor(ctx, GGML_TYPE_F32, (int)ne.size(), ne.data()); };
    auto f16 = [&](std::vector<int64_t> ne) { return ggml_new_tensor(ctx, GGML_TYPE_F16, (int)ne.size(), ne.data()); };
    // The helper returns its argument so that a zeroed tensor can be created right inside a call.
    auto zero = [](ggml_tensor* t) { memset(t->data, 0, ggml_nbytes(t)); return t; };

    ggml_tensor* q = zero(f32({8, 2, 2, 2}));
    ggml_tensor* k = zero(f32({8, 4, 2, 2}));
    ggml_tensor* v = zero(f32({4, 8, 2, 2}));
    ggml_tensor* flag2 = ggml_flash_attn(ctx, q, k, v, false);
    // The builder takes the flag as a bool, so a value of 2 can only be planted by overwriting the
    // stored parameter after the node exists.
    ggml_set_op_params_i32(flag2, 0, 2);
    EXPECT_DEATH(compute_graph(flag2, 1), assert_regex("t == 0 || t == 1"));

    // The shape is the same as that of q, so the type is the only thing left for the kernel to
    // reject.
    ggml_tensor* qi = ggml_new_tensor_4d(ctx, GGML_TYPE_I32, 8, 2, 2, 2);
    EXPECT_DEATH(compute_graph(ggml_flash_attn(ctx, qi, k, v, false), 1), assert_regex("false"));

    // v rows shorter than M would leave the weights partly unread, and a k
    // with fewer batches than q would be read past its end
    EXPECT_DEATH(compute_graph(ggml_flash_attn(ctx, q, k, zero(f32({3, 8, 2, 2})), false), 1),
                 assert_regex("nev0 == M"));
    EXPECT_DEATH(compute_graph(ggml_flash_attn(ctx, q, zero(f32({8, 4, 2, 1})), v, false), 1),
                 assert_regex("nek3 == neq3"));

    ggml_tensor* back = ggml_flash_attn_back(ctx, q, k, v, zero(f32({8, 2, 2, 2})), true);
    ggml_set_op_params_i32(back, 0, 2);
    EXPECT_DEATH(compute_graph(back, 1), assert_regex("t == 0 || t == 1"));

    // The shapes fit together for D = 8, N = 3 and M = 5. Each check below replaces a single
    // operand, so the expected assertion is the one that operand violates.
    ggml_tensor* a  = zero(f16({8, 3}));
    ggml_tensor* b0 = zero(f16({8, 5}));
    ggml_tensor* b1 = zero(f32({5}));
    ggml_tensor* c0 = zero(f16({5, 8}));
    ggml_tensor* c1 = zero(f32({8}));
    EXPECT_DEATH(compute_graph(ggml_flash_ff(ctx, a, zero(f32({8, 5})), b1, c0, c1), 1), assert_regex("false"));
    EXPECT_DEATH(compute_graph(ggml_flash_ff(ctx, a, b0, zero(f32({4})), c0, c1), 1), assert_regex("neb10 == M"));
    // b0 is read at a's plane index without broadcasting
    EXPECT_DEATH(compute_graph(ggml_flash_ff(ctx, zero(f16({8, 3, 2})), b0, b1, c0, c1), 1),
                 assert_regex("neb02 == nea2 && neb03 == nea3"));
}

} // namespace
