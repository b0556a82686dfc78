// The k-quant frame: rounding, the 12-byte scale/min encoding, the scale
// searches, and the Q8_K activation quantizer in its reference and vector forms.
#include "test-k-support.h"

#include <cfloat>
#include <cmath>

using hostlm_test::GuardedBuffer;
using hostlm_test::Rng;
using kq_test::KQuantTest;

namespace {

float from_bits(uint32_t u) { return ggml_fp32_from_bits(u); }

TEST(KFrame, RoundHalfEven) {
    struct Case {
        float v;
        int32_t want;
    };
    const Case cases[] = {
        {2.5f, 2},    {3.5f, 4},   {-2.5f, -2}, // ties go to the even neighbour
        {0.5f, 0},    {1.5f, 2},   {-0.5f, 0},  // ... also around zero
        {2.4999998f, 2}, {2.5000002f, 3},       // just off a tie
        {-127.5f, -128}, {127.5f, 128},         // the Q8_K extremes
        {0.0f, 0},    {-0.0f, 0},
        {4194303.0f, 4194303}, {-4194303.5f, -4194304}, // the edge of the valid range
    };
    for (const Case& c : cases) {
        EXPECT_EQ(round_half_even(c.v), c.want) << c.v;
    }
}

TEST(KFrame, RoundOfProductIsFused) {
    // (1 + 2^-23) * (0.5 - 2^-25) is 0.5 + 2^-25 - 2^-48: rounded to float it
    // is exactly 0.5 (a tie, giving 0), but the exact product lies above it.
    const float a = from_bits(0x3F800001), b = from_bits(0x3EFFFFFF);
    EXPECT_EQ(round_half_even(a * b), 0);
    EXPECT_EQ(round_half_even_mul(a, b), 1);
}

TEST(KFrame, ReciprocalConstants) {
    // the single-precision values nearest 1/nmax that the searches use
    EXPECT_EQ(ggml_fp32_bits(1.0f / 3.0f), 0x3EAAAAABu);
    EXPECT_EQ(ggml_fp32_bits(1.0f / 15.0f), 0x3D888889u);
    EXPECT_EQ(ggml_fp32_bits(1.0f / 31.0f), 0x3D042108u);
    EXPECT_EQ(ggml_fp32_bits(1.0f / 63.0f), 0x3C820821u);
    EXPECT_EQ(ggml_fp32_bits(0.1f), 0x3DCCCCCDu);
}

TEST(KFrame, ScaleMinPackingFixture) {
    const uint8_t sc[8] = {63, 0, 17, 5, 48, 33, 63, 1};
    const uint8_t m[8] = {0, 63, 2, 40, 16, 63, 0, 62};
    uint8_t packed[K_SCALE_SIZE];
    kq_pack_scale_min(sc, m, packed);
    EXPECT_EQ(kq_test::hex(packed, sizeof(packed)), "ff80d10540ff02e800f10fe1");
    for (int j = 0; j < 8; ++j) {
        uint8_t s, mm;
        unpack_scale_min(j, packed, &s, &mm);
        EXPECT_EQ(s, sc[j]) << "sub-block " << j;
        EXPECT_EQ(mm, m[j]) << "sub-block " << j;
    }
}

TEST(KFrame, ScaleMinPackingRoundTrip) {
    // every code value in every position, the other positions random
    Rng rng(11);
    SCOPED_TRACE(rng.seed_text());
    for (int j = 0; j < 8; ++j) {
        for (int v = 0; v < 64; ++v) {
            uint8_t sc[8], m[8];
            for (int t = 0; t < 8; ++t) {
                sc[t] = (uint8_t)rng.uniform_int(0, 63);
                m[t] = (uint8_t)rng.uniform_int(0, 63);
            }
            sc[j] = (uint8_t)v;
            m[7 - j] = (uint8_t)(63 - v);
            uint8_t packed[K_SCALE_SIZE];
            kq_pack_scale_min(sc, m, packed);
            for (int t = 0; t < 8; ++t) {
                uint8_t s, mm;
                unpack_scale_min(t, packed, &s, &mm);
                ASSERT_EQ(s, sc[t]);
                ASSERT_EQ(mm, m[t]);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// fit_scale_min

struct FitParams {
    const char* name;
    int n, nmax;
    float c0;
    int nsteps;
    kq_error_kind kind;
};
const FitParams kFits[] = {
    {"q2_K", 16, 3, 2.5f, 15, KQ_ERROR_ABSOLUTE},
    {"q4_K", 32, 15, 14.0f, 20, KQ_ERROR_SQUARED},
    {"q5_K", 32, 31, 30.5f, 15, KQ_ERROR_SQUARED},
};

TEST(KFrame, FitScaleMinEqualValues) {
    for (const FitParams& p : kFits) {
        SCOPED_TRACE(p.name);
        std::vector<float> x(p.n), w(p.n, 1.0f);
        uint8_t L[32];
        float min = -1.0f;

        // all equal and negative: the equal path, the min carries the value
        std::fill(x.begin(), x.end(), -3.0f);
        std::fill(L, L + 32, 0xAA);
        EXPECT_EQ(fit_scale_min(p.n, p.nmax, x.data(), w.data(), p.c0, p.nsteps, p.kind, L, &min), 0.0f);
        EXPECT_EQ(min, 3.0f);
        for (int i = 0; i < p.n; ++i) EXPECT_EQ(L[i], 0);

        // all equal and positive: min is raised to 0 first, so the first fit
        // runs; every candidate has equal codes (D = 0) and the first fit stays
        std::fill(x.begin(), x.end(), 2.0f);
        const float scale = fit_scale_min(p.n, p.nmax, x.data(), w.data(), p.c0, p.nsteps, p.kind, L, &min);
        EXPECT_EQ(scale, 2.0f * (1.0f / (float)p.nmax));
        EXPECT_EQ(min, 0.0f);
        for (int i = 0; i < p.n; ++i) EXPECT_EQ(L[i], p.nmax);
    }
}

TEST(KFrame, FitScaleMinKeepsFirstFitOnTies) {
    // Q2_K settings; values -2 (weight 2), 0 (weight 0) and 1 (weight 1).
    // The first fit (scale 1, min 2) is exact. Candidates 13..15 give the
    // zeros code 3 instead of 2 and fit exactly too: an equal error must
    // not replace the first fit.
    float x[16], w[16];
    for (int i = 0; i < 16; ++i) {
        x[i] = i < 8 ? -2.0f : (i < 12 ? 0.0f : 1.0f);
        w[i] = std::fabs(x[i]);
    }
    uint8_t L[16];
    float min;
    EXPECT_EQ(fit_scale_min(16, 3, x, w, 2.5f, 15, KQ_ERROR_ABSOLUTE, L, &min), 1.0f);
    EXPECT_EQ(min, 2.0f);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(L[i], i < 8 ? 0 : (i < 12 ? 2 : 3)) << i;
}

// Error of a fit, in double, with the weights and error kind of the search.
double fit_err(const FitParams& p, const float* x, const float* w, const uint8_t* L, float scale, float min) {
    double err = 0.0;
    for (int i = 0; i < p.n; ++i) {
        const double t = (double)L[i] * scale - min - x[i];
        err += w[i] * (p.kind == KQ_ERROR_SQUARED ? t * t : std::fabs(t));
    }
    return err;
}

TEST(KFrame, FitScaleMinNeverWorseThanFirstFit) {
    Rng rng(12);
    SCOPED_TRACE(rng.seed_text());
    for (const FitParams& p : kFits) {
        SCOPED_TRACE(p.name);
        for (int trial = 0; trial < 200; ++trial) {
            const float shift = trial % 3 == 0 ? 1.5f : 0.0f; // some all-positive sub-blocks
            std::vector<float> x(p.n), w(p.n);
            for (int i = 0; i < p.n; ++i) {
                x[i] = rng.normal() + shift;
                w[i] = std::fabs(x[i]) + 0.25f;
            }
            uint8_t L[32];
            float min;
            const float scale = fit_scale_min(p.n, p.nmax, x.data(), w.data(), p.c0, p.nsteps, p.kind, L, &min);
            EXPECT_GE(min, 0.0f);
            EXPECT_GT(scale, 0.0f);
            for (int i = 0; i < p.n; ++i) ASSERT_LE(L[i], p.nmax);

            // the first fit, as the search starts from it
            float lo = *std::min_element(x.begin(), x.end());
            const float hi = *std::max_element(x.begin(), x.end());
            if (lo > 0) lo = 0;
            const float iscale = (float)p.nmax / (hi - lo);
            uint8_t L0[32];
            for (int i = 0; i < p.n; ++i) {
                L0[i] = (uint8_t)kq_clamp(round_half_even_mul(iscale, x[i] - lo), 0, p.nmax);
            }
            const double first = fit_err(p, x.data(), w.data(), L0, (hi - lo) / p.nmax, -lo);
            const double found = fit_err(p, x.data(), w.data(), L, scale, min);
            EXPECT_LE(found, first * (1.0 + 1e-5) + 1e-12);
        }
    }
}

// ---------------------------------------------------------------------------
// Q3_K and Q6_K searches

TEST(KFrame, SubBlockSearchesOnZerosAndConstants) {
    float x[16] = {0};
    int8_t L[16];
    EXPECT_EQ(fit_scale_refine(x, L), 0.0f);
    for (int8_t v : L) EXPECT_EQ(v, 0); // no offset: the scale is 0
    EXPECT_EQ(fit_scale_grid(x, L), 0.0f);
    for (int8_t v : L) EXPECT_EQ(v, 0);

    // the Q6_K search counts magnitudes below 1e-30 as zero
    std::fill(x, x + 16, 1e-31f);
    std::fill(L, L + 16, 9);
    EXPECT_EQ(fit_scale_grid(x, L), 0.0f);
    for (int8_t v : L) EXPECT_EQ(v, 0);

    // equal values: every candidate ties, the first pass stays (code -32 / -4)
    std::fill(x, x + 16, 1.0f);
    EXPECT_EQ(fit_scale_grid(x, L), -0.03125f);
    for (int8_t v : L) EXPECT_EQ(v, 0);
    EXPECT_EQ(fit_scale_refine(x, L), -0.25f);
    for (int8_t v : L) EXPECT_EQ(v, 0);
}

TEST(KFrame, WeightedSums16Order) {
    // values whose sum depends on the order: 2^24 + 1 + 1 loses the ones
    // unless they meet first; lanes (1, 3) are added before lanes (0, 2)
    float w[16] = {0}, c[16] = {0}, l[16] = {0};
    for (int i = 0; i < 16; ++i) l[i] = 1.0f;
    c[0] = 16777216.0f; // lane 0
    c[1] = 1.0f;        // lane 1
    c[3] = 1.0f;        // lane 3
    w[0] = 1.0f;
    float sumlx, suml2;
    weighted_sums16(w, c, l, &sumlx, &suml2);
    EXPECT_EQ(sumlx, 16777218.0f); // (1 + 1) + 2^24, not (2^24 + 1) + 1
    EXPECT_EQ(suml2, 1.0f);
}

TEST(KFrame, SearchCodesStayInRange) {
    Rng rng(13);
    SCOPED_TRACE(rng.seed_text());
    for (int trial = 0; trial < 500; ++trial) {
        float x[16];
        for (float& v : x) v = rng.normal() * (trial % 7 + 0.1f);
        int8_t L3[16], L6[16];
        const float s3 = fit_scale_refine(x, L3);
        const float s6 = fit_scale_grid(x, L6);
        EXPECT_TRUE(std::isfinite(s3) && std::isfinite(s6));
        for (int i = 0; i < 16; ++i) {
            ASSERT_GE(L3[i], 0);
            ASSERT_LE(L3[i], 7);
            ASSERT_GE(L6[i], 0);
            ASSERT_LE(L6[i], 63);
        }
    }
}

// ---------------------------------------------------------------------------
// Q8_K

using QuantizeQ8K = void (*)(const float*, void*, int);

struct Q8KVariant {
    const char* name;
    QuantizeQ8K fn;
};

std::vector<Q8KVariant> q8k_variants() {
    std::vector<Q8KVariant> v = {
        {"reference", [](const float* x, void* y, int k) { quantize_row_q8_K_reference(x, (block_q8_K*)y, k); }},
        {"scalar", quantize_row_q8_K_scalar},
        {"selected", quantize_row_q8_K},
    };
#if defined(HOSTLM_AVX2)
    v.push_back({"avx2", quantize_row_q8_K_avx2});
#endif
    return v;
}

block_q8_K q8k_of(QuantizeQ8K fn, const std::vector<float>& x) {
    block_q8_K b;
    memset(&b, 0x5A, sizeof(b));
    fn(x.data(), &b, QK_K);
    return b;
}

TEST(KFrame, Q8KEdgeCases) {
    for (const Q8KVariant& var : q8k_variants()) {
        SCOPED_TRACE(var.name);
        // zeros and signed zeros: d = 0, codes 0, sums 0
        for (float z : {0.0f, -0.0f}) {
            const block_q8_K b = q8k_of(var.fn, std::vector<float>(QK_K, z));
            EXPECT_EQ(kq_test::hex((const uint8_t*)&b, sizeof(b)), kq_test::repeat("00", 292));
        }

        // largest magnitude 5.0 at a positive value: code -128, d = -5/128; a
        // later -5.0 would give +128 and is capped at 127
        std::vector<float> x(QK_K, 0.0f);
        x[3] = 5.0f;
        x[100] = -5.0f;
        x[200] = 1.0f;
        block_q8_K b = q8k_of(var.fn, x);
        EXPECT_EQ(b.d, -0.0390625f);
        EXPECT_EQ(b.qs[3], -128);
        EXPECT_EQ(b.qs[100], 127);
        EXPECT_EQ(b.qs[200], round_half_even(-25.6f));

        // largest value -128 gives iscale 1: the codes are the values rounded
        // half to even, capped at 127 with no lower clamp
        x.assign(QK_K, 0.0f);
        x[0] = -128.0f;
        const float vals[] = {2.5f, 3.5f, -2.5f, -3.5f, 0.5f, 127.5f, -127.5f, 126.5f};
        const int want[] = {2, 4, -2, -4, 0, 127, -128, 126};
        for (int i = 0; i < 8; ++i) x[16 + i] = vals[i];
        b = q8k_of(var.fn, x);
        EXPECT_EQ(b.d, 1.0f);
        EXPECT_EQ(b.qs[0], -128);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(b.qs[16 + i], want[i]) << vals[i];
        EXPECT_EQ(b.bsums[1], 2 + 4 - 2 - 4 + 0 + 127 - 128 + 126);

        // the first of two equal magnitudes sets the sign
        x.assign(QK_K, 0.25f);
        x[10] = -2.0f;
        x[20] = 2.0f;
        b = q8k_of(var.fn, x);
        EXPECT_EQ(b.d, -(-2.0f) / 128.0f);
        EXPECT_EQ(b.qs[10], -128);
        EXPECT_EQ(b.qs[20], 127);
    }
}

TEST(KFrame, Q8KWholeBlocksOnly) {
    Rng rng(14);
    SCOPED_TRACE(rng.seed_text());
    const std::vector<float> x = rng.normal_vector(600);
    for (const Q8KVariant& var : q8k_variants()) {
        SCOPED_TRACE(var.name);
        // k = 255 writes nothing
        GuardedBuffer none(0);
        var.fn(x.data(), none.data(), 255);
        EXPECT_TRUE(none.guards_intact());
        // k = 300: one block, the last 44 values ignored
        GuardedBuffer one(sizeof(block_q8_K));
        var.fn(x.data(), one.data(), 300);
        EXPECT_TRUE(one.guards_intact());
        block_q8_K want;
        quantize_row_q8_K_reference(x.data(), &want, QK_K);
        EXPECT_EQ(memcmp(one.data(), &want, sizeof(want)), 0);
    }
}

TEST(KFrame, Q8KVariantsMatchReference) {
    // several super-blocks of differing scale; inputs off the vector
    // alignment by whole floats, outputs by the block's 4-byte alignment
    Rng rng(15);
    SCOPED_TRACE(rng.seed_text());
    const int nb = 7;
    for (size_t misalign : {0, 1, 3}) {
        std::vector<float> storage(nb * QK_K + 4);
        float* x = storage.data() + misalign;
        for (int i = 0; i < nb * QK_K; ++i) x[i] = rng.normal() * std::ldexp(1.0f, i / QK_K * 5 - 15);
        x[QK_K + 7] = std::nanf(""); // a NaN never becomes the largest magnitude
        std::vector<block_q8_K> want(nb);
        quantize_row_q8_K_reference(x, want.data(), nb * QK_K);
        for (const Q8KVariant& var : q8k_variants()) {
            SCOPED_TRACE(var.name);
            GuardedBuffer out(nb * sizeof(block_q8_K), 4 * misalign);
            var.fn(x, out.data(), nb * QK_K);
            ASSERT_TRUE(out.guards_intact());
            for (int b = 0; b < nb; ++b) {
                const uint8_t* got = out.data() + b * sizeof(block_q8_K);
                const uint8_t* ref = (const uint8_t*)&want[b];
                if (b == 1) { // the NaN's own code is free; everything else is not
                    EXPECT_EQ(memcmp(got, ref, 4 + 7), 0);
                    EXPECT_EQ(memcmp(got + 4 + 8, ref + 4 + 8, QK_K - 8), 0);
                    continue;
                }
                EXPECT_EQ(memcmp(got, ref, sizeof(block_q8_K)), 0) << "super-block " << b;
            }
        }
    }
}

TEST(KFrame, Q8KGroupSumsAndDequantize) {
    Rng rng(16);
    SCOPED_TRACE(rng.seed_text());
    const int nb = 3;
    const std::vector<float> x = rng.uniform_vector(nb * QK_K, -3.0f, 3.0f);
    std::vector<block_q8_K> q(nb);
    quantize_row_q8_K(x.data(), q.data(), nb * QK_K);
    std::vector<float> y(nb * QK_K);
    dequantize_row_q8_K(q.data(), y.data(), nb * QK_K);
    for (int b = 0; b < nb; ++b) {
        for (int g = 0; g < 16; ++g) {
            int sum = 0;
            for (int i = 0; i < 16; ++i) sum += q[b].qs[16 * g + i];
            EXPECT_EQ(q[b].bsums[g], sum);
        }
        for (int i = 0; i < QK_K; ++i) {
            const float v = x[b * QK_K + i];
            EXPECT_EQ(y[b * QK_K + i], q[b].d * (float)q[b].qs[i]);
            // half a step, or a whole one where +128 was capped at 127
            const float steps = q[b].qs[i] == 127 ? 1.0f : 0.5f;
            EXPECT_LE(std::fabs(y[b * QK_K + i] - v), steps * std::fabs(q[b].d) * (1.0f + 1e-5f));
        }
    }
}

} // namespace
