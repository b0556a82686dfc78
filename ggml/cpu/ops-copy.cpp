// DUP, CPY and CONT: element copies between layouts, converting F32 and F16
// sources into F32, F16 or (through the destination type's from_float) any
// quantized type. The k-th source element in logical order becomes the k-th
// destination element.
#include "cpu/kernels.h"

namespace {

inline void convert(const float* s, float* d) { *d = *s; }
inline void convert(const float* s, ggml_fp16_t* d) { *d = GGML_FP32_TO_FP16(*s); }
inline void convert(const ggml_fp16_t* s, float* d) { *d = GGML_FP16_TO_FP32(*s); }
inline void convert(const ggml_fp16_t* s, ggml_fp16_t* d) { *d = *s; }

// n packed elements; halves are rounded to nearest even.
inline void convert_row(const float* s, float* d, int64_t n) { memcpy(d, s, n * sizeof(float)); }
inline void convert_row(const float* s, ggml_fp16_t* d, int64_t n) { ggml_fp32_to_fp16_row(s, d, (int)n); }
inline void convert_row(const ggml_fp16_t* s, float* d, int64_t n) { ggml_fp16_to_fp32_row(s, d, (int)n); }
inline void convert_row(const ggml_fp16_t* s, ggml_fp16_t* d, int64_t n) {
    memcpy(d, s, n * sizeof(ggml_fp16_t));
}

void dup_same_cont(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst) {
    GGML_ASSERT(ggml_nelements(dst) == ggml_nelements(src0));
    GGML_ASSERT(ggml_is_contiguous(dst) && ggml_is_contiguous(src0));
    GGML_ASSERT(src0->type == dst->type);
    if (params->type != GGML_TASK_COMPUTE) return;

    // whole blocks, one copy per task
    const size_t ts = ggml_type_size(src0->type);
    const int nk = (int)(ggml_nelements(dst) / ggml_blck_size(src0->type));
    int64_t k0, k1;
    ggml_task_rows(nk, params->ith, params->nth, &k0, &k1);
    if (k0 < k1) {
        memcpy((char*)dst->data + k0 * ts, (const char*)src0->data + k0 * ts, (k1 - k0) * ts);
    }
}

// Destination counters (i10..i13) that walk dst in logical order.
struct dst_cursor {
    int64_t i[4] = {0, 0, 0, 0};
    int64_t ne[4];

