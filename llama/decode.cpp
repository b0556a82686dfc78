// Decoding a batch: slot search, graph build and placement, threaded
// compute, the cache update, the logits and embedding copies and the
// timings; the older eval entry points, the output accessors and the graph
// compute helper every graph of the runtime goes through.
#include "graph.h"
#include "sampling.h"
#include "ggml-cuda.h"

#include <algorithm>
#include <cstring>
#include <exception>

// Plans first, because only the plan tells how much scratch the threads need. The pointer is taken
// after the resize, which may move the buffer. Reusing one vector across calls saves allocations:
// shrinking it keeps its capacity, so only a larger plan than before allocates.
void llama_graph_compute_helper(std::vector<uint8_t>& work_buf, ggml_cgraph* graph, int n_threads) {
    ggml_cplan plan = ggml_graph_plan(graph, n_threads);
    if (plan.work_size > 0) {
        work_buf.resize(plan.work_size);
        plan.work_data = work_buf.data();
    }
    ggml_graph_compute(graph, &plan);
}

namespace {

// The position and sequence lists of a batch that leaves them to defaults;
// they live until the decode returns.
struct batch_defaults {
    std::vector<llama_pos>     pos;
    std::vector<int32_t>       n_seq_id;
    // Holds a single id, to which all entries of seq_id point.
    std::vector<llama_seq_id>  seq_id_0;
    std::vector<llama_seq_id*> seq_id;

    // Fills only the lists the caller left null. The batch then points into these vectors, so this
    // object must outlive its use.
    void apply(llama_batch& batch) {
        const size_t n = (size_t)batch.n_tokens;
        if (batch.pos == nullptr) {
            pos.resize(n);
            for (size_t i = 0; i < n; i++) {
                // With a start of 10 and a step of 1, three tokens get positions 10, 11 and 12.
                pos[i] = batch.all_pos_0 + (llama_pos)i * batch.all_pos_1;
            }
            batch.pos = pos.data();
        }
        // Both lists are replaced together, so a caller's n_seq_id is ignored when seq_id is null.
        if (batch.seq_id == nullptr) {
            n_seq_id.assign(n, 1);
            seq_id_0.assign(1, batch.all_seq_id);
            seq_id.assign(n, seq_id_0.data());
            batch.n_seq_id = n_seq_id.data();
            batch.seq_id   = seq_id.data();
        }
    }
};

// Graph tensors the allocator placed for the GPU get their place in the
// device scratch buffer at the same offset; inputs are copied over.
void place_gpu_tensors(llama_context& lctx, ggml_cgraph* graph) {
    // Offsets are measured from here, which works because the scratch buffer was given the same
    // size as this one.
    char* const base = (char*)lctx.buf_alloc.data;
    for (int i = 0; i < graph->n_leafs; i++) {
        ggml_tensor* leaf = graph->leafs[i];
        // A tensor whose extra is set already has its device data and must not be moved into
        // scratch.
        if (leaf->backend == GGML_BACKEND_GPU && leaf->extra == nullptr) {
            ggml_cuda_assign_scratch_offset(leaf, (char*)leaf->data - base);
            ggml_cuda_copy_to_device(leaf);
        }
    }
    // Nodes need a place but no copy, since the graph computes their contents.
    for (int i = 0; i < graph->n_nodes; i++) {
        ggml_tensor* node = graph->nodes[i];
        if (node->backend == GGML_BACKEND_GPU && node->extra == nullptr) {
            ggml_cuda_assign_scratch_offset(node, (char*)node->data - base);
        }
    }
}

// Decoding drops to one thread only for these; other architectures keep their thread count even
// when fully offloaded.
bool all_layers_on_gpu_arch(llm_arch arch) {
    switch (arch) {
        case LLM_ARCH_LLAMA:
        case LLM_ARCH_FALCON:
        case LLM_ARCH_BAICHUAN:
        case LLM_ARCH_MPT:
        case LLM_ARCH_REFACT:
            return true;
        default:
            return false;
    }
}

} // namespace

