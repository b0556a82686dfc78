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

// ---------------------------------------------------------------------------
// Pieces the legacy runtimes' quantizers share

// The layers the mixtures give more bits: the first and last eighth, and
// every third layer in between.
bool llama_quantize_use_more_bits(int i_layer, int n_layers);

// The nelements floats of F16 or quantized data of type `type` into out,
// split by whole blocks over nthread threads (below 2: on the caller).
// Throws for a type without a conversion and, unless allow_requantize, for
// any quantized type. nelements is below 2^31 (the row functions count in
// an int) and, with threads, a multiple of the block length.
void llama_convert_to_f32(enum ggml_type type, const void* data, float* out, int64_t nelements,
                          int nthread, bool allow_requantize);

// Quantizes one chunk as ggml_quantize_chunk does, in some tensor library.
typedef size_t (*llama_quantize_chunk_fn)(int type, const float* src, void* dst, int start, int n,
                                          int64_t* hist);

// ggml_quantize_chunk in that form.
size_t llama_quantize_chunk_current(int type, const float* src, void* dst, int start, int n, int64_t* hist);

// Quantizes nelements floats (below 2^31) to `type` into dst, which holds
// 4 bytes per element; returns the bytes written and fills hist's 16 bins.
// Threads claim chunks of 16384 elements, a multiple of every block
// length, so no two share a block and the bytes do not depend on nthread.
size_t llama_quantize_chunks(llama_quantize_chunk_fn chunk, int type, const float* src, void* dst,
                             int64_t nelements, int nthread, int64_t* hist);

// True when both paths name one existing file.
bool llama_same_file(const char* a, const char* b);
// Throws std::runtime_error when the output names the input file: opening
// it for writing would empty what is to be read.
void llama_quantize_refuse_same_output(const std::string& fname_inp, const std::string& fname_out);

// The quantizer run; throws on failure.
void llama_model_quantize_internal(const std::string& fname_inp, const std::string& fname_out,
                                   const llama_model_quantize_params* params);
