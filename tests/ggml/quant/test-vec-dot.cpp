// Every row of the dot-product variants lists: the traits table holds the
// picked form, the scalar and AVX2 forms agree (bit for bit where the format
// fixes the order of its sums), and the result is the dot product of the
// dequantized rows.
#include "quant/vec-dot.h"
#include "support/support.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

// Test names and failure lines show the variant by its name.
static void PrintTo(const ggml_vec_dot_variant& v, std::ostream* os) { *os << v.scalar_name; }

using hostlm_test::Context;
using hostlm_test::GuardedBuffer;
using hostlm_test::Rng;

namespace {

class VecDot : public testing::TestWithParam<ggml_vec_dot_variant> {
protected:
    Context ctx_{16}; // fills the half-precision table
};

size_t row_bytes(ggml_type type, int n) {
    return ggml_type_size(type) * (size_t)(n / ggml_blck_size(type));
}

// Data sets, each with what it shakes out.
enum class Data {
    Normal,       // typical weights and activations
    Extremes,     // equal magnitudes, random signs: every code at an end of its
                  // range, pair sums near the int16 limit
    ScaleDecades, // block scales from 1e-3 to 1e3: any change in the
                  // accumulation order shows in the last bits
};
const Data kDataSets[] = {Data::Normal, Data::Extremes, Data::ScaleDecades};
const char* data_name(Data d) {
    switch (d) {
        case Data::Normal:
            return "normal values";
        case Data::Extremes:
            return "equal magnitudes, random signs";
        case Data::ScaleDecades:
            return "block scales over six decades";
    }
    return "?";
}

std::vector<float> make_row(Data set, Rng& rng, int n) {
    std::vector<float> v(n);
    float scale = 1.0f;
    for (int i = 0; i < n; ++i) {
        switch (set) {
            case Data::Normal:
                v[i] = rng.normal();
                break;
            case Data::Extremes:
                v[i] = rng.uniform_int(0, 1) ? 1.0f : -1.0f;
                break;
            case Data::ScaleDecades:
                if (i % 32 == 0) scale = std::pow(10.0f, rng.uniform(-3.0f, 3.0f));
                v[i] = scale * rng.uniform(-1.0f, 1.0f);
                break;
        }
    }
    return v;
}

// Activation codes back to floats, for the reference sum.
std::vector<double> decode_activation(ggml_type type, const uint8_t* row, int n) {
    std::vector<double> out(n, 0.0);
    const ggml_type_traits_t t = ggml_internal_get_type_traits(type);
    if (t.to_float != nullptr) {
        std::vector<float> f(n);
        t.to_float(row, f.data(), n);
        for (int i = 0; i < n; ++i) out[i] = f[i];
    } else if (type == GGML_TYPE_Q8_1) {
        const block_q8_1* b = reinterpret_cast<const block_q8_1*>(row);
        for (int i = 0; i < n / 32 * 32; ++i) out[i] = (double)b[i / 32].d * b[i / 32].qs[i % 32];
    } else if (type == GGML_TYPE_Q8_K) {
        std::vector<float> f(n);
        dequantize_row_q8_K(reinterpret_cast<const block_q8_K*>(row), f.data(), n);
        for (int i = 0; i < n / QK_K * QK_K; ++i) out[i] = f[i];
    } else {
        ADD_FAILURE() << "no activation decoder for " << ggml_type_name(type)
                      << " in test-vec-dot.cpp: add one";
    }
    return out;
}

TEST_P(VecDot, TraitsHoldThePickedForm) {
    const ggml_vec_dot_variant& v = GetParam();
    const ggml_type_traits_t t = ggml_internal_get_type_traits(v.type);
    EXPECT_EQ(t.vec_dot, ggml_vec_dot_picked(v));
    EXPECT_EQ(t.vec_dot_type, v.vec_dot_type);
#if defined(HOSTLM_AVX2)
    EXPECT_NE(v.avx2, nullptr);
#else
    EXPECT_EQ(v.avx2, nullptr);
#endif
    EXPECT_NE(ggml_internal_get_type_traits(v.vec_dot_type).from_float, nullptr);
}

// Row lengths around the block size: below one block (stores 0), one, a few,
// a partial block past the last whole one (ignored), and a model row.
std::vector<int> row_lengths(ggml_type type) {
    const int b = ggml_blck_size(type);
    return {b - 1, b, 2 * b, 3 * b, 3 * b + 8, 4096};
}

// Misalignments that keep the block records' own alignment but break any
// 32-byte assumption of the vector loads.
const size_t kMisalign[] = {0, 4, 12, 20};

// The k-quant formats Q2_K, Q4_K and Q5_K leave the order of their float sums
// to the implementation; every other format fixes it, so its variants agree
// bit for bit.
bool order_is_fixed(ggml_type type) {
    return type != GGML_TYPE_Q2_K && type != GGML_TYPE_Q4_K && type != GGML_TYPE_Q5_K;
}

// The dot product of the dequantized rows in double, and the tolerance of a
// float evaluation of it.
struct Reference {
    double exact = 0.0;
    double tolerance = 0.0;
};

Reference reference(const ggml_vec_dot_variant& v, const uint8_t* w, const uint8_t* a, int n) {
    const int used = n / ggml_blck_size(v.type) * ggml_blck_size(v.type);
    std::vector<float> wd(used);
    ggml_internal_get_type_traits(v.type).to_float(w, wd.data(), used);
    const std::vector<double> ad = decode_activation(v.vec_dot_type, a, used);
    // The float sums run over scale times code products and (for the formats
    // with a minimum) min times code sums: each is bounded by three times the
    // largest weight of its 32 values times |activation|.
    Reference r;
    double sum_abs = 0.0;
    for (int b = 0; b < used; b += 32) {
        double amax = 0.0;
        for (int j = b; j < b + 32; ++j) amax = std::max(amax, (double)std::fabs(wd[j]));
        for (int j = b; j < b + 32; ++j) {
            r.exact += (double)wd[j] * ad[j];
            sum_abs += 3.0 * amax * std::fabs(ad[j]);
        }
    }
    // one rounding per accumulation step of a lane, plus the scale product
    // and the final reduction
    const double depth = used / ggml_blck_size(v.type) + 4;
    r.tolerance = hostlm_test::sum_tolerance(sum_abs, FLT_EPSILON, depth);
    return r;
}

// Quantized operands of one case, in guarded buffers off 32-byte alignment.
struct Operands {
    GuardedBuffer w, a;
    Operands(const ggml_vec_dot_variant& v, Data set, Rng& rng, int n, size_t misalign)
        : w(row_bytes(v.type, n), misalign), a(row_bytes(v.vec_dot_type, n), misalign) {
        const std::vector<float> wf = make_row(set, rng, n);
        const std::vector<float> af = make_row(set, rng, n);
        ggml_internal_get_type_traits(v.type).from_float_reference(wf.data(), w.data(), n);
        ggml_internal_get_type_traits(v.vec_dot_type).from_float(af.data(), a.data(), n);
    }
};

TEST_P(VecDot, ScalarAndAvx2Agree) {
    const ggml_vec_dot_variant& v = GetParam();
    if (v.avx2 == nullptr) GTEST_SKIP() << "scalar-only build";
    Rng rng(1234);
    SCOPED_TRACE(rng.seed_text());
    for (Data set : kDataSets) {
        for (int n : row_lengths(v.type)) {
            for (size_t mis : kMisalign) {
                SCOPED_TRACE(testing::Message()
                             << data_name(set) << ", n " << n << ", misalign " << mis);
                Operands op(v, set, rng, n, mis);
                float s_scalar = -1.0f, s_avx2 = -2.0f;
                v.scalar(n, &s_scalar, op.w.data(), op.a.data());
                v.avx2(n, &s_avx2, op.w.data(), op.a.data());
                if (order_is_fixed(v.type)) {
                    uint32_t bs, ba;
                    memcpy(&bs, &s_scalar, 4);
                    memcpy(&ba, &s_avx2, 4);
                    EXPECT_EQ(bs, ba) << s_scalar << " vs " << s_avx2;
                } else {
                    const Reference r = reference(v, op.w.data(), op.a.data(), n);
                    EXPECT_NEAR(s_scalar, s_avx2, 2 * r.tolerance);
                }
                if (n < ggml_blck_size(v.type)) {
                    EXPECT_EQ(s_scalar, 0.0f);
                    EXPECT_EQ(s_avx2, 0.0f);
                }
                EXPECT_TRUE(op.w.guards_intact() && op.a.guards_intact());
            }
        }
    }
}

TEST_P(VecDot, MatchesTheDequantizedProduct) {
    const ggml_vec_dot_variant& v = GetParam();
    Rng rng(99);
    SCOPED_TRACE(rng.seed_text());
    for (Data set : kDataSets) {
        for (int n : row_lengths(v.type)) {
            SCOPED_TRACE(testing::Message() << data_name(set) << ", n " << n);
            Operands op(v, set, rng, n, 0);
            const Reference r = reference(v, op.w.data(), op.a.data(), n);
            for (ggml_vec_dot_t form : {v.scalar, v.avx2}) {
                if (form == nullptr) continue;
                float s = NAN;
                form(n, &s, op.w.data(), op.a.data());
                EXPECT_NEAR(s, r.exact, r.tolerance);
            }
        }
    }
}

std::string variant_name(const testing::TestParamInfo<ggml_vec_dot_variant>& info) {
    return ggml_type_name(info.param.type);
}

INSTANTIATE_TEST_SUITE_P(Variants, VecDot, testing::ValuesIn(ggml_vec_dot_variants), variant_name);

} // namespace
