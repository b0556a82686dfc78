// The five k-quant weight formats: byte fixtures, the layouts against
// decoders written from the byte tables, quantizer round trips, the histogram
// entries and the type-traits rows.
#include "test-k-support.h"

#include <cmath>

using hostlm_test::GuardedBuffer;
using hostlm_test::Rng;
using kq_test::Format;
using kq_test::KQuantTest;
using kq_test::formats;
using kq_test::hex;
using kq_test::repeat;

namespace {

// Quantizes whole super-blocks through the reference quantizer. The output starts as 0x5A, so a
// byte the quantizer leaves unwritten shows up against the fixtures instead of passing as zero.
// The division by QK_K comes first, so a partial super-block at the end gets no room.
std::vector<uint8_t> quantize(const Format& f, const std::vector<float>& x) {
    std::vector<uint8_t> out(x.size() / QK_K * f.block_bytes, 0x5A);
    f.quantize_reference(x.data(), out.data(), (int)x.size());
    return out;
}

// The inverse of quantize for whole blocks: the value count comes from the byte count, so 168
// bytes of Q2_K (84 per block) give 512 floats.
std::vector<float> dequantize(const Format& f, const std::vector<uint8_t>& q) {
    const int k = (int)(q.size() / f.block_bytes * QK_K);
    std::vector<float> y(k);
    f.dequantize(q.data(), y.data(), k);
    return y;
}

TEST_F(KQuantTest, FixturesOfEqualValues) {
    struct Case {
        ggml_type type;
        float value;
        std::string bytes;
        const char* what;
    };
    // The 16-bit floats are stored low byte first, so "442c" is 0x2c44. The Q3_K row decodes as
    // 2^-7 * -32 * -4 = 1, and the Q6_K row as 2^-12 * -128 * -32 = 1. In the 12 packed bytes of
    // Q4_K and Q5_K the scale codes fill the first four bytes and the low nibbles of the last
    // four; the min codes fill the middle four and the high nibbles. So scales of 63 read ff, 00,
    // 0f, and mins of 63 read 00, ff, f0.
    const Case cases[] = {
        {GGML_TYPE_Q2_K, -1.0f, repeat("f0", 16) + repeat("00", 64) + "0000" + "442c",
         "scale 0, min 1 per sub-block: min nibbles 15, dmin = fp16(1/15), codes 0"},
        {GGML_TYPE_Q3_K, 1.0f, repeat("00", 108) + "0020",
         "every sub-block the largest: scale code 0 (signed -32), d = 2^-7, codes -4"},
        {GGML_TYPE_Q4_K, 2.0f, "5618" "0000" "ffffffff" "00000000" "0f0f0f0f" + repeat("ff", 128),
         "min raised to 0, no candidate accepted: scale codes 63, min codes 0, codes 15"},
        {GGML_TYPE_Q5_K, 2.0f, "3214" "0000" "ffffffff" "00000000" "0f0f0f0f" + repeat("ff", 32) + repeat("ff", 128),
         "as Q4_K with codes 31: every fifth bit set"},
        {GGML_TYPE_Q4_K, -3.0f, "0000" "182a" "00000000" "ffffffff" "f0f0f0f0" + repeat("00", 128),
         "scale 0, min 3 per sub-block: min codes 63, dmin = fp16(3/63), codes 0"},
        {GGML_TYPE_Q5_K, -3.0f, "0000" "182a" "00000000" "ffffffff" "f0f0f0f0" + repeat("00", 160),
         "as Q4_K, fifth bits clear"},
        {GGML_TYPE_Q6_K, 1.0f, repeat("00", 192) + repeat("80", 16) + "000c",
         "scale -128 everywhere, d = 2^-12, codes 0 (signed -32)"},
        {GGML_TYPE_Q6_K, 1e-31f, repeat("00", 210), "every sub-block below 1e-30: all zero"},
    };
    for (const Case& c : cases) {
        const Format& f = kq_test::format(c.type);
        SCOPED_TRACE(std::string(f.name) + ": " + c.what);
        const std::vector<uint8_t> q = quantize(f, std::vector<float>(QK_K, c.value));
        // Compared as hex text, so a failure prints the whole block and the differing byte can be
        // found by its offset.
        EXPECT_EQ(hex(q.data(), q.size()), c.bytes);
    }
    for (const Format& f : formats()) {
        SCOPED_TRACE(std::string(f.name) + ": zeros give an all-zero block");
        // Negative zero compares equal to zero but has its sign bit set; the byte check shows that
        // this bit does not reach the block.
        for (float z : {0.0f, -0.0f}) {
            const std::vector<uint8_t> q = quantize(f, std::vector<float>(QK_K, z));
            EXPECT_EQ(hex(q.data(), q.size()), repeat("00", (int)f.block_bytes));
            for (float v : dequantize(f, q)) EXPECT_EQ(v, 0.0f);
        }
    }
}

TEST_F(KQuantTest, FixtureOfMixedSubBlocks) {
    // One super-block with sub-blocks of differing scale, some shifted above
    // zero and one all zero; the inputs are exact binary fractions so the
    // row is the same everywhere. A Q3_K sub-block still changes in its fifth
    // refinement pass. The bytes were checked against a separate model of
    // the quantizers written with exact fused operations.
    std::vector<float> x(QK_K);
    // The hash uses unsigned 32-bit arithmetic, which wraps by definition, so the row does not
    // depend on the platform or on a library's random generator. Changing any constant here
    // invalidates all the byte strings below.
    for (uint32_t i = 0; i < QK_K; ++i) {
        uint32_t h = i * 2654435761u + 56u;
        h ^= h >> 13;
        h *= 0x5bd1e995u;
        h ^= h >> 15;
        const int s = (int)i / 16;
        // h % 2001 - 1000 lies in -1000..1000, so v starts within about 3.9 of zero in steps of
        // 1/256.
        float v = (float)((int)(h % 2001) - 1000) / 256.0f;
        // The factor runs through 1/4, 1/2, 1, 2 and 4 as s goes up. The finest step becomes
        // 1/1024 and the largest magnitude stays below 18, so each value fits a float's 24 bits
        // without rounding.
        v *= std::ldexp(1.0f, s % 5 - 2);
        // Sub-blocks 1, 4, 7, 10 and 13 of 16 values are shifted; number 5 is cleared after that.
        // For the formats with 32-value sub-blocks, the cleared values are the upper half of
        // sub-block 2.
        if (s % 3 == 1) v += 1.5f;
        if (s == 5) v = 0.0f;
        x[i] = v;
    }
    struct Case {
        ggml_type type;
        const char* bytes;
    };
    // Each string is one complete block: 84, 110, 144, 176 and 210 bytes in this order. A change
    // in any quantizer's search or rounding that moves a single code shows here, even where the
    // decoded error would hardly change.
    const Case cases[] = {
        {GGML_TYPE_Q2_K,
         "11024454dd00220388de01224379ff11d3f2b3f50aa947b377f8915b8dd88ba14c8e4e0c0a04cfc38402498d848c098e"
         "8ebf3cadfe9f2ae768ce94a8cedc08e5a7c8556a2f68498f2c3d80ecb5b89955b938e83a"},
        {GGML_TYPE_Q3_K,
         "94d040c1de975cd04a9385ce97870ed52150f0898abbd042939a701033105af01445d019f5c17ca05017c524ff5b3082"
         "c889c5400044040c444dcf8a494703895677b413e67b498fca867c9991d18dcc902bc4abf59239b5f3c46f22c84b5d69"
         "31854a38a7d003185eba29aa26b1"},
        {GGML_TYPE_Q4_K,
         "44280d34c81474cdc3126fc57d798eff263515428582561675913296c1a07622c3accde27e62cf0e522d97b741d575bb"
         "747f4d7c0148216c2e7e46234175306767a767172707f7d7c71777a7d7b73797c9dad3e6c9bbb88aa5c983a4e8e49487"
         "6e914798bc7395adc1b702c236a07426a3b93987e89506d646c2b5c7d3f422f68c82767a797d8080787e828b8f8f8383"},
        {GGML_TYPE_Q5_K,
         "1e24e533c81375cec31470c6ab789effb0f464a4f2b630b426b6a0a2b2a222a0d2ab037273402bb9686182eac8eaa20b"
         "6c894ba44924dd4d0b41755db2701c53b678baf50cd3bf0db45b4d9fa2da1ba7e9ef9bf9029043c85dec9d6781eb70ce"
         "de5ede2e5e2eeebe7e3eee4e9e7e7e3ec3f6e7fdc4a791367ac43788f1f9593fdf439f42abf64b8cc39f05b56d60095d"
         "5772520fd22a0cbd8c956a8fb7e835ed0904fcf4f3faf000f1fe05070f0f07f6"},
        {GGML_TYPE_Q6_K,
         "a5128ac761c740e0596325d3706b94fb000a07010503010402070705040b0a0b476a6011996487d06f3b784ccb62d1d3"
         "7cd47b6120750b4e995559e06da8fffe6e5b5187424ff61bdd03518578b7072fa0f9103b58926966882fe5f4040facc5"
         "c803b320c76b0d861058e72f72f174e6217259d1d5cc203980d6ee12711cfb6220014006f95ab400840b62a87f2f7812"
         "42044082888a000c0a8c45050a01450082f330a1f39312e754c394e0c2c004e54827ea95d087b670d3c12f034e4326ae"
         "081ce12a7a00102bc079140fe2498007da9b"},
    };
    for (const Case& c : cases) {
        const Format& f = kq_test::format(c.type);
        SCOPED_TRACE(f.name);
        const std::vector<uint8_t> q = quantize(f, x);
        EXPECT_EQ(hex(q.data(), q.size()), c.bytes);
    }
}

TEST_F(KQuantTest, FixturesDequantize) {
    // the constant blocks above reconstruct as their Parts say
    const float q2 = dequantize(kq_test::format(GGML_TYPE_Q2_K),
                                quantize(kq_test::format(GGML_TYPE_Q2_K), std::vector<float>(QK_K, -1.0f)))[17];
    // With scale 0 the codes add nothing and only the subtracted min is left: 15 * 0.06665 =
    // 0.99976, so the result is close to -1 but not equal to it. The expected value is therefore
    // built from the stored half float.
    EXPECT_EQ(q2, -15.0f * ggml_fp16_to_fp32(0x2c44));
    const float q4 = dequantize(kq_test::format(GGML_TYPE_Q4_K),
                                quantize(kq_test::format(GGML_TYPE_Q4_K), std::vector<float>(QK_K, 2.0f)))[200];
    // Exact equality holds whichever order the decoder multiplies in: 11 significant bits of the
    // half float, 6 of the scale code and 4 of the value code make at most 21, which a float
    // holds. The product is about 2.0007.
    EXPECT_EQ(q4, 15.0f * 63.0f * ggml_fp16_to_fp32(0x1856));
    const float q4m = dequantize(kq_test::format(GGML_TYPE_Q4_K),
                                 quantize(kq_test::format(GGML_TYPE_Q4_K), std::vector<float>(QK_K, -3.0f)))[5];
    EXPECT_EQ(q4m, -63.0f * ggml_fp16_to_fp32(0x2a18));
    // The half float for 3/63 is off by at most one part in 2048, or about 1.5e-3 on a value of 3;
    // the bound is twice that.
    EXPECT_NEAR(q4m, -3.0f, 3e-3f);
}

TEST_F(KQuantTest, SingleCodePositions) {
    // hand-built blocks with one non-zero value at a position named in the
    // layout tables; every other value decodes to 0
    struct Run {
        // A run sets count bytes, starting at offset from the beginning of the block, to value.
        int offset, count;
        uint8_t value;
    };
    struct Case {
        ggml_type type;
        std::vector<Run> runs; // every other byte is 0
        int index;
        float value;
        const char* what;
    };
    // The byte 0x3c is the upper half of 0x3c00, a half float of 1, so each expected value is just
    // scale times code. Value 200 in Q2_K is 128 + 2 * 32 + 8: byte 32 + 8 of the codes, shifted
    // by 2 * 2 bits. In the Q6_K row, nibble 15 and upper bits 3 give 63, less 32 is 31, while the
    // fill 0xaa gives the others 32, which is 0.
    const Case cases[] = {
        {GGML_TYPE_Q2_K, {{81, 1, 0x3c}, {12, 1, 0x01}, {16 + 40, 1, 0x30}}, 200, 3.0f,
         "value 200 (h 1, k 2, l 8): bits 4-5 of qs[40], sub-block 12"},
        {GGML_TYPE_Q3_K, {{0, 32, 0xff}, {109, 1, 0x3c}, {96 + 4, 1, 0x10}, {96 + 8, 1, 0x80}, {32 + 40, 1, 0x30}},
         200, 3.0f,
         "value 200: bits 4-5 of qs[40]; scale code 33 of sub-block 12 from the high nibble of byte 4 "
         "and bits 6-7 of byte 8; high bits all set so every other code is 0"},
        {GGML_TYPE_Q4_K, {{1, 1, 0x3c}, {4 + 11, 1, 0x01}, {16 + 101, 1, 0xf0}}, 229, 15.0f,
         "value 229: high nibble of qs[101], scale of sub-block 7 in bits 0-3 of byte 11"},
        {GGML_TYPE_Q4_K, {{1, 1, 0x3c}, {4 + 3, 1, 0x40}, {16 + 96, 1, 0x10}}, 224, 16.0f,
         "value 224: high nibble of qs[96]; scale 16 of sub-block 7 from bits 6-7 of byte 3"},
        {GGML_TYPE_Q5_K, {{1, 1, 0x3c}, {4 + 11, 1, 0x01}, {16 + 5, 1, 0x80}, {48 + 101, 1, 0xf0}}, 229, 31.0f,
         "value 229: high nibble of qs[101] and bit 7 of qh[5]"},
        {GGML_TYPE_Q5_K, {{1, 1, 0x3c}, {4 + 0, 1, 0x01}, {16 + 31, 1, 0x01}}, 31, 16.0f,
         "value 31: bit 0 of qh[31] is its fifth bit"},
        {GGML_TYPE_Q6_K, {{128, 64, 0xaa}, {192, 16, 0x01}, {209, 1, 0x3c}, {72, 1, 0xf0}, {128 + 40, 1, 0xba}},
         200, 31.0f,
         "value 200 (h 1, g 2, l 8): high nibble of ql[72], bits 4-5 of qh[40]; every other code 32"},
    };
    for (const Case& c : cases) {
        const Format& f = kq_test::format(c.type);
        SCOPED_TRACE(std::string(f.name) + ": " + c.what);
        std::vector<uint8_t> q(f.block_bytes, 0);
        // Runs are applied in order and a later one overwrites an earlier one. The Q6_K case needs
        // this: 0xaa first fills all the upper bits, then 0xba replaces the byte that holds value
        // 200.
        for (const Run& r : c.runs) std::fill(q.begin() + r.offset, q.begin() + r.offset + r.count, r.value);
        const std::vector<float> y = dequantize(f, q);
        for (int i = 0; i < QK_K; ++i) {
            const float want = i == c.index ? c.value : 0.0f;
            ASSERT_EQ(y[i], want) << "value " << i;
            // The test's own decoder is held to the same hand-made blocks, since later tests use
            // it as their measure.
            ASSERT_EQ(kq_test::decode_value(c.type, q.data(), i).value, want) << "value " << i;
        }
    }
}

// ---------------------------------------------------------------------------

TEST_F(KQuantTest, DequantizeMatchesLayoutDecoder) {
    Rng rng(21);
    SCOPED_TRACE(rng.seed_text());
    for (const Format& f : formats()) {
        SCOPED_TRACE(f.name);
        const int nb = 5;
        std::vector<uint8_t> q;
        for (int b = 0; b < nb; ++b) {
            const std::vector<uint8_t> blk = kq_test::random_block(f, rng);
            q.insert(q.end(), blk.begin(), blk.end());
        }
        // the row functions go through the type-traits row too
        const ggml_type_traits_t t = ggml_internal_get_type_traits(f.type);
        // The offset of 4 gives the output no more than a float's own alignment, so a decoder that
        // needs aligned vector stores would fail here.
        GuardedBuffer out(nb * QK_K * sizeof(float), 4);
        // The count is 1380, but q holds five blocks and out has room for 1280 floats. Rounding
        // the count up would read past the input and write into the guard.
        t.to_float(q.data(), (float*)out.data(), nb * QK_K + 100); // trailing part ignored
        ASSERT_TRUE(out.guards_intact());
        const float* y = (const float*)out.data();
        for (int b = 0; b < nb; ++b) {
            for (int i = 0; i < QK_K; ++i) {
                ASSERT_EQ(y[b * QK_K + i], kq_test::decode_value(f.type, q.data() + b * f.block_bytes, i).value)
                    << "super-block " << b << " value " << i;
            }
        }
        // A count of 255 is less than one super-block, so nothing may be written, and the buffer
        // has no room for even one float.
        GuardedBuffer none(0);
        f.dequantize(q.data(), (float*)none.data(), QK_K - 1);
        EXPECT_TRUE(none.guards_intact());
    }
}

TEST_F(KQuantTest, QuantizedValuesAreNearest) {
    // Against the stored units every value in its sub-block's range is within
    // half a step: a misplaced code or scale shows up as whole steps.
    Rng rng(22);
    SCOPED_TRACE(rng.seed_text());
    const int nb = 8;
    std::vector<float> x(nb * QK_K);
    for (int i = 0; i < nb * QK_K; ++i) {
        const int b = i / QK_K;
        // The spread grows from 1 in block 0 to 8 in block 7, and blocks 1, 4 and 7 are shifted by
        // 2, 8 and 14. This exercises both the formats that store a min and those whose codes are
        // symmetric about zero.
        x[i] = rng.normal() * (b + 1) + (b % 3 == 1 ? 2.0f * b : 0.0f); // some shifted blocks
    }
    // These are values 64 to 79 of block 3: a whole sub-block where sub-blocks have 16 values, and
    // half of one for Q4_K and Q5_K, where they have 32.
    for (int i = 0; i < 16; ++i) x[3 * QK_K + 64 + i] = 0.0f; // a zero sub-block
    for (const Format& f : formats()) {
        SCOPED_TRACE(f.name);
        const std::vector<uint8_t> q = quantize(f, x);
        const std::vector<float> y = dequantize(f, q);
        int checked = 0;
        for (int i = 0; i < nb * QK_K; ++i) {
            const kq_test::ValueInfo v = kq_test::decode_value(f.type, q.data() + i / QK_K * f.block_bytes, i % QK_K);
            ASSERT_EQ(y[i], v.value);
            // lo and hi bound what the sub-block's stored scale and min can express. Beyond them
            // the nearest code may be more than half a step away, so the bound below does not
            // apply.
            if (x[i] < v.lo || x[i] > v.hi) continue; // clamped to the code range
            ++checked;
            // The limit is half a step, widened by one part in 10000 of it and one part in a
            // million of the input, to leave room for float rounding where a value falls midway
            // between two codes.
            ASSERT_LE(std::fabs(y[i] - x[i]), 0.5f * v.unit * (1.0f + 1e-4f) + 1e-6f * std::fabs(x[i]))
                << "value " << i << " of " << x[i];
        }
        // Without this count the test would pass if bad scales put nearly every value out of
        // range; more than 1024 of the 2048 must have been checked.
        EXPECT_GT(checked, nb * QK_K / 2);
    }
}

TEST_F(KQuantTest, RowQuantizersMatchReference) {
    Rng rng(23);
    SCOPED_TRACE(rng.seed_text());
    const std::vector<float> x = rng.normal_vector(4 * QK_K, 0.0f, 0.3f);
    for (const Format& f : formats()) {
        SCOPED_TRACE(f.name);
        const std::vector<uint8_t> want = quantize(f, x);
        const ggml_type_traits_t t = ggml_internal_get_type_traits(f.type);
        // The public row function and both slots of the type table must give the same bytes as the
        // reference.
        for (ggml_from_float_t fn : {f.quantize_row, t.from_float, t.from_float_reference}) {
            // This fill differs from the 0x5A that quantize starts with, so a byte that neither
            // call writes makes the comparison fail.
            std::vector<uint8_t> got(want.size(), 0xA5);
            fn(x.data(), got.data(), (int)x.size());
            EXPECT_EQ(got, want);
        }
    }
}

TEST_F(KQuantTest, WholeSuperBlocksOnly) {
    Rng rng(24);
    SCOPED_TRACE(rng.seed_text());
    const std::vector<float> x = rng.normal_vector(2 * QK_K);
    for (const Format& f : formats()) {
        SCOPED_TRACE(f.name);
        GuardedBuffer none(0);
        f.quantize_reference(x.data(), none.data(), QK_K - 1); // k = 255 writes nothing
        EXPECT_TRUE(none.guards_intact());
        GuardedBuffer one(f.block_bytes, 2);
        // The buffer holds exactly one block, so a count rounded up to 512 would run into the
        // guard, and would also read past what the count allows.
        f.quantize_reference(x.data(), one.data(), 300); // one block, 44 values ignored
        EXPECT_TRUE(one.guards_intact());
        const std::vector<uint8_t> want = quantize(f, std::vector<float>(x.begin(), x.begin() + QK_K));
        EXPECT_EQ(memcmp(one.data(), want.data(), f.block_bytes), 0);
    }
}

TEST_F(KQuantTest, QualityOrder) {
    // RMSE over seeded Gaussian rows falls with every added bit
    Rng rng(25);
    SCOPED_TRACE(rng.seed_text());
    const std::vector<float> x = rng.normal_vector(16 * 4096);
    double prev = INFINITY;
    // The comparison with prev needs formats() to list the types from the fewest bits to the most:
    // 84 bytes for 256 values are 2.625 bits each, 210 bytes are 6.5625. INFINITY lets the first
    // format pass, and a NaN error fails both checks.
    for (const Format& f : formats()) {
        const std::vector<float> y = dequantize(f, quantize(f, x));
        double se = 0.0;
        for (size_t i = 0; i < x.size(); ++i) se += ((double)y[i] - x[i]) * ((double)y[i] - x[i]);
        const double rmse = std::sqrt(se / x.size());
        EXPECT_LT(rmse, prev) << f.name;
        EXPECT_LT(rmse, 0.5) << f.name;
        prev = rmse;
    }
}

// ---------------------------------------------------------------------------
// Sub-block rules of single formats

// Codes of sub-block sb (16 values) read back from the block bytes.
std::vector<int> codes16(ggml_type type, const uint8_t* b, int sb) {
    std::vector<int> c;
    for (int i = 16 * sb; i < 16 * sb + 16; ++i) {
        // A super-block is two halves of 128 values, each half four groups of 32. Values at the
        // same place l in the four groups share one byte, and the group g selects the bit pair:
        // value 200 has h 1, g 2, l 8.
        const int h = i / 128, g = (i % 128) / 32, l = i % 32;
        switch (type) {
            case GGML_TYPE_Q2_K: c.push_back((b[16 + 32 * h + l] >> (2 * g)) & 3); break;
            case GGML_TYPE_Q3_K:
                // The low two bits are packed as in Q2_K, behind the 32 bytes of high bits. There,
                // byte i % 32 holds the third bit of eight values 32 apart, so value 200 has its
                // third bit in bit 6 of byte 8.
                c.push_back(((b[32 + 32 * h + l] >> (2 * g)) & 3) | (((b[i % 32] >> (i / 32)) & 1) << 2));
                break;
            // -1 is outside every code range, so a type without a case here cannot match an
            // expected code by chance.
            default: c.push_back(-1);
        }
    }
    return c;
}

TEST_F(KQuantTest, Q2KSubBlockWithZeroScaleKeepsItsFit) {
    // sub-block 0 spans 0.01 while the others span 10: its scale code rounds
    // to 0, and it keeps the codes of its own fit
    Rng rng(26);
    SCOPED_TRACE(rng.seed_text());
    std::vector<float> x = rng.uniform_vector(QK_K, 0.0f, 10.0f);
    // The scale of this sub-block is roughly a thousandth of the largest one, and the scale codes
    // have only 15 steps, so it rounds to 0.
    for (int i = 0; i < 16; ++i) x[i] = i % 2 ? 0.01f : 0.0f;
    const std::vector<uint8_t> q = quantize(kq_test::format(GGML_TYPE_Q2_K), x);
    // The low nibble is the scale code and the high nibble the min code. With scale 0 the codes
    // have no effect on the decoded values, so the test has to read them from the block's bytes.
    ASSERT_EQ(q[0] & 0xF, 0);
    float w[16], min;
    uint8_t L[16];
    for (int i = 0; i < 16; ++i) w[i] = std::fabs(x[i]);
    // The same fit is run here on its own. Its weights, limits and error measure have to be those
    // the Q2_K quantizer uses, or the codes may differ; a change there must be repeated here.
    fit_scale_min(16, 3, x.data(), w, 2.5f, 15, KQ_ERROR_ABSOLUTE, L, &min);
    const std::vector<int> got = codes16(GGML_TYPE_Q2_K, q.data(), 0);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i], L[i]) << i;
    // 0.01 is the largest value of the sub-block and takes the top code, which shows that the
    // codes were not cleared along with the scale.
    EXPECT_EQ(L[1], 3);
}

