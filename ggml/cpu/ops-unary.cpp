// Tiling and its gradient (REPEAT, REPEAT_BACK), row sums, the SiLU gradient
// and the ten unary functions; GELU, GELU_QUICK and SILU go through the
// half-precision tables.
#include "cpu/kernels.h"

namespace {

// Tiles a tensor over a larger one, adds the tiles back together for the gradient, sums rows, and
// applies unary functions to each element. The tiling kernels and the row sum assert that they run
// as task 0, so they need a plan of one task, whereas the SiLU gradient splits rows. The unary
// entry point first asks for a lookup table: with one, the elements are shared among tasks, and
// without one task 0 computes each value directly. The planner's choice of task count for unary
// nodes follows the same division.
template <typename T>
void repeat_rows(ggml_src_t src0, struct ggml_tensor* dst) {
    GGML_TENSOR_UNARY_OP_LOCALS
    const int nr0 = (int)(ne0 / ne00);
    const int nr1 = (int)(ne1 / ne01);
    const int nr2 = (int)(ne2 / ne02);
    const int nr3 = (int)(ne3 / ne03);
    for (int i3 = 0; i3 < nr3; i3++)
    for (int k3 = 0; k3 < ne03; k3++)
    for (int i2 = 0; i2 < nr2; i2++)
    for (int k2 = 0; k2 < ne02; k2++)
    for (int i1 = 0; i1 < nr1; i1++)
    for (int k1 = 0; k1 < ne01; k1++)
    for (int i0 = 0; i0 < nr0; i0++) {
        // The position is tile number times tile size plus the place inside the tile: with ne01 =
        // 3, i1 = 1 and k1 = 2 address destination row 5.
        char* d = (char*)dst->data + (i3 * ne03 + k3) * nb3 + (i2 * ne02 + k2) * nb2 +
                  (i1 * ne01 + k1) * nb1 + i0 * ne00 * nb0;
        const char* s = (const char*)src0->data + k1 * nb01 + k2 * nb02 + k3 * nb03;
        // T supplies nothing but the element size. The bits are copied unconverted, so source and
        // destination must have the same type.
        memcpy(d, s, ne00 * sizeof(T));
    }
}

} // namespace

void ggml_compute_repeat(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst) {
    if (src0->type != GGML_TYPE_F32 && src0->type != GGML_TYPE_F16) GGML_ASSERT(false);
    GGML_ASSERT(params->ith == 0);
    GGML_ASSERT(ggml_can_repeat(src0, dst));
    if (params->type != GGML_TASK_COMPUTE) return;
    GGML_TENSOR_UNARY_OP_LOCALS
    if (src0->type == GGML_TYPE_F32) {
        // Whole source rows are copied at once, which requires adjacent elements on both sides.
        GGML_ASSERT(nb0 == sizeof(float));
        GGML_ASSERT(nb00 == sizeof(float));
        repeat_rows<float>(src0, dst);
    } else {
        GGML_ASSERT(nb0 == sizeof(ggml_fp16_t));
        GGML_ASSERT(nb00 == sizeof(ggml_fp16_t));
        repeat_rows<ggml_fp16_t>(src0, dst);
    }
}

