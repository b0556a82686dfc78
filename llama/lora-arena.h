// The scratch arena LoRA adapters are applied in, as every runtime sizes,
// allocates and checks it; free of any tensor library.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

// One pair's factors and graph.
#ifndef HOSTLM_LORA_ARENA_BYTES
#define HOSTLM_LORA_ARENA_BYTES 1073741824 // 1 GiB; the fuzz build takes less
#endif
constexpr size_t llama_lora_arena_size = HOSTLM_LORA_ARENA_BYTES;

using llama_lora_arena = std::unique_ptr<void, decltype(&free)>;

// A zeroed arena of llama_lora_arena_size bytes; pages come on demand, so
// only what the pairs touch is ever committed. Throws when it cannot be had.
llama_lora_arena llama_lora_new_arena();

// True when data lies in [addr, addr + size), a read-only file mapping.
bool llama_lora_in_range(const void* addr, size_t size, const void* data);
