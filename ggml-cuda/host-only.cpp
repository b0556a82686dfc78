// Entry points of the CUDA backend whose device paths are still to come, in
// both builds: no matrix product goes to a device yet.
#include "settings.h"

bool ggml_cuda_can_mul_mat(const struct ggml_tensor* src0, const struct ggml_tensor* src1,
                           struct ggml_tensor* dst) {
    (void)src0;
    (void)src1;
    (void)dst;
    return false;
}
