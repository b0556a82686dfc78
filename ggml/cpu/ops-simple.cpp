// Small kernels: SQR, SQRT, LOG, SUM, MEAN, ARGMAX, CONCAT, SCALE, CLAMP,
// UPSCALE, and the row gather GET_ROWS with its gradient GET_ROWS_BACK.
#include "cpu/kernels.h"

namespace {

// Applies element-wise functions, reductions, joins and row copies to float tensors, finding rows
// through the byte strides in nb. The kernels reject unsupported types first and touch data in the
// COMPUTE phase, except that the gradient gather also clears its destination in INIT, so INIT has
// to run before COMPUTE. SQR, SQRT and LOG pass a lambda to one shared row loop that runs on task
// 0, while CONCAT, SCALE, CLAMP and UPSCALE divide rows or planes among the tasks. The split
// kernels share no state and need no locks, because tasks write separate parts of dst.
template <typename F>
void map_rows_f32(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst, F f) {
    // Task 0 does all the rows; other tasks return at once, so planning more than one gains
    // nothing.
    if (params->type != GGML_TASK_COMPUTE || params->ith != 0) return;
    const int n  = (int)ggml_nrows(src0);
    const int nc = (int)src0->ne[0];
    for (int i = 0; i < n; ++i) {
        // The row number runs through the higher dimensions too but is multiplied by nb[1] alone,
        // so planes must follow each other without gaps. In a [4, 3, 2] tensor, row 5 is the last
        // row of the second plane and is expected at 5 * nb[1].
        const float* x = (const float*)((const char*)src0->data + i * src0->nb[1]);
        float* y = (float*)((char*)dst->data + i * dst->nb[1]);
        for (int j = 0; j < nc; ++j) y[j] = f(x[j]);
    }
}

} // namespace

void ggml_compute_sqr(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst) {
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
    map_rows_f32(params, src0, dst, [](float x) { return x * x; });
}

void ggml_compute_sqrt(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst) {
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
    // A negative element gives NaN, as sqrtf defines; nothing here stops it from spreading into
    // later nodes.
    map_rows_f32(params, src0, dst, [](float x) { return sqrtf(x); });
}

void ggml_compute_log(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst) {
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
    // Unlike the silent return in map_rows_f32, a second task aborts here, whatever the phase. The
    // node must therefore be planned with exactly one task.
    GGML_ASSERT(params->ith == 0);
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    if (params->type != GGML_TASK_COMPUTE) return;
    GGML_ASSERT(dst->nb[0] == sizeof(float));
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    // Zero maps to -INFINITY and a negative element to NaN, by the rules of logf.
    map_rows_f32(params, src0, dst, [](float x) { return logf(x); });
}

void ggml_compute_sum(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst) {
    if (src0->type != GGML_TYPE_F32 && src0->type != GGML_TYPE_F16) GGML_ASSERT(false);
    if (params->type != GGML_TASK_COMPUTE || params->ith != 0) return;
    GGML_TENSOR_UNARY_OP_LOCALS
    if (src0->type == GGML_TYPE_F32) {
        // Double accumulators keep small elements from being lost against a large running total;
        // the result is rounded to float once, at the end.
        double total = 0.0;
        for (int64_t i03 = 0; i03 < ne03; i03++)
        for (int64_t i02 = 0; i02 < ne02; i02++)
        for (int64_t i01 = 0; i01 < ne01; i01++) {
            // All three upper strides are used, so rows and planes may be spaced apart, but x[i]
            // below assumes the elements within a row are adjacent.
            const float* x = (const float*)((const char*)src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03);
            double row = 0.0;
            for (int64_t i = 0; i < ne00; ++i) row += x[i];
            total += row;
        }
        ((float*)dst->data)[0] = (float)total;
    } else {
        // The half-precision branch adds in float and converts back at the end. A total well past
        // 65504, the largest finite half, is stored as infinity even though the float sum was
        // finite.
        float total = 0.0f;
        for (int64_t i03 = 0; i03 < ne03; i03++)
        for (int64_t i02 = 0; i02 < ne02; i02++)
        for (int64_t i01 = 0; i01 < ne01; i01++) {
            const ggml_fp16_t* x = (const ggml_fp16_t*)((const char*)src0->data + i01 * nb01 +
                                                        i02 * nb02 + i03 * nb03);
            float row = 0.0f;
            for (int64_t i = 0; i < ne00; ++i) row += GGML_FP16_TO_FP32(x[i]);
            total += row;
        }
        ((ggml_fp16_t*)dst->data)[0] = GGML_FP32_TO_FP16(total);
    }
}

