// Element-wise kernels of tensor library v2 on F32 tensors: SUB, MUL and DIV,
// the eight unary functions, GELU and SILU through the half tables, and
// SCALE. Each tests src0's type first, then its pass-free checks, then
// returns in INIT and FINALIZE.
#include "kernels.h"
#include "ggml/cpu/vec-rows.h"

namespace {

// Computes each result element from the matching source elements, a row at a time. The binary
// entry points choose one of the small Op structs as a template argument and share binary_rows;
// the unary one picks a lambda by dst->op and hands it to map_flat_rows; GELU and SILU differ only
// in the table given to table_rows. Work is split in three ways: SUB, DIV and the unary functions
// walk every row in the calling task, MUL interleaves rows between threads, and the table and
// SCALE kernels take the range that ggml_v2_task_rows returns.
struct Sub {
    static float apply(float a, float b) { return a - b; }
};
struct Mul {
    static float apply(float a, float b) { return a * b; }
};
struct Div {
    static float apply(float a, float b) { return a / b; }
};

// dst = src0 op src1 over rows ir = first, first + step, ... (full
// addressing: each tensor's row by its own strides). src1's elements may be
// spaced apart (a transposed view).
template <typename Op>
void binary_rows(ggml_v2_params_t params, ggml_v2_src_t src0, ggml_v2_src_t src1,
                 struct ggml_v2_tensor* dst, int64_t first, int64_t step) {
    if (src0->type != GGML_V2_TYPE_F32) GGML_V2_ASSERT(false);
    if (ggml_v2_init_or_finalize(params)) return;
    GGML_TENSOR_BINARY_OP_LOCALS
    GGML_V2_ASSERT(nb0 == sizeof(float));
    // src0 and dst are indexed as plain float arrays below, so their elements must be adjacent.
    // src1 has no such check because its stride is handled in the loop.
    GGML_V2_ASSERT(nb00 == sizeof(float));

    const int64_t nr = ggml_v2_nrows(src0);
    // With first = 1 and step = 4 this task takes rows 1, 5, 9 and so on, so tasks with different
    // first values never write the same row. step must be positive or the loop would not advance.
    for (int64_t ir = first; ir < nr; ir += step) {
        // Splits the running row number into indices. With ne01 = 3 and ne02 = 2, row 10 gives i3
        // = 10 / 6 = 1, i2 = (10 - 6) / 3 = 1 and i1 = 10 - 6 - 3 = 1.
        const int64_t i3 = ir / (ne01 * ne02);
        const int64_t i2 = (ir - i3 * ne01 * ne02) / ne01;
        const int64_t i1 = ir - i3 * ne01 * ne02 - i2 * ne01;
        float* d = (float*)ggml_v2_row(dst, i1, i2, i3);
        const float* a = (const float*)ggml_v2_row(src0, i1, i2, i3);
        // src1 is addressed with src0's indices and nothing is broadcast, so it needs a row for
        // every row of src0.
        const char* b = ggml_v2_row(src1, i1, i2, i3);
        if (nb10 == sizeof(float)) {
            const float* bf = (const float*)b;
            for (int64_t j = 0; j < ne00; ++j) d[j] = Op::apply(a[j], bf[j]);
        } else {
            for (int64_t j = 0; j < ne00; ++j) {
                // nb10 is a stride in bytes, hence the char pointer: with nb10 = 16, element 3 is
                // read 48 bytes into the row.
                d[j] = Op::apply(a[j], *(const float*)(b + j * (int64_t)nb10));
            }
        }
    }
}

template <typename F>
void map_flat_rows(ggml_v2_src_t src0, struct ggml_v2_tensor* dst, F f) {
    // Row count and row length both come from src0, so dst must have room for as many rows of that
    // length.
    const int64_t n  = ggml_v2_nrows(src0);
    const int64_t nc = src0->ne[0];
    for (int64_t i = 0; i < n; ++i) {
        float* y = (float*)ggml_v2_flat_row(dst, i);
        const float* x = (const float*)ggml_v2_flat_row(src0, i);
        for (int64_t k = 0; k < nc; ++k) y[k] = f(x[k]);
    }
}

// GELU and SILU: the half value of x looks its result up.
void table_rows(ggml_v2_params_t params, ggml_v2_src_t src0, struct ggml_v2_tensor* dst,
                const ggml_v2_fp16_t* table) {
    if (src0->type != GGML_V2_TYPE_F32) GGML_V2_ASSERT(false);
    GGML_V2_ASSERT(ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst));
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    if (ggml_v2_init_or_finalize(params)) return;

    const int64_t nc = src0->ne[0];
    int64_t ir0, ir1;
    // The range is half open: ir0 is computed and ir1 is left out.
    ggml_v2_task_rows(params, ggml_v2_nrows(src0), &ir0, &ir1);
    for (int64_t i = ir0; i < ir1; ++i) {
        float* y = (float*)ggml_v2_flat_row(dst, i);
        const float* x = (const float*)ggml_v2_flat_row(src0, i);
        for (int64_t k = 0; k < nc; ++k) {
            // The 16 bits of the rounded half are the table index, so inputs that round to the
            // same half give the same result. The entry is itself a half and is widened for dst.
            y[k] = GGML_V2_FP16_TO_FP32(table[GGML_V2_FP32_TO_FP16(x[k])]);
        }
    }
}

} // namespace

