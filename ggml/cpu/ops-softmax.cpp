// Attention soft-max and its gradient, the causal masks DIAG_MASK_INF and
// DIAG_MASK_ZERO, the diagonal matrix DIAG and the strided write-into SET.
#include "cpu/kernels.h"
#include "cpu/vec-rows.h"
#include "cpu/vec.h"

// Turns rows of scores into weights that sum to one, computes the matching gradient, overwrites
// the columns right of a diagonal, builds diagonal matrices and writes one tensor into a window of
// another. A mask value of -INFINITY becomes a zero weight when the masked rows later reach
// soft-max. The mask copies its source in the INIT phase when it is not in place, so INIT must be
// complete before COMPUTE overwrites columns. Soft-max, its gradient and SET split consecutive
// rows among tasks, the mask deals rows out in turn, and DIAG insists on one task.
void ggml_compute_soft_max(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst) {
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ggml_is_contiguous(dst));
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    if (params->type != GGML_TASK_COMPUTE) return;

    const int nc = (int)src0->ne[0];
    int64_t ir0, ir1;
    ggml_task_rows(ggml_nrows(src0), params->ith, params->nth, &ir0, &ir1);
    // Rows are independent, so tasks need no exchange; contiguity, asserted above, makes i1 *
    // nb[1] right across planes as well.
    for (int64_t i1 = ir0; i1 < ir1; i1++) {
        const float* sp = (const float*)((const char*)src0->data + i1 * src0->nb[1]);
        float* dp = (float*)((char*)dst->data + i1 * dst->nb[1]);
        // The maximum is subtracted before exponentiation, so the largest exponent is 0 and a
        // score such as 1000 cannot overflow.
        const float max = ggml_vec_max_f32(nc, sp);
        if (max == -INFINITY) {
            // every element masked: no weight anywhere, rather than 0/0
            memset(dp, 0, nc * sizeof(float));
            continue;
        }
        // exp(-inf - max) is the table's 0, so masked elements need no test
        const double sum = ggml_vec_soft_max_f32(nc, dp, sp, max, ggml_table_exp_f16);
        // The largest element contributes exp(0) = 1, so the sum is not zero here. Two equal
        // scores give 1 and 1, a sum of 2, and weights of 0.5 each.
        ggml_vec_scale_f32(nc, dp, (float)(1.0 / sum));
    }
}

void ggml_compute_soft_max_back(ggml_params_t params, ggml_src_t src0, ggml_src_t src1,
                                struct ggml_tensor* dst) {
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ggml_is_contiguous(src1));
    GGML_ASSERT(ggml_is_contiguous(dst));
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(ggml_are_same_shape(src1, dst));
    if (params->type != GGML_TASK_COMPUTE) return;

    const int nc = (int)src0->ne[0];
    int64_t ir0, ir1;
    ggml_task_rows(ggml_nrows(src0), params->ith, params->nth, &ir0, &ir1);
    for (int64_t i1 = ir0; i1 < ir1; i1++) {
        const float* dy = (const float*)((const char*)src0->data + i1 * src0->nb[1]);
        // src1 is the output of the forward soft-max, not its input; the formula below needs the
        // finished weights.
        const float* y  = (const float*)((const char*)src1->data + i1 * src1->nb[1]);
        float* dx = (float*)((char*)dst->data + i1 * dst->nb[1]);
        // dx = y * (dy - dot(y, dy)), the Jacobian of soft-max applied to dy
        float dot;
        ggml_vec_dot_f32_f32(nc, &dot, y, dy);
        // With y = {0.25, 0.75} and dy = {1, 0} the dot product is 0.25, giving dx = {0.1875,
        // -0.1875}. It has to be complete before this loop, since every element of dx depends on
        // the whole row.
        for (int i = 0; i < nc; ++i) dx[i] = (dy[i] - dot) * y[i];
    }
}

void ggml_compute_diag_mask(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst, float value) {
    const int n_past = ggml_get_op_params_i32(dst, 0);
    GGML_ASSERT(n_past >= 0);
    const bool inplace = src0->data == dst->data;
    // COMPUTE writes the masked columns and nothing else, so the kept ones must already be in dst.
    // Copying during COMPUTE could wipe out masks that other tasks had written.
    if (!inplace && params->type == GGML_TASK_INIT) {
        GGML_ASSERT(ggml_nelements(dst) == ggml_nelements(src0));
        GGML_ASSERT(ggml_is_contiguous(dst) && ggml_is_contiguous(src0));
        memcpy(dst->data, src0->data, ggml_nbytes(dst));
    }
    if (params->type != GGML_TASK_COMPUTE) return;

    const int n  = (int)ggml_nrows(src0);
    const int nc = (int)src0->ne[0];
    const int nr = (int)src0->ne[1];
    // Avoids dividing by zero in the plane count below.
    if (nr == 0) return;
    const int nz = n / nr;
    GGML_ASSERT(dst->nb[0] == sizeof(float));
    GGML_ASSERT(src0->nb[0] == sizeof(float));

    // row j keeps columns 0 .. n_past + j
    for (int k = 0; k < nz; k++)
    for (int j = params->ith; j < nr; j += params->nth) {
        // Dimensions 2 and 3 are walked as one run of nz planes, nb[2] bytes apart, so they must
        // be packed one after another.
        float* row = (float*)((char*)dst->data + k * dst->nb[2] + j * dst->nb[1]);
        // With n_past = 2 and 5 columns, row 1 starts at column 4 and changes that one alone. When
        // n_past + j + 1 reaches nc the loop is empty and the row stays whole.
        for (int i = n_past + j + 1; i < nc; i++) row[i] = value;
    }
}