TEST_F(KQuantTest, Q4KSubBlockWithZeroScaleKeepsItsFit) {
    Rng rng(27);
    SCOPED_TRACE(rng.seed_text());
    std::vector<float> x = rng.uniform_vector(QK_K, 0.0f, 10.0f);
    for (int i = 0; i < 32; ++i) x[32 + i] = i % 2 ? 0.01f : 0.0f; // sub-block 1
    const std::vector<uint8_t> q = quantize(kq_test::format(GGML_TYPE_Q4_K), x);
    uint8_t sc, m;
    // The packed scales and mins follow the two half floats, hence the offset of 4.
    unpack_scale_min(1, q.data() + 4, &sc, &m);
    ASSERT_EQ(sc, 0);
    float w[32], min, sum2 = 0.0f;
    uint8_t L[32];
    for (int i = 0; i < 32; ++i) sum2 += x[32 + i] * x[32 + i];
    // 0.03125 is 1/32, so the weight is the root mean square of the sub-block plus the value's own
    // magnitude. Unlike in the Q2_K test, zeros still count: they weigh about 0.007 and the others
    // about 0.017.
    for (int i = 0; i < 32; ++i) w[i] = std::sqrt(sum2 * 0.03125f) + std::fabs(x[32 + i]);
    fit_scale_min(32, 15, x.data() + 32, w, 14.0f, 20, KQ_ERROR_SQUARED, L, &min);
    // Values 32 to 63 share bytes with values 0 to 31, which take the low nibbles.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(q[16 + 32 * 0 + i] >> 4, L[i]) << i; // high nibbles of run 0
    EXPECT_GT(L[1], 0);
}

