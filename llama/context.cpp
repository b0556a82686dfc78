// Contexts: the working settings drawn from the parameters and the model,
// creation with the KV cache and the measuring pass that sizes the compute
// memory, release, and the accessors and timings over a context.
#include "graph.h"
#include "ggml-cuda.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <stdexcept>

namespace {

// A double, so that dividing a byte count by it keeps the fraction the log lines print.
const double MB = 1024.0 * 1024.0;

// Room for the tensor records of the largest graph, and the graph record.
size_t compute_records_size() {
    return ggml_tensor_overhead() * GGML_MAX_NODES + ggml_graph_overhead();
}

// All bits set asks for a seed from the clock, in whole seconds, so two contexts made within the
// same second get the same one. Other values, 0 included, are used as given.
uint32_t seed_or_time(uint32_t seed) {
    return seed == 0xFFFFFFFFu ? (uint32_t)time(nullptr) : seed;
}

// Takes the caller's values, then falls back to the model's for those left at zero or unspecified.
// The scaling type has to be settled before the last two adjustments, which depend on it. n_ctx
// can still come out as 0 when the model's value is 0 too; new_context refuses that.
llama_cparams make_cparams(const llama_hparams& hparams, const llama_context_params& params) {
    llama_cparams cparams = {};
    cparams.n_batch          = params.n_batch;
    cparams.n_threads        = params.n_threads;
    cparams.n_threads_batch  = params.n_threads_batch;
    cparams.yarn_ext_factor  = params.yarn_ext_factor;
    cparams.yarn_attn_factor = params.yarn_attn_factor;
    cparams.yarn_beta_fast   = params.yarn_beta_fast;
    cparams.yarn_beta_slow   = params.yarn_beta_slow;
    cparams.mul_mat_q        = params.mul_mat_q;

    // zero takes the model's trained value
    cparams.n_ctx           = params.n_ctx != 0 ? params.n_ctx : hparams.n_ctx_train;
    cparams.rope_freq_base  = params.rope_freq_base != 0.0f ? params.rope_freq_base
                                                            : hparams.rope_freq_base_train;
    cparams.rope_freq_scale = params.rope_freq_scale != 0.0f ? params.rope_freq_scale
                                                             : hparams.rope_freq_scale_train;
    // The caller's value wins, then the model's own original length, then its trained length: with
    // 0, 0 and 2048 the result is 2048.
    cparams.n_yarn_orig_ctx = params.yarn_orig_ctx != 0       ? params.yarn_orig_ctx
                              : hparams.n_yarn_orig_ctx != 0 ? hparams.n_yarn_orig_ctx
                                                             : hparams.n_ctx_train;

    int8_t rope_scaling_type = params.rope_scaling_type;
    if (rope_scaling_type == LLAMA_ROPE_SCALING_UNSPECIFIED) {
        rope_scaling_type = hparams.rope_scaling_type_train;
    }
    // This overrides even an explicit request: a caller's scale of 0.5 becomes 1 when the scaling
    // type resolves to none.
    if (rope_scaling_type == LLAMA_ROPE_SCALING_NONE) cparams.rope_freq_scale = 1.0f;
    // A negative factor means "choose by scaling type"; a caller's 0 or more is kept.
    if (cparams.yarn_ext_factor < 0.0f) {
        cparams.yarn_ext_factor = rope_scaling_type == LLAMA_ROPE_SCALING_YARN ? 1.0f : 0.0f;
    }
    return cparams;
}

// Sizes the compute memory by building and placing the largest graph the
// context can need: a full batch at the end of the cache, with the K shift.
bool measure_compute(llama_context& ctx) {
    const char* const f = "llama_new_context_with_model";
    const llama_cparams& cparams = ctx.cparams;

    // The measuring allocator works out placements without memory behind them. Its alignment of 32
    // must match that of the real allocator made below, or the measured size would not fit.
    ctx.alloc = ggml_allocr_new_measure(32);
    if (ctx.alloc == nullptr) return false;

    // With n_ctx 2048 and n_batch 512 this gives 512 tokens after 1536 past ones. With n_ctx 256
    // the batch shrinks to 256 and n_past is 0, so the positions never run beyond the cache.
    const int32_t n_tokens = (int32_t)std::min(cparams.n_ctx, cparams.n_batch);
    const int32_t n_past   = (int32_t)cparams.n_ctx - n_tokens;
    // only selects the token form of the graph: a measuring build reads no input
    llama_token token = llama_token_bos(&ctx.model);
    ggml_cgraph* graph = llama_build_graph(ctx, llama_batch_get_one(&token, n_tokens, n_past, 0));
    if (graph == nullptr) return false;

    // The extra 32 bytes leave room for aligning the start of the buffer.
    const size_t alloc_size = ggml_allocr_alloc_graph(ctx.alloc, graph) + 32;
    llama_log_info("%s: compute buffer total size = %.2f MB\n", f,
                   (ctx.buf_compute.size + alloc_size) / MB);

    // The pointer is cleared at once because the resize below can fail, and the context's
    // destructor would then free the same allocator again.
    ggml_allocr_free(ctx.alloc);
    ctx.alloc = nullptr;
    if (!ctx.buf_alloc.resize(alloc_size)) {
        llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: failed to allocate %.2f MB of compute memory\n", f,
                  alloc_size / MB);
        return false;
    }
    // The allocator keeps working over this buffer for the life of the context, so buf_alloc must
    // not be resized while it exists.
    ctx.alloc = ggml_allocr_new(ctx.buf_alloc.data, ctx.buf_alloc.size, 32);
    if (ctx.alloc == nullptr) return false;

