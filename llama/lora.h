// The graph that adds one LoRA factor pair into a weight, shared by the
// runtimes on the current tensor library (this one and the legacy v3).
#pragma once

#include "ggml.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Bytes an F32 tensor of n elements takes in a scratch arena, padding included.
size_t llama_lora_tensor_bytes(int64_t n);
// What one pair's graph takes of the arena for a weight of n_out elements:
// the product, its scale, the sum over a base model, their records, the graph.
size_t llama_lora_pair_bytes(int64_t n_out, bool with_base);

// Adds the product of A [r, n0] and B [r, n1] (times *scale unless scale is
// null) into dest_t: in place when base_t is dest_t, else as base_t plus the
// product converted into dest_t's type. offload places every node but the
// in-place addition, which goes to offload_inplace. ctx must have the room
// of llama_lora_pair_bytes.
void llama_lora_add_product(ggml_context* ctx, ggml_tensor* loraA, ggml_tensor* loraB, const float* scale,
                            ggml_tensor* base_t, ggml_tensor* dest_t, void (*offload)(ggml_tensor*),
                            void (*offload_inplace)(ggml_tensor*), std::vector<uint8_t>& work_buffer,
                            int n_threads);