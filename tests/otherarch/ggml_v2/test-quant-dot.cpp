// Tensor library v2's dot products, one parameterised suite over the
// variants list: the fixed accumulation (exact integer partial sums per
// lane, one fused multiply-add per lane and block, the offset term, the
// final sum order) bit for bit against the test's own evaluation, the scalar
// and AVX2 forms against each other, the blocks read, and the named cases.
#include "v2-quant-support.h"

#include <cfloat>
#include <cmath>

using hostlm_test::GuardedBuffer;
using hostlm_test::Rng;
using namespace v2_quant_test;

namespace {

std::vector<ggml_v2_quantize_variant> dot_variants() {
    std::vector<ggml_v2_quantize_variant> out;
    for (const ggml_v2_quantize_variant& v : ggml_v2_quantize_variants) {
        if (v.vec_dot_scalar != nullptr) out.push_back(v);
    }
    return out;
}

// The run-time quantizer of the activation format (its bytes are the same
// in every form, so the scalar one serves).
ggml_v2_quantize_row_t activation_quantizer(const ggml_v2_quantize_variant& v) {
    return variant(v.order, v.vec_dot_type).quantize_row_scalar;
}

// The signed weight of a code: the symmetric formats centre it.
int weight_of(ggml_v2_type type, int code) {
    switch (type) {
        case GGML_V2_TYPE_Q4_0:
        case GGML_V2_TYPE_Q4_2: return code - 8;
        case GGML_V2_TYPE_Q5_0: return code - 16;
        default: return code;
    }
}

bool has_offset(ggml_v2_type type) {
    return type == GGML_V2_TYPE_Q4_1 || type == GGML_V2_TYPE_Q4_3 || type == GGML_V2_TYPE_Q5_1;
}

// The dot product as the formats fix it, from the test's own decoder: per
// activation block, P_l = exact sum of w_i * a_i over i = 4l .. 4l + 3,
// A_l = P_l * S_l + A_l fused, the offset term T, then
// ((A0 + A4) + (A2 + A6)) + ((A1 + A5) + (A3 + A7)) (+ T).
float fixed_order_dot(const ggml_v2_quantize_variant& v, const uint8_t* w, const uint8_t* a, int n) {
    const size_t wsize = ggml_v2_type_size(v.type), asize = ggml_v2_type_size(v.vec_dot_type);
    const int wqk = ggml_v2_blck_size(v.type);
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0}, t = 0.0f;
    for (int b = 0; b < n / 32; ++b) {
        const uint8_t* ab = a + b * asize;
        const float dy = f32_at(ab);
        // the weight block of value i (two 16-value blocks per activation block)
        auto wblock = [&](int i) { return w + (size_t)(b * 32 + i) / wqk * wsize; };
        for (int l = 0; l < 8; ++l) {
            int32_t p = 0;
            for (int i = 4 * l; i < 4 * l + 4; ++i) {
                const int code = code_at(v.order, v.type, wblock(i), i % wqk);
                p += weight_of(v.type, code) * code_at(v.order, v.vec_dot_type, ab, i);
            }
            acc[l] = std::fma((float)p, scale_at(v.type, wblock(4 * l)) * dy, acc[l]);
        }
        if (!has_offset(v.type)) continue;
        if (v.vec_dot_type == GGML_V2_TYPE_Q8_1) {
            t = std::fma(offset_at(v.type, wblock(0)), f32_at(ab + 4), t);
        } else if (v.type == GGML_V2_TYPE_Q4_3) {
            const float s0 = f32_at(ab + 4), s1 = f32_at(ab + 8);
            t = t + std::fma(s0, offset_at(v.type, wblock(0)), offset_at(v.type, wblock(16)) * s1);
        } else {
            t = std::fma(f32_at(ab + 4) + f32_at(ab + 8), offset_at(v.type, wblock(0)), t);
        }
    }
    const float h = ((acc[0] + acc[4]) + (acc[2] + acc[6])) + ((acc[1] + acc[5]) + (acc[3] + acc[7]));
    return has_offset(v.type) ? h + t : h;
}

// Data sets, each with what it shakes out.
enum class Data {
    Normal,       // typical weights and activations
    Extremes,     // equal magnitudes, random signs: codes at the ends of their
                  // range, pair sums near the int16 limit
    ScaleDecades, // block scales over six decades: any change in the
                  // accumulation order shows in the last bits
};