TEST_F(KQuantTest, Q3KScaleCodes) {
    Rng rng(28);
    SCOPED_TRACE(rng.seed_text());
    std::vector<float> x = rng.normal_vector(QK_K);
    for (int i = 0; i < 16; ++i) x[48 + i] = 0.0f;          // sub-block 3 all zero
    for (int i = 0; i < 16; ++i) x[160 + i] *= 10.0f;       // sub-block 10 the largest
    const std::vector<uint8_t> q = quantize(kq_test::format(GGML_TYPE_Q3_K), x);
    // Puts together the 6-bit scale code of sub-block j, which is stored with 32 added. For j = 10
    // the low four bits are the high nibble of byte 2 and the upper two are bits 4-5 of byte 10.
    auto code = [&](int j) {
        const int lo = j < 8 ? (q[96 + j] & 15) : (q[96 + j - 8] >> 4);
        return lo | (((q[96 + 8 + j % 4] >> (2 * (j / 4))) & 3) << 4);
    };
    EXPECT_EQ(code(3), 32);  // signed scale 0
    EXPECT_EQ(code(10), 0);  // signed scale -32
    // d has the opposite sign of the largest sub-block's scale, so that
    // d * -32 reproduces it; its values come back with their signs
    const std::vector<float> y = dequantize(kq_test::format(GGML_TYPE_Q3_K), q);
    for (int i = 48; i < 64; ++i) EXPECT_EQ(y[i], 0.0f);
    // A positive sum shows that the signs survived. If d had the wrong sign, the whole sub-block
    // would come back negated and the sum would be below zero.
    double dot = 0.0;
    for (int i = 160; i < 176; ++i) dot += (double)x[i] * y[i];
    EXPECT_GT(dot, 0.0);
}

