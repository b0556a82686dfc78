// The process-wide nibble order of tensor library v2's quantized blocks.
// The host sets it before every model load; every routine that touches
// quantized data reads it when it runs.
#include "ggml_v2-impl.h"

uint8_t quants_unshuffled = 0;

void SetQuantsUnshuffled(int unshuffled) { quants_unshuffled = (uint8_t)unshuffled; }

int GetQuantsUnshuffled(void) { return quants_unshuffled; }