std::vector<float> make_row(Data set, Rng& rng, int n) {
    std::vector<float> v(n);
    float scale = 1.0f;
    for (int i = 0; i < n; ++i) {
        switch (set) {
            case Data::Normal: v[i] = rng.normal(); break;
            case Data::Extremes: v[i] = rng.uniform_int(0, 1) ? 1.0f : -1.0f; break;
            case Data::ScaleDecades:
                if (i % 16 == 0) scale = std::pow(10.0f, rng.uniform(-3.0f, 3.0f));
                v[i] = scale * rng.uniform(-1.0f, 1.0f);
                break;
        }
    }
    return v;
}

// Quantized operands in guarded buffers, off 32-byte alignment.
struct Operands {
    GuardedBuffer w, a;
    Operands(const ggml_v2_quantize_variant& v, Data set, Rng& rng, int n, size_t misalign)
        : w(row_bytes(v.type, n), misalign), a(row_bytes(v.vec_dot_type, n), misalign) {
        const std::vector<float> wf = make_row(set, rng, n), af = make_row(set, rng, n);
        v.quantize_row_reference(wf.data(), w.data(), n);
        activation_quantizer(v)(af.data(), a.data(), n);
    }
};

class V2VecDot : public V2Quant, public testing::WithParamInterface<ggml_v2_quantize_variant> {
protected:
    std::vector<ggml_v2_vec_dot_t> forms() const {
        std::vector<ggml_v2_vec_dot_t> out = {GetParam().vec_dot_scalar};
        if (GetParam().vec_dot_avx2 != nullptr) out.push_back(GetParam().vec_dot_avx2);
        return out;
    }
};

// Row lengths: below one activation block (0), one, a few, a partial block
// past the last whole one (ignored), and a model row.
const int kLengths[] = {31, 32, 64, 96, 96 + 16, 4096};
const size_t kMisalign[] = {0, 4, 12, 20};

TEST_P(V2VecDot, FollowsTheFixedOrderBitForBit) {
    const ggml_v2_quantize_variant& v = GetParam();
    Rng rng(1234);
    SCOPED_TRACE(rng.seed_text());
    for (const Data set : {Data::Normal, Data::Extremes, Data::ScaleDecades}) {
        for (const int n : kLengths) {
            for (const size_t mis : kMisalign) {
                SCOPED_TRACE(testing::Message() << "data " << (int)set << ", n " << n << ", misalign " << mis);
                Operands op(v, set, rng, n, mis);
                const float want = fixed_order_dot(v, op.w.data(), op.a.data(), n);
                for (ggml_v2_vec_dot_t dot : forms()) {
                    float s = NAN;
                    dot(n, &s, op.w.data(), op.a.data());
                    EXPECT_TRUE(same_bits(s, want)) << s << " vs " << want;
                }
                if (n < 32) {
                    EXPECT_EQ(want, 0.0f);
                }
                EXPECT_TRUE(op.w.guards_intact() && op.a.guards_intact());
            }
        }
    }
}

TEST_P(V2VecDot, MatchesTheDequantizedProduct) {
    // the fixed order is still the dot product of what the blocks hold
    const ggml_v2_quantize_variant& v = GetParam();
    Rng rng(99);
    SCOPED_TRACE(rng.seed_text());
    const int n = 1024;
    Operands op(v, Data::Normal, rng, n, 0);
    const std::vector<float> wd = decode_row(v.order, v.type, op.w.data(), n);
    const std::vector<float> ad = decode_row(v.order, v.vec_dot_type, op.a.data(), n);
    double exact = 0.0, sum_abs = 0.0;
    const int qk = ggml_v2_blck_size(v.type);
    for (int i = 0; i < n; ++i) {
        exact += (double)wd[i] * ad[i];
        // the offset formats sum d * code * a and m * a apart, and
        // |d * code| <= |value| + |m|
        const uint8_t* block = op.w.data() + (size_t)(i / qk) * ggml_v2_type_size(v.type);
        const double m = has_offset(v.type) ? std::fabs(offset_at(v.type, block)) : 0.0;
        sum_abs += (std::fabs((double)wd[i]) + 2.0 * m) * std::fabs(ad[i]);
    }
    const double tol = hostlm_test::sum_tolerance(sum_abs, FLT_EPSILON, n / 32 + 8);
    for (ggml_v2_vec_dot_t dot : forms()) {
        float s = NAN;
        dot(n, &s, op.w.data(), op.a.data());
        EXPECT_NEAR(s, exact, tol);
    }
}