// One task: every row.
void ggml_v2_compute_forward_sub(ggml_v2_params_t params, ggml_v2_src_t src0, ggml_v2_src_t src1,
                                 struct ggml_v2_tensor* dst) {
    binary_rows<Sub>(params, src0, src1, dst, 0, 1);
}

// All threads: rows ith, ith + nth, ...
void ggml_v2_compute_forward_mul(ggml_v2_params_t params, ggml_v2_src_t src0, ggml_v2_src_t src1,
                                 struct ggml_v2_tensor* dst) {
    binary_rows<Mul>(params, src0, src1, dst, params->ith, params->nth);
}

void ggml_v2_compute_forward_div(ggml_v2_params_t params, ggml_v2_src_t src0, ggml_v2_src_t src1,
                                 struct ggml_v2_tensor* dst) {
    binary_rows<Div>(params, src0, src1, dst, 0, 1);
}

// One task, flat addressing.
void ggml_v2_compute_forward_unary(ggml_v2_params_t params, ggml_v2_src_t src0,
                                   struct ggml_v2_tensor* dst) {
    if (src0->type != GGML_V2_TYPE_F32) GGML_V2_ASSERT(false);
    // These two checks stand before the pass test, so for LOG they also apply in INIT and
    // FINALIZE; the stride checks in the switch are reached in COMPUTE only.
    if (dst->op == GGML_V2_OP_LOG) {
        GGML_V2_ASSERT(params->ith == 0);
        GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    }
    if (ggml_v2_init_or_finalize(params)) return;

    switch (dst->op) {
        case GGML_V2_OP_SQR: map_flat_rows(src0, dst, [](float x) { return x * x; }); break;
        case GGML_V2_OP_SQRT: map_flat_rows(src0, dst, [](float x) { return sqrtf(x); }); break;
        case GGML_V2_OP_LOG:
            GGML_V2_ASSERT(dst->nb[0] == sizeof(float));
            GGML_V2_ASSERT(src0->nb[0] == sizeof(float));
            map_flat_rows(src0, dst, [](float x) { return logf(x); });
            break;
        case GGML_V2_OP_ABS: map_flat_rows(src0, dst, [](float x) { return fabsf(x); }); break;
        case GGML_V2_OP_SGN:
            // Zero of either sign gives 0, and so does NaN, because both comparisons are false for
            // it.
            map_flat_rows(src0, dst, [](float x) { return x > 0.0f ? 1.0f : x < 0.0f ? -1.0f : 0.0f; });
            break;
        case GGML_V2_OP_NEG: map_flat_rows(src0, dst, [](float x) { return -x; }); break;
        case GGML_V2_OP_STEP:
            map_flat_rows(src0, dst, [](float x) { return x > 0.0f ? 1.0f : 0.0f; });
            break;
        case GGML_V2_OP_RELU:
            // NaN fails the comparison and becomes 0 instead of passing through.
            map_flat_rows(src0, dst, [](float x) { return x > 0.0f ? x : 0.0f; });
            break;
        default: GGML_V2_ASSERT(false);
    }
}

// All threads, blocked rows.
void ggml_v2_compute_forward_activation(ggml_v2_params_t params, ggml_v2_src_t src0,
                                        struct ggml_v2_tensor* dst) {
    // GELU is the one operation tested for; with another value in dst->op the SILU table is used.
    table_rows(params, src0, dst,
               dst->op == GGML_V2_OP_GELU ? ggml_v2_table_gelu_f16 : ggml_v2_table_silu_f16);
}

// All threads, blocked rows; in place when dst is src0's view.
void ggml_v2_compute_forward_scale(ggml_v2_params_t params, ggml_v2_src_t src0,
                                   ggml_v2_src_t src1, struct ggml_v2_tensor* dst) {
    if (src0->type != GGML_V2_TYPE_F32) GGML_V2_ASSERT(false);
    GGML_V2_ASSERT(ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst));
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    GGML_V2_ASSERT(ggml_v2_is_scalar(src1));
    if (ggml_v2_init_or_finalize(params)) return;

    // The factor is read through a float pointer, so src1 must hold an F32 value.
    const float v = *(const float*)src1->data;
    const int nc = (int)src0->ne[0];
    int64_t ir0, ir1;
    ggml_v2_task_rows(params, ggml_v2_nrows(src0), &ir0, &ir1);
    for (int64_t i = ir0; i < ir1; ++i) {
        float* y = (float*)ggml_v2_flat_row(dst, i);
        // Scaling works in place on y, so the source row is copied there first. When both tensors
        // start at the same address the values are already present, and memcpy must not be given
        // overlapping ranges.
        if (dst->data != src0->data) {
            memcpy(y, ggml_v2_flat_row(src0, i), (size_t)nc * sizeof(float));
        }
        ggml_vec_scale_f32(nc, y, v);
    }
}
