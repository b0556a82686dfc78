// What the samplers and beam search share: the sampling-time counter, the
// log-softmax, and beam search over a decoding interface.
#pragma once

#include "context.h"
#include "sampling-core.h"

// ---------------------------------------------------------------------------
// Sampling

// Adds the time since t_start_us (ggml_time_us) to the context's sampling
// time; nothing without a context.
inline void llama_add_sample_time(llama_context* ctx, int64_t t_start_us) {
    if (ctx) {
        ctx->timings.t_sample_us += ggml_time_us() - t_start_us;
    }
}

// The context's sampling counters, generator and vocabulary size for the
// shared sampler algorithms; none of them without a context.
llama_sampling::meter llama_sample_meter(llama_context* ctx);

// ---------------------------------------------------------------------------
// Beam search over a decoding interface

// What beam search needs of decoding: decode tokens of sequence 0 from a
// position, then read the logits row of the last one decoded.
struct llama_beam_decoder {
    virtual ~llama_beam_decoder() = default;
    // Result ignored, as the search does not look at decode failures.
    virtual void         decode(llama_token* tokens, int32_t n_tokens, int32_t pos) = 0;
    virtual const float* logits()  = 0; // n_vocab() floats
    virtual int32_t      n_vocab() = 0;
};

// Keeps the n_beams most probable continuations for up to n_predict steps,
// calling callback after every step and once more at the end (last_call).
// The decoder's logits must be those of the token before n_past. n_beams is
// clamped to 1 ... n_vocab. ctx (may be NULL) receives the time and one
// count in n_sample.
void llama_beam_search_run(llama_context* ctx, llama_beam_decoder& decoder,
                           llama_beam_search_callback_fn_t callback, void* callback_data,
                           size_t n_beams, int32_t n_past, int32_t n_predict);