    // The device scratch gets the host buffer's size because decoding places GPU tensors at the
    // same offsets in both.
    ggml_cuda_set_scratch_size(alloc_size);
    // without a usable GPU there is no VRAM to report
    if (llama_gpu_device_count() <= 0) return true;
    llama_log_info("%s: VRAM scratch buffer: %.2f MB\n", f, alloc_size / MB);
    size_t vram_model = 0;
    for (const auto& it : ctx.model.named_tensors) {
        const ggml_tensor* t = it.second;
        if (t->backend == GGML_BACKEND_GPU || t->backend == GGML_BACKEND_GPU_SPLIT) {
            vram_model += ggml_nbytes(t);
        }
    }
    size_t vram_kv = 0;
    for (const ggml_tensor* t : {ctx.kv_self.k, ctx.kv_self.v}) {
        if (t->backend == GGML_BACKEND_GPU) vram_kv += ggml_nbytes(t);
    }
    llama_log_info("%s: total VRAM used: %.2f MB (model: %.2f MB, context: %.2f MB)\n", f,
                   (vram_model + alloc_size + vram_kv) / MB, vram_model / MB,
                   (alloc_size + vram_kv) / MB);
    return true;
}

llama_context* new_context(const llama_model& model, const llama_context_params& params) {
    const char* const f = "llama_new_context_with_model";

    const uint32_t seed = seed_or_time(params.seed);

    // Until release() hands it to the caller, this pointer owns the context, so each early return
    // and each exception frees whatever was already built.
    std::unique_ptr<llama_context> ctx(new llama_context(model, seed));
    // The first decode computes the load time from this start, so it must be the model's and not
    // the context's creation time.
    ctx->timings.t_start_us = model.t_start_us;
    ctx->timings.t_load_us  = model.t_load_us;
    ctx->cparams            = make_cparams(model.hparams, params);

    llama_log_info("%s: n_ctx      = %u\n", f, ctx->cparams.n_ctx);
    llama_log_info("%s: freq_base  = %.1f\n", f, ctx->cparams.rope_freq_base);
    llama_log_info("%s: freq_scale = %g\n", f, ctx->cparams.rope_freq_scale);

    ctx->logits_all = params.logits_all;

    // Such a context has no cache and no allocator, and decoding with it stops at an assertion.
    if (model.hparams.vocab_only) return ctx.release();

    // a model whose graph cannot be built gets no context, nor does a
    // context that could not decode a single token
    try {
        llama_graph_check_model(model);
        if (ctx->cparams.n_ctx == 0) {
            throw std::runtime_error("n_ctx is 0, and so is the model's trained context length");
        }
        if (ctx->cparams.n_batch == 0) throw std::runtime_error("n_batch is 0 (at least 1)");
    } catch (const std::exception& e) {
        llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: %s\n", f, e.what());
        return nullptr;
    }

    // Half precision takes two bytes a value instead of four, which halves the cache.
    const ggml_type kv_type = params.f16_kv ? GGML_TYPE_F16 : GGML_TYPE_F32;
    if (!llama_kv_cache_init(model.hparams, ctx->kv_self, kv_type, ctx->cparams.n_ctx,
                             model.n_gpu_layers)) {
        llama_log(LLAMA_LOG_LEVEL_ERROR,
                  "%s: llama_kv_cache_init() failed for self-attention cache\n", f);
        return nullptr;
    }
    llama_log_info("%s: kv self size  = %7.2f MB\n", f,
                   (ggml_nbytes(ctx->kv_self.k) + ggml_nbytes(ctx->kv_self.v)) / MB);

    const size_t n_vocab = model.hparams.n_vocab;
    // Only capacity is set aside; the vector stays empty until a decode. For 512 cells and 32000
    // tokens, logits_all reserves 62.5 MB. A batch that flags its entries can still outgrow the
    // single row reserved otherwise.
    ctx->logits.reserve(params.logits_all ? (size_t)ctx->cparams.n_ctx * n_vocab : n_vocab);
    // The size doubles as the switch: decoding copies embeddings only when this vector is not
    // empty.
    if (params.embedding) ctx->embedding.resize(model.hparams.n_embd);

    // This has to precede the measuring pass, whose graph already needs room for its tensor
    // records.
    if (!ctx->buf_compute.resize(compute_records_size())) {
        llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: failed to allocate the graph records\n", f);
        return nullptr;
    }
    if (!measure_compute(*ctx)) {
        llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: failed to set up the compute memory\n", f);
        return nullptr;
    }
    return ctx.release();
}

} // namespace

