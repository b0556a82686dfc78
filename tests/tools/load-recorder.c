/* A library in place of libhostlm.so for hostlm-run's tests (--lib): its
 * load_model prints the load record's fields that the program's options fill
 * and refuses the model, so a test sees exactly what the program passed. */
#include "hostlm.h"

#include <stdio.h>

bool load_model(const struct load_model_inputs in) {
    printf("executable_path '%s'\nforced_format %d\ngpu_layers %d\nlora_filename '%s'\n"
           "lora_base '%s'\n",
           in.executable_path, in.forced_format, in.gpu_layers, in.lora_filename, in.lora_base);
    fflush(stdout);
    return false;
}

/* What hostlm-run looks up before it loads; never called after a refusal. */
struct generation_outputs generate(const struct generation_inputs in, struct generation_outputs* out) {
    (void)in;
    out->status  = 0;
    out->text[0] = '\0';
    return *out;
}
const char* new_token(int32_t index) {
    (void)index;
    return NULL;
}
int32_t get_stream_count(void) { return 0; }
bool    has_finished(void) { return true; }
int32_t get_last_stop_reason(void) { return -1; }
bool    abort_generate(void) { return false; }
float   get_last_eval_time(void) { return 0.0f; }
float   get_last_process_time(void) { return 0.0f; }
int32_t get_last_token_count(void) { return 0; }
