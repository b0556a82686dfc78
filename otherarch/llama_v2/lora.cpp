// LoRA adapters for v2 models: not built yet. The host calls this when a
// load names an adapter; until adapters are read it refuses, so a load
// that asks for one fails instead of running without it.
#include "llama_v2-impl.h"

#include <cstdio>

extern "C" int llama_v2_apply_lora_from_file(llama_v2_context* ctx, const char* path_lora,
                                             const char* path_base_model, int n_threads) {
    (void)ctx;
    (void)path_base_model;
    (void)n_threads;
    fprintf(stderr, "%s: cannot apply '%s': LoRA adapters are not supported yet\n",
            "llama_v2_apply_lora_from_file", path_lora);
    return 1;
}
