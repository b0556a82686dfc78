// The runtime's name tables (architectures, metadata keys, tensor names,
// RoPE scaling types) with their formatters, and the byte-to-text table.
#pragma once

#include "llama-impl.h"

#include <map>
#include <vector>

// ---------------------------------------------------------------------------
// Name tables: architectures, metadata keys, tensor names, RoPE scaling

enum llm_arch {
    LLM_ARCH_LLAMA,
    LLM_ARCH_FALCON,
    LLM_ARCH_BAICHUAN,
    LLM_ARCH_GPT2,
    LLM_ARCH_GPTJ,
    LLM_ARCH_GPTNEOX,
    LLM_ARCH_MPT,
    LLM_ARCH_STARCODER,
    LLM_ARCH_PERSIMMON,
    LLM_ARCH_REFACT,
    LLM_ARCH_BLOOM,
    LLM_ARCH_UNKNOWN,
};

enum llm_kv {
    LLM_KV_GENERAL_ARCHITECTURE,
    LLM_KV_GENERAL_QUANTIZATION_VERSION,
    LLM_KV_GENERAL_ALIGNMENT,
    LLM_KV_GENERAL_NAME,
    LLM_KV_GENERAL_AUTHOR,
    LLM_KV_GENERAL_URL,
    LLM_KV_GENERAL_DESCRIPTION,
    LLM_KV_GENERAL_LICENSE,
    LLM_KV_GENERAL_SOURCE_URL,
    LLM_KV_GENERAL_SOURCE_HUGGINGFACE_REPOSITORY,

    LLM_KV_CONTEXT_LENGTH,
    LLM_KV_EMBEDDING_LENGTH,
    LLM_KV_BLOCK_COUNT,
    LLM_KV_FEED_FORWARD_LENGTH,
    LLM_KV_USE_PARALLEL_RESIDUAL,
    LLM_KV_TENSOR_DATA_LAYOUT,

    LLM_KV_ATTENTION_HEAD_COUNT,
    LLM_KV_ATTENTION_HEAD_COUNT_KV,
    LLM_KV_ATTENTION_MAX_ALIBI_BIAS,
    LLM_KV_ATTENTION_CLAMP_KQV,
    LLM_KV_ATTENTION_LAYER_NORM_EPSILON,
    LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON,

    LLM_KV_ROPE_DIMENSION_COUNT,
    LLM_KV_ROPE_FREQ_BASE,
    LLM_KV_ROPE_SCALE_LINEAR,
    LLM_KV_ROPE_SCALING_TYPE,
    LLM_KV_ROPE_SCALING_FACTOR,
    LLM_KV_ROPE_SCALING_ORIGINAL_CONTEXT_LENGTH,
    LLM_KV_ROPE_SCALING_FINETUNED,

    LLM_KV_TOKENIZER_GGML_MODEL,
    LLM_KV_TOKENIZER_GGML_TOKENS,
    LLM_KV_TOKENIZER_GGML_TOKEN_TYPE,
    LLM_KV_TOKENIZER_GGML_SCORES,
    LLM_KV_TOKENIZER_GGML_MERGES,
    LLM_KV_TOKENIZER_GGML_BOS_TOKEN_ID,
    LLM_KV_TOKENIZER_GGML_EOS_TOKEN_ID,
    LLM_KV_TOKENIZER_GGML_UNKNOWN_TOKEN_ID,
    LLM_KV_TOKENIZER_GGML_SEPERATOR_TOKEN_ID,
    LLM_KV_TOKENIZER_GGML_PADDING_TOKEN_ID,
    LLM_KV_TOKENIZER_HUGGINGFACE_JSON,
    LLM_KV_TOKENIZER_RWKV_WORLD,
};

enum llm_tensor {
    LLM_TENSOR_TOKEN_EMBD,
    LLM_TENSOR_TOKEN_EMBD_NORM,
    LLM_TENSOR_POSITION_EMBD,
    LLM_TENSOR_OUTPUT,
    LLM_TENSOR_OUTPUT_NORM,
    LLM_TENSOR_ROPE_FREQS,
    LLM_TENSOR_ATTN_Q,
    LLM_TENSOR_ATTN_K,
    LLM_TENSOR_ATTN_V,
    LLM_TENSOR_ATTN_QKV,
    LLM_TENSOR_ATTN_OUTPUT,
    LLM_TENSOR_ATTN_NORM,
    LLM_TENSOR_ATTN_NORM_2,
    LLM_TENSOR_ATTN_ROT_EMBD,
    LLM_TENSOR_FFN_GATE,
    LLM_TENSOR_FFN_DOWN,
    LLM_TENSOR_FFN_UP,
    LLM_TENSOR_FFN_NORM,
    LLM_TENSOR_ATTN_Q_NORM,
    LLM_TENSOR_ATTN_K_NORM,
};

// Filled before main and only read afterwards. LLM_ARCH_UNKNOWN has no name;
// every architecture, LLM_ARCH_UNKNOWN included, has a tensor-name map.
extern const std::map<llm_arch, const char*> LLM_ARCH_NAMES;
extern const std::map<llm_kv, const char*> LLM_KV_NAMES;
extern const std::map<llm_arch, std::map<llm_tensor, std::string>> LLM_TENSOR_NAMES;
extern const std::map<int8_t, const char*> LLAMA_ROPE_SCALING_TYPES;

// The first architecture whose name equals the text exactly; else UNKNOWN.
llm_arch llm_arch_from_name(const std::string& name);
// "unknown" for an architecture without a name.
std::string llm_arch_to_name(llm_arch arch);

// The scaling type of a name, or LLAMA_ROPE_SCALING_UNSPECIFIED.
int8_t llama_rope_scaling_type_from_name(const std::string& name);

// Key text for one architecture: "%s" in a pattern is the architecture name
// (empty for LLM_ARCH_UNKNOWN).
struct LLM_KV {
    explicit LLM_KV(llm_arch arch) : arch(arch) {}
    llm_arch arch;
    std::string operator()(llm_kv kv) const;
};

// Tensor name for one architecture: pattern, ".", suffix. Throws
// std::out_of_range ("map::at") for a kind the architecture lacks.
struct LLM_TN {
    explicit LLM_TN(llm_arch arch) : arch(arch) {}
    llm_arch arch;
    std::string operator()(llm_tensor tensor, const std::string& suffix) const;
    std::string operator()(llm_tensor tensor, const std::string& suffix, int bid) const;
};

// Byte to text under the GPT-2 byte-to-Unicode rule (256 entries, UTF-8),
// for the RWKV vocabulary reader.
extern LLAMA_API const std::vector<std::string> special;
