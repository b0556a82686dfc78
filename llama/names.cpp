// The runtime's name tables: architecture names, metadata key patterns,
// per-architecture tensor-name patterns and RoPE scaling names, with the key
// and tensor-name formatters and the printf-into-string helper they use.
#include "names.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <vector>

// Prints in two passes: the first has no buffer and only measures, the second writes into a buffer
// of exactly that length plus the terminator, so long results are not cut off. For example,
// format("blk.%d", 12) measures 6, allocates 7 and returns the 6 characters "blk.12". The
// arguments must match the conversions in fmt, because a variadic call does not convert them to
// the expected type.
std::string format(const char* fmt, ...) {
    va_list ap;
    va_list ap2;
    va_start(ap, fmt);
    // The first vsnprintf uses up ap, so the second pass needs its own copy, taken before ap is
    // read.
    va_copy(ap2, ap);
    const int size = vsnprintf(nullptr, 0, fmt, ap);
    // A negative size means vsnprintf could not format the text. The upper bound keeps size + 1
    // below from overflowing an int.
    GGML_ASSERT(size >= 0 && size < INT_MAX);
    std::vector<char> buf(size + 1);
    const int size2 = vsnprintf(buf.data(), size + 1, fmt, ap2);
    GGML_ASSERT(size2 == size);
    // Both lists need their own va_end before the function returns, the copied one as well as the
    // started one.
    va_end(ap2);
    va_end(ap);
    // The explicit length leaves the terminator out and keeps a zero byte that a %c may have
    // printed inside the text.
    return std::string(buf.data(), size);
}

// Read in both directions: by key for the prefix of metadata keys, and by a scan over the values
// when a name comes from a file. The names must therefore stay distinct, or the scan would return
// the first match. LLM_ARCH_UNKNOWN has no entry, and the lookups below turn that miss into
// "unknown" or an empty prefix.
const std::map<llm_arch, const char*> LLM_ARCH_NAMES = {
    {LLM_ARCH_LLAMA,     "llama"},
    {LLM_ARCH_FALCON,    "falcon"},
    {LLM_ARCH_BAICHUAN,  "baichuan"},
    {LLM_ARCH_GPT2,      "gpt2"},
    {LLM_ARCH_GPTJ,      "gptj"},
    {LLM_ARCH_GPTNEOX,   "gptneox"},
    {LLM_ARCH_MPT,       "mpt"},
    {LLM_ARCH_STARCODER, "starcoder"},
    {LLM_ARCH_PERSIMMON, "persimmon"},
    {LLM_ARCH_REFACT,    "refact"},
    {LLM_ARCH_BLOOM,     "bloom"},
};