void ggml_compute_repeat_back(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst) {
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
    GGML_ASSERT(params->ith == 0);
    // The arguments are swapped compared with the forward op: here dst is the small tile and src0
    // the large tensor.
    GGML_ASSERT(ggml_can_repeat(dst, src0));
    if (params->type != GGML_TASK_COMPUTE) return;
    GGML_TENSOR_UNARY_OP_LOCALS
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb00 == sizeof(float));

    const int nr0 = (int)(ne00 / ne0);
    const int nr1 = (int)(ne01 / ne1);
    const int nr2 = (int)(ne02 / ne2);
    const int nr3 = (int)(ne03 / ne3);

    // The loop below adds into dst, so it must start at zero. One memset serves a packed tensor;
    // otherwise rows are cleared one by one, leaving the bytes between them untouched, since they
    // may belong to another tensor.
    if (ggml_is_contiguous(dst)) {
        memset(dst->data, 0, sizeof(float) * (int)(ne0 * ne1 * ne2 * ne3));
    } else {
        for (int k3 = 0; k3 < ne3; k3++)
        for (int k2 = 0; k2 < ne2; k2++)
        for (int k1 = 0; k1 < ne1; k1++) {
            memset((char*)dst->data + k1 * nb1 + k2 * nb2 + k3 * nb3, 0, ne0 * sizeof(float));
        }
    }

    for (int i3 = 0; i3 < nr3; i3++)
    for (int k3 = 0; k3 < ne3; k3++)
    for (int i2 = 0; i2 < nr2; i2++)
    for (int k2 = 0; k2 < ne2; k2++)
    for (int i1 = 0; i1 < nr1; i1++)
    for (int k1 = 0; k1 < ne1; k1++)
    for (int i0 = 0; i0 < nr0; i0++) {
        // The address uses none of the tile numbers i0 to i3, so all tiles fall on the same
        // destination row. Splitting the tiles among tasks would make them race for it.
        float* d = (float*)((char*)dst->data + k1 * nb1 + k2 * nb2 + k3 * nb3);
        const float* s = (const float*)((const char*)src0->data + (i3 * ne3 + k3) * nb03 +
                                        (i2 * ne2 + k2) * nb02 + (i1 * ne1 + k1) * nb01 +
                                        i0 * ne0 * nb00);
        // A source row {1, 2, 3, 4} folded into length 2 adds {1, 2} and {3, 4}, giving {4, 6}.
        for (int64_t i = 0; i < ne0; ++i) d[i] += s[i];
    }
}

void ggml_compute_sum_rows(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst) {
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
    GGML_ASSERT(params->ith == 0);
    if (params->type != GGML_TASK_COMPUTE) return;
    GGML_TENSOR_UNARY_OP_LOCALS
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    GGML_ASSERT(dst->nb[0] == sizeof(float));
    // Dimension 0 shrinks to one element and the others keep their size, so a [4, 3] source gives
    // a [1, 3] result.
    GGML_ASSERT(ne0 == 1);
    GGML_ASSERT(ne1 == ne01);
    GGML_ASSERT(ne2 == ne02);
    GGML_ASSERT(ne3 == ne03);

    for (int64_t i3 = 0; i3 < ne03; i3++)
    for (int64_t i2 = 0; i2 < ne02; i2++)
    for (int64_t i1 = 0; i1 < ne01; i1++) {
        const float* s = (const float*)((const char*)src0->data + i1 * nb01 + i2 * nb02 + i3 * nb03);
        // Accumulated in double and rounded to float once per row, to limit the error on long
        // rows.
        double sum = 0.0;
        for (int64_t i = 0; i < ne00; ++i) sum += s[i];
        *(float*)((char*)dst->data + i1 * nb1 + i2 * nb2 + i3 * nb3) = (float)sum;
    }
}

void ggml_compute_silu_back(ggml_params_t params, ggml_src_t src0, ggml_src_t grad,
                            struct ggml_tensor* dst) {
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
    GGML_ASSERT(ggml_is_contiguous_except_dim_1(grad));
    GGML_ASSERT(ggml_is_contiguous_except_dim_1(src0));
    GGML_ASSERT(ggml_is_contiguous_except_dim_1(dst));
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(ggml_are_same_shape(src0, grad));
    if (params->type != GGML_TASK_COMPUTE) return;

    const int64_t nc = src0->ne[0];
    int64_t ir0, ir1;
    ggml_task_rows(ggml_nrows(src0), params->ith, params->nth, &ir0, &ir1);
    for (int64_t i = ir0; i < ir1; ++i) {
        const float* x  = (const float*)((const char*)src0->data + i * src0->nb[1]);
        const float* dy = (const float*)((const char*)grad->data + i * grad->nb[1]);
        float* dx = (float*)((char*)dst->data + i * dst->nb[1]);
        for (int64_t k = 0; k < nc; ++k) {
            // the forward SiLU was evaluated at the half-precision input
            const float h = GGML_FP16_TO_FP32(GGML_FP32_TO_FP16(x[k]));
            const float s = 1.0f / (1.0f + expf(-h));
            // The derivative of x * s(x) is s * (1 + x * (1 - s)), here times the incoming
            // gradient. At h = 0, s is 0.5 and the bracket is 1, so dx is half of dy.
            dx[k] = s * dy[k] * fmaf(h, 1.0f - s, 1.0f);
        }
    }
}

