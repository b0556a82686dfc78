// Seeded weights shared by every writer of the tool: a tensor's values
// depend only on the seed, its name and its role, so that an edit to one
// tensor leaves the others as they were, and two files of one model hold
// the same numbers whatever their container.
#pragma once

#include "ggml.h"

#include <cstdint>
#include <string>

namespace mkmodel {

uint64_t splitmix64(uint64_t& state);

// Uniform in [-1, 1), from 24 random bits.
float uniform(uint64_t& state);

// The first state of a tensor's stream.
uint64_t tensor_seed(uint32_t seed, const std::string& name);

// What a tensor's values are for, which sets their range.
enum class Role {
    Matrix, // ±1/sqrt(row length)
    Bias,   // ±0.02
    Gain,   // 1 ± 0.1 (norm weights)
};

// The role GGUF tensor names imply: ".bias" at the end, else "norm" anywhere.
Role role_of(const std::string& name);

// n values of the named tensor whose rows hold ne0 values, in row order.
void seeded_values(uint32_t seed, const std::string& name, Role role, int64_t ne0, float* out,
                   int64_t n);

// Fills a tensor of the current library with its seeded values (F32 or F16;
// any other type gets seeded bytes, which only fixtures use).
void fill_tensor(ggml_tensor* t, uint32_t seed);

} // namespace mkmodel
