// Shared by the state and session tests: a small grouped-query llama model,
// contexts that have decoded a prompt, the state blob of a context, and its
// next logits and cells for comparing two contexts.
#pragma once

#include "context-fixture.h"
#include "context.h"

#include <cstring>
#include <set>
#include <utility>
#include <vector>

namespace state_test {

// 8 query heads over 2 key heads: the cache rows are n_embd / 4 wide.
inline mkmodel::ModelSpec model_spec() {
    mkmodel::ModelSpec spec;
    spec.n_embd    = 64;
    spec.n_head    = 8;
    spec.n_head_kv = 2;
    spec.n_ff      = 96;
    spec.seed      = 5;
    return spec;
}

inline const std::vector<llama_token>& prompt() {
    static const std::vector<llama_token> tokens = {1, 40, 77, 300, 5, 123, 9, 250, 61, 18};
    return tokens;
}

// Decodes tokens at positions pos0.. of sequence 0; false when it fails.
inline bool decode_at(llama_context* ctx, std::vector<llama_token> tokens, llama_pos pos0) {
    return context_test::decode(ctx, llama_batch_get_one(tokens.data(), (int32_t)tokens.size(),
                                                         pos0, 0)) == 0;
}

// The blob as llama_copy_state_data writes it, cut to the bytes written.
inline std::vector<uint8_t> blob_of(llama_context* ctx) {
    std::vector<uint8_t> blob(llama_get_state_size(ctx));
    const size_t n = llama_copy_state_data(ctx, blob.data());
    EXPECT_LE(n, blob.size());
    blob.resize(n);
    return blob;
}

// The logits after decoding one more token at pos.
inline std::vector<float> next_logits(llama_context* ctx, llama_token token, llama_pos pos) {
    EXPECT_TRUE(decode_at(ctx, {token}, pos));
    const float* row = llama_get_logits(ctx);
    return std::vector<float>(row, row + llama_n_vocab(llama_get_model(ctx)));
}

inline std::vector<std::pair<llama_pos, std::set<llama_seq_id>>> cells_of(const llama_context* ctx) {
    std::vector<std::pair<llama_pos, std::set<llama_seq_id>>> cells;
    for (const llama_kv_cell& c : ctx->kv_self.cells) cells.push_back({c.pos, c.seq_id});
    return cells;
}

// Reads a value of the blob at offset.
template <typename T> T blob_value(const std::vector<uint8_t>& blob, size_t offset) {
    T v;
    memcpy(&v, blob.data() + offset, sizeof(v));
    return v;
}
template <typename T> void set_blob_value(std::vector<uint8_t>& blob, size_t offset, T v) {
    memcpy(blob.data() + offset, &v, sizeof(v));
}

// Offsets in a blob of the fixed part.
const size_t k_rng_size_at   = 0;
const size_t k_rng_text_at   = 8;
const size_t k_logits_cap_at = 8 + 65536;

} // namespace state_test