namespace {

float unary_value(enum ggml_unary_op op, float x) {
    switch (op) {
        case GGML_UNARY_OP_ABS:  return fabsf(x);
        // A NaN fails both comparisons and yields 0; STEP and RELU also turn it into 0, while ABS,
        // NEG, TANH and ELU pass it on.
        case GGML_UNARY_OP_SGN:  return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f);
        case GGML_UNARY_OP_NEG:  return -x;
        case GGML_UNARY_OP_STEP: return x > 0.0f ? 1.0f : 0.0f;
        case GGML_UNARY_OP_TANH: return tanhf(x);
        // The negative side approaches -1: x = -1 gives about 0.368 - 1 = -0.632.
        case GGML_UNARY_OP_ELU:  return x > 0.0f ? x : expf(x) - 1.0f;
        case GGML_UNARY_OP_RELU: return x > 0.0f ? x : 0.0f;
        // The three table functions would end here, so callers must try unary_table first.
        default: GGML_ASSERT(false);
    }
    return 0.0f;
}

const ggml_fp16_t* unary_table(enum ggml_unary_op op) {
    switch (op) {
        case GGML_UNARY_OP_GELU:       return ggml_table_gelu_f16;
        case GGML_UNARY_OP_GELU_QUICK: return ggml_table_gelu_quick_f16;
        case GGML_UNARY_OP_SILU:       return ggml_table_silu_f16;
        // NULL is an ordinary answer: it tells the caller to compute the function directly.
        default:                       return NULL;
    }
}

} // namespace

void ggml_compute_unary(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst) {
    const enum ggml_unary_op op = ggml_get_unary_op(dst);
    // Rejects a bad op before either switch. The test relies on SILU having the highest value in
    // the enum, so an op added after it needs a new bound.
    if ((int)op < 0 || (int)op > GGML_UNARY_OP_SILU) GGML_ASSERT(false);
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);

    const int64_t nc = src0->ne[0];
    const ggml_fp16_t* table = unary_table(op);
    if (table == NULL) {
        // Direct functions run on task 0 alone, matching the single task the planner assigns them.
        if (params->type != GGML_TASK_COMPUTE || params->ith != 0) return;
        const int64_t nr = ggml_nrows(src0);
        for (int64_t i = 0; i < nr; ++i) {
            const float* x = (const float*)((const char*)src0->data + i * src0->nb[1]);
            float* y = (float*)((char*)dst->data + i * dst->nb[1]);
            for (int64_t k = 0; k < nc; ++k) y[k] = unary_value(op, x[k]);
        }
        return;
    }

    GGML_ASSERT(ggml_is_contiguous_except_dim_1(src0));
    GGML_ASSERT(ggml_is_contiguous_except_dim_1(dst));
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    if (params->type != GGML_TASK_COMPUTE) return;

    // A share is a range of rows and a range of columns, so a task may own just part of a row;
    // both loops must keep to these bounds.
    const struct ggml_task_share share = ggml_task_elements(ggml_nrows(src0), nc, params->ith, params->nth);
    for (int64_t i = share.ir0; i < share.ir1; ++i) {
        const float* x = (const float*)((const char*)src0->data + i * src0->nb[1]);
        float* y = (float*)((char*)dst->data + i * dst->nb[1]);
        for (int64_t k = share.i0; k < share.i1; ++k) {
            // The 16 bits of the rounded input are the table index, so 1.0, whose half pattern is
            // 0x3C00, reads entry 15360. Inputs that differ by less than half precision can
            // resolve give the same result.
            y[k] = GGML_FP16_TO_FP32(table[GGML_FP32_TO_FP16(x[k])]);
        }
    }
}