    explicit dst_cursor(const struct ggml_tensor* t) {
        for (int k = 0; k < 4; ++k) ne[k] = t->ne[k];
    }
    // Moves n elements on, carrying into the higher dimensions.
    void advance(int64_t n) {
        i[0] += n;
        for (int k = 0; k < 3 && i[k] >= ne[k]; ++k) {
            i[k + 1] += i[k] / ne[k];
            i[k] %= ne[k];
        }
        if (i[3] >= ne[3]) i[3] %= ne[3];
    }
    char* ptr(struct ggml_tensor* t) const {
        return (char*)t->data + i[0] * t->nb[0] + i[1] * t->nb[1] + i[2] * t->nb[2] + i[3] * t->nb[3];
    }
};

// Any layout into a dst of F32 or F16 elements at any strides: each task
// finds where its rows land by moving the cursor over the rows of others.
template <typename S, typename D>
void dup_walk(ggml_src_t src0, struct ggml_tensor* dst, int64_t ir0, int64_t ir1) {
    GGML_TENSOR_UNARY_OP_LOCALS
    const bool packed = nb00 == sizeof(S) && nb0 == sizeof(D);
    dst_cursor c(dst);
    for (int64_t i03 = 0; i03 < ne03; i03++)
    for (int64_t i02 = 0; i02 < ne02; i02++) {
        c.advance(ne00 * ir0);
        for (int64_t i01 = ir0; i01 < ir1; i01++) {
            const char* s = (const char*)src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03;
            if (packed) {
                // runs that stay inside one dst row convert as rows
                for (int64_t i00 = 0; i00 < ne00;) {
                    const int64_t left = ne0 - c.i[0];
                    const int64_t n = ne00 - i00 < left ? ne00 - i00 : left;
                    convert_row((const S*)s + i00, (D*)c.ptr(dst), n);
                    i00 += n;
                    c.advance(n);
                }
            } else {
                for (int64_t i00 = 0; i00 < ne00; i00++) {
                    convert((const S*)(s + i00 * nb00), (D*)c.ptr(dst));
                    c.advance(1);
                }
            }
        }
        c.advance(ne00 * (ne01 - ir1));
    }
}

// Packed source rows into a contiguous dst of any type with a from_float.
template <typename S>
void dup_rows_to_contiguous(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst,
                            int64_t ir0, int64_t ir1) {
    GGML_TENSOR_UNARY_OP_LOCALS
    const enum ggml_type dtype = dst->type;
    const bool same_type = dtype == src0->type;
    const bool widen = sizeof(S) == sizeof(ggml_fp16_t) && dtype == GGML_TYPE_F32;
    const ggml_from_float_t from_float = ggml_internal_get_type_traits(dtype).from_float;
    // a row of the source must fill whole blocks of dst
    GGML_ASSERT(ne00 % ggml_blck_size(dtype) == 0);
    if (!same_type && !widen && from_float == NULL) GGML_ASSERT(false);

    const size_t rs = (size_t)(ne00 / ggml_blck_size(dtype)) * nb0; // dst bytes per row
    float* buf = sizeof(S) == sizeof(float) ? NULL : ggml_task_scratch(params, ne00);
    for (int64_t i03 = 0; i03 < ne03; i03++)
    for (int64_t i02 = 0; i02 < ne02; i02++)
    for (int64_t i01 = ir0; i01 < ir1; i01++) {
        const S* s = (const S*)((const char*)src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03);
        char* d = (char*)dst->data + (i01 + ne01 * (i02 + ne02 * i03)) * rs;
        if (same_type) {
            memcpy(d, s, ne00 * sizeof(S));
        } else if (widen) {
            convert_row(s, (float*)d, ne00);
        } else if (buf == NULL) {
            from_float((const float*)s, d, (int)ne00);
        } else {
            convert_row(s, buf, ne00);
            from_float(buf, d, (int)ne00);
        }
    }
}

template <typename S>
void dup_from(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst) {
    GGML_ASSERT(ggml_nelements(dst) == ggml_nelements(src0));
    if (params->type != GGML_TASK_COMPUTE) return;
    if (ggml_is_contiguous(src0) && ggml_is_contiguous(dst) && src0->type == dst->type) {
        dup_same_cont(params, src0, dst);
        return;
    }
    if (ggml_nelements(dst) == 0) return;
    GGML_TENSOR_UNARY_OP_LOCALS

    int64_t ir0, ir1;
    ggml_task_rows(ne01, params->ith, params->nth, &ir0, &ir1);

    // one block copy per row when the two agree in type and shape
    if (src0->type == dst->type && ne00 == ne0 && nb00 == sizeof(S) && nb0 == sizeof(S) &&
        ne01 == ne1 && ne02 == ne2 && ne03 == ne3) {
        for (int64_t i03 = 0; i03 < ne03; i03++)
        for (int64_t i02 = 0; i02 < ne02; i02++)
        for (int64_t i01 = ir0; i01 < ir1; i01++) {
            memcpy((char*)dst->data + i01 * nb1 + i02 * nb2 + i03 * nb3,
                   (const char*)src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03, ne00 * nb00);
        }
        return;
    }

    if (ggml_is_contiguous(dst) && nb00 == sizeof(S)) {
        dup_rows_to_contiguous<S>(params, src0, dst, ir0, ir1);
    } else if (dst->type == GGML_TYPE_F32) {
        dup_walk<S, float>(src0, dst, ir0, ir1);
    } else if (dst->type == GGML_TYPE_F16) {
        dup_walk<S, ggml_fp16_t>(src0, dst, ir0, ir1);
    } else {
        GGML_ASSERT(false);
    }
}

} // namespace

void ggml_compute_dup(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst) {
    if (ggml_is_contiguous(src0) && ggml_is_contiguous(dst) && src0->type == dst->type) {
        dup_same_cont(params, src0, dst);
        return;
    }
    switch (src0->type) {
        case GGML_TYPE_F16: dup_from<ggml_fp16_t>(params, src0, dst); break;
        case GGML_TYPE_F32: dup_from<float>(params, src0, dst); break;
        default: GGML_ASSERT(false);
    }
}
