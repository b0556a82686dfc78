// What the files of the v3 runtime share: the file generations and their
// records (hyper-parameters, vocabulary, tensor index), the file and model
// loaders, the model with its size classes and memory tables, and the
// context with its KV cache. Loader failures are std::runtime_error; the
// exported functions catch them.
#pragma once

#include "llama-util.h"

#include "llama/grammar.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// The tensor library's assertions written in this runtime name it.
#undef GGML_SOURCE
#define GGML_SOURCE "otherarch/llama_v3"

// ---------------------------------------------------------------------------
// The file format

enum llama_v3_file_version {
    LLAMA_V3_FILE_VERSION_GGML,
    LLAMA_V3_FILE_VERSION_GGMF_V1, // added version field and scores in vocab
    LLAMA_V3_FILE_VERSION_GGJT_V1, // added padding
    LLAMA_V3_FILE_VERSION_GGJT_V2, // changed quantization format
    LLAMA_V3_FILE_VERSION_GGJT_V3, // changed Q4 and Q8 quantization format
};

// What model loading prints for a generation; "unknown" past the last.
const char* llama_v3_file_version_name(llama_v3_file_version version);
// The name of a header's ftype word, which may hold any value: only one the
// enumeration names becomes a llama_v3_ftype.
const char* llama_v3_ftype_word_name(uint32_t ftype);

// Session files compare this record byte for byte: its layout is a format.
struct llama_v3_hparams {
    uint32_t n_vocab   = 32000;
    uint32_t n_ctx     = 512; // set by model loading, not read
    uint32_t n_embd    = 4096;
    uint32_t n_mult    = 256;
    uint32_t n_head    = 32;
    uint32_t n_head_kv = 32; // n_head / n_gqa, set by model loading
    uint32_t n_layer   = 32;
    uint32_t n_rot     = 64;

    // set by model loading, not read
    float ffn_mult        = 1.0f;
    float rms_norm_eps    = 5e-6f;
    float rope_freq_base  = 10000.0f;
    float rope_freq_scale = 1.0f;

    uint32_t ftype = LLAMA_V3_FTYPE_MOSTLY_F16; // the header's word, a llama_v3_ftype when known
};

static_assert(sizeof(llama_v3_hparams) == 52, "llama_v3_hparams is compared raw by session files");
static_assert(offsetof(llama_v3_hparams, ffn_mult) == 32, "layout");
static_assert(offsetof(llama_v3_hparams, ftype) == 48, "layout");

struct llama_v3_vocab {
    using id    = int32_t;
    using token = std::string;

    struct token_score {
        token text;
        float score;
    };

    std::unordered_map<token, id> token_to_id;
    std::vector<token_score>      id_to_token;
};

// One tensor record of the file as found: where its data lies and, once the
// model asks for it, the tensor made for it.
struct llama_v3_load_tensor {
    std::string           name;
    enum ggml_type        type = GGML_TYPE_F32;
    std::vector<uint32_t> ne;
    size_t                file_off = 0;
    size_t                size     = 0;
    struct ggml_tensor*   ggml_tensor = nullptr;
    uint8_t*              data        = nullptr;
};

struct llama_v3_load_tensors_map {
    // in file order; a name found twice keeps its later record in the map
    std::vector<llama_v3_load_tensor>       tensors;
    std::unordered_map<std::string, size_t> name_to_idx;
};

// Reads the header, hyper-parameters, vocabulary and tensor index of one
// file. Every count, length and offset is checked against the bytes left,
// so a cut or hostile file fails here with a message.
struct llama_v3_file_loader {
    llama_v3_file         file;
    llama_v3_file_version file_version = LLAMA_V3_FILE_VERSION_GGML;
    llama_v3_hparams      hparams;
    llama_v3_vocab        vocab;

    llama_v3_file_loader(const char* fname, llama_v3_load_tensors_map& tensors_map);

    void read_magic();
    void read_hparams();
    void read_vocab();
    void read_tensor_metadata(llama_v3_load_tensors_map& tensors_map) const;
};

