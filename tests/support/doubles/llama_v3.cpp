// Double of the legacy LLaMA runtime v3: records the init; no context is made.
#include "stand-in.h"

llama_v3_context_params llama_v3_context_default_params() { return {}; }
// Recorded before the null return, so a test can see that this runtime was tried although no load
// succeeds.
llama_v3_context* llama_v3_init_from_file(const char*, llama_v3_context_params) {
    stand_in::record("llama_v3_init_from_file");
    return nullptr;
}
// Zero means success in this API, so the 1 here and in llama_v3_eval reports failure to a host
// that calls without a context.
int    llama_v3_apply_lora_from_file(llama_v3_context*, const char*, const char*, int) { return 1; }
int    llama_v3_n_vocab(const llama_v3_context*) { return 0; }
int    llama_v3_eval(llama_v3_context*, const int32_t*, int, int, int) { return 1; }
float* llama_v3_get_logits(llama_v3_context*) { return nullptr; }
int32_t     llama_v3_token_eos() { return 2; }
const char* llama_v3_token_to_str(const llama_v3_context*, int32_t) { return ""; }
std::vector<int32_t> llama_v3_tokenize(llama_v3_context*, const std::string&, bool) { return {}; }
