// Tensor library v2's quantization entry points for model files: the twelve
// per-format functions with their histograms, and the two chunk dispatchers
// with their alignment checks. Both families ignore the nibble-order flag.
#include "v2-quant-support.h"

#include <algorithm>
#include <cstring>
#include <numeric>

using hostlm_test::GuardedBuffer;
using hostlm_test::hex;
using hostlm_test::Rng;
using namespace v2_quant_test;

namespace {

using Quantize = size_t (*)(const float*, void*, int, int, int64_t*);
using Chunk = size_t (*)(int, const float*, void*, int, int, int64_t*);

struct Entry {
    const char* name;
    Quantize fn;
    O order;
    ggml_v2_type type;
};

const Entry kEntries[] = {
    {"ggml_v2_quantize_q4_0", ggml_v2_quantize_q4_0, O::unshuffled, GGML_V2_TYPE_Q4_0},
    {"ggml_v2_quantize_q4_1", ggml_v2_quantize_q4_1, O::unshuffled, GGML_V2_TYPE_Q4_1},
    {"ggml_v2_quantize_q5_0", ggml_v2_quantize_q5_0, O::unshuffled, GGML_V2_TYPE_Q5_0},
    {"ggml_v2_quantize_q5_1", ggml_v2_quantize_q5_1, O::unshuffled, GGML_V2_TYPE_Q5_1},
    {"ggml_v2_quantize_q8_0", ggml_v2_quantize_q8_0, O::unshuffled, GGML_V2_TYPE_Q8_0},
    {"ggml_v2_quantize_q4_0_v2", ggml_v2_quantize_q4_0_v2, O::shuffled, GGML_V2_TYPE_Q4_0},
    {"ggml_v2_quantize_q4_1_v2", ggml_v2_quantize_q4_1_v2, O::shuffled, GGML_V2_TYPE_Q4_1},
    {"ggml_v2_quantize_q4_2_v2", ggml_v2_quantize_q4_2_v2, O::shuffled, GGML_V2_TYPE_Q4_2},
    {"ggml_v2_quantize_q4_3_v2", ggml_v2_quantize_q4_3_v2, O::shuffled, GGML_V2_TYPE_Q4_3},
    {"ggml_v2_quantize_q5_0_v2", ggml_v2_quantize_q5_0_v2, O::shuffled, GGML_V2_TYPE_Q5_0},
    {"ggml_v2_quantize_q5_1_v2", ggml_v2_quantize_q5_1_v2, O::shuffled, GGML_V2_TYPE_Q5_1},
    {"ggml_v2_quantize_q8_0_v2", ggml_v2_quantize_q8_0_v2, O::shuffled, GGML_V2_TYPE_Q8_0},
};

// The bin of a code: 4-bit codes by value, 5-bit ones halved, 8-bit c / 16 + 8.
int bin_of(ggml_v2_type type, int code) {
    if (is_8bit(type)) return code / 16 + 8;
    return layout(type).qh >= 0 ? code >> 1 : code;
}

// The histogram of a row of blocks, read by the test's decoder.
std::vector<int64_t> histogram(O order, ggml_v2_type type, const uint8_t* row, int n) {
    std::vector<int64_t> hist(16, 0);
    const int qk = ggml_v2_blck_size(type);
    for (int i = 0; i < n / qk * qk; ++i) {
        ++hist[bin_of(type, code_at(order, type, row + (size_t)(i / qk) * ggml_v2_type_size(type), i % qk))];
    }
    return hist;
}

using V2QuantizeEntry = V2Quant;

TEST_F(V2QuantizeEntry, PerFormatFunctionsWriteTheReferenceBytesAndCount) {
    // rows of k values through the order's reference quantizer, the bytes of
    // every block written returned, each code counted once onto what hist held;
    // the flag is not read
    Rng rng(31);
    SCOPED_TRACE(rng.seed_text());
    const int k = 64, n = 3 * k;
    const std::vector<float> x = rng.normal_vector(n);
    for (const Entry& e : kEntries) {
        for (const int flag : {0, 1}) {
            SCOPED_TRACE(testing::Message() << e.name << ", flag " << flag);
            SetQuantsUnshuffled(flag);
            GuardedBuffer dst(row_bytes(e.type, n));
            std::vector<int64_t> hist(16, 1);
            EXPECT_EQ(e.fn(x.data(), dst.data(), n, k, hist.data()), row_bytes(e.type, n));
            const std::vector<uint8_t> want =
                quantize(variant(e.order, e.type).quantize_row_reference, e.type, x);
            EXPECT_EQ(hex(dst.data(), dst.size()), hex(want.data(), want.size()));
            std::vector<int64_t> counted = histogram(e.order, e.type, want.data(), n);
            for (int64_t& c : counted) c += 1;
            EXPECT_EQ(hist, counted);
            EXPECT_TRUE(dst.guards_intact());
        }
    }
}

TEST_F(V2QuantizeEntry, ValuesThatAreNotWholeRowsAreRefused) {
    // 0, dst and hist untouched; the dispatchers' one row of n values the same
    const struct {
        int         n, k;
        const char* what;
    } cases[] = {
        {64, 0, "k 0: the row loop never advanced"},
        {64, -32, "negative k: rows before src"},
        {-64, 32, "negative n: a byte count past any buffer"},
        {96, 64, "a last row of one block"},
        {48, 32, "a last row shorter than a block"},
        {32, 64, "less than one row"},
    };
    Rng rng(35);
    SCOPED_TRACE(rng.seed_text());
    for (const Entry& e : kEntries) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << e.name << " n " << c.n << " k " << c.k << ": " << c.what);
            // exact size: a read past n trips ASan
            const std::vector<float> x = rng.normal_vector((size_t)std::max(c.n, 0));
            GuardedBuffer dst(256);
            memset(dst.data(), 0x5A, dst.size());
            std::vector<int64_t> hist(16, 0);
            EXPECT_EQ(e.fn(x.data(), dst.data(), c.n, c.k, hist.data()), 0u);
            EXPECT_EQ(hex(dst.data(), dst.size()), hostlm_test::repeat("5a", (int)dst.size()));
            EXPECT_TRUE(dst.guards_intact());
            EXPECT_EQ(hist, std::vector<int64_t>(16, 0));
        }
    }
    const float x[1] = {1.0f};
    for (const Chunk chunk : {ggml_v2_quantize_chunk, ggml_v2_quantize_chunk_v2}) {
        for (const int n : {0, -32}) {
            SCOPED_TRACE(n);
            std::vector<uint8_t> dst(64, 0x5A);
            std::vector<int64_t> hist(16, 0);
            EXPECT_EQ(chunk(GGML_V2_TYPE_Q4_0, x, dst.data(), 0, n, hist.data()), 0u);
            EXPECT_EQ(dst, std::vector<uint8_t>(64, 0x5A));
            EXPECT_EQ(hist, std::vector<int64_t>(16, 0));
        }
    }
}

