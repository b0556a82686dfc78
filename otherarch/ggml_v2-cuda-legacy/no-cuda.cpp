// Stub of the v2 legacy CUDA unit in a build without CUDA: there is no
// device to prepare.
#include "ggml_v2-cuda-legacy.h"

void ggml_v2_init_cublas_legacy(void) {}
