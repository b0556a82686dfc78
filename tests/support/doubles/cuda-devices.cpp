// The device count the tests choose (see cuda-devices.h), and the upload
// to a pretended device.
#include "cuda-devices.h"

#include "ggml-cuda.h"

namespace cuda_double {
int device_count = 0;
}

int ggml_cuda_get_device_count(void) { return cuda_double::device_count; }

// The link wraps every call of ggml_cuda_transform_tensor: the stand-in's
// upload keeps a host copy as a CPU tensor, which a pretended device holds
// where the caller placed it, so that tests see the loaders' placement.
extern "C" void __real_ggml_cuda_transform_tensor(void* data, struct ggml_tensor* tensor);

extern "C" void __wrap_ggml_cuda_transform_tensor(void* data, struct ggml_tensor* tensor) {
    const enum ggml_backend_type placed = tensor->backend;
    __real_ggml_cuda_transform_tensor(data, tensor);
    if (cuda_double::device_count > 0) tensor->backend = placed;
}
