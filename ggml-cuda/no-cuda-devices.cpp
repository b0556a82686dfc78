// The device count of a build without CUDA: none, so nothing is offloaded.
#include "ggml-cuda.h"

int ggml_cuda_get_device_count(void) { return 0; }
