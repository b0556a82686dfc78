// The state blob and session file both legacy LLaMA runtimes write: the
// generator text, the logits and the embedding, the cache's sizes and its
// two blocks, behind a "ggsn" header with the model's hyper-parameters.
// Each runtime gathers and scatters its cache with its own tensor library;
// what differs besides is told by legacy_state_policy.
#pragma once

#include "llama-util.h" // llama_v3_file
#include "state.h"       // the current runtime's blob pieces

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// rng_size, rng text, logits_cap, logits_size, embedding_size, kv_size,
// kv_ntok: the fixed part of every blob.
constexpr size_t k_legacy_state_fixed = 8 + k_state_rng_field + 8 + 8 + 8 + 8 + 4;

struct legacy_state_policy {
    // v3 fills the logits area past logits_size with zeros; v2 leaves those
    // bytes of the destination as they were.
    bool write_logits_padding;
};

// Where a blob goes.
struct legacy_state_out {
    virtual void write(const void* src, size_t size) = 0;
    // Passes over size bytes of the destination without writing them.
    virtual void skip(size_t size) = 0;
    virtual ~legacy_state_out() = default;
};

// What the blob holds of a context.
struct legacy_state_fields {
    std::mt19937*       rng;
    std::vector<float>* logits;
    std::vector<float>* embedding;
    size_t              kv_size;     // bytes of the whole cache buffer, 0 without a cache
    int*                kv_ntok;     // the cache's token count
    uint32_t            n_ctx;       // cache positions
    size_t              token_bytes; // bytes of one block per cached token (all layers)
};

// The bound of every blob of the context: the fixed part, the logits
// capacity, the embedding and the whole cache buffer.
size_t legacy_state_size(const legacy_state_fields& f);

// Writes the generator, logits, embedding, kv_size and kv_ntok; the caller
// writes the two blocks of kv_ntok tokens after them when kv_size is not 0.
void legacy_state_write_head(const legacy_state_fields& f, const legacy_state_policy& policy,
                             legacy_state_out& out);

// A blob checked against its context, not applied yet.
struct legacy_state_plan {
    llama_state_head head;
    int            kv_ntok = 0;
    const uint8_t* k_block = nullptr; // kv_ntok tokens, when kv_size is not 0
    const uint8_t* v_block = nullptr;
    size_t         nread   = 0;       // bytes of the blob
};

// Checks every field of a blob of at most `size` bytes before it is used
// and reads nothing past a failing one; false with the reason in error.
bool legacy_state_parse(const legacy_state_fields& f, const uint8_t* src, size_t size,
                        legacy_state_plan& plan, std::string& error);

// Puts the generator, logits, embedding and token count of a checked blob
// into the context; the blocks are the caller's.
void legacy_state_apply_head(const legacy_state_fields& f, const legacy_state_plan& plan);

// The exported restore around set (the bytes read, or 0 with the reason):
// a refusal or an exception is reported as "<fn>: state refused: <why>"
// through log and gives 0.
size_t legacy_state_set_entry(const char* fn, const std::function<size_t(std::string& error)>& set,
                              void (*log)(bool is_error, const std::string& text));

// ---------------------------------------------------------------------------
// Session files

// How a runtime's session functions report and what they compare.
struct legacy_session_target {
    const char*    load_fn;        // the name the loader's messages carry
    const void*    hparams;        // the model's in-memory record
    size_t         hparams_size;
    size_t         state_size;     // the context's blob bound
    // Restores a blob of state_size bytes; 0 refuses it (error says why).
    std::function<size_t(const uint8_t* src, std::string& error)> set_state;
    // Writes the context's blob to the file (the tokens are written).
    std::function<void(llama_v3_file& file)> write_state;
    // The runtime's channel: an error, or information when is_error is false.
    void (*log)(bool is_error, const std::string& text);
};

// Writes magic, version, hparams, the tokens and the blob; throws
// "failed to open %s: %s" or "write error: %s".
void legacy_session_save(const legacy_session_target& t, const char* path,
                         const int32_t* tokens, size_t n_token_count);

// Reads a session into tokens_out and the context; false after logging
// why. File errors throw.
bool legacy_session_load(const legacy_session_target& t, const char* path, int32_t* tokens_out,
                         size_t n_token_capacity, size_t* n_token_count_out);
