// Stub of the v2 CUDA unit in a build without CUDA: there is no device to
// prepare.
#include "ggml_v2-cuda.h"

void ggml_v2_init_cublas(void) {}
