// GPT-J in three generations, each on its own tensor library: the records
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

// The hyper-parameters of every generation: seven header words in file
// order (v1 files call the last one f16), then the RoPE settings the host
// sets for the current generation.
struct HOSTLM_API gptj_hparams {
    int32_t n_vocab = 50400;
    int32_t n_ctx   = 2048;
    int32_t n_embd  = 4096;
    int32_t n_head  = 16;
    int32_t n_layer = 28;
    int32_t n_rot   = 64;
    int32_t ftype   = 1;
    float   rope_freq_base  = 10000.0f;
    float   rope_freq_scale = 1.0f;
};

template <typename Tensor>
struct HOSTLM_API gptj_layer_of {
    Tensor* ln_1_g = nullptr;
    Tensor* ln_1_b = nullptr;

    Tensor* c_attn_q_proj_w = nullptr;
    Tensor* c_attn_k_proj_w = nullptr;
    Tensor* c_attn_v_proj_w = nullptr;
    Tensor* c_attn_proj_w   = nullptr;

    Tensor* c_mlp_fc_w   = nullptr;
    Tensor* c_mlp_fc_b   = nullptr;
    Tensor* c_mlp_proj_w = nullptr;
    Tensor* c_mlp_proj_b = nullptr;
};

// A record owns nothing it frees: the tensors stay in ctx, which the host
// releases.
template <typename Tensor, typename Context, typename Layer>
struct HOSTLM_API gptj_model_of {
    using tensor_type  = Tensor;
    using context_type = Context;

    gptj_hparams hparams;

    Tensor* ln_f_g = nullptr;
    Tensor* ln_f_b = nullptr;
    Tensor* wte    = nullptr;
    Tensor* lmh_g  = nullptr;
    Tensor* lmh_b  = nullptr;

    std::vector<Layer> layers;

    Tensor* memory_k = nullptr;
    Tensor* memory_v = nullptr;

    Context* ctx = nullptr;
    std::map<std::string, Tensor*> tensors;
};

// One shape, three generations; distinct types so that the interface names
// its record plainly.
struct HOSTLM_API gptj_layer_v1 : gptj_layer_of<ggml_v1_tensor> {};
struct HOSTLM_API gptj_layer_v2 : gptj_layer_of<ggml_v2_tensor> {};
struct HOSTLM_API gptj_layer : gptj_layer_of<ggml_tensor> {};
struct HOSTLM_API gptj_v1_model : gptj_model_of<ggml_v1_tensor, ggml_v1_context, gptj_layer_v1> {};
struct HOSTLM_API gptj_v2_model : gptj_model_of<ggml_v2_tensor, ggml_v2_context, gptj_layer_v2> {};
struct HOSTLM_API gptj_model : gptj_model_of<ggml_tensor, ggml_context, gptj_layer> {};

// Loaders answer 0 (failed), 1 (loaded) or 2 (a weight is stored
// transposed: the file fits another format code; the arena is released and
// ctx is null). The v1 loader's code 100 stores the attention matrices and
// fc_in transposed, 101 does not. The v2 loader ignores gpu_layers.
HOSTLM_API int legacy_gptj_model_load(const std::string& fname, gptj_v1_model& model,
                                      gpt_vocab& vocab, FileFormat file_format);
HOSTLM_API int gptj_v2_model_load(const std::string& fname, gptj_v2_model& model,
                                  gpt_vocab& vocab, int gpu_layers);
HOSTLM_API int gptj_model_load(const std::string& fname, gptj_model& model, gpt_vocab& vocab,
                               int gpu_layers);

// One forward pass over embd_inp at positions n_past...: the batch's keys
// and values join the caches and embd_w receives the last token's n_vocab
// logits. mem_per_token is measured on the first call and grows the
// working buffer on later ones. False, with a message, when the batch does
// not fit the cache or the vocabulary or the buffer cannot grow.
HOSTLM_API bool legacy_gptj_eval(const gptj_v1_model& model, int n_threads, int n_past,
                                 const std::vector<int32_t>& embd_inp, std::vector<float>& embd_w,
                                 size_t& mem_per_token, FileFormat file_format);
HOSTLM_API bool gptj_v2_eval(const gptj_v2_model& model, int n_threads, int n_past,
                             const std::vector<int32_t>& embd_inp, std::vector<float>& embd_w,
                             size_t& mem_per_token);
HOSTLM_API bool gptj_eval(const gptj_model& model, int n_threads, int n_past,
                          const std::vector<int32_t>& embd_inp, std::vector<float>& embd_w,
                          size_t& mem_per_token, bool use_scratch);
