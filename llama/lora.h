// What the runtimes on the current tensor library (this one and the legacy
// v3) share for LoRA adapters: reading the file, the scratch contexts and
// the graph that adds one factor pair into a weight.
#pragma once

#include "ggml.h"

#include "lora-arena.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

// Plain reads that tell a clean end of file (nothing read) from a record
// cut short.
enum class llama_lora_read { ok, end, short_read };
llama_lora_read llama_lora_read_exact(FILE* f, void* dst, size_t n);

struct llama_lora_context_free {
    void operator()(ggml_context* c) const { ggml_free(c); }
};
using llama_lora_context_ptr = std::unique_ptr<ggml_context, llama_lora_context_free>;

// A context over the whole arena; throws when it cannot be made.
llama_lora_context_ptr llama_lora_new_context(void* arena);
// What is left of the arena under ctx.
size_t llama_lora_free_bytes(ggml_context* ctx);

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