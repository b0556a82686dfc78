// Row normalizations: NORM (mean and variance), RMS_NORM and its gradient
// RMS_NORM_BACK, and GROUP_NORM over groups of channels (dimension 2). Sums
// that set a scale are accumulated in double precision.
#include "cpu/kernels.h"
#include "cpu/vec-rows.h"

namespace {

// Strides are in bytes, so the address is formed on a char pointer and cast afterwards. The const
// overload serves the sources, the other one dst.
inline const float* row_at(ggml_src_t t, int64_t i1, int64_t i2, int64_t i3) {
    return (const float*)((const char*)t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

inline float* row_at(struct ggml_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
    return (float*)((char*)t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

// Calls f(i01, i02, i03) for rows ith, ith + nth, ... of every slice.
template <typename F>
void for_interleaved_rows(ggml_params_t params, ggml_src_t t, F f) {
    // Rows are dealt out one by one within each slice: with 7 rows and 3 tasks, task 1 gets rows 1
    // and 4. No two tasks get the same row, so the callbacks write dst without locking.
    for (int64_t i03 = 0; i03 < t->ne[3]; i03++)
    for (int64_t i02 = 0; i02 < t->ne[2]; i02++)
    for (int64_t i01 = params->ith; i01 < t->ne[1]; i01 += params->nth) {
        f(i01, i02, i03);
    }
}

} // namespace

// The mean is subtracted into dst and the variance is then measured on dst, so dst may share
// src0's memory. A row 1, 2, 3 has mean 2, becomes -1, 0, 1 with variance 2/3, and is scaled by
// about 1.22.
void ggml_compute_norm(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst) {
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    if (params->type != GGML_TASK_COMPUTE) return;
    GGML_ASSERT(src0->nb[0] == sizeof(float));

    const float eps = ggml_get_op_params_f32(dst, 0);
    const int n = (int)src0->ne[0];
    for_interleaved_rows(params, src0, [&](int64_t i01, int64_t i02, int64_t i03) {
        const float* x = row_at(src0, i01, i02, i03);
        float* y = row_at(dst, i01, i02, i03);
        const float mean = (float)(ggml_vec_sum_f64(n, x) / n);
        for (int i = 0; i < n; ++i) y[i] = x[i] - mean;
        const float variance = (float)(ggml_vec_sum_sq_f64(n, y) / n);
        // A constant row has variance 0; with a positive eps under the root its zeros are
        // multiplied by a finite factor instead of infinity.
        ggml_vec_scale_f32(n, y, 1.0f / sqrtf(variance + eps));
    });
}

void ggml_compute_rms_norm(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst) {
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    if (params->type != GGML_TASK_COMPUTE) return;
    GGML_ASSERT(src0->nb[0] == sizeof(float));

    const float eps = ggml_get_op_params_f32(dst, 0);
    const int n = (int)src0->ne[0];
    for_interleaved_rows(params, src0, [&](int64_t i01, int64_t i02, int64_t i03) {
        const float* x = row_at(src0, i01, i02, i03);
        float* y = row_at(dst, i01, i02, i03);
        // The row is not centred first: 3, 4 has mean square 12.5 and is scaled by about 0.283, to
        // 0.85, 1.13.
        const float mean = (float)(ggml_vec_sum_sq_f64(n, x) / n);
        ggml_vec_mul_scalar_f32(n, y, x, 1.0f / sqrtf(mean + eps));
    });
}

void ggml_compute_rms_norm_back(ggml_params_t params, ggml_src_t src0, ggml_src_t src1,
                                struct ggml_tensor* dst) {
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
    GGML_ASSERT(ggml_are_same_shape(src0, dst) && ggml_are_same_shape(src0, src1));
    if (params->type != GGML_TASK_COMPUTE) return;
    GGML_ASSERT(src0->nb[0] == sizeof(float));

    const float eps = ggml_get_op_params_f32(dst, 0);
    const int n = (int)src0->ne[0];
    for_interleaved_rows(params, src0, [&](int64_t i01, int64_t i02, int64_t i03) {
        const float* x  = row_at(src0, i01, i02, i03);
        const float* dz = row_at(src1, i01, i02, i03);
        float* dx = row_at(dst, i01, i02, i03);
        double sum_xx = 0.0, sum_xdz = 0.0;
        for (int i = 0; i < n; ++i) {
            sum_xx  += (double)(x[i] * x[i]);
            sum_xdz += (double)(x[i] * dz[i]);
        }
        // dx = (dz - x * mean(x*dz) / (mean(x*x) + eps)) / rms
        const float mean_eps = (float)sum_xx / n + eps;
        // This is n times mean_eps, so the plain sum divided by it equals the ratio of the two
        // means. With x = (3, 4), dz = (1, 0) and eps 0, k is -3/25 and dx is (0.64, -0.48) *
        // 0.283, orthogonal to x.
        const float sum_eps  = (float)sum_xx + eps * n;
        const float rrms     = 1.0f / sqrtf(mean_eps);
        const float k        = -(float)sum_xdz / sum_eps;
        for (int i = 0; i < n; ++i) dx[i] = (x[i] * k + dz[i]) * rrms;
    });
}

// Tasks take whole groups rather than rows, because one mean and one variance cover every row of a
// group's channels; a group's three passes therefore run in order within one task.
void ggml_compute_group_norm(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst) {
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    if (params->type != GGML_TASK_COMPUTE) return;
    GGML_ASSERT(src0->nb[0] == sizeof(float));

    const float eps = 1e-6f;
    const int n_groups   = ggml_get_op_params_i32(dst, 0);
    const int n_channels = (int)src0->ne[2];
    if (n_groups <= 0) return; // no group to normalize
    // Rounded up, so the last group may be smaller: 10 channels in 4 groups give 3, 3, 3 and 1.
    const int cpg = (n_channels + n_groups - 1) / n_groups;
    const int n = (int)src0->ne[0];
    const int64_t ne01 = src0->ne[1];

    for (int g = params->ith; g < n_groups; g += params->nth) {
        // with more groups than channels the last groups hold no channel
        const int start = g * cpg;
        // Rounding up can also use up the channels early: 4 channels in 3 groups fill two groups
        // of 2, and the third would start at 4 and divide by a count of zero.
        if (start >= n_channels) continue;
        const int end = start + cpg < n_channels ? start + cpg : n_channels;
        const double count = (double)n * ne01 * (end - start);

        for (int64_t i03 = 0; i03 < src0->ne[3]; i03++) {
            double sum = 0.0;
            for (int i02 = start; i02 < end; i02++)
            for (int64_t i01 = 0; i01 < ne01; i01++) {
                sum += ggml_vec_sum_f64(n, row_at(src0, i01, i02, i03));
            }
            const float mean = (float)(sum / count);

            double sum2 = 0.0;
            for (int i02 = start; i02 < end; i02++)
            for (int64_t i01 = 0; i01 < ne01; i01++) {
                const float* x = row_at(src0, i01, i02, i03);
                float* y = row_at(dst, i01, i02, i03);
                for (int i = 0; i < n; ++i) y[i] = x[i] - mean;
                sum2 += ggml_vec_sum_sq_f64(n, y);
            }
            const float variance = (float)(sum2 / count);
            const float scale = 1.0f / sqrtf(variance + eps);
            // Scaling waits until the whole group is centred and summed, since the factor depends
            // on all of its rows.
            for (int i02 = start; i02 < end; i02++)
            for (int64_t i01 = 0; i01 < ne01; i01++) {
                ggml_vec_scale_f32(n, row_at(dst, i01, i02, i03), scale);
            }
        }
    }
}
