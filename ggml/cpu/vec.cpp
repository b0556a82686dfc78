// Scalar forms of the vector primitives. They follow the lane order of the
// AVX2 forms (four 8-lane accumulators, the same pairwise reduction), so both
// give the same bits.
#include "cpu/vec.h"
#include "cpu/cpu-impl.h"

namespace {

// Four 8-lane accumulators combined as (a0+a2)+(a1+a3), then the two 4-lane
// halves, then lanes (0+2)+(1+3): the AVX2 reduction, lane for lane.
float reduce_4x8(const float acc[4][8]) {
    float v[8];
    for (int l = 0; l < 8; ++l) v[l] = (acc[0][l] + acc[2][l]) + (acc[1][l] + acc[3][l]);
    float h[4];
    for (int l = 0; l < 4; ++l) h[l] = v[l] + v[l + 4];
    return (h[0] + h[2]) + (h[1] + h[3]);
}

} // namespace

// Element i of the blocked part lands in acc[i % 32 / 8][i % 8]: element 45 goes to acc[1][5].
// fmaf rounds once per step like the vector fused multiply-add; a separate multiply and add would
// round twice and break the bit match.
void ggml_vec_dot_f32_f32_scalar(int n, float* s, const float* x, const float* y) {
    const int np = n & ~31;
    float acc[4][8] = {};
    for (int i = 0; i < np; i += 32) {
        for (int j = 0; j < 4; ++j) {
            for (int l = 0; l < 8; ++l) {
                acc[j][l] = fmaf(x[i + 8 * j + l], y[i + 8 * j + l], acc[j][l]);
            }
        }
    }
    float sum = reduce_4x8(acc);
    for (int i = np; i < n; ++i) {
        sum = fmaf(x[i], y[i], sum);
    }
    *s = sum;
}

void ggml_vec_dot_f16_f16_scalar(int n, float* s, const ggml_fp16_t* x, const ggml_fp16_t* y) {
    const int np = n & ~31;
    float acc[4][8] = {};
    for (int i = 0; i < np; i += 32) {
        for (int j = 0; j < 4; ++j) {
            for (int l = 0; l < 8; ++l) {
                acc[j][l] = fmaf(GGML_FP16_TO_FP32(x[i + 8 * j + l]),
                                 GGML_FP16_TO_FP32(y[i + 8 * j + l]), acc[j][l]);
            }
        }
    }
    // From here the sum is a double, unlike in the f32 form: the lanes are reduced in single
    // precision, the tail products are added in double, and the result is rounded to float once at
    // the end.
    double sum = reduce_4x8(acc);
    for (int i = np; i < n; ++i) {
        sum += (double)(GGML_FP16_TO_FP32(x[i]) * GGML_FP16_TO_FP32(y[i]));
    }
    *s = (float)sum;
}

// xs and vs are strides in bytes, not elements: with xs = 4096, row 2 of x starts 8192 bytes after
// xv. All the scaled rows are added to y in one pass over it.
void ggml_vec_mad_f32_unroll_scalar(int n, int xs, int vs, float* y, const float* xv,
                                    const float* vv) {
    const float* x[GGML_VEC_MAD_UNROLL];
    float v[GGML_VEC_MAD_UNROLL];
    for (int k = 0; k < GGML_VEC_MAD_UNROLL; ++k) {
        x[k] = (const float*)((const char*)xv + (size_t)k * xs);
        v[k] = *(const float*)((const char*)vv + (size_t)k * vs);
    }
    const int np = n & ~31;
    // Each y[i] is independent, so no lanes are needed, but the rows must be added in order of k.
    // The split at np still matters, because the tail is written without fmaf, as in the AVX2
    // form.
    for (int i = 0; i < np; ++i) {
        float acc = y[i];
        for (int k = 0; k < GGML_VEC_MAD_UNROLL; ++k) acc = fmaf(x[k][i], v[k], acc);
        y[i] = acc;
    }
    for (int i = np; i < n; ++i) {
        for (int k = 0; k < GGML_VEC_MAD_UNROLL; ++k) y[i] += x[k][i] * v[k];
    }
}

// Takes untyped rows, so it fits a function pointer with void arguments without a cast of the
// function type. Both rows must hold n floats.
void ggml_vec_dot_f32_row(int n, float* s, const void* x, const void* y) {
    ggml_vec_dot_f32_f32(n, s, (const float*)x, (const float*)y);
}

void ggml_vec_dot_f16_row(int n, float* s, const void* x, const void* y) {
    ggml_vec_dot_f16_f16(n, s, (const ggml_fp16_t*)x, (const ggml_fp16_t*)y);
}
