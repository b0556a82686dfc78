// v3 contexts: the KV cache, the buffers each evaluation builds its graph
// in (sized from the model's memory tables), creation over a loaded model
// or from a file, freeing, and the exported evaluation forms.
#include "llama_v3-impl.h"

#include "ggml-cuda.h"

#include <ctime>
#include <stdexcept>

namespace {

constexpr size_t MiB = 1024 * 1024;

// The clock counts whole seconds, so contexts created with the default seed within the same second
// start from the same random state.
uint32_t seed_or_time(uint32_t seed) {
    return seed == LLAMA_V3_DEFAULT_SEED ? (uint32_t)time(NULL) : seed;
}

// Sizes the context's cache, outputs and buffers; throws when memory or a
// memory table fails it.
bool init_buffers(llama_v3_context& ctx, const llama_v3_context_params& params) {
    const llama_v3_model&   model   = ctx.model;
    const llama_v3_hparams& hparams = model.hparams;

    // The 16-bit type halves the cache's tensor data compared with 32-bit floats.
    const enum ggml_type memory_type = params.f16_kv ? GGML_TYPE_F16 : GGML_TYPE_F32;
    if (!kv_cache_init(hparams, ctx.kv_self, memory_type, (int)hparams.n_ctx, params.n_gpu_layers)) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: kv_cache_init() failed for self-attention cache\n",
                     "llama_v3_new_context_with_model");
        return false;
    }
    {
        // Counts the two tensors' data only, not the spare room kv_cache_init adds to the buffer.
        const size_t memory_size = ggml_nbytes(ctx.kv_self.k) + ggml_nbytes(ctx.kv_self.v);
        llama_v3_log_info("%s: kv self size  = %7.2f MB\n", "llama_v3_new_context_with_model",
                          memory_size / (double)MiB);
    }

    const size_t n_vocab = hparams.n_vocab;
    // Reserves capacity and leaves the vector empty. With logits_all, n_ctx 2048 and n_vocab
    // 32000, that is 65536000 values; otherwise one row of 32000.
    ctx.logits.reserve(params.logits_all ? (size_t)hparams.n_ctx * n_vocab : n_vocab);
    // Stays empty unless embeddings were requested.
    if (params.embedding) ctx.embedding.resize(hparams.n_embd);

    // One factor derived from the batch size scales all three buffers; the graph overhead is added
    // once, unscaled. Only the first scratch buffer's size also depends on n_ctx.
    const size_t blas_mul = (size_t)get_blas_batch_mul3(params.n_batch);
    ctx.buf_compute.resize(blas_mul * llama_v3_mem_req_eval(model.type) + ggml_graph_overhead());
    ctx.buf_scratch[0].resize(blas_mul * llama_v3_mem_req_scratch0(model.type, hparams.n_ctx));
    ctx.buf_scratch[1].resize(blas_mul * llama_v3_mem_req_scratch1(model.type));
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// KV cache

bool kv_cache_init(const llama_v3_hparams& hparams, llama_v3_kv_cache& cache, enum ggml_type wtype,
                   int n_ctx, int n_gpu_layers) {
    // Width of one position's keys when several heads share a key/value head: n_embd 4096 with 32
    // heads and 8 key/value heads gives 4096 / (32 / 8) = 1024. n_head_kv must be nonzero and no
    // larger than n_head, or a division by zero follows.
    const int64_t n_embd_gqa = hparams.n_embd / (hparams.n_head / hparams.n_head_kv);
    const int64_t n_layer    = hparams.n_layer;
    // Kept in 64 bits because large caches pass the int range: 5120 * 8192 * 60 = 2516582400.
    const int64_t n_elements = n_embd_gqa * ((int64_t)n_ctx * n_layer);

    // Room for keys and values plus 2 MiB for the tensor records and alignment, which share this
    // arena. For 67108864 elements of 2 bytes: 2 * 128 MiB + 2 MiB = 258 MiB.
    cache.buf.resize(2 * (size_t)n_elements * ggml_type_size(wtype) + 2 * MiB);

    // Allocation is on, so the data of k and v lie inside cache.buf; resizing the buffer later
    // would leave both tensors dangling.
    ggml_init_params params = {cache.buf.size, cache.buf.addr(), false};
    cache.ctx = ggml_init(params);
    if (!cache.ctx) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: failed to allocate memory for kv cache\n",
                     "kv_cache_init");
        return false;
    }

    cache.k = ggml_new_tensor_1d(cache.ctx, wtype, n_elements);
    cache.v = ggml_new_tensor_1d(cache.ctx, wtype, n_elements);
    ggml_set_name(cache.k, "cache_k");
    ggml_set_name(cache.v, "cache_v");
    cache.n = 0;

    // Offload counts beyond the layers move the cache too, values before keys: with 32 layers the
    // values go at 34 and the keys at 35.
    if (n_gpu_layers > (int)n_layer + 1) ggml_cuda_assign_buffers_no_scratch(cache.v);
    if (n_gpu_layers > (int)n_layer + 2) ggml_cuda_assign_buffers_no_scratch(cache.k);
    return true;
}

// The null checks cover a cache that was never set up, as in a vocab_only context, or whose
// ggml_init failed.
llama_v3_kv_cache::~llama_v3_kv_cache() {
    if (ctx) ggml_free(ctx);
    // the records stay readable: their arena, buf, goes after this body
    if (k) ggml_cuda_free_data(k);
    if (v) ggml_cuda_free_data(v);
}