void ggml_compute_mean(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst) {
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
    if (params->type != GGML_TASK_COMPUTE || params->ith != 0) return;
    GGML_TENSOR_UNARY_OP_LOCALS
    for (int64_t i03 = 0; i03 < ne03; i03++)
    for (int64_t i02 = 0; i02 < ne02; i02++)
    for (int64_t i01 = 0; i01 < ne01; i01++) {
        const float* x = (const float*)((const char*)src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03);
        // Restarts for each row, since the result is one mean per row: {1, 2, 6} sums to 9 and is
        // divided by the row length 3, giving 3. A row of length zero would give 0/0, a NaN.
        double sum = 0.0;
        for (int64_t i = 0; i < ne00; ++i) sum += x[i];
        *(float*)((char*)dst->data + i01 * nb1 + i02 * nb2 + i03 * nb3) = (float)sum / (float)ne00;
    }
}

void ggml_compute_argmax(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst) {
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
    if (params->type != GGML_TASK_COMPUTE || params->ith != 0) return;
    GGML_TENSOR_UNARY_OP_LOCALS
    for (int64_t i1 = 0; i1 < ne01; ++i1) {
        // Rows are taken from the first plane, and row i1 stores its answer as the int32 element
        // i1 of dst, hence the nb0 stride in the store.
        const float* x = (const float*)((const char*)src0->data + i1 * nb01);
        float m = -INFINITY;
        int32_t idx = 0;
        for (int64_t i = 0; i < ne00; ++i) {
            // For {3, 7, 7, 2} m runs 3, 7, 7, 7 and idx ends at 2. fmaxf skips a NaN operand and
            // a NaN equals nothing, so NaN elements are never chosen, and a row made up of them
            // keeps index 0.
            m = fmaxf(m, x[i]);
            if (x[i] == m) idx = (int32_t)i; // the last of equal maxima
        }
        *(int32_t*)((char*)dst->data + i1 * nb0) = idx;
    }
}

void ggml_compute_concat(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst) {
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
    if (params->type != GGML_TASK_COMPUTE) return;
    GGML_TENSOR_BINARY_OP_LOCALS
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb10 == sizeof(float));
    // The join is along dimension 2, and tasks take planes in turn: with two tasks and five
    // planes, task 0 writes 0, 2, 4 and task 1 writes 1, 3.
    for (int64_t i3 = 0; i3 < ne3; i3++)
    for (int64_t i2 = params->ith; i2 < ne2; i2 += params->nth)
    for (int64_t i1 = 0; i1 < ne1; i1++) {
        float* d = (float*)((char*)dst->data + i1 * nb1 + i2 * nb2 + i3 * nb3);
        // Planes below ne02 come from src0 and the rest from src1, renumbered from zero. With ne02
        // = 3, plane 4 of dst is plane 1 of src1.
        const float* s = i2 < ne02
            ? (const float*)((const char*)src0->data + i1 * nb01 + i2 * nb02 + i3 * nb03)
            : (const float*)((const char*)src1->data + i1 * nb11 + (i2 - ne02) * nb12 + i3 * nb13);
        // The length comes from dst, so both sources need rows of ne0 floats.
        memcpy(d, s, ne0 * sizeof(float));
    }
}

void ggml_compute_scale(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst) {
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
    // Contiguity is what lets the loop below reach rows of higher dimensions as i * nb[1].
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ggml_is_contiguous(dst));
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(ggml_is_scalar(src1));
    if (params->type != GGML_TASK_COMPUTE) return;

    const float v  = *(const float*)src1->data;
    const int nc   = (int)src0->ne[0];
    int64_t ir0, ir1;
    ggml_task_rows(ggml_nrows(src0), params->ith, params->nth, &ir0, &ir1);
    for (int64_t i = ir0; i < ir1; ++i) {
        float* y = (float*)((char*)dst->data + i * dst->nb[1]);
        // An in-place node already holds the source values, and memcpy must not be given
        // overlapping memory, so the copy is skipped and the row is multiplied where it lies.
        if (dst->data != src0->data) {
            memcpy(y, (const char*)src0->data + i * src0->nb[1], nc * sizeof(float));
        }
        for (int j = 0; j < nc; ++j) y[j] *= v;
    }
}

void ggml_compute_get_rows(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst) {
    const enum ggml_type type = src0->type;
    // NULL stands for a type with no row converter. F32 and F16 have their own branches below and
    // pass the check without one; Q8_K is excluded by hand.
    const ggml_to_float_t to_float = ggml_is_quantized(type) && type != GGML_TYPE_Q8_K
                                         ? ggml_internal_get_type_traits(type).to_float
                                         : NULL;
    // Q8_1 has no dequantizer: it exists only as a matrix-product operand
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16 && to_float == NULL) GGML_ASSERT(false);
    if (params->type != GGML_TASK_COMPUTE || params->ith != 0) return;

    const int nc = (int)src0->ne[0];
    // The indices are read as one flat int32 array whatever the shape of src1, so they must be
    // packed.
    const int nr = (int)ggml_nelements(src1);
    const int64_t ne01 = src0->ne[1];
    // Row i of dst receives table row r, so indices {2, 0, 2} yield rows 2, 0, 2; a repeated index
    // is simply copied again.
    for (int i = 0; i < nr; ++i) {
        const int32_t r = ((const int32_t*)src1->data)[i];
        // an index outside the table would read past it
        GGML_ASSERT(r >= 0 && r < ne01);
        const char* s = (const char*)src0->data + r * src0->nb[1];
        float* d = (float*)((char*)dst->data + i * dst->nb[1]);
        if (type == GGML_TYPE_F32) {
            memcpy(d, s, nc * sizeof(float));
        } else if (type == GGML_TYPE_F16) {
            ggml_fp16_to_fp32_row((const ggml_fp16_t*)s, d, nc);
        } else {
            to_float(s, d, nc);
        }
    }
}

