// Stand-in for the RWKV v2 runtime until it is built: no context can be made.
#include "otherarch.h"

rwkv_v2_context* rwkv_v2_init_from_file(const char*, uint32_t) { return nullptr; }
bool rwkv_v2_eval(rwkv_v2_context*, int32_t, const float*, float*, float*) { return false; }
uint32_t rwkv_v2_get_state_buffer_element_count(const rwkv_v2_context*) { return 0; }
uint32_t rwkv_v2_get_logits_buffer_element_count(const rwkv_v2_context*) { return 0; }
