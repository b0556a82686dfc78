// GPT-2 in three generations, each on its own tensor library: the records
// the host keeps one of each (hyper-parameters, weights, key/value caches,
// the arena and the name map), their loaders and their evaluations.
#pragma once

#include "ggml.h"
#include "ggml_v1.h"
#include "ggml_v2.h"
#include "hostlm.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct gpt_vocab;

// The hyper-parameters of every generation: six header words in file order
// (v1 files call the last one f16 and nothing reads it). n_ctx holds the
// caller's request on entry and the file's value after the header.
struct HOSTLM_API gpt2_hparams {
    int32_t n_vocab = 50257;
    int32_t n_ctx   = 1024;
    int32_t n_embd  = 768;
    int32_t n_head  = 12;
    int32_t n_layer = 12;
    int32_t ftype   = 1;
};

template <typename Tensor>
struct HOSTLM_API gpt2_layer_of {
    Tensor* ln_1_g = nullptr;
    Tensor* ln_1_b = nullptr;
    Tensor* ln_2_g = nullptr;
    Tensor* ln_2_b = nullptr;

    Tensor* c_attn_attn_w = nullptr; // fused query, key and value
    Tensor* c_attn_attn_b = nullptr;
    Tensor* c_attn_proj_w = nullptr;
    Tensor* c_attn_proj_b = nullptr;

    Tensor* c_mlp_fc_w   = nullptr;
    Tensor* c_mlp_fc_b   = nullptr;
    Tensor* c_mlp_proj_w = nullptr;
    Tensor* c_mlp_proj_b = nullptr;
};

// A record owns nothing it frees: the tensors stay in ctx, which the host
// releases. v1 files have no output matrix: its lm_head stays null and the
// logits come from wte.
template <typename Tensor, typename Context, typename Layer>
struct HOSTLM_API gpt2_model_of {
    using tensor_type  = Tensor;
    using context_type = Context;

    gpt2_hparams hparams;

    Tensor* ln_f_g  = nullptr;
    Tensor* ln_f_b  = nullptr;
    Tensor* wte     = nullptr;
    Tensor* wpe     = nullptr; // one row per position of the file's n_ctx
    Tensor* lm_head = nullptr;

    std::vector<Layer> layers;

    Tensor* memory_k = nullptr;
    Tensor* memory_v = nullptr;

    Context* ctx = nullptr;
    std::map<std::string, Tensor*> tensors;
};

struct HOSTLM_API gpt2_v1_layer : gpt2_layer_of<ggml_v1_tensor> {};
struct HOSTLM_API gpt2_layer_v2 : gpt2_layer_of<ggml_v2_tensor> {};
struct HOSTLM_API gpt2_layer : gpt2_layer_of<ggml_tensor> {};
struct HOSTLM_API gpt2_v1_model : gpt2_model_of<ggml_v1_tensor, ggml_v1_context, gpt2_v1_layer> {};
struct HOSTLM_API gpt2_v2_model : gpt2_model_of<ggml_v2_tensor, ggml_v2_context, gpt2_layer_v2> {};
struct HOSTLM_API gpt2_model : gpt2_model_of<ggml_tensor, ggml_context, gpt2_layer> {};

// Loaders answer 0 (failed), 1 (loaded) or, v1 only, 2 (a weight is stored
// transposed: the file fits another format code; the arena is released and
// ctx is null). The caches hold the larger of the requested and the file's
// context (v1, current) or 1.5 times the file's (v2); n_ctx reads the
// file's value afterwards. file_format is ignored, and gpu_layers by v2.
HOSTLM_API int legacy_gpt2_model_load(const std::string& fname, gpt2_v1_model& model,
                                      gpt_vocab& vocab, FileFormat file_format);
HOSTLM_API int gpt2_v2_model_load(const std::string& fname, gpt2_v2_model& model, gpt_vocab& vocab,
                                  FileFormat file_format, int gpu_layers);
HOSTLM_API int gpt2_model_load(const std::string& fname, gpt2_model& model, gpt_vocab& vocab,
                               FileFormat file_format, int gpu_layers);

// One forward pass over embd_inp at positions n_past...: the batch's keys
// and values join the caches and embd_w receives the last token's n_vocab
// logits. False, with a message, when the batch is empty, passes the file's
// n_ctx (the rows of wpe) or the vocabulary, or the buffer cannot grow.
HOSTLM_API bool legacy_gpt2_eval(const gpt2_v1_model& model, int n_threads, int n_past,
                                 const std::vector<int32_t>& embd_inp, std::vector<float>& embd_w,
                                 size_t& mem_per_token, FileFormat file_format);
HOSTLM_API bool gpt2_v2_eval(const gpt2_v2_model& model, int n_threads, int n_past,
                             const std::vector<int32_t>& embd_inp, std::vector<float>& embd_w,
                             size_t& mem_per_token, FileFormat file_format);
HOSTLM_API bool gpt2_eval(const gpt2_model& model, int n_threads, int n_past,
                          const std::vector<int32_t>& embd_inp, std::vector<float>& embd_w,
                          size_t& mem_per_token, bool use_scratch);
