// v1's 4-bit rows: the bytes the quantizers write, what the rows
// dequantize to, and the dot products over them and over floats, each form
// against a reference in the order it is defined by.
#include "kernel-fixture.h"

using namespace v1_test;

namespace {

using q4_dot_fn = void (*)(int, float*, const void*, const void*);

struct Q4Dot {
    const char* name;
    ggml_v1_type type;
    q4_dot_fn fn;
};

#define GGML_V1_DOT(TYPE, format, variant) {#format "_" #variant, GGML_V1_TYPE_##TYPE, ggml_v1_vec_dot_##format##_##variant},
const Q4Dot kQ4Dots[] = {
#include "otherarch/ggml_v1/cpu/vec-dot-variants.inc"
};
#undef GGML_V1_DOT

using f32_dot_fn = void (*)(int, float*, const float*, const float*);
const std::pair<const char*, f32_dot_fn> kF32Dots[] = {
    {"scalar", ggml_v1_vec_dot_f32_scalar},
#if defined(HOSTLM_AVX2)
    {"avx2", ggml_v1_vec_dot_f32_avx2},
#endif
};

float f32_at(const std::vector<uint8_t>& row, size_t i) {
    float v;
    memcpy(&v, row.data() + 4 * i, 4);
    return v;
}

std::vector<uint8_t> quantize(ggml_v1_type type, const std::vector<float>& x) {
    std::vector<uint8_t> row(ggml_v1_row_size(type, (int)x.size()) + 8, 0xA5); // a guard behind
    (type == GGML_V1_TYPE_Q4_0 ? ggml_v1_quantize_row_q4_0 : ggml_v1_quantize_row_q4_1)(x.data(), row.data(),
                                                                                         (int)x.size());
    return row;
}

std::vector<float> dequantize(ggml_v1_type type, const std::vector<uint8_t>& row, int n) {
    std::vector<float> y(n, NAN);
    (type == GGML_V1_TYPE_Q4_0 ? ggml_v1_dequantize_row_q4_0 : ggml_v1_dequantize_row_q4_1)(row.data(), y.data(), n);
    return y;
}

TEST(V1QuantQ4, Q4_0RowOfARamp) {
    std::vector<float> x(64);
    for (int i = 0; i < 64; ++i) x[i] = (float)i;
    const std::vector<uint8_t> row = quantize(GGML_V1_TYPE_Q4_0, x);
    // scales first, then the codes: 20 bytes per block and nothing more
    EXPECT_EQ(f32_at(row, 0), 31.0f / 7.0f);
    EXPECT_EQ(f32_at(row, 1), 63.0f / 7.0f);
    // 0 and 1 * 7/31 = 0.226 both round to 0: codes 8 and 8
    EXPECT_EQ(row[8], 0x88);
    // 31 is the block's largest value: code 15 in the high nibble of byte 15
    EXPECT_EQ(row[8 + 15] >> 4, 15);
    for (int i = 40; i < 48; ++i) EXPECT_EQ(row[i], 0xA5) << "written past the row at " << i;
}

TEST(V1QuantQ4, RoundingAndEdgeBlocks) {
    struct Case {
        const char* what;
        ggml_v1_type type;
        std::vector<float> block; // 32 values, the rest of the block repeats the last
        float d, m;               // scale and, for Q4_1, minimum
        int code0, code1;         // of elements 0 and 1
    };
    auto fill = [](std::initializer_list<float> head) {
        std::vector<float> b(head);
        b.resize(32, b.back());
        return b;
    };
    const Case cases[] = {
        // amax 7 makes d 1: 0.5 rounds away from zero to 1, -0.5 to -1
        {"Q4_0 halves away from zero", GGML_V1_TYPE_Q4_0, fill({0.5f, -0.5f, 7.0f}), 1.0f, 0, 9, 7},
        // a block of zeros: d 0, every code 8
        {"Q4_0 zeros", GGML_V1_TYPE_Q4_0, fill({0.0f}), 0.0f, 0, 8, 8},
        // the largest magnitude is negative: code 1
        {"Q4_0 negative amax", GGML_V1_TYPE_Q4_0, fill({-7.0f, 3.5f, 0.0f}), 1.0f, 0, 1, 12},
        // a constant block: d 0, codes 0, and the minimum holds the constant
        {"Q4_1 constant", GGML_V1_TYPE_Q4_1, fill({2.5f}), 0.0f, 2.5f, 0, 0},
        // range 15 over [-5, 10]: 0.5 above the minimum rounds up to 1
        {"Q4_1 halves away from zero", GGML_V1_TYPE_Q4_1, fill({-4.5f, 10.0f, -5.0f}), 1.0f, -5.0f, 1, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> row = quantize(c.type, c.block);
        const size_t codes = c.type == GGML_V1_TYPE_Q4_0 ? 4 : 8;
        if (c.type == GGML_V1_TYPE_Q4_0) {
            EXPECT_EQ(f32_at(row, 0), c.d);
        } else {
            EXPECT_EQ(f32_at(row, 0), c.m);
            EXPECT_EQ(f32_at(row, 1), c.d);
        }
        EXPECT_EQ(row[codes] & 0xf, c.code0);
        EXPECT_EQ(row[codes] >> 4, c.code1);
        if (c.type == GGML_V1_TYPE_Q4_1 && c.d == 0.0f) {
            // the constant comes back exactly
            EXPECT_EQ(dequantize(c.type, row, 32), c.block);
        }
    }
}

TEST(V1QuantQ4, RoundTripWithinHalfAStep) {
    hostlm_test::Rng rng(11);
    SCOPED_TRACE(rng.seed_text());
    const int n = 96;
    const std::vector<float> x = rng.uniform_vector(n, -3, 5);
    for (ggml_v1_type type : {GGML_V1_TYPE_Q4_0, GGML_V1_TYPE_Q4_1}) {
        SCOPED_TRACE(type);
        const std::vector<uint8_t> row = quantize(type, x);
        const std::vector<float> y = dequantize(type, row, n);
        for (int b = 0; b < n / 32; ++b) {
            const float d = type == GGML_V1_TYPE_Q4_0 ? f32_at(row, b) : f32_at(row, n / 32 + b);
            for (int i = 32 * b; i < 32 * b + 32; ++i) EXPECT_LE(std::fabs(y[i] - x[i]), 0.5f * d * 1.0001f) << i;
        }
    }
}

// The dot products' definitions, written out: Q4_0 block by block in
// single precision, Q4_1 in four 8-lane fused accumulators.
float reference_q4_dot(ggml_v1_type type, int n, const std::vector<uint8_t>& x, const std::vector<uint8_t>& y) {
    const int nb = n / 32;
    std::vector<float> xv = dequantize(type, x, nb * 32), yv = dequantize(type, y, nb * 32);
    if (type == GGML_V1_TYPE_Q4_0) {
        float sum = 0;
        for (int b = 0; b < nb; ++b) {
            double s = 0; // the exact integer sum of the centred codes
            for (int i = 32 * b; i < 32 * b + 32; ++i) {
                s += (double)(xv[i] / f32_at(x, b)) * (double)(yv[i] / f32_at(y, b));
            }
            sum += f32_at(x, b) * f32_at(y, b) * (float)std::round(s);
        }
        return sum;
    }
    float acc[4][8] = {};
    for (int b = 0; b < nb; ++b) {
        for (int e = 0; e < 32; ++e) acc[e / 8][e % 8] = std::fma(xv[32 * b + e], yv[32 * b + e], acc[e / 8][e % 8]);
    }
    return ggml_v1_reduce_lanes(acc);
}

TEST(V1QuantQ4, DotProductsFollowTheirDefinitionBitForBit) {
    hostlm_test::Rng rng(5);
    SCOPED_TRACE(rng.seed_text());
    // rows shorter than a block give 0; a partial last block is left out
    for (int n : {0, 16, 31, 32, 40, 64, 96, 320, 4096}) {
        const std::vector<float> a = rng.uniform_vector(n, -2, 2), b = rng.uniform_vector(n, -1, 3);
        for (const Q4Dot& d : kQ4Dots) {
            SCOPED_TRACE(d.name);
            const std::vector<uint8_t> x = quantize(d.type, a), y = quantize(d.type, b);
            const float want = n < 32 ? 0.0f : reference_q4_dot(d.type, n, x, y);
            float s = NAN;
            d.fn(n, &s, x.data(), y.data());
            EXPECT_EQ(memcmp(&s, &want, 4), 0) << "n " << n << ": " << s << " vs " << want;
        }
    }
}

TEST(V1QuantQ4, ScalesAtAnyByte) {
    // a row of 40 elements is 25 bytes: the second row of a work buffer
    // starts at an odd address, where every form must still read its floats
    hostlm_test::Rng rng(6);
    const std::vector<float> a = rng.uniform_vector(32), b = rng.uniform_vector(32);
    for (const Q4Dot& d : kQ4Dots) {
        SCOPED_TRACE(d.name);
        const std::vector<uint8_t> x = quantize(d.type, a), y = quantize(d.type, b);
        std::vector<uint8_t> xs(x.size() + 1), ys(y.size() + 1);
        memcpy(xs.data() + 1, x.data(), x.size());
        memcpy(ys.data() + 1, y.data(), y.size());
        float aligned, shifted;
        d.fn(32, &aligned, x.data(), y.data());
        d.fn(32, &shifted, xs.data() + 1, ys.data() + 1);
        EXPECT_EQ(aligned, shifted);
    }
}

TEST(V1VecDotF32, TailIsSummedInDoublePrecision) {
    // 32 products of 32 make 1024 in the accumulators; 8 products of 2^-16
    // vanish in single precision but add up to one ulp of 1024 in double
    std::vector<float> x(40, 4.0f), y(40, 8.0f);
    for (int i = 32; i < 40; ++i) x[i] = y[i] = 1.0f / 256;
    for (const auto& v : kF32Dots) {
        float s;
        v.second(40, &s, x.data(), y.data());
        EXPECT_EQ(s, 1024.0f + 1.0f / 8192) << v.first;
    }
}

TEST(V1VecDotF32, BothFormsFollowTheDefinedOrderBitForBit) {
    hostlm_test::Rng rng(7);
    SCOPED_TRACE(rng.seed_text());
    for (int n : {0, 1, 31, 32, 33, 64, 95, 257, 1000}) {
        std::vector<float> x = rng.uniform_vector(n + 1, -4, 4), y = rng.uniform_vector(n + 1, -4, 4);
        for (int off : {0, 1}) {
            const int np = n / 32 * 32;
            float acc[4][8] = {};
            for (int i = 0; i < np; ++i) acc[(i % 32) / 8][i % 8] = std::fma(x[off + i], y[off + i], acc[(i % 32) / 8][i % 8]);
            double sum = ggml_v1_reduce_lanes(acc);
            for (int i = np; i < n; ++i) sum += (double)(x[off + i] * y[off + i]);
            const float want = (float)sum;
            for (const auto& v : kF32Dots) {
                float s;
                v.second(n, &s, x.data() + off, y.data() + off);
                EXPECT_EQ(memcmp(&s, &want, 4), 0) << v.first << " n " << n << " offset " << off;
            }
        }
    }
}

} // namespace
