// The fused blocks of tensor library v2: scaled dot-product attention of one
// query row at a time, with an optional causal mask and a softmax through
// the half-precision exp table, and the feed-forward block
// C0 . GELU(B0 . x + b1) + c1. Each thread keeps one row of scores in its
// own slice of the work buffer, 64 bytes apart from its neighbour's.
#include "kernels.h"
#include "cpu/vec.h"

#include <float.h>

namespace {

// The attention checks, with the operands' element size in the conditions.
void check_elements(ggml_v2_src_t q, ggml_v2_src_t k, ggml_v2_src_t v, float) {
    const size_t nbq0 = q->nb[0], nbk0 = k->nb[0], nbv0 = v->nb[0];
    // The dot products step through neighbouring elements, so q, k and v must be packed. The
    // unnamed last parameter only selects the overload; its value is not used.
    GGML_V2_ASSERT(nbq0 == sizeof(float));
    GGML_V2_ASSERT(nbk0 == sizeof(float));
    GGML_V2_ASSERT(nbv0 == sizeof(float));
}
void check_elements(ggml_v2_src_t q, ggml_v2_src_t k, ggml_v2_src_t v, ggml_v2_fp16_t) {
    const size_t nbq0 = q->nb[0], nbk0 = k->nb[0], nbv0 = v->nb[0];
    GGML_V2_ASSERT(nbq0 == sizeof(ggml_v2_fp16_t));
    GGML_V2_ASSERT(nbk0 == sizeof(ggml_v2_fp16_t));
    GGML_V2_ASSERT(nbv0 == sizeof(ggml_v2_fp16_t));
}

// dst holds floats even when the operands are halves, so both element types and the feed-forward
// block share this check.
void check_dst_strides(const struct ggml_v2_tensor* dst) {
    const int nb0 = (int)dst->nb[0];
    GGML_V2_ASSERT(nb0 == sizeof(float));
    ggml_v2_assert_dst_order(dst);
}

// Overloading on the pointer type lets flash_attn make one call for either element type.
inline void dot(int n, float* s, const float* x, const float* y) { ggml_v2_vec_dot_f32(n, s, x, y); }
inline void dot(int n, float* s, const ggml_v2_fp16_t* x, const ggml_v2_fp16_t* y) {
    ggml_v2_vec_dot_f16(n, s, x, y);
}

using RowIndex = ggml_v2_row_index;

inline float* element(struct ggml_v2_tensor* dst, int64_t i0, const RowIndex& r) {
    return (float*)(ggml_v2_row(dst, r.i1, r.i2, r.i3) + i0 * (int64_t)dst->nb[0]);
}

// T: the element type of q, k and v. The slice holds S (Mup floats) and,
// for half operands, S16 (M halves) behind it.
template <typename T>
void flash_attn(ggml_v2_params_t params, ggml_v2_src_t q, ggml_v2_src_t k, ggml_v2_src_t v,
                bool masked, struct ggml_v2_tensor* dst) {
    // D is the row width, N the number of query rows, M the number of key rows and P the keys that
    // precede the first query: N = 3 and M = 8 give P = 5.
    const int64_t D = q->ne[0], N = q->ne[1], M = k->ne[1], P = M - N;
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1];
    const int64_t nek0 = k->ne[0], nev1 = v->ne[1];
    GGML_V2_ASSERT(ne0 == D);
    GGML_V2_ASSERT(ne1 == N);
    GGML_V2_ASSERT(P >= 0);
    check_elements(q, k, v, T());
    GGML_V2_ASSERT(nek0 == D);
    // v is laid out transposed: row ic holds component ic for all the keys, so one dot product
    // with the weights yields one output element.
    GGML_V2_ASSERT(nev1 == D);
    check_dst_strides(dst);
    if (params->type != GGML_V2_TASK_COMPUTE) return;

