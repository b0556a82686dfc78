// Additions of tensor library v2: ADD of two tensors of one shape and ADD1
// of a one-element tensor, for F32 and F16 first operands and, through a
// float row per thread, block-format ones re-quantized row by row. All over
// the blocked row split of src0's rows.
#include "kernels.h"
#include "quant/ggml_v2-quants.h"

namespace {

using RowIndex = ggml_v2_row_index;

// b(r, dst row, src0 row, ne00) for the task's rows of src0.
template <typename B>
void for_rows(ggml_v2_params_t params, ggml_v2_src_t src0, struct ggml_v2_tensor* dst, B b) {
    int64_t ir0, ir1;
    ggml_v2_task_rows(params, ggml_v2_nrows(src0), &ir0, &ir1);
    // A task whose share is empty makes no call to b, so having more threads than rows is
    // harmless.
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        // The flat index is unfolded because rows and planes may lie apart, and differently in
        // src0 and dst; each row is then found by its own tensor's strides. With ne[1] = 4 and
        // ne[2] = 3, ir = 17 gives i3 = 17 / 12 = 1, i2 = 5 / 4 = 1 and i1 = 1.
        const RowIndex r(ir, src0->ne[1], src0->ne[2]);
        b(r, ggml_v2_row(dst, r.i1, r.i2, r.i3), ggml_v2_row(src0, r.i1, r.i2, r.i3),
          src0->ne[0]);
    }
}

// The F32 loops index src0 and dst rows as plain float arrays, so both need packed elements; their
// row and plane strides stay free. src1 is not looked at here.
void check_f32(ggml_v2_src_t src0, const struct ggml_v2_tensor* dst) {
    GGML_TENSOR_UNARY_OP_LOCALS
    GGML_V2_ASSERT(nb0 == sizeof(float));
    GGML_V2_ASSERT(nb00 == sizeof(float));
}

// The F16 forms' checks, src1's type named by the caller's condition.
void check_f16(ggml_v2_src_t src0, const struct ggml_v2_tensor* dst) {
    // The macro declares the strides the asserts use: nb0 is dst's element stride, nb00 is src0's.
    GGML_TENSOR_UNARY_OP_LOCALS
    GGML_V2_ASSERT(dst->type == GGML_V2_TYPE_F16);
    GGML_V2_ASSERT(nb0 == sizeof(ggml_v2_fp16_t));
    GGML_V2_ASSERT(nb00 == sizeof(ggml_v2_fp16_t));
}

// src1 is NULL for ADD1, whose single value is read directly and has no stride to check. ADD walks
// src1's rows as packed floats, so a transposed src1, which the F32 form accepts, stops here.
void check_blocks(ggml_v2_src_t src0, ggml_v2_src_t src1, const struct ggml_v2_tensor* dst) {
    const enum ggml_v2_type type = src0->type;
    const size_t nb00 = src0->nb[0];
    GGML_V2_ASSERT(nb00 == GGML_V2_TYPE_SIZE[type]);
    if (src1 != NULL) {
        const size_t nb10 = src1->nb[0];
        GGML_V2_ASSERT(nb10 == sizeof(float));
    }
    ggml_v2_assert_dst_order(dst);
    GGML_V2_ASSERT(ggml_v2_is_quantized(src0->type));
    // The quantizer is looked up by src0's type but writes dst's rows, so the two must share one
    // block format.
    GGML_V2_ASSERT(dst->type == src0->type);
}

