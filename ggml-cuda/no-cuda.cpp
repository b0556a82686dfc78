// Stand-in for the CUDA backend in a build without it: no device exists
// (no-cuda-devices.cpp), so nothing is offloaded and start-up succeeds on
// any machine.
#include "ggml-cuda.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// ---------------------------------------------------------------------------
// Runtime services without a device: weights marked for the GPU get a host
// copy of their own, graph results stay where the allocator put them, and
// the settings are only stored.

namespace {

// What a placed tensor's extra points to: its own copy of the data.
struct host_tensor_record {
    void* data;
};

struct stand_in_settings {
    int    main_device  = 0;
    bool   mul_mat_q    = true;
    size_t scratch_size = 0;
};

stand_in_settings g_settings;

void* aligned_bytes(size_t size) {
    void* ptr = nullptr;
    // 64 bytes suit every kernel's widest load
    if (posix_memalign(&ptr, 64, size > 0 ? size : 1) != 0) return nullptr;
    return ptr;
}

} // namespace

void* ggml_cuda_host_malloc(size_t size) {
    if (getenv("GGML_CUDA_NO_PINNED") != nullptr) return nullptr;
    void* ptr = aligned_bytes(size);
    if (ptr == nullptr) {
        fprintf(stderr, "WARNING: failed to allocate %.2f MB of pinned memory: %s\n",
                size / 1024.0 / 1024.0, "out of memory");
    }
    return ptr;
}

void ggml_cuda_host_free(void* ptr) { free(ptr); }

void ggml_cuda_set_tensor_split(const float* tensor_split) { (void)tensor_split; }

void ggml_cuda_transform_tensor(void* data, struct ggml_tensor* tensor) {
    GGML_ASSERT(tensor->backend == GGML_BACKEND_GPU || tensor->backend == GGML_BACKEND_GPU_SPLIT);
    ggml_cuda_free_data(tensor);
    const size_t size = ggml_nbytes(tensor);
    host_tensor_record* record = (host_tensor_record*)malloc(sizeof(host_tensor_record));
    void* copy = aligned_bytes(size);
    GGML_ASSERT(record != NULL && copy != NULL);
    memcpy(copy, data, size);
    record->data  = copy;
    tensor->extra = record;
    tensor->data  = copy;
}

void ggml_cuda_free_data(struct ggml_tensor* tensor) {
    if ((tensor->backend != GGML_BACKEND_GPU && tensor->backend != GGML_BACKEND_GPU_SPLIT) ||
        tensor->extra == nullptr) {
        return;
    }
    host_tensor_record* record = (host_tensor_record*)tensor->extra;
    if (tensor->data == record->data) tensor->data = nullptr;
    free(record->data);
    free(record);
    tensor->extra = nullptr;
}

void ggml_cuda_assign_buffers(struct ggml_tensor* tensor) { (void)tensor; }
void ggml_cuda_assign_buffers_no_scratch(struct ggml_tensor* tensor) { (void)tensor; }
void ggml_cuda_assign_buffers_force_inplace(struct ggml_tensor* tensor) { (void)tensor; }
void ggml_cuda_assign_buffers_no_alloc(struct ggml_tensor* tensor) { (void)tensor; }

void ggml_cuda_assign_scratch_offset(struct ggml_tensor* tensor, size_t offset) {
    (void)tensor;
    (void)offset;
}

void ggml_cuda_copy_to_device(struct ggml_tensor* tensor) { (void)tensor; }

void ggml_cuda_set_main_device(int main_device) { g_settings.main_device = main_device; }
void ggml_cuda_set_mul_mat_q(bool mul_mat_q) { g_settings.mul_mat_q = mul_mat_q; }

void ggml_cuda_set_scratch_size(size_t scratch_size) {
    if (scratch_size > g_settings.scratch_size) g_settings.scratch_size = scratch_size;
}

void ggml_cuda_free_scratch(void) {}

int    ggml_cuda_get_main_device(void) { return g_settings.main_device; }
bool   ggml_cuda_get_mul_mat_q(void) { return g_settings.mul_mat_q; }
size_t ggml_cuda_get_scratch_size(void) { return g_settings.scratch_size; }
