// Entry points of the CUDA backend whose device paths are still to come:
// every tensor stays with the CPU. Weights placed on the GPU keep a host copy
// (the zero-device road), graph results stay where the allocator put them,
// and the compute hooks decline every node.
#include "settings.h"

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

void ggml_cuda_transform_tensor(void* data, struct ggml_tensor* tensor) {
    ggml_cuda_keep_host_copy(data, tensor);
}

void ggml_cuda_free_data(struct ggml_tensor* tensor) { ggml_cuda_free_host_copy(tensor); }

void ggml_cuda_assign_buffers(struct ggml_tensor* tensor) { (void)tensor; }
void ggml_cuda_assign_buffers_no_scratch(struct ggml_tensor* tensor) { (void)tensor; }
void ggml_cuda_assign_buffers_force_inplace(struct ggml_tensor* tensor) { (void)tensor; }
void ggml_cuda_assign_buffers_no_alloc(struct ggml_tensor* tensor) { (void)tensor; }

void ggml_cuda_assign_scratch_offset(struct ggml_tensor* tensor, size_t offset) {
    (void)tensor;
    (void)offset;
}

void ggml_cuda_copy_to_device(struct ggml_tensor* tensor) { (void)tensor; }
