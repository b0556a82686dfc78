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

// The evaluation contexts of file versions 101 and 100. Besides their own
// fields they carry the three buffers the host sets: input state (null =
// fresh state), output state and output logits.
struct rwkv_context {
    float* state_in   = nullptr;
    float* state_out  = nullptr;
    float* logits_out = nullptr;
};
struct rwkv_v2_context {
    float* state_in   = nullptr;
    float* state_out  = nullptr;
    float* logits_out = nullptr;
};

rwkv_context* rwkv_init_from_file(const char* model_file_path, uint32_t n_threads);
bool   rwkv_gpu_offload_layers(rwkv_context* ctx, uint32_t n_layers);
bool   rwkv_eval(rwkv_context* ctx, int n_threads, int32_t token, const float* state_in,
                 float* state_out, float* logits_out);
size_t rwkv_get_state_buffer_element_count(const rwkv_context* ctx);
size_t rwkv_get_logits_buffer_element_count(const rwkv_context* ctx);

rwkv_v2_context* rwkv_v2_init_from_file(const char* model_file_path, uint32_t n_threads);
bool   rwkv_v2_eval(rwkv_v2_context* ctx, int32_t token, const float* state_in, float* state_out,
                    float* logits_out);
size_t rwkv_v2_get_state_buffer_element_count(const rwkv_v2_context* ctx);
size_t rwkv_v2_get_logits_buffer_element_count(const rwkv_v2_context* ctx);

// One text per token id, read from the vocabulary files beside the host's
// executable_path.
HOSTLM_API extern std::vector<std::string> rwkv_vocab;
void read_rwkv_vocab();
void read_rwkv_world_vocab();

// ---------------------------------------------------------------------------
// Legacy LLaMA runtime v3 (its records and interface)

#include "llama_v3/llama_v3.h"

// ---------------------------------------------------------------------------
// Legacy LLaMA runtime v2

struct llama_v2_context;

struct llama_v2_context_params {
    int32_t  n_ctx        = 512;
    int32_t  n_gpu_layers = 0;
    uint32_t seed         = 0xFFFFFFFF;
    bool f16_kv     = true;
    bool logits_all = false;
    bool vocab_only = false;
    bool use_mmap   = true;
    bool use_mlock  = false;
    bool embedding  = false;
};

llama_v2_context_params llama_v2_context_default_params();
llama_v2_context* llama_v2_init_from_file(const char* path_model, llama_v2_context_params params);
int         llama_v2_apply_lora_from_file(llama_v2_context* ctx, const char* path_lora,
                                          const char* path_base_model, int n_threads);
int         llama_v2_n_vocab(const llama_v2_context* ctx);
int         llama_v2_eval(llama_v2_context* ctx, const int32_t* tokens, int n_tokens, int n_past,
                          int n_threads);
float*      llama_v2_get_logits(llama_v2_context* ctx);
// Null when the id is not below the vocabulary size.
const char* llama_v2_token_to_str(const llama_v2_context* ctx, int32_t token);
std::vector<int32_t> llama_v2_tokenize(llama_v2_context* ctx, const std::string& text,
                                       bool add_bos);
// The oldest tokenizer, used for format 1.
std::vector<int32_t> legacy_llama_v2_tokenize(llama_v2_context* ctx, const std::string& text,
                                              bool add_bos);
