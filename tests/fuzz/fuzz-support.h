// Shared by the fuzz drivers: a scratch file per process for inputs that the
// readers take by path, quiet logs, and the small models the drivers and
// the seed maker both build with the project's own writer.
#pragma once

#include "hostlm.h"
#include "llama.h"
#include "llama_v2.h"
#include "llama_v3.h"
#include "model-writer.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace hostlm_fuzz {

// A path in the temporary folder, unique to this process and name.
std::string scratch_path(const std::string& name);

// Writes the bytes to path, replacing it; false on failure.
bool write_file(const std::string& path, const uint8_t* data, size_t size);

// Drops the runtime's log lines (the readers log every refusal).
void quiet_logs();

// The small model of the session and LoRA drivers: llama, 260 tokens, 2
// layers, n_embd 16, written once per process; its path.
mkmodel::ModelSpec small_model_spec();
const std::string& small_model_path();

// The small model as a legacy LLaMA file: format 5 ("ggjt" v3, read by the
// v3 runtime) or 4 ("ggjt" v2, read by the v2 runtime); written once per
// process, its path.
const std::string& legacy_model_path(int format);

// The context settings the session driver restores into (and the seed maker
// saves from).
llama_context_params small_context_params();

// The legacy contexts the legacy driver restores into (and the seed maker
// saves from): seed 1234, 32 cells, no progress dots.
llama_v3_context_params legacy_v3_context_params();
llama_v2_context_params legacy_v2_context_params();

// The shipped tiny model (a real SentencePiece vocabulary).
std::string tiny_model_path();

// A host request as the request driver reads it: this header (zero-padded
// when the input is shorter), then zero-separated texts: the prompt, the
// grammar and up to 16 stop strings.
struct host_request_header {
    int32_t seed, max_context_length, max_new_tokens;
    float   temperature;
    int32_t top_k;
    float   top_a, top_p, min_p, typical_p, tail_free_z, repetition_penalty;
    int32_t repetition_range, mirostat;
    float   mirostat_eta, mirostat_tau;
    int32_t sampler_order[7];
    int32_t sampler_count;
    uint8_t allow_eos_token, stream, keep_grammar_state, pad;
};

// The load settings of both host drivers: one thread, a 64-token context.
load_model_inputs host_load_inputs(const char* model_path, bool use_mmap);

} // namespace hostlm_fuzz
