// Double of the current RWKV runtime: a context only when a test scripts
// one, the vocabulary readers give the scripted texts.
#include "stand-in.h"

std::vector<std::string> rwkv_vocab;

static void read_vocab(const char* name) {
    stand_in::record(name);
    rwkv_vocab = stand_in::current().rwkv_texts;
}
void read_rwkv_vocab() { read_vocab("read_rwkv_vocab"); }
void read_rwkv_world_vocab() { read_vocab("read_rwkv_world_vocab"); }

rwkv_context* rwkv_init_from_file(const char*, uint32_t) {
    return stand_in::rwkv_init<rwkv_context>("rwkv_init_from_file");
}
bool rwkv_gpu_offload_layers(rwkv_context*, uint32_t) { return false; }
bool rwkv_eval(rwkv_context*, int, int32_t, const float*, float*, float* logits_out) {
    return stand_in::rwkv_eval("rwkv_eval", logits_out);
}
size_t rwkv_get_state_buffer_element_count(const rwkv_context*) {
    return stand_in::current().rwkv_state_count;
}
size_t rwkv_get_logits_buffer_element_count(const rwkv_context*) {
    return stand_in::current().rwkv_n_vocab;
}
