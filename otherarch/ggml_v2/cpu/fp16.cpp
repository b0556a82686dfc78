// Half precision of tensor library v2: its four 65,536-entry tables, which
// turn GELU, SiLU, the softmax exponential and widening into lookups, and
// the conversions. The values and conversions are the current library's;
// the storage is this generation's own.
#include "ggml_v2-impl.h"

#include <limits.h>

float          ggml_v2_table_f32_f16[1 << 16];
ggml_v2_fp16_t ggml_v2_table_gelu_f16[1 << 16];
ggml_v2_fp16_t ggml_v2_table_silu_f16[1 << 16];
ggml_v2_fp16_t ggml_v2_table_exp_f16[1 << 16];

void ggml_v2_fp16_init_tables(void) {
    const struct ggml_fp16_tables tables = {ggml_v2_table_f32_f16, ggml_v2_table_gelu_f16, NULL,
                                            ggml_v2_table_silu_f16, ggml_v2_table_exp_f16};
    ggml_fp16_fill_tables(&tables);
}

float ggml_v2_fp16_to_fp32(ggml_v2_fp16_t h) { return GGML_V2_FP16_TO_FP32(h); }

ggml_v2_fp16_t ggml_v2_fp32_to_fp16(float f) { return GGML_V2_FP32_TO_FP16(f); }

void ggml_v2_fp16_to_fp32_row(const ggml_v2_fp16_t* x, float* y, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        y[i] = GGML_V2_FP16_TO_FP32(x[i]);
    }
}

// The current library's row conversion counts in int: long rows go in
// pieces of whole vectors.
void ggml_v2_fp32_to_fp16_row(const float* x, ggml_v2_fp16_t* y, size_t n) {
    const size_t piece = (size_t)INT_MAX & ~(size_t)7;
    while (n > 0) {
        const size_t k = n < piece ? n : piece;
        ggml_fp32_to_fp16_row(x, y, (int)k);
        x += k;
        y += k;
        n -= k;
    }
}
