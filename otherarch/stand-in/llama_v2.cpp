// Stand-in for the legacy LLaMA runtime v2 until it is built: no context can
// be made.
#include "otherarch.h"

llama_v2_context_params llama_v2_context_default_params() { return {}; }
llama_v2_context* llama_v2_init_from_file(const char*, llama_v2_context_params) { return nullptr; }
int    llama_v2_apply_lora_from_file(llama_v2_context*, const char*, const char*, int) { return 1; }
int    llama_v2_n_vocab(const llama_v2_context*) { return 0; }
int    llama_v2_eval(llama_v2_context*, const int32_t*, int, int, int) { return 1; }
float* llama_v2_get_logits(llama_v2_context*) { return nullptr; }
const char* llama_v2_token_to_str(const llama_v2_context*, int32_t) { return nullptr; }
std::vector<int32_t> llama_v2_tokenize(llama_v2_context*, const std::string&, bool) { return {}; }
std::vector<int32_t> legacy_llama_v2_tokenize(llama_v2_context*, const std::string&, bool) {
    return {};
}