// LLM_KV passes these strings to format() as the format itself, with the architecture name as the
// one argument. An entry may thus hold at most one %s, and a literal percent sign would have to be
// doubled. The strings must match the keys stored in GGUF files letter for letter, which is why
// "seperator" keeps its spelling. A key without an entry makes the lookup throw std::out_of_range.
const std::map<llm_kv, const char*> LLM_KV_NAMES = {
    {LLM_KV_GENERAL_ARCHITECTURE,                 "general.architecture"},
    {LLM_KV_GENERAL_QUANTIZATION_VERSION,         "general.quantization_version"},
    {LLM_KV_GENERAL_ALIGNMENT,                    "general.alignment"},
    {LLM_KV_GENERAL_NAME,                         "general.name"},
    {LLM_KV_GENERAL_AUTHOR,                       "general.author"},
    {LLM_KV_GENERAL_URL,                          "general.url"},
    {LLM_KV_GENERAL_DESCRIPTION,                  "general.description"},
    {LLM_KV_GENERAL_LICENSE,                      "general.license"},
    {LLM_KV_GENERAL_SOURCE_URL,                   "general.source.url"},
    {LLM_KV_GENERAL_SOURCE_HUGGINGFACE_REPOSITORY, "general.source.huggingface.repository"},

    {LLM_KV_CONTEXT_LENGTH,          "%s.context_length"},
    {LLM_KV_EMBEDDING_LENGTH,        "%s.embedding_length"},
    {LLM_KV_BLOCK_COUNT,             "%s.block_count"},
    {LLM_KV_FEED_FORWARD_LENGTH,     "%s.feed_forward_length"},
    {LLM_KV_USE_PARALLEL_RESIDUAL,   "%s.use_parallel_residual"},
    {LLM_KV_TENSOR_DATA_LAYOUT,      "%s.tensor_data_layout"},

    {LLM_KV_ATTENTION_HEAD_COUNT,             "%s.attention.head_count"},
    {LLM_KV_ATTENTION_HEAD_COUNT_KV,          "%s.attention.head_count_kv"},
    {LLM_KV_ATTENTION_MAX_ALIBI_BIAS,         "%s.attention.max_alibi_bias"},
    {LLM_KV_ATTENTION_CLAMP_KQV,              "%s.attention.clamp_kqv"},
    {LLM_KV_ATTENTION_LAYER_NORM_EPSILON,     "%s.attention.layer_norm_epsilon"},
    {LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, "%s.attention.layer_norm_rms_epsilon"},

    {LLM_KV_ROPE_DIMENSION_COUNT,                 "%s.rope.dimension_count"},
    {LLM_KV_ROPE_FREQ_BASE,                       "%s.rope.freq_base"},
    {LLM_KV_ROPE_SCALE_LINEAR,                    "%s.rope.scale_linear"},
    {LLM_KV_ROPE_SCALING_TYPE,                    "%s.rope.scaling.type"},
    {LLM_KV_ROPE_SCALING_FACTOR,                  "%s.rope.scaling.factor"},
    {LLM_KV_ROPE_SCALING_ORIGINAL_CONTEXT_LENGTH, "%s.rope.scaling.original_context_length"},
    {LLM_KV_ROPE_SCALING_FINETUNED,               "%s.rope.scaling.finetuned"},

    {LLM_KV_TOKENIZER_GGML_MODEL,              "tokenizer.ggml.model"},
    {LLM_KV_TOKENIZER_GGML_TOKENS,             "tokenizer.ggml.tokens"},
    {LLM_KV_TOKENIZER_GGML_TOKEN_TYPE,         "tokenizer.ggml.token_type"},
    {LLM_KV_TOKENIZER_GGML_SCORES,             "tokenizer.ggml.scores"},
    {LLM_KV_TOKENIZER_GGML_MERGES,             "tokenizer.ggml.merges"},
    {LLM_KV_TOKENIZER_GGML_BOS_TOKEN_ID,       "tokenizer.ggml.bos_token_id"},
    {LLM_KV_TOKENIZER_GGML_EOS_TOKEN_ID,       "tokenizer.ggml.eos_token_id"},
    {LLM_KV_TOKENIZER_GGML_UNKNOWN_TOKEN_ID,   "tokenizer.ggml.unknown_token_id"},
    {LLM_KV_TOKENIZER_GGML_SEPERATOR_TOKEN_ID, "tokenizer.ggml.seperator_token_id"},
    {LLM_KV_TOKENIZER_GGML_PADDING_TOKEN_ID,   "tokenizer.ggml.padding_token_id"},
    {LLM_KV_TOKENIZER_HUGGINGFACE_JSON,        "tokenizer.huggingface.json"},
    {LLM_KV_TOKENIZER_RWKV_WORLD,              "tokenizer.rwkv.world"},
};

