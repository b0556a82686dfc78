// What every GPT-family evaluation shares: the process-wide working buffer
// grown from the measured bytes per token, the two scratch buffers of the
// current generation, the argument check, the last row's logits, and the
// graph-compute helper of the current generation (RWKV computes through it
// too). One evaluation runs at a time per process: nothing here is locked.
#pragma once

#include "ggml.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// 256 MiB: the working buffer's size before any growth.
constexpr size_t k_gpt_work_initial = 268435456;

// How one evaluation function grows its working buffer once `mem_per_token`
// is known (n = tokens of the call, m = mem_per_token):
//   scaled_1_1: when size < m·n, to 1.1·m·n (v1);
//   doubled:    when size < 2·m·n + 64 MiB, to 2·m·n + 64 MiB + extra (v2);
//   scaled_1_2: when size < 2·m·n + 64 MiB, to 1.2·m·n + extra, only when
//               that is larger than the current size (current generation).
struct gpt_growth_rule {
    enum kind_t { scaled_1_1, doubled, scaled_1_2 } kind;
    size_t      extra;
    const char* failure_tail; // after "failed to allocate %zu bytes"
};

extern const gpt_growth_rule k_gpt_growth_v1;           // legacy_gptj_eval, legacy_gpt2_eval
extern const gpt_growth_rule k_gpt_growth_v2;           // gptj_v2_eval, gpt2_v2_eval
extern const gpt_growth_rule k_gpt_growth_neox_v2;      // gpt_neox_v2_eval
extern const gpt_growth_rule k_gpt_growth_current;      // gptj_eval, gpt2_eval, mpt_eval
extern const gpt_growth_rule k_gpt_growth_neox_current; // gpt_neox_eval

// The size the rule asks for; `size` when the buffer need not grow, and
// SIZE_MAX when the product does not fit in 64 bits.
size_t gpt_grown_size(const gpt_growth_rule& rule, size_t size, size_t mem_per_token, size_t n);

// One evaluation function's working buffer: made on its first call, grown
// by its rule, never shrunk or freed. The call's tensor context is created
// over it, so the tensor library does not own it.
struct gpt_work_buffer {
    size_t size = 0;
    void*  data = nullptr;

    // Ready for n tokens: allocates the first 256 MiB, then grows by the
    // rule. False, after "<func>: failed to allocate %zu bytes..." on
    // standard error, when the memory cannot be had; the previous buffer
    // and its size stay usable then.
    bool reserve(const gpt_growth_rule& rule, size_t mem_per_token, size_t n, const char* func);
};

// The current generation's two scratch buffers of one evaluation function:
// scr0 for the attention half of each layer and the final norm, scr1 for the
// feed-forward half. Sized at the first call and never resized.
struct gpt_scratch_pair {
    size_t size0 = 0, size1 = 0;
    void*  data0 = nullptr;
    void*  data1 = nullptr;

    // Allocates both on the first call (later calls keep them); false with
    // the failure message when either cannot be had.
    bool reserve(size_t bytes0, size_t bytes1, const char* func);
    // Restart the context's data allocation at the start of scr0 or scr1.
    void use0(ggml_context* ctx) const;
    void use1(ggml_context* ctx) const;
    // Data goes to the context's own memory again.
    static void off(ggml_context* ctx);
};

// Scratch sizes by family, from the record at the first call.
size_t gptj_scr0_bytes(int32_t n_ctx);
size_t gptj_scr1_bytes();
size_t gpt2_scr0_bytes(int32_t n_ctx, int32_t n_embd); // GPT-2 and GPT-NeoX
size_t gpt2_scr1_bytes(int32_t n_embd);
size_t mpt_scr0_bytes(int32_t n_ctx, int32_t d_model);
size_t mpt_scr1_bytes(int32_t d_model);

// The arguments an evaluation can take: at least one token, all of them in
// the vocabulary, and n_past + N within the cache's n_ctx positions.
// Otherwise prints why on standard error and gives false.
bool gpt_eval_args_ok(const char* func, int n_past, const std::vector<int32_t>& tokens,
                      int32_t n_vocab, int32_t n_ctx);

// The logits of the batch's last token: `n_vocab` floats of row n - 1 of the
// [n_vocab, n] output; `out` ends with exactly n_vocab entries.
void gpt_last_logits(const float* rows, int32_t n_vocab, size_t n, std::vector<float>& out);

// Plans and computes a current-generation graph with one process-wide work
// area, resized to each plan's work size (a smaller one keeps its storage).
void mrwk_graph_compute_helper(ggml_cgraph* graph, int n_threads);
// The work area, for tests.
const std::vector<uint8_t>& mrwk_graph_work_area();
