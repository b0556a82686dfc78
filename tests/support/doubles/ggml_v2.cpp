// Double of the legacy tensor library v2: records frees and keeps the
// nibble-order flag for the test to read.
#include "stand-in.h"

void ggml_v2_free(ggml_v2_context*) { stand_in::record("ggml_v2_free"); }
void SetQuantsUnshuffled(bool unshuffled) { stand_in::current().quants_unshuffled = unshuffled; }
