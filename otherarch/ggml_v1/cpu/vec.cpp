// Scalar form of v1's half-precision dot product, lane for lane the order of
// the AVX2 form, so that both give the same bits.
#include "cpu/ggml_v1-cpu.h"

#include <math.h>

void ggml_v1_vec_dot_f16_scalar(int n, float* s, const ggml_v1_fp16_t* x, const ggml_v1_fp16_t* y) {
    const int np = n & ~31;
    float acc[4][8] = {};
    for (int k = 0; k < np; k += 32) {
        for (int g = 0; g < 4; ++g) {
            for (int l = 0; l < 8; ++l) {
                const int i = k + 8 * g + l;
                acc[g][l] = fmaf(ggml_v1_lookup_fp16_to_fp32(x[i]), ggml_v1_lookup_fp16_to_fp32(y[i]),
                                 acc[g][l]);
            }
        }
    }
    float t[8];
    for (int l = 0; l < 8; ++l) t[l] = (acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l]);
    float u[4];
    for (int l = 0; l < 4; ++l) u[l] = t[l] + t[l + 4];
    double sum = (u[0] + u[1]) + (u[2] + u[3]);

    for (int i = np; i < n; ++i) {
        sum += (double)(ggml_v1_lookup_fp16_to_fp32(x[i]) * ggml_v1_lookup_fp16_to_fp32(y[i]));
    }
    *s = (float)sum;
}
