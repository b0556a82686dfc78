// Legacy model files for tests: the GPT-family container (GPT-J, GPT-2,
// GPT-NeoX and MPT of every generation), RWKV files, legacy LLaMA files
// ("ggml", "ggmf", "ggjt", multi-part) with the conversion of a LLaMA GGUF
// model, and "ggla" LoRA adapters. Weights are seeded as in the GGUF writer;
// the edits break a file on purpose. Formats are named by their FileFormat
// codes (host/hostlm.h), which the host's detection gives for such files.
#pragma once

#include "model-writer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mkmodel {

// The tensor library whose block layouts a file's quantized data follow;
// F32 and F16 data are the same in all of them.
enum class Blocks {
    Current,      // the current library: ggml_quantize_chunk
    V2,           // legacy v2, old nibble order
    V2Unshuffled, // legacy v2, new nibble order
    V1,           // legacy v1
};

// Sets values of one tensor before it is encoded.
struct SetValues {
    std::string tensor;
    float       value = 0.0f; // e.g. NAN or 0
    int64_t     row   = -1;   // -1: every value; else that row (ne0 values, as stored)
};

// Edits that break a file on purpose, applied in this order. Tensor edits
// work on the stored extents and the family's names; word edits and the cut
// work on the finished bytes (of the first part of a multi-part model).
struct LegacyEdits {
    std::vector<TensorSpec>  reshape_tensors; // same name, new type and extents, fresh seeded data
    std::vector<std::string> omit_tensors;
    std::vector<TensorSpec>  add_tensors;     // appended with seeded data
    std::vector<std::pair<std::string, uint32_t>> type_codes; // a record's type word alone
    std::vector<SetValues>   set_values;
    std::vector<std::pair<uint32_t, uint32_t>> set_words; // {32-bit word index from the file start, value}
    int64_t cut_at = -1;                                  // >= 0: the file ends after this many bytes
};

// ---------------------------------------------------------------------------
// GPT-J (100-104), GPT-2 (200-203), GPT-NeoX (400-406) and MPT (500)

// Generation by code: 100, 101, 200 legacy v1; 102, 201, 400-402 legacy v2
// (old nibble order); 103, 202, 403, 404 legacy v2 unshuffled; 104, 203, 405,
// 406, 500 current. The header's ftype is 1000 x (0, 1, 2 for those last
// three) + the weight code; v1 files carry the weight code alone.
struct GptSpec {
    int format = 104;

    // 0: a count detection gives the family for (GPT-J 50400, GPT-2 50257),
    // NeoX 50304 and MPT 50432, which detection leaves to other families.
    uint32_t                 n_vocab = 0;
    std::vector<std::string> vocab;   // token texts; empty: gpt_vocab_texts(n_vocab)
    uint32_t n_ctx   = 64;            // MPT: max_seq_len
    uint32_t n_embd  = 32;
    uint32_t n_head  = 4;
    uint32_t n_layer = 2;
    uint32_t n_rot   = 0;             // GPT-J, NeoX; 0: the head size
    int32_t  par_res = -1;            // NeoX 403-406; -1: 1 for 403 and 405, 0 for 404 and 406
    float    alibi_bias_max = 8.0f;   // MPT
    float    clip_qkv       = 0.0f;   // MPT

    // Matrices; vectors are F32. Format 200 holds F16 matrices whatever this
    // says (its loader knows no other). 100 stores the four attention
    // matrices and the first feed-forward matrix transposed, 200 its fused
    // attention, attention output and first feed-forward matrices.
    enum ggml_type wtype = GGML_TYPE_F32;
    int64_t        ftype = -1; // the header word; -1: as above
    bool           lm_head = true; // GPT-2 201-203: write "model/lm_head" (else wte serves)
    uint32_t       seed    = 1;

    int64_t     vocab_entries = -1; // entries (and the count word of a counted block); -1: n_vocab
    LegacyEdits edits;
};

// The tensors of spec in file order, extents as stored, edits applied.
std::vector<TensorSpec> gpt_tensors(const GptSpec& spec);
void write_gpt_model(const GptSpec& spec, const std::string& path);

// ---------------------------------------------------------------------------
// RWKV (300: file version 100, 301: version 101)

struct RwkvSpec {
    int      format  = 301;
    uint32_t n_vocab = 50257;
    uint32_t n_embed = 32;
    uint32_t n_layer = 2;
    uint32_t n_ffn   = 0; // 0: 4 n_embed