TEST_P(V2VecDot, ReadsOnlyTheBlocksOfN) {
    // blocks past n carry a NaN scale: reading any of them spoils the result
    const ggml_v2_quantize_variant& v = GetParam();
    Rng rng(8);
    SCOPED_TRACE(rng.seed_text());
    for (const int n : {32, 40, 64}) {
        SCOPED_TRACE(testing::Message() << "n " << n);
        const int used = n / 32 * 32;
        std::vector<float> wf = rng.normal_vector(used + 32), af = rng.normal_vector(used + 32);
        std::vector<uint8_t> w = quantize(v.quantize_row_reference, v.type, wf);
        std::vector<uint8_t> a = quantize(activation_quantizer(v), v.vec_dot_type, af);
        for (size_t b = row_bytes(v.type, used); b < w.size(); b += ggml_v2_type_size(v.type)) {
            memset(&w[b], 0xFF, layout(v.type).half ? 2 : 4); // NaN scale
        }
        memset(&a[row_bytes(v.vec_dot_type, used)], 0xFF, 4);
        for (ggml_v2_vec_dot_t dot : forms()) {
            float s = NAN;
            dot(n, &s, w.data(), a.data());
            EXPECT_TRUE(std::isfinite(s)) << s;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, V2VecDot, testing::ValuesIn(dot_variants()),
                         [](const testing::TestParamInfo<ggml_v2_quantize_variant>& info) {
                             return variant_id(info.param);
                         });

// ---------------------------------------------------------------------------
// Named cases

using V2Dot = V2Quant;

// Every built form of a row's dot product on one weight row and activation row.
std::vector<float> dots(const ggml_v2_quantize_variant& v, int n, const uint8_t* w, const uint8_t* a) {
    std::vector<float> out;
    for (ggml_v2_vec_dot_t dot : {v.vec_dot_scalar, v.vec_dot_avx2}) {
        if (dot == nullptr) continue;
        float s = NAN;
        dot(n, &s, w, a);
        out.push_back(s);
    }
    return out;
}

// A zeroed block row with the scale (and offset) of every block set.
std::vector<uint8_t> blocks(ggml_v2_type type, int n, float d, float m = 0.0f) {
    const Layout l = layout(type);
    std::vector<uint8_t> row(row_bytes(type, n), 0);
    for (size_t b = 0; b < row.size(); b += ggml_v2_type_size(type)) {
        if (l.half) {
            const ggml_v2_fp16_t hd = ggml_v2_fp32_to_fp16(d), hm = ggml_v2_fp32_to_fp16(m);
            memcpy(&row[b + l.d], &hd, 2);
            if (l.m >= 0) memcpy(&row[b + l.m], &hm, 2);
        } else {
            memcpy(&row[b + l.d], &d, 4);
            if (l.m >= 0) memcpy(&row[b + l.m], &m, 4);
        }
    }
    return row;
}

TEST_F(V2Dot, OffsetOnlyGivesTheActivationSum) {
    // codes 0 with m 1 against activations of 1.0: the vector part is 0 and
    // the result is s (or s0 + s1) = d_y * 32 * 127, 32 within rounding
    const std::vector<float> ones(32, 1.0f);
    const struct {
        O order;
        ggml_v2_type type;
    } rows[] = {{O::unshuffled, GGML_V2_TYPE_Q4_1}, {O::shuffled, GGML_V2_TYPE_Q4_1},
                {O::unshuffled, GGML_V2_TYPE_Q5_1}, {O::shuffled, GGML_V2_TYPE_Q5_1}};
    for (const auto& r : rows) {
        const ggml_v2_quantize_variant& v = variant(r.order, r.type);
        SCOPED_TRACE(v.name);
        const std::vector<uint8_t> w = blocks(r.type, 32, 0.5f, 1.0f);
        const std::vector<uint8_t> a = quantize(activation_quantizer(v), v.vec_dot_type, ones);
        for (const float s : dots(v, 32, w.data(), a.data())) EXPECT_FLOAT_EQ(s, 32.0f);
    }
}

TEST_F(V2Dot, Q4_3PairTakesEachHalfsOffset) {
    // m_x0 1 and m_x1 0 with codes 0: T = s0 * 1 + 0 * s1, exactly s0
    Rng rng(4);
    SCOPED_TRACE(rng.seed_text());
    const ggml_v2_quantize_variant& v = variant(O::shuffled, GGML_V2_TYPE_Q4_3);
    std::vector<uint8_t> w = blocks(GGML_V2_TYPE_Q4_3, 32, 0.25f, 1.0f);
    const ggml_v2_fp16_t zero = ggml_v2_fp32_to_fp16(0.0f);
    memcpy(&w[ggml_v2_type_size(GGML_V2_TYPE_Q4_3) + layout(GGML_V2_TYPE_Q4_3).m], &zero, 2);
    const std::vector<uint8_t> a =
        quantize(activation_quantizer(v), GGML_V2_TYPE_Q8_1B, rng.normal_vector(32));
    for (const float s : dots(v, 32, w.data(), a.data())) EXPECT_TRUE(same_bits(s, f32_at(&a[4]))) << s;
}

TEST_F(V2Dot, FifthBitCentresTheCodes) {
    // codes 16, 31 and 0 weigh 0, 15 and -16: against activation codes 1, 2
    // and 3 (d 1) the result is 0 + 30 - 48
    for (const O order : {O::unshuffled, O::shuffled}) {
        const ggml_v2_quantize_variant& v = variant(order, GGML_V2_TYPE_Q5_0);
        SCOPED_TRACE(v.name);
        std::vector<uint8_t> w = blocks(GGML_V2_TYPE_Q5_0, 32, 1.0f);
        for (int i = 0; i < 32; ++i) set_code(order, GGML_V2_TYPE_Q5_0, w.data(), i, 16);
        set_code(order, GGML_V2_TYPE_Q5_0, w.data(), 1, 31);
        set_code(order, GGML_V2_TYPE_Q5_0, w.data(), 2, 0);
        std::vector<uint8_t> a = blocks(GGML_V2_TYPE_Q8_0, 32, 1.0f);
        for (int i = 0; i < 3; ++i) set_code(order, GGML_V2_TYPE_Q8_0, a.data(), i, i + 1);
        set_code(order, GGML_V2_TYPE_Q8_0, a.data(), 5, 100); // against weight 0
        for (const float s : dots(v, 32, w.data(), a.data())) EXPECT_EQ(s, -18.0f);
    }
}

TEST_F(V2Dot, BothOrdersGiveTheSamePartialSums) {
    // the same codes placed in each order, against activations quantized from
    // the same floats: the symmetric formats agree bit for bit; the offset
    // formats too where m is 0, and otherwise differ only by s against s0 + s1
    Rng rng(12);
    SCOPED_TRACE(rng.seed_text());
    const int n = 256;
    const std::vector<float> af = rng.normal_vector(n);
    for (const ggml_v2_type type : {GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_Q5_0, GGML_V2_TYPE_Q8_0,
                                    GGML_V2_TYPE_Q4_1, GGML_V2_TYPE_Q5_1}) {
        for (const float m : {0.0f, 0.75f}) {
            if (m != 0.0f && !has_offset(type)) continue;
            SCOPED_TRACE(testing::Message() << ggml_v2_type_name(type) << ", m " << m);
            std::vector<uint8_t> wu = blocks(type, n, 0.125f, m), ws = wu;
            const int top = is_8bit(type) ? 127 : layout(type).qh >= 0 ? 31 : 15;
            for (int i = 0; i < n; ++i) {
                const int code = rng.uniform_int(is_8bit(type) ? -127 : 0, top);
                const size_t b = (size_t)(i / 32) * ggml_v2_type_size(type);
                set_code(O::unshuffled, type, &wu[b], i % 32, code);
                set_code(O::shuffled, type, &ws[b], i % 32, code);
            }
            const ggml_v2_quantize_variant& u = variant(O::unshuffled, type);
            const ggml_v2_quantize_variant& s = variant(O::shuffled, type);
            const std::vector<uint8_t> au = quantize(activation_quantizer(u), u.vec_dot_type, af);
            const std::vector<uint8_t> as = quantize(activation_quantizer(s), s.vec_dot_type, af);
            float ru = NAN, rs = NAN;
            u.vec_dot_scalar(n, &ru, wu.data(), au.data());
            s.vec_dot_scalar(n, &rs, ws.data(), as.data());
            if (m == 0.0f) {
                EXPECT_TRUE(same_bits(ru, rs)) << ru << " vs " << rs;
            } else {
                EXPECT_NEAR(ru, rs, 4 * FLT_EPSILON * n * m * 3.0f);
            }
        }
    }
}

} // namespace
