// Stand-in for the current RWKV runtime until it is built: no context can be
// made, and the vocabulary readers leave the vocabulary empty.
#include "otherarch.h"

std::vector<std::string> rwkv_vocab;

void read_rwkv_vocab() { rwkv_vocab.clear(); }
void read_rwkv_world_vocab() { rwkv_vocab.clear(); }

rwkv_context* rwkv_init_from_file(const char*, uint32_t) { return nullptr; }
bool rwkv_gpu_offload_layers(rwkv_context*, uint32_t) { return false; }
bool rwkv_eval(rwkv_context*, int, int32_t, const float*, float*, float*) { return false; }
size_t rwkv_get_state_buffer_element_count(const rwkv_context*) { return 0; }
size_t rwkv_get_logits_buffer_element_count(const rwkv_context*) { return 0; }
