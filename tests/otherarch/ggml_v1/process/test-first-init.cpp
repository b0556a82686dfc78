// The one-time set-up of the first ggml_v1_init, seen from a fresh process:
// the three half tables are filled then, and they are this generation's own.
#include "otherarch/ggml_v1/v1-fixture.h"

#include <cmath>

namespace {

// binary16 pattern h as a double, from its fields.
double half_value(uint16_t h) {
    const int sign = h >> 15, exp = (h >> 10) & 0x1f, mant = h & 0x3ff;
    double v;
    if (exp == 0x1f) {
        v = mant ? NAN : INFINITY;
    } else if (exp == 0) {
        v = std::ldexp((double)mant, -24);
    } else {
        v = std::ldexp(1024.0 + mant, exp - 25);
    }
    return sign ? -v : v;
}

double gelu(double x) {
    return 0.5 * x * (1.0 + std::tanh(0.7978845608028654 * x * (1.0 + 0.044715 * x * x)));
}

// Equal bits, or both NaN.
bool same_half(uint16_t a, uint16_t b) {
    const bool nan_a = (a & 0x7c00) == 0x7c00 && (a & 0x3ff) != 0;
    const bool nan_b = (b & 0x7c00) == 0x7c00 && (b & 0x3ff) != 0;
    return nan_a || nan_b ? nan_a == nan_b : a == b;
}

TEST(V1FirstInit, HalfTablesAreFilledByTheFirstContext) {
    EXPECT_EQ(ggml_v1_fp16_to_fp32(0x3C00), 0.0f) << "before the first ggml_v1_init the tables are zero";
    v1_test::Context ctx(16);
    ASSERT_NE(ctx.get(), nullptr);
    EXPECT_EQ(ggml_table_f32_f16[0x3C00], 0.0f) << "the current library's table is not v1's";

    int bad_f32 = 0, bad_gelu = 0, bad_exp = 0;
    for (uint32_t i = 0; i < (1u << 16); ++i) {
        const uint16_t h = (uint16_t)i;
        const double x = half_value(h);
        const float f = ggml_v1_fp16_to_fp32(h);
        bad_f32 += !(std::isnan(x) ? std::isnan(f) : (double)f == x);
        // double precision, rounded to float, then to half
        bad_gelu += !same_half(ggml_v1_table_gelu_f16[i], ggml_fp32_to_fp16((float)gelu(x)));
        bad_exp += !same_half(ggml_v1_table_exp_f16[i], ggml_fp32_to_fp16(std::exp((float)x)));
    }
    EXPECT_EQ(bad_f32, 0);
    EXPECT_EQ(bad_gelu, 0);
    EXPECT_EQ(bad_exp, 0);

    struct Case {
        uint16_t x;
        uint16_t gelu;
        const char* what;
    };
    const Case cases[] = {
        {0x3C00, 0x3ABB, "GELU(1) = 0.8411920"},
        {0xBC00, 0xB115, "GELU(-1) = -0.1588080"},
        {0x4100, 0x40F8, "GELU(2.5) = 2.4849157"},
        {0x0000, 0x0000, "GELU(0) = 0"},
    };
    for (const Case& c : cases) EXPECT_EQ(ggml_v1_table_gelu_f16[c.x], c.gelu) << c.what;
    EXPECT_EQ(ggml_v1_table_exp_f16[0x3C00], 0x4170) << "e";
    EXPECT_EQ(ggml_v1_fp32_to_fp16(65520.0f), 0x7C00) << "rounds up to infinity";
}

} // namespace
