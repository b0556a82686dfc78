// A context's state blob: the writers it goes through and the restore.
#pragma once

#include "context.h"

#include <cstring>
#include <string>

// ---------------------------------------------------------------------------
// State blobs

// Where the state writer puts its bytes.
struct llama_data_context {
    virtual void   write(const void* src, size_t size) = 0;
    virtual size_t get_size_written() = 0;
    virtual ~llama_data_context() = default;
};

// Into a caller's buffer, which must be large enough (no bounds test).
struct llama_data_buffer_context : llama_data_context {
    uint8_t* cursor;
    size_t   n_written = 0;

    explicit llama_data_buffer_context(uint8_t* p) : cursor(p) {}
    void   write(const void* src, size_t size) override;
    size_t get_size_written() override { return n_written; }
};

// Into an open file; a failed write throws "write error: ...".
struct llama_data_file_context : llama_data_context {
    llama_file* file;
    size_t      n_written = 0;

    explicit llama_data_file_context(llama_file* f) : file(f) {}
    void   write(const void* src, size_t size) override;
    size_t get_size_written() override { return n_written; }
};

// ---------------------------------------------------------------------------
// Pieces every state blob is made of (the legacy runtimes' too)

// The width of a blob's generator field; an mt19937's text (624 words and a
// position) is far shorter.
constexpr size_t k_state_rng_field = 64 * 1024;

// The generator's standard text form, and the engine a text gives; false
// when it does not parse.
std::string llama_rng_text(const std::mt19937& rng);
bool        llama_rng_from_text(const uint8_t* text, size_t size, std::mt19937& rng);

// Writes n zero bytes through any writer with write(src, size).
template <typename Out> void llama_write_zeros(Out& out, size_t n) {
    static const uint8_t zeros[4096] = {};
    while (n > 0) {
        const size_t step = n < sizeof(zeros) ? n : sizeof(zeros);
        out.write(zeros, step);
        n -= step;
    }
}

// Bounded reads over a blob of `left` bytes: a field past the end gives
// nullptr (or false) and moves nothing.
struct llama_blob_reader {
    const uint8_t* p;
    size_t         left;
    size_t         nread = 0;

    const uint8_t* take(size_t n) {
        if (n > left) return nullptr;
        const uint8_t* at = p;
        p += n;
        left -= n;
        nread += n;
        return at;
    }
    template <typename T> bool read(T& v) {
        const uint8_t* at = take(sizeof(T));
        if (at == nullptr) return false;
        memcpy(&v, at, sizeof(T));
        return true;
    }
};

// A tensor context for a cache copy's two nodes, their operands' records
// and views, and its graph; no tensor data.
struct llama_state_copy_context {
    ggml_context* ctx;
    ggml_cgraph*  graph;

    llama_state_copy_context();
    ~llama_state_copy_context() { ggml_free(ctx); }
    llama_state_copy_context(const llama_state_copy_context&) = delete;
    llama_state_copy_context& operator=(const llama_state_copy_context&) = delete;
};

// The first fields of every blob: the generator, the logits area (its
// capacity and the floats held, padded to the capacity) and the embedding.
struct llama_state_head {
    std::mt19937 rng;
    size_t       logits_size    = 0;
    const float* logits         = nullptr; // into the blob
    size_t       embedding_size = 0;
    const float* embedding      = nullptr;
};

// Writes them through out; pad(n) fills, or passes over, the n bytes of the
// logits area past the floats held.
template <typename Out, typename Pad>
void llama_state_write_head(Out& out, const std::mt19937& rng, const std::vector<float>& logits,
                            const std::vector<float>& embedding, Pad&& pad) {
    const std::string rng_text = llama_rng_text(rng);
    // 624 words and a position: about 7 KiB, never the whole field
    GGML_ASSERT(rng_text.size() <= k_state_rng_field);
    const uint64_t rng_size = rng_text.size();
    out.write(&rng_size, sizeof(rng_size));
    out.write(rng_text.data(), rng_text.size());
    llama_write_zeros(out, k_state_rng_field - rng_text.size());

    const uint64_t logits_cap  = logits.capacity();
    const uint64_t logits_size = logits.size();
    out.write(&logits_cap, sizeof(logits_cap));
    out.write(&logits_size, sizeof(logits_size));
    if (logits_size > 0) out.write(logits.data(), logits_size * sizeof(float));
    pad((size_t)(logits_cap - logits_size) * sizeof(float));

    const uint64_t embedding_size = embedding.size();
    out.write(&embedding_size, sizeof(embedding_size));
    if (embedding_size > 0) out.write(embedding.data(), embedding_size * sizeof(float));
}

// Reads and checks them against a context's logits and embedding
// capacities, each field before it is used; false with the reason in error.
bool llama_state_read_head(llama_blob_reader& in, size_t logits_capacity, size_t embedding_capacity,
                           llama_state_head& head, std::string& error);

// Puts a checked head into a context's generator, logits and embedding.
void llama_state_apply_head(const llama_state_head& head, std::mt19937& rng,
                            std::vector<float>& logits, std::vector<float>& embedding);

// ---------------------------------------------------------------------------
// The current runtime's blob

// Writes the context's state blob field by field.
void llama_copy_state_data_internal(llama_context* ctx, llama_data_context* data_ctx);

// Restores a blob of at most `size` bytes: the whole blob is checked
// against the context first, and nothing changes when it does not fit.
// Returns the bytes the blob takes, or 0 with the reason in *error. With
// check_only the blob is only checked. *max_size (when given) receives
// llama_get_state_size as the restore leaves it.
size_t llama_set_state_data_internal(llama_context* ctx, const uint8_t* src, size_t size,
                                     bool check_only, std::string* error, size_t* max_size);
