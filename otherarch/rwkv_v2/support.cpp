// The older RWKV runtime's shared pieces: the data type table, the report
// of failed checks and the system information string.
#include "rwkv_v2-impl.h"

#include <cstdarg>
#include <string>

const ggml_v2_type rwkv_v2_format_type_to_ggml_v2_type[RWKV_V2_FORMAT_TYPE_COUNT] = {
    GGML_V2_TYPE_F32,     // FP32
    GGML_V2_TYPE_F16,     // FP16
    GGML_V2_TYPE_Q4_0,    // Q4_0
    GGML_V2_TYPE_Q4_1,    // Q4_1
    GGML_V2_TYPE_UNKNOWN, // Q4_1_O, removed
    GGML_V2_TYPE_Q4_2,    // Q4_2
    GGML_V2_TYPE_UNKNOWN, // Q4_3, removed
    GGML_V2_TYPE_Q5_0,    // Q5_0
    GGML_V2_TYPE_Q5_1,    // Q5_1
    GGML_V2_TYPE_Q8_0,    // Q8_0
};

void rwkv_v2_report(const char* file, int line, const char* condition, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fprintf(stderr, "\n%s:%d: %s\n", file, line, condition);
}

const char* rwkv_v2_get_system_info_string() {
    static std::string s;
    s = "";
    const struct {
        const char* name;
        int (*has)();
    } features[] = {
        {"AVX", ggml_v2_cpu_has_avx},         {"AVX2", ggml_v2_cpu_has_avx2},
        {"AVX512", ggml_v2_cpu_has_avx512},   {"FMA", ggml_v2_cpu_has_fma},
        {"NEON", ggml_v2_cpu_has_neon},       {"ARM_FMA", ggml_v2_cpu_has_arm_fma},
        {"F16C", ggml_v2_cpu_has_f16c},       {"FP16_VA", ggml_v2_cpu_has_fp16_va},
        {"WASM_SIMD", ggml_v2_cpu_has_wasm_simd}, {"BLAS", ggml_v2_cpu_has_blas},
        {"SSE3", ggml_v2_cpu_has_sse3},       {"VSX", ggml_v2_cpu_has_vsx},
    };
    for (const auto& f : features) {
        s += f.name;
        s += " = ";
        s += std::to_string(f.has());
        s += " | ";
    }
    return s.c_str();
}
