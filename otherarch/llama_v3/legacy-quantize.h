// What both legacy quantizers share: which tensors they quantize, the
// bounds a matrix must keep, and the "ggjt" version-3 writer (the header,
// the vocabulary with scores, then tensor records whose data start at
// multiples of 32 bytes; write failures throw "write error: %s").
#pragma once

#include "llama-util.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A weight matrix: a name ending in "weight" and two dimensions.
bool llama_v3_is_weight_matrix(const std::string& name, const std::vector<uint32_t>& ne);

// The element count of a matrix to quantize; throws when the block
// functions, which count in an int, cannot take it.
uint64_t llama_v3_quantize_count(const std::string& name, const std::vector<uint32_t>& ne);

// Throws unless rows of ne0 elements are whole blocks of blck elements of
// type_name: a block across two rows no longer matches the shape.
void llama_v3_check_whole_blocks(const std::string& name, uint32_t ne0, int blck, const char* type_name);

struct llama_v3_ggjt_writer {
    llama_v3_file file;

    // Opens fname for writing ("failed to open %s: %s" when it cannot).
    explicit llama_v3_ggjt_writer(const char* fname) : file(fname, "wb") {}

    // The magic, version 3, n_vocab, n_embd, n_mult, n_head, n_layer and
    // n_rot from hparams, then the file type word.
    void write_header(const uint32_t hparams[6], uint32_t ftype) const;
    void write_token(const std::string& text, float score) const;
    // One record: type is the element type code of the block layout the
    // data follow.
    void write_tensor(const std::string& name, const std::vector<uint32_t>& ne, uint32_t type,
                      const void* data, size_t size) const;
    // Writes out what is buffered; throws when the bytes cannot be written.
    void finish() const;
};
