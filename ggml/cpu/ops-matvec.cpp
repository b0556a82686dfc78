// The matrix-vector side of MUL_MAT: fewer than four activation rows per
// slice (a decoding step). Its weight rows stream from memory once, several
// at a time through the weight type's several-row dot product, with the
// results written straight into dst.
#include "cpu/kernels.h"

#include <sched.h>

namespace {

// Weight rows per pass when a weight slice serves more than one activation
// row: small enough to stay in the first-level cache while its activation
// rows go through it.
const int64_t MATVEC_REUSE_ROWS = 16;

} // namespace

void ggml_compute_mul_mat_vec(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst,
                              const char* wsrc, size_t row_size, bool packed_rows) {
    GGML_TENSOR_BINARY_OP_LOCALS
    const ggml_vec_dot_t vec_dot = ggml_internal_get_type_traits(src0->type).vec_dot;
    const ggml_vec_dot_rows_t vec_dot_rows = ggml_get_vec_dot_rows(src0->type);

    // broadcast: consecutive groups of r2 (r3) src1 slices share a weight slice
    const int64_t r2 = ne12 / ne02;
    const int64_t r3 = ne13 / ne03;

    // split the larger row count over the tasks
    const int64_t nr0 = ne01;
    const int64_t nr1 = ne11 * ne12 * ne13;
    const int nth0 = nr0 > nr1 ? params->nth : 1;
    const int nth1 = nr0 > nr1 ? 1 : params->nth;
    const int ith0 = params->ith % nth0;
    const int ith1 = params->ith / nth0;
    int64_t ir010, ir011, ir110, ir111;
    ggml_task_rows(nr0, ith0, nth0, &ir010, &ir011);
    ggml_task_rows(nr1, ith1, nth1, &ir110, &ir111);
    if (ir010 >= ir011 || ir110 >= ir111) {
        sched_yield();
        return;
    }

    // One activation row per slice: each weight row is read once, so the
    // task's rows go through in one run. Otherwise the activation rows of a
    // slice take turns on a few weight rows at a time.
    const int64_t step0 = ne11 == 1 ? ir011 - ir010 : MATVEC_REUSE_ROWS;
    for (int64_t iir0 = ir010; iir0 < ir011; iir0 += step0) {
        const int64_t end0 = iir0 + step0 < ir011 ? iir0 + step0 : ir011;
        for (int64_t ir1 = ir110; ir1 < ir111; ++ir1) {
            const int64_t i13 = ir1 / (ne12 * ne11);
            const int64_t i12 = (ir1 - i13 * ne12 * ne11) / ne11;
            const int64_t i11 = ir1 - i13 * ne12 * ne11 - i12 * ne11;
            const int64_t i03 = i13 / r3;
            const int64_t i02 = i12 / r2;

            const char* x = (const char*)src0->data + i02 * nb02 + i03 * nb03 + iir0 * nb01;
            const char* y = packed_rows ? wsrc + ir1 * row_size : wsrc + i11 * nb11 + i12 * nb12 + i13 * nb13;
            float* d = (float*)((char*)dst->data + i11 * nb1 + i12 * nb2 + i13 * nb3) + iir0;
            if (vec_dot_rows != NULL) {
                vec_dot_rows((int)ne00, d, x, nb01, y, (int)(end0 - iir0));
            } else {
                for (int64_t ir0 = 0; ir0 < end0 - iir0; ++ir0) vec_dot((int)ne00, d + ir0, x + ir0 * nb01, y);
            }
        }
    }
}
