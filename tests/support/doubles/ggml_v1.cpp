// Double of the legacy tensor library v1: records frees.
#include "stand-in.h"

void ggml_v1_free(ggml_v1_context*) { stand_in::record("ggml_v1_free"); }
