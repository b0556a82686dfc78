// What the files of the v2 runtime share: the file generations and their
// records (hyper-parameters, vocabulary, tensor shards), the file and
// multi-part model loaders, the model with its size classes, and the
// context with its KV cache. Format errors are thrown as message strings,
// file errors as std::runtime_error; the exported functions catch both.
#pragma once

#include "llama_v2-util.h"
#include "llama_v2.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

enum llama_v2_file_version {
    LLAMA_V2_FILE_VERSION_GGML,
    LLAMA_V2_FILE_VERSION_GGMF_V1, // added version field and scores in vocab
    LLAMA_V2_FILE_VERSION_GGJT_V1, // added padding
    LLAMA_V2_FILE_VERSION_GGJT_V2, // changed quantization format
    LLAMA_V2_FILE_VERSION_GGJT_V3, // changed Q4 and Q8 quantization format
};

struct llama_v2_hparams {
    uint32_t n_vocab = 32000;
    uint32_t n_ctx   = 512; // set by model loading, not read
    uint32_t n_embd  = 4096;
    uint32_t n_mult  = 256;
    uint32_t n_head  = 32;
    uint32_t n_layer = 32;
    uint32_t n_rot   = 64;
    uint32_t ftype   = 1; // a llama_v2_ftype; mostly F16

    bool operator!=(const llama_v2_hparams& other) const;
};

struct llama_v2_vocab {
    using id    = int32_t;
    using token = std::string;

    struct token_score {
        token text;
        float score = 0.0f;
    };

    std::unordered_map<token, id> token_to_id;
    std::vector<token_score>      id_to_token;
};

// One tensor record as found in one part file.
struct llama_v2_load_tensor_shard {
    std::vector<uint32_t> ne;
    size_t                size     = 0;
    enum ggml_v2_type     type     = GGML_V2_TYPE_F32;
    size_t                file_idx = 0;
    size_t                file_off = 0;
};

enum llama_v2_split_type {
    LLAMA_V2_SPLIT_NONE,
    LLAMA_V2_SPLIT_BY_COLUMNS,
    LLAMA_V2_SPLIT_BY_ROWS,
};

// One tensor of the model, joined from its shards in part order.
struct llama_v2_load_tensor {
    std::vector<llama_v2_load_tensor_shard> shards;

    std::string              name;
    enum ggml_v2_type        type       = GGML_V2_TYPE_F32;
    llama_v2_split_type      split_type = LLAMA_V2_SPLIT_NONE;
    std::vector<uint32_t>    ne;
    size_t                   size           = 0;
    struct ggml_v2_tensor*   ggml_v2_tensor = nullptr;
    uint8_t*                 data           = nullptr;

    explicit llama_v2_load_tensor(const std::string& name) : name(name) {}

    // Type, split, shape and size from the shards; throws on a mismatch.
    void calc_all();

private:
    void calc_type();
    void calc_split_type();
    void calc_ne();
};

struct llama_v2_load_tensors_map {
    // in first-seen order
    std::vector<llama_v2_load_tensor>       tensors;
    std::unordered_map<std::string, size_t> name_to_idx;
};

// Reads the header, hyper-parameters, vocabulary and tensor records of one
// part file. Lengths and counts are checked against the bytes left, so a
// cut or hostile file fails here with a message.
struct llama_v2_file_loader {
    llama_v2_file         file;
    llama_v2_file_version file_version = LLAMA_V2_FILE_VERSION_GGML;
    llama_v2_hparams      hparams;
    llama_v2_vocab        vocab;

    llama_v2_file_loader(const char* fname, size_t file_idx, llama_v2_load_tensors_map& tensors_map);

    void read_magic();
    void read_hparams();
    void read_vocab();
    void read_tensor_metadata(size_t file_idx, llama_v2_load_tensors_map& tensors_map) const;
};

