// The 32-value block formats: stored bytes of the reference and activation
// quantizers, dequantization and round-trip error, the histogram quantizers
// and ggml_quantize_chunk.
#include "quant/k-quants.h"
#include "quant/quants.h"
#include "support/support.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using hostlm_test::assert_regex;
using hostlm_test::Context;
using hostlm_test::expand_hex;
using hostlm_test::GuardedBuffer;
using hostlm_test::hex;
using hostlm_test::repeat;
using hostlm_test::Rng;

namespace {

// GoogleTest builds a new fixture object for each test, so ctx_ is in place before the body runs.
// Bodies that call ggml_fp16_to_fp32 directly or compare stored half-precision fields rely on
// that.
class Q32 : public testing::Test {
protected:
    Context ctx_{16}; // fills the half-precision table
};

// The types that WholeBlocksOnly loops over. Q8_1 is in the list although its to_float is null, so
// a loop that dequantizes has to check the pointer first.
const ggml_type kTypes[] = {GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0,
                            GGML_TYPE_Q5_1, GGML_TYPE_Q8_0, GGML_TYPE_Q8_1};

// Returns the row by value, so callers can keep it or take a single member from the temporary.
ggml_type_traits_t traits(ggml_type t) { return ggml_internal_get_type_traits(t); }

// A block of 32 values: `head` first, then `rest`.
std::vector<float> block_of(std::initializer_list<float> head, float rest = 0.0f) {
    // Only the values after `head` get `rest`, because resize leaves existing elements alone:
    // block_of({0, 15}, 7.5f) is 0, 15 and thirty times 7.5. An empty head gives 32 equal values.
    // A head longer than 32 would be cut.
    std::vector<float> v(head);
    v.resize(32, rest);
    return v;
}

// The values 0 .. 31 have minimum 0 and range 31, so a 5-bit format with a minimum gets step 1 and
// the code of each value is the value itself.
std::vector<float> ramp() {
    std::vector<float> v(32);
    for (int j = 0; j < 32; ++j) v[j] = (float)j;
    return v;
}

// Sizes the output by whole blocks of 32 and hands `f` the full count, so the length of x should
// be a multiple of 32. Nothing ties `f` to `type`: a quantizer of a format with larger blocks than
// `type` would write past the vector.
std::vector<uint8_t> quantize(ggml_from_float_t f, ggml_type type, const std::vector<float>& x) {
    std::vector<uint8_t> out(ggml_type_size(type) * (x.size() / 32));
    f(x.data(), out.data(), (int)x.size());
    return out;
}

// Compares function pointers, so a table row that names another function with equal output still
// fails. GGML_BEST stands on the expected side where the activation quantizer depends on the
// build.
TEST_F(Q32, TraitsRows) {
    struct Row {
        ggml_type type;
        ggml_to_float_t to_float;
        ggml_from_float_t from_float, reference;
    };
    const Row rows[] = {
        {GGML_TYPE_Q4_0, dequantize_row_q4_0, quantize_row_q4_0, quantize_row_q4_0_reference},
        {GGML_TYPE_Q4_1, dequantize_row_q4_1, quantize_row_q4_1, quantize_row_q4_1_reference},
        {GGML_TYPE_Q5_0, dequantize_row_q5_0, quantize_row_q5_0, quantize_row_q5_0_reference},
        {GGML_TYPE_Q5_1, dequantize_row_q5_1, quantize_row_q5_1, quantize_row_q5_1_reference},
        {GGML_TYPE_Q8_0, dequantize_row_q8_0, GGML_BEST(quantize_row_q8_0),
         quantize_row_q8_0_reference},
        {GGML_TYPE_Q8_1, nullptr, GGML_BEST(quantize_row_q8_1), quantize_row_q8_1_reference},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(ggml_type_name(r.type));
        const ggml_type_traits_t t = traits(r.type);
        EXPECT_EQ(t.to_float, r.to_float);
        EXPECT_EQ(t.from_float, r.from_float);
        EXPECT_EQ(t.from_float_reference, r.reference);
        EXPECT_TRUE(t.is_quantized);
        EXPECT_EQ(t.blck_size, 32);
    }
    // Q8_1 has neither to_float nor vec_dot of its own. It serves as the second operand of another
    // format's dot product, as with Q4_1 in DotProductOrder.
    EXPECT_EQ(traits(GGML_TYPE_Q8_1).vec_dot, nullptr);
#if defined(HOSTLM_AVX2)
    // The rows above take their expectation from GGML_BEST and would agree with a table that used
    // the same macro, whichever form it picked. Naming the function here pins the choice itself.
    EXPECT_EQ(traits(GGML_TYPE_Q8_0).from_float, quantize_row_q8_0_avx2);
#else
    EXPECT_EQ(traits(GGML_TYPE_Q8_0).from_float, quantize_row_q8_0_scalar);
#endif
}

// Compares whole blocks byte for byte, so field order, nibble order and rounding are all fixed.
// Take Q4_0 with {4, -4}: d = 4 / -8 = -0.5 is half precision 0xb800, stored as 00 b8. Value 0
// gets code 0 and value 16 code 8, which makes byte 80. Value 1 gets 15 and value 17 gets 8, which
// makes byte 8f.
TEST_F(Q32, StoredBytes) {
    // The quantizer is a field of its own because one type appears with both its reference and its
    // activation form, and the two store different bytes for a tie.
    struct Fixture {
        const char* what;
        ggml_type type;
        ggml_from_float_t quantizer;
        std::vector<float> x;
        const char* bytes;
    };
    // bytes in hex, groups by field; "88*14" is 14 bytes 0x88
    const Fixture fixtures[] = {
        {"first largest value sets d = -0.5; -4 clamps to 15; value j pairs with j + 16",
         GGML_TYPE_Q4_0, quantize_row_q4_0_reference, block_of({4, -4}), "00b8 808f 88*14"},
        // d = 0 * -0.125 is -0.0: half precision 0x8000
        {"zero block: d = -0, every code 8", GGML_TYPE_Q4_0, quantize_row_q4_0_reference,
         block_of({}), "0080 88*16"},
        {"equal values: d = 0, m = the value, codes 0", GGML_TYPE_Q4_1, quantize_row_q4_1_reference,
         block_of({}, 0.5f), "0000 0038 00*16"},
        {"id = 14.999999 / range, so 7.5 of [0, 15] truncates to 7", GGML_TYPE_Q4_1,
         quantize_row_q4_1_reference, block_of({0, 15}, 7.5f), "003c 0000 707f 77*14"},
        {"zero block: d = -0, code 16 sets every fifth bit", GGML_TYPE_Q5_0,
         quantize_row_q5_0_reference, block_of({}), "0080 ffffffff 00*16"},
        {"fifth bit j of value j in a little-endian word; -4 clamps to 31", GGML_TYPE_Q5_0,
         quantize_row_q5_0_reference, block_of({4, -4}), "00b4 feffffff 000f 00*14"},
        {"codes 0 .. 31 in value order; values 16 .. 31 carry the fifth bit", GGML_TYPE_Q5_1,
         quantize_row_q5_1_reference, ramp(),
         "003c 0000 0000ffff 00112233445566778899aabbccddeeff"},
        {"zero block", GGML_TYPE_Q5_1, quantize_row_q5_1_reference, block_of({}), "00*24"},
        {"reference rounds the tie 2.5 away from zero", GGML_TYPE_Q8_0, quantize_row_q8_0_reference,
         block_of({127, 2.5f}), "003c 7f03 00*30"},
        {"activation quantizer rounds the tie 2.5 to even", GGML_TYPE_Q8_0, quantize_row_q8_0,
         block_of({127, 2.5f}), "003c 7f02 00*30"},
        {"zero block", GGML_TYPE_Q8_0, quantize_row_q8_0_reference, block_of({}), "00*34"},
        {"zero block: d = s = 0", GGML_TYPE_Q8_1, quantize_row_q8_1_reference, block_of({}),
         "00*40"},
        {"zero block, activation form", GGML_TYPE_Q8_1, quantize_row_q8_1, block_of({}), "00*40"},
    };
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.what);
        const std::vector<uint8_t> q = quantize(f.quantizer, f.type, f.x);
        // Both sides are hex text, so a failure prints the two blocks in full. The length is
        // compared as well, which checks the block size of the type.
        EXPECT_EQ(hex(q.data(), q.size()), expand_hex(f.bytes));
    }
}

