// Small GGUF model files of every architecture the runtime knows, for tests
// and fixtures: chosen hyper-parameters, seeded random weights, a synthetic
// vocabulary, and edits that break a file on purpose (keys and tensors
// omitted, added, retyped or reshaped). Written with the project's own
// GGUF writer; nothing is downloaded.
#pragma once

#include "ggml.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mkmodel {

enum class Vocab {
    Default, // by architecture: Spm for llama, baichuan and persimmon, else Bpe
    Spm,     // "llama": control tokens, 256 byte tokens, pieces with scores
    Bpe,     // "gpt2": 256 byte-level tokens, merges, "<|endoftext|>"
    None,    // no tokenizer keys at all
};

// A metadata value given as text. Scalars: the value ("12", "-1.5", "true",
// "text"). Arrays (type GGUF_TYPE_ARRAY): elements of elem_type joined by ','.
struct KeyValue {
    std::string    key;
    enum gguf_type type      = GGUF_TYPE_STRING;
    enum gguf_type elem_type = GGUF_TYPE_COUNT;
    std::string    value;
};

struct TensorSpec {
    std::string          name;
    enum ggml_type       type = GGML_TYPE_F32;
    std::vector<int64_t> shape; // ne0 first
};

struct ModelSpec {
    std::string arch = "llama";
    std::string name = "mkmodel";

    // Persimmon's q/k norms hold 64 values: its graph takes n_embd = 64 n_head
    // and n_head_kv = n_head only (other shapes make files its load refuses).
    uint32_t n_vocab   = 0; // 0: 320 tokens
    uint32_t n_ctx     = 128;
    uint32_t n_embd    = 64;
    uint32_t n_head    = 4;
    uint32_t n_head_kv = 0; // 0: key not written (= n_head)
    uint32_t n_layer   = 2;
    uint32_t n_ff      = 128;
    uint32_t n_rot     = 0; // 0: key not written (= n_embd / n_head)

    float norm_eps       = 1e-5f; // layer-norm architectures
    float norm_rms_eps   = 1e-5f; // RMS-norm architectures
    float rope_freq_base = 10000.0f;
    float max_alibi_bias = 8.0f;  // mpt
    float clamp_kqv      = 0.0f;  // mpt; 0: key not written

    enum ggml_type wtype     = GGML_TYPE_F32; // matrices; vectors are always F32
    int64_t        file_type = -1;            // -1: from wtype; -2: key not written
    uint32_t       seed      = 1;
    Vocab          vocab     = Vocab::Default;

    bool     falcon_attn_norm_2 = false; // falcon: the second attention norm pair
    uint32_t gguf_version       = 3;     // 2 or 3 (same layout); others for fixtures

    // Edits, applied in this order after the model is built.
    std::vector<std::pair<std::string, enum gguf_type>> retype_keys; // value converted
    std::vector<KeyValue>    set_keys;       // replaced in place or appended
    std::vector<std::string> omit_keys;
    std::vector<TensorSpec>  reshape_tensors; // same name, new type and shape
    std::vector<std::string> omit_tensors;
    std::vector<TensorSpec>  add_tensors;     // appended with random data
};

// The tensors of spec.arch in creation order, edits applied.
std::vector<TensorSpec> model_tensors(const ModelSpec& spec);

// The synthetic vocabulary spec asks for (empty for Vocab::None).
struct VocabData {
    std::string              model; // "llama" or "gpt2"
    std::vector<std::string> tokens;
    std::vector<float>       scores; // Spm only
    std::vector<int32_t>     types;
    std::vector<std::string> merges; // Bpe only
    int32_t bos = -1, eos = -1, unk = -1;
};
VocabData make_vocab(const ModelSpec& spec);

// Writes the model; throws std::runtime_error with a message on failure.
void write_model(const ModelSpec& spec, const std::string& path);

// Names used by the command line: "f32", "u32", "str", "arr", ...
bool parse_gguf_type(const std::string& name, enum gguf_type* type);
bool parse_ggml_type(const std::string& name, enum ggml_type* type);

} // namespace mkmodel
