// Row kernels of tensor library v2: the softmax through the half-precision
// exponential table, row gathering (block formats dequantized by the active
// nibble order), ALiBi biases and the caller's mapped row
// functions.
#include "kernels.h"
#include "ggml/cpu/vec-rows.h"
#include "quant/ggml_v2-quants.h"

// All threads, blocked rows. A row whose every element is -inf gives zeros:
// there is no weight anywhere, rather than 0/0.
void ggml_v2_compute_forward_soft_max(ggml_v2_params_t params, ggml_v2_src_t src0,
                                      struct ggml_v2_tensor* dst) {
    if (src0->type != GGML_V2_TYPE_F32) GGML_V2_ASSERT(false);
    GGML_V2_ASSERT(ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst));
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    if (ggml_v2_init_or_finalize(params)) return;

    const int nc = (int)src0->ne[0];
    int64_t ir0, ir1;
    ggml_v2_task_rows(params, ggml_v2_nrows(src0), &ir0, &ir1);
    for (int64_t i = ir0; i < ir1; ++i) {
        const float* sp = (const float*)ggml_v2_flat_row(src0, i);
        float* dp = (float*)ggml_v2_flat_row(dst, i);
        const float max = ggml_vec_max_f32(nc, sp);
        if (max == -INFINITY) {
            memset(dp, 0, (size_t)nc * sizeof(float));
            continue;
        }
        // a -inf element looks up e^-inf, the table's 0: it needs no test
        const double sum = ggml_vec_soft_max_f32(nc, dp, sp, max, ggml_v2_table_exp_f16);
        ggml_vec_scale_f32(nc, dp, (float)(1.0 / sum));
    }
}

// One task. Every index must name a row of src0: one that does not stops
// here rather than read outside it.
void ggml_v2_compute_forward_get_rows(ggml_v2_params_t params, ggml_v2_src_t src0,
                                      ggml_v2_src_t src1, struct ggml_v2_tensor* dst) {
    ggml_v2_dequantize_row_t dequantize_row = NULL;
    switch (src0->type) {
        case GGML_V2_TYPE_F32:
        case GGML_V2_TYPE_F16: break;
        case GGML_V2_TYPE_I8:
        case GGML_V2_TYPE_I16:
        case GGML_V2_TYPE_I32: GGML_V2_ASSERT(false); break;
        default: dequantize_row = GGML_V2_QUANTIZE_FN(src0->type, dequantize_row);
    }
    if (ggml_v2_init_or_finalize(params)) return;

    const int nr = (int)ggml_v2_nelements(src1);
    const int64_t nc = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int32_t* rows = (const int32_t*)src1->data;
    for (int i = 0; i < nr; ++i) {
        const int32_t r = rows[i];
        GGML_V2_ASSERT(r >= 0 && r < ne01);
        float* y = (float*)ggml_v2_flat_row(dst, i);
        const char* x = ggml_v2_flat_row(src0, r);
        if (dequantize_row != NULL) {
            dequantize_row(x, y, (int)nc);
        } else if (src0->type == GGML_V2_TYPE_F32) {
            memcpy(y, x, (size_t)nc * sizeof(float));
        } else {
            ggml_v2_fp16_to_fp32_row((const ggml_v2_fp16_t*)x, y, (size_t)nc);
        }
    }
}

namespace {

// The ALiBi slope of head k of n_head: the first h = 2^floor(log2 n_head)
// heads take 2^(-8/h), 2^(-16/h), ...; the rest the odd powers of 2^(-4/h).
struct AlibiSlopes {
    int   h;
    float a0, a1;

    explicit AlibiSlopes(int n_head) {
        // fewer than one head: the slopes of one
        const int log2_heads = n_head > 0 ? (int)floor(log2((double)n_head)) : 0;
        h  = 1 << (log2_heads & 31);
        a0 = -8.0f / (float)h;
        a1 = -4.0f / (float)h;
    }

    float operator()(int k) const {
        return k < h ? powf(2.0f, a0 * (float)(k + 1)) : powf(2.0f, a1 * (float)(2 * (k - h) + 1));
    }
};

// Element (i, j, k) += i * slope of head k, in place. T is the element type;
// half values are computed in float and rounded back to half where they lie.
template <typename T>
void alibi_rows(ggml_v2_src_t src0, int n_head) {
    const int ne0 = (int)src0->ne[0];
    const int ne1 = (int)src0->ne[1];
    if (ne0 < 1 || ne1 < 1) return;
    const int n_rest = ggml_v2_nrows(src0) / ne1;
    const AlibiSlopes slope(n_head);
    const size_t nb0 = src0->nb[0], nb1 = src0->nb[1], nb2 = src0->nb[2];
    char* const data = (char*)src0->data;
    for (int i = 0; i < ne0; ++i)
    for (int j = 0; j < ne1; ++j)
    for (int k = 0; k < n_rest; ++k) {
        T* p = (T*)(data + i * nb0 + j * nb1 + k * nb2);
        if constexpr (sizeof(T) == sizeof(float)) {
            *p = fmaf((float)i, slope(k), *p);
        } else {
            *p = GGML_V2_FP32_TO_FP16(fmaf((float)i, slope(k), GGML_V2_FP16_TO_FP32(*p)));
        }
    }
}

} // namespace

// One task; dst is src0's view, so the biases are added where the data lies.
void ggml_v2_compute_forward_alibi(ggml_v2_params_t params, ggml_v2_src_t src0,
                                   ggml_v2_src_t src1, struct ggml_v2_tensor* dst) {
    (void)dst;
    if (src0->type != GGML_V2_TYPE_F32 && src0->type != GGML_V2_TYPE_F16) GGML_V2_ASSERT(false);
    if (ggml_v2_init_or_finalize(params)) return;

    const int n_head = ((const int32_t*)src1->data)[1];
    if (src0->type == GGML_V2_TYPE_F32) {
        alibi_rows<float>(src0, n_head);
    } else {
        alibi_rows<ggml_v2_fp16_t>(src0, n_head);
    }
}

// One task: fun once per row, in order, on the calling thread.
void ggml_v2_compute_forward_map_unary(ggml_v2_params_t params, ggml_v2_src_t src0,
                                       struct ggml_v2_tensor* dst, ggml_v2_map_unary_fn fun) {
    if (src0->type != GGML_V2_TYPE_F32) GGML_V2_ASSERT(false);
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    if (ggml_v2_init_or_finalize(params)) return;

    const int n = (int)src0->ne[0];
    const int64_t nr = ggml_v2_nrows(src0);
    for (int64_t i = 0; i < nr; ++i) {
        fun(n, (float*)ggml_v2_flat_row(dst, i), (const float*)ggml_v2_flat_row(src0, i));
    }
}

// The constructor made src0, src1 and dst one shape.
void ggml_v2_compute_forward_map_binary(ggml_v2_params_t params, ggml_v2_src_t src0,
                                        ggml_v2_src_t src1, struct ggml_v2_tensor* dst,
                                        ggml_v2_map_binary_fn fun) {
    if (src0->type != GGML_V2_TYPE_F32) GGML_V2_ASSERT(false);
    if (ggml_v2_init_or_finalize(params)) return;

    const int n = (int)src0->ne[0];
    const int64_t nr = ggml_v2_nrows(src0);
    for (int64_t i = 0; i < nr; ++i) {
        fun(n, (float*)ggml_v2_flat_row(dst, i), (const float*)ggml_v2_flat_row(src0, i),
            (const float*)ggml_v2_flat_row(src1, i));
    }
}
