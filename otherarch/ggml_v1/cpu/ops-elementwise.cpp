// v1 kernels of the element-wise operations on F32 rows: ADD, SUB, MUL, DIV,
// the unary SQR to RELU, GELU through the half-precision table, SCALE and
// the two-dimensional REPEAT. A row is ne[0] adjacent floats; the rows of all
// higher dimensions are one sequence at stride nb[1]. Kernels read src0 and
// write dst, so the in-place forms (dst over src0's data) are safe.
#include "cpu/ggml_v1-cpu.h"

#include <math.h>

namespace {

bool computing(ggml_v1_params_t params) { return params->type == GGML_V1_TASK_COMPUTE; }

// z = f(x, y) over every row, on one thread.
template <typename F>
void binary_rows(ggml_v1_params_t params, ggml_v1_src_t src0, ggml_v1_src_t src1,
                 struct ggml_v1_tensor* dst, F f) {
    if (!computing(params)) return;
    const int n = ggml_v1_nrows(src0);
    const int nc = src0->ne[0];
    for (int j = 0; j < n; ++j) {
        const float* x = ggml_v1_row_f32(src0, j);
        const float* y = ggml_v1_row_f32(src1, j);
        float* z = ggml_v1_row_f32(dst, j);
        for (int i = 0; i < nc; ++i) z[i] = f(x[i], y[i]);
    }
}

// z = f(x) over every row, on one thread.
template <typename F>
void unary_rows(ggml_v1_params_t params, ggml_v1_src_t src0, struct ggml_v1_tensor* dst, F f) {
    if (!computing(params)) return;
    const int n = ggml_v1_nrows(src0);
    const int nc = src0->ne[0];
    for (int j = 0; j < n; ++j) {
        const float* x = ggml_v1_row_f32(src0, j);
        float* z = ggml_v1_row_f32(dst, j);
        for (int i = 0; i < nc; ++i) z[i] = f(x[i]);
    }
}

} // namespace

// ---------------------------------------------------------------------------
// ADD: every thread of the node

void ggml_v1_compute_forward_add(ggml_v1_params_t params, ggml_v1_src_t src0, ggml_v1_src_t src1,
                                 struct ggml_v1_tensor* dst) {
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, src1) && ggml_v1_are_same_shape(src0, dst));
    if (!computing(params)) return;

    const size_t nb0 = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    const size_t nb10 = src1->nb[0];
    GGML_V1_ASSERT(nb0 == sizeof(float));
    GGML_V1_ASSERT(nb00 == sizeof(float));

    const int ith = params->ith;
    const int nth = params->nth;
    const int n = ggml_v1_nrows(src0);
    const int nc = src0->ne[0];

    if (nb10 == sizeof(float)) {
        // dense src1: blocks of n / nth rows, the last thread takes the rest
        const int dr = n / nth;
        const int ir0 = dr * ith;
        const int ir1 = ith == nth - 1 ? n : ir0 + dr;
        for (int j = ir0; j < ir1; ++j) {
            const float* x = ggml_v1_row_f32(src0, j);
            const float* y = ggml_v1_row_f32(src1, j);
            float* z = ggml_v1_row_f32(dst, j);
            for (int i = 0; i < nc; ++i) z[i] = x[i] + y[i];
        }
    } else {
        // src1's elements spaced apart (a transposed view): rows interleaved
        for (int j = ith; j < n; j += nth) {
            const float* x = ggml_v1_row_f32(src0, j);
            const char* y = (const char*)ggml_v1_row_f32(src1, j);
            float* z = ggml_v1_row_f32(dst, j);
            for (int i = 0; i < nc; ++i) z[i] = x[i] + *(const float*)(y + (size_t)i * nb10);
        }
    }
}

// ---------------------------------------------------------------------------
// One thread: SUB, MUL, DIV and the unary operations

void ggml_v1_compute_forward_sub(ggml_v1_params_t params, ggml_v1_src_t src0, ggml_v1_src_t src1,
                                 struct ggml_v1_tensor* dst) {
    binary_rows(params, src0, src1, dst, [](float x, float y) { return x - y; });
}

void ggml_v1_compute_forward_mul(ggml_v1_params_t params, ggml_v1_src_t src0, ggml_v1_src_t src1,
                                 struct ggml_v1_tensor* dst) {
    binary_rows(params, src0, src1, dst, [](float x, float y) { return x * y; });
}

void ggml_v1_compute_forward_div(ggml_v1_params_t params, ggml_v1_src_t src0, ggml_v1_src_t src1,
                                 struct ggml_v1_tensor* dst) {
    binary_rows(params, src0, src1, dst, [](float x, float y) { return x / y; });
}

void ggml_v1_compute_forward_sqr(ggml_v1_params_t params, ggml_v1_src_t src0, struct ggml_v1_tensor* dst) {
    unary_rows(params, src0, dst, [](float x) { return x * x; });
}

