// Tensor library v2's float dot products, which the products, convolutions
// and attention kernels share: four 8-lane fused accumulators over steps of
// 32, summed (acc0 + acc1) + (acc2 + acc3), then lane k with lane k + 4,
// then (t0 + t1) + (t2 + t3). Both forms give the same bits.
#pragma once

#include "ggml_v2-impl.h"

// The remainder past the last step of 32 is added in float.
void ggml_v2_vec_dot_f32_scalar(int n, float* s, const float* x, const float* y);
// The reduced sum widened to double, the remainder's float products added in
// double, the total rounded to float.
void ggml_v2_vec_dot_f16_scalar(int n, float* s, const ggml_v2_fp16_t* x, const ggml_v2_fp16_t* y);

#if defined(HOSTLM_AVX2)
void ggml_v2_vec_dot_f32_avx2(int n, float* s, const float* x, const float* y);
void ggml_v2_vec_dot_f16_avx2(int n, float* s, const ggml_v2_fp16_t* x, const ggml_v2_fp16_t* y);
#endif

// The forms this build runs.
static inline void ggml_v2_vec_dot_f32(int n, float* s, const float* x, const float* y) {
    GGML_BEST(ggml_v2_vec_dot_f32)(n, s, x, y);
}
static inline void ggml_v2_vec_dot_f16(int n, float* s, const ggml_v2_fp16_t* x,
                                       const ggml_v2_fp16_t* y) {
    GGML_BEST(ggml_v2_vec_dot_f16)(n, s, x, y);
}
