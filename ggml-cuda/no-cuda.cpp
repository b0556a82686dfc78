// Stand-in for the CUDA backend in a build without it: no device exists, so
// nothing is offloaded and start-up succeeds on any machine.
#include "ggml-cuda.h"

void ggml_init_cublas(void) {}

bool ggml_cuda_can_mul_mat(const struct ggml_tensor* src0, const struct ggml_tensor* src1,
                           struct ggml_tensor* dst) {
    (void)src0;
    (void)src1;
    (void)dst;
    return false;
}

bool ggml_cuda_compute_forward(struct ggml_compute_params* params, struct ggml_tensor* tensor) {
    (void)params;
    (void)tensor;
    return false;
}
