// The model record: hyper-parameters, weights by layer and their memory;
// tensor creation with GPU placement, the model load and LoRA adapters.
#pragma once

#include "loader.h"
#include "names.h"
#include "vocab.h"

#include <array>
#include <memory>
#include <utility>
#include <vector>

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
// LoRA adapters

// Applies the adapter file to the model's weights; 0 on success, 1 after
// logging why not. Throws only for the base model's loader failures.
int llama_apply_lora_from_file_internal(llama_model& model, const char* path_lora, float scale,
                                        const char* path_base_model, int n_threads);
