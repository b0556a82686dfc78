// Contexts: working settings, timing counters, the KV cache, and decoding.
#pragma once

#include "model.h"

#include "ggml-alloc.h"

#include <random>
#include <set>
#include <vector>

// ---------------------------------------------------------------------------
// Timings

// A context's timing counters (microseconds and counts). The context keeps
// them; the exported timing functions over a context wrap these helpers.
struct llama_timing_counters {
    int64_t t_start_us  = 0;
    int64_t t_load_us   = 0;
    int64_t t_sample_us = 0;
    int64_t t_p_eval_us = 0;
    int64_t t_eval_us   = 0;
    int32_t n_sample    = 0;
    int32_t n_p_eval    = 0;
    int32_t n_eval      = 0;
};

// The record of the counters now: milliseconds, counts raised to 1.
llama_timings llama_timings_of(const llama_timing_counters& counters);
// The report lines, at info level.
void llama_timings_print(const llama_timings& timings);
// Restarts the clock and clears the sample and eval counters; the load time stays.
void llama_timings_reset(llama_timing_counters& counters);
// The YAML block of the run dumps, from the raw counters.
void llama_timings_dump_yaml(FILE* stream, const llama_timing_counters& counters);

// ---------------------------------------------------------------------------
// Contexts, the KV cache and decoding

// A context's working settings, fixed at creation but for the thread counts.
struct llama_cparams {
    uint32_t n_ctx;           // cache size in cells (tokens)
    uint32_t n_batch;         // largest batch one decode accepts
    uint32_t n_threads;       // for batches of fewer than 32 tokens
    uint32_t n_threads_batch; // for batches of 32 tokens or more

    float rope_freq_base;
    float rope_freq_scale;

    uint32_t n_yarn_orig_ctx;
    float    yarn_ext_factor;
    float    yarn_attn_factor;
    float    yarn_beta_fast;
    float    yarn_beta_slow;

    bool mul_mat_q;
};

// One cache slot: the keys and values of the token at `pos` (-1: empty),
// shared by the sequences in seq_id. delta is the position shift applied
// since the last K shift, which rotates the slot's stored keys by it.
struct llama_kv_cell {
    llama_pos pos   = -1;
    llama_pos delta = 0;

    std::set<llama_seq_id> seq_id;

    bool has_seq_id(llama_seq_id id) const { return seq_id.find(id) != seq_id.end(); }
};

// The keys and values of every layer for n_ctx slots. k holds layer by
// layer n_ctx rows of n_embd_gqa values (a slot's keys contiguous); v holds
// layer by layer n_embd_gqa rows of n_ctx values (transposed).
struct llama_kv_cache {
    bool     has_shift = false; // some slot has a delta to apply
    uint32_t head      = 0;     // where the next free-slot search starts
    uint32_t size      = 0;     // slots
    uint32_t n         = 0;     // leading slots the current decode attends to

    std::vector<llama_kv_cell> cells;

    ggml_tensor* k = nullptr;
    ggml_tensor* v = nullptr;

    ggml_context* ctx = nullptr; // owns k and v, over buf
    llama_buffer  buf;

    llama_kv_cache() = default;
    ~llama_kv_cache();
    llama_kv_cache(const llama_kv_cache&) = delete;
    llama_kv_cache& operator=(const llama_kv_cache&) = delete;
};

// The evaluation state over one model, which it does not own.
struct llama_context {
    llama_context(const llama_model& model, uint32_t seed) : model(model), rng(seed) {}
    ~llama_context();
    llama_context(const llama_context&) = delete;
    llama_context& operator=(const llama_context&) = delete;

    llama_cparams      cparams = {};
    const llama_model& model; // outlives the context
    llama_kv_cache     kv_self;

    std::mt19937 rng; // the exported pickers draw from it

    bool has_evaluated_once = false;

    // t_sample_us and n_sample: samplers, pickers, grammar and beam search
    // (a beam search counts once); t_p_eval_us and n_p_eval: decodes of more
    // than one token; t_eval_us and n_eval: single-token decodes.
    llama_timing_counters timings;

    // Rows of n_vocab logits of the last decode: one, or one per batch entry
    // with logits_all or a batch that flags its entries.
    std::vector<float> logits;
    bool               logits_all = false;

    // Final-norm output of the last batch entry; empty unless asked for.
    std::vector<float> embedding;

    // Work area of every graph compute of the context.
    std::vector<uint8_t> work_buffer;

    llama_buffer buf_compute; // tensor records of the decode graphs
    llama_buffer buf_alloc;   // their intermediate tensors
    ggml_allocr* alloc = nullptr;
};

// The cache for n_ctx slots of keys and values of type wtype, zero-filled;
// the parts above the GPU layer count's thresholds go to the GPU. False,
// with the reason logged, when its memory cannot be had.
bool llama_kv_cache_init(const llama_hparams& hparams, llama_kv_cache& cache, ggml_type wtype,
                         uint32_t n_ctx, int n_gpu_layers);

// Claims n_tokens consecutive empty slots from head on (wrapping once) and
// stores the batch's positions and sequences in them; head is then the
// first of them. False when no window is free (head moved, no slot changed).
bool llama_kv_cache_find_slot(llama_kv_cache& cache, const llama_batch& batch);

// 1 + the highest used slot above slot 0, or 0 when there is none.
uint32_t llama_kv_cache_cell_max(const llama_kv_cache& cache);

// The sequence operations over the cache itself; p0 < 0 means 0 and p1 < 0
// the largest position.
void llama_kv_cache_seq_rm(llama_kv_cache& cache, llama_seq_id seq_id, llama_pos p0, llama_pos p1);
void llama_kv_cache_seq_cp(llama_kv_cache& cache, llama_seq_id seq_id_src,
                           llama_seq_id seq_id_dst, llama_pos p0, llama_pos p1);
void llama_kv_cache_seq_keep(llama_kv_cache& cache, llama_seq_id seq_id);
void llama_kv_cache_seq_shift(llama_kv_cache& cache, llama_seq_id seq_id, llama_pos p0,
                              llama_pos p1, llama_pos delta);
std::string llama_kv_cache_dump(const llama_kv_cache& cache);

// Plans and computes a graph on n_threads threads with its work area in
// work_buf, which is resized to the plan's size when it needs one.
void llama_graph_compute_helper(std::vector<uint8_t>& work_buf, ggml_cgraph* graph, int n_threads);

// Decodes one batch: 0 on success, 1 when the cache has no room, negative
// for a batch that cannot be decoded (logged).
int llama_decode_internal(llama_context& lctx, llama_batch batch);
