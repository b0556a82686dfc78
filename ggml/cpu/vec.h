// Vector primitives of the float kernels: the F32 and F16 dot products and a
// multiply-add that folds 32 scaled rows into one output row.
#pragma once

#include "ggml.h"
#include "cpu/cpu-impl.h"

#define GGML_VEC_MAD_UNROLL 32

// *s = sum of x[i]*y[i], accumulated in single precision.
void ggml_vec_dot_f32_f32_scalar(int n, float* s, const float* x, const float* y);
// *s = sum of x[i]*y[i] of the widened halves, accumulated in double precision.
void ggml_vec_dot_f16_f16_scalar(int n, float* s, const ggml_fp16_t* x, const ggml_fp16_t* y);
// y[i] += sum over k < 32 of x_k[i] * v_k, x_k at byte offset k*xs from xv,
// v_k at byte offset k*vs from vv.
void ggml_vec_mad_f32_unroll_scalar(int n, int xs, int vs, float* y, const float* xv,
                                    const float* vv);

#if defined(HOSTLM_AVX2)
void ggml_vec_dot_f32_f32_avx2(int n, float* s, const float* x, const float* y);
void ggml_vec_dot_f16_f16_avx2(int n, float* s, const ggml_fp16_t* x, const ggml_fp16_t* y);
// F16 rows bx bytes apart against one F16 row (ggml_vec_dot_rows_t).
void ggml_vec_dot_f16_rows_avx2(int n, float* s, const void* vx, size_t bx, const void* vy, int nr);
void ggml_vec_mad_f32_unroll_avx2(int n, int xs, int vs, float* y, const float* xv,
                                  const float* vv);
#endif

// The forms this build runs.
static inline void ggml_vec_dot_f32_f32(int n, float* s, const float* x, const float* y) {
    GGML_BEST(ggml_vec_dot_f32_f32)(n, s, x, y);
}
static inline void ggml_vec_dot_f16_f16(int n, float* s, const ggml_fp16_t* x,
                                        const ggml_fp16_t* y) {
    GGML_BEST(ggml_vec_dot_f16_f16)(n, s, x, y);
}
static inline void ggml_vec_mad_f32_unroll(int n, int xs, int vs, float* y, const float* xv,
                                           const float* vv) {
    GGML_BEST(ggml_vec_mad_f32_unroll)(n, xs, vs, y, xv, vv);
}

// Row-function forms for the type-traits table.
void ggml_vec_dot_f32_row(int n, float* s, const void* x, const void* y);
void ggml_vec_dot_f16_row(int n, float* s, const void* x, const void* y);