// Reads a model of one or more part files (m.bin, m.bin.1, ...), creates
// its tensors on request after checking their shapes, then places their
// data: mapped from part 0 or read and joined.
struct llama_v2_model_loader {
    std::vector<std::unique_ptr<llama_v2_file_loader>> file_loaders;
    llama_v2_load_tensors_map                          tensors_map;
    bool                                               use_mmap;
    size_t                                             num_ggml_v2_tensors_created = 0;
    struct ggml_v2_context*                            ggml_ctx = nullptr; // set before get_tensor
    std::unique_ptr<llama_v2_mmap>                     mapping;

    llama_v2_model_loader(const std::string& fname_base, bool use_mmap, bool vocab_only);

    struct ggml_v2_tensor* get_tensor(const std::string& name, const std::vector<uint32_t>& ne);

    void load_all_data(llama_v2_progress_callback progress_callback, void* progress_callback_user_data,
                       llama_v2_mlock* lmlock);
    void load_data_for(llama_v2_load_tensor& lt) const;
    // Throws unless the data of every shard lies inside its part file.
    void check_data_bounds() const;

private:
    uint32_t guess_n_parts() const;
};

// ---------------------------------------------------------------------------
// The model

enum e_model2 {
    LLAMA_V2_MODEL_UNKNOWN,
    LLAMA_V2_MODEL_7B,
    LLAMA_V2_MODEL_13B,
    LLAMA_V2_MODEL_30B,
    LLAMA_V2_MODEL_65B,
};

// "UNKNOWN", "7B" ... "65B".
const char* llama_v2_model_type_name(e_model2 type);
// What model loading prints for a generation and a weight format.
const char* llama_v2_file_version_name(llama_v2_file_version version);
// The header's ftype word stays a number: a file may hold any value.
const char* llama_v2_ftype_name(uint32_t ftype);

// Host buffer sizes by size class; the unknown class is sized as 7B. The
// tables throw std::out_of_range for a class they lack.
size_t llama_v2_mem_req_scratch0(e_model2 type);
size_t llama_v2_mem_req_scratch1(e_model2 type);
size_t llama_v2_mem_req_eval(e_model2 type);
size_t llama_v2_mem_req_kv_self(e_model2 type); // per state with an F16 cache

// The feed-forward width of the legacy files.
uint32_t llama_v2_n_ff(const llama_v2_hparams& hparams);

// The most layers whose evaluation graph fits the library's node list.
size_t llama_v2_max_layers();

struct llama_v2_layer {
    struct ggml_v2_tensor* attention_norm = nullptr;

    struct ggml_v2_tensor* wq = nullptr;
    struct ggml_v2_tensor* wk = nullptr;
    struct ggml_v2_tensor* wv = nullptr;
    struct ggml_v2_tensor* wo = nullptr;

    struct ggml_v2_tensor* ffn_norm = nullptr;

    struct ggml_v2_tensor* w1 = nullptr;
    struct ggml_v2_tensor* w2 = nullptr;
    struct ggml_v2_tensor* w3 = nullptr;
};

struct llama_v2_kv_cache {
    struct ggml_v2_tensor* k = nullptr;
    struct ggml_v2_tensor* v = nullptr;

    struct ggml_v2_context* ctx = nullptr;

    llama_v2_host_buffer buf;

    int n = 0; // positions filled

    llama_v2_kv_cache() = default;
    ~llama_v2_kv_cache() {
        if (ctx) ggml_v2_free(ctx);
    }
    llama_v2_kv_cache(const llama_v2_kv_cache&) = delete;
    llama_v2_kv_cache& operator=(const llama_v2_kv_cache&) = delete;
};

struct llama_v2_model {
    e_model2         type = LLAMA_V2_MODEL_UNKNOWN;
    llama_v2_hparams hparams;

    struct ggml_v2_tensor* tok_embeddings = nullptr;
    struct ggml_v2_tensor* norm           = nullptr;
    struct ggml_v2_tensor* output         = nullptr;

    std::vector<llama_v2_layer> layers;

