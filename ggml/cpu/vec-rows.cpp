// Scalar forms of the row primitives. Each keeps sixteen double lanes (or
// thirty-two float lanes for the maximum) and combines them exactly as the
// AVX2 forms do, so the two agree bit for bit.
#include "cpu/vec-rows.h"
#include "cpu/cpu-impl.h"

namespace {

// Lanes 0-3, 4-7, 8-11, 12-15 are the four 4-lane accumulators a0..a3,
// combined as (a0+a2)+(a1+a3), then the two 2-lane halves, then the pair.
double reduce_16(const double acc[16]) {
    double v[4];
    for (int l = 0; l < 4; ++l) v[l] = (acc[l] + acc[8 + l]) + (acc[4 + l] + acc[12 + l]);
    return (v[0] + v[2]) + (v[1] + v[3]);
}

inline float max_of(float a, float b) { return a > b ? a : b; }

} // namespace

double ggml_vec_sum_f64_scalar(int n, const float* x) {
    const int np = n & ~15;
    double acc[16] = {};
    for (int i = 0; i < np; i += 16) {
        for (int l = 0; l < 16; ++l) acc[l] += (double)x[i + l];
    }
    double sum = reduce_16(acc);
    for (int i = np; i < n; ++i) sum += (double)x[i];
    return sum;
}

double ggml_vec_sum_sq_f64_scalar(int n, const float* x) {
    const int np = n & ~15;
    double acc[16] = {};
    for (int i = 0; i < np; i += 16) {
        for (int l = 0; l < 16; ++l) acc[l] += (double)(x[i + l] * x[i + l]);
    }
    double sum = reduce_16(acc);
    for (int i = np; i < n; ++i) sum += (double)(x[i] * x[i]);
    return sum;
}

float ggml_vec_max_f32_scalar(int n, const float* x) {
    const int np = n & ~31;
    float acc[32];
    for (int l = 0; l < 32; ++l) acc[l] = -INFINITY;
    for (int i = 0; i < np; i += 32) {
        for (int l = 0; l < 32; ++l) acc[l] = max_of(acc[l], x[i + l]);
    }
    // (a0, a2), (a1, a3), then 4-lane halves, then (0, 2), (1, 3), then the pair
    float v[8];
    for (int l = 0; l < 8; ++l) v[l] = max_of(max_of(acc[l], acc[16 + l]), max_of(acc[8 + l], acc[24 + l]));
    float h[4];
    for (int l = 0; l < 4; ++l) h[l] = max_of(v[l], v[l + 4]);
    float m = max_of(max_of(h[0], h[2]), max_of(h[1], h[3]));
    for (int i = np; i < n; ++i) m = max_of(m, x[i]);
    return m;
}

double ggml_vec_soft_max_f32_scalar(int n, float* y, const float* x, float max,
                                    const ggml_fp16_t* exp_table) {
    const int np = n & ~15;
    double acc[16] = {};
    for (int i = 0; i < np; i += 16) {
        for (int l = 0; l < 16; ++l) {
            const ggml_fp16_t h = GGML_FP32_TO_FP16(x[i + l] - max);
            y[i + l] = ggml_compute_fp16_to_fp32(exp_table[h]);
            acc[l] += (double)y[i + l];
        }
    }
    double sum = reduce_16(acc);
    for (int i = np; i < n; ++i) {
        const ggml_fp16_t h = GGML_FP32_TO_FP16(x[i] - max);
        y[i] = ggml_compute_fp16_to_fp32(exp_table[h]);
        sum += (double)y[i];
    }
    return sum;
}
