// GPT-NeoX (with the RedPajama files) in two generations: the records the
// host keeps one of each (hyper-parameters, weights, key/value caches, the
// arena and the name map), their loaders and their evaluations.
#pragma once

#include "ggml.h"
#include "ggml_v2.h"
#include "hostlm.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct gpt_vocab;

// Header words in file order (par_res is absent from 400-402 files), then
// the RoPE settings the host sets for the current generation.
struct HOSTLM_API gpt_neox_hparams {
    int32_t n_vocab = 50257;
    int32_t n_ctx   = 4096;
    int32_t n_embd  = 4096;
    int32_t n_head  = 32;
    int32_t n_layer = 16;
    int32_t n_rot   = 32;
    int32_t par_res = 1; // nonzero: attention and feed-forward side by side
    int32_t ftype   = 1;
    float   rope_freq_base  = 10000.0f;
    float   rope_freq_scale = 1.0f;
};

template <typename Tensor>
struct HOSTLM_API gpt_neox_layer_of {
    Tensor* input_norm_weight = nullptr;
    Tensor* input_norm_bias   = nullptr;

    Tensor* qkv_weight        = nullptr; // head by head: d queries, d keys, d values
    Tensor* qkv_bias          = nullptr;
    Tensor* attn_dense_weight = nullptr;
    Tensor* attn_dense_bias   = nullptr;

    Tensor* post_attn_norm_weight = nullptr;
    Tensor* post_attn_norm_bias   = nullptr;

    Tensor* ff_up_weight   = nullptr;
    Tensor* ff_up_bias     = nullptr;
    Tensor* ff_down_weight = nullptr;
    Tensor* ff_down_bias   = nullptr;
};

// A record owns nothing it frees: the tensors stay in ctx, which the host
// releases. The value cache is transposed per layer.
template <typename Tensor, typename Context, typename Layer>
struct HOSTLM_API gpt_neox_model_of {
    using tensor_type  = Tensor;
    using context_type = Context;

    gpt_neox_hparams hparams;

    Tensor* final_norm_weight = nullptr;
    Tensor* final_norm_bias   = nullptr;
    Tensor* embed_in  = nullptr;
    Tensor* embed_out = nullptr;

    std::vector<Layer> layers;

    Tensor* memory_k = nullptr;
    Tensor* memory_v = nullptr;

    Context* ctx = nullptr;
    std::map<std::string, Tensor*> tensors;
};

struct HOSTLM_API gpt_neox_layer_v2 : gpt_neox_layer_of<ggml_v2_tensor> {};
struct HOSTLM_API gpt_neox_layer : gpt_neox_layer_of<ggml_tensor> {};
struct HOSTLM_API gpt_neox_v2_model : gpt_neox_model_of<ggml_v2_tensor, ggml_v2_context, gpt_neox_layer_v2> {};
struct HOSTLM_API gpt_neox_model : gpt_neox_model_of<ggml_tensor, ggml_context, gpt_neox_layer> {};

// Loaders answer 0 (failed), 1 (loaded) or 2 (a record's data size is not
// its tensor's: the file fits another format code; the arena is released
// and ctx is null). The v2 loader takes par_res from the file for 403 and
// 404, 1 for 400 and 401, 0 for 402, and reads 400's old record type codes.
// The current loader caches the larger of the requested and the file's
// context; file_format is not consulted there.
HOSTLM_API int gpt_neox_v2_model_load(const std::string& fname, gpt_neox_v2_model& model,
                                      gpt_vocab& vocab, FileFormat file_format);
HOSTLM_API int gpt_neox_model_load(const std::string& fname, gpt_neox_model& model, gpt_vocab& vocab,
                                   FileFormat file_format, int gpu_layers);

// The feed-forward block of a layer on input x: norm, up, GELU, down.
ggml_v2_tensor* gpt_neox_ff(const gpt_neox_layer_v2& layer, ggml_v2_context* ctx,
                            ggml_v2_tensor* x);
ggml_tensor* gpt_neox_ff(const gpt_neox_layer& layer, ggml_context* ctx, ggml_tensor* x);

// One forward pass over embd_inp at positions n_past...; par_res is read
// anew by each call. False, with a message, when the batch is empty,
// passes the cache or the vocabulary, or the buffer cannot grow.
HOSTLM_API bool gpt_neox_v2_eval(const gpt_neox_v2_model& model, int n_threads, int n_past,
                                 const std::vector<int32_t>& embd_inp, std::vector<float>& embd_w,
                                 size_t& mem_per_token);
HOSTLM_API bool gpt_neox_eval(const gpt_neox_model& model, int n_threads, int n_past,
                              const std::vector<int32_t>& embd_inp, std::vector<float>& embd_w,
                              size_t& mem_per_token, bool use_scratch);
