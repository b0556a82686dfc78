// Tensor library v2's block formats in both nibble orders: the stored bytes
// of the reference and run-time quantizers, the dequantizers against a
// decoder written from the layouts, the current library's twin formats, and
// the two quantize-function tables with the flag that picks one.
#include "v2-quant-support.h"

#include <cfloat>
#include <cmath>
#include <initializer_list>

using hostlm_test::expand_hex;
using hostlm_test::GuardedBuffer;
using hostlm_test::hex;
using hostlm_test::Rng;
using namespace v2_quant_test;

namespace {

// A block of n values: `head` first, zeros after, and `at` = {index, value}.
std::vector<float> block_of(int n, std::initializer_list<float> head,
                            std::initializer_list<std::pair<int, float>> at = {}) {
    std::vector<float> v(head);
    v.resize(n, 0.0f);
    for (const auto& p : at) v[p.first] = p.second;
    return v;
}

enum class Form { Reference, RunTime };

// The quantizers of a row: the reference, or every built form of the run-time one.
std::vector<ggml_v2_quantize_row_t> forms(const ggml_v2_quantize_variant& v, Form form) {
    if (form == Form::Reference) return {v.quantize_row_reference};
    std::vector<ggml_v2_quantize_row_t> out = {v.quantize_row_scalar};
    if (v.quantize_row_avx2 != nullptr) out.push_back(v.quantize_row_avx2);
    return out;
}

using V2Blocks = V2Quant;

TEST_F(V2Blocks, StoredBytes) {
    const struct {
        const char* what;
        O order;
        ggml_v2_type type;
        Form form;
        std::vector<float> x;
        const char* bytes; // "xx*n" repeats a byte
    } fixtures[] = {
        // zeros: the signed absmax is +0, so d = +0 * -0.125 = -0 (sign bit only)
        {"q4_0 zeros", O::unshuffled, GGML_V2_TYPE_Q4_0, Form::Reference, block_of(32, {}),
         "00000080 88*16"},
        {"q4_0 zeros", O::shuffled, GGML_V2_TYPE_Q4_0, Form::Reference, block_of(32, {}),
         "00000080 88*16"},
        {"q4_0 zeros, run-time", O::shuffled, GGML_V2_TYPE_Q4_0, Form::RunTime, block_of(32, {}),
         "00000080 88*16"},
        // the half -0 and every code 16 (all fifth bits set)
        {"q5_0 zeros", O::unshuffled, GGML_V2_TYPE_Q5_0, Form::Reference, block_of(32, {}),
         "0080 ffffffff 00*16"},
        // q4_2 stores +0 where the scale is zero, not the -0 of the product
        {"q4_2 zeros", O::shuffled, GGML_V2_TYPE_Q4_2, Form::Reference, block_of(16, {}),
         "0000 88*8"},
        {"q4_1 zeros", O::unshuffled, GGML_V2_TYPE_Q4_1, Form::Reference, block_of(32, {}),
         "00000000 00000000 00*16"},
        {"q4_1 zeros, run-time", O::shuffled, GGML_V2_TYPE_Q4_1, Form::RunTime, block_of(32, {}),
         "00000000 00000000 00*16"},
        {"q5_1 zeros", O::shuffled, GGML_V2_TYPE_Q5_1, Form::Reference, block_of(32, {}),
         "0000 0000 00000000 00*16"},
        {"q4_3 zeros", O::shuffled, GGML_V2_TYPE_Q4_3, Form::Reference, block_of(16, {}),
         "0000 0000 00*8"},
        {"q8_0 zeros", O::unshuffled, GGML_V2_TYPE_Q8_0, Form::Reference, block_of(32, {}),
         "00000000 00*32"},
        // -4 is the absmax: d 0.5, id 2; 4 gives trunc(16.5) = 16, capped at 15
        // (3.5). Unshuffled: code 0 in byte 0's low nibble, code 17 in byte 1's
        // high one; shuffled: code 17 in byte 8's high nibble.
        {"q4_0 -4 then 4", O::unshuffled, GGML_V2_TYPE_Q4_0, Form::Reference,
         block_of(32, {-4.0f}, {{17, 4.0f}}), "0000003f 80 f8 88*14"},
        {"q4_0 -4 then 4", O::shuffled, GGML_V2_TYPE_Q4_0, Form::Reference,
         block_of(32, {-4.0f}, {{17, 4.0f}}), "0000003f 80 88*7 f8 88*7"},
        // 8 first: d -1, id -1, so 2.5 meets x * id = -2.5 exactly: trunc(6.0)
        // = 6 unshuffled, rhaway(-2.5) + 8 = 5 shuffled, rint(-2.5) + 8 = 6
        // at run time
        {"q4_0 tie -2.5", O::unshuffled, GGML_V2_TYPE_Q4_0, Form::Reference,
         block_of(32, {8.0f, 2.5f}), "000080bf 80 86 88*14"},
        {"q4_0 tie -2.5", O::shuffled, GGML_V2_TYPE_Q4_0, Form::Reference,
         block_of(32, {8.0f, 2.5f}), "000080bf 50 88*15"},
        {"q4_0 tie -2.5, run-time", O::shuffled, GGML_V2_TYPE_Q4_0, Form::RunTime,
         block_of(32, {8.0f, 2.5f}), "000080bf 60 88*15"},
        // extremes -3 and 3: the reference keeps the first (d 0.375), the
        // run-time form takes +3 (d -0.375), which flips every code
        {"q4_0 extremes -3, 3", O::shuffled, GGML_V2_TYPE_Q4_0, Form::Reference,
         block_of(32, {-3.0f}, {{5, 3.0f}}), "0000c03e 80 88 f8 88*13"},
        {"q4_0 extremes -3, 3, run-time", O::shuffled, GGML_V2_TYPE_Q4_0, Form::RunTime,
         block_of(32, {-3.0f}, {{5, 3.0f}}), "0000c0be 8f 88 08 88*13"},
        // range -1 .. 14: d 1, m -1, codes 0, 15 and 1 for the zeros
        {"q4_1 range", O::unshuffled, GGML_V2_TYPE_Q4_1, Form::Reference,
         block_of(32, {-1.0f, 14.0f}), "0000803f 000080bf 10 1f 11*14"},
        {"q4_1 range", O::shuffled, GGML_V2_TYPE_Q4_1, Form::Reference,
         block_of(32, {-1.0f, 14.0f}), "0000803f 000080bf f0 11*15"},
        {"q4_1 range, run-time", O::shuffled, GGML_V2_TYPE_Q4_1, Form::RunTime,
         block_of(32, {-1.0f, 14.0f}), "0000803f 000080bf f0 11*15"},
        // the 16-value formats: half scales, shuffled codes
        {"q4_2 -4 then 4", O::shuffled, GGML_V2_TYPE_Q4_2, Form::Reference,
         block_of(16, {-4.0f, 4.0f}), "0038 f0 88*7"},
        {"q4_3 range", O::shuffled, GGML_V2_TYPE_Q4_3, Form::Reference,
         block_of(16, {-1.0f, 14.0f}), "003c 00bc f0 11*7"},
        // -16 is the absmax: d 1, code 21 at position 20 (nibble 5, bit 4 in
        // qh bit 20): the high nibble of qs[4] unshuffled, the low nibble of
        // qs[10] shuffled; position 0 holds code 0, the rest code 16
        {"q5_0 code 21 at 20", O::unshuffled, GGML_V2_TYPE_Q5_0, Form::Reference,
         block_of(32, {-16.0f}, {{20, 5.0f}}), "003c feffffff 00*4 50 00*11"},
        {"q5_0 code 21 at 20", O::shuffled, GGML_V2_TYPE_Q5_0, Form::Reference,
         block_of(32, {-16.0f}, {{20, 5.0f}}), "003c feffffff 00*10 05 00*5"},
        // range -1 .. 30: d 1, m -1, code 31 at position 1 (qh bit 1)
        {"q5_1 range", O::unshuffled, GGML_V2_TYPE_Q5_1, Form::Reference,
         block_of(32, {-1.0f, 30.0f}), "003c 00bc 02000000 10 1f 11*14"},
        {"q5_1 range", O::shuffled, GGML_V2_TYPE_Q5_1, Form::Reference,
         block_of(32, {-1.0f, 30.0f}), "003c 00bc 02000000 f0 11*15"},
        // amax 127: d 1, id 1; -62.5 rounds away to -63 (reference) or to
        // even, -62 (run time); the sums are formed from the codes
        {"q8_0 tie", O::unshuffled, GGML_V2_TYPE_Q8_0, Form::Reference,
         block_of(32, {127.0f, -62.5f}), "0000803f 7f c1 00*30"},
        {"q8_0 tie, run-time", O::unshuffled, GGML_V2_TYPE_Q8_0, Form::RunTime,
         block_of(32, {127.0f, -62.5f}), "0000803f 7f c2 00*30"},
        {"q8_1 tie", O::unshuffled, GGML_V2_TYPE_Q8_1, Form::Reference,
         block_of(32, {127.0f, -62.5f}), "0000803f 00008042 7f c1 00*30"},
        {"q8_1 tie, run-time", O::unshuffled, GGML_V2_TYPE_Q8_1, Form::RunTime,
         block_of(32, {127.0f, -62.5f}), "0000803f 00008242 7f c2 00*30"},
        {"q8_1b tie", O::shuffled, GGML_V2_TYPE_Q8_1B, Form::Reference,
         block_of(32, {127.0f, -62.5f}), "0000803f 00008042 00000000 7f c1 00*30"},
        {"q8_1b tie, run-time", O::shuffled, GGML_V2_TYPE_Q8_1B, Form::RunTime,
         block_of(32, {127.0f, -62.5f}), "0000803f 00008242 00000000 7f c2 00*30"},
    };
    for (const auto& f : fixtures) {
        for (ggml_v2_quantize_row_t q : forms(variant(f.order, f.type), f.form)) {
            SCOPED_TRACE(testing::Message() << f.what << " (" << order_name(f.order) << ")");
            const std::vector<uint8_t> got = quantize(q, f.type, f.x);
            EXPECT_EQ(hex(got.data(), got.size()), expand_hex(f.bytes));
        }
    }
}

TEST_F(V2Blocks, Q8_1bSumsPerHalf) {
    // 16 positive values, then 16 negative: s0 > 0 > s1, and each is d times
    // the integer sum of its half's codes
    Rng rng(7);
    SCOPED_TRACE(rng.seed_text());
    std::vector<float> x(32);
    for (int i = 0; i < 32; ++i) x[i] = (i < 16 ? 1.0f : -1.0f) * rng.uniform(0.1f, 2.0f);
    for (const Form form : {Form::Reference, Form::RunTime}) {
        for (ggml_v2_quantize_row_t q : forms(variant(O::shuffled, GGML_V2_TYPE_Q8_1B), form)) {
            const std::vector<uint8_t> b = quantize(q, GGML_V2_TYPE_Q8_1B, x);
            const float d = f32_at(&b[0]), s0 = f32_at(&b[4]), s1 = f32_at(&b[8]);
            int sum0 = 0, sum1 = 0;
            for (int i = 0; i < 32; ++i) (i < 16 ? sum0 : sum1) += (int8_t)b[12 + i];
            EXPECT_GT(s0, 0.0f);
            EXPECT_LT(s1, 0.0f);
            EXPECT_EQ(s0, (float)sum0 * d);
            EXPECT_EQ(s1, (float)sum1 * d);
            // the halves cancel: equal up to the roundings of s0 and s1
            EXPECT_NEAR(s0 + s1, (float)(sum0 + sum1) * d,
                        2 * FLT_EPSILON * (std::fabs(s0) + std::fabs(s1)));
        }
    }
}

// The variants that dequantize (all but the activation formats).
std::vector<ggml_v2_quantize_variant> weight_variants() {
    std::vector<ggml_v2_quantize_variant> out;
    for (const ggml_v2_quantize_variant& v : ggml_v2_quantize_variants) {
        if (v.dequantize_row != nullptr) out.push_back(v);
    }
    return out;
}

// A row of blocks with random codes, scales and offsets, written by the test's
// own encoder.
std::vector<uint8_t> random_blocks(const ggml_v2_quantize_variant& v, Rng& rng, int n_blocks) {
    const Layout l = layout(v.type);
    const size_t size = ggml_v2_type_size(v.type);
    std::vector<uint8_t> row(size * n_blocks);
    for (int b = 0; b < n_blocks; ++b) {
        uint8_t* block = &row[b * size];
        const float d = rng.uniform(-2.0f, 2.0f), m = rng.uniform(-4.0f, 4.0f);
        if (l.half) {
            const ggml_v2_fp16_t hd = ggml_v2_fp32_to_fp16(d), hm = ggml_v2_fp32_to_fp16(m);
            memcpy(block + l.d, &hd, 2);
            if (l.m >= 0) memcpy(block + l.m, &hm, 2);
        } else {
            memcpy(block + l.d, &d, 4);
            if (l.m >= 0) memcpy(block + l.m, &m, 4);
        }
        const int top = is_8bit(v.type) ? 127 : l.qh >= 0 ? 31 : 15;
        const int bottom = is_8bit(v.type) ? -127 : 0;
        for (int i = 0; i < l.qk; ++i) set_code(v.order, v.type, block, i, rng.uniform_int(bottom, top));
    }
    return row;
}

class V2Dequantize : public V2Quant, public testing::WithParamInterface<ggml_v2_quantize_variant> {};

TEST_P(V2Dequantize, ReadsTheOrdersPlacement) {
    // the library's reading of every code position matches the layout's, for
    // whole blocks; a partial block past them is neither read nor written
    const ggml_v2_quantize_variant& v = GetParam();
    Rng rng(21);
    SCOPED_TRACE(rng.seed_text());
    const int qk = ggml_v2_blck_size(v.type);
    const std::vector<uint8_t> row = random_blocks(v, rng, 3);
    for (const int n : {qk - 1, qk, 3 * qk, 3 * qk + qk / 2}) {
        SCOPED_TRACE(testing::Message() << "k " << n);
        GuardedBuffer out(n * sizeof(float));
        memset(out.data(), 0x5A, n * sizeof(float));
        v.dequantize_row(row.data(), reinterpret_cast<float*>(out.data()), n);
        const std::vector<float> want = decode_row(v.order, v.type, row.data(), n);
        for (size_t i = 0; i < want.size(); ++i) {
            const float got = reinterpret_cast<float*>(out.data())[i];
            ASSERT_TRUE(same_bits(got, want[i])) << "value " << i << ": " << got << " vs " << want[i];
        }
        for (size_t b = want.size() * sizeof(float); b < out.size(); ++b) {
            ASSERT_EQ(out.data()[b], 0x5A) << "byte " << b << " past the whole blocks";
        }
        EXPECT_TRUE(out.guards_intact());
    }
}

TEST_P(V2Dequantize, RoundTripWithinOneStep) {
    // reference quantizer then dequantizer: each value comes back within one
    // scale step (half a step where rounding, one where the top code is
    // capped); a code in the wrong place misses by many steps
    const ggml_v2_quantize_variant& v = GetParam();
    Rng rng(5);
    SCOPED_TRACE(rng.seed_text());
    const int n = 8 * 32;
    const std::vector<float> x = rng.normal_vector(n);
    const std::vector<uint8_t> q = quantize(v.quantize_row_reference, v.type, x);
    std::vector<float> y(n);
    v.dequantize_row(q.data(), y.data(), n);
    const int qk = ggml_v2_blck_size(v.type);
    for (int i = 0; i < n; ++i) {
        const float d = std::fabs(scale_at(v.type, &q[(i / qk) * ggml_v2_type_size(v.type)]));
        ASSERT_LE(std::fabs(x[i] - y[i]), 1.01f * d + 1e-6f) << "value " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, V2Dequantize, testing::ValuesIn(weight_variants()),
                         [](const testing::TestParamInfo<ggml_v2_quantize_variant>& info) {
                             return variant_id(info.param);
                         });

// Data sets of the run-time quantizers, each with what it shakes out.
enum class Data {
    Normal,      // typical values: the run-time form gives the reference bytes
    SignedZeros, // zeros of both signs at the ends of a block's range: the
                 // vector min and max must keep the scan's first zero
    Extremes,    // equal magnitudes of both signs: the run-time tie rules
};

std::vector<float> make_row(Data set, Rng& rng, int n) {
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i) {
        switch (set) {
            case Data::Normal: v[i] = rng.normal(); break;
            case Data::SignedZeros:
                v[i] = rng.uniform_int(0, 3) == 0 ? rng.uniform(0.0f, 1.0f)
                                                  : (rng.uniform_int(0, 1) ? 0.0f : -0.0f);
                if (i % 64 >= 32) v[i] = -v[i]; // every other block has a zero maximum
                break;
            case Data::Extremes: v[i] = rng.uniform_int(0, 1) ? 1.0f : -1.0f; break;
        }
    }
    return v;
}

// The rows whose run-time quantizer is not the reference.
std::vector<ggml_v2_quantize_variant> run_time_variants() {
    std::vector<ggml_v2_quantize_variant> out;
    for (const ggml_v2_quantize_variant& v : ggml_v2_quantize_variants) {
        if (v.quantize_row_scalar != v.quantize_row_reference) out.push_back(v);
    }
    return out;
}

class V2RunTimeQuantize : public V2Quant,
                        public testing::WithParamInterface<ggml_v2_quantize_variant> {};

TEST_P(V2RunTimeQuantize, ScalarAndAvx2GiveTheSameBytes) {
    const ggml_v2_quantize_variant& v = GetParam();
    if (v.quantize_row_avx2 == nullptr) GTEST_SKIP() << "scalar-only build";
    Rng rng(77);
    SCOPED_TRACE(rng.seed_text());
    for (const Data set : {Data::Normal, Data::SignedZeros, Data::Extremes}) {
        for (const int n : {31, 32, 64, 3 * 32 + 8, 4096}) {
            for (const size_t misalign : {0, 4, 12}) {
                SCOPED_TRACE(testing::Message() << "data " << (int)set << ", n " << n
                                                << ", misalign " << misalign);
                const std::vector<float> x = make_row(set, rng, n);
                GuardedBuffer a(row_bytes(v.type, n), misalign), b(row_bytes(v.type, n), misalign);
                v.quantize_row_scalar(x.data(), a.data(), n);
                v.quantize_row_avx2(x.data(), b.data(), n);
                EXPECT_EQ(hex(a.data(), a.size()), hex(b.data(), b.size()));
                EXPECT_TRUE(a.guards_intact() && b.guards_intact());
            }
        }
    }
}

TEST_P(V2RunTimeQuantize, GivesTheReferenceBytesAwayFromTies) {
    // without exact halves or equal extremes the two rules meet
    const ggml_v2_quantize_variant& v = GetParam();
    Rng rng(78);
    SCOPED_TRACE(rng.seed_text());
    const std::vector<float> x = make_row(Data::Normal, rng, 1024);
    const std::vector<uint8_t> want = quantize(v.quantize_row_reference, v.type, x);
    for (ggml_v2_quantize_row_t q : forms(v, Form::RunTime)) {
        const std::vector<uint8_t> got = quantize(q, v.type, x);
        EXPECT_EQ(hex(got.data(), got.size()), hex(want.data(), want.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, V2RunTimeQuantize, testing::ValuesIn(run_time_variants()),
                         [](const testing::TestParamInfo<ggml_v2_quantize_variant>& info) {
                             return variant_id(info.param);
                         });

TEST_F(V2Blocks, UnshuffledQ5MatchesTheCurrentLibrary) {
    // the unshuffled q5_0 and q5_1 blocks are the current library's Q5_0 and
    // Q5_1 byte for byte: the same quantized bytes, the same floats back
    hostlm_test::Context current(16); // fills the current library's table
    Rng rng(3);
    SCOPED_TRACE(rng.seed_text());
    const int n = 16 * 32;
    const std::vector<float> x = rng.normal_vector(n);
    const struct {
        ggml_v2_type v2;
        void (*quantize)(const float*, void*, int);
        void (*dequantize)(const void*, float*, int);
    } twins[] = {
        {GGML_V2_TYPE_Q5_0, quantize_row_q5_0_reference, dequantize_row_q5_0},
        {GGML_V2_TYPE_Q5_1, quantize_row_q5_1_reference, dequantize_row_q5_1},
    };
    for (const auto& t : twins) {
        SCOPED_TRACE(ggml_v2_type_name(t.v2));
        const ggml_v2_quantize_variant& v = variant(O::unshuffled, t.v2);
        const std::vector<uint8_t> mine = quantize(v.quantize_row_reference, t.v2, x);
        std::vector<uint8_t> theirs(mine.size());
        t.quantize(x.data(), theirs.data(), n);
        EXPECT_EQ(hex(mine.data(), mine.size()), hex(theirs.data(), theirs.size()));
        std::vector<float> a(n), b(n);
        v.dequantize_row(mine.data(), a.data(), n);
        t.dequantize(mine.data(), b.data(), n);
        for (int i = 0; i < n; ++i) ASSERT_TRUE(same_bits(a[i], b[i])) << "value " << i;
    }
}

// ---------------------------------------------------------------------------
// The tables

struct Row {
    ggml_v2_type type;
    bool dequantize;     // has a dequantizer
    bool run_time_is_reference;
    ggml_v2_type vec_dot_type;
    bool vec_dot;        // has a dot product
};

// The rows each order fills; every other type's row is empty.
const Row kUnshuffledRows[] = {
    {GGML_V2_TYPE_Q4_0, true, true, GGML_V2_TYPE_Q8_0, true},
    {GGML_V2_TYPE_Q4_1, true, true, GGML_V2_TYPE_Q8_1, true},
    {GGML_V2_TYPE_Q5_0, true, true, GGML_V2_TYPE_Q8_0, true},
    {GGML_V2_TYPE_Q5_1, true, true, GGML_V2_TYPE_Q8_1, true},
    {GGML_V2_TYPE_Q8_0, true, false, GGML_V2_TYPE_Q8_0, true},
    {GGML_V2_TYPE_Q8_1, false, false, GGML_V2_TYPE_Q8_1, false},
};
const Row kShuffledRows[] = {
    {GGML_V2_TYPE_Q4_0, true, false, GGML_V2_TYPE_Q8_0, true},
    {GGML_V2_TYPE_Q4_1, true, false, GGML_V2_TYPE_Q8_1B, true},
    {GGML_V2_TYPE_Q4_2, true, true, GGML_V2_TYPE_Q8_0, true},
    {GGML_V2_TYPE_Q4_3, true, true, GGML_V2_TYPE_Q8_1B, true},
    {GGML_V2_TYPE_Q5_0, true, true, GGML_V2_TYPE_Q8_0, true},
    {GGML_V2_TYPE_Q5_1, true, true, GGML_V2_TYPE_Q8_1B, true},
    {GGML_V2_TYPE_Q8_0, true, false, GGML_V2_TYPE_Q8_0, true},
    {GGML_V2_TYPE_Q8_1B, false, false, GGML_V2_TYPE_Q8_1B, false},
};

template <size_t N> void expect_table(int flag, const Row (&rows)[N]) {
    SetQuantsUnshuffled(flag);
    for (int t = 0; t < GGML_V2_TYPE_COUNT; ++t) {
        const ggml_v2_type type = (ggml_v2_type)t;
        SCOPED_TRACE(testing::Message() << ggml_v2_type_name(type) << ", flag " << flag);
        const ggml_v2_quantize_fns f = ggml_v2_active_quantize_fns(type);
        const Row* row = nullptr;
        for (const Row& r : rows) row = r.type == type ? &r : row;
        if (row == nullptr) {
            EXPECT_TRUE(f.dequantize_row == nullptr && f.quantize_row == nullptr &&
                        f.quantize_row_reference == nullptr && f.quantize_row_dot == nullptr &&
                        f.vec_dot == nullptr);
            EXPECT_EQ(f.vec_dot_type, 0);
            continue;
        }
        const ggml_v2_quantize_variant& v = variant(flag ? O::unshuffled : O::shuffled, type);
        EXPECT_EQ(f.dequantize_row != nullptr, row->dequantize);
        EXPECT_EQ(f.quantize_row_reference, v.quantize_row_reference);
        EXPECT_EQ(f.quantize_row, ggml_v2_picked(v.quantize_row_scalar, v.quantize_row_avx2));
        EXPECT_EQ(f.quantize_row == f.quantize_row_reference, row->run_time_is_reference);
        EXPECT_EQ(f.vec_dot_type, row->vec_dot_type);
        EXPECT_EQ(f.vec_dot != nullptr, row->vec_dot);
        EXPECT_EQ(f.vec_dot, ggml_v2_picked(v.vec_dot_scalar, v.vec_dot_avx2));
        // the activations are quantized by their own row's run-time quantizer
        EXPECT_EQ(f.quantize_row_dot, ggml_v2_active_quantize_fns(row->vec_dot_type).quantize_row);
        EXPECT_NE(f.quantize_row_dot, nullptr);
    }
}

TEST_F(V2Blocks, TablesHoldTheRowsOfTheirOrder) {
    expect_table(1, kUnshuffledRows);
    expect_table(0, kShuffledRows);
#if defined(HOSTLM_AVX2)
    for (const ggml_v2_quantize_variant& v : ggml_v2_quantize_variants) {
        EXPECT_TRUE(v.vec_dot_scalar == nullptr || v.vec_dot_avx2 != nullptr) << v.name;
        EXPECT_NE(v.quantize_row_avx2, nullptr) << v.name;
    }
#endif
}

TEST_F(V2Blocks, InternalGetterReadsTheUnshuffledTableWhateverTheFlag) {
    SetQuantsUnshuffled(0);
    for (int i = 0; i < GGML_V2_TYPE_COUNT; ++i) {
        const ggml_v2_quantize_fns f = ggml_v2_internal_get_quantize_fn((size_t)i);
        SetQuantsUnshuffled(1);
        const ggml_v2_quantize_fns want = ggml_v2_active_quantize_fns((ggml_v2_type)i);
        SetQuantsUnshuffled(0);
        EXPECT_EQ(memcmp(&f, &want, sizeof(f)), 0) << ggml_v2_type_name((ggml_v2_type)i);
    }
    EXPECT_EQ(ggml_v2_internal_get_quantize_fn(GGML_V2_TYPE_Q4_2).dequantize_row, nullptr);
    EXPECT_DEATH(ggml_v2_internal_get_quantize_fn(GGML_V2_TYPE_COUNT),
                 v2_test::assert_regex("i < GGML_V2_TYPE_COUNT"));
}

TEST_F(V2Blocks, EmptyEntryStopsNamingTheType) {
    // a kernel never calls an entry the active table lacks: it stops with
    // the type and the order instead of jumping to null
    const struct {
        int flag;
        ggml_v2_type type;
        const char* condition;
    } cases[] = {
        // q4_2 blocks exist in the shuffled order only
        {1, GGML_V2_TYPE_Q4_2, "ggml_v2_active_quantize_fns(q4_2).dequantize_row != NULL (unshuffled order)"},
        // the activation formats have no dequantizer in either table
        {0, GGML_V2_TYPE_Q8_1B, "ggml_v2_active_quantize_fns(q8_1b).dequantize_row != NULL (shuffled order)"},
        {0, GGML_V2_TYPE_Q8_1, "ggml_v2_active_quantize_fns(q8_1).dequantize_row != NULL (shuffled order)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.condition);
        SetQuantsUnshuffled(c.flag);
        EXPECT_DEATH(GGML_V2_QUANTIZE_FN(c.type, dequantize_row), v2_test::assert_regex(c.condition));
    }
    SetQuantsUnshuffled(0);
    EXPECT_EQ(GGML_V2_QUANTIZE_FN(GGML_V2_TYPE_Q4_2, dequantize_row), ggml_v2_dequantize_row_q4_2);
}

} // namespace
