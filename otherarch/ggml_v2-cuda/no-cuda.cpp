// Stub of the v2 CUDA unit in a build without CUDA: there is no device, so
// the unit takes no product, pins no memory and leaves every tensor on the
// host.
#include "ggml_v2-cuda.h"

#undef GGML_V2_SOURCE
#define GGML_V2_SOURCE "otherarch/ggml_v2-cuda"

void ggml_v2_init_cublas(void) {}

bool ggml_v2_cuda_can_mul_mat(const struct ggml_v2_tensor*, const struct ggml_v2_tensor*,
                              struct ggml_v2_tensor*) {
    return false;
}

size_t ggml_v2_cuda_mul_mat_get_wsize(const struct ggml_v2_tensor*, const struct ggml_v2_tensor*,
                                      struct ggml_v2_tensor*) {
    return 0;
}

// Reached only past ggml_v2_cuda_can_mul_mat, which declines every product.
void ggml_v2_cuda_mul_mat(const struct ggml_v2_tensor* src0, const struct ggml_v2_tensor* src1,
                          struct ggml_v2_tensor* dst, void*, size_t) {
    GGML_V2_ASSERT(ggml_v2_cuda_can_mul_mat(src0, src1, dst));
}

void* ggml_v2_cuda_host_malloc(size_t) { return NULL; }

void ggml_v2_cuda_host_free(void*) {}

void ggml_v2_cuda_transform_tensor(struct ggml_v2_tensor*) {}

int ggml_v2_cuda_get_device_count(void) { return 0; }
