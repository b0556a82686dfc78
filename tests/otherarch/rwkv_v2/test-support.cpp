// The older RWKV runtime's shared pieces: the data type table and the system
// information string.
#include "rwkv_v2/rwkv_v2-impl.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RwkvV2Support, DataTypeTableMapsFileCodesToLibraryTypes) {
    struct Case {
        int          code;
        ggml_v2_type type;
    };
    const Case cases[] = {
        {0, GGML_V2_TYPE_F32},     {1, GGML_V2_TYPE_F16},
        {2, GGML_V2_TYPE_Q4_0},    {3, GGML_V2_TYPE_Q4_1},
        {4, GGML_V2_TYPE_UNKNOWN}, // Q4_1_O: removed, refused
        {5, GGML_V2_TYPE_Q4_2},    // file code 5 is library type 4
        {6, GGML_V2_TYPE_UNKNOWN}, // Q4_3: removed, refused
        {7, GGML_V2_TYPE_Q5_0},    // the file codes run one ahead from here
        {8, GGML_V2_TYPE_Q5_1},    {9, GGML_V2_TYPE_Q8_0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rwkv_v2_format_type_to_ggml_v2_type[c.code], c.type) << "code " << c.code;
    }
}

TEST(RwkvV2Support, SystemInfoListsEveryFeatureInOrder) {
    const std::string expected = "AVX = " + std::to_string(ggml_v2_cpu_has_avx()) +
                                 " | AVX2 = " + std::to_string(ggml_v2_cpu_has_avx2()) +
                                 " | AVX512 = " + std::to_string(ggml_v2_cpu_has_avx512()) +
                                 " | FMA = " + std::to_string(ggml_v2_cpu_has_fma()) +
                                 " | NEON = " + std::to_string(ggml_v2_cpu_has_neon()) +
                                 " | ARM_FMA = " + std::to_string(ggml_v2_cpu_has_arm_fma()) +
                                 " | F16C = " + std::to_string(ggml_v2_cpu_has_f16c()) +
                                 " | FP16_VA = " + std::to_string(ggml_v2_cpu_has_fp16_va()) +
                                 " | WASM_SIMD = " + std::to_string(ggml_v2_cpu_has_wasm_simd()) +
                                 " | BLAS = " + std::to_string(ggml_v2_cpu_has_blas()) +
                                 " | SSE3 = " + std::to_string(ggml_v2_cpu_has_sse3()) +
                                 " | VSX = " + std::to_string(ggml_v2_cpu_has_vsx()) + " | ";
    EXPECT_EQ(rwkv_v2_get_system_info_string(), expected);
    // rebuilt, not appended to, at every call
    EXPECT_EQ(rwkv_v2_get_system_info_string(), expected);
}

} // namespace