// A kind has the same pattern in every architecture that has it.
const std::map<llm_arch, std::map<llm_tensor, std::string>> LLM_TENSOR_NAMES = {
    {LLM_ARCH_LLAMA, {
        {LLM_TENSOR_TOKEN_EMBD,    "token_embd"},
        {LLM_TENSOR_OUTPUT_NORM,   "output_norm"},
        {LLM_TENSOR_OUTPUT,        "output"},
        {LLM_TENSOR_ROPE_FREQS,    "rope_freqs"},
        {LLM_TENSOR_ATTN_NORM,     "blk.%d.attn_norm"},
        {LLM_TENSOR_ATTN_Q,        "blk.%d.attn_q"},
        {LLM_TENSOR_ATTN_K,        "blk.%d.attn_k"},
        {LLM_TENSOR_ATTN_V,        "blk.%d.attn_v"},
        {LLM_TENSOR_ATTN_OUTPUT,   "blk.%d.attn_output"},
        {LLM_TENSOR_ATTN_ROT_EMBD, "blk.%d.attn_rot_embd"},
        {LLM_TENSOR_FFN_NORM,      "blk.%d.ffn_norm"},
        {LLM_TENSOR_FFN_GATE,      "blk.%d.ffn_gate"},
        {LLM_TENSOR_FFN_DOWN,      "blk.%d.ffn_down"},
        {LLM_TENSOR_FFN_UP,        "blk.%d.ffn_up"},
    }},
    {LLM_ARCH_BAICHUAN, {
        {LLM_TENSOR_TOKEN_EMBD,    "token_embd"},
        {LLM_TENSOR_OUTPUT_NORM,   "output_norm"},
        {LLM_TENSOR_OUTPUT,        "output"},
        {LLM_TENSOR_ROPE_FREQS,    "rope_freqs"},
        {LLM_TENSOR_ATTN_NORM,     "blk.%d.attn_norm"},
        {LLM_TENSOR_ATTN_Q,        "blk.%d.attn_q"},
        {LLM_TENSOR_ATTN_K,        "blk.%d.attn_k"},
        {LLM_TENSOR_ATTN_V,        "blk.%d.attn_v"},
        {LLM_TENSOR_ATTN_OUTPUT,   "blk.%d.attn_output"},
        {LLM_TENSOR_ATTN_ROT_EMBD, "blk.%d.attn_rot_embd"},
        {LLM_TENSOR_FFN_NORM,      "blk.%d.ffn_norm"},
        {LLM_TENSOR_FFN_GATE,      "blk.%d.ffn_gate"},
        {LLM_TENSOR_FFN_DOWN,      "blk.%d.ffn_down"},
        {LLM_TENSOR_FFN_UP,        "blk.%d.ffn_up"},
    }},
    {LLM_ARCH_FALCON, {
        {LLM_TENSOR_TOKEN_EMBD,  "token_embd"},
        {LLM_TENSOR_OUTPUT_NORM, "output_norm"},
        {LLM_TENSOR_OUTPUT,      "output"},
        {LLM_TENSOR_ATTN_NORM,   "blk.%d.attn_norm"},
        {LLM_TENSOR_ATTN_NORM_2, "blk.%d.attn_norm_2"},
        {LLM_TENSOR_ATTN_QKV,    "blk.%d.attn_qkv"},
        {LLM_TENSOR_ATTN_OUTPUT, "blk.%d.attn_output"},
        {LLM_TENSOR_FFN_DOWN,    "blk.%d.ffn_down"},
        {LLM_TENSOR_FFN_UP,      "blk.%d.ffn_up"},
    }},
    {LLM_ARCH_GPT2, {
        {LLM_TENSOR_TOKEN_EMBD, "token_embd"},
    }},
    {LLM_ARCH_GPTJ, {
        {LLM_TENSOR_TOKEN_EMBD, "token_embd"},
    }},
    {LLM_ARCH_GPTNEOX, {
        {LLM_TENSOR_TOKEN_EMBD,  "token_embd"},
        {LLM_TENSOR_OUTPUT_NORM, "output_norm"},
        {LLM_TENSOR_OUTPUT,      "output"},
        {LLM_TENSOR_ATTN_NORM,   "blk.%d.attn_norm"},
        {LLM_TENSOR_ATTN_QKV,    "blk.%d.attn_qkv"},
        {LLM_TENSOR_ATTN_OUTPUT, "blk.%d.attn_output"},
        {LLM_TENSOR_FFN_NORM,    "blk.%d.ffn_norm"},
        {LLM_TENSOR_FFN_DOWN,    "blk.%d.ffn_down"},
        {LLM_TENSOR_FFN_UP,      "blk.%d.ffn_up"},
    }},
    {LLM_ARCH_MPT, {
        {LLM_TENSOR_TOKEN_EMBD,  "token_embd"},
        {LLM_TENSOR_OUTPUT_NORM, "output_norm"},
        {LLM_TENSOR_OUTPUT,      "output"},
        {LLM_TENSOR_ATTN_NORM,   "blk.%d.attn_norm"},
        {LLM_TENSOR_FFN_NORM,    "blk.%d.ffn_norm"},
        {LLM_TENSOR_ATTN_QKV,    "blk.%d.attn_qkv"},
        {LLM_TENSOR_ATTN_OUTPUT, "blk.%d.attn_output"},
        {LLM_TENSOR_FFN_DOWN,    "blk.%d.ffn_down"},
        {LLM_TENSOR_FFN_UP,      "blk.%d.ffn_up"},
    }},
    {LLM_ARCH_STARCODER, {
        {LLM_TENSOR_TOKEN_EMBD,    "token_embd"},
        {LLM_TENSOR_POSITION_EMBD, "position_embd"},
        {LLM_TENSOR_OUTPUT_NORM,   "output_norm"},
        {LLM_TENSOR_OUTPUT,        "output"},
        {LLM_TENSOR_ATTN_NORM,     "blk.%d.attn_norm"},
        {LLM_TENSOR_ATTN_QKV,      "blk.%d.attn_qkv"},
        {LLM_TENSOR_ATTN_OUTPUT,   "blk.%d.attn_output"},
        {LLM_TENSOR_FFN_NORM,      "blk.%d.ffn_norm"},
        {LLM_TENSOR_FFN_UP,        "blk.%d.ffn_up"},
        {LLM_TENSOR_FFN_DOWN,      "blk.%d.ffn_down"},
    }},
    {LLM_ARCH_PERSIMMON, {
        {LLM_TENSOR_TOKEN_EMBD,    "token_embd"},
        {LLM_TENSOR_OUTPUT_NORM,   "output_norm"},
        {LLM_TENSOR_OUTPUT,        "output"},
        {LLM_TENSOR_ATTN_NORM,     "blk.%d.attn_norm"},
        {LLM_TENSOR_ATTN_QKV,      "blk.%d.attn_qkv"},
        {LLM_TENSOR_ATTN_OUTPUT,   "blk.%d.attn_output"},
        {LLM_TENSOR_FFN_NORM,      "blk.%d.ffn_norm"},
        {LLM_TENSOR_FFN_DOWN,      "blk.%d.ffn_down"},
        {LLM_TENSOR_FFN_UP,        "blk.%d.ffn_up"},
        {LLM_TENSOR_ATTN_Q_NORM,   "blk.%d.attn_q_norm"},
        {LLM_TENSOR_ATTN_K_NORM,   "blk.%d.attn_k_norm"},
        {LLM_TENSOR_ATTN_ROT_EMBD, "blk.%d.attn_rot_embd"},
    }},
    {LLM_ARCH_REFACT, {
        {LLM_TENSOR_TOKEN_EMBD,  "token_embd"},
        {LLM_TENSOR_OUTPUT_NORM, "output_norm"},
        {LLM_TENSOR_OUTPUT,      "output"},
        {LLM_TENSOR_ATTN_NORM,   "blk.%d.attn_norm"},
        {LLM_TENSOR_ATTN_Q,      "blk.%d.attn_q"},
        {LLM_TENSOR_ATTN_K,      "blk.%d.attn_k"},
        {LLM_TENSOR_ATTN_V,      "blk.%d.attn_v"},
        {LLM_TENSOR_ATTN_OUTPUT, "blk.%d.attn_output"},
        {LLM_TENSOR_FFN_NORM,    "blk.%d.ffn_norm"},
        {LLM_TENSOR_FFN_GATE,    "blk.%d.ffn_gate"},
        {LLM_TENSOR_FFN_DOWN,    "blk.%d.ffn_down"},
        {LLM_TENSOR_FFN_UP,      "blk.%d.ffn_up"},
    }},
    {LLM_ARCH_BLOOM, {
        {LLM_TENSOR_TOKEN_EMBD,      "token_embd"},
        {LLM_TENSOR_TOKEN_EMBD_NORM, "token_embd_norm"},
        {LLM_TENSOR_OUTPUT_NORM,     "output_norm"},
        {LLM_TENSOR_OUTPUT,          "output"},
        {LLM_TENSOR_ATTN_NORM,       "blk.%d.attn_norm"},
        {LLM_TENSOR_ATTN_QKV,        "blk.%d.attn_qkv"},
        {LLM_TENSOR_ATTN_OUTPUT,     "blk.%d.attn_output"},
        {LLM_TENSOR_FFN_NORM,        "blk.%d.ffn_norm"},
        {LLM_TENSOR_FFN_UP,          "blk.%d.ffn_up"},
        {LLM_TENSOR_FFN_DOWN,        "blk.%d.ffn_down"},
    }},
    {LLM_ARCH_UNKNOWN, {
        {LLM_TENSOR_TOKEN_EMBD, "token_embd"},
    }},
};

