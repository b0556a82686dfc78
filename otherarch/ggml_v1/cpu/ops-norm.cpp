// v1 kernels that reduce or normalise F32 rows: SUM of every element, MEAN
// of every row and NORM (zero mean, unit variance). All of them accumulate in
// double precision; rows are addressed by their three upper indices.
#include "cpu/ggml_v1-cpu.h"

#include <math.h>

namespace {

const float* row_at(ggml_v1_src_t t, int i1, int i2, int i3) {
    return (const float*)((const char*)t->data + (size_t)i1 * t->nb[1] + (size_t)i2 * t->nb[2] +
                          (size_t)i3 * t->nb[3]);
}

float* row_at(struct ggml_v1_tensor* t, int i1, int i2, int i3) {
    return (float*)((char*)t->data + (size_t)i1 * t->nb[1] + (size_t)i2 * t->nb[2] +
                    (size_t)i3 * t->nb[3]);
}

double row_sum(int n, const float* x) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += (double)x[i];
    return sum;
}

} // namespace

void ggml_v1_compute_forward_sum(ggml_v1_params_t params, ggml_v1_src_t src0, struct ggml_v1_tensor* dst) {
    if (params->type != GGML_V1_TASK_COMPUTE) return;

    double total = 0.0;
    for (int i3 = 0; i3 < src0->ne[3]; ++i3) {
        for (int i2 = 0; i2 < src0->ne[2]; ++i2) {
            for (int i1 = 0; i1 < src0->ne[1]; ++i1) {
                total += row_sum(src0->ne[0], row_at(src0, i1, i2, i3));
            }
        }
    }
    *(float*)dst->data = (float)total;
}

void ggml_v1_compute_forward_mean(ggml_v1_params_t params, ggml_v1_src_t src0, struct ggml_v1_tensor* dst) {
    if (params->type != GGML_V1_TASK_COMPUTE) return;

    const int ne00 = src0->ne[0];
    const float r = 1.0f / (float)ne00; // the reciprocal in single precision
    for (int i3 = 0; i3 < src0->ne[3]; ++i3) {
        for (int i2 = 0; i2 < src0->ne[2]; ++i2) {
            for (int i1 = 0; i1 < src0->ne[1]; ++i1) {
                const float s = (float)row_sum(ne00, row_at(src0, i1, i2, i3));
                *row_at(dst, i1, i2, i3) = s * r;
            }
        }
    }
}

// Rows interleaved among the threads within every plane.
void ggml_v1_compute_forward_norm(ggml_v1_params_t params, ggml_v1_src_t src0, struct ggml_v1_tensor* dst) {
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, dst));
    if (params->type != GGML_V1_TASK_COMPUTE) return;
    GGML_V1_ASSERT(src0->nb[0] == sizeof(float));

    const double eps = 1e-5f; // the float constant, used in double precision
    const int ne00 = src0->ne[0];
    const double f = 1.0 / ne00;
    for (int i3 = 0; i3 < src0->ne[3]; ++i3) {
        for (int i2 = 0; i2 < src0->ne[2]; ++i2) {
            for (int i1 = params->ith; i1 < src0->ne[1]; i1 += params->nth) {
                const float* x = row_at(src0, i1, i2, i3);
                float* y = row_at(dst, i1, i2, i3);

                const double mean = row_sum(ne00, x) * f;
                double sum2 = 0.0;
                for (int i = 0; i < ne00; ++i) {
                    const double v = (double)x[i] - mean;
                    y[i] = (float)v;
                    sum2 += v * v; // the unrounded difference
                }
                const float scale = (float)(1.0 / sqrt(sum2 * f + eps));
                for (int i = 0; i < ne00; ++i) y[i] *= scale;
            }
        }
    }
}