void ggml_compute_diag(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst) {
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
    GGML_ASSERT(params->ith == 0);
    if (params->type != GGML_TASK_COMPUTE) return;
    GGML_TENSOR_UNARY_OP_LOCALS
    GGML_ASSERT(ne00 == ne0);
    GGML_ASSERT(ne00 == ne1);
    // The source holds one row per plane, the diagonal itself.
    GGML_ASSERT(ne01 == 1);
    GGML_ASSERT(ne02 == ne2);
    GGML_ASSERT(ne03 == ne3);
    GGML_ASSERT(nb00 == sizeof(float));
    GGML_ASSERT(nb0 == sizeof(float));

    for (int64_t i3 = 0; i3 < ne3; i3++)
    for (int64_t i2 = 0; i2 < ne2; i2++) {
        const float* s = (const float*)((const char*)src0->data + i2 * nb02 + i3 * nb03);
        for (int64_t i1 = 0; i1 < ne1; i1++) {
            float* d = (float*)((char*)dst->data + i1 * nb1 + i2 * nb2 + i3 * nb3);
            // Clears the row before placing its one value: {5, 7} becomes rows {5, 0} and {0, 7}.
            // The source must not share memory with dst, as the first clearing would erase it.
            memset(d, 0, ne0 * sizeof(float));
            d[i1] = s[i1];
        }
    }
}

void ggml_compute_set(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst) {
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(ggml_is_contiguous(dst) && ggml_is_contiguous(src0));

    // window strides in bytes; elements inside the window are adjacent
    const struct ggml_window_params w = ggml_get_window_params(dst);
    const size_t nb1 = w.nb1, nb2 = w.nb2, nb3 = w.nb3, offset = w.offset;
    // Runs ahead of the phase check because it is given the phase through params, and the in-place
    // flag as well.
    ggml_window_init(params, src0, dst, w.inplace);
    if (params->type != GGML_TASK_COMPUTE) return;

    GGML_TENSOR_LOCALS(int64_t, ne1, src1, ne)
    GGML_TENSOR_LOCALS(size_t, nb1, src1, nb)
    const size_t nb0 = ggml_element_size(src0);
    // The highest index in each dimension of src1. An empty dimension counts as 0, since 0 - 1
    // would wrap to a huge unsigned value in the bounds check.
    const size_t im0 = ne10 == 0 ? 0 : ne10 - 1;
    const size_t im1 = ne11 == 0 ? 0 : ne11 - 1;
    const size_t im2 = ne12 == 0 ? 0 : ne12 - 1;
    const size_t im3 = ne13 == 0 ? 0 : ne13 - 1;
    // the last element of the window must end inside dst
    GGML_ASSERT(offset + im0*nb0 + im1*nb1 + im2*nb2 + im3*nb3 + nb0 <= ggml_nbytes(dst));
    GGML_ASSERT(nb10 == sizeof(float));

    const int nc = (int)ne10;
    int64_t ir0, ir1;
    ggml_task_rows(ggml_nrows(src1), params->ith, params->nth, &ir0, &ir1);
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        // Splits the flat row number into three indices. With ne11 = 3 and ne12 = 2, row 10 gives
        // i3 = 10 / 6 = 1, i2 = 4 / 3 = 1 and i1 = 10 - 6 - 3 = 1.
        const int64_t i3 = ir / (ne12 * ne11);
        const int64_t i2 = (ir - i3 * ne12 * ne11) / ne11;
        const int64_t i1 = ir - i3 * ne12 * ne11 - i2 * ne11;
        // The destination is stepped with the window strides and the source with its own, so the
        // two may be laid out differently.
        memcpy((char*)dst->data + offset + i1 * nb1 + i2 * nb2 + i3 * nb3,
               (const char*)src1->data + i1 * nb11 + i2 * nb12 + i3 * nb13, nc * sizeof(float));
    }
}