    const bool half = sizeof(T) == sizeof(ggml_v2_fp16_t);
    // Rounds M up to a multiple of 4 for the softmax loop, which takes four scores at a time: 5
    // becomes 8, and 8 stays 8.
    const int64_t Mup = (M + 3) / 4 * 4;
    // Offsets count floats. With M = 5 and half operands a slice is 2 * 8 + 16 = 32 floats, so
    // thread 1 starts at float 32. wdata must have room for one such slice per thread.
    float* const S = (float*)params->wdata + params->ith * ((half ? 2 : 1) * Mup + 16);
    ggml_v2_fp16_t* const S16 = (ggml_v2_fp16_t*)(S + Mup);
    const float scale = 1.0f / sqrtf((float)D);

    int64_t ir0, ir1;
    ggml_v2_task_rows(params, N * q->ne[2] * q->ne[3], &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        const RowIndex r(ir, N, q->ne[2]);
        // The padding must be set again for every row, because the softmax loop below overwrites
        // it with zeros.
        for (int64_t i = M; i < Mup; ++i) S[i] = -INFINITY;

        const T* qrow = (const T*)ggml_v2_row(q, r.i1, r.i2, r.i3);
        for (int64_t ic = 0; ic < M; ++ic) {
            dot((int)D, &S[ic], (const T*)ggml_v2_row(k, ic, r.i2, r.i3), qrow);
        }
        for (int64_t i = 0; i < M; ++i) S[i] *= scale;
        if (masked) {
            // Query row i1 may see keys 0 to P + i1. With P = 5 and M = 8, row 0 loses keys 6 and
            // 7 and row 2 loses none.
            for (int64_t i = P + r.i1 + 1; i < M; ++i) S[i] = -INFINITY;
        }

        // Subtracting the largest score leaves finite exponents at or below zero, which keeps the
        // exponentials from overflowing.
        float max = -INFINITY;
        for (int64_t i = 0; i < M; ++i) max = S[i] > max ? S[i] : max;

        double sums[4] = {0, 0, 0, 0};
        for (int64_t i = 0; i < Mup; i += 4) {
            for (int j = 0; j < 4; ++j) {
                float& s = S[i + j];
                // True only for minus infinity, so masked and padded scores get weight 0 without a
                // table lookup and add nothing to the sums.
                if (s < -FLT_MAX) {
                    s = 0.0f;
                } else {
                    s = GGML_V2_FP16_TO_FP32(ggml_v2_table_exp_f16[GGML_V2_FP32_TO_FP16(s - max)]);
                    sums[j] += (double)s;
                }
            }
        }
        const double sum = (sums[0] + sums[1]) + (sums[2] + sums[3]);
        // Key 0 is never masked, as P + i1 + 1 is at least 1, so with finite scores at least one
        // term enters the sum.
        const float norm = (float)(1.0 / sum);
        for (int64_t i = 0; i < M; ++i) S[i] *= norm;

        if (half) {
            // The half dot product needs both operands in half precision, so the finished weights
            // are converted once per query row.
            for (int64_t i = 0; i < M; ++i) S16[i] = GGML_V2_FP32_TO_FP16(S[i]);
        }
        for (int64_t ic = 0; ic < D; ++ic) {
            const T* vrow = (const T*)ggml_v2_row(v, ic, r.i2, r.i3);
            float* out = element(dst, ic, r);
            if (half) {
                // Both branches are compiled for either T, so the casts are needed even in the one
                // that does not run.
                ggml_v2_vec_dot_f16((int)M, out, (const ggml_v2_fp16_t*)vrow, S16);
            } else {
                ggml_v2_vec_dot_f32((int)M, out, (const float*)vrow, S);
            }
        }
    }
}

} // namespace

void ggml_v2_compute_forward_flash_attn_f32(ggml_v2_params_t params, ggml_v2_src_t q,
                                            ggml_v2_src_t k, ggml_v2_src_t v, bool masked,
                                            struct ggml_v2_tensor* dst) {
    flash_attn<float>(params, q, k, v, masked, dst);
}

void ggml_v2_compute_forward_flash_attn_f16(ggml_v2_params_t params, ggml_v2_src_t q,
                                            ggml_v2_src_t k, ggml_v2_src_t v, bool masked,
                                            struct ggml_v2_tensor* dst) {
    flash_attn<ggml_v2_fp16_t>(params, q, k, v, masked, dst);
}

