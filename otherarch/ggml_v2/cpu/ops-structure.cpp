// Structural and gradient kernels of tensor library v2: tiling (REPEAT), the
// diagonal matrix (DIAG), the causal masks, the row scatter that undoes row
// gathering (GET_ROWS_BACK), and the gradients of SiLU and RMS_NORM.
#include "kernels.h"

// One task: src0 tiled over dst.
void ggml_v2_compute_forward_repeat(ggml_v2_params_t params, ggml_v2_src_t src0,
                                    struct ggml_v2_tensor* dst) {
    if (src0->type != GGML_V2_TYPE_F32) GGML_V2_ASSERT(false);
    GGML_V2_ASSERT(params->ith == 0);
    GGML_V2_ASSERT(ggml_v2_can_repeat(src0, dst));
    if (ggml_v2_init_or_finalize(params)) return;
    GGML_TENSOR_UNARY_OP_LOCALS
    GGML_V2_ASSERT(nb0 == sizeof(float));
    GGML_V2_ASSERT(nb00 == sizeof(float));

    const int64_t nr0 = ne0 / ne00, nr1 = ne1 / ne01, nr2 = ne2 / ne02, nr3 = ne3 / ne03;
    for (int64_t i3 = 0; i3 < nr3; i3++)
    for (int64_t k3 = 0; k3 < ne03; k3++)
    for (int64_t i2 = 0; i2 < nr2; i2++)
    for (int64_t k2 = 0; k2 < ne02; k2++)
    for (int64_t i1 = 0; i1 < nr1; i1++)
    for (int64_t k1 = 0; k1 < ne01; k1++)
    for (int64_t i0 = 0; i0 < nr0; i0++) {
        float* y = (float*)ggml_v2_row(dst, i1 * ne01 + k1, i2 * ne02 + k2, i3 * ne03 + k3);
        memcpy(y + i0 * ne00, ggml_v2_row(src0, k1, k2, k3), (size_t)ne00 * sizeof(float));
    }
}

// One task: each row vector becomes a square matrix with it on the diagonal.
void ggml_v2_compute_forward_diag(ggml_v2_params_t params, ggml_v2_src_t src0,
                                  struct ggml_v2_tensor* dst) {
    if (src0->type != GGML_V2_TYPE_F32) GGML_V2_ASSERT(false);
    GGML_V2_ASSERT(params->ith == 0);
    if (ggml_v2_init_or_finalize(params)) return;
    GGML_TENSOR_UNARY_OP_LOCALS
    GGML_V2_ASSERT(ne00 == ne0);
    GGML_V2_ASSERT(ne00 == ne1);
    GGML_V2_ASSERT(ne01 == 1);
    GGML_V2_ASSERT(ne02 == ne2);
    GGML_V2_ASSERT(ne03 == ne3);
    GGML_V2_ASSERT(nb00 == sizeof(float));
    GGML_V2_ASSERT(nb0 == sizeof(float));

    for (int64_t i3 = 0; i3 < ne3; i3++)
    for (int64_t i2 = 0; i2 < ne2; i2++) {
        const float* x = (const float*)ggml_v2_row(src0, 0, i2, i3);
        for (int64_t i1 = 0; i1 < ne1; i1++) {
            float* y = (float*)ggml_v2_row(dst, i1, i2, i3);
            memset(y, 0, (size_t)ne0 * sizeof(float));
            y[i1] = x[i1];
        }
    }
}

// DIAG_MASK_INF on all threads, DIAG_MASK_ZERO on one: row j of every
// matrix keeps columns 0 .. n_past + j, the rest become value. A copy
// (inplace 0) is made in INIT, before any thread masks its rows.
void ggml_v2_compute_forward_diag_mask_f32(ggml_v2_params_t params, ggml_v2_src_t src0,
                                           const int32_t* mask, struct ggml_v2_tensor* dst,
                                           float value) {
    const int n_past  = mask[0];
    const bool inplace = mask[1] != 0;
    if (params->type == GGML_V2_TASK_INIT && !inplace) {
        GGML_V2_ASSERT(ggml_v2_nelements(dst) == ggml_v2_nelements(src0));
        GGML_V2_ASSERT(ggml_v2_is_contiguous(dst) && ggml_v2_is_contiguous(src0));
        memcpy(dst->data, src0->data, ggml_v2_nbytes(dst));
    }
    if (ggml_v2_init_or_finalize(params)) return;

    const int n  = ggml_v2_nrows(src0);
    const int nc = (int)src0->ne[0];
    const int nr = (int)src0->ne[1];
    if (nr == 0) return;
    const int nz = n / nr;
    for (int k = 0; k < nz; k++)
    for (int j = params->ith; j < nr; j += params->nth) {
        char* row = (char*)dst->data + k * dst->nb[2] + j * dst->nb[1];
        const int first = n_past + j + 1 > 0 ? n_past + j + 1 : 0;
        for (int i = first; i < nc; i++) {
            *(float*)(row + i * dst->nb[0]) = value;
        }
    }
}