// LLAMA_ROPE_SCALING_UNSPECIFIED is left out because it is the answer for a name that is not
// found. llama_hparams keeps the training type in a signed 3-bit field, which holds -4 to 3, so
// the value of a new type has to fit that range too.
const std::map<int8_t, const char*> LLAMA_ROPE_SCALING_TYPES = {
    {LLAMA_ROPE_SCALING_NONE,   "none"},
    {LLAMA_ROPE_SCALING_LINEAR, "linear"},
    {LLAMA_ROPE_SCALING_YARN,   "yarn"},
};

// Reverse lookup by a linear scan over the small name table. The match is exact and
// case-sensitive: "llama" gives LLM_ARCH_LLAMA, while "Llama" or an empty name gives
// LLM_ARCH_UNKNOWN.
llm_arch llm_arch_from_name(const std::string& name) {
    for (const auto& kv : LLM_ARCH_NAMES) {
        // With a std::string on the left this compares characters; two plain char pointers would
        // compare addresses.
        if (name == kv.second) return kv.first;
    }
    // An unmatched name is reported as a value and not as an exception, so the caller decides
    // whether it is an error.
    return LLM_ARCH_UNKNOWN;
}

// The opposite of llm_arch_from_name, but not a full round trip: an architecture without an entry
// becomes "unknown", a text that the table does not hold and that therefore maps back to
// LLM_ARCH_UNKNOWN.
std::string llm_arch_to_name(llm_arch arch) {
    const auto it = LLM_ARCH_NAMES.find(arch);
    // find() is used because operator[] cannot insert into a const map and at() would throw for an
    // architecture without a name.
    return it == LLM_ARCH_NAMES.end() ? "unknown" : it->second;
}

