// Half precision: the conversion functions and the five 65,536-entry tables
// that turn transcendental calls in hot loops into lookups.
#include "cpu/cpu-impl.h"
#include "cpu/op-math.h"

// Converts between half and single precision and fills lookup tables indexed by the raw 16 bits of
// a half. Half to single reads ggml_table_f32_f16, so ggml_fp16_init_tables must run first; until
// then the zero-initialized table yields 0 for every input. Single to half computes each value and
// needs no table.
float ggml_table_f32_f16[1 << 16];
ggml_fp16_t ggml_table_gelu_f16[1 << 16];
ggml_fp16_t ggml_table_gelu_quick_f16[1 << 16];
ggml_fp16_t ggml_table_silu_f16[1 << 16];
ggml_fp16_t ggml_table_exp_f16[1 << 16];

namespace {

const float GELU_QUICK_K = -1.702f;

float gelu_quick_entry(float x) {
    // For large negative x, expf overflows to infinity, so r becomes 0 and a finite x gives -0.
    const float r = 1.0f / (1.0f + expf(GELU_QUICK_K * x));
    return x * r;
}

} // namespace

void ggml_fp16_fill_tables(const struct ggml_fp16_tables* t) {
    // The counter is wider than 16 bits because a uint16_t would wrap at 65535 and never end the
    // loop.
    for (uint32_t i = 0; i < (1u << 16); ++i) {
        const float x = ggml_compute_fp16_to_fp32((ggml_fp16_t)i);
        // A null pointer skips that table, so a caller can fill a subset.
        if (t->f32) t->f32[i] = x;
        if (t->gelu) t->gelu[i] = ggml_compute_fp32_to_fp16(ggml_gelu_f32(x));
        if (t->gelu_quick) t->gelu_quick[i] = ggml_compute_fp32_to_fp16(gelu_quick_entry(x));
        if (t->silu) t->silu[i] = ggml_compute_fp32_to_fp16(ggml_silu_f32(x));
        if (t->exp) t->exp[i] = ggml_compute_fp32_to_fp16(expf(x));
    }
}

void ggml_fp16_init_tables(void) {
    // Initializers are positional, and the last four share a type, so a swapped pair would still
    // compile.
    const struct ggml_fp16_tables tables = {ggml_table_f32_f16, ggml_table_gelu_f16,
                                            ggml_table_gelu_quick_f16, ggml_table_silu_f16,
                                            ggml_table_exp_f16};
    ggml_fp16_fill_tables(&tables);
}

float ggml_fp16_to_fp32(ggml_fp16_t h) { return ggml_table_f32_f16[h]; }

ggml_fp16_t ggml_fp32_to_fp16(float f) { return ggml_compute_fp32_to_fp16(f); }

void ggml_fp16_to_fp32_row(const ggml_fp16_t* x, float* y, int n) {
    for (int i = 0; i < n; ++i) {
        y[i] = ggml_table_f32_f16[x[i]];
    }
}

void ggml_fp32_to_fp16_row_scalar(const float* x, ggml_fp16_t* y, int n) {
    for (int i = 0; i < n; ++i) {
        y[i] = ggml_compute_fp32_to_fp16(x[i]);
    }
}

#if defined(HOSTLM_AVX2)
void ggml_fp32_to_fp16_row_f16c(const float* x, ggml_fp16_t* y, int n) {
    int i = 0;
    // For n = 23 this loop converts 16 elements, the next 4, and the last 3.
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128((__m128i*)(y + i), h);
    }
    for (; i + 4 <= n; i += 4) {
        const __m128i h = _mm_cvtps_ph(_mm_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT);
        // Stores only the low 64 bits, the four converted halves; a full store could write past
        // the end of y.
        _mm_storel_epi64((__m128i*)(y + i), h);
    }
    for (; i < n; ++i) {
        y[i] = (ggml_fp16_t)_cvtss_sh(x[i], _MM_FROUND_TO_NEAREST_INT);
    }
}
#endif

void ggml_fp32_to_fp16_row(const float* x, ggml_fp16_t* y, int n) {
#if defined(HOSTLM_AVX2)
    ggml_fp32_to_fp16_row_f16c(x, y, n);
#else
    ggml_fp32_to_fp16_row_scalar(x, y, n);
#endif
}