    // The weight context over buf: tensor records, and the weights
    // themselves unless they stay in the mapped file.
    struct ggml_v2_context* ctx = nullptr;

    llama_v2_kv_cache kv_self;

    llama_v2_host_buffer buf;

    std::unique_ptr<llama_v2_mmap> mapping;

    // Released before the memory they lock.
    llama_v2_mlock mlock_buf;
    llama_v2_mlock mlock_mmap;

    std::vector<std::pair<std::string, struct ggml_v2_tensor*>> tensors_by_name;

    llama_v2_model() = default;
    // The weight context first, then the members in reverse.
    ~llama_v2_model() {
        if (ctx) ggml_v2_free(ctx);
    }
    llama_v2_model(const llama_v2_model&) = delete;
    llama_v2_model& operator=(const llama_v2_model&) = delete;
};

// ---------------------------------------------------------------------------
// The context

#define LLAMA_V2_MAX_SCRATCH_BUFFERS 16

struct llama_v2_context {
    std::mt19937 rng;

    int64_t t_load_us  = 0;
    int64_t t_start_us = 0;
    bool    has_evaluated_once = false;

    int64_t t_sample_us = 0;
    int64_t t_eval_us   = 0;
    int64_t t_p_eval_us = 0;

    int32_t n_sample = 0; // tokens sampled
    int32_t n_eval   = 0; // single-token evaluations
    int32_t n_p_eval = 0; // tokens of multi-token (prompt) evaluations

    llama_v2_model model;
    llama_v2_vocab vocab;

    std::vector<float> logits;
    bool               logits_all = false;

    std::vector<float> embedding;

    llama_v2_host_buffer buf_compute;
    llama_v2_host_buffer buf_scratch[LLAMA_V2_MAX_SCRATCH_BUFFERS];

    int buf_last = 0;

    // Scratch buffer i (or none for -1) for the tensors created next in ctx.
    void use_buf(struct ggml_v2_context* ctx, int i);
};

// Fills lctx's model, vocabulary and load time from the file; throws with a
// message (a string or an exception) on failure.
void llama_v2_model_load_internal(const std::string& fname, llama_v2_context& lctx, int n_ctx,
                                  int n_gpu_layers, enum ggml_v2_type memory_type, bool use_mmap,
                                  bool use_mlock, bool vocab_only, llama_v2_progress_callback progress_callback,
                                  void* progress_callback_user_data);

// Applies a "ggla" adapter to the context's weights; 0, or 1 after printing
// why. Throws what the base model's loader and the allocations throw.
int llama_v2_apply_lora_from_file_internal(llama_v2_context* ctx, const char* path_lora,
                                           const char* path_base_model, int n_threads);

// One dot on standard error per percent point reached; ctx is an unsigned
// counter of the points printed so far.
void llama_v2_default_progress_callback(float progress, void* ctx);

// The evaluation behind llama_v2_eval; false (with a message) for arguments
// it cannot take.
bool llama_v2_eval_internal(llama_v2_context& lctx, const llama_v2_token* tokens, int n_tokens, int n_past,
                            int n_threads);

// ---------------------------------------------------------------------------
// Tokenizers

// The merge tokenizer; a piece outside the vocabulary becomes one id per
// byte, the byte's value plus 3, whatever the vocabulary holds there.
struct llama_v2_tokenizer {
    explicit llama_v2_tokenizer(const llama_v2_vocab& vocab) : vocab(vocab) {}
    void tokenize(const std::string& text, std::vector<llama_v2_vocab::id>& output) const;

private:
    const llama_v2_vocab& vocab;
};

// The longest-match tokenizer of "ggml" files: entries of up to 18 bytes
// cover the text, longer ones preferred by the sum of squared lengths;
// scores are ignored. A gap prints "failed to tokenize string!" and keeps
// the ids after it.
std::vector<llama_v2_vocab::id> legacy_llama_v2_tokenize(const llama_v2_vocab& vocab, const std::string& text,
                                                         bool add_bos);
