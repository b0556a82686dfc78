// Half precision: conversions both ways and the lookup tables.
#include "cpu/cpu-impl.h"
#include "support/support.h"

#include <cmath>
#include <vector>

using hostlm_test::Context;

namespace {

class Fp16 : public testing::Test {
protected:
    Context ctx_{16}; // the first ggml_init fills the tables
};

// Comparing patterns instead of floats lets a NaN match itself and keeps -0 apart from +0, which a
// float comparison cannot do.
uint32_t bits(float f) { return ggml_fp32_bits(f); }

TEST_F(Fp16, KnownValues) {
    // The inputs are raw half patterns. 0xC000 has the sign bit set and an exponent field of 16,
    // which less the bias of 15 gives -2^1, and 0x0001 is the lowest subnormal.
    EXPECT_EQ(ggml_fp16_to_fp32(0x3C00), 1.0f);
    EXPECT_EQ(ggml_fp16_to_fp32(0xC000), -2.0f);
    EXPECT_EQ(ggml_fp16_to_fp32(0x7C00), INFINITY);
    EXPECT_EQ(ggml_fp16_to_fp32(0x0001), std::ldexp(1.0f, -24));
    EXPECT_TRUE(std::isnan(ggml_fp16_to_fp32(0x7E00)));

    struct Case {
        float in;
        ggml_fp16_t out;
        const char* what;
    };
    // Halves just above 1.0 are 2^-10 apart, so 1 + 2^-11 lies midway between 0x3C00 and 0x3C01
    // and goes to the even 0x3C00, while 1 + 3 * 2^-11 lies between 0x3C01 and 0x3C02 and goes up.
    // At the top the step is 32, so the midpoint above 65504 is 65520.
    const Case cases[] = {
        {1.0f, 0x3C00, "one"},
        {1.0f + std::ldexp(1.0f, -11), 0x3C00, "tie rounds to even (down)"},
        {1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02, "tie rounds to even (up)"},
        {65504.0f, 0x7BFF, "largest finite"},
        {65519.99f, 0x7BFF, "just below the overflow midpoint"},
        {65520.0f, 0x7C00, "midpoint above the largest finite overflows"},
        {-1e10f, 0xFC00, "negative overflow"},
        {std::ldexp(1.0f, -24), 0x0001, "smallest subnormal"},
        {std::ldexp(1.0f, -25), 0x0000, "half the smallest subnormal ties to zero"},
        {std::ldexp(3.0f, -25), 0x0002, "subnormal tie to even"},
        {std::ldexp(1.0f, -14), 0x0400, "smallest normal"},
        {-0.0f, 0x8000, "negative zero"},
        {INFINITY, 0x7C00, "infinity"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ggml_fp32_to_fp16(c.in), c.out) << c.what;
    }
    const ggml_fp16_t nan = ggml_fp32_to_fp16(NAN);
    // The payload is left open: all exponent bits must be set and the fraction must not be zero,
    // since a zero fraction would mean infinity.
    EXPECT_EQ(nan & 0x7C00, 0x7C00);
    EXPECT_NE(nan & 0x03FF, 0) << "NaN stays NaN";
}

TEST_F(Fp16, EveryHalfWidensExactlyAndNarrowsBack) {
    // The counter is wider than 16 bits because a 16-bit one would wrap after 65535 and never end
    // the loop.
    for (uint32_t h = 0; h < 65536; ++h) {
        const float f = ggml_fp16_to_fp32((ggml_fp16_t)h);
        ASSERT_EQ(bits(f), bits(ggml_compute_fp16_to_fp32((ggml_fp16_t)h))) << std::hex << h;
#if defined(HOSTLM_AVX2)
        ASSERT_EQ(bits(f), bits(_cvtsh_ss((unsigned short)h))) << "F16C disagrees at " << std::hex << h;
#endif
        // A NaN has all exponent bits set and a nonzero fraction, and it signals when bit 0x200 is
        // clear. Such a half comes back with that bit set: 0x7C01 returns as 0x7E01, while
        // infinity, 0x7C00, has no fraction and must return unchanged.
        const bool signalling_nan = (h & 0x7C00) == 0x7C00 && (h & 0x3FF) && !(h & 0x200);
        const ggml_fp16_t back = signalling_nan ? (ggml_fp16_t)(h | 0x200) : (ggml_fp16_t)h;
        ASSERT_EQ(ggml_fp32_to_fp16(f), back) << std::hex << h;
    }
}

#if defined(HOSTLM_AVX2)
// Every rounding boundary: each half, its neighbours' midpoints and one ulp
// either side of them, plus a sparse sweep of all float patterns.
TEST_F(Fp16, NarrowingAgreesWithF16C) {
    // Taking a bit pattern lets callers step by one ulp and set the sign with integer arithmetic.
    // The rounding mode is given in the instruction, so the reference does not depend on the
    // thread's current mode.
    auto check = [](uint32_t u) {
        const float f = ggml_fp32_from_bits(u);
        const ggml_fp16_t want = (ggml_fp16_t)_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT);
        return ggml_compute_fp32_to_fp16(f) == want;
    };
    // Stops before infinity, so lo is finite throughout. In the last round hi is infinity, which
    // makes mid infinity too, with the largest float and a NaN as its neighbours.
    for (uint32_t h = 0; h < 0x7C00; ++h) {
        const float lo = ggml_compute_fp16_to_fp32((ggml_fp16_t)h);
        const float hi = ggml_compute_fp16_to_fp32((ggml_fp16_t)(h + 1));
        // The sum of two adjacent finite halves fits a float's 24-bit significand, so the midpoint
        // is exact. For h = 0 it is 2^-25, and adding or subtracting 1 on the pattern moves one
        // float up or down.
        const uint32_t mid = bits(0.5f * (lo + hi));
        for (uint32_t u : {bits(lo), mid - 1, mid, mid + 1}) {
            ASSERT_TRUE(check(u)) << std::hex << u;
            ASSERT_TRUE(check(u | 0x80000000u)) << std::hex << u;
        }
    }
    // A 64-bit counter can pass 0xFFFFFFFF and end the loop. The step is odd, so the low bits vary
    // too, over roughly a million patterns.
    for (uint64_t u = 0; u <= 0xFFFFFFFFull; u += 4093) {
        ASSERT_TRUE(check((uint32_t)u)) << std::hex << u;
    }
}

