// Square windows of an image-encoder feature map (cut and put back), and the
// decomposed relative-position terms of its attention. The tensors are
// contiguous and indexed by flat element positions.
#include "cpu/kernels.h"

void ggml_compute_win_part(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst) {
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
    GGML_TENSOR_UNARY_OP_LOCALS
    const int32_t npx = ggml_get_op_params_i32(dst, 0);
    const int32_t npy = ggml_get_op_params_i32(dst, 1);
    const int32_t w   = ggml_get_op_params_i32(dst, 2);
    // dst holds npx * npy windows of w x w rows of src0's length
    GGML_ASSERT(ne0 == ne00 && ne1 == w && ne2 == w && ne3 >= (int64_t)npx * npy);
    GGML_ASSERT(ggml_is_contiguous(src0) && ggml_is_contiguous(dst));
    if (params->type != GGML_TASK_COMPUTE || params->ith != 0) return;

    const float* x = (const float*)src0->data;
    float* y = (float*)dst->data;
    for (int64_t py = 0; py < npy; ++py)
    for (int64_t px = 0; px < npx; ++px) {
        const int64_t i3 = py * npx + px;
        for (int64_t i2 = 0; i2 < ne2; ++i2)
        for (int64_t i1 = 0; i1 < ne1; ++i1) {
            const int64_t i02 = py * w + i2;
            const int64_t i01 = px * w + i1;
            float* row = y + (i3 * ne2 * ne1 + i2 * ne1 + i1) * ne0;
            if (i02 >= ne02 || i01 >= ne01) {
                memset(row, 0, ne0 * sizeof(float));
            } else {
                memcpy(row, x + (i02 * ne01 + i01) * ne00, ne0 * sizeof(float));
            }
        }
    }
}

void ggml_compute_win_unpart(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst) {
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
    GGML_TENSOR_UNARY_OP_LOCALS
    const int32_t w = ggml_get_op_params_i32(dst, 0);
    GGML_ASSERT(w > 0);
    const int64_t px  = (w - ne1 % w) % w;
    const int64_t py  = (w - ne2 % w) % w;
    const int64_t npx = (px + ne1) / w;
    const int64_t npy = (py + ne2) / w;
    // the map reads npx * npy windows of w x w rows of dst's length; a source
    // with fewer or smaller windows would be read past its end
    GGML_ASSERT(ne00 == ne0 && ne01 == w && ne02 == w && ne03 >= npx * npy);
    GGML_ASSERT(ggml_is_contiguous(src0) && ggml_is_contiguous(dst));
    if (params->type != GGML_TASK_COMPUTE || params->ith != 0) return;

    const float* x = (const float*)src0->data;
    float* y = (float*)dst->data;
    for (int64_t i2 = 0; i2 < ne2; ++i2)
    for (int64_t i1 = 0; i1 < ne1; ++i1) {
        const int64_t ip2 = i2 / w, ip1 = i1 / w;
        const int64_t i02 = i2 % w, i01 = i1 % w;
        const float* src = x + (ip2 * npx + ip1) * ne02 * ne01 * ne00 + i02 * ne01 * ne00 + i01 * ne00;
        memcpy(y + i2 * ne1 * ne0 + i1 * ne0, src, ne0 * sizeof(float));
    }
}

void ggml_compute_get_rel_pos(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst) {
    if (src0->type != GGML_TYPE_F16) GGML_ASSERT(false);
    GGML_TENSOR_UNARY_OP_LOCALS
    // positions (w - i1 - 1) + i2 stay below ne1 + ne2 - 1 source rows
    GGML_ASSERT(ne0 <= ne00 && ne01 >= ne1 + ne2 - 1);
    GGML_ASSERT(ggml_is_contiguous(src0) && ggml_is_contiguous(dst));
    if (params->type != GGML_TASK_COMPUTE || params->ith != 0) return;

    const ggml_fp16_t* x = (const ggml_fp16_t*)src0->data;
    ggml_fp16_t* y = (ggml_fp16_t*)dst->data;
    const int64_t w = ne1;
    for (int64_t i2 = 0; i2 < ne2; ++i2)
    for (int64_t i1 = 0; i1 < ne1; ++i1) {
        const int64_t pos = (w - i1 - 1) + i2;
        memcpy(y + (i2 * ne1 + i1) * ne0, x + pos * ne00, ne0 * sizeof(ggml_fp16_t));
    }
}

void ggml_compute_add_rel_pos(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, ggml_src_t src2,
                              struct ggml_tensor* dst) {
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    // dst is [ne10 * ne10, ne11 * ne12, ne13] of src0's shape; the terms are
    // one F32 element per position of src1's shape, in both inputs
    GGML_ASSERT(ggml_are_same_shape(src0, dst) && ggml_are_same_shape(src1, src2));
    GGML_ASSERT(src1->type == GGML_TYPE_F32 && src2->type == GGML_TYPE_F32);
    GGML_ASSERT(ggml_nelements(dst) == ne10 * ne10 * ne11 * ne12 * ne13);
    GGML_ASSERT(ggml_is_contiguous(src0) && ggml_is_contiguous(src1) && ggml_is_contiguous(src2) &&
                ggml_is_contiguous(dst));

    if (params->type == GGML_TASK_INIT) {
        // an in-place node shares src0's data; any other starts from a copy
        if (dst->data != src0->data) memcpy(dst->data, src0->data, ggml_nbytes(dst));
        return;
    }
    if (params->type != GGML_TASK_COMPUTE) return;

    const float* pw = (const float*)src1->data;
    const float* ph = (const float*)src2->data;
    float* y = (float*)dst->data;

    int64_t ip0, ip1;
    ggml_task_rows(ne13, params->ith, params->nth, &ip0, &ip1);
    for (int64_t i13 = ip0; i13 < ip1; ++i13)
    for (int64_t i12 = 0; i12 < ne12; ++i12)
    for (int64_t i11 = 0; i11 < ne11; ++i11) {
        const int64_t j0 = ((i13 * ne12 + i12) * ne11 + i11) * ne10;
        if (ne10 == 1) {
            // one element: e2 first, then e1, on the same place
            y[j0] += ph[j0];
            y[j0] += pw[j0];
            continue;
        }
        for (int64_t i10 = 0; i10 < ne10; ++i10) {
            const int64_t jp0 = j0 + i10;
            const float e1 = pw[jp0];
            const float e2 = ph[jp0];
            const int64_t jdh = jp0 * ne10;
            const int64_t jdw = jdh - (ne10 - 1) * i10;
            for (int64_t j = 0; j < ne10; ++j) {
                y[jdh + j] += e2;
                y[jdw + j * ne10] += e1;
            }
        }
    }
}