// One task: dst starts as opt0, then gradient row i is added into dst row
// src1[i]; an index outside dst's rows stops here rather than write there.
void ggml_v2_compute_forward_get_rows_back(ggml_v2_params_t params, ggml_v2_src_t src0,
                                           ggml_v2_src_t src1, ggml_v2_src_t opt0,
                                           struct ggml_v2_tensor* dst) {
    const bool f16 = src0->type == GGML_V2_TYPE_F16;
    if (!f16 && src0->type != GGML_V2_TYPE_F32) GGML_V2_ASSERT(false);
    GGML_V2_ASSERT(params->ith == 0);
    GGML_V2_ASSERT(ggml_v2_are_same_shape(opt0, dst));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(opt0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst));

    ggml_v2_compute_forward_dup_same_cont(params, opt0, dst);
    if (ggml_v2_init_or_finalize(params)) return;

    const int64_t nc = src0->ne[0];
    const int nr = (int)ggml_v2_nelements(src1);
    GGML_V2_ASSERT(dst->ne[0] == nc);
    if (f16) {
        GGML_V2_ASSERT(src0->nb[0] == sizeof(ggml_v2_fp16_t));
    } else {
        GGML_V2_ASSERT(src0->nb[0] == sizeof(float));
    }

    const int32_t* rows = (const int32_t*)src1->data;
    for (int i = 0; i < nr; ++i) {
        const int32_t r = rows[i];
        GGML_V2_ASSERT(r >= 0 && r < dst->ne[1]);
        float* y = (float*)ggml_v2_flat_row(dst, r);
        const char* x = ggml_v2_flat_row(src0, i);
        if (f16) {
            const ggml_v2_fp16_t* xh = (const ggml_v2_fp16_t*)x;
            for (int64_t k = 0; k < nc; ++k) y[k] += GGML_V2_FP16_TO_FP32(xh[k]);
        } else {
            const float* xf = (const float*)x;
            for (int64_t k = 0; k < nc; ++k) y[k] += xf[k];
        }
    }
}

// All threads, blocked rows: dx of y = x * sigmoid(x), with x first rounded
// to half precision as the forward table lookup saw it.
void ggml_v2_compute_forward_silu_back_f32(ggml_v2_params_t params, ggml_v2_src_t src0,
                                           ggml_v2_src_t grad, struct ggml_v2_tensor* dst) {
    if (src0->type != GGML_V2_TYPE_F32) GGML_V2_ASSERT(false);
    GGML_V2_ASSERT(ggml_v2_is_contiguous(grad));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst));
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, grad));
    if (ggml_v2_init_or_finalize(params)) return;

    const int64_t nc = src0->ne[0];
    int64_t ir0, ir1;
    ggml_v2_task_rows(params, ggml_v2_nrows(src0), &ir0, &ir1);
    for (int64_t i = ir0; i < ir1; ++i) {
        const float* x  = (const float*)ggml_v2_flat_row(src0, i);
        const float* dy = (const float*)ggml_v2_flat_row(grad, i);
        float* dx = (float*)ggml_v2_flat_row(dst, i);
        for (int64_t k = 0; k < nc; ++k) {
            const float xh = GGML_V2_FP16_TO_FP32(GGML_V2_FP32_TO_FP16(x[k]));
            const float s  = 1.0f / (1.0f + expf(-xh));
            dx[k] = s * dy[k] * (1.0f + xh * (1.0f - s));
        }
    }
}

// All threads, rows ith, ith + nth, ... of every matrix: dx of z = x / rms(x),
// with the forward kernel's eps.
void ggml_v2_compute_forward_rms_norm_back_f32(ggml_v2_params_t params, ggml_v2_src_t src0,
                                               ggml_v2_src_t src1, struct ggml_v2_tensor* dst) {
    if (src0->type != GGML_V2_TYPE_F32) GGML_V2_ASSERT(false);
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst) && ggml_v2_are_same_shape(src0, src1));
    if (ggml_v2_init_or_finalize(params)) return;
    GGML_V2_ASSERT(src0->nb[0] == sizeof(float));

    const float eps = 1e-6f;
    const int64_t ne00 = src0->ne[0];
    for (int64_t i03 = 0; i03 < src0->ne[3]; i03++)
    for (int64_t i02 = 0; i02 < src0->ne[2]; i02++)
    for (int64_t i01 = params->ith; i01 < src0->ne[1]; i01 += params->nth) {
        const float* x  = (const float*)ggml_v2_row(src0, i01, i02, i03);
        const float* dz = (const float*)ggml_v2_row(src1, i01, i02, i03);
        float* dx = (float*)ggml_v2_row(dst, i01, i02, i03);
        double sum_xx = 0.0, sum_xdz = 0.0;
        for (int64_t i = 0; i < ne00; ++i) {
            sum_xx  += (double)(x[i] * x[i]);
            sum_xdz += (double)(x[i] * dz[i]);
        }
        const float mean_eps = (float)sum_xx / (float)ne00 + eps;
        const float sum_eps  = (float)sum_xx + eps * (float)ne00;
        const float rrms     = 1.0f / sqrtf(mean_eps);
        const float k        = -(float)sum_xdz / sum_eps;
        for (int64_t i = 0; i < ne00; ++i) dx[i] = (x[i] * k + dz[i]) * rrms;
    }
}
