// Half precision of tensor library v1: the conversions are the current
// library's; the three tables are this generation's own, with a GELU of
// its own evaluated in double precision.
#include "ggml_v1-impl.h"
#include "ggml/cpu/cpu-impl.h"

#include <math.h>

float          ggml_v1_table_f32_f16[1 << 16];
ggml_v1_fp16_t ggml_v1_table_gelu_f16[1 << 16];
ggml_v1_fp16_t ggml_v1_table_exp_f16[1 << 16];

namespace {

double gelu(double x) {
    return 0.5 * x * (1.0 + tanh(0.7978845608028654 * x * (1.0 + 0.044715 * x * x)));
}

} // namespace

void ggml_v1_fp16_init_tables(void) {
    for (uint32_t i = 0; i < (1u << 16); ++i) {
        const float x = ggml_compute_fp16_to_fp32((ggml_fp16_t)i);
        ggml_v1_table_f32_f16[i]  = x;
        ggml_v1_table_gelu_f16[i] = ggml_compute_fp32_to_fp16((float)gelu(x));
        ggml_v1_table_exp_f16[i]  = ggml_compute_fp32_to_fp16(expf(x));
    }
}

float ggml_v1_fp16_to_fp32(ggml_v1_fp16_t x) { return ggml_v1_lookup_fp16_to_fp32(x); }

ggml_v1_fp16_t ggml_v1_fp32_to_fp16(float x) { return ggml_compute_fp32_to_fp16(x); }
