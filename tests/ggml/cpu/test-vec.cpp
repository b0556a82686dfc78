// Vector primitives: scalar and AVX2 forms agree bit for bit, and both are
// within the float tolerance of a double-precision reference.
#include "cpu/cpu-impl.h"
#include "cpu/vec.h"
#include "support/support.h"

#include <cfloat>
#include <cmath>
#include <vector>

using hostlm_test::Context;
using hostlm_test::Rng;

namespace {

using DotF32 = void (*)(int, float*, const float*, const float*);
using DotF16 = void (*)(int, float*, const ggml_fp16_t*, const ggml_fp16_t*);
using Mad = void (*)(int, int, int, float*, const float*, const float*);

// One implementation of the three kernels. The shared signatures let each test loop over the
// variants with the same inputs.
struct Variants {
    const char* name;
    DotF32 dot_f32;
    DotF16 dot_f16;
    Mad mad;
};

// The first entry is the baseline for the bitwise comparisons. Without AVX2 it is the only one,
// and just the check against the double reference has any force.
const Variants kVariants[] = {
    {"scalar", ggml_vec_dot_f32_f32_scalar, ggml_vec_dot_f16_f16_scalar, ggml_vec_mad_f32_unroll_scalar},
#if defined(HOSTLM_AVX2)
    {"avx2", ggml_vec_dot_f32_f32_avx2, ggml_vec_dot_f16_f16_avx2, ggml_vec_mad_f32_unroll_avx2},
#endif
};

// Sizes around the 32-element step: below, equal, multiples, above.
const int kSizes[] = {0, 1, 7, 31, 32, 33, 63, 64, 65, 100, 1000, 4096};

class Vec : public testing::Test {
protected:
    Context ctx_{16};
};

TEST_F(Vec, DotF32) {
    Rng rng(7);
    SCOPED_TRACE(rng.seed_text());
    for (int n : kSizes) {
        // +1 so that a misaligned start is exercised
        std::vector<float> x = rng.uniform_vector(n + 1), y = rng.uniform_vector(n + 1);
        // Float error grows with the sum of magnitudes, not with the result, which may be near
        // zero through cancellation; so abs_sum sets the tolerance.
        double ref = 0, abs_sum = 0;
        for (int i = 0; i < n; ++i) {
            ref += (double)x[i + 1] * y[i + 1];
            abs_sum += std::fabs((double)x[i + 1] * y[i + 1]);
        }
        float first = 0;
        for (const Variants& v : kVariants) {
            // Starts at a wrong value so that a kernel which writes nothing is noticed, above all
            // at n = 0, where the result must be 0.
            float s = -1;
            v.dot_f32(n, &s, x.data() + 1, y.data() + 1);
            // The error factor grows with the logarithm of the length: 2 for n = 0, about 14 for n
            // = 4096.
            EXPECT_NEAR(s, ref, hostlm_test::sum_tolerance(abs_sum, FLT_EPSILON, 2 + std::log2(n + 1)))
                << v.name << " n = " << n;
            if (&v == kVariants) first = s;
            // Comparing bits also tells 0 from -0, which float equality would not.
            EXPECT_EQ(ggml_fp32_bits(s), ggml_fp32_bits(first)) << v.name << " n = " << n;
        }
    }
}

TEST_F(Vec, DotF16) {
    Rng rng(8);
    SCOPED_TRACE(rng.seed_text());
    for (int n : kSizes) {
        std::vector<ggml_fp16_t> x(n + 1), y(n + 1);
        for (int i = 0; i <= n; ++i) {
            x[i] = ggml_fp32_to_fp16(rng.uniform(-2, 2));
            y[i] = ggml_fp32_to_fp16(rng.uniform(-2, 2));
        }
        double ref = 0, abs_sum = 0;
        for (int i = 1; i <= n; ++i) {
            // Uses the values after rounding to half, so the conversion of the inputs does not
            // count as kernel error.
            const double p = (double)ggml_fp16_to_fp32(x[i]) * ggml_fp16_to_fp32(y[i]);
            ref += p;
            abs_sum += std::fabs(p);
        }
        float first = 0;
        for (const Variants& v : kVariants) {
            float s = -1;
            v.dot_f16(n, &s, x.data() + 1, y.data() + 1);
            EXPECT_NEAR(s, ref, hostlm_test::sum_tolerance(abs_sum, FLT_EPSILON, 2 + std::log2(n + 1)))
                << v.name << " n = " << n;
            if (&v == kVariants) first = s;
            EXPECT_EQ(ggml_fp32_bits(s), ggml_fp32_bits(first)) << v.name << " n = " << n;
        }
    }
    // a hundred ones sum exactly
    std::vector<ggml_fp16_t> ones(100, 0x3C00);
    // 100 is three steps of 32 plus 4 left over, so both the main loop and the tail must count
    // correctly.
    for (const Variants& v : kVariants) {
        float s = 0;
        v.dot_f16(100, &s, ones.data(), ones.data());
        EXPECT_EQ(s, 100.0f) << v.name;
    }
}

// The kernel adds 32 scaled rows of x to y in one call; both pitches are passed in bytes.
TEST_F(Vec, MadUnroll) {
    Rng rng(9);
    SCOPED_TRACE(rng.seed_text());
    for (int n : kSizes) {
        // Three spare floats per row make a kernel that assumes packed rows read wrong data.
        const int stride = n + 3; // row pitch in floats
        std::vector<float> x = rng.uniform_vector((size_t)stride * 32);
        // With a pitch of two floats the last factor read is v[62], hence 64 values.
        std::vector<float> v = rng.uniform_vector(64);
        std::vector<float> y0 = rng.uniform_vector(n + 1);
        std::vector<float> first;
        for (const Variants& var : kVariants) {
            for (int vs : {(int)sizeof(float) * 2, 0}) { // vs 0 scales every row by v[0]
                // The kernel accumulates into y, so each call needs a fresh copy.
                std::vector<float> y = y0;
                var.mad(n, stride * (int)sizeof(float), vs, y.data(), x.data(), v.data());
                for (int i = 0; i < n; ++i) {
                    // The old y is one of the summed terms and counts towards the error bound.
                    double ref = y0[i], abs_sum = std::fabs(y0[i]);
                    for (int k = 0; k < 32; ++k) {
                        const double p = (double)x[(size_t)k * stride + i] * v[vs ? 2 * k : 0];
                        ref += p;
                        abs_sum += std::fabs(p);
                    }
                    ASSERT_NEAR(y[i], ref, hostlm_test::sum_tolerance(abs_sum, FLT_EPSILON, 8))
                        << var.name << " n = " << n << " i = " << i << " vs = " << vs;
                }
                EXPECT_EQ(y[n], y0[n]) << "wrote past the row";
                // Exact agreement between variants is asked for only with separate factors; the vs
                // 0 case is held to the reference alone.
                if (vs != 0) {
                    if (&var == kVariants) first = y;
                    EXPECT_EQ(y, first) << var.name << " n = " << n;
                }
            }
        }
    }
}

} // namespace
