// v1 row gathering: dst row i is src0's row src1[i], widened to F32 from
// F32, F16, Q4_0 or Q4_1. One thread.
#include "cpu/ggml_v1-cpu.h"

void ggml_v1_compute_forward_get_rows(ggml_v1_params_t params, ggml_v1_src_t src0, ggml_v1_src_t src1,
                                      struct ggml_v1_tensor* dst) {
    if (params->type != GGML_V1_TASK_COMPUTE) return;

    const int nc = src0->ne[0];
    const int ne01 = src0->ne[1];
    const int nr = ggml_v1_nelements(src1);
    const int32_t* rows = (const int32_t*)src1->data;
    for (int i = 0; i < nr; ++i) {
        // row numbers are token ids from the caller: never read past src0
        const int32_t r = rows[i];
        GGML_V1_ASSERT(r >= 0 && r < ne01);

        const char* from = (const char*)src0->data + (size_t)r * src0->nb[1];
        float* to = ggml_v1_row_f32(dst, i);
        switch (src0->type) {
            case GGML_V1_TYPE_F32:
                memcpy(to, from, (size_t)nc * sizeof(float));
                break;
            case GGML_V1_TYPE_F16:
                for (int e = 0; e < nc; ++e) to[e] = ggml_v1_lookup_fp16_to_fp32(((const ggml_v1_fp16_t*)from)[e]);
                break;
            case GGML_V1_TYPE_Q4_0:
                ggml_v1_dequantize_row_q4_0(from, to, nc);
                break;
            case GGML_V1_TYPE_Q4_1:
                ggml_v1_dequantize_row_q4_1(from, to, nc);
                break;
            default:
                GGML_V1_ASSERT(false);
        }
    }
}