// The body runs before the members are destroyed, so the allocator goes while the buffer it works
// over still exists. It is null for a vocabulary-only context or after a failed setup.
llama_context::~llama_context() {
    if (alloc != nullptr) ggml_allocr_free(alloc);
    // the members follow: compute memory, the output vectors, then the cache
}

// Standard exceptions, such as running out of memory, end here as a logged error and a null
// result, so callers need only test the pointer.
struct llama_context* llama_new_context_with_model(struct llama_model* model,
                                                   struct llama_context_params params) {
    if (model == nullptr) return nullptr;
    try {
        return new_context(*model, params);
    } catch (const std::exception& e) {
        llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: %s\n", "llama_new_context_with_model", e.what());
        return nullptr;
    }
}

// Null is accepted, as delete ignores it. The model is only referenced and stays alive.
void llama_free(struct llama_context* ctx) { delete ctx; }

const struct llama_model* llama_get_model(const struct llama_context* ctx) { return &ctx->model; }

// The length in effect, so a request of 0 reads back as the model's trained length.
int llama_n_ctx(const struct llama_context* ctx) { return (int)ctx->cparams.n_ctx; }

// Restarts the random sequence: the same seed repeats the same draws, except for the value that
// selects the clock.
void llama_set_rng_seed(struct llama_context* ctx, uint32_t seed) {
    ctx->rng.seed(seed_or_time(seed));
}

// ---------------------------------------------------------------------------
// Timings

struct llama_timings llama_get_timings(struct llama_context* ctx) { return llama_timings_of(ctx->timings); }

void llama_print_timings(struct llama_context* ctx) {
    llama_timings_print(llama_get_timings(ctx));
}

void llama_reset_timings(struct llama_context* ctx) { llama_timings_reset(ctx->timings); }

void llama_dump_timing_info_yaml(FILE* stream, const struct llama_context* ctx) {
    llama_timings_dump_yaml(stream, ctx->timings);
}
