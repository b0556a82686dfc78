// v2 contexts: creation from a file (the model, then the KV cache and the
// buffers each evaluation builds its graph in, sized by the model's class),
// and their release.
#include "llama_v2-impl.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace {

constexpr size_t MiB = 1024 * 1024;

// The cache of n_ctx positions for every layer; false after printing why.
bool kv_cache_init(const llama_v2_hparams& hparams, llama_v2_kv_cache& cache, enum ggml_v2_type wtype) {
    // The 64-bit cast comes first so the whole product is 64-bit: 4096 x 32 x 32768 is 2^32, which
    // would wrap to 0 in the 32-bit fields.
    const int64_t n_elements = (int64_t)hparams.n_embd * hparams.n_layer * hparams.n_ctx;

    // Keys and values take equal halves, and the extra 2 MiB holds the tensor records. With 4096 x
    // 32 x 512 elements in F16 that is 256 + 2 MiB.
    cache.buf.resize(2 * (size_t)n_elements * ggml_v2_type_size(wtype) + 2 * MiB);

    // The ggml context is laid over cache.buf rather than its own memory, so the buffer must stay
    // in place for as long as cache.ctx and its tensors are used.
    struct ggml_v2_init_params params = {cache.buf.size, cache.buf.addr, false};
    cache.ctx = ggml_v2_init(params);
    if (!cache.ctx) {
        fprintf(stderr, "%s: failed to allocate memory for kv cache\n", "kv_cache_init");
        return false;
    }
    cache.k = ggml_v2_new_tensor_1d(cache.ctx, wtype, n_elements);
    cache.v = ggml_v2_new_tensor_1d(cache.ctx, wtype, n_elements);
    ggml_v2_set_name(cache.k, "cache_k");
    ggml_v2_set_name(cache.v, "cache_v");
    cache.n = 0;
    return true;
}

// Everything after the model: the cache, the outputs and the buffers.
bool init_buffers(llama_v2_context& ctx, const llama_v2_context_params& params, enum ggml_v2_type memory_type) {
    const llama_v2_model&   model   = ctx.model;
    const llama_v2_hparams& hparams = model.hparams;

    if (!kv_cache_init(hparams, ctx.model.kv_self, memory_type)) {
        fprintf(stderr, "%s: kv_cache_init() failed for self-attention cache\n", "llama_v2_init_from_file");
        return false;
    }
    {
        const size_t memory_size = ggml_v2_nbytes(model.kv_self.k) + ggml_v2_nbytes(model.kv_self.v);
        fprintf(stderr, "%s: kv self size  = %7.2f MB\n", "llama_v2_init_from_file", memory_size / (double)MiB);
    }

    const size_t n_vocab = hparams.n_vocab;
    // Capacity only: each evaluation sets the size itself, and since a batch cannot exceed n_ctx
    // tokens, that resize stays within this reservation.
    ctx.logits.reserve(params.logits_all ? (size_t)hparams.n_ctx * n_vocab : n_vocab);
    // Resized, not reserved, because a non-empty vector is what tells the evaluation to copy out
    // the last token's embedding.
    if (params.embedding) ctx.embedding.resize(hparams.n_embd);

    // These sizes depend on the class alone, not on n_ctx, so evaluation checks each batch against
    // them and refuses one that is too large.
    ctx.buf_compute.resize(llama_v2_mem_req_eval(model.type));
    ctx.buf_scratch[0].resize(llama_v2_mem_req_scratch0(model.type));
    ctx.buf_scratch[1].resize(llama_v2_mem_req_scratch1(model.type));
    return true;
}

} // namespace

void llama_v2_context::use_buf(struct ggml_v2_context* ctx, int i) {
    struct ggml_v2_scratch scratch = {0, 0, nullptr};
    // Offset 0 restarts the buffer, so results from its previous use get overwritten. With -1 the
    // empty scratch sends new tensors back to the context's own arena.
    if (i >= 0) scratch = {0, buf_scratch[i].size, buf_scratch[i].addr};
    ggml_v2_set_scratch(ctx, scratch);
    buf_last = i;
}

extern "C" llama_v2_context* llama_v2_init_from_file(const char* path_model, llama_v2_context_params params) {
    ggml_v2_time_init();
    llama_v2_context* ctx = nullptr;
    try {
        ctx = new llama_v2_context;
        // Only a negative seed takes the clock, in whole seconds, so two contexts created within
        // one second draw the same sequence; 0 is an ordinary seed.
        const int seed = params.seed < 0 ? (int)time(NULL) : params.seed;
        ctx->rng        = std::mt19937((uint32_t)seed);
        ctx->logits_all = params.logits_all;
        const enum ggml_v2_type memory_type = params.f16_kv ? GGML_V2_TYPE_F16 : GGML_V2_TYPE_F32;

        if (params.n_ctx < 1) {
            // the cache and every position check take it as a count
            fprintf(stderr, "%s: n_ctx = %d: the context needs at least one position\n",
                    "llama_v2_init_from_file", params.n_ctx);
            delete ctx;
            return nullptr;
        }

        // Declared outside the inner try because the default callback keeps a pointer to it
        // throughout loading.
        unsigned cur_percentage = 0;
        if (params.progress_callback == nullptr) {
            params.progress_callback_user_data = &cur_percentage;
            params.progress_callback           = llama_v2_default_progress_callback;
        }

        try {
            llama_v2_model_load_internal(path_model, *ctx, params.n_ctx, params.n_gpu_layers, memory_type,
                                         params.use_mmap, params.use_mlock, params.vocab_only,
                                         params.progress_callback, params.progress_callback_user_data);
        } catch (const std::string& err) {
            // Format errors arrive as plain strings, which the outer handler for std::exception
            // would miss, letting them escape this C function.
            throw std::runtime_error(err);
        }

        // A vocabulary-only context skips the cache and buffers, so it can't be evaluated:
        // evaluation asserts that the cache context exists.
        if (!params.vocab_only && !init_buffers(*ctx, params, memory_type)) {
            llama_v2_free(ctx);
            return nullptr;
        }
    } catch (const std::exception& err) {
        fprintf(stderr, "error loading model: %s\n", err.what());
        fprintf(stderr, "%s: failed to load model\n", "llama_v2_init_from_file");
        // Works at any stage of failure: ctx is still null if its allocation threw, and the
        // destructors skip ggml contexts that were never created.
        llama_v2_free(ctx);
        return nullptr;
    }
    return ctx;
}

extern "C" void llama_v2_free(llama_v2_context* ctx) {
    // the members go in reverse: scratch and compute buffers, embedding,
    // logits, vocabulary, then the model
    delete ctx;
}
