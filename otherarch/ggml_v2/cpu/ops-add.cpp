// Additions of tensor library v2 on F32 tensors: ADD of two tensors of one
// shape and ADD1 of a one-element tensor, both over the blocked row split.
#include "kernels.h"

namespace {

// Row ir of t's shape as (i1, i2, i3).
struct RowIndex {
    int64_t i1, i2, i3;
    RowIndex(int64_t ir, int64_t ne1, int64_t ne2) {
        i3 = ir / (ne2 * ne1);
        i2 = (ir - i3 * ne2 * ne1) / ne1;
        i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
    }
};

// d[i] = a[i] + b(i) for the task's rows of src0.
template <typename B>
void add_rows_f32(ggml_v2_params_t params, ggml_v2_src_t src0, struct ggml_v2_tensor* dst,
                  B b) {
    GGML_TENSOR_UNARY_OP_LOCALS
    GGML_V2_ASSERT(nb0 == sizeof(float));
    GGML_V2_ASSERT(nb00 == sizeof(float));

    int64_t ir0, ir1;
    ggml_v2_task_rows(params, ggml_v2_nrows(src0), &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        const RowIndex r(ir, ne01, ne02);
        float* d = (float*)ggml_v2_row(dst, r.i1, r.i2, r.i3);
        const float* a = (const float*)ggml_v2_row(src0, r.i1, r.i2, r.i3);
        b(r, d, a, ne00);
    }
}

} // namespace

void ggml_v2_compute_forward_add(ggml_v2_params_t params, ggml_v2_src_t src0, ggml_v2_src_t src1,
                                 struct ggml_v2_tensor* dst) {
    if (src0->type != GGML_V2_TYPE_F32) ggml_v2_kernel_missing(GGML_V2_OP_ADD, src0->type);
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, src1) && ggml_v2_are_same_shape(src0, dst));
    if (ggml_v2_init_or_finalize(params)) return;

    // src1's elements may lie apart (a transposed view)
    const size_t nb10 = src1->nb[0];
    add_rows_f32(params, src0, dst, [&](const RowIndex& r, float* d, const float* a, int64_t n) {
        const char* b = ggml_v2_row(src1, r.i1, r.i2, r.i3);
        if (nb10 == sizeof(float)) {
            const float* bf = (const float*)b;
            for (int64_t i = 0; i < n; ++i) d[i] = a[i] + bf[i];
        } else {
            for (int64_t i = 0; i < n; ++i) d[i] = a[i] + *(const float*)(b + i * nb10);
        }
    });
}

void ggml_v2_compute_forward_add1(ggml_v2_params_t params, ggml_v2_src_t src0,
                                  ggml_v2_src_t src1, struct ggml_v2_tensor* dst) {
    if (src0->type != GGML_V2_TYPE_F32) ggml_v2_kernel_missing(GGML_V2_OP_ADD1, src0->type);
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    GGML_V2_ASSERT(ggml_v2_is_scalar(src1));
    if (ggml_v2_init_or_finalize(params)) return;

    const float v = *(const float*)src1->data;
    add_rows_f32(params, src0, dst, [v](const RowIndex&, float* d, const float* a, int64_t n) {
        for (int64_t i = 0; i < n; ++i) d[i] = a[i] + v;
    });
}
