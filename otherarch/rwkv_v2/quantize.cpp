// The version-100 quantizer (to be built).
#include "rwkv_v2-impl.h"

bool rwkv_v2_quantize_model_file(const char*, const char*, const char*) {
    fprintf(stderr, "rwkv_v2_quantize_model_file: not built yet\n");
    return false;
}
