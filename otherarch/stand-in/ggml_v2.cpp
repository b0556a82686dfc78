// Stand-in for the legacy tensor library v2 until it is built: no contexts
// to free and no quantized blocks whose nibble order would matter.
#include "otherarch.h"

void ggml_v2_free(ggml_v2_context*) {}
void SetQuantsUnshuffled(bool) {}
