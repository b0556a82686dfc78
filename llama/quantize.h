// The model quantizer and its k-quant type mixture.
#pragma once

#include "model.h"

// ---------------------------------------------------------------------------
// Quantizer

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
