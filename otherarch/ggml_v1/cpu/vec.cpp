// Scalar forms of v1's float and half-precision vector primitives, lane for
// lane the order of the AVX2 forms, so that both give the same bits.
#include "cpu/ggml_v1-cpu.h"

#include <math.h>

namespace {

inline float widen(float x) { return x; }
inline float widen(ggml_v1_fp16_t x) { return ggml_v1_lookup_fp16_to_fp32(x); }

// Whole groups of 32 in four 8-lane fused accumulators, the rest of the
// products in double precision.
template <typename T>
float dot(int n, const T* x, const T* y) {
    const int np = n & ~31;
    float acc[4][8] = {};
    for (int k = 0; k < np; k += 32) {
        for (int g = 0; g < 4; ++g) {
            for (int l = 0; l < 8; ++l) {
                const int i = k + 8 * g + l;
                acc[g][l] = fmaf(widen(x[i]), widen(y[i]), acc[g][l]);
            }
        }
    }
    double sum = ggml_v1_reduce_lanes(acc);
    for (int i = np; i < n; ++i) sum += (double)(widen(x[i]) * widen(y[i]));
    return (float)sum;
}

} // namespace

void ggml_v1_vec_dot_f32_scalar(int n, float* s, const float* x, const float* y) { *s = dot(n, x, y); }

void ggml_v1_vec_dot_f16_scalar(int n, float* s, const ggml_v1_fp16_t* x, const ggml_v1_fp16_t* y) {
    *s = dot(n, x, y);
}

void ggml_v1_vec_mad_f32_scalar(int n, float* y, const float* x, float v) {
    for (int i = 0; i < n; ++i) y[i] = fmaf(x[i], v, y[i]);
}