void ggml_v2_compute_forward_flash_ff_f16(ggml_v2_params_t params, ggml_v2_src_t a,
                                          ggml_v2_src_t b0, ggml_v2_src_t b1, ggml_v2_src_t c0,
                                          ggml_v2_src_t c1, struct ggml_v2_tensor* dst) {
    const int64_t nea0 = a->ne[0], nea1 = a->ne[1], nea2 = a->ne[2];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    // D is the width of the input and output rows, M that of the hidden layer between the two
    // products.
    const int64_t D = nea0, M = b0->ne[1];
    const int64_t neb00 = b0->ne[0], neb10 = b1->ne[0], neb11 = b1->ne[1];
    const int64_t nec00 = c0->ne[0], nec01 = c0->ne[1], nec10 = c1->ne[0], nec11 = c1->ne[1];
    const size_t nba0 = a->nb[0], nbb00 = b0->nb[0], nbb10 = b1->nb[0], nbc00 = c0->nb[0],
                 nbc10 = c1->nb[0];
    GGML_V2_ASSERT(ne0 == nea0);
    GGML_V2_ASSERT(ne1 == nea1);
    GGML_V2_ASSERT(ne2 == nea2);
    GGML_V2_ASSERT(nba0 == sizeof(ggml_v2_fp16_t));
    GGML_V2_ASSERT(nbb00 == sizeof(ggml_v2_fp16_t));
    GGML_V2_ASSERT(nbb10 == sizeof(float));
    GGML_V2_ASSERT(nbc00 == sizeof(ggml_v2_fp16_t));
    GGML_V2_ASSERT(nbc10 == sizeof(float));
    GGML_V2_ASSERT(neb00 == D);
    GGML_V2_ASSERT(neb10 == M);
    // Each bias is a single row, added to the result for every row of a.
    GGML_V2_ASSERT(neb11 == 1);
    GGML_V2_ASSERT(nec00 == M);
    GGML_V2_ASSERT(nec01 == D);
    GGML_V2_ASSERT(nec10 == D);
    GGML_V2_ASSERT(nec11 == 1);
    check_dst_strides(dst);
    if (params->type != GGML_V2_TASK_COMPUTE) return;

    // With M = 6 a slice is 28 floats: 6 for S, 6 more of which the halves in S16 fill half, and
    // 16 as a gap.
    float* const S = (float*)params->wdata + params->ith * (2 * M + 16);
    ggml_v2_fp16_t* const S16 = (ggml_v2_fp16_t*)(S + M);
    const float* bias0 = (const float*)b1->data;
    const float* bias1 = (const float*)c1->data;

    int64_t ir0, ir1;
    ggml_v2_task_rows(params, nea1 * nea2 * a->ne[3], &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        const RowIndex r(ir, nea1, nea2);
        const ggml_v2_fp16_t* x = (const ggml_v2_fp16_t*)ggml_v2_row(a, r.i1, r.i2, r.i3);
        for (int64_t ic = 0; ic < M; ++ic) {
            // b0, like c0 below, is addressed with the plane indices of a, so it needs a matching
            // plane for each of them.
            dot((int)D, &S[ic], (const ggml_v2_fp16_t*)ggml_v2_row(b0, ic, r.i2, r.i3), x);
        }
        for (int64_t i = 0; i < M; ++i) {
            // The bias goes in before the lookup because it belongs inside the GELU. The entry
            // stays a half, ready for the second product.
            S16[i] = ggml_v2_table_gelu_f16[GGML_V2_FP32_TO_FP16(S[i] + bias0[i])];
        }
        for (int64_t i = 0; i < D; ++i) {
            float* out = element(dst, i, r);
            // The dot product stores its result in out, so the bias can only be added afterwards.
            dot((int)M, out, (const ggml_v2_fp16_t*)ggml_v2_row(c0, i, r.i2, r.i3), S16);
            *out += bias1[i];
        }
    }
}
