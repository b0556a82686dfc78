// What the host interface uses of the older model families: the legacy
// tensor libraries v1 and v2, the GPT-family models (GPT-J, GPT-2, GPT-NeoX,
// MPT) with their shared vocabulary, RWKV, and the legacy LLaMA runtimes v3
// and v2. Each runtime that implements one replaces its stand-in in
// otherarch/stand-in/.
#pragma once

#include "ggml_v1.h"
#include "ggml_v2.h"
#include "gpt/gpt-vocab.h"
#include "hostlm.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct ggml_context;

// The legacy tensor libraries are ggml_v1.h and ggml_v2.h (above).

// ---------------------------------------------------------------------------
// GPT-family models (their shared vocabulary and tokenizer: gpt/gpt-vocab.h)

// ---------------------------------------------------------------------------
// GPT-J (its records and interface)

#include "gpt/gptj/gptj.h"

// ---------------------------------------------------------------------------
// GPT-2 (its records and interface)

#include "gpt/gpt2/gpt2.h"

// ---------------------------------------------------------------------------
// GPT-NeoX (its records and interface)

#include "gpt/neox/neox.h"

// ---------------------------------------------------------------------------
// MPT (its record and interface)

#include "gpt/mpt/mpt.h"

// ---------------------------------------------------------------------------
// RWKV

// The current generation (file version 101) and its vocabulary readers.
#include "rwkv/rwkv-impl.h"

// The evaluation context of file version 100. Besides its own fields it
// carries the three buffers the host sets: input state (null = fresh
// state), output state and output logits.
struct rwkv_v2_context {
    float* state_in   = nullptr;
    float* state_out  = nullptr;
    float* logits_out = nullptr;
};

rwkv_v2_context* rwkv_v2_init_from_file(const char* model_file_path, uint32_t n_threads);
bool   rwkv_v2_eval(rwkv_v2_context* ctx, int32_t token, const float* state_in, float* state_out,
                    float* logits_out);
size_t rwkv_v2_get_state_buffer_element_count(const rwkv_v2_context* ctx);
size_t rwkv_v2_get_logits_buffer_element_count(const rwkv_v2_context* ctx);

// ---------------------------------------------------------------------------
// Legacy LLaMA runtime v3 (its records and interface)

#include "llama_v3/llama_v3.h"

// ---------------------------------------------------------------------------
// Legacy LLaMA runtime v2 (its records and interface)

#include "llama_v2/llama_v2.h"