// Creates the model's tensors from the index on request, checking their
// shapes, then places their data: mapped or read, on the CPU or the GPU.
struct llama_v3_model_loader {
    std::unique_ptr<llama_v3_file_loader> file_loader;
    llama_v3_load_tensors_map             tensors_map;
    bool                                  use_mmap;
    size_t                                num_ggml_tensors_created = 0;
    ggml_context*                         ggml_ctx = nullptr; // set before get_tensor
    std::unique_ptr<llama_v3_mmap>        mapping;

    llama_v3_model_loader(const std::string& fname, bool use_mmap);

    // The tensor context's arena (records, and data unless mapped) and the
    // bytes that will come from the mapping.
    void calc_sizes(size_t* ctx_size_p, size_t* mmapped_size_p) const;

    ggml_tensor* get_tensor(const std::string& name, const std::vector<uint32_t>& ne,
                            enum ggml_backend_type backend);
    // Throws unless every record got a tensor.
    void done_getting_tensors() const;

    void load_all_data(llama_v3_progress_callback progress_callback, void* progress_callback_user_data,
                       llama_v3_mlock* lmlock);
    // Points lt.data into the mapping, or reads the record into lt.data.
    void load_data_for(llama_v3_load_tensor& lt) const;

private:
    ggml_tensor* get_tensor_for(llama_v3_load_tensor& lt, enum ggml_backend_type backend);
};

// ---------------------------------------------------------------------------
// The model

enum e_model3 {
    LLAMA_V3_MODEL_UNKNOWN,
    LLAMA_V3_MODEL_3B,
    LLAMA_V3_MODEL_7B,
    LLAMA_V3_MODEL_13B,
    LLAMA_V3_MODEL_30B,
    LLAMA_V3_MODEL_34B,
    LLAMA_V3_MODEL_65B,
    LLAMA_V3_MODEL_70B,
};

// "3B" ... "70B"; NULL for LLAMA_V3_MODEL_UNKNOWN, which loading refuses.
const char* llama_v3_model_type_name(e_model3 type);

// Host buffer sizes by size class (n_ctx: the context length); the tables
// throw std::out_of_range for a class they lack.
size_t llama_v3_mem_req_scratch0(e_model3 type, size_t n_ctx);
size_t llama_v3_mem_req_scratch1(e_model3 type);
size_t llama_v3_mem_req_eval(e_model3 type);
size_t llama_v3_vram_req_scratch_base(e_model3 type);
size_t llama_v3_vram_req_scratch_per_context(e_model3 type);

struct llama_v3_layer {
    ggml_tensor* attention_norm = nullptr;

    ggml_tensor* wq = nullptr;
    ggml_tensor* wk = nullptr;
    ggml_tensor* wv = nullptr;
    ggml_tensor* wo = nullptr;

    ggml_tensor* ffn_norm = nullptr;

    ggml_tensor* w1 = nullptr;
    ggml_tensor* w2 = nullptr;
    ggml_tensor* w3 = nullptr;
};

struct llama_v3_model {
    e_model3         type = LLAMA_V3_MODEL_UNKNOWN;
    llama_v3_hparams hparams;

    ggml_tensor* tok_embeddings = nullptr;
    ggml_tensor* norm           = nullptr;
    ggml_tensor* output         = nullptr;

    std::vector<llama_v3_layer> layers;

    // The GPU layer count in force: as asked, or 0 without a usable GPU.
    int n_gpu_layers = 0;

    // The weight context over buf: tensor records, and the weights
    // themselves unless they stay in the mapped file.
    ggml_context*        ctx = nullptr;
    llama_v3_host_buffer buf;

    std::unique_ptr<llama_v3_mmap> mapping;

    // Released before the memory they lock.
    llama_v3_mlock mlock_buf;
    llama_v3_mlock mlock_mmap;

    std::vector<std::pair<std::string, ggml_tensor*>> tensors_by_name;

    int64_t t_load_us  = 0;
    int64_t t_start_us = 0;

    llama_v3_vocab vocab;

    llama_v3_model() = default;
    // The weight context and GPU data first, then the members in reverse.
    ~llama_v3_model();
    llama_v3_model(const llama_v3_model&) = delete;
    llama_v3_model& operator=(const llama_v3_model&) = delete;
};