void ggml_compute_get_rows_back(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst) {
    if (src0->type != GGML_TYPE_F32 && src0->type != GGML_TYPE_F16) GGML_ASSERT(false);
    // Two source rows may name the same destination row, and tasks adding to it at once would lose
    // updates, so a single task does the work.
    GGML_ASSERT(params->ith == 0);
    GGML_ASSERT(ggml_is_contiguous(dst));
    // COMPUTE only adds to dst, so without this clearing the gradient would include whatever the
    // buffer held before.
    if (params->type == GGML_TASK_INIT) {
        memset(dst->data, 0, ggml_nbytes(dst));
    }
    if (params->type != GGML_TASK_COMPUTE) return;

    const int nc = (int)src0->ne[0];
    const int nr = (int)ggml_nelements(src1);
    GGML_ASSERT(dst->ne[0] == nc);
    if (src0->type == GGML_TYPE_F16) {
        GGML_ASSERT(src0->nb[0] == sizeof(ggml_fp16_t));
    } else {
        GGML_ASSERT(src0->nb[0] == sizeof(float));
    }
    const int64_t dst_rows = dst->ne[1];
    // This reverses the gather: source row i is added to row r. With indices {2, 0, 2}, row 2 gets
    // the sum of source rows 0 and 2, row 0 gets source row 1, and row 1 stays zero.
    for (int i = 0; i < nr; ++i) {
        const int32_t r = ((const int32_t*)src1->data)[i];
        // an index outside the gradient matrix would write past it
        GGML_ASSERT(r >= 0 && r < dst_rows);
        float* d = (float*)((char*)dst->data + r * dst->nb[1]);
        const char* s = (const char*)src0->data + i * src0->nb[1];
        if (src0->type == GGML_TYPE_F16) {
            const ggml_fp16_t* sh = (const ggml_fp16_t*)s;
            for (int j = 0; j < nc; ++j) d[j] += GGML_FP16_TO_FP32(sh[j]);
        } else {
            const float* sf = (const float*)s;
            for (int j = 0; j < nc; ++j) d[j] += sf[j];
        }
    }
}

void ggml_compute_clamp(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst) {
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
    if (params->type != GGML_TASK_COMPUTE) return;
    // The bounds travel in the op parameters of dst, lower bound first.
    const float lo = ggml_get_op_params_f32(dst, 0);
    const float hi = ggml_get_op_params_f32(dst, 1);
    GGML_TENSOR_UNARY_OP_LOCALS
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb00 == sizeof(float));
    const int n  = (int)ggml_nrows(src0);
    const int nc = (int)ne00;
    for (int j = params->ith; j < n; j += params->nth) {
        const float* x = (const float*)((const char*)src0->data + j * nb01);
        float* y = (float*)((char*)dst->data + j * nb1);
        // The upper bound is applied first, so lo wins if the bounds are crossed. A NaN element
        // becomes hi, because fminf returns its other operand, and is then compared with lo as
        // usual.
        for (int i = 0; i < nc; ++i) y[i] = fmaxf(fminf(x[i], hi), lo);
    }
}

void ggml_compute_upscale(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst) {
    if (src0->type != GGML_TYPE_F32) GGML_ASSERT(false);
    if (params->type != GGML_TASK_COMPUTE) return;
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    GGML_TENSOR_UNARY_OP_LOCALS
    const int sf = ggml_get_op_params_i32(dst, 0);
    // Tasks share out the source planes, and i02 and i03 index both tensors, so just the first two
    // dimensions grow.
    for (int64_t i03 = 0; i03 < ne03; i03++)
    for (int64_t i02 = params->ith; i02 < ne02; i02 += params->nth)
    for (int64_t m = 0; m < ne1; m++)
    for (int64_t n = 0; n < ne0; n++) {
        // Integer division repeats the nearest source element: with sf = 2, destination columns 4
        // and 5 both read source column 2. sf must be positive, and dst no larger than sf times
        // the source in either direction.
        const float* s = (const float*)((const char*)src0->data + (n / sf) * sizeof(float) +
                                        (m / sf) * nb01 + i02 * nb02 + i03 * nb03);
        *(float*)((char*)dst->data + n * nb0 + m * nb1 + i02 * nb2 + i03 * nb3) = *s;
    }
}
