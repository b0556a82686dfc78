// Scalar forms of tensor library v2's float dot products, lane for lane the
// order of the AVX2 forms.
#include "cpu/vec.h"

#include <math.h>

namespace {

// The reduced sum of the whole steps of 32.
template <typename T> float dot_steps(int np, const T* x, const T* y) {
    float acc[4][8] = {};
    for (int i = 0; i < np; i += 32) {
        for (int j = 0; j < 4; ++j) {
            for (int l = 0; l < 8; ++l) {
                acc[j][l] = fmaf(ggml_v2_widen(x[i + 8 * j + l]), ggml_v2_widen(y[i + 8 * j + l]), acc[j][l]);
            }
        }
    }
    float a[8];
    for (int l = 0; l < 8; ++l) a[l] = (acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l]);
    float t[4];
    for (int k = 0; k < 4; ++k) t[k] = a[k] + a[k + 4];
    return (t[0] + t[1]) + (t[2] + t[3]);
}

} // namespace

void ggml_v2_vec_dot_f32_scalar(int n, float* s, const float* x, const float* y) {
    const int np = n & ~31;
    float sum = dot_steps(np, x, y);
    for (int i = np; i < n; ++i) sum += x[i] * y[i];
    *s = sum;
}

void ggml_v2_vec_dot_f16_scalar(int n, float* s, const ggml_v2_fp16_t* x, const ggml_v2_fp16_t* y) {
    const int np = n & ~31;
    double sum = dot_steps(np, x, y);
    for (int i = np; i < n; ++i) sum += (double)(ggml_v2_widen(x[i]) * ggml_v2_widen(y[i]));
    *s = (float)sum;
}