TEST_F(Fp16, RowVariantsAgree) {
    hostlm_test::Rng rng(1234);
    SCOPED_TRACE(rng.seed_text());
    for (int n : {0, 1, 3, 4, 7, 8, 12, 13, 16, 17, 64, 1001}) {
        // The range reaches past 65520 on both sides, so some values can overflow to infinity. The
        // small value put in x[1] below lands among the subnormal halves, which a uniform draw
        // this wide would hardly ever hit.
        std::vector<float> x = rng.uniform_vector(n, -70000.0f, 70000.0f);
        if (n > 2) x[1] = 1e-6f;
        // The extra element at the end is a guard. Comparing whole vectors catches one variant
        // overrunning, and the separate look at b[n] catches both writing the same value there.
        std::vector<ggml_fp16_t> a(n + 1, 0xAAAA), b(n + 1, 0xAAAA);
        ggml_fp32_to_fp16_row_scalar(x.data(), a.data(), n);
        ggml_fp32_to_fp16_row_f16c(x.data(), b.data(), n);
        EXPECT_EQ(a, b) << "n = " << n;
        EXPECT_EQ(b[n], 0xAAAA) << "wrote past the row, n = " << n;
    }
}
#endif

TEST_F(Fp16, RowConversionsCoverEveryElement) {
    const int n = 13; // one group of eight, one of four, one single
    std::vector<float> x(n), back(n);
    // Multiples of 0.5 from -3 to 3 are exact in half precision, so the round trip can be compared
    // for equality.
    for (int i = 0; i < n; ++i) x[i] = 0.5f * i - 3.0f;
    std::vector<ggml_fp16_t> h(n);
    ggml_fp32_to_fp16_row(x.data(), h.data(), n);
    ggml_fp16_to_fp32_row(h.data(), back.data(), n);
    EXPECT_EQ(back, x);
}

// The function tables as their formulas read, in single precision, for
// every one of the 65,536 inputs: any change in the order or fusion of the
// operations moves some entry by an ulp.
TEST_F(Fp16, FunctionTables) {
    EXPECT_EQ(ggml_table_gelu_f16[0x3C00], 0x3ABB);
    EXPECT_EQ(ggml_table_gelu_f16[0x0000], 0x0000);
    EXPECT_EQ(ggml_table_exp_f16[0x0000], 0x3C00);
    EXPECT_EQ(ggml_table_silu_f16[0x0000], 0x0000);

    struct Table {
        const char*        name;
        const ggml_fp16_t* table;
        float (*formula)(float);
    };
    const Table tables[] = {
        {"gelu", ggml_table_gelu_f16,
         [](float x) {
             const float inner = std::fma(x * x, 0.044715f, 1.0f); // x² rounded, then fused
             const float t     = tanhf((0.7978846f * x) * inner);
             return (0.5f * x) * (1.0f + t);
         }},
        {"gelu_quick", ggml_table_gelu_quick_f16,
         [](float x) {
             const float r = 1.0f / (1.0f + expf(-1.702f * x)); // the reciprocal first
             return x * r;
         }},
        {"silu", ggml_table_silu_f16, [](float x) { return x / (1.0f + expf(-x)); }},
        {"exp", ggml_table_exp_f16, [](float x) { return expf(x); }},
    };
    for (const Table& t : tables) {
        SCOPED_TRACE(t.name);
        int wrong = 0;
        for (uint32_t h = 0; h < 65536; ++h) {
            // The comparison is between 16-bit patterns, so entries that are NaN must match in
            // sign and payload as well.
            const ggml_fp16_t want = ggml_fp32_to_fp16(t.formula(ggml_fp16_to_fp32((ggml_fp16_t)h)));
            // The counter is reached only on a mismatch, so it counts all of them while just the
            // first five are printed.
            if (t.table[h] != want && wrong++ < 5) {
                ADD_FAILURE() << "entry " << std::hex << h << ": " << t.table[h] << ", want " << want;
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

} // namespace
