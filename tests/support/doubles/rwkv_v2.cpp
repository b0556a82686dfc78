// Double of the RWKV v2 runtime: a context only when a test scripts one.
#include "stand-in.h"

rwkv_v2_context* rwkv_v2_init_from_file(const char*, uint32_t) {
    return stand_in::rwkv_init<rwkv_v2_context>("rwkv_v2_init_from_file");
}
bool rwkv_v2_eval(rwkv_v2_context*, int32_t, const float*, float*, float* logits_out) {
    return stand_in::rwkv_eval("rwkv_v2_eval", logits_out);
}
uint32_t rwkv_v2_get_state_buffer_element_count(const rwkv_v2_context*) {
    return stand_in::current().rwkv_state_count;
}
uint32_t rwkv_v2_get_logits_buffer_element_count(const rwkv_v2_context*) {
    return stand_in::current().rwkv_n_vocab;
}
