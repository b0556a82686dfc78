// What the files of the LLaMA-family runtime share: text formatting, the
// logger, the name tables, model file access, the GGUF model loader, the
// hyper-parameter record and the model record. Failures inside the runtime
// are std::runtime_error (or std::out_of_range from a name table) carrying a
// message; the exported C functions catch them.
#pragma once

#include "llama.h"
#include "ggml.h"
#include "ggml-alloc.h"
#include "vocab.h"

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

// ---------------------------------------------------------------------------
// Formatting and logging

// printf into a new string, never cut.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Formats the message and hands it whole to the installed callback.
void llama_log(enum llama_log_level level, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
void llama_log_v(enum llama_log_level level, const char* fmt, va_list args);
void llama_log_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void llama_log_warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The callback installed at start and by llama_log_set(NULL, ...).
void llama_log_callback_default(enum llama_log_level level, const char* text, void* user_data);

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

// ---------------------------------------------------------------------------
// Model file access

// A file opened with a stdio mode, its size measured at open. Values read
// and written are in the machine's byte order.
struct llama_file {
    FILE*  stream = nullptr;
    size_t size   = 0;

    llama_file(const char* fname, const char* mode);
    ~llama_file();
    llama_file(const llama_file&) = delete;
    llama_file& operator=(const llama_file&) = delete;

    size_t get_position() const;
    void   set_position(size_t offset, int whence) const;

    void     read_raw(void* ptr, size_t len) const;
    uint32_t read_uint32() const;
    void     write_raw(const void* ptr, size_t len) const;
    void     write_uint32(uint32_t val) const;
};

// A read-only shared mapping of a whole file, with access advice.
struct llama_mmap {
    void*  addr = nullptr;
    size_t size = 0;

    // How a mapping is made for (prefetch, numa): the mmap flags and the
    // advice given over advice_len bytes (none when advice_len is 0).
    struct plan {
        int    flags;
        int    advice;
        size_t advice_len;
    };
    static plan plan_for(size_t file_size, size_t prefetch, bool numa);

    // prefetch: bytes from the start the kernel should read in now.
    llama_mmap(const llama_file* file, size_t prefetch, bool numa);
    ~llama_mmap();
    llama_mmap(const llama_mmap&) = delete;
    llama_mmap& operator=(const llama_mmap&) = delete;
};

// A growing locked region: whole pages from addr, grown on demand; after
// the first failure (reported once) it locks nothing more.
struct llama_mlock {
    void*  addr        = nullptr;
    size_t size        = 0;
    bool   lock_failed = false;

    llama_mlock() = default;
    ~llama_mlock();
    llama_mlock(const llama_mlock&) = delete;
    llama_mlock& operator=(const llama_mlock&) = delete;

    void attach(void* ptr);
    // Locks whole pages so that at least target_size bytes from addr are.
    void lock_up_to(size_t target_size);

    static size_t page_size();
};

// ---------------------------------------------------------------------------
// Model loader

// Reading a metadata key: absent and required -> "key not found in model",
// present with another type -> "key ... has wrong type". Returns the key's
// index, or -1 when it is absent and optional.
int read_key_id(const gguf_context* ctx, const std::string& key, enum gguf_type type,
                bool required);

// The same rule for a destination of type uint32_t (u32), float (f32), bool
// or std::string (str); false, with dst unchanged, when absent and optional.
template <typename T>
bool read_key(const gguf_context* ctx, const std::string& key, T& dst, bool required);

std::string llama_ftype_to_name(llama_ftype ftype);
const char* file_version_name(uint32_t version);

// The file type of a model whose file does not store one: the most common
// tensor type's, marked with LLAMA_FTYPE_GUESSED.
llama_ftype llama_ftype_guess(const int* type_counts /* GGML_TYPE_COUNT entries */);

// A GGUF model file: metadata and tensor descriptions read, no tensor data.
// Every tensor's data is known to lie inside the file.
struct llama_model_loader {
    int     n_kv       = 0;
    int     n_tensors  = 0;
    int     n_created  = 0;
    int64_t n_elements = 0;
    size_t  n_bytes    = 0;

    bool use_mmap = false;

    llama_file  file;
    llama_ftype ftype        = LLAMA_FTYPE_ALL_F32;
    uint32_t    file_version = 0;

    std::unique_ptr<llama_mmap> mapping;

    gguf_context* ctx_gguf = nullptr;
    ggml_context* ctx_meta = nullptr;

    llama_model_loader(const std::string& fname, bool use_mmap);
    ~llama_model_loader();
    llama_model_loader(const llama_model_loader&) = delete;
    llama_model_loader& operator=(const llama_model_loader&) = delete;

    // "general.architecture", or "" when absent.
    std::string get_arch_name() const;

    const char*  get_tensor_name(int i) const;
    ggml_tensor* get_tensor_meta(int i) const;
    // The data-less tensor of that name, or nullptr.
    ggml_tensor* find_tensor_meta(const char* name) const;
    // File position of the tensor's data.
    size_t file_offset(const char* name) const;

    // The model's tensor for the file tensor `name`, created in ctx with the
    // file's type and shape after the first ne.size() dimensions are checked
    // against ne, placed on `backend` and counted in n_created. GPU tensors
    // take no data space in ctx. Throws when the file lacks the tensor or its
    // shape differs.
    ggml_tensor* create_tensor(ggml_context* ctx, const std::string& name,
                               const std::vector<int64_t>& ne, enum ggml_backend_type backend);
    // Throws unless every file tensor was created.
    void done_getting_tensors() const;

    // Places the data of every file tensor held by ctx: mapped (lmlock then
    // grows over the CPU tensors as they are placed) or read, and GPU tensors
    // uploaded. The callback sees the share of bytes placed before each tensor.
    void load_all_data(ggml_context* ctx, llama_progress_callback progress_callback,
                       void* progress_callback_user_data, llama_mlock* lmlock);

private:
    void check_tensors(const std::string& fname);
    void read_ftype();
    void release();
};

// ---------------------------------------------------------------------------
// Hyper-parameters and the model record

// Model size classes, by name "?B", "1B", ... "70B".
enum e_model {
    MODEL_UNKNOWN,
    MODEL_1B,
    MODEL_3B,
    MODEL_7B,
    MODEL_8B,
    MODEL_13B,
    MODEL_15B,
    MODEL_30B,
    MODEL_34B,
    MODEL_40B,
    MODEL_65B,
    MODEL_70B,
};

const char* llama_model_type_to_name(e_model type);

// Session files store this record raw (68 bytes): its layout is a format.
// Zero it with `llama_hparams h = {};` or memset before use.
struct llama_hparams {
    bool     vocab_only;
    uint32_t n_vocab;
    uint32_t n_ctx_train;
    uint32_t n_embd;
    uint32_t n_head;
    uint32_t n_head_kv;
    uint32_t n_layer;
    uint32_t n_rot;
    uint32_t n_ff;

    float f_norm_eps;
    float f_norm_rms_eps;

    float    rope_freq_base_train;
    float    rope_freq_scale_train;
    uint32_t n_yarn_orig_ctx;
    int8_t   rope_scaling_type_train : 3; // enum llama_rope_scaling_type
    bool     rope_finetuned : 1;

    float f_clamp_kqv;
    float f_max_alibi_bias;
};

static_assert(sizeof(llama_hparams) == 68, "llama_hparams is stored raw in session files");
static_assert(offsetof(llama_hparams, n_vocab) == 4, "layout");
static_assert(offsetof(llama_hparams, n_ff) == 32, "layout");
static_assert(offsetof(llama_hparams, f_norm_eps) == 36, "layout");
static_assert(offsetof(llama_hparams, n_yarn_orig_ctx) == 52, "layout");
static_assert(offsetof(llama_hparams, f_clamp_kqv) == 60, "layout");
static_assert(offsetof(llama_hparams, f_max_alibi_bias) == 64, "layout");

// The record's 68 bytes with the padding and unused bits zero, as session
// files store it.
std::array<uint8_t, sizeof(llama_hparams)> llama_hparams_bytes(const llama_hparams& hparams);

// A block of host memory: pinned when the CUDA backend gives it, else from
// the general heap (fallback), and returned to where it came from.
struct llama_buffer {
    void*  data     = nullptr;
    size_t size     = 0;
    bool   fallback = false;

    llama_buffer() = default;
    ~llama_buffer() { release(); }
    llama_buffer(const llama_buffer&) = delete;
    llama_buffer& operator=(const llama_buffer&) = delete;

    // Replaces the block by n uninitialised bytes; false, with the buffer
    // empty, when neither source has them.
    bool resize(size_t n);
    void release();
};

// The weights of one layer, named after their file tensors blk.N.*.
struct llama_layer {
    ggml_tensor* attn_norm     = nullptr;
    ggml_tensor* attn_norm_b   = nullptr;
    ggml_tensor* attn_norm_2   = nullptr;
    ggml_tensor* attn_norm_2_b = nullptr;
    ggml_tensor* attn_q_norm   = nullptr;
    ggml_tensor* attn_q_norm_b = nullptr;
    ggml_tensor* attn_k_norm   = nullptr;
    ggml_tensor* attn_k_norm_b = nullptr;

    ggml_tensor* attn_q      = nullptr;
    ggml_tensor* attn_k      = nullptr;
    ggml_tensor* attn_v      = nullptr;
    ggml_tensor* attn_output = nullptr;
    ggml_tensor* attn_qkv    = nullptr;

    ggml_tensor* attn_output_b = nullptr;
    ggml_tensor* attn_qkv_b    = nullptr;

    ggml_tensor* ffn_norm   = nullptr;
    ggml_tensor* ffn_norm_b = nullptr;

    ggml_tensor* ffn_gate = nullptr;
    ggml_tensor* ffn_down = nullptr;
    ggml_tensor* ffn_up   = nullptr;

    ggml_tensor* ffn_down_b = nullptr;
    ggml_tensor* ffn_up_b   = nullptr;
};

struct llama_model {
    e_model     type  = MODEL_UNKNOWN;
    llm_arch    arch  = LLM_ARCH_UNKNOWN;
    llama_ftype ftype = LLAMA_FTYPE_ALL_F32;

    std::string name = "n/a";

    llama_hparams hparams = {};

    llama_vocab vocab;

    // Weights; a field the architecture does not create stays null.
    ggml_tensor* token_embd        = nullptr;
    ggml_tensor* position_embd     = nullptr;
    ggml_tensor* token_embd_norm   = nullptr;
    ggml_tensor* token_embd_norm_b = nullptr;
    ggml_tensor* output_norm       = nullptr;
    ggml_tensor* output_norm_b     = nullptr;
    ggml_tensor* output            = nullptr;

    std::vector<llama_layer> layers;

    // The GPU layer count in force: what the load asked for, or 0 when no
    // GPU is usable (contexts offload their cache by the same count).
    int n_gpu_layers = 0;

    // The weight context over buf: tensor records, and the weights themselves
    // unless they stay in the mapped file.
    ggml_context* ctx = nullptr;
    llama_buffer  buf;

    std::unique_ptr<llama_mmap> mapping;

    // Members are released in reverse order: the locks before the memory
    // they lock, the mapping before buf.
    llama_mlock buf_lock;
    llama_mlock mapping_lock;

    // Every weight tensor in file order.
    std::vector<std::pair<std::string, ggml_tensor*>> named_tensors;

    int64_t t_load_us  = 0; // load start to the end of tensor loading
    int64_t t_start_us = 0;

    llama_model() = default;
    // Frees the weight context and the GPU copies, then (as members) the
    // locks, the mapping and buf.
    ~llama_model();
    llama_model(const llama_model&) = delete;
    llama_model& operator=(const llama_model&) = delete;
};

// Sets model.arch from "general.architecture"; throws for an unknown one.
void llm_load_arch(const llama_model_loader& ml, llama_model& model);

// Fills model.hparams, name, type and ftype from the metadata; throws on a
// missing or mistyped key and on values no model can have.
void llm_load_hparams(const llama_model_loader& ml, llama_model& model);

// Offload function for tensors that stay in host memory.
void llama_no_offload(ggml_tensor* tensor);

// ---------------------------------------------------------------------------
// Tensor creation, GPU placement and the model load

// Where the weights of a model of n_layer layers go when n_gpu_layers are
// offloaded: the last n_gpu_layers layers on the GPU (matrices split by
// rows), and above n_layer the final norm whole on the main GPU and the
// output matrix split. The token embedding never leaves the host.
struct llm_gpu_split {
    int64_t n_layer;
    int64_t n_gpu_layers;

    bool layer_on_gpu(int64_t il) const { return il >= n_layer - n_gpu_layers; }
    bool non_repeating_on_gpu() const { return n_gpu_layers > n_layer; }

    enum ggml_backend_type norm() const {
        return non_repeating_on_gpu() ? GGML_BACKEND_GPU : GGML_BACKEND_CPU;
    }
    enum ggml_backend_type output() const {
        return non_repeating_on_gpu() ? GGML_BACKEND_GPU_SPLIT : GGML_BACKEND_CPU;
    }
    enum ggml_backend_type layer(int64_t il) const {
        return layer_on_gpu(il) ? GGML_BACKEND_GPU : GGML_BACKEND_CPU;
    }
    enum ggml_backend_type layer_matrix(int64_t il) const {
        return layer_on_gpu(il) ? GGML_BACKEND_GPU_SPLIT : GGML_BACKEND_CPU;
    }
};

// GPU devices the weights can go to: the CUDA backend's count (0 in a build
// without CUDA).
int llama_gpu_device_count();

// Creates the model's weight tensors in a new weight context, places them
// by the GPU layer count and loads their data. Throws on failure; the
// half-built model is then left for its destructor.
void llm_load_tensors(llama_model_loader& ml, llama_model& model, int n_gpu_layers, int main_gpu,
                      const float* tensor_split, bool use_mlock,
                      llama_progress_callback progress_callback,
                      void* progress_callback_user_data);

// The metadata summary of a load, at info level.
void llm_load_print_meta(const llama_model_loader& ml, const llama_model& model);

// The load steps after the record exists; false after logging the reason.
bool llama_model_load(const std::string& fname, llama_model& model,
                      const llama_model_params& params);

// The dots shown when the caller gives no progress callback; user_data
// points to an unsigned counter of the last whole percentage, starting at 0.
void llama_default_progress_callback(float progress, void* user_data);

// ---------------------------------------------------------------------------
// LoRA, state, sessions and quantization

// Applies the adapter file to the model's weights; 0 on success, 1 after
// logging why not. Throws only for the base model's loader failures.
int llama_apply_lora_from_file_internal(llama_model& model, const char* path_lora, float scale,
                                        const char* path_base_model, int n_threads);

// Where the state writer puts its bytes.
struct llama_data_context {
    virtual void   write(const void* src, size_t size) = 0;
    virtual size_t get_size_written() = 0;
    virtual ~llama_data_context() = default;
};

// Into a caller's buffer, which must be large enough (no bounds test).
struct llama_data_buffer_context : llama_data_context {
    uint8_t* cursor;
    size_t   n_written = 0;

    explicit llama_data_buffer_context(uint8_t* p) : cursor(p) {}
    void   write(const void* src, size_t size) override;
    size_t get_size_written() override { return n_written; }
};

// Into an open file; a failed write throws "write error: ...".
struct llama_data_file_context : llama_data_context {
    llama_file* file;
    size_t      n_written = 0;

    explicit llama_data_file_context(llama_file* f) : file(f) {}
    void   write(const void* src, size_t size) override;
    size_t get_size_written() override { return n_written; }
};

// Writes the context's state blob field by field.
void llama_copy_state_data_internal(llama_context* ctx, llama_data_context* data_ctx);

// Restores a blob of at most `size` bytes: the whole blob is checked
// against the context first, and nothing changes when it does not fit.
// Returns the bytes the blob takes, or 0 with the reason in *error. With
// check_only the blob is only checked. *max_size (when given) receives
// llama_get_state_size as the restore leaves it.
size_t llama_set_state_data_internal(llama_context* ctx, const uint8_t* src, size_t size,
                                     bool check_only, std::string* error, size_t* max_size);

// Counters of one quantizer run. The attention-value and ffn_down
// positions stand for layer indices in the mixture rules.
struct quantize_state {
    explicit quantize_state(const llama_model& model) : model(model) {}

    const llama_model& model;
    int n_attention_wv    = 0;
    int n_feed_forward_w2 = 0;
    int i_attention_wv    = 0;
    int i_feed_forward_w2 = 0;
    int n_k_quantized     = 0;
    int n_fallback        = 0;
};

// The tensor type the k-quant mixture gives a weight, for the file type and
// its base type new_type; advances the layer positions and counts. Throws
// std::out_of_range for an architecture without an output tensor name.
enum ggml_type get_k_quant_type(quantize_state& qs, enum ggml_type new_type,
                                const ggml_tensor* tensor, llama_ftype ftype);

// The quantizer run; throws on failure.
void llama_model_quantize_internal(const std::string& fname_inp, const std::string& fname_out,
                                   const llama_model_quantize_params* params);

// ---------------------------------------------------------------------------
// Start-up tables

// Offload kinds of graph nodes, by base name.
enum llm_offload_func_e {
    LLM_OFFLOAD_NONE  = 0,
    LLM_OFFLOAD_LAYER = 1, // per-layer tensor, offloaded with its layer
    LLM_OFFLOAD_KQ    = 2, // attention K*Q side
    LLM_OFFLOAD_V     = 3, // attention V side
    LLM_OFFLOAD_NR    = 4, // non-repeating tensors outside the layers
    LLM_OFFLOAD_EMB   = 5, // final norm output
    LLM_OFFLOAD_OUT   = 6, // output projection, kept in host memory
};

// A 256-way byte trie from base names to offload kinds: one array step per
// byte of a lookup, no hashing or allocation.
struct llm_offload_trie {
    struct node {
        std::unique_ptr<node> children[256];
        llm_offload_func_e    func = LLM_OFFLOAD_NONE;
    };

    llm_offload_trie();
    explicit llm_offload_trie(const std::vector<std::pair<std::string, llm_offload_func_e>>& map);

    void add(const char* name, llm_offload_func_e func);
    // The kind stored at the node the name ends in (LLM_OFFLOAD_NONE when no
    // stored name ends there), or nullptr when the walk leaves the trie.
    const llm_offload_func_e* find(const char* name) const;

    std::unique_ptr<node> root;
};

// The graph builders' base names with their kinds (59 pairs), and the trie
// built from them; both built before main and only read afterwards.
extern const std::vector<std::pair<std::string, llm_offload_func_e>> k_offload_map;
extern const llm_offload_trie k_offload_func_trie;

// Byte to text under the GPT-2 byte-to-Unicode rule (256 entries, UTF-8),
// for the RWKV vocabulary reader.
extern LLAMA_API const std::vector<std::string> special;

// ---------------------------------------------------------------------------
// Timings

// A context's timing counters (microseconds and counts). The context keeps
// them; the exported timing functions over a context wrap these helpers.
struct llama_timing_counters {
    int64_t t_start_us  = 0;
    int64_t t_load_us   = 0;
    int64_t t_sample_us = 0;
    int64_t t_p_eval_us = 0;
    int64_t t_eval_us   = 0;
    int32_t n_sample    = 0;
    int32_t n_p_eval    = 0;
    int32_t n_eval      = 0;
};

// The record of the counters now: milliseconds, counts raised to 1.
llama_timings llama_timings_of(const llama_timing_counters& counters);
// The report lines, at info level.
void llama_timings_print(const llama_timings& timings);
// Restarts the clock and clears the sample and eval counters; the load time stays.
void llama_timings_reset(llama_timing_counters& counters);
// The YAML block of the run dumps, from the raw counters.
void llama_timings_dump_yaml(FILE* stream, const llama_timing_counters& counters);

// ---------------------------------------------------------------------------
// Contexts, the KV cache and decoding

// A context's working settings, fixed at creation but for the thread counts.
struct llama_cparams {
    uint32_t n_ctx;           // cache size in cells (tokens)
    uint32_t n_batch;         // largest batch one decode accepts
    uint32_t n_threads;       // for batches of fewer than 32 tokens
    uint32_t n_threads_batch; // for batches of 32 tokens or more

    float rope_freq_base;
    float rope_freq_scale;

    uint32_t n_yarn_orig_ctx;
    float    yarn_ext_factor;
    float    yarn_attn_factor;
    float    yarn_beta_fast;
    float    yarn_beta_slow;

    bool mul_mat_q;
};

// One cache slot: the keys and values of the token at `pos` (-1: empty),
// shared by the sequences in seq_id. delta is the position shift applied
// since the last K shift, which rotates the slot's stored keys by it.
struct llama_kv_cell {
    llama_pos pos   = -1;
    llama_pos delta = 0;

    std::set<llama_seq_id> seq_id;

    bool has_seq_id(llama_seq_id id) const { return seq_id.find(id) != seq_id.end(); }
};

// The keys and values of every layer for n_ctx slots. k holds layer by
// layer n_ctx rows of n_embd_gqa values (a slot's keys contiguous); v holds
// layer by layer n_embd_gqa rows of n_ctx values (transposed).
struct llama_kv_cache {
    bool     has_shift = false; // some slot has a delta to apply
    uint32_t head      = 0;     // where the next free-slot search starts
    uint32_t size      = 0;     // slots
    uint32_t n         = 0;     // leading slots the current decode attends to

    std::vector<llama_kv_cell> cells;

    ggml_tensor* k = nullptr;
    ggml_tensor* v = nullptr;

    ggml_context* ctx = nullptr; // owns k and v, over buf
    llama_buffer  buf;

    llama_kv_cache() = default;
    ~llama_kv_cache();
    llama_kv_cache(const llama_kv_cache&) = delete;
    llama_kv_cache& operator=(const llama_kv_cache&) = delete;
};

// The evaluation state over one model, which it does not own.
struct llama_context {
    llama_context(const llama_model& model, uint32_t seed) : model(model), rng(seed) {}
    ~llama_context();
    llama_context(const llama_context&) = delete;
    llama_context& operator=(const llama_context&) = delete;

    llama_cparams      cparams = {};
    const llama_model& model; // outlives the context
    llama_kv_cache     kv_self;

    std::mt19937 rng; // the exported pickers draw from it

    bool has_evaluated_once = false;

    // t_sample_us and n_sample: samplers, pickers, grammar and beam search
    // (a beam search counts once); t_p_eval_us and n_p_eval: decodes of more
    // than one token; t_eval_us and n_eval: single-token decodes.
    llama_timing_counters timings;

    // Rows of n_vocab logits of the last decode: one, or one per batch entry
    // with logits_all or a batch that flags its entries.
    std::vector<float> logits;
    bool               logits_all = false;

    // Final-norm output of the last batch entry; empty unless asked for.
    std::vector<float> embedding;

    // Work area of every graph compute of the context.
    std::vector<uint8_t> work_buffer;

    llama_buffer buf_compute; // tensor records of the decode graphs
    llama_buffer buf_alloc;   // their intermediate tensors
    ggml_allocr* alloc = nullptr;
};

// The cache for n_ctx slots of keys and values of type wtype, zero-filled;
// the parts above the GPU layer count's thresholds go to the GPU. False,
// with the reason logged, when its memory cannot be had.
bool llama_kv_cache_init(const llama_hparams& hparams, llama_kv_cache& cache, ggml_type wtype,
                         uint32_t n_ctx, int n_gpu_layers);

// Claims n_tokens consecutive empty slots from head on (wrapping once) and
// stores the batch's positions and sequences in them; head is then the
// first of them. False when no window is free (head moved, no slot changed).
bool llama_kv_cache_find_slot(llama_kv_cache& cache, const llama_batch& batch);

// 1 + the highest used slot above slot 0, or 0 when there is none.
uint32_t llama_kv_cache_cell_max(const llama_kv_cache& cache);

// The sequence operations over the cache itself; p0 < 0 means 0 and p1 < 0
// the largest position.
void llama_kv_cache_seq_rm(llama_kv_cache& cache, llama_seq_id seq_id, llama_pos p0, llama_pos p1);
void llama_kv_cache_seq_cp(llama_kv_cache& cache, llama_seq_id seq_id_src,
                           llama_seq_id seq_id_dst, llama_pos p0, llama_pos p1);
void llama_kv_cache_seq_keep(llama_kv_cache& cache, llama_seq_id seq_id);
void llama_kv_cache_seq_shift(llama_kv_cache& cache, llama_seq_id seq_id, llama_pos p0,
                              llama_pos p1, llama_pos delta);
std::string llama_kv_cache_dump(const llama_kv_cache& cache);

// Plans and computes a graph on n_threads threads with its work area in
// work_buf, which is resized to the plan's size when it needs one.
void llama_graph_compute_helper(std::vector<uint8_t>& work_buf, ggml_cgraph* graph, int n_threads);

// Decodes one batch: 0 on success, 1 when the cache has no room, negative
// for a batch that cannot be decoded (logged).
int llama_decode_internal(llama_context& lctx, llama_batch batch);

// ---------------------------------------------------------------------------
// Graph assembly

// Called for every tensor a graph builder or block creates and wants named:
// the base name, and the layer index (-1 outside the layers).
using llm_tensor_callback = std::function<void(ggml_tensor* cur, const char* name, int il)>;

enum llm_norm_kind {
    LLM_NORM_KIND_LAYER = 0, // zero mean and unit variance, epsilon f_norm_eps
    LLM_NORM_KIND_RMS   = 1, // root mean square, epsilon f_norm_rms_eps
};

// Any value outside the list acts as SILU.
enum llm_ffn_activation : int {
    LLM_FFN_ACT_SILU     = 0,
    LLM_FFN_ACT_GELU     = 1,
    LLM_FFN_ACT_RELU     = 2,
    LLM_FFN_ACT_RELU_SQR = 3, // relu, then square
};

enum llm_ffn_gate_kind : int {
    LLM_FFN_GATE_SEQUENTIAL = 0, // the gate projection reads the up projection's output
    LLM_FFN_GATE_PARALLEL   = 1, // the gate reads the block input; its activation scales up
};

// The tensor library's RoPE mode is twice the kind.
enum llm_rope_kind {
    LLM_ROPE_KIND_NORMAL = 0, // adjacent pairs
    LLM_ROPE_KIND_NEOX   = 1, // halves
};

// The layer blocks. Each creates its nodes in ctx, hands the tensors it
// names to on_tensor with layer il, and returns its result unnamed. Tensor
// arguments documented as optional may be null.

// weight and bias optional.
ggml_tensor* llm_graph_norm(ggml_context* ctx, ggml_tensor* cur, const llama_hparams& hparams,
                            ggml_tensor* weight, ggml_tensor* bias, llm_norm_kind kind,
                            const llm_tensor_callback& on_tensor, int il);

// up_b, gate and down_b optional.
ggml_tensor* llm_graph_ffn(ggml_context* ctx, ggml_tensor* cur, ggml_tensor* up, ggml_tensor* up_b,
                           ggml_tensor* gate, ggml_tensor* down, ggml_tensor* down_b,
                           llm_ffn_activation activation, llm_ffn_gate_kind gate_kind,
                           const llm_tensor_callback& on_tensor, int il);

// Attention of q [n_embd_head, n_head, n_tokens] over the first n_kv slots
// of layer il, then the output projection (wo_b optional). No ALiBi unless
// max_alibi_bias > 0.
ggml_tensor* llm_graph_attention(ggml_context* ctx, const llama_hparams& hparams,
                                 const llama_kv_cache& kv, ggml_tensor* wo, ggml_tensor* wo_b,
                                 ggml_tensor* q, ggml_tensor* kq_scale, ggml_tensor* kq_mask,
                                 int64_t n_ctx, int32_t n_tokens, int32_t n_kv,
                                 float max_alibi_bias, const llm_tensor_callback& on_tensor,
                                 int il);

// Copies the batch's keys and values (n_embd_gqa x n_tokens each) into slots
// kv_head.. of layer il; run before the layer's attention.
void llm_graph_kv_store(ggml_context* ctx, const llama_hparams& hparams, const llama_kv_cache& kv,
                        ggml_cgraph* graph, ggml_tensor* k_cur, ggml_tensor* v_cur, int64_t n_ctx,
                        int32_t n_tokens, int32_t kv_head, const llm_tensor_callback& on_tensor,
                        int il);

// Rotates every cached key in place by its slot's delta ("K_shift").
void llm_graph_k_shift(ggml_context* ctx, const llama_hparams& hparams,
                       const llama_cparams& cparams, const llama_kv_cache& kv, ggml_cgraph* graph,
                       llm_rope_kind rope_kind, int64_t n_ctx, int n_rot, float freq_base,
                       float freq_scale, const llm_tensor_callback& on_tensor);

// The record one graph build runs on.
struct llm_build_context {
    const llama_model&    model;
    const llama_hparams&  hparams;
    const llama_cparams&  cparams;
    const llama_batch&    batch;
    const llama_kv_cache& kv_self;

    const int64_t n_embd;
    const int64_t n_layer;
    const int64_t n_ctx; // cache size in cells
    const int64_t n_head;
    const int64_t n_head_kv;
    const int64_t n_embd_head;
    const int64_t n_embd_gqa;

    const float freq_base;
    const float freq_scale;
    const float yarn_ext_factor;
    const float yarn_attn_factor;
    const float yarn_beta_fast;
    const float yarn_beta_slow;
    const float f_norm_eps;
    const float f_norm_rms_eps;

    const int32_t n_tokens;
    const int32_t n_kv;    // leading slots the attention reads
    const int32_t kv_head; // first slot the batch is stored in
    const int32_t n_yarn_orig_ctx;

    const bool do_k_shift; // the graph begins with the K shift

    const llm_tensor_callback& on_tensor;

    llama_buffer& buf_compute;
    ggml_context* graph_ctx = nullptr; // the build's tensor context: records, no data

    // worst_case: the measuring pass's graph (full attention width, stores
    // at the end of the cache, the K shift present).
    llm_build_context(llama_context& lctx, const llama_batch& batch,
                      const llm_tensor_callback& on_tensor, bool worst_case);

    bool init(); // false when no tensor context can be had
    void free();

    ggml_cgraph* build_llama();
    ggml_cgraph* build_baichuan();
    ggml_cgraph* build_refact();
    ggml_cgraph* build_falcon();
    ggml_cgraph* build_starcoder();
    ggml_cgraph* build_bloom();
    ggml_cgraph* build_mpt();
    ggml_cgraph* build_persimmon();

    // Shared by the builders: the input tensors and the output section.
    ggml_tensor* build_inp_embd();
    ggml_tensor* build_inp_pos();
    ggml_tensor* build_kq_scale();
    ggml_tensor* build_kq_mask();
    ggml_cgraph* build_output(ggml_cgraph* graph, ggml_tensor* cur, llm_norm_kind norm_kind);
};

// The builder of an architecture, or null for one without a graph.
using llm_graph_builder = ggml_cgraph* (llm_build_context::*)();
llm_graph_builder llm_graph_builder_for(llm_arch arch);

// Whether a graph tensor of this offload kind at layer il (-1 outside the
// layers) goes to the GPU, for a model of n_layer layers with n_gpu_layers
// offloaded; has_embedding: the context keeps the final-norm output. A kind
// outside LAYER..OUT fails the assertion "false".
bool llm_offload_to_gpu(llm_offload_func_e kind, int il, int n_layer, int n_gpu_layers,
                        bool has_embedding);

// Throws, saying why, for hyper-parameters no graph form takes: head counts
// that do not divide, an odd rotated head, a Baichuan layer count other than
// 32 (7B) or 40 (13B), a Baichuan 13B with grouped keys, a Persimmon shape
// its graph cannot take. The load runs it, so that such a file fails there.
void llama_graph_check_shape(const llama_model& model);
// The same, and an architecture without a builder (yet).
void llama_graph_check_model(const llama_model& model);
// The Persimmon part of the shape check: heads other than the 64 values of
// its q/k norms, or fewer key/value heads than query heads (the fused
// projection interleaves one of each per head), fail.
void llama_graph_check_persimmon(const llama_hparams& hparams);

// The decode graph of the batch on the context: its last node
// "result_output" (n_vocab x n_tokens logits), before it "result_norm".
// The graph lives in the context's buf_compute until the next build.
ggml_cgraph* llama_build_graph(llama_context& lctx, const llama_batch& batch);

// ---------------------------------------------------------------------------
// Sampling

// Adds the time since t_start_us (ggml_time_us) to the context's sampling
// time; nothing without a context.
inline void llama_add_sample_time(llama_context* ctx, int64_t t_start_us) {
    if (ctx) {
        ctx->timings.t_sample_us += ggml_time_us() - t_start_us;
    }
}

// values[i] = ln(softmax(values)[i]) for n >= 1, through the exponentials:
// a value whose exponential underflows becomes -infinity.
void log_softmax_in_place(float* values, size_t n);

// ---------------------------------------------------------------------------
// Beam search over a decoding interface

// What beam search needs of decoding: decode tokens of sequence 0 from a
// position, then read the logits row of the last one decoded.
struct llama_beam_decoder {
    virtual ~llama_beam_decoder() = default;
    // Result ignored, as the search does not look at decode failures.
    virtual void         decode(llama_token* tokens, int32_t n_tokens, int32_t pos) = 0;
    virtual const float* logits()  = 0; // n_vocab() floats
    virtual int32_t      n_vocab() = 0;
};

// Keeps the n_beams most probable continuations for up to n_predict steps,
// calling callback after every step and once more at the end (last_call).
// The decoder's logits must be those of the token before n_past. n_beams is
// clamped to 1 ... n_vocab. ctx (may be NULL) receives the time and one
// count in n_sample.
void llama_beam_search_run(llama_context* ctx, llama_beam_decoder& decoder,
                           llama_beam_search_callback_fn_t callback, void* callback_data,
                           size_t n_beams, int32_t n_past, int32_t n_predict);