void ggml_v1_compute_forward_sqrt(ggml_v1_params_t params, ggml_v1_src_t src0, struct ggml_v1_tensor* dst) {
    unary_rows(params, src0, dst, [](float x) { return sqrtf(x); });
}

void ggml_v1_compute_forward_abs(ggml_v1_params_t params, ggml_v1_src_t src0, struct ggml_v1_tensor* dst) {
    unary_rows(params, src0, dst, [](float x) { return fabsf(x); });
}

// 0 for 0, -0 and NaN
void ggml_v1_compute_forward_sgn(ggml_v1_params_t params, ggml_v1_src_t src0, struct ggml_v1_tensor* dst) {
    unary_rows(params, src0, dst, [](float x) { return x > 0.0f ? 1.0f : x < 0.0f ? -1.0f : 0.0f; });
}

void ggml_v1_compute_forward_neg(ggml_v1_params_t params, ggml_v1_src_t src0, struct ggml_v1_tensor* dst) {
    unary_rows(params, src0, dst, [](float x) { return -x; });
}

void ggml_v1_compute_forward_step(ggml_v1_params_t params, ggml_v1_src_t src0, struct ggml_v1_tensor* dst) {
    unary_rows(params, src0, dst, [](float x) { return x > 0.0f ? 1.0f : 0.0f; });
}

void ggml_v1_compute_forward_relu(ggml_v1_params_t params, ggml_v1_src_t src0, struct ggml_v1_tensor* dst) {
    unary_rows(params, src0, dst, [](float x) { return x < 0.0f ? 0.0f : x; });
}

// ---------------------------------------------------------------------------
// GELU and SCALE: blocks of ceil(rows / nth) rows per thread

void ggml_v1_compute_forward_gelu(ggml_v1_params_t params, ggml_v1_src_t src0, struct ggml_v1_tensor* dst) {
    GGML_V1_ASSERT(ggml_v1_is_contiguous(src0));
    GGML_V1_ASSERT(ggml_v1_is_contiguous(dst));
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, dst));
    if (!computing(params)) return;

    const int nc = src0->ne[0];
    int64_t ir0, ir1;
    ggml_task_rows(ggml_v1_nrows(src0), params->ith, params->nth, &ir0, &ir1);
    for (int64_t j = ir0; j < ir1; ++j) {
        const float* x = ggml_v1_row_f32(src0, j);
        float* z = ggml_v1_row_f32(dst, j);
        // GELU of the half-rounded input, itself a half
        for (int i = 0; i < nc; ++i) {
            z[i] = ggml_v1_lookup_fp16_to_fp32(ggml_v1_table_gelu_f16[GGML_FP32_TO_FP16(x[i])]);
        }
    }
}

// dst is a view of src0: the values to scale are already in dst.
void ggml_v1_compute_forward_scale(ggml_v1_params_t params, ggml_v1_src_t src0, ggml_v1_src_t src1,
                                   struct ggml_v1_tensor* dst) {
    GGML_V1_ASSERT(ggml_v1_is_contiguous(src0));
    GGML_V1_ASSERT(ggml_v1_is_contiguous(dst));
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, dst));
    GGML_V1_ASSERT(ggml_v1_is_scalar(src1));
    if (!computing(params)) return;

    const float v = *(const float*)src1->data;
    const int nc = src0->ne[0];
    int64_t ir0, ir1;
    ggml_task_rows(ggml_v1_nrows(src0), params->ith, params->nth, &ir0, &ir1);
    for (int64_t j = ir0; j < ir1; ++j) {
        float* z = ggml_v1_row_f32(dst, j);
        for (int i = 0; i < nc; ++i) z[i] *= v;
    }
}

// ---------------------------------------------------------------------------
// REPEAT: src0's first plane tiled over dst's first plane, one thread

void ggml_v1_compute_forward_repeat(ggml_v1_params_t params, ggml_v1_src_t src0, struct ggml_v1_tensor* dst) {
    if (!computing(params)) return;

    const int nc = dst->ne[0];
    const int nr = dst->ne[1];
    const int nc0 = src0->ne[0];
    const int nr0 = src0->ne[1];
    // an empty source tiles nothing (and must not be divided by)
    if (nc0 <= 0 || nr0 <= 0) return;
    const int ncr = nc / nc0;
    const int nrr = nr / nr0;
    if (ncr <= 0 || nrr <= 0) return;

    for (int i = 0; i < nrr; ++i) {
        for (int j = 0; j < ncr; ++j) {
            for (int k = 0; k < nr0; ++k) {
                char* to = (char*)dst->data + (size_t)(i * nr0 + k) * dst->nb[1] +
                           (size_t)j * nc0 * dst->nb[0];
                memcpy(to, ggml_v1_row_f32(src0, k), (size_t)nc0 * sizeof(float));
            }
        }
    }
}
