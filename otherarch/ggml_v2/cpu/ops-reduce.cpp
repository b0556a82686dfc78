// Row reductions of tensor library v2 (SUM, SUM_ROWS, MEAN) and the two row
// normalisations (NORM, RMS_NORM) on F32 tensors. Every sum over a row is
// accumulated in double and rounded to float once.
#include "kernels.h"
#include "ggml/cpu/vec-rows.h"

namespace {

const float kNormEps    = 1e-5f;
const float kRmsNormEps = 1e-6f;

// f(i1, i2, i3, row) for every row of t, outermost dimension first.
template <typename F>
void for_each_row(ggml_v2_src_t t, F f) {
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3)
    for (int64_t i2 = 0; i2 < t->ne[2]; ++i2)
    for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
        f(i1, i2, i3, (const float*)ggml_v2_row(t, i1, i2, i3));
    }
}

// NORM and RMS_NORM: rows ith, ith + nth, ... of every matrix of src0.
template <typename F>
void normalise_rows(ggml_v2_params_t params, ggml_v2_src_t src0, struct ggml_v2_tensor* dst,
                    F f) {
    if (src0->type != GGML_V2_TYPE_F32) GGML_V2_ASSERT(false);
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    if (ggml_v2_init_or_finalize(params)) return;
    GGML_V2_ASSERT(src0->nb[0] == sizeof(float));

    const int n = (int)src0->ne[0];
    const double inv_n = 1.0 / n;
    for (int64_t i3 = 0; i3 < src0->ne[3]; ++i3)
    for (int64_t i2 = 0; i2 < src0->ne[2]; ++i2)
    for (int64_t i1 = params->ith; i1 < src0->ne[1]; i1 += params->nth) {
        f(n, inv_n, (const float*)ggml_v2_row(src0, i1, i2, i3),
          (float*)ggml_v2_row(dst, i1, i2, i3));
    }
}

} // namespace

// One task: the whole tensor to element 0 of dst.
void ggml_v2_compute_forward_sum(ggml_v2_params_t params, ggml_v2_src_t src0,
                                 struct ggml_v2_tensor* dst) {
    if (src0->type != GGML_V2_TYPE_F32) GGML_V2_ASSERT(false);
    if (ggml_v2_init_or_finalize(params)) return;

    double total = 0.0;
    const int n = (int)src0->ne[0];
    for_each_row(src0, [&](int64_t, int64_t, int64_t, const float* x) {
        total += ggml_vec_sum_f64(n, x);
    });
    *(float*)dst->data = (float)total;
}

void ggml_v2_compute_forward_sum_rows(ggml_v2_params_t params, ggml_v2_src_t src0,
                                      struct ggml_v2_tensor* dst) {
    if (src0->type != GGML_V2_TYPE_F32) GGML_V2_ASSERT(false);
    GGML_V2_ASSERT(params->ith == 0);
    if (ggml_v2_init_or_finalize(params)) return;
    GGML_TENSOR_UNARY_OP_LOCALS
    GGML_V2_ASSERT(src0->nb[0] == sizeof(float));
    GGML_V2_ASSERT(dst->nb[0] == sizeof(float));
    GGML_V2_ASSERT(ne0 == 1);
    GGML_V2_ASSERT(ne1 == ne01);
    GGML_V2_ASSERT(ne2 == ne02);
    GGML_V2_ASSERT(ne3 == ne03);

    const int n = (int)ne00;
    for_each_row(src0, [&](int64_t i1, int64_t i2, int64_t i3, const float* x) {
        *(float*)ggml_v2_row(dst, i1, i2, i3) = (float)ggml_vec_sum_f64(n, x);
    });
}

void ggml_v2_compute_forward_mean(ggml_v2_params_t params, ggml_v2_src_t src0,
                                  struct ggml_v2_tensor* dst) {
    if (src0->type != GGML_V2_TYPE_F32) GGML_V2_ASSERT(false);
    if (ggml_v2_init_or_finalize(params)) return;

    const int n = (int)src0->ne[0];
    const float r = 1.0f / (float)n;
    for_each_row(src0, [&](int64_t i1, int64_t i2, int64_t i3, const float* x) {
        *(float*)ggml_v2_row(dst, i1, i2, i3) = (float)ggml_vec_sum_f64(n, x) * r;
    });
}

// y = (x - mean) / sqrt(variance + 1e-5)
void ggml_v2_compute_forward_norm(ggml_v2_params_t params, ggml_v2_src_t src0,
                                  struct ggml_v2_tensor* dst) {
    normalise_rows(params, src0, dst, [](int n, double inv_n, const float* x, float* y) {
        const float mean = (float)(ggml_vec_sum_f64(n, x) * inv_n);
        for (int k = 0; k < n; ++k) y[k] = x[k] - mean;
        const float variance = (float)(ggml_vec_sum_sq_f64(n, y) * inv_n);
        ggml_vec_scale_f32(n, y, 1.0f / sqrtf(variance + kNormEps));
    });
}

// y = x / sqrt(mean(x * x) + 1e-6)
void ggml_v2_compute_forward_rms_norm(ggml_v2_params_t params, ggml_v2_src_t src0,
                                      struct ggml_v2_tensor* dst) {
    normalise_rows(params, src0, dst, [](int n, double inv_n, const float* x, float* y) {
        const float mean = (float)(ggml_vec_sum_sq_f64(n, x) * inv_n);
        ggml_vec_mul_scalar_f32(n, y, x, 1.0f / sqrtf(mean + kRmsNormEps));
    });
}
