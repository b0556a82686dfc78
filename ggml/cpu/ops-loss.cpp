// Cross-entropy loss of soft-max logits against target rows, and its
// gradient with respect to the logits. The soft-max is squeezed into
// [eps, 1] so that the logarithm never sees 0.
#include "cpu/kernels.h"

namespace {

// (1 - eps) in double and eps in single precision, as the loss is defined.
const double kSqueeze = 0.999999999;
const float  kEps     = 1e-9f;

// y = (1 - eps) * soft-max(x) + eps over nc values. Logits of -inf get
// probability 0 (then eps) without calling the exponential.
void squeezed_soft_max(int nc, float* y, const float* x) {
    float max = -INFINITY;
    for (int i = 0; i < nc; ++i) {
        max = x[i] > max ? x[i] : max;
    }
    double sum = 0.0;
    for (int i = 0; i < nc; ++i) {
        if (x[i] == -INFINITY) {
            y[i] = 0.0f;
        } else {
            y[i] = expf(x[i] - max);
            sum += (double)y[i];
        }
    }
    const float f = (float)(kSqueeze / sum);
    for (int i = 0; i < nc; ++i) y[i] *= f;
    for (int i = 0; i < nc; ++i) y[i] += kEps;
}

} // namespace

void ggml_compute_cross_entropy_loss(ggml_params_t params, ggml_src_t src0, ggml_src_t src1,
                                     struct ggml_tensor* dst) {
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ggml_is_contiguous(src1));
    GGML_ASSERT(ggml_is_scalar(dst));
    GGML_ASSERT(ggml_are_same_shape(src0, src1));

    const int ith = params->ith;
    const int nth = params->nth;
    const int nc  = (int)src0->ne[0];
    const int nr  = (int)ggml_nrows(src0);

    // work buffer: one partial loss per task, then one scratch row per task
    GGML_ASSERT(params->wsize >= sizeof(float) * (nth + nth * nc));
    float* sums = (float*)params->wdata;

    if (params->type == GGML_TASK_INIT) {
        if (ith == 0) memset(sums, 0, sizeof(float) * (nth + nth * nc));
        return;
    }

    if (params->type == GGML_TASK_FINALIZE) {
        if (ith == 0) {
            double total = 0.0;
            for (int i = 0; i < nth; ++i) total += (double)sums[i];
            float* loss = (float*)dst->data;
            loss[0] = (float)total * (-1.0f / (float)nr);
        }
        return;
    }

    int64_t ir0, ir1;
    ggml_task_rows(nr, ith, nth, &ir0, &ir1);

    float* y = sums + nth + ith * nc;
    for (int i1 = ir0; i1 < ir1; ++i1) {
        const float* x = (const float*)((const char*)src0->data + i1 * src0->nb[1]);
        const float* t = (const float*)((const char*)src1->data + i1 * src1->nb[1]);
        squeezed_soft_max(nc, y, x);
        for (int i = 0; i < nc; ++i) y[i] = logf(y[i]);
        for (int i = 0; i < nc; ++i) y[i] *= t[i];
        double s = 0.0;
        for (int i = 0; i < nc; ++i) s += (double)y[i];
        sums[ith] += (float)s;
    }
}

void ggml_compute_cross_entropy_loss_back(ggml_params_t params, ggml_src_t src0, ggml_src_t src1,
                                          ggml_src_t opt0, struct ggml_tensor* dst) {
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
    GGML_ASSERT(ggml_is_contiguous(dst));
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ggml_is_contiguous(src1));
    GGML_ASSERT(ggml_is_contiguous(opt0));
    GGML_ASSERT(ggml_are_same_shape(src0, src1) && ggml_are_same_shape(src0, dst));

    if (params->type != GGML_TASK_COMPUTE) return;

    const int64_t nc = src0->ne[0];
    const int64_t nr = ggml_nrows(src0);
    // d(loss)/d(logit) = (squeezed soft-max - target) * d / nr
    const float c = (1.0f / (float)nr) * ((const float*)opt0->data)[0];

    int64_t ir0, ir1;
    ggml_task_rows(nr, params->ith, params->nth, &ir0, &ir1);
    for (int64_t i1 = ir0; i1 < ir1; ++i1) {
        const float* x = (const float*)((const char*)src0->data + i1 * src0->nb[1]);
        const float* t = (const float*)((const char*)src1->data + i1 * src1->nb[1]);
        float* g = (float*)((char*)dst->data + i1 * dst->nb[1]);
        squeezed_soft_max((int)nc, g, x);
        for (int64_t i = 0; i < nc; ++i) g[i] -= t[i];
        for (int64_t i = 0; i < nc; ++i) g[i] *= c;
    }
}