// Q8_1's float fields: d, and s = d times the sum of the stored codes.
TEST_F(Q32, Q8_1Fields) {
    // Here amax is 127, so the scale factor is 1 and 2.5 remains an exact tie. The reference codes
    // 127, 3, -1 sum to 129 and the activation codes 127, 2, -1 to 128, so the tie changes s as
    // well as the code.
    const std::vector<float> x = block_of({127, 2.5f, -1});
    struct Case {
        const char* what;
        ggml_from_float_t quantizer;
        int code1;
    };
    const Case cases[] = {
        {"reference: tie away from zero", quantize_row_q8_1_reference, 3},
        {"activation form: tie to even", quantize_row_q8_1, 2},
        {"scalar activation form", quantize_row_q8_1_scalar, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The block starts uninitialised, so a field that the quantizer failed to write would most
        // likely show up as a wrong value.
        block_q8_1 b;
        c.quantizer(x.data(), &b, 32);
        // The expectation is a single-precision product with the rounded reciprocal of 127. It
        // comes out as exactly 1, and the comparison allows no tolerance.
        EXPECT_EQ(b.d, 127.0f * 0.007874016f);
        EXPECT_EQ(b.qs[0], 127);
        EXPECT_EQ(b.qs[1], c.code1);
        EXPECT_EQ(b.qs[2], -1);
        // The codes are summed as integers, which is exact, so the multiplication by d is the only
        // place where s can round. Summing scaled floats instead could differ in the last bit.
        EXPECT_EQ(b.s, (float)(127 + c.code1 - 1) * b.d);
    }
}

// Two values of the largest magnitude and opposite signs: the earlier one
// sets the sign of d.
TEST_F(Q32, FirstLargestValueSetsTheSign) {
    // The step is the first extreme divided by -8 for Q4_0 and by -16 for Q5_0: -3 / -8 = 0.375
    // and -3 / -16 = 0.1875. These values are exact in half precision, so they can be compared
    // with ==. A search that let a later equal magnitude win would flip each sign.
    struct Case {
        ggml_type type;
        float first;
        float d;
    };
    const Case cases[] = {
        {GGML_TYPE_Q4_0, -3.0f, 0.375f},
        {GGML_TYPE_Q4_0, 3.0f, -0.375f},
        {GGML_TYPE_Q5_0, -3.0f, 0.1875f},
        {GGML_TYPE_Q5_0, 3.0f, -0.1875f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << ggml_type_name(c.type) << " first " << c.first);
        const std::vector<uint8_t> q =
            quantize(traits(c.type).from_float_reference, c.type, block_of({c.first, -c.first}));
        ggml_fp16_t d;
        // The step is the first field of both formats. It is copied out because the block is held
        // as plain bytes.
        memcpy(&d, q.data(), 2);
        EXPECT_EQ(ggml_fp16_to_fp32(d), c.d);
    }
}

TEST_F(Q32, DequantizedValues) {
    struct Case {
        const char* what;
        ggml_type type;
        std::vector<float> x;
        std::vector<float> expect; // first values; the rest as the last one given
    };
    const Case cases[] = {
        {"+4 first: d = -0.5, -4 gets 15 and comes back as -3.5",
         GGML_TYPE_Q4_0,
         block_of({4, -4}),
         {4.0f, -3.5f, 0.0f}},
        {"equal values come back as their half-precision minimum",
         GGML_TYPE_Q4_1,
         block_of({}, 0.3f),
         {ggml_fp16_to_fp32(ggml_fp32_to_fp16(0.3f))}},
        {"fifth bits restore codes 0 and 31",
         GGML_TYPE_Q5_0,
         block_of({4, -4}),
         {4.0f, -3.75f, 0.0f}},
        {"ramp is exact", GGML_TYPE_Q5_1, ramp(), {}},
        {"integers up to 127 are exact",
         GGML_TYPE_Q8_0,
         block_of({127, -5, 3}),
         {127.0f, -5.0f, 3.0f, 0.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> q = quantize(traits(c.type).from_float_reference, c.type, c.x);
        // The buffer holds exactly 32 floats, so a write outside the block lands in the guards
        // checked after the loop.
        GuardedBuffer out(32 * sizeof(float));
        traits(c.type).to_float(q.data(), reinterpret_cast<float*>(out.data()), 32);
        const float* y = reinterpret_cast<const float*>(out.data());
        for (int j = 0; j < 32; ++j) {
            // An empty list means the input itself is expected. Otherwise index j takes its own
            // entry, or the last one when the list is shorter: {4, -3.5, 0} expects 0 for values 2
            // .. 31.
            const float want = c.expect.empty()              ? c.x[j]
                               : (size_t)j < c.expect.size() ? c.expect[j]
                                                             : c.expect.back();
            // Equality also accepts -0.0 for 0, which matters because a zero code difference times
            // a negative d gives negative zero.
            EXPECT_EQ(y[j], want) << "value " << j;
        }
        EXPECT_TRUE(out.guards_intact());
    }
}

// Every value comes back within half a step (plus the half-precision rounding
// of d and m); in Q4_0 and Q5_0 the value at the opposite extreme of the first
// largest one may be clamped a full step.
TEST_F(Q32, RoundTripError) {
    // What the error bound needs to know about a format. A new row must match the format's layout,
    // since has_min makes the test read a second half-precision field at byte 2 of each block.
    struct Bound {
        ggml_type type;
        int levels;    // largest |code - offset|: scales d's half-precision error
        bool has_min;  // m stored in half precision
        int clamp_top; // codes above this scaled value clamp (0: none)
    };
    const Bound bounds[] = {
        {GGML_TYPE_Q4_0, 8, false, 8},   {GGML_TYPE_Q4_1, 15, true, 0},
        {GGML_TYPE_Q5_0, 16, false, 16}, {GGML_TYPE_Q5_1, 31, true, 0},
        {GGML_TYPE_Q8_0, 127, false, 0},
    };
    Rng rng(7);
    SCOPED_TRACE(rng.seed_text());
    const int n = 4096;
    for (const Bound& b : bounds) {
        SCOPED_TRACE(ggml_type_name(b.type));
        std::vector<float> x = rng.normal_vector(n, 0.5f, 2.0f);
        // The reference form is used because its output is what the other tests compare against.
        // The bound below is worked out from the bytes it stored, not from an ideal step.
        const std::vector<uint8_t> q = quantize(traits(b.type).from_float_reference, b.type, x);
        std::vector<float> y(n);
        traits(b.type).to_float(q.data(), y.data(), n);
        const size_t bs = ggml_type_size(b.type);
        for (int i = 0; i < n / 32; ++i) {
            ggml_fp16_t dh, mh = 0;
            memcpy(&dh, q.data() + i * bs, 2);
            if (b.has_min) memcpy(&mh, q.data() + i * bs + 2, 2);
            // The sign of d only tells which extreme came first, so the step is its magnitude. For
            // formats without a minimum mh stays 0 and the m term of the bound vanishes.
            const double step = std::fabs(ggml_fp16_to_fp32(dh));
            const double m = std::fabs(ggml_fp16_to_fp32(mh));
            float amax = 0, max = 0;
            for (int j = 0; j < 32; ++j) {
                // One assignment updates both variables: max keeps the sign and amax the
                // magnitude. The strict comparison keeps the earlier of two equal magnitudes, the
                // same choice that FirstLargestValueSetsTheSign demands of the quantizers.
                if (std::fabs(x[32 * i + j]) > amax) amax = std::fabs(max = x[32 * i + j]);
            }
            for (int j = 0; j < 32; ++j) {
                const float xv = x[32 * i + j];
                // A negative product means that xv lies on the side opposite the extreme, where
                // the top code is one short. For Q4_0 with amax 4 the limit is 4 * (1 - 0.5 / 8) =
                // 3.75, or 7.5 steps. From there on rounding would ask for code 16, which is
                // stored as 15, so -4 comes back a full step off.
                const bool clamped = b.clamp_top > 0 && xv * max < 0 &&
                                     std::fabs(xv) >= amax * (1.0 - 0.5 / b.clamp_top);
                // Rounding d to half precision has a relative error of up to 2^-11, and the code
                // distance multiplies it: at 127 levels that adds 127 / 2048, about 0.06 of a
                // step. The factor 1 + 2^-10 allows for measuring the step from the rounded d, m
                // adds its own rounding, and the last term covers the float arithmetic.
                const double bound =
                    step * ((clamped ? 1.0 : 0.5) + b.levels * 0x1p-11) * (1 + 0x1p-10) +
                    m * 0x1p-11 +
                    hostlm_test::sum_tolerance(std::fabs(xv) + b.levels * step, FLT_EPSILON);
                // The difference is taken in double, so the subtraction adds no single-precision
                // rounding to the error being measured.
                EXPECT_LE(std::fabs((double)y[32 * i + j] - xv), bound)
                    << "block " << i << " value " << j;
            }
        }
    }
}

// k <= 31 writes nothing; k = 40 writes one block and ignores the last 8 values.
TEST_F(Q32, WholeBlocksOnly) {
    // The 40 values leave 8 after the first block, enough to show whether a quantizer reads or
    // writes for a partial block.
    Rng rng(5);
    SCOPED_TRACE(rng.seed_text());
    const std::vector<float> x = rng.uniform_vector(40);
    for (ggml_type type : kTypes) {
        const ggml_type_traits_t t = traits(type);
        for (ggml_from_float_t f : {t.from_float, t.from_float_reference}) {
            SCOPED_TRACE(ggml_type_name(type));
            // With no room at all between the guards, even a single byte written for k = 31 is
            // noticed.
            GuardedBuffer none(0);
            f(x.data(), none.data(), 31);
            EXPECT_TRUE(none.guards_intact());
            GuardedBuffer one(t.type_size);
            f(x.data(), one.data(), 40);
            EXPECT_TRUE(one.guards_intact());
            // Quantizing exactly 32 values gives the block to compare with. Equal bytes show that
            // values 32 .. 39 had no influence on it, for instance on the search for the largest
            // magnitude.
            std::vector<uint8_t> exact(t.type_size);
            f(x.data(), exact.data(), 32);
            EXPECT_EQ(hex(one.data(), t.type_size), hex(exact.data(), t.type_size));
        }
        // Q8_1 has no dequantizer, so its row stops here.
        if (t.to_float) {
            std::vector<uint8_t> q(t.type_size);
            t.from_float_reference(x.data(), q.data(), 32);
            GuardedBuffer none(0);
            t.to_float(q.data(), reinterpret_cast<float*>(none.data()), 31);
            EXPECT_TRUE(none.guards_intact());
            GuardedBuffer one(32 * sizeof(float));
            // q holds one block only. A dequantizer that rounded 40 up to two blocks would read
            // past q and write into the guards of the output.
            t.to_float(q.data(), reinterpret_cast<float*>(one.data()), 40);
            EXPECT_TRUE(one.guards_intact());
        }
    }
}

// The activation quantizers give the reference codes except where x * id is
// exactly halfway between two integers.
TEST_F(Q32, ActivationQuantizersDifferOnlyOnTies) {
    // Runs both forms of Q8_0 and Q8_1 over the same 128 blocks and derives each activation code
    // from the reference code, replacing it only where the scaled value is a tie. A difference
    // anywhere else is a failure.
    Rng rng(11);
    SCOPED_TRACE(rng.seed_text());
    std::vector<float> x = rng.normal_vector(4096);
    // integers and halves with amax 127, so id = 1: every half is a tie
    for (int j = 0; j < 32; ++j) x[j] = j == 0 ? 127.0f : (float)(j * 4 - 64) + 0.5f;
    std::vector<block_q8_0> ref(128), act(128);
    quantize_row_q8_0_reference(x.data(), ref.data(), 4096);
    quantize_row_q8_0(x.data(), act.data(), 4096);
    std::vector<block_q8_1> ref1(128), act1(128);
    quantize_row_q8_1_reference(x.data(), ref1.data(), 4096);
    quantize_row_q8_1(x.data(), act1.data(), 4096);
    int ties = 0;
    for (int i = 0; i < 128; ++i) {
        EXPECT_EQ(ref[i].d, act[i].d);
        EXPECT_EQ(ref1[i].d, act1[i].d);
        float amax = 0;
        for (int j = 0; j < 32; ++j) amax = std::max(amax, std::fabs(x[32 * i + j]));
        // Scaling is repeated here in single precision, because whether a value is a tie depends
        // on the rounded product and not on the exact quotient.
        const float id = 127.0f / amax;
        int sum = 0;
        for (int j = 0; j < 32; ++j) {
            const float v = x[32 * i + j] * id;
            const bool tie = v - std::floor(v) == 0.5f;
            ties += tie;
            // In the default rounding mode nearbyint sends halves to the even neighbour. In block
            // 0 the value 4.5 becomes 4 where the reference stores 5, while -3.5 becomes -4 in
            // both.
            const int want = tie ? (int)std::nearbyint(v) : ref[i].qs[j];
            EXPECT_EQ(act[i].qs[j], want) << "block " << i << " value " << j;
            EXPECT_EQ(act1[i].qs[j], act[i].qs[j]);
            EXPECT_EQ(ref1[i].qs[j], ref[i].qs[j]);
            // The sum runs over the activation codes, since s has to match the codes stored beside
            // it. Using the reference sum would fail in a block where a tie rounded differently.
            sum += act1[i].qs[j];
        }
        EXPECT_EQ(act1[i].s, (float)sum * act1[i].d);
    }
    // Block 0 alone supplies 31 ties: each of its values but the leading 127 is a half. The check
    // keeps the tie branch from going unused if the data is changed.
    EXPECT_GE(ties, 31);
}

#if defined(HOSTLM_AVX2)
// Requires identical bytes from the scalar and AVX2 forms, so a result cannot depend on which one
// a build selects. The runs cover scales, lengths and alignments where vector code tends to part
// from a plain loop.
TEST_F(Q32, ActivationQuantizerFormsAgree) {
    struct Pair {
        ggml_type type;
        ggml_from_float_t scalar, avx2;
    };
    const Pair pairs[] = {
        {GGML_TYPE_Q8_0, quantize_row_q8_0_scalar, quantize_row_q8_0_avx2},
        {GGML_TYPE_Q8_1, quantize_row_q8_1_scalar, quantize_row_q8_1_avx2},
    };
    // `ties` replaces the random values altogether, so `scale` has no effect in that set.
    struct Data {
        const char* what;
        float scale;
        bool ties;
    };
    // The extreme sets also strain the stored step. In the huge set amax / 127 is far above 65504,
    // the largest finite half-precision value, and in the tiny set far below the smallest one, yet
    // both forms must still store the same bytes.
    const Data sets[] = {
        {"normal values", 1.0f, false},
        {"exact ties (id = 1)", 1.0f, true},
        {"tiny blocks: 127 / amax overflows to infinity", 1e-38f, false},
        {"huge values", 1e37f, false},
    };
    Rng rng(3);
    SCOPED_TRACE(rng.seed_text());
    for (const Pair& p : pairs) {
        for (const Data& d : sets) {
            // 31 gives no block at all, the next four are whole blocks, and 4104 is 128 blocks
            // with 8 values left over.
            for (int n : {31, 32, 64, 96, 4096, 4104}) {
                for (size_t mis : {0, 4, 12}) {
                    SCOPED_TRACE(testing::Message() << ggml_type_name(p.type) << ", " << d.what
                                                    << ", n " << n << ", misalign " << mis);
                    // an odd float offset moves the loads off 32-byte alignment too
                    const size_t off = mis ? 1 : 0;
                    // With an offset the first element is padding that is not passed on: the
                    // source starts at element 1, four bytes further.
                    std::vector<float> x(n + off);
                    for (int j = 0; j < n; ++j) {
                        // Each block of the tie set starts with 127, and the others stay within
                        // -126.5 .. 126.5, so amax is 127 and the scale factor exactly 1. A larger
                        // random value would change the factor and the halves would no longer be
                        // ties.
                        x[j + off] =
                            d.ties
                                ? (j % 32 == 0 ? 127.0f : (float)rng.uniform_int(-127, 126) + 0.5f)
                                : d.scale * rng.normal();
                    }
                    const float* src = x.data() + off;
                    // For n = 31 this is 0. Both hex strings are then empty and the guards do the
                    // checking.
                    const size_t bytes = ggml_type_size(p.type) * (n / 32);
                    GuardedBuffer a(bytes, mis), b(bytes, mis);
                    p.scalar(src, a.data(), n);
                    p.avx2(src, b.data(), n);
                    EXPECT_EQ(hex(a.data(), bytes), hex(b.data(), bytes));
                    EXPECT_TRUE(a.guards_intact() && b.guards_intact());
                }
            }
        }
    }
}
#endif

// The accumulation order, computed here from the stored codes: lane g of
// block i adds fp32(dx) * fp32(dy) times the exact sum of products 4g .. 4g+3
// in one fused multiply-add, the lanes end as (a0+a4 + a2+a6) + (a1+a5 + a3+a7),
// and the formats with a minimum add the fused chain of s * m. Block scales
// over many decades make any other order show in the result's bits.
float frame(int nb, const std::function<float(int)>& scale,
            const std::function<int(int, int)>& product,
            const std::function<float(int, float)>& min_step) {
    // Eight running sums stand for the eight float lanes of a 256-bit register. Scalar and vector
    // forms must both reproduce them, so changing the order in one form alone breaks the equality.
    float a[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    float sum_min = 0.0f;
    for (int i = 0; i < nb; ++i) {
        for (int g = 0; g < 8; ++g) {
            int p = 0;
            // The group sum is exact in an int and also as a float: the largest magnitude with
            // int8 weights is 4 * 128 * 127 = 65024, well within the 24 bits of a float's
            // significand.
            for (int l = 4 * g; l < 4 * g + 4; ++l) p += product(i, l);
            // std::fma rounds once. A separate multiplication and addition would round twice and
            // could change the last bit.
            a[g] = std::fma(scale(i), (float)p, a[g]);
        }
        // The callback receives the old sum and returns the new one. A format without a minimum
        // returns it unchanged, so sum_min stays 0.
        sum_min = min_step(i, sum_min);
    }
    // Float addition is not associative, so these brackets are part of the expected result. Adding
    // the lanes from left to right could give other bits.
    const float b0 = a[0] + a[4], b1 = a[1] + a[5], b2 = a[2] + a[6], b3 = a[3] + a[7];
    return ((b0 + b2) + (b1 + b3)) + sum_min;
}

// Fills blocks with random fields instead of quantizing data, computes the expected sum with
// frame() and demands the same bits from the scalar function and from the one without a suffix.
TEST_F(Q32, DotProductOrder) {
    Rng rng(17);
    SCOPED_TRACE(rng.seed_text());
    const int nb = 64;
    // Magnitudes run from 0.001 to 1000 with either sign, all within the normal half-precision
    // range. A product of two scales therefore spans about twelve decades.
    auto random_half = [&] {
        return ggml_fp32_to_fp16(std::pow(10.0f, rng.uniform(-3, 3)) *
                                 (rng.uniform_int(0, 1) ? 1 : -1));
    };
    // Comparing the raw bits is stricter than float equality, which would let 0 and -0 pass as the
    // same.
    auto bits = [](float f) {
        uint32_t u;
        memcpy(&u, &f, 4);
        return u;
    };

    // Q8_0 weights use the full int8 range (files may hold -128)
    std::vector<block_q8_0> w8(nb), a8(nb);
    for (int i = 0; i < nb; ++i) {
        w8[i].d = random_half();
        a8[i].d = random_half();
        for (int j = 0; j < 32; ++j) {
            w8[i].qs[j] = (int8_t)rng.uniform_int(-128, 127);
            // Activation codes stop at -127, because scaling by 127 / amax gives no value beyond
            // 127 in magnitude.
            a8[i].qs[j] = (int8_t)rng.uniform_int(-127, 127);
        }
    }
    const float want8 = frame(
        nb, [&](int i) { return ggml_fp16_to_fp32(w8[i].d) * ggml_fp16_to_fp32(a8[i].d); },
        [&](int i, int j) { return w8[i].qs[j] * a8[i].qs[j]; }, [](int, float s) { return s; });

    // Q4_1 weights against Q8_1 activations: the minimum's chain
    std::vector<block_q4_1> w4(nb);
    std::vector<block_q8_1> a1(nb);
    for (int i = 0; i < nb; ++i) {
        w4[i].d = random_half();
        w4[i].m = random_half();
        // One random byte supplies two independent 4-bit codes, so the full range 0 .. 15 occurs
        // in both halves.
        for (int j = 0; j < 16; ++j) w4[i].qs[j] = (uint8_t)rng.uniform_int(0, 255);
        a1[i].d = ggml_fp16_to_fp32(random_half());
        int sum = 0;
        // The assignment happens first and the stored code is what gets added, which keeps the sum
        // in step with the codes. The next line then builds s by the rule that Q8_1Fields checks.
        for (int j = 0; j < 32; ++j) sum += a1[i].qs[j] = (int8_t)rng.uniform_int(-127, 127);
        a1[i].s = (float)sum * a1[i].d;
    }
    const float want4 = frame(
        nb, [&](int i) { return ggml_fp16_to_fp32(w4[i].d) * a1[i].d; },
        [&](int i, int j) {
            // Byte j holds value j in its low half and value j + 16 in its high half, so value 20
            // is the upper four bits of byte 4.
            const int code = j < 16 ? w4[i].qs[j] & 15 : w4[i].qs[j - 16] >> 4;
            return code * a1[i].qs[j];
        },
        [&](int i, float s) { return std::fma(a1[i].s, ggml_fp16_to_fp32(w4[i].m), s); });

    for (ggml_vec_dot_t f : {ggml_vec_dot_q8_0_q8_0_scalar, ggml_vec_dot_q8_0_q8_0}) {
        float got = 0;
        f(32 * nb, &got, w8.data(), a8.data());
        EXPECT_EQ(bits(got), bits(want8)) << got << " vs " << want8;
    }
    for (ggml_vec_dot_t f : {ggml_vec_dot_q4_1_q8_1_scalar, ggml_vec_dot_q4_1_q8_1}) {
        float got = 0;
        f(32 * nb, &got, w4.data(), a1.data());
        EXPECT_EQ(bits(got), bits(want4)) << got << " vs " << want4;
    }
}

// ---------------------------------------------------------------------------
// Histogram quantizers

using HistQuantizer = size_t (*)(const float*, void*, int, int, int64_t*);

// Pairs a type with its counting quantizer, so that a loop can find the block size and the
// reference function through the type. Q8_1 has no entry because ggml_quantize_chunk does not
// convert to it.
struct HistFormat {
    ggml_type type;
    HistQuantizer quantize;
};
const HistFormat kHistFormats[] = {
    {GGML_TYPE_Q4_0, ggml_quantize_q4_0}, {GGML_TYPE_Q4_1, ggml_quantize_q4_1},
    {GGML_TYPE_Q5_0, ggml_quantize_q5_0}, {GGML_TYPE_Q5_1, ggml_quantize_q5_1},
    {GGML_TYPE_Q8_0, ggml_quantize_q8_0},
};

// Each case lists the counters that one block should raise, and its counts add up to 32. Q8_0
// needs division that truncates toward zero: -17 / 16 + 8 = 7 and -127 / 16 + 8 = 1, where a shift
// rounding downwards would give 6 and 0. The code 3 stored for 2.5 joins the 28 zeros in counter
// 8.
TEST_F(Q32, HistogramCounters) {
    struct Case {
        const char* what;
        HistQuantizer quantize;
        std::vector<float> x;
        std::vector<std::pair<int, int>> counts; // counter, added count
    };
    // Codes 0 .. 31 halved fall in pairs on the counters 0 .. 15, for example 6 and 7 on counter
    // 3.
    std::vector<std::pair<int, int>> two_each;
    for (int c = 0; c < 16; ++c) two_each.push_back({c, 2});
    const Case cases[] = {
        {"q4_0: the 4-bit code", ggml_quantize_q4_0, block_of({4, -4}), {{0, 1}, {15, 1}, {8, 30}}},
        {"q4_1: the 4-bit code",
         ggml_quantize_q4_1,
         block_of({0, 15}, 7.5f),
         {{0, 1}, {15, 1}, {7, 30}}},
        {"q5_0: the 5-bit code halved",
         ggml_quantize_q5_0,
         block_of({4, -4}),
         {{0, 1}, {15, 1}, {8, 30}}},
        {"q5_1: codes 0 .. 31 halved", ggml_quantize_q5_1, ramp(), two_each},
        {"q8_0: code / 16 + 8, truncating",
         ggml_quantize_q8_0,
         block_of({127, -127, 2.5f, -17}),
         {{15, 1}, {1, 1}, {7, 1}, {8, 29}}},
        {"q8_0: a zero block counts 32 into counter 8",
         ggml_quantize_q8_0,
         block_of({}),
         {{8, 32}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int64_t hist[16];
        for (int64_t& h : hist) h = 1000; // only ever added to
        std::vector<uint8_t> dst(64);
        c.quantize(c.x.data(), dst.data(), 32, 32, hist);
        int64_t want[16];
        for (int64_t& h : want) h = 1000;
        // The expectation starts from the same 1000 as hist, so a quantizer that clears or
        // overwrites a counter fails, even for counters the case does not list.
        for (const auto& [counter, count] : c.counts) want[counter] += count;
        for (int i = 0; i < 16; ++i) EXPECT_EQ(hist[i], want[i]) << "counter " << i;
    }
}

// The fourth argument is the row length. Each row is quantized separately and the blocks are
// packed one after another, so the reference function can rebuild the expected bytes row by row.
TEST_F(Q32, HistogramQuantizerRows) {
    Rng rng(21);
    SCOPED_TRACE(rng.seed_text());
    const std::vector<float> x = rng.normal_vector(128);
    for (const HistFormat& f : kHistFormats) {
        SCOPED_TRACE(ggml_type_name(f.type));
        const size_t bs = ggml_type_size(f.type);
        const ggml_from_float_t ref = traits(f.type).from_float_reference;
        int64_t hist[16] = {0};

        // rows of 64: the same blocks as one row of 128
        std::vector<uint8_t> rows(4 * bs), whole(4 * bs);
        EXPECT_EQ(f.quantize(x.data(), rows.data(), 128, 64, hist), 4 * bs);
        ref(x.data(), whole.data(), 128);
        EXPECT_EQ(hex(rows.data(), rows.size()), hex(whole.data(), whole.size()));
        int64_t total = 0;
        for (int64_t h : hist) total += h;
        // This total has to be checked before the next call, because that call adds to the same
        // counters.
        EXPECT_EQ(total, 128);

        // rows of 40: row b lands at block b / 32 and its last 8 values are dropped
        std::vector<uint8_t> r40(2 * bs), b0(bs), b1(bs);
        // 80 values make 80 / 32 = 2 blocks. The second row starts at value 40 but its block
        // follows directly at byte bs, so the source advances by 40 values while the output
        // advances by one block.
        EXPECT_EQ(f.quantize(x.data(), r40.data(), 80, 40, hist), 2 * bs);
        ref(x.data(), b0.data(), 32);
        ref(x.data() + 40, b1.data(), 32);
        EXPECT_EQ(hex(r40.data(), 2 * bs), hex(b0.data(), bs) + hex(b1.data(), bs));

        // the q8_0 counters never see counter 0 from quantizer output
        if (f.type == GGML_TYPE_Q8_0) {
            // Codes go down to -127, and -127 / 16 + 8 = 1. Only -128 would reach counter 0. The
            // counters here hold both calls above.
            EXPECT_EQ(hist[0], 0);
        }
    }
}

// Values that are not whole rows of k are refused by every model quantizer:
// result 0, dst and hist untouched. Rows are given for 32-value blocks and
// scaled to the k-quants' 256.
TEST_F(Q32, QuantizersRefuseValuesThatAreNotWholeRows) {
    using Quantize = size_t (*)(const float*, void*, int, int, int64_t*);
    // qk is the block length of the format, from which the loop derives the factor for n and k. A
    // wrong value would turn a refused shape into a valid one or the reverse.
    const struct {
        const char* name;
        Quantize    quantize;
        int         qk;
    } entries[] = {
        {"ggml_quantize_q4_0", ggml_quantize_q4_0, 32}, {"ggml_quantize_q4_1", ggml_quantize_q4_1, 32},
        {"ggml_quantize_q5_0", ggml_quantize_q5_0, 32}, {"ggml_quantize_q5_1", ggml_quantize_q5_1, 32},
        {"ggml_quantize_q8_0", ggml_quantize_q8_0, 32}, {"ggml_quantize_q2_K", ggml_quantize_q2_K, QK_K},
        {"ggml_quantize_q3_K", ggml_quantize_q3_K, QK_K}, {"ggml_quantize_q4_K", ggml_quantize_q4_K, QK_K},
        {"ggml_quantize_q5_K", ggml_quantize_q5_K, QK_K}, {"ggml_quantize_q6_K", ggml_quantize_q6_K, QK_K},
    };
    // The signs need a check of their own: -64 / -32 is 2 with remainder 0, so a remainder test
    // alone would accept it. A zero k has to be caught before any division by it.
    const struct {
        int         n, k;
        const char* what;
    } cases[] = {
        {64, 0, "k 0: the row loop never advanced"},
        {64, -32, "negative k: rows before src"},
        {-64, 32, "negative n: a byte count past any buffer"},
        {-64, -32, "both negative: a whole number of rows all the same"},
        {96, 64, "a last row of one block: was quantized short"},
        {48, 32, "a last row shorter than a block"},
        {32, 64, "less than one row"},
    };
    Rng rng(8);
    SCOPED_TRACE(rng.seed_text());
    for (const auto& e : entries) {
        for (const auto& c : cases) {
            // For the k-quants the factor is 256 / 32 = 8, so {48, 32} becomes 384 values in rows
            // of 256, again one and a half rows.
            const int scale = e.qk / 32, n = c.n * scale, k = c.k * scale;
            SCOPED_TRACE(testing::Message() << e.name << " n " << n << " k " << k << ": " << c.what);
            // exact size: a read past n trips ASan
            const std::vector<float> x = rng.normal_vector((size_t)std::max(n, 0));
            GuardedBuffer dst(4 * 210 * (size_t)scale);
            // A known fill makes a write inside the buffer visible, which the guards alone would
            // miss.
            memset(dst.data(), 0x5A, dst.size());
            int64_t hist[16] = {0};
            EXPECT_EQ(e.quantize(x.data(), dst.data(), n, k, hist), 0u);
            EXPECT_EQ(hex(dst.data(), dst.size()), repeat("5a", (int)dst.size())) << "nothing written";
            EXPECT_TRUE(dst.guards_intact());
            for (int64_t h : hist) EXPECT_EQ(h, 0);
        }
    }
    // the chunk entry takes its n values as one row: none, or a negative count
    for (int type : {(int)GGML_TYPE_F32, (int)GGML_TYPE_F16, (int)GGML_TYPE_Q4_0, (int)GGML_TYPE_Q8_0,
                     (int)GGML_TYPE_Q4_K}) {
        // -256 is a multiple of both block lengths, so it is the sign that has to be refused and
        // not a partial block. x holds one value, as nothing should be read.
        for (int n : {0, -256}) {
            SCOPED_TRACE(testing::Message() << ggml_type_name((ggml_type)type) << " n " << n);
            const float x[1] = {1.0f};
            GuardedBuffer dst(64);
            memset(dst.data(), 0x5A, dst.size());
            int64_t hist[16] = {0};
            EXPECT_EQ(ggml_quantize_chunk((ggml_type)type, x, dst.data(), 0, n, hist), 0u);
            EXPECT_EQ(hex(dst.data(), dst.size()), repeat("5a", (int)dst.size()));
            EXPECT_TRUE(dst.guards_intact());
            for (int64_t h : hist) EXPECT_EQ(h, 0);
        }
    }
}

// ---------------------------------------------------------------------------
// ggml_quantize_chunk

TEST_F(Q32, ChunkOfEachType) {
    // The chunk function takes the base of the whole tensor and of the whole output and applies
    // `start` to both. Passing pointers that were already advanced would apply the offset twice.
    Rng rng(13);
    SCOPED_TRACE(rng.seed_text());
    const std::vector<float> x = rng.normal_vector(128);
    for (const HistFormat& f : kHistFormats) {
        SCOPED_TRACE(ggml_type_name(f.type));
        const size_t bs = ggml_type_size(f.type);
        // elements 32 .. 95 of a 128-value tensor: blocks 1 and 2
        GuardedBuffer dst(4 * bs);
        memset(dst.data(), 0x5A, 4 * bs);
        int64_t hist[16] = {0};
        // The return value counts the bytes of this chunk only, 64 / 32 = 2 blocks, without the
        // skipped first block.
        EXPECT_EQ(ggml_quantize_chunk(f.type, x.data(), dst.data(), 32, 64, hist), 2 * bs);
        std::vector<uint8_t> want(2 * bs);
        traits(f.type).from_float_reference(x.data() + 32, want.data(), 64);
        EXPECT_EQ(hex(dst.data(), bs), repeat("5a", (int)bs)); // written from byte bs on
        EXPECT_EQ(hex(dst.data() + bs, 2 * bs), hex(want.data(), 2 * bs));
        EXPECT_EQ(hex(dst.data() + 3 * bs, bs), repeat("5a", (int)bs));
        EXPECT_TRUE(dst.guards_intact());
        int64_t total = 0;
        for (int64_t h : hist) total += h;
        // Only the 64 values of the chunk may be counted, not the 128 of the tensor.
        EXPECT_EQ(total, 64);
    }
}

// Plain types have no blocks, so a start of 3 is valid. The chunk covers 65504, the largest
// half-precision value, and 1e-8, which is too small for half precision and becomes 0, along with
// 2 and 7.
TEST_F(Q32, ChunkOfPlainTypes) {
    const std::vector<float> x = {0.5f, -1.0f, 3.0f, 65504.0f, 1e-8f, 2.0f, 7.0f, 9.0f};
    int64_t hist[16] = {0};

    GuardedBuffer f32(8 * sizeof(float));
    memset(f32.data(), 0, f32.size());
    EXPECT_EQ(ggml_quantize_chunk(GGML_TYPE_F32, x.data(), f32.data(), 3, 4, hist), 16u);
    const float* fo = reinterpret_cast<const float*>(f32.data());
    // Elements 2 and 7 border the chunk. Their source values 3 and 9 are not zero, so copying one
    // element too many on either side would show.
    EXPECT_EQ(fo[2], 0.0f);
    for (int i = 3; i < 7; ++i) EXPECT_EQ(fo[i], x[i]);
    EXPECT_EQ(fo[7], 0.0f);
    EXPECT_TRUE(f32.guards_intact());

    GuardedBuffer f16(8 * sizeof(ggml_fp16_t));
    memset(f16.data(), 0, f16.size());
    EXPECT_EQ(ggml_quantize_chunk(GGML_TYPE_F16, x.data(), f16.data(), 3, 4, hist), 8u);
    const ggml_fp16_t* ho = reinterpret_cast<const ggml_fp16_t*>(f16.data());
    // The offset counts elements, not bytes: for F16 the chunk begins at byte 6, where the F32 one
    // began at byte 12.
    EXPECT_EQ(ho[2], 0);
    for (int i = 3; i < 7; ++i) EXPECT_EQ(ho[i], ggml_fp32_to_fp16(x[i]));
    EXPECT_EQ(ho[7], 0);
    EXPECT_TRUE(f16.guards_intact());

    // Neither conversion has codes to count. One array serves both calls, so a count from either
    // would show here.
    for (int64_t h : hist) EXPECT_EQ(h, 0);
}

// The k-quant types: whole super-blocks from start / 256 on, hist untouched.
TEST_F(Q32, ChunkOfKQuantTypes) {
    // Four super-blocks are laid out and the middle two converted, so one filled super-block on
    // each side reveals output at a wrong offset or of a wrong length.
    Rng rng(19);
    SCOPED_TRACE(rng.seed_text());
    const std::vector<float> x = rng.normal_vector(4 * QK_K);
    for (ggml_type type :
         {GGML_TYPE_Q2_K, GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K}) {
        SCOPED_TRACE(ggml_type_name(type));
        const size_t bs = ggml_type_size(type);
        GuardedBuffer dst(4 * bs);
        memset(dst.data(), 0x5A, 4 * bs);
        int64_t hist[16] = {0};
        EXPECT_EQ(ggml_quantize_chunk(type, x.data(), dst.data(), QK_K, 2 * QK_K, hist), 2 * bs);
        std::vector<uint8_t> want(2 * bs);
        // The source offset is in values and the output offset in super-blocks: QK_K values into x
        // corresponds to bs bytes into dst.
        traits(type).from_float_reference(x.data() + QK_K, want.data(), 2 * QK_K);
        EXPECT_EQ(hex(dst.data(), bs), repeat("5a", (int)bs));
        EXPECT_EQ(hex(dst.data() + bs, 2 * bs), hex(want.data(), 2 * bs));
        EXPECT_EQ(hex(dst.data() + 3 * bs, bs), repeat("5a", (int)bs));
        EXPECT_TRUE(dst.guards_intact());
        for (int64_t h : hist) EXPECT_EQ(h, 0);
    }
}

// 512 values are whole blocks for lengths of 32 and 256 alike, so a result of 0 comes from the
// type and not from the count. The list is of int because two entries are bare numbers, and the
// trace prints the number instead of looking up a name.
TEST_F(Q32, ChunkOfTypesWithoutConverter) {
    const std::vector<float> x(512, 1.0f);
    for (int type : {4, 5, (int)GGML_TYPE_Q8_1, (int)GGML_TYPE_Q8_K, (int)GGML_TYPE_I8,
                     (int)GGML_TYPE_I16, (int)GGML_TYPE_I32}) {
        SCOPED_TRACE(type);
        GuardedBuffer dst(0);
        int64_t hist[16] = {0};
        EXPECT_EQ(ggml_quantize_chunk((ggml_type)type, x.data(), dst.data(), 0, 512, hist), 0u);
        EXPECT_TRUE(dst.guards_intact());
        for (int64_t h : hist) EXPECT_EQ(h, 0);
    }
}

using Q32DeathTest = Q32;

// GoogleTest runs suites whose names end in DeathTest before the others. EXPECT_DEATH runs the
// call in a child process and matches what it prints, so rewording one of the assertions means
// changing its string here too.
TEST_F(Q32DeathTest, ChunkStartOffABlock) {
    struct Case {
        ggml_type type;
        // For the k-quants 32 is chosen on purpose: it would pass a check against 32-value blocks,
        // and only a check against the super-block length of 256 stops it.
        int start; // a multiple of 16 or 32, not of the block length
        const char* condition;
    };
    const Case cases[] = {
        {GGML_TYPE_Q4_0, 16, "start % QK4_0 == 0"}, {GGML_TYPE_Q4_1, 16, "start % QK4_1 == 0"},
        {GGML_TYPE_Q5_0, 16, "start % QK5_0 == 0"}, {GGML_TYPE_Q5_1, 16, "start % QK5_1 == 0"},
        {GGML_TYPE_Q8_0, 16, "start % QK8_0 == 0"}, {GGML_TYPE_Q2_K, 32, "start % QK_K == 0"},
        {GGML_TYPE_Q3_K, 32, "start % QK_K == 0"},  {GGML_TYPE_Q4_K, 32, "start % QK_K == 0"},
        {GGML_TYPE_Q5_K, 32, "start % QK_K == 0"},  {GGML_TYPE_Q6_K, 32, "start % QK_K == 0"},
    };
    // The source covers start + 256 values for each case, so the start is the only argument at
    // odds with the block length.
    std::vector<float> x(512);
    std::vector<uint8_t> dst(1024);
    int64_t hist[16] = {0};
    for (const Case& c : cases) {
        SCOPED_TRACE(ggml_type_name(c.type));
        EXPECT_DEATH(ggml_quantize_chunk(c.type, x.data(), dst.data(), c.start, 256, hist),
                     assert_regex(c.condition));
    }
}

} // namespace
