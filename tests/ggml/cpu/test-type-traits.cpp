// The element-type table, its typed row functions, and the whole-model
// type codes.
#include "ggml.h"
#include "quant/k-quants.h"
#include "support/support.h"

#include <functional>
#include <vector>

using hostlm_test::assert_regex;

namespace {

// Checks each type twice, through the traits struct and through the public accessor, so the two
// cannot drift apart. The two deprecated slots are kept as rows with zero block size and zero
// bytes, which means code dividing by the block size must not be given them.
TEST(TypeTraits, Table) {
    struct Row {
        ggml_type type;
        const char* name;
        // Elements per block; 1 for the plain types.
        int blck;
        // Bytes per block, not per element: a Q4_0 block packs 32 elements into 18 bytes.
        size_t size;
        bool quantized;
        // Type the other operand of a dot product must have; GGML_TYPE_COUNT marks the deprecated
        // slots, which have none.
        ggml_type dot_type;
    };
    const Row rows[] = {
        {GGML_TYPE_F32, "f32", 1, 4, false, GGML_TYPE_F32},
        {GGML_TYPE_F16, "f16", 1, 2, false, GGML_TYPE_F16},
        {GGML_TYPE_Q4_0, "q4_0", 32, 18, true, GGML_TYPE_Q8_0},
        {GGML_TYPE_Q4_1, "q4_1", 32, 20, true, GGML_TYPE_Q8_1},
        {(ggml_type)4, "DEPRECATED", 0, 0, false, GGML_TYPE_COUNT},
        {(ggml_type)5, "DEPRECATED", 0, 0, false, GGML_TYPE_COUNT},
        {GGML_TYPE_Q5_0, "q5_0", 32, 22, true, GGML_TYPE_Q8_0},
        {GGML_TYPE_Q5_1, "q5_1", 32, 24, true, GGML_TYPE_Q8_1},
        {GGML_TYPE_Q8_0, "q8_0", 32, 34, true, GGML_TYPE_Q8_0},
        {GGML_TYPE_Q8_1, "q8_1", 32, 40, true, GGML_TYPE_Q8_1},
        {GGML_TYPE_Q2_K, "q2_K", 256, 84, true, GGML_TYPE_Q8_K},
        {GGML_TYPE_Q3_K, "q3_K", 256, 110, true, GGML_TYPE_Q8_K},
        {GGML_TYPE_Q4_K, "q4_K", 256, 144, true, GGML_TYPE_Q8_K},
        {GGML_TYPE_Q5_K, "q5_K", 256, 176, true, GGML_TYPE_Q8_K},
        {GGML_TYPE_Q6_K, "q6_K", 256, 210, true, GGML_TYPE_Q8_K},
        {GGML_TYPE_Q8_K, "q8_K", 256, 292, true, GGML_TYPE_F32},
        {GGML_TYPE_I8, "i8", 1, 1, false, GGML_TYPE_F32},
        {GGML_TYPE_I16, "i16", 1, 2, false, GGML_TYPE_F32},
        {GGML_TYPE_I32, "i32", 1, 4, false, GGML_TYPE_F32},
    };
    // Adding a type to the enum without adding a row here fails at this point.
    ASSERT_EQ(sizeof(rows) / sizeof(rows[0]), (size_t)GGML_TYPE_COUNT);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const ggml_type_traits_t t = ggml_internal_get_type_traits(r.type);
        EXPECT_STREQ(t.type_name, r.name);
        EXPECT_STREQ(ggml_type_name(r.type), r.name);
        EXPECT_EQ(t.blck_size, r.blck);
        EXPECT_EQ(ggml_blck_size(r.type), r.blck);
        EXPECT_EQ(t.type_size, r.size);
        EXPECT_EQ(ggml_type_size(r.type), r.size);
        EXPECT_EQ(t.is_quantized, r.quantized);
        EXPECT_EQ(ggml_is_quantized(r.type), r.quantized);
        EXPECT_EQ(t.vec_dot_type, r.dot_type);
    }
}

// Bytes per block over elements per block: 18 / 32 and 144 / 256 both give 0.5625, and 210 / 256
// gives 0.8203125. The divisors are powers of two, so exact float comparison holds.
TEST(TypeTraits, BytesPerElement) {
    EXPECT_EQ(ggml_type_sizef(GGML_TYPE_Q4_0), 0.5625f);
    EXPECT_EQ(ggml_type_sizef(GGML_TYPE_Q4_K), 0.5625f);
    EXPECT_EQ(ggml_type_sizef(GGML_TYPE_Q6_K), 0.8203125f);
    EXPECT_EQ(ggml_type_sizef(GGML_TYPE_F16), 2.0f);
}