    // Matrices; vectors are F32, and emb and head stay F32 or F16 (F16 when
    // the rest is quantized), as the RWKV quantizer leaves them.
    enum ggml_type wtype     = GGML_TYPE_F32;
    int64_t        data_type = -1; // the header word; -1: wtype's RWKV index
    uint32_t       seed      = 1;
    LegacyEdits    edits;
};

std::vector<TensorSpec> rwkv_tensors(const RwkvSpec& spec);
void write_rwkv_model(const RwkvSpec& spec, const std::string& path);

// ---------------------------------------------------------------------------
// Legacy LLaMA: 1 "ggml", 2 "ggmf" v1, 3 "ggjt" v1, 4 "ggjt" v2, 5 "ggjt" v3

enum class LegacyVocab {
    Synthetic, // the GGUF writer's SentencePiece-style vocabulary of n_vocab pieces
    Llama2,    // LLaMA-2's 32,000 pieces, cut or padded with "<pad_N>"
};

struct LlamaFileSpec {
    int format = 5;

    // Non-empty: hyper-parameters, vocabulary and weights (F32 or F16) come
    // from this GGUF file of the llama architecture; n_mult must give its
    // n_ff. Its KV heads are kept (the v3 loader's n_gqa reads them) or, with
    // repeat_kv_heads, each repeated for its query heads.
    std::string from_gguf;
    bool        repeat_kv_heads = false;

    LegacyVocab vocab     = LegacyVocab::Synthetic;
    uint32_t    n_vocab   = 0;  // 0: 320 (synthetic) or 32000 (LLaMA-2)
    std::vector<std::string> tokens; // texts as stored, in place of `vocab` when given
    std::vector<float>       scores; // with tokens; empty: 0
    uint32_t    n_embd    = 64;
    uint32_t    n_mult    = 4;  // n_ff = 8 n_embd / 3 rounded up to a multiple of n_mult
    uint32_t    n_head    = 4;
    uint32_t    n_head_kv = 0;  // 0: n_head
    uint32_t    n_layer   = 2;
    uint32_t    n_rot     = 0;  // the header word; 0: the head size

    enum ggml_type wtype   = GGML_TYPE_F32; // matrices; vectors are F32
    int64_t        ftype   = -1;            // the header word; -1: from wtype
    uint32_t       n_parts = 1;             // > 1: path, path.1, ... split as the v2 loader joins them
    uint32_t       seed    = 1;

    int64_t     vocab_entries = -1; // entries written; -1: n_vocab
    LegacyEdits edits;
};

// n_ff of the legacy loaders: ((8 n_embd / 3) + n_mult - 1) / n_mult x n_mult.
uint32_t legacy_n_ff(uint32_t n_embd, uint32_t n_mult);

std::vector<TensorSpec> llama_file_tensors(const LlamaFileSpec& spec);
void write_llama_file(const LlamaFileSpec& spec, const std::string& path);

// ---------------------------------------------------------------------------
// "ggla" LoRA adapters

// One tensor record; the -1 fields follow the others.
struct LoraRecord {
    std::string          name;
    std::vector<int32_t> ne;
    std::vector<float>   data;
    int32_t ftype      = 0;        // 0 F32; 1 writes the data as F16
    int32_t n_dims     = -1;       // -1: ne.size()
    int32_t name_len   = -1;       // -1: name.size()
    size_t  data_bytes = SIZE_MAX; // SIZE_MAX: all of data; less cuts the file
};

struct LoraAdapter {
    uint32_t magic   = 0x67676c61; // "ggla"
    uint32_t version = 1;
    int32_t  r       = 4;
    int32_t  alpha   = 8;
    std::vector<LoraRecord> records;
    std::string tail; // bytes after the last record
};

// The seeded factors of weight `base` of extents [n0, n1] at rank r:
// "<base>.loraA" [r, n0] and "<base>.loraB" [r, n1].
std::vector<LoraRecord> seeded_lora_pair(const std::string& base, int32_t n0, int32_t n1, int32_t r,
                                         uint32_t seed);

void write_lora_adapter(const LoraAdapter& adapter, const std::string& path);

// ---------------------------------------------------------------------------

// The word edits and the cut of LegacyEdits, applied to any written file
// (an adapter or a vocabulary file, say).
void edit_file(const std::string& path, const std::vector<std::pair<uint32_t, uint32_t>>& set_words,
               int64_t cut_at = -1);

} // namespace mkmodel