TEST_F(KQuantTest, Q6KScaleCodes) {
    Rng rng(29);
    SCOPED_TRACE(rng.seed_text());
    std::vector<float> x = rng.normal_vector(QK_K);
    for (int i = 0; i < 16; ++i) x[112 + i] = 0.0f;    // sub-block 7 all zero
    for (int i = 0; i < 16; ++i) x[208 + i] *= 10.0f;  // sub-block 13 the largest
    const std::vector<uint8_t> q = quantize(kq_test::format(GGML_TYPE_Q6_K), x);
    // The Q6_K scales are plain signed bytes after the 192 bytes of codes, one for each 16 values,
    // so no offset is removed as it is for Q3_K.
    EXPECT_EQ((int8_t)q[192 + 7], 0);
    EXPECT_EQ((int8_t)q[192 + 13], -128);
    // These values lie in group 3 of the first half, at places 16 to 31: the high nibbles of
    // ql[48..63] and bits 6-7 of qh[16..31]. A stored 0 means -32, so it is the zero scale that
    // makes the values decode to 0.
    for (int i = 112; i < 128; ++i) { // stored codes 0
        EXPECT_EQ(q[64 * 0 + 32 + (i - 96)] >> 4, 0);
        EXPECT_EQ((q[128 + (i - 96)] >> 6) & 3, 0);
    }
    const std::vector<float> y = dequantize(kq_test::format(GGML_TYPE_Q6_K), q);
    for (int i = 112; i < 128; ++i) EXPECT_EQ(y[i], 0.0f);
}

