// LoRA adapters for v3 models: not built yet. The host calls this when a
// load names an adapter; until adapters are read it refuses, so a load
// that asks for one fails instead of running without it.
#include "llama_v3-impl.h"

extern "C" int llama_v3_apply_lora_from_file(llama_v3_context* ctx, const char* path_lora,
                                             const char* path_base_model, int n_threads) {
    (void)ctx;
    (void)path_base_model;
    (void)n_threads;
    llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: cannot apply '%s': LoRA adapters are not supported yet\n",
                 "llama_v3_apply_lora_from_file", path_lora);
    return 1;
}