// The slots whose row functions are typed: each converts as the typed
// function does, called through the slot's own function type.
TEST(TypeTraits, TypedRowFunctionsInTheirSlots) {
    using ToFloat   = std::function<void(const void*, float*, int)>;
    using FromFloat = std::function<void(const float*, void*, int)>;
    // The lambdas do the pointer casts and call the typed functions by their real signatures,
    // giving an expected result that does not pass through the table.
    struct Row {
        ggml_type type;
        ToFloat   to_float;
        FromFloat from_float_reference;
    };
    // K_ROW builds the enum, block type and function names from its two spellings of a type. Its
    // expansion ends in a comma, which is why the uses below have no separators.
    const Row rows[] = {
        {GGML_TYPE_F16,
         [](const void* x, float* y, int k) { ggml_fp16_to_fp32_row((const ggml_fp16_t*)x, y, k); },
         [](const float* x, void* y, int k) { ggml_fp32_to_fp16_row(x, (ggml_fp16_t*)y, k); }},
#define K_ROW(T, t)                                                                           \
    {GGML_TYPE_##T,                                                                           \
     [](const void* x, float* y, int k) { dequantize_row_##t((const block_##t*)x, y, k); },   \
     [](const float* x, void* y, int k) { quantize_row_##t##_reference(x, (block_##t*)y, k); }},
        K_ROW(Q2_K, q2_K) K_ROW(Q3_K, q3_K) K_ROW(Q4_K, q4_K) K_ROW(Q5_K, q5_K) K_ROW(Q6_K, q6_K)
#undef K_ROW
    };
    // Must be a multiple of the largest block, 256; 512 gives two blocks, so stepping from one
    // block to the next is covered.
    const int           k = 512;
    hostlm_test::Rng    rng(11);
    SCOPED_TRACE(rng.seed_text());
    const std::vector<float> x = rng.normal_vector(k);
    for (const Row& r : rows) {
        SCOPED_TRACE(ggml_type_name(r.type));
        const ggml_type_traits_t t     = ggml_internal_get_type_traits(r.type);
        // Whole blocks times block size: 512 / 256 * 144 = 288 bytes for Q4_K, 512 * 2 = 1024 for
        // F16.
        const size_t             bytes = (size_t)k / t.blck_size * t.type_size;

        std::vector<uint8_t> q_slot(bytes), q_typed(bytes);
        t.from_float_reference(x.data(), q_slot.data(), k);
        r.from_float_reference(x.data(), q_typed.data(), k);
        EXPECT_EQ(q_slot, q_typed);
        // F16 is the one type here whose from_float must also match the reference bytes; for the K
        // types only from_float_reference is compared.
        if (r.type == GGML_TYPE_F16) {
            std::vector<uint8_t> q_fast(bytes);
            t.from_float(x.data(), q_fast.data(), k);
            EXPECT_EQ(q_fast, q_typed);
        }

        // Both decoders read the same encoded bytes, so a mismatch here points at decoding alone.
        std::vector<float> y_slot(k), y_typed(k);
        t.to_float(q_typed.data(), y_slot.data(), k);
        r.to_float(q_typed.data(), y_typed.data(), k);
        EXPECT_EQ(y_slot, y_typed);
    }
}

// File type codes are numbered separately from ggml_type, so the pairs are spelled out. The gap
// from 4 to 6 is covered by the rejected codes below.
TEST(TypeTraits, FtypeMapping) {
    const std::pair<int, ggml_type> accepted[] = {
        {0, GGML_TYPE_F32},   {1, GGML_TYPE_F16},   {2, GGML_TYPE_Q4_0},  {3, GGML_TYPE_Q4_1},
        {7, GGML_TYPE_Q8_0},  {8, GGML_TYPE_Q5_0},  {9, GGML_TYPE_Q5_1},  {10, GGML_TYPE_Q2_K},
        {11, GGML_TYPE_Q3_K}, {12, GGML_TYPE_Q4_K}, {13, GGML_TYPE_Q5_K}, {14, GGML_TYPE_Q6_K},
    };
    for (const auto& [code, type] : accepted) {
        EXPECT_EQ(ggml_ftype_to_ggml_type((ggml_ftype)code), type) << "ftype " << code;
    }
}

// Takes one code beyond each end of the accepted range and the three in its gap. Each call must
// abort, and it does so in a child process, so the loop carries on; the pattern checks that the
// expected assertion stopped it.
TEST(TypeTraitsDeathTest, RejectedCodes) {
    for (int code : {-1, 4, 5, 6, 15}) {
        SCOPED_TRACE(code);
        EXPECT_DEATH(ggml_ftype_to_ggml_type((ggml_ftype)code),
                     assert_regex("wtype != GGML_TYPE_COUNT"));
    }
    // The table test pins the number of types at 19, so 19 is the first value out of range.
    EXPECT_DEATH(ggml_internal_get_type_traits((ggml_type)19),
                 assert_regex("type < GGML_TYPE_COUNT"));
}

} // namespace