// Block-format rows: dequantized into this task's float row, b(row) applied,
// quantized into dst's row.
template <typename B>
void add_blocks(ggml_v2_params_t params, ggml_v2_src_t src0, struct ggml_v2_tensor* dst, B b) {
    const enum ggml_v2_type type = src0->type;
    const ggml_v2_dequantize_row_t dequantize_row = GGML_V2_QUANTIZE_FN(type, dequantize_row);
    const ggml_v2_quantize_row_t quantize_row = GGML_V2_QUANTIZE_FN(type, quantize_row);
    if (ggml_v2_init_or_finalize(params)) return;
    // Each task works in its own slice of ne[0] + 16 floats, so that tasks running at once never
    // share a row: with ne[0] = 4096, task 2 starts at float 8224. The work buffer must have room
    // for nth such slices.
    float* floats = (float*)params->wdata + (src0->ne[0] + 16) * params->ith;
    // The whole row is held in floats before quantize_row writes d, so dst may use the very rows
    // of src0. Quantizing rounds the result to the block format again, so a small addend can
    // vanish.
    for_rows(params, src0, dst, [&](const RowIndex& r, char* d, const char* a, int64_t n) {
        dequantize_row(a, floats, (int)n);
        b(r, floats, n);
        quantize_row(floats, d, (int)n);
    });
}

// dst = src0 + src1 for F16 rows, src1 F16 or F32 with unit-stride rows.
template <typename T>
void add_f16(ggml_v2_params_t params, ggml_v2_src_t src0, ggml_v2_src_t src1,
             struct ggml_v2_tensor* dst) {
    check_f16(src0, dst);
    if (ggml_v2_init_or_finalize(params)) return;
    // The stride src1 must have depends on T, so it is checked here and not in check_f16, and only
    // in the working pass.
    if (src1->nb[0] != sizeof(T)) GGML_V2_ASSERT(false);
    for_rows(params, src0, dst, [&](const RowIndex& r, char* d, const char* a, int64_t n) {
        const T* b = (const T*)ggml_v2_row(src1, r.i1, r.i2, r.i3);
        const ggml_v2_fp16_t* x = (const ggml_v2_fp16_t*)a;
        // The sum is formed in float and rounded to half precision once. With an F32 src1, 1.0 +
        // 0.0001 is stored as 1.0, because half-precision values just above 1 lie about 0.001
        // apart.
        for (int64_t i = 0; i < n; ++i) {
            ((ggml_v2_fp16_t*)d)[i] = GGML_V2_FP32_TO_FP16(ggml_v2_widen(x[i]) + ggml_v2_widen(b[i]));
        }
    });
}

} // namespace

void ggml_v2_compute_forward_add(ggml_v2_params_t params, ggml_v2_src_t src0, ggml_v2_src_t src1,
                                 struct ggml_v2_tensor* dst) {
    // There is no broadcasting: the row indices for_rows derives from src0 are also used to
    // address src1 and dst, which holds only while all three shapes agree.
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, src1) && ggml_v2_are_same_shape(src0, dst));
    switch (src0->type) {
        case GGML_V2_TYPE_F32: {
            check_f32(src0, dst);
            if (ggml_v2_init_or_finalize(params)) return;
            // src1's elements may lie apart (a transposed view)
            const int64_t nb10 = (int64_t)src1->nb[0];
            for_rows(params, src0, dst, [&](const RowIndex& r, char* dv, const char* av, int64_t n) {
                float* d = (float*)dv;
                const float* a = (const float*)av;
                const char* b = ggml_v2_row(src1, r.i1, r.i2, r.i3);
                // nb10 counts bytes, so the general loop steps a char pointer and casts at each
                // element. In a transposed view of a matrix with 8 packed floats per row,
                // neighbours are 32 bytes apart. Packed rows take the plainly indexed loop.
                if (nb10 == sizeof(float)) {
                    const float* bf = (const float*)b;
                    for (int64_t i = 0; i < n; ++i) d[i] = a[i] + bf[i];
                } else {
                    for (int64_t i = 0; i < n; ++i) d[i] = a[i] + *(const float*)(b + i * nb10);
                }
            });
            break;
        }
        case GGML_V2_TYPE_F16:
            // dst is F16 in either case, as check_f16 requires; src1's type only selects how its
            // values are read and widened.
            switch (src1->type) {
                case GGML_V2_TYPE_F16: add_f16<ggml_v2_fp16_t>(params, src0, src1, dst); break;
                case GGML_V2_TYPE_F32: add_f16<float>(params, src0, src1, dst); break;
                default: GGML_V2_ASSERT(false);
            }
            break;
        case GGML_V2_TYPE_Q4_0:
        case GGML_V2_TYPE_Q4_1:
        case GGML_V2_TYPE_Q4_2:
        case GGML_V2_TYPE_Q4_3:
        case GGML_V2_TYPE_Q5_0:
        case GGML_V2_TYPE_Q5_1:
        case GGML_V2_TYPE_Q8_0:
            check_blocks(src0, src1, dst);
            GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_F32);
            // x is the task's float row already holding src0's values; adding in place is enough,
            // since add_blocks quantizes it into dst afterwards.
            add_blocks(params, src0, dst, [&](const RowIndex& r, float* x, int64_t n) {
                const float* b = (const float*)ggml_v2_row(src1, r.i1, r.i2, r.i3);
                for (int64_t i = 0; i < n; ++i) x[i] += b[i];
            });
            break;
        default:
            GGML_V2_ASSERT(false);
    }
}

