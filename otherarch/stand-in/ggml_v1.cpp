// Stand-in for the legacy tensor library v1 until it is built: it owns no
// contexts, so there is nothing to free.
#include "otherarch.h"

void ggml_v1_free(ggml_v1_context*) {}
