// The older RWKV runtime: RWKV model files of version 100 on tensor library
// v2, one token at a time on the CPU, with the caller's state and logits
// buffers, and the quantizer that writes such files. C++ linkage.
#pragma once

#include "ggml_v2.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#define RWKV_V2_API __attribute__((visibility("default")))

// One layer's parameters, used as stored in the file.
struct rwkv_v2_layer {
    ggml_v2_tensor* ln1_weight;
    ggml_v2_tensor* ln1_bias;

    ggml_v2_tensor* att_time_mix_k;
    ggml_v2_tensor* att_time_mix_v;
    ggml_v2_tensor* att_time_mix_r;
    ggml_v2_tensor* att_time_first;
    ggml_v2_tensor* att_time_decay;
    ggml_v2_tensor* att_key;
    ggml_v2_tensor* att_value;
    ggml_v2_tensor* att_receptance;
    ggml_v2_tensor* att_output;

    ggml_v2_tensor* ln2_weight;
    ggml_v2_tensor* ln2_bias;

    ggml_v2_tensor* ffn_time_mix_k;
    ggml_v2_tensor* ffn_time_mix_r;
    ggml_v2_tensor* ffn_key;
    ggml_v2_tensor* ffn_value;
    ggml_v2_tensor* ffn_receptance;
};

struct rwkv_v2_model {
    int32_t n_vocab;
    int32_t n_layer;
    int32_t n_embed;
    int32_t data_type; // the header's; each tensor carries its own

    ggml_v2_tensor* emb; // [n_embed, n_vocab]
    ggml_v2_tensor* ln0_weight;
    ggml_v2_tensor* ln0_bias;

    std::vector<rwkv_v2_layer> layers;

    ggml_v2_tensor* ln_out_weight;
    ggml_v2_tensor* ln_out_bias;
    ggml_v2_tensor* head; // [n_embed, n_vocab]
};

// A loaded model and its one-token graph. The last three fields belong to
// the host, which sets and reads them directly: input state (null = fresh
// state), output state and output logits.
struct rwkv_v2_context {
    rwkv_v2_model*          model;
    ggml_v2_tensor*         token_index; // I32 [1]
    ggml_v2_tensor*         state;       // F32 [5 n_layer n_embed], the input state
    ggml_v2_tensor**        state_parts; // 5 n_layer nodes of n_embed floats: the output state
    ggml_v2_tensor*         logits;      // [n_vocab]
    ggml_v2_context*        ctx;         // holds every tensor and node
    ggml_v2_cgraph*         graph;

    float* state_in;
    float* state_out;
    float* logits_out;
};

// Loads a version-100 file and builds its graph; null after a message.
RWKV_V2_API rwkv_v2_context* rwkv_v2_init_from_file(const char* file_path, uint32_t n_threads);

// Evaluates one token from state_in (null: a fresh state) into state_out
// and logits_out (both required; state_in may equal state_out). False after
// a message, with the caller's buffers untouched.
RWKV_V2_API bool rwkv_v2_eval(rwkv_v2_context* ctx, int32_t token, const float* state_in, float* state_out,
                              float* logits_out);

// n_layer * n_embed * 5
RWKV_V2_API uint32_t rwkv_v2_get_state_buffer_element_count(const rwkv_v2_context* ctx);
// n_vocab
RWKV_V2_API uint32_t rwkv_v2_get_logits_buffer_element_count(const rwkv_v2_context* ctx);

// Frees everything but the caller-owned buffers; null is ignored.
RWKV_V2_API void rwkv_v2_free(rwkv_v2_context* ctx);

// Writes a version-100 copy of an FP32 or FP16 version-100 file whose
// matrices (all but emb and head) are in the block format named by
// format_name: "Q4_0", "Q4_1", "Q4_2", "Q5_0", "Q5_1" or "Q8_0" (old nibble
// order). False after a message.
RWKV_V2_API bool rwkv_v2_quantize_model_file(const char* model_file_path_in, const char* model_file_path_out,
                                             const char* format_name);

// "AVX = 1 | AVX2 = 1 | ... | VSX = 0 | "; valid until the next call.
RWKV_V2_API const char* rwkv_v2_get_system_info_string();