// ---------------------------------------------------------------------------
// Contexts

llama_v3_context::~llama_v3_context() {
    // The model goes before the members do, so no member's destructor may read it; the cache's
    // uses only its own tensors.
    if (model_owner) delete &model;
    // then the members in reverse: scratch and compute buffers, the work
    // buffer, embedding, logits and the cache
}

// Returns null on failure and leaves the model to the caller in every case, since model_owner is
// not set here.
extern "C" llama_v3_context* llama_v3_new_context_with_model(llama_v3_model* model,
                                                            llama_v3_context_params params) {
    if (!model) return nullptr;
    // Declared outside the try so that the handler can delete a half-built context; if the
    // constructor itself threw, it is still null and the delete does nothing.
    llama_v3_context* ctx = nullptr;
    try {
        ctx = new llama_v3_context(*model);
        ctx->rng = std::mt19937(seed_or_time(params.seed));
        ctx->logits_all = params.logits_all;
        // A vocab_only context skips all of this and keeps an empty cache and unsized buffers.
        if (!params.vocab_only) {
            // a vocabulary-only model has no weights to evaluate
            if (model->ctx == nullptr) {
                llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: the model has no weights (loaded vocab_only)\n",
                             "llama_v3_new_context_with_model");
                delete ctx;
                return nullptr;
            }
            // Whatever was already allocated when this fails is released by the context's
            // destructor.
            if (!init_buffers(*ctx, params)) {
                delete ctx;
                return nullptr;
            }
        }
    } catch (const std::exception& err) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: failed to create the context: %s\n",
                     "llama_v3_new_context_with_model", err.what());
        delete ctx;
        return nullptr;
    }
    return ctx;
}

extern "C" llama_v3_context* llama_v3_init_from_file(const char* path_model,
                                                    llama_v3_context_params params) {
    llama_v3_model* model = llama_v3_load_model_from_file(path_model, params);
    if (!model) return nullptr;
    llama_v3_context* ctx = llama_v3_new_context_with_model(model, params);
    if (!ctx) {
        // nothing else refers to the model it loaded
        llama_v3_free_model(model);
        return nullptr;
    }
    // Set only once creation has succeeded. Were it set earlier, a failing creation would delete
    // the model along with the context, and the cleanup above would free it a second time.
    ctx->model_owner = true;
    return ctx;
}

// Also frees the model when the context came from llama_v3_init_from_file. Null is accepted, as
// delete ignores it.
extern "C" void llama_v3_free(llama_v3_context* ctx) { delete ctx; }

// ---------------------------------------------------------------------------
// Evaluation

namespace {

// Shared by the token and embedding forms, which each pass null for the input they do not use. An
// exception leaves ok false, so it is logged with its text and then reported as 1 like any other
// failure.
int eval_entry(const char* name, llama_v3_context* ctx, const llama_v3_token* tokens,
               const float* embd, int n_tokens, int n_past, int n_threads, const char* cgraph_fname) {
    bool ok = false;
    try {
        ok = llama_v3_eval_internal(*ctx, tokens, embd, n_tokens, n_past, n_threads, cgraph_fname);
    } catch (const std::exception& err) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: %s\n", name, err.what());
    }
    if (!ok) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: failed to eval\n", name);
        return 1;
    }
    // the load time runs from the start of loading to the first evaluation
    if (!ctx->has_evaluated_once) {
        // Measured after the evaluation returns, so it includes that evaluation and any idle time
        // before it; later calls leave it alone.
        ctx->t_load_us          = ggml_time_us() - ctx->t_start_us;
        ctx->has_evaluated_once = true;
    }
    return 0;
}

} // namespace

extern "C" int llama_v3_eval(llama_v3_context* ctx, const llama_v3_token* tokens, int n_tokens,
                             int n_past, int n_threads) {
    return eval_entry("llama_v3_eval", ctx, tokens, nullptr, n_tokens, n_past, n_threads, nullptr);
}

extern "C" int llama_v3_eval_embd(llama_v3_context* ctx, const float* embd, int n_tokens, int n_past,
                                  int n_threads) {
    return eval_entry("llama_v3_eval_embd", ctx, nullptr, embd, n_tokens, n_past, n_threads, nullptr);
}

extern "C" int llama_v3_eval_export(llama_v3_context* ctx, const char* fname) {
    const int n_batch = 1;
    // Passed on as n_past, not as a context size: one token at position 511 makes the graph span
    // 512 positions.
    const int n_ctx   = 512 - n_batch;
    const llama_v3_token tmp[n_batch] = {llama_v3_token_bos()};
    bool ok = false;
    try {
        // Calls the evaluator directly instead of through eval_entry, so an export neither sets
        // the load time nor counts as the first evaluation.
        ok = llama_v3_eval_internal(*ctx, tmp, nullptr, n_batch, n_ctx, 1, fname);
    } catch (const std::exception& err) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: %s\n", "llama_v3_eval_export", err.what());
    }
    if (!ok) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: failed to eval\n", "llama_v3_eval_export");
        return 1;
    }
    return 0;
}

extern "C" void llama_v3_nop(ggml_tensor* tensor) { (void)tensor; }
