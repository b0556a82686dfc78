// The settings of the CUDA backend that both builds share (tensor split, main
// device, quantized-kernel preference, scratch size) and the host copies of
// the zero-device road.
#include "settings.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

int    g_device_count = -1;
int    g_main_device  = 0;
bool   g_mul_mat_q    = false;
float  g_tensor_split[GGML_CUDA_MAX_DEVICES] = {0};
size_t g_scratch_size = 0;

void ggml_cuda_set_tensor_split(const float* tensor_split) {
    if (tensor_split == nullptr) return;
    bool  any_set = false;
    bool  valid   = true;
    float total   = 0.0f;
    char  values[GGML_CUDA_MAX_DEVICES * 16] = "";
    for (int i = 0, used = 0; i < g_device_count; ++i) {
        const float v = tensor_split[i];
        any_set = any_set || v != 0.0f; // a NaN counts as set
        valid   = valid && std::isfinite(v) && v >= 0.0f;
        total += v;
        used += snprintf(values + used, sizeof values - used, i == 0 ? "%g" : ", %g", v);
        if (used >= (int)sizeof values) used = (int)sizeof values - 1;
    }
    if (!any_set) return;
    // a negative, infinite or NaN share would give devices row ranges that
    // run backwards or past the tensor
    if (!valid || !(total > 0.0f)) {
        fprintf(stderr,
                "%s: warning: ignoring tensor split (%s): the entries must be finite and not "
                "negative, with a positive sum\n",
                "ggml_cuda_set_tensor_split", values);
        return;
    }
    float split_sum = 0.0f;
    for (int i = 0; i < g_device_count; ++i) {
        g_tensor_split[i] = split_sum;
        split_sum += tensor_split[i];
    }
    for (int i = 0; i < g_device_count; ++i) g_tensor_split[i] /= split_sum;
}

void ggml_cuda_refuse_main_device(int main_device) {
    fprintf(stderr,
            "warning: cannot set main_device=%d because there are only %d devices. Using "
            "device %d instead.\n",
            main_device, g_device_count, g_main_device);
}

void ggml_cuda_set_main_device(int main_device) {
    // before set-up (checked there) and without a device (nothing reads
    // it): stored as given
    if (ggml_cuda_zero_devices()) {
        g_main_device = main_device;
        return;
    }
    if (main_device < 0 || main_device >= g_device_count) {
        ggml_cuda_refuse_main_device(main_device);
        return;
    }
    g_main_device = main_device;
    if (g_device_count > 1) {
        char name[256];
        ggml_cuda_get_device_description(main_device, name, sizeof name);
        fprintf(stderr, "%s: using device %d (%s) as main device\n", "ggml_cuda_set_main_device",
                main_device, name);
    }
}

void ggml_cuda_set_mul_mat_q(bool mul_mat_q) { g_mul_mat_q = mul_mat_q; }

void ggml_cuda_set_scratch_size(size_t scratch_size) {
    // the buffer is made again at the new size when it is next needed
    if (scratch_size > g_scratch_size) {
        ggml_cuda_free_scratch();
        g_scratch_size = scratch_size;
    }
}

int    ggml_cuda_get_main_device(void) { return g_main_device; }
bool   ggml_cuda_get_mul_mat_q(void) { return g_mul_mat_q; }
size_t ggml_cuda_get_scratch_size(void) { return g_scratch_size; }

void ggml_cuda_write_description(char* description, size_t description_size, const char* name) {
    if (description == nullptr || description_size == 0) return;
    snprintf(description, description_size, "%s", name);
}

// ---------------------------------------------------------------------------
// Host copies of the zero-device road

namespace {

// What a kept weight's extra points to: its own copy of the data.
struct host_copy_record {
    void* data;
};

// The records made here: a host tensor's extra is freed only when it is
// one of them.
std::mutex                           g_host_copies_lock;
std::unordered_set<host_copy_record*> g_host_copies;

void* aligned_bytes(size_t size) {
    void* ptr = nullptr;
    // 64 bytes suit every kernel's widest load
    if (posix_memalign(&ptr, 64, size > 0 ? size : 1) != 0) return nullptr;
    return ptr;
}

bool placed_on_gpu(const ggml_tensor* tensor) {
    return tensor->backend == GGML_BACKEND_GPU || tensor->backend == GGML_BACKEND_GPU_SPLIT;
}

bool holds_host_copy(const ggml_tensor* tensor) {
    std::lock_guard<std::mutex> guard(g_host_copies_lock);
    return g_host_copies.count((host_copy_record*)tensor->extra) != 0;
}

} // namespace

void ggml_cuda_keep_host_copy(const void* data, struct ggml_tensor* tensor) {
    // a second upload replaces the copy
    GGML_ASSERT(placed_on_gpu(tensor) || holds_host_copy(tensor));
    ggml_cuda_free_host_copy(tensor);
    const size_t size = ggml_nbytes(tensor);
    host_copy_record* record = (host_copy_record*)malloc(sizeof(host_copy_record));
    void* copy = aligned_bytes(size);
    GGML_ASSERT(record != NULL && copy != NULL);
    memcpy(copy, data, size);
    record->data = copy;
    {
        std::lock_guard<std::mutex> guard(g_host_copies_lock);
        g_host_copies.insert(record);
    }
    tensor->extra = record;
    tensor->data  = copy;
    // the CPU computes with it, and its kernels take no GPU tensor
    tensor->backend = GGML_BACKEND_CPU;
}

void ggml_cuda_free_host_copy(struct ggml_tensor* tensor) {
    if (tensor == nullptr || tensor->extra == nullptr) return;
    host_copy_record* record = (host_copy_record*)tensor->extra;
    {
        std::lock_guard<std::mutex> guard(g_host_copies_lock);
        if (g_host_copies.erase(record) == 0) return;
    }
    if (tensor->data == record->data) tensor->data = nullptr;
    free(record->data);
    free(record);
    tensor->extra = nullptr;
}
