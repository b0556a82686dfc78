// Which matrix products the GPU takes, in both builds: without a usable
// device none.
#include "settings.h"

bool ggml_cuda_serves_type(enum ggml_type type) {
    switch (type) {
        case GGML_TYPE_F32:
        case GGML_TYPE_F16:
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q2_K:
        case GGML_TYPE_Q3_K:
        case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K:
        case GGML_TYPE_Q6_K: return true;
        default: return false;
    }
}

bool ggml_cuda_can_mul_mat(const struct ggml_tensor* src0, const struct ggml_tensor* src1,
                           struct ggml_tensor* dst) {
    // the planner asks for concatenations too, which the GPU never takes
    if (ggml_cuda_zero_devices() || dst->op == GGML_OP_CONCAT) return false;
    const int64_t ne10 = src1->ne[0];
    const int64_t ne0  = dst->ne[0];
    const int64_t ne1  = dst->ne[1];
    return ggml_cuda_serves_type(src0->type) && src1->type == GGML_TYPE_F32 &&
           dst->type == GGML_TYPE_F32 && ne10 >= 32 && ne0 >= 32 && ne1 >= 32;
}