// ---------------------------------------------------------------------------

TEST_F(KQuantTest, HistogramEntries) {
    Rng rng(30);
    SCOPED_TRACE(rng.seed_text());
    const std::vector<float> x = rng.normal_vector(4 * QK_K);
    for (const Format& f : formats()) {
        SCOPED_TRACE(f.name);
        int64_t hist[16];
        // Distinct starting values that are not zero reveal a histogram that is cleared as well as
        // one that is added to.
        for (int i = 0; i < 16; ++i) hist[i] = 1000 + i;
        struct Case {
            int n, k;
            const char* what;
        };
        const Case cases[] = {
            {3 * QK_K, QK_K, "three rows of one block each"},
            {2 * QK_K, QK_K, "two rows"},
            {4 * QK_K, 2 * QK_K, "two rows of two blocks"},
            {0, QK_K, "nothing"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // Sized to exactly the blocks expected, so a row written too far hits the guard; for n
            // = 0 it has no bytes at all.
            GuardedBuffer out(c.n / QK_K * f.block_bytes);
            EXPECT_EQ(f.quantize_hist(x.data(), out.data(), c.n, c.k, hist), c.n / QK_K * f.block_bytes);
            ASSERT_TRUE(out.guards_intact());
            for (int r = 0; r < c.n / c.k; ++r) {
                // Each row must come out as if quantized alone, at a distance of whole rows: with
                // two blocks per row, row 1 starts at block 2.
                const std::vector<uint8_t> want =
                    quantize(f, std::vector<float>(x.begin() + r * c.k, x.begin() + (r + 1) * c.k));
                EXPECT_EQ(memcmp(out.data() + r * want.size(), want.data(), want.size()), 0) << "row " << r;
            }
        }
        for (int i = 0; i < 16; ++i) EXPECT_EQ(hist[i], 1000 + i); // not touched
    }
    // the figures the Parts give
    std::vector<uint8_t> dst(3 * 210);
    // Written as plain numbers so that they also check block_bytes: 3 * 84 = 252, 2 * 110 = 220, 2
    // * 144 = 288 and 2 * 210 = 420. A null histogram is accepted, as the counts are not kept.
    EXPECT_EQ(ggml_quantize_q2_K(x.data(), dst.data(), 768, 256, nullptr), 252u);
    EXPECT_EQ(ggml_quantize_q3_K(x.data(), dst.data(), 512, 256, nullptr), 220u);
    EXPECT_EQ(ggml_quantize_q4_K(x.data(), dst.data(), 512, 256, nullptr), 288u);
    EXPECT_EQ(ggml_quantize_q6_K(x.data(), dst.data(), 512, 256, nullptr), 420u);
}

// The typed dequantizers and reference quantizers sit in their slots through
// adapters; that they convert as the typed functions do is the type table
// test's (TypeTraits.TypedRowFunctionsInTheirSlots).
TEST_F(KQuantTest, TypeTraitsRows) {
    struct Row {
        ggml_type type;
        bool readable; // has to_float and from_float_reference
        ggml_from_float_t from_float;
        ggml_vec_dot_t vec_dot;
    };
    const Row rows[] = {
        {GGML_TYPE_Q2_K, true, quantize_row_q2_K, GGML_BEST(ggml_vec_dot_q2_K_q8_K)},
        {GGML_TYPE_Q3_K, true, quantize_row_q3_K, GGML_BEST(ggml_vec_dot_q3_K_q8_K)},
        {GGML_TYPE_Q4_K, true, quantize_row_q4_K, GGML_BEST(ggml_vec_dot_q4_K_q8_K)},
        {GGML_TYPE_Q5_K, true, quantize_row_q5_K, GGML_BEST(ggml_vec_dot_q5_K_q8_K)},
        {GGML_TYPE_Q6_K, true, quantize_row_q6_K, GGML_BEST(ggml_vec_dot_q6_K_q8_K)},
        // Q8_K: only produced, never read back or used as a weight
        {GGML_TYPE_Q8_K, false, GGML_BEST(quantize_row_q8_K), nullptr},
    };
    // The slots are compared by function address, so a slot holding a different function fails
    // even if it gives the same numbers. Where a typed function sits behind an adapter, only its
    // presence is checked.
    for (const Row& r : rows) {
        SCOPED_TRACE(ggml_type_name(r.type));
        const ggml_type_traits_t t = ggml_internal_get_type_traits(r.type);
        EXPECT_EQ(t.to_float != nullptr, r.readable);
        EXPECT_EQ(t.from_float, r.from_float);
        EXPECT_EQ(t.from_float_reference != nullptr, r.readable);
        EXPECT_EQ(t.vec_dot, r.vec_dot);
        // The weight types all pair with Q8_K activations. Q8_K itself has no dot product, and its
        // entry reads F32.
        EXPECT_EQ(t.vec_dot_type, r.type == GGML_TYPE_Q8_K ? GGML_TYPE_F32 : GGML_TYPE_Q8_K);
    }
}

} // namespace
