// MPT on the current tensor library: the record the host keeps
// (hyper-parameters, weights, key/value caches, the arena and the name map),
// its loader and its evaluation.
#pragma once

#include "ggml.h"
#include "hostlm.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct gpt_vocab;

// Eight header words in file order, then n_ctx: the caller's request on
// entry, min(request, max_seq_len) after the load.
struct HOSTLM_API mpt_hparams {
    int32_t d_model        = 0;
    int32_t max_seq_len    = 0;
    int32_t n_heads        = 0;
    int32_t n_layers       = 0;
    int32_t n_vocab        = 0;
    float   alibi_bias_max = 0.0f;
    float   clip_qkv       = 0.0f; // 0 or less: no clamp
    int32_t ftype          = 0;
    int32_t n_ctx          = 0;
};

// No biases; the norms have gains only.
struct HOSTLM_API mpt_layer {
    ggml_tensor* norm_1_weight          = nullptr;
    ggml_tensor* c_attn_wqkv_weight     = nullptr;
    ggml_tensor* c_attn_out_proj_weight = nullptr;
    ggml_tensor* norm_2_weight          = nullptr;
    ggml_tensor* ffn_up_proj            = nullptr;
    ggml_tensor* ffn_down_proj          = nullptr;
};

// A record owns nothing it frees: the tensors stay in ctx, which the host
// releases. wte_weight is also the output projection.
struct HOSTLM_API mpt_model {
    mpt_hparams hparams;

    ggml_tensor* wte_weight    = nullptr;
    ggml_tensor* norm_f_weight = nullptr;

    std::vector<mpt_layer> layers;

    ggml_tensor* memory_k = nullptr;
    ggml_tensor* memory_v = nullptr;

    ggml_context* ctx = nullptr;
    std::map<std::string, ggml_tensor*> tensors;
};

// Answers 0 (failed) or 1 (loaded); there is no retry.
HOSTLM_API int mpt_model_load(const std::string& fname, mpt_model& model, gpt_vocab& vocab, int gpu_layers);

// One forward pass over embd_inp at positions n_past... with ALiBi biases
// and no position embedding. embd_w receives the last token's n_vocab
// logits, or with logits_all every token's, token by token. False, with a
// message, when the batch is empty, passes the capped n_ctx or the
// vocabulary, or the buffer cannot grow.
HOSTLM_API bool mpt_eval(const mpt_model& model, int n_threads, int n_past, const std::vector<int32_t>& embd_inp,
                         std::vector<float>& embd_w, bool logits_all, size_t& mem_per_token, bool use_scratch);