// Checks the batch, claims cache slots, builds and places the graph, computes it and then copies
// the results out. The checks that return -1 come before the slot search, so a batch refused by
// them leaves the cache unchanged. The batch is a copy, so filling in defaults does not touch the
// caller's.
int llama_decode_internal(llama_context& lctx, llama_batch batch) {
    // A negative count becomes 0 and is refused below; converted directly it would turn into a
    // huge unsigned number.
    const uint32_t n_tokens = batch.n_tokens < 0 ? 0 : (uint32_t)batch.n_tokens;
    if (n_tokens == 0) {
        llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: n_tokens == 0", "llama_decode_internal");
        return -1;
    }

    const llama_model&   model   = lctx.model;
    const llama_hparams& hparams = model.hparams;
    const llama_cparams& cparams = lctx.cparams;
    const uint32_t n_batch = cparams.n_batch;
    // A larger batch stops the program instead of returning an error, so callers must split their
    // input. The compute memory was measured for at most this many tokens.
    GGML_ASSERT(n_tokens <= n_batch);

    int n_threads = (int)(n_tokens < 32 ? cparams.n_threads : cparams.n_threads_batch);

    // Exactly one of token ids and embeddings must be given.
    GGML_ASSERT((!batch.token && batch.embd) || (batch.token && !batch.embd));

    const int64_t t_start_us = ggml_time_us();

    GGML_ASSERT(n_threads > 0);

    llama_kv_cache& kv_self = lctx.kv_self;
    // Fails for a context made from a vocabulary-only model, which has no cache.
    GGML_ASSERT(!!kv_self.ctx);

    // an id outside the vocabulary would read past the embedding table
    if (batch.token != nullptr) {
        const int32_t n_vocab = (int32_t)hparams.n_vocab;
        for (uint32_t i = 0; i < n_tokens; i++) {
            if (batch.token[i] < 0 || batch.token[i] >= n_vocab) {
                llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: token[%u] = %d is not in [0, %d)\n",
                          "llama_decode_internal", i, batch.token[i], n_vocab);
                return -1;
            }
        }
    }

    batch_defaults defaults;
    defaults.apply(batch);

    // a learned position table has a row per trained position only
    if (model.position_embd != nullptr) {
        // The positions can be read here even if the caller gave none, because the defaults were
        // applied first.
        const int64_t n_pos = model.position_embd->ne[1];
        for (uint32_t i = 0; i < n_tokens; i++) {
            if (batch.pos[i] < 0 || batch.pos[i] >= n_pos) {
                llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: pos[%u] = %d is not in [0, %lld)\n",
                          "llama_decode_internal", i, batch.pos[i], (long long)n_pos);
                return -1;
            }
        }
    }

    // A full cache is an ordinary outcome, not an error: no cell has changed, so the caller can
    // free some cells or try a smaller batch.
    if (!llama_kv_cache_find_slot(kv_self, batch)) return 1;

    // the cells the batch attends to: at least 32, so that the graph shapes
    // change seldom
    kv_self.n = std::min(cparams.n_ctx, std::max(32u, llama_kv_cache_cell_max(kv_self)));

    // Drops the previous graph's placements, so that this one starts with the whole buffer free.
    ggml_allocr_reset(lctx.alloc);

    ggml_cgraph* graph = llama_build_graph(lctx, batch);
    if (graph == nullptr) return -2;

    ggml_allocr_alloc_graph(lctx.alloc, graph);

    // The outputs are found by place: logits last, final norm just before. The name checks catch a
    // graph whose nodes end in another order before wrong data is copied out.
    ggml_tensor* res        = graph->nodes[graph->n_nodes - 1];
    ggml_tensor* embeddings = graph->nodes[graph->n_nodes - 2];
    GGML_ASSERT(strcmp(res->name, "result_output") == 0);
    GGML_ASSERT(strcmp(embeddings->name, "result_norm") == 0);

    // Has to follow the allocation, since the offsets come from the host addresses it assigned.
    place_gpu_tensors(lctx, graph);
    ggml_cuda_set_mul_mat_q(cparams.mul_mat_q);

    // the outputs are read on the host
    res->backend = GGML_BACKEND_CPU;
    // Without a request for embeddings this tensor can stay on the device.
    if (!lctx.embedding.empty()) embeddings->backend = GGML_BACKEND_CPU;

    // BLAS takes the large products: more threads only contend with it
    if (n_tokens >= 32 && ggml_cpu_has_blas() && !ggml_cpu_has_gpublas()) {
        // A setting of 16 threads drops to 4, while 2 stays 2.
        n_threads = std::min(4, n_threads);
    }
    // with every layer on the GPU one thread drives the graph
    if (ggml_cpu_has_cublas() && all_layers_on_gpu_arch(model.arch) &&
        model.n_gpu_layers >= (int)hparams.n_layer + 3) {
        // For a model of 32 layers this needs n_gpu_layers of at least 35.
        n_threads = 1;
    }

    llama_graph_compute_helper(lctx.work_buffer, graph, n_threads);

    // The graph just computed has rotated the stored keys by these deltas; left in place, they
    // would be applied again at the next decode.
    if (kv_self.has_shift) {
        kv_self.has_shift = false;
        for (llama_kv_cell& cell : kv_self.cells) cell.delta = 0;
    }
    // Moves past the slots just filled, so the next search starts behind them. In a cache of 512,
    // head 500 plus 12 tokens reaches 512 and wraps to 0.
    kv_self.head += n_tokens;
    if (kv_self.head >= kv_self.size) kv_self.head = 0;

    const size_t n_vocab = hparams.n_vocab;
    {
        const float* rows = (const float*)res->data;
        std::vector<float>& logits = lctx.logits;
        if (batch.logits != nullptr) {
            // Row i belongs to batch entry i, flagged or not, so indices match the batch. Rows of
            // unflagged entries hold no result of this decode and must not be read.
            logits.resize(n_vocab * n_tokens);
            for (uint32_t i = 0; i < n_tokens; i++) {
                if (batch.logits[i] == 0) continue;
                memcpy(logits.data() + n_vocab * i, rows + n_vocab * i, sizeof(float) * n_vocab);
            }
        } else if (lctx.logits_all) {
            logits.resize(n_vocab * n_tokens);
            memcpy(logits.data(), rows, sizeof(float) * n_vocab * n_tokens);
        } else {
            logits.resize(n_vocab);
            // Only the last token's row is kept: for 8 tokens the first 7 rows are skipped.
            memcpy(logits.data(), rows + n_vocab * (n_tokens - 1), sizeof(float) * n_vocab);
        }
    }

    if (!lctx.embedding.empty()) {
        const size_t n_embd = hparams.n_embd;
        lctx.embedding.resize(n_embd);
        memcpy(lctx.embedding.data(), (const float*)embeddings->data + n_embd * (n_tokens - 1),
               sizeof(float) * n_embd);
    }

    const int64_t t_elapsed_us = ggml_time_us() - t_start_us;
    llama_timing_counters& timings = lctx.timings;
    // The split is by batch size alone, so a prompt of one token counts as an eval. Both counters
    // count tokens, not calls.
    if (n_tokens == 1) {
        timings.t_eval_us += t_elapsed_us;
        timings.n_eval++;
    } else {
        timings.t_p_eval_us += t_elapsed_us;
        timings.n_p_eval += (int32_t)n_tokens;
    }
    // Loading is taken to end with the first decode, so the load time runs from the model's start
    // through this call.
    if (!lctx.has_evaluated_once) {
        timings.t_load_us       = ggml_time_us() - timings.t_start_us;
        lctx.has_evaluated_once = true;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Entry points

namespace {

// Turns standard exceptions into -3 and logs negative results under the entry point's name. A
// result of 1, for a full cache, passes through unlogged.
int32_t decode_logged(llama_context* ctx, const llama_batch& batch, const char* entry) {
    int ret;
    try {
        ret = llama_decode_internal(*ctx, batch);
    } catch (const std::exception& e) {
        // out of memory for the small per-decode lists or the work area
        llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: %s\n", entry, e.what());
        ret = -3;
    }
    if (ret < 0) llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: failed to decode, ret = %d\n", entry, ret);
    return ret;
}

} // namespace

int32_t llama_decode(struct llama_context* ctx, struct llama_batch batch) {
    return decode_logged(ctx, batch, "llama_decode");
}

// Cached positions from n_past on are removed first, so evaluating again from an earlier point
// replaces the old continuation: with 10 tokens cached and n_past 6, positions 6 to 9 go.
int32_t llama_eval(struct llama_context* ctx, llama_token* tokens, int32_t n_tokens, int n_past) {
    llama_kv_cache_seq_rm(ctx->kv_self, -1, n_past, -1);
    return decode_logged(ctx, llama_batch_get_one(tokens, n_tokens, n_past, 0), "llama_eval");
}

int32_t llama_eval_embd(struct llama_context* ctx, float* embd, int32_t n_tokens, int n_past) {
    llama_kv_cache_seq_rm(ctx->kv_self, -1, n_past, -1);
    // Zeroing leaves the position and sequence lists null, so decoding derives them from the all_
    // values set below: n_past, n_past + 1 and so on, in sequence 0.
    llama_batch batch = {};
    batch.n_tokens   = n_tokens;
    batch.embd       = embd;
    batch.all_pos_0  = n_past;
    batch.all_pos_1  = 1;
    batch.all_seq_id = 0;
    return decode_logged(ctx, batch, "llama_eval_embd");
}

// Takes effect at the next decode, where a count of 0 for the batch size in use fails an
// assertion.
void llama_set_n_threads(struct llama_context* ctx, uint32_t n_threads, uint32_t n_threads_batch) {
    ctx->cparams.n_threads       = n_threads;
    ctx->cparams.n_threads_batch = n_threads_batch;
}

// Points into the context's own vector, at the first row if there are several. The next decode
// overwrites it and may move it.
float* llama_get_logits(struct llama_context* ctx) { return ctx->logits.data(); }

// i must name a row the last decode stored; when only the last token's logits were kept, that is 0
// alone. The cast makes the product 64 bits wide on 64-bit platforms.
float* llama_get_logits_ith(struct llama_context* ctx, int32_t i) {
    return ctx->logits.data() + (size_t)i * ctx->model.hparams.n_vocab;
}

float* llama_get_embeddings(struct llama_context* ctx) {
    return ctx->embedding.empty() ? nullptr : ctx->embedding.data();
}

// ---------------------------------------------------------------------------
// Beam search over the context's decoding

namespace {

// Lets the search run on a context through the decoder interface. It borrows the context and owns
// nothing.
struct context_decoder : llama_beam_decoder {
    llama_context* ctx;

    explicit context_decoder(llama_context* ctx) : ctx(ctx) {}

    void decode(llama_token* tokens, int32_t n_tokens, int32_t pos) override {
        // the search does not look at decode results
        llama_decode(ctx, llama_batch_get_one(tokens, n_tokens, pos, 0));
    }
    const float* logits() override { return llama_get_logits(ctx); }
    int32_t      n_vocab() override { return llama_n_vocab(llama_get_model(ctx)); }
};

} // namespace

// The decoder can live on the stack because the search, callbacks included, finishes before this
// returns. The context is also passed on its own so that the run's time is added to its sampling
// counters.
void llama_beam_search(struct llama_context* ctx, llama_beam_search_callback_fn_t callback,
                       void* callback_data, size_t n_beams, int32_t n_past, int32_t n_predict) {
    context_decoder decoder(ctx);
    llama_beam_search_run(ctx, decoder, callback, callback_data, n_beams, n_past, n_predict);
}