// Same exact, case-sensitive scan as for architectures, over the scaling names: "yarn" gives
// LLAMA_ROPE_SCALING_YARN.
int8_t llama_rope_scaling_type_from_name(const std::string& name) {
    for (const auto& kv : LLAMA_ROPE_SCALING_TYPES) {
        if (name == kv.second) return kv.first;
    }
    // Reached for any text outside the table, so a caller that wants to reject bad names has to
    // test for this value.
    return LLAMA_ROPE_SCALING_UNSPECIFIED;
}

// Builds the metadata key for the architecture held in this object. For LLM_ARCH_FALCON,
// LLM_KV_BLOCK_COUNT becomes "falcon.block_count", while LLM_KV_GENERAL_NAME stays "general.name".
std::string LLM_KV::operator()(llm_kv kv) const {
    const auto it = LLM_ARCH_NAMES.find(arch);
    // The architecture name is passed for fixed keys too, since printf functions ignore surplus
    // arguments. Without a known architecture the prefix is empty and a pattern key starts with
    // the dot, as in ".block_count".
    return format(LLM_KV_NAMES.at(kv), it == LLM_ARCH_NAMES.end() ? "" : it->second);
}

// Name of a tensor that exists once per model: LLM_TENSOR_TOKEN_EMBD with suffix "weight" gives
// "token_embd.weight". The pattern is not formatted here, so for a blk.%d kind the result would
// still contain the %d; such kinds need the overload with a block number.
std::string LLM_TN::operator()(llm_tensor tensor, const std::string& suffix) const {
    // Both at() calls throw std::out_of_range, the first for an architecture without a table, the
    // second for a tensor kind that the architecture does not list, such as LLM_TENSOR_OUTPUT
    // under LLM_ARCH_GPT2.
    return LLM_TENSOR_NAMES.at(arch).at(tensor) + "." + suffix;
}

// Name of a tensor in block bid: for LLM_ARCH_LLAMA, LLM_TENSOR_ATTN_Q with suffix "weight" and
// bid 3 gives "blk.3.attn_q.weight". It throws like the overload above when the architecture or
// the kind has no entry.
std::string LLM_TN::operator()(llm_tensor tensor, const std::string& suffix, int bid) const {
    // The suffix is appended after formatting, so a percent sign in it is plain text. A pattern
    // without %d ignores bid.
    return format(LLM_TENSOR_NAMES.at(arch).at(tensor).c_str(), bid) + "." + suffix;
}
