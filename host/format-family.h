// What the driver does differently per model format, decided once: one
// record per runtime family and generation (its loader, evaluation, logits,
// tokenizer, token texts, end-of-sequence id, context size, batch rules and
// cache or state handling). The load road picks the record of the format it
// loads; every later step calls through it.
#pragma once

#include "host-impl.h"

namespace driver {

struct load_context;

// One evaluation of the pending batch at n_past.
struct eval_call {
    std::vector<int>& tokens;
    int32_t                 n_past;
    int32_t                 n_threads;       // the request's thread count
    int32_t                 n_threads_batch; // for batches, where the runtime tells them apart
    bool                    logits;          // logits are wanted after it (RWKV may skip them)
};

struct format_family {
    const char* name = "LLAMA"; // of the family line: "Identified as %s model"

    ModelLoadResult (*load)(const load_context& lc) = nullptr;
    // False when the runtime failed (or holds no model).
    bool (*evaluate)(const eval_call& call) = nullptr;
    // The last logits row and its length; null when there is none.
    float* (*logits)(size_t* n) = nullptr;
    std::vector<int> (*tokenize)(const std::string& s) = nullptr;
    std::string (*token_text)(int id) = nullptr;
    int32_t (*eos)(int32_t n_vocab) = nullptr;
    // The context size the model was loaded with; 0 when none is known.
    int32_t (*context_size)() = nullptr;

    // GGUF files: no 16k context cap, RoPE from the trained length.
    bool gguf = false;
    // The file holds a context size of its own, which a load asking for 0
    // takes; legacy LLaMA and RWKV files hold none.
    bool own_context = false;
    // Whether long prompts take BLAS batches, and their cap (0: none but
    // blas_batch_size).
    bool    blas_batches   = false;
    int32_t blas_batch_cap = 0;
    // The most tokens one evaluation takes; 0: any number.
    int32_t (*max_batch)() = nullptr;

    // The current runtime's KV cache: the context shift before reuse, and the
    // cut behind the reused prefix. Null where the family has no such cache.
    void (*shift_context)(std::vector<int>& prompt, int32_t budget, int32_t n_ctx) = nullptr;
    void (*cut_cache)(int32_t n_past) = nullptr;
    // Recurrent state (RWKV): the request continues from the state the last
    // evaluation left. Null for families with a cache.
    void (*resume)(std::vector<int>& prompt) = nullptr;
};

// The record of a format code; unknown codes get the record that loads
// nothing and evaluates nothing.
const format_family& format_family_of(FileFormat format);

// The loaded format's record (set with file_format by the load road).
extern const format_family* family;

} // namespace driver
