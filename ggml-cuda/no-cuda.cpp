// Stand-in for the CUDA backend in a build without it: no device exists
// (no-cuda-devices.cpp), so the backend stays on its zero-device road and
// start-up succeeds on any machine.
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
