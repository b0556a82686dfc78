// The device count the tests choose (see cuda-devices.h).
#include "cuda-devices.h"

#include "ggml-cuda.h"

namespace cuda_double {
int device_count = 0;
}

int ggml_cuda_get_device_count(void) { return cuda_double::device_count; }
