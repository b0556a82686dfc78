// The device count of the CUDA build: the usable devices, asked of the
// runtime on every call.
#include "cuda-impl.h"

int ggml_cuda_get_device_count(void) { return ggml_cuda_count_devices(); }
