// v1 kernels of the attention scores: the row soft-max, with exp from the
// half-precision table, and the causal mask DIAG_MASK_INF. Both work in
// place through dst, which is a view of src0.
#include "cpu/ggml_v1-cpu.h"

#include <float.h>
#include <math.h>

// Blocks of ceil(rows / nth) rows per thread.
void ggml_v1_compute_forward_soft_max(ggml_v1_params_t params, ggml_v1_src_t src0,
                                      struct ggml_v1_tensor* dst) {
    GGML_V1_ASSERT(ggml_v1_is_contiguous(src0));
    GGML_V1_ASSERT(ggml_v1_is_contiguous(dst));
    GGML_V1_ASSERT(ggml_v1_are_same_shape(src0, dst));
    if (params->type != GGML_V1_TASK_COMPUTE) return;

    const int nc = src0->ne[0];
    int64_t ir0, ir1;
    ggml_task_rows(ggml_v1_nrows(src0), params->ith, params->nth, &ir0, &ir1);
    for (int64_t j = ir0; j < ir1; ++j) {
        float* p = ggml_v1_row_f32(dst, j);

        double max = -INFINITY;
        for (int i = 0; i < nc; ++i) max = (double)p[i] > max ? (double)p[i] : max;

        double sum = 0.0;
        for (int i = 0; i < nc; ++i) {
            if (p[i] < -FLT_MAX) {
                p[i] = 0.0f;
            } else {
                const ggml_v1_fp16_t h = GGML_FP32_TO_FP16(p[i] - (float)max);
                p[i] = ggml_v1_lookup_fp16_to_fp32(ggml_v1_table_exp_f16[h]);
                sum += (double)p[i];
            }
        }
        // a row masked everywhere has no weight anywhere: it stays zeros
        // rather than becoming 0 * (1 / 0)
        if (sum == 0.0) continue;

        const float s = (float)(1.0 / sum);
        for (int i = 0; i < nc; ++i) p[i] *= s;
    }
}

// -inf after position n_past + j in row j of every matrix; one thread.
void ggml_v1_compute_forward_diag_mask_inf(ggml_v1_params_t params, ggml_v1_src_t src0, ggml_v1_src_t src1,
                                           struct ggml_v1_tensor* dst) {
    if (params->type != GGML_V1_TASK_COMPUTE) return;

    const int64_t n_past = ((const int32_t*)src1->data)[0];
    const int nc = src0->ne[0];
    const int nr = src0->ne[1];
    if (nr <= 0) return; // no rows, and no matrix count to divide out
    const int nz = ggml_v1_nrows(src0) / nr;

    for (int k = 0; k < nz; ++k) {
        for (int j = 0; j < nr; ++j) {
            char* row = (char*)dst->data + (size_t)k * dst->nb[2] + (size_t)j * dst->nb[1];
            const int64_t first = n_past + j + 1;
            for (int64_t i = first > 0 ? first : 0; i < nc; ++i) {
                *(float*)(row + (size_t)i * dst->nb[0]) = -INFINITY;
            }
        }
    }
}