void ggml_v2_compute_forward_add1(ggml_v2_params_t params, ggml_v2_src_t src0,
                                  ggml_v2_src_t src1, struct ggml_v2_tensor* dst) {
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    // One element means that its value can be read from the start of data without using src1's
    // strides.
    GGML_V2_ASSERT(ggml_v2_is_scalar(src1));
    switch (src0->type) {
        case GGML_V2_TYPE_F32: {
            check_f32(src0, dst);
            if (ggml_v2_init_or_finalize(params)) return;
            const float v = *(const float*)src1->data;
            // v is captured by value, so this task's writes to dst cannot change the addend
            // midway.
            for_rows(params, src0, dst, [v](const RowIndex&, char* d, const char* a, int64_t n) {
                for (int64_t i = 0; i < n; ++i) ((float*)d)[i] = ((const float*)a)[i] + v;
            });
            break;
        }
        case GGML_V2_TYPE_F16: {
            // The addend is brought to float once, whichever type src1 has, so a single row loop
            // serves both.
            float v = 0.0f;
            switch (src1->type) {
                case GGML_V2_TYPE_F16: v = ggml_v2_widen(*(const ggml_v2_fp16_t*)src1->data); break;
                case GGML_V2_TYPE_F32: v = *(const float*)src1->data; break;
                default: GGML_V2_ASSERT(false);
            }
            check_f16(src0, dst);
            if (ggml_v2_init_or_finalize(params)) return;
            for_rows(params, src0, dst, [v](const RowIndex&, char* d, const char* a, int64_t n) {
                for (int64_t i = 0; i < n; ++i) {
                    ((ggml_v2_fp16_t*)d)[i] =
                        GGML_V2_FP32_TO_FP16(ggml_v2_widen(((const ggml_v2_fp16_t*)a)[i]) + v);
                }
            });
            break;
        }
        // This list differs from ADD's: Q8_1 is accepted, while Q4_2 and Q4_3 fall to the default
        // and stop at its assert.
        case GGML_V2_TYPE_Q4_0:
        case GGML_V2_TYPE_Q4_1:
        case GGML_V2_TYPE_Q5_0:
        case GGML_V2_TYPE_Q5_1:
        case GGML_V2_TYPE_Q8_0:
        case GGML_V2_TYPE_Q8_1: {
            check_blocks(src0, NULL, dst);
            GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_F32);
            const float v = *(const float*)src1->data;
            add_blocks(params, src0, dst, [v](const RowIndex&, float* x, int64_t n) {
                for (int64_t i = 0; i < n; ++i) x[i] += v;
            });
            break;
        }
        default:
            GGML_V2_ASSERT(false);
    }
}
