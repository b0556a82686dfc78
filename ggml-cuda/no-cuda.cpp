// Stand-in for the CUDA backend in a build without it: no device exists
// (no-cuda-devices.cpp), so the backend stays on its zero-device road and
// start-up succeeds on any machine. Weights placed on the GPU keep a host
// copy, graph tensors stay where the allocator put them and every node is
// left to the CPU.
#include "settings.h"

void ggml_init_cublas(void) { g_device_count = 0; }

// Without a device there is no pinned memory: callers use the heap.
void* ggml_cuda_host_malloc(size_t size) {
    (void)size;
    return nullptr;
}

void ggml_cuda_host_free(void* ptr) { (void)ptr; }

void ggml_cuda_free_scratch(void) {}

void ggml_cuda_get_device_description(int device, char* description, size_t description_size) {
    (void)device;
    ggml_cuda_write_description(description, description_size, "");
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

ggml_backend_t ggml_backend_cuda_init(void) { return nullptr; }
