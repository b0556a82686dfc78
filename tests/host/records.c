/* The host records as a C compiler lays them out, field by field, and the
 * entry points' answers before any load or request (a process of its own:
 * the host's state never resets). */
#include "hostlm.h"

#include <stddef.h>
#include <stdio.h>

/* Each use is checked while compiling, so a moved field stops the build instead of failing at run
   time. The message is pasted together from the arguments: AT(generation_inputs, seed, 0) reports
   "generation_inputs.seed at 0". */
#define AT(type, field, offset) \
    _Static_assert(offsetof(struct type, field) == (offset), #type "." #field " at " #offset)

AT(load_model_inputs, threads, 0);
AT(load_model_inputs, blas_threads, 4);
AT(load_model_inputs, max_context_length, 8);
AT(load_model_inputs, batch_size, 12);
AT(load_model_inputs, f16_kv, 16);
AT(load_model_inputs, low_vram, 17);
AT(load_model_inputs, use_mul_mat_q, 18);
/* The pointer needs 8-byte alignment, so after the flag at 18 it starts at 24, the next multiple
   of 8. These offsets therefore hold only where pointers are 8 bytes wide. */
AT(load_model_inputs, executable_path, 24); /* padding at 19-23 */
AT(load_model_inputs, model_filename, 32);
AT(load_model_inputs, lora_filename, 40);
AT(load_model_inputs, lora_base, 48);
AT(load_model_inputs, use_mmap, 56);
AT(load_model_inputs, use_mlock, 57);
AT(load_model_inputs, use_smart_context, 58);
AT(load_model_inputs, use_context_shift, 59);
AT(load_model_inputs, opencl_device_selector, 60);
AT(load_model_inputs, cuda_main_device, 64);
AT(load_model_inputs, blas_batch_size, 68);
AT(load_model_inputs, debug_mode, 72);
AT(load_model_inputs, forced_format, 76);
AT(load_model_inputs, gpu_layers, 80);
AT(load_model_inputs, rope_freq_scale, 84);
AT(load_model_inputs, rope_freq_base, 88);
AT(load_model_inputs, banned_strings, 96); /* padding at 92-95 */
AT(load_model_inputs, tensor_split, 224);
/* The size catches what the offsets can't: a field added after the last one that makes the record
   longer. */
_Static_assert(sizeof(struct load_model_inputs) == 288, "load_model_inputs is 288 bytes");

AT(generation_inputs, seed, 0);
AT(generation_inputs, prompt, 8); /* padding at 4-7 */
AT(generation_inputs, max_context_length, 16);
AT(generation_inputs, max_new_tokens, 20);
AT(generation_inputs, temperature, 24);
AT(generation_inputs, top_k, 28);
AT(generation_inputs, top_a, 32);
AT(generation_inputs, top_p, 36);
AT(generation_inputs, min_p, 40);
AT(generation_inputs, typical_p, 44);
AT(generation_inputs, tail_free_z, 48);
AT(generation_inputs, repetition_penalty, 52);
AT(generation_inputs, repetition_range, 56);
AT(generation_inputs, mirostat, 60);
AT(generation_inputs, mirostat_eta, 64);
AT(generation_inputs, mirostat_tau, 68);
/* The list spans 28 bytes, 72 up to 100, so a change to its length shows up as a moved
   sampler_count. */
AT(generation_inputs, sampler_order, 72);
AT(generation_inputs, sampler_count, 100);
AT(generation_inputs, allow_eos_token, 104);
AT(generation_inputs, stop_strings, 112); /* padding at 105-111 */
AT(generation_inputs, stream, 240);
AT(generation_inputs, grammar, 248); /* padding at 241-247 */
AT(generation_inputs, keep_grammar_state, 256);
_Static_assert(sizeof(struct generation_inputs) == 264, "generation_inputs is 264 bytes");

AT(generation_outputs, status, 0);
AT(generation_outputs, text, 4);
/* The text is stored inside the record, not pointed to: 24580 - 4 leaves 24,576 bytes for it. */
_Static_assert(sizeof(struct generation_outputs) == 24580, "generation_outputs is 24,580 bytes");

/* C leaves the width of an enum to the compiler, so it is pinned here. */
_Static_assert(sizeof(FileFormat) == 4, "FileFormat is a 32-bit code");
_Static_assert(FF_LLAMA_GGUF == 6 && FF_FALCON_GGUF == 600 && FF_NEOX_7 == 406 && FF_MPT_1 == 500,
               "format codes");
_Static_assert(SAMPLER_REP_PEN == 6 && STOP_REASON_UNSET == -1 && STOP_REASON_STOP_SEQUENCE == 2,
               "sampler and stop codes");

static int failures = 0;

/* A failed check is counted and the run goes on, so one run reports every failure. */
static void check(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

int main(void) {
    /* Before any request. */
    check(get_last_stop_reason() == STOP_REASON_UNSET, "stop reason -1 before any request");
    check(get_stream_count() == 0, "empty stream queue");
    check(new_token(-1) == NULL, "new_token(-1) is NULL");
    /* With the queue empty this asks for index 0, the first one past the end. */
    check(new_token(get_stream_count()) == NULL, "new_token past the queue is NULL");
    check(!has_finished(), "not finished before any request");
    /* The NULL test comes first so that the second half never reads through a null pointer. */
    check(get_pending_output() != NULL && get_pending_output()[0] == '\0', "empty pending output");
    check(abort_generate(), "abort before any request answers true");
    check(token_count(NULL) == 0 && token_count("") == 0, "no model: no tokens");
    /* The 8 is the number of check calls above and must change with them, or the passed count is
       wrong. */
    printf("%d passed, %d failed\n", 8 - failures, failures);
    return failures == 0 ? 0 : 1;
}
