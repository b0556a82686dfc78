// The element-type table and the whole-model type codes.
#include "ggml.h"
#include "support/support.h"

using hostlm_test::assert_regex;

namespace {

TEST(TypeTraits, Table) {
    struct Row {
        ggml_type type;
        const char* name;
        int blck;
        size_t size;
        bool quantized;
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

TEST(TypeTraits, BytesPerElement) {
    EXPECT_EQ(ggml_type_sizef(GGML_TYPE_Q4_0), 0.5625f);
    EXPECT_EQ(ggml_type_sizef(GGML_TYPE_Q4_K), 0.5625f);
    EXPECT_EQ(ggml_type_sizef(GGML_TYPE_Q6_K), 0.8203125f);
    EXPECT_EQ(ggml_type_sizef(GGML_TYPE_F16), 2.0f);
}

TEST(TypeTraits, HalfRowFunctions) {
    const ggml_type_traits_t t = ggml_internal_get_type_traits(GGML_TYPE_F16);
    EXPECT_EQ(t.to_float, (ggml_to_float_t)ggml_fp16_to_fp32_row);
    EXPECT_EQ(t.from_float, (ggml_from_float_t)ggml_fp32_to_fp16_row);
    EXPECT_EQ(t.from_float_reference, (ggml_from_float_t)ggml_fp32_to_fp16_row);
}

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

TEST(TypeTraitsDeathTest, RejectedCodes) {
    for (int code : {-1, 4, 5, 6, 15}) {
        SCOPED_TRACE(code);
        EXPECT_DEATH(ggml_ftype_to_ggml_type((ggml_ftype)code),
                     assert_regex("wtype != GGML_TYPE_COUNT"));
    }
    EXPECT_DEATH(ggml_internal_get_type_traits((ggml_type)19),
                 assert_regex("type < GGML_TYPE_COUNT"));
}

} // namespace