TEST_F(V2QuantizeEntry, HistogramBins) {
    const struct {
        const char* what;
        Quantize fn;
        std::vector<float> x;
        std::vector<std::pair<int, int64_t>> bins; // bin, count; all others 0
    } cases[] = {
        // zeros give code 0: 32 counts in the middle bin
        {"q8_0 zeros", ggml_v2_quantize_q8_0, std::vector<float>(32, 0.0f), {{8, 32}}},
        // -127 / 16 truncates to -7, bin 1; 127 / 16 to 7, bin 15
        {"q8_0 -127 and 127",
         ggml_v2_quantize_q8_0,
         [] {
             std::vector<float> v(32, 0.0f);
             v[0] = -1.0f, v[1] = 1.0f;
             return v;
         }(),
         {{1, 1}, {15, 1}, {8, 30}}},
        // code 21 at position 20 (d 1 from the absmax -16) halves into bin 10,
        // code 0 into bin 0 and the zeros' code 16 into bin 8, in either order
        {"q5_0 code 21, unshuffled",
         ggml_v2_quantize_q5_0,
         [] {
             std::vector<float> v(32, 0.0f);
             v[0] = -16.0f, v[20] = 5.0f;
             return v;
         }(),
         {{0, 1}, {10, 1}, {8, 30}}},
        {"q5_0 code 21, shuffled",
         ggml_v2_quantize_q5_0_v2,
         [] {
             std::vector<float> v(32, 0.0f);
             v[0] = -16.0f, v[20] = 5.0f;
             return v;
         }(),
         {{0, 1}, {10, 1}, {8, 30}}},
        // both nibbles of each byte: the zeros' code 8 sixteen times
        {"q4_2 zeros", ggml_v2_quantize_q4_2_v2, std::vector<float>(16, 0.0f), {{8, 16}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> dst(64);
        std::vector<int64_t> hist(16, 0), want(16, 0);
        for (const auto& b : c.bins) want[b.first] = b.second;
        c.fn(c.x.data(), dst.data(), (int)c.x.size(), (int)c.x.size(), hist.data());
        EXPECT_EQ(hist, want);
    }
}

TEST_F(V2QuantizeEntry, OrdersShareScalesAndCountsAwayFromTies) {
    // one source through both q4_0 functions: the same d per block and the
    // same histogram (no value lies halfway between two codes), other bytes
    Rng rng(32);
    SCOPED_TRACE(rng.seed_text());
    const int n = 8 * 32;
    const std::vector<float> x = rng.normal_vector(n);
    std::vector<uint8_t> u(row_bytes(GGML_V2_TYPE_Q4_0, n)), s(u.size());
    std::vector<int64_t> hu(16, 0), hs(16, 0);
    ggml_v2_quantize_q4_0(x.data(), u.data(), n, n, hu.data());
    ggml_v2_quantize_q4_0_v2(x.data(), s.data(), n, n, hs.data());
    EXPECT_EQ(hu, hs);
    for (size_t b = 0; b < u.size(); b += 20) EXPECT_EQ(f32_at(&u[b]), f32_at(&s[b])) << "block " << b / 20;
    EXPECT_NE(hex(u.data(), u.size()), hex(s.data(), s.size()));
}

TEST_F(V2QuantizeEntry, ChunkWritesItsBlocksOnly) {
    // q4_0, start 64, n 64: blocks 2 and 3 (bytes 40 to 79), 40 returned, 64
    // counts added; nothing else of dst is touched
    Rng rng(33);
    SCOPED_TRACE(rng.seed_text());
    const std::vector<float> x = rng.normal_vector(256);
    for (const Chunk chunk : {ggml_v2_quantize_chunk, ggml_v2_quantize_chunk_v2}) {
        GuardedBuffer dst(row_bytes(GGML_V2_TYPE_Q4_0, 256));
        memset(dst.data(), 0x5A, dst.size());
        std::vector<int64_t> hist(16, 0);
        EXPECT_EQ(chunk(GGML_V2_TYPE_Q4_0, x.data(), dst.data(), 64, 64, hist.data()), 40u);
        EXPECT_EQ(std::accumulate(hist.begin(), hist.end(), int64_t{0}), 64);
        for (size_t b = 0; b < dst.size(); ++b) {
            if (b < 40 || b >= 80) {
                ASSERT_EQ(dst.data()[b], 0x5A) << "byte " << b;
            }
        }
        const O order = chunk == ggml_v2_quantize_chunk ? O::unshuffled : O::shuffled;
        const std::vector<float> part(x.begin() + 64, x.begin() + 128);
        const std::vector<uint8_t> want =
            quantize(variant(order, GGML_V2_TYPE_Q4_0).quantize_row_reference, GGML_V2_TYPE_Q4_0, part);
        EXPECT_EQ(hex(dst.data() + 40, 40), hex(want.data(), want.size()));
        EXPECT_TRUE(dst.guards_intact());
    }
}

TEST_F(V2QuantizeEntry, ChunkTypesOfEachOrder) {
    // each dispatcher takes the types of its order and returns 0 for the
    // rest, touching neither dst nor hist
    const std::vector<float> x(64, 1.0f);
    const struct {
        Chunk chunk;
        ggml_v2_type type;
        size_t bytes; // 0: refused
    } cases[] = {
        {ggml_v2_quantize_chunk, GGML_V2_TYPE_Q4_0, 40},
        {ggml_v2_quantize_chunk, GGML_V2_TYPE_Q4_1, 48},
        {ggml_v2_quantize_chunk, GGML_V2_TYPE_Q5_0, 44},
        {ggml_v2_quantize_chunk, GGML_V2_TYPE_Q5_1, 48},
        {ggml_v2_quantize_chunk, GGML_V2_TYPE_Q8_0, 72},
        // the 16-value formats exist in the shuffled order only
        {ggml_v2_quantize_chunk, GGML_V2_TYPE_Q4_2, 0},
        {ggml_v2_quantize_chunk, GGML_V2_TYPE_Q4_3, 0},
        // activation formats and plain types are never file payloads here
        {ggml_v2_quantize_chunk, GGML_V2_TYPE_Q8_1, 0},
        {ggml_v2_quantize_chunk, GGML_V2_TYPE_F32, 0},
        {ggml_v2_quantize_chunk_v2, GGML_V2_TYPE_Q4_2, 40},
        {ggml_v2_quantize_chunk_v2, GGML_V2_TYPE_Q4_3, 48},
        {ggml_v2_quantize_chunk_v2, GGML_V2_TYPE_Q8_0, 72},
        {ggml_v2_quantize_chunk_v2, GGML_V2_TYPE_Q8_1B, 0},
        {ggml_v2_quantize_chunk_v2, GGML_V2_TYPE_F16, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << ggml_v2_type_name(c.type)
                                        << (c.chunk == ggml_v2_quantize_chunk ? "" : ", _v2"));
        std::vector<uint8_t> dst(128, 0x5A);
        std::vector<int64_t> hist(16, 0);
        EXPECT_EQ(c.chunk(c.type, x.data(), dst.data(), 0, 64, hist.data()), c.bytes);
        EXPECT_EQ(std::accumulate(hist.begin(), hist.end(), int64_t{0}), c.bytes ? 64 : 0);
        if (c.bytes == 0) {
            EXPECT_EQ(dst, std::vector<uint8_t>(128, 0x5A));
        }
    }
}

TEST_F(V2QuantizeEntry, ChunkStartMustBeBlockAligned) {
    const std::vector<float> x(64, 1.0f);
    std::vector<uint8_t> dst(256);
    std::vector<int64_t> hist(16, 0);
    // q4_2 blocks are 16 values: start 16 is accepted
    EXPECT_EQ(ggml_v2_quantize_chunk_v2(GGML_V2_TYPE_Q4_2, x.data(), dst.data(), 16, 32, hist.data()), 20u);
    const struct {
        Chunk chunk;
        ggml_v2_type type;
        int start;
        const char* condition;
    } cases[] = {
        {ggml_v2_quantize_chunk_v2, GGML_V2_TYPE_Q4_2, 8, "start % QK4_2 == 0"},
        {ggml_v2_quantize_chunk_v2, GGML_V2_TYPE_Q4_3, 8, "start % QK4_3 == 0"},
        // 16 is a whole q4_2 block but half of a 32-value one
        {ggml_v2_quantize_chunk_v2, GGML_V2_TYPE_Q4_0, 16, "start % QK4_0 == 0"},
        {ggml_v2_quantize_chunk_v2, GGML_V2_TYPE_Q5_1, 16, "start % QK5_1 == 0"},
        {ggml_v2_quantize_chunk, GGML_V2_TYPE_Q4_1, 16, "start % QK4_1 == 0"},
        {ggml_v2_quantize_chunk, GGML_V2_TYPE_Q5_0, 1, "start % QK5_0 == 0"},
        {ggml_v2_quantize_chunk, GGML_V2_TYPE_Q8_0, 48, "start % QK8_0 == 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.condition);
        EXPECT_DEATH(c.chunk(c.type, x.data(), dst.data(), c.start, 16, hist.data()),
                     v2_test::assert_regex(c.condition));
    }
}

} // namespace
