// What the tool's writers share: message formatting, and the tensors of a
// legacy file on their way from a list of names to encoded records.
#pragma once

#include "legacy-writer.h"
#include "weights.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mkmodel {

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fail(const std::string& what);

// One tensor of a legacy file.
struct Planned {
    std::string          name;
    enum ggml_type       type;
    std::vector<int64_t> ne;                 // as stored, ne0 first
    Role                 role = Role::Matrix;
    bool                 transposed = false; // stored as the transpose of the seeded [ne1, ne0] matrix
    std::vector<float>   values;             // given values as stored; empty: seeded
    int64_t              code = -1;          // the record's type word; -1: the family's code of type
};

int64_t element_count(const std::vector<int64_t>& ne);

// The weight code of a file-type word: 0 F32, 1 F16, 2 Q4_0, 3 Q4_1, 7 Q8_0,
// 8 Q5_0, 9 Q5_1, 10-14 Q2_K-Q6_K.
uint32_t weight_code(enum ggml_type t);

// The list with the edits' reshapes, omissions, additions and type words.
void apply_tensor_edits(std::vector<Planned>& list, const LegacyEdits& edits);

// The tensor's values as stored, value edits applied.
std::vector<float> stored_values(const Planned& t, uint32_t seed, const LegacyEdits& edits);

// The data of n values in rows of ne0, in the block layouts of `blocks`.
std::string encode(Blocks blocks, enum ggml_type type, const std::vector<float>& values, int64_t ne0,
                   const std::string& name);

// Little-endian bytes of a file being built.
struct Bytes {
    std::string s;
    void u32(uint32_t v);
    void i32(int32_t v) { u32((uint32_t)v); }
    void f32(float v);
    void raw(const std::string& b) { s += b; }
    void pad_to(size_t align) { s.append((align - s.size() % align) % align, '\0'); }
};

// The word edits and the cut, on bytes.
void edit_bytes(std::string& bytes, const std::vector<std::pair<uint32_t, uint32_t>>& set_words, int64_t cut_at);

// Applies the word edits and the cut, then writes the file.
void finish_file(std::string bytes, const LegacyEdits& edits, const std::string& path);

// Writes bytes to path, or fails.
void write_file(const std::string& path, const std::string& bytes);

} // namespace mkmodel