// Fills model and vocab from the file; throws with a message on failure.
void llama_v3_model_load_internal(const std::string& fname, llama_v3_model& model,
                                  llama_v3_vocab& vocab, int n_ctx, int n_batch, int n_gqa,
                                  float rms_norm_eps, int n_gpu_layers, int main_gpu,
                                  const float* tensor_split, bool mul_mat_q, float rope_freq_base,
                                  float rope_freq_scale, bool low_vram, enum ggml_type memory_type,
                                  bool use_mmap, bool use_mlock, bool vocab_only,
                                  llama_v3_progress_callback progress_callback,
                                  void* progress_callback_user_data);

// Applies a "ggla" adapter to the model's weights; 0, or 1 after logging
// why. Throws what the base model's loader and the allocations throw.
int llama_v3_apply_lora_from_file_internal(llama_v3_model& model, const char* path_lora,
                                           const char* path_base_model, int n_threads);

// ---------------------------------------------------------------------------
// The context

#define LLAMA_V3_MAX_SCRATCH_BUFFERS 16

struct llama_v3_kv_cache {
    ggml_tensor* k = nullptr;
    ggml_tensor* v = nullptr;

    ggml_context* ctx = nullptr;

    llama_v3_host_buffer buf;

    int n = 0; // positions filled

    ~llama_v3_kv_cache();
};

// Makes the cache of n_ctx positions for every layer; false after logging.
bool kv_cache_init(const llama_v3_hparams& hparams, llama_v3_kv_cache& cache, enum ggml_type wtype,
                   int n_ctx, int n_gpu_layers);

struct llama_v3_context {
    explicit llama_v3_context(llama_v3_model& model)
        : model(model), t_load_us(model.t_load_us), t_start_us(model.t_start_us) {}
    ~llama_v3_context();

    std::mt19937 rng;

    bool has_evaluated_once = false;

    int64_t t_sample_us = 0;
    int64_t t_eval_us   = 0;
    int64_t t_p_eval_us = 0;

    int32_t n_sample = 0; // tokens sampled
    int32_t n_eval   = 0; // single-token evaluations
    int32_t n_p_eval = 0; // tokens of multi-token (prompt) evaluations

    llama_v3_model& model;

    bool model_owner = false;

    int64_t t_load_us;
    int64_t t_start_us;

    llama_v3_kv_cache kv_self;

    size_t mem_per_token = 0;

    std::vector<float> logits;
    bool               logits_all = false;

    std::vector<float> embedding;

    std::vector<uint8_t> work_buffer;

    llama_v3_host_buffer buf_compute;
    llama_v3_host_buffer buf_scratch[LLAMA_V3_MAX_SCRATCH_BUFFERS];

    int    buf_last = 0;
    size_t buf_max_size[LLAMA_V3_MAX_SCRATCH_BUFFERS] = {0};

    // Scratch buffer i (or none for -1) for the tensors created next in ctx.
    void use_buf(ggml_context* ctx, int i);
};

// The evaluation behind both exported forms: exactly one of tokens and embd.
// false (with a message) for arguments it cannot take.
bool llama_v3_eval_internal(llama_v3_context& lctx, const llama_v3_token* tokens, const float* embd,
                            int n_tokens, int n_past, int n_threads, const char* cgraph_fname);

// Bytes one evaluation's graph takes of the compute buffer (graph record,
// tensor records, inputs) and of each scratch buffer (its largest fill), for
// n_tokens at n_past given as token ids (with_tokens) or embeddings. The
// buffers are sized once, from n_batch, and a batch that needs more is
// refused.
struct llama_v3_eval_bytes {
    uint64_t compute  = 0;
    uint64_t scratch0 = 0;
    uint64_t scratch1 = 0;
};
llama_v3_eval_bytes llama_v3_eval_need(const llama_v3_model& model, int n_tokens, int n_past,
                                       bool with_tokens);

// The tokenizer behind the exported forms; text is not empty.
void llama_v3_tokenize_text(const llama_v3_vocab& vocab, const std::string& text,
                            std::vector<llama_v3_token>& output);

// ---------------------------------------------------------------------------
// Grammar

// The current runtime's grammar engine over the grammar's own copy of the
// rules (the element types are the same values).
struct llama_v3_grammar {
    llama_grammar engine;
};
