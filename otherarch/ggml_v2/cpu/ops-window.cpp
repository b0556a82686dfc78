// Window writes of tensor library v2 on F32 tensors: ACC adds src1 into, and
// SET writes src1 over, a strided window of a copy of src0 (or of src0
// itself, in place). The window's strides and byte offset come from the
// node's five I32 parameters {nb1, nb2, nb3, offset, inplace}.
#include "kernels.h"

namespace {

struct Window {
    int64_t nb1, nb2, nb3, offset;
    bool inplace;
};

Window read_window(ggml_v2_src_t src0, ggml_v2_src_t opt0, const struct ggml_v2_tensor* dst) {
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst) && ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(opt0->type == GGML_V2_TYPE_I32);
    GGML_V2_ASSERT(ggml_v2_nelements(opt0) == 5);
    const int32_t* p = (const int32_t*)opt0->data;
    return {p[0], p[1], p[2], p[3], p[4] != 0};
}

// One past the window's last byte: its last element's start plus the
// element, so that no part of that element lies outside the tensor.
int64_t window_end(const Window& w, ggml_v2_src_t src1, int64_t es) {
    const int64_t im0 = src1->ne[0] == 0 ? 0 : src1->ne[0] - 1;
    const int64_t im1 = src1->ne[1] == 0 ? 0 : src1->ne[1] - 1;
    const int64_t im2 = src1->ne[2] == 0 ? 0 : src1->ne[2] - 1;
    const int64_t im3 = src1->ne[3] == 0 ? 0 : src1->ne[3] - 1;
    return w.offset + im0 * es + im1 * w.nb1 + im2 * w.nb2 + im3 * w.nb3 + es;
}

// write(dst window row, byte position in the window, src1 row, ne10) for
// this task's rows of src1.
template <typename Write>
void for_window_rows(ggml_v2_params_t params, const Window& w, ggml_v2_src_t src1,
                     struct ggml_v2_tensor* dst, Write write) {
    int64_t ir0, ir1;
    ggml_v2_task_rows(params, ggml_v2_nrows(src1), &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        const ggml_v2_row_index r(ir, src1->ne[1], src1->ne[2]);
        const int64_t at = w.offset + r.i3 * w.nb3 + r.i2 * w.nb2 + r.i1 * w.nb1;
        write((float*)((char*)dst->data + at), at,
              (const float*)ggml_v2_row(src1, r.i1, r.i2, r.i3), src1->ne[0]);
    }
}

// INIT: a copy that is not in place starts as src0.
void copy_unless_inplace(ggml_v2_params_t params, const Window& w, ggml_v2_src_t src0,
                         struct ggml_v2_tensor* dst) {
    if (params->type == GGML_V2_TASK_INIT && !w.inplace) {
        memcpy(dst->data, src0->data, ggml_v2_nbytes(dst));
    }
}

} // namespace

void ggml_v2_compute_forward_acc_f32(ggml_v2_params_t params, ggml_v2_src_t src0,
                                     ggml_v2_src_t src1, ggml_v2_src_t opt0,
                                     struct ggml_v2_tensor* dst) {
    const Window w = read_window(src0, opt0, dst);
    copy_unless_inplace(params, w, src0, dst);
    if (params->type != GGML_V2_TASK_COMPUTE) return;

    const int64_t end = window_end(w, src1, (int64_t)ggml_v2_element_size(src0));
    GGML_V2_ASSERT(end <= (int64_t)ggml_v2_nbytes(dst));
    GGML_V2_ASSERT(end <= (int64_t)ggml_v2_nbytes(src0));
    const size_t nb10 = src1->nb[0];
    GGML_V2_ASSERT(nb10 == sizeof(float));

    for_window_rows(params, w, src1, dst, [&](float* d, int64_t at, const float* b, int64_t n) {
        const float* a = (const float*)((const char*)src0->data + at);
        for (int64_t i = 0; i < n; ++i) d[i] = a[i] + b[i];
    });
}

void ggml_v2_compute_forward_set_f32(ggml_v2_params_t params, ggml_v2_src_t src0,
                                     ggml_v2_src_t src1, ggml_v2_src_t opt0,
                                     struct ggml_v2_tensor* dst) {
    if (src0->type != GGML_V2_TYPE_F32) GGML_V2_ASSERT(false);
    const Window w = read_window(src0, opt0, dst);
    copy_unless_inplace(params, w, src0, dst);
    if (params->type != GGML_V2_TASK_COMPUTE) return;

    const int64_t end = window_end(w, src1, (int64_t)ggml_v2_element_size(src0));
    GGML_V2_ASSERT(end <= (int64_t)ggml_v2_nbytes(dst));
    const size_t nb10 = src1->nb[0];
    GGML_V2_ASSERT(nb10 == sizeof(float));

    for_window_rows(params, w, src1, dst, [](float* d, int64_t, const float* b, int64_t n) {
        memcpy(d, b, (size_t)n * sizeof(float));
    });
}
