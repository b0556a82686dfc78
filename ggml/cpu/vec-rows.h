// Row primitives of the normalization and soft-max kernels: double-precision
// sums of single-precision terms, the row maximum and the table exponential.
// The scalar forms follow the AVX2 lane order, so both give the same bits.
#pragma once

#include "ggml.h"

// Sums in double of x[i] and of the single-precision squares x[i]*x[i]:
// element i goes to lane i % 16 for the first n & ~15 elements, the lanes
// are combined in a fixed order, then the tail is added in order.
double ggml_vec_sum_f64_scalar(int n, const float* x);
double ggml_vec_sum_sq_f64_scalar(int n, const float* x);
// The largest of x[0..n), starting from -infinity.
float ggml_vec_max_f32_scalar(int n, const float* x);
// y[i] = exp_table[half(x[i] - max)], widened; returns the sum of the y[i] in
// double, in the lane order above. exp_table is a generation's half table of
// e^v (they all hold the same values).
double ggml_vec_soft_max_f32_scalar(int n, float* y, const float* x, float max,
                                    const ggml_fp16_t* exp_table);

#if defined(HOSTLM_AVX2)
double ggml_vec_sum_f64_avx2(int n, const float* x);
double ggml_vec_sum_sq_f64_avx2(int n, const float* x);
float ggml_vec_max_f32_avx2(int n, const float* x);
double ggml_vec_soft_max_f32_avx2(int n, float* y, const float* x, float max,
                                  const ggml_fp16_t* exp_table);
#define GGML_VEC_ROWS_VARIANT(name) name##_avx2
#else
#define GGML_VEC_ROWS_VARIANT(name) name##_scalar
#endif

static inline double ggml_vec_sum_f64(int n, const float* x) {
    return GGML_VEC_ROWS_VARIANT(ggml_vec_sum_f64)(n, x);
}
static inline double ggml_vec_sum_sq_f64(int n, const float* x) {
    return GGML_VEC_ROWS_VARIANT(ggml_vec_sum_sq_f64)(n, x);
}
static inline float ggml_vec_max_f32(int n, const float* x) {
    return GGML_VEC_ROWS_VARIANT(ggml_vec_max_f32)(n, x);
}
static inline double ggml_vec_soft_max_f32(int n, float* y, const float* x, float max,
                                           const ggml_fp16_t* exp_table) {
    return GGML_VEC_ROWS_VARIANT(ggml_vec_soft_max_f32)(n, y, x, max, exp_table);
}

// y[i] *= s; y[i] = x[i] * s (the compiler vectorises these).
static inline void ggml_vec_scale_f32(int n, float* y, float s) {
    for (int i = 0; i < n; ++i) y[i] *= s;
}
static inline void ggml_vec_mul_scalar_f32(int n, float* y, const float* x, float s) {
    for (int i = 0; i < n; ++i) y[i] = x[i] * s;
}
