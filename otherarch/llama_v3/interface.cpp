// The small functions of the v3 interface: defaults and capabilities,
// back-end set-up, accessors, the fixed special tokens, timings and the
// system-information text.
#include "llama_v3-impl.h"

#include <ctime>

extern "C" {

// The values are matched to fields by position, and the names are only comments. A new field must
// go in at the same place as in the struct, or neighbours of the same type, such as the run of
// bools, would silently swap meaning.
llama_v3_context_params llama_v3_context_default_params(void) {
    llama_v3_context_params result = {
        /*.seed                        =*/LLAMA_V3_DEFAULT_SEED,
        /*.n_ctx                       =*/512,
        /*.n_batch                     =*/512,
        /*.n_gqa                       =*/1,
        /*.rms_norm_eps                =*/5e-6f,
        /*.n_gpu_layers                =*/0,
        /*.main_gpu                    =*/0,
        /*.tensor_split                =*/nullptr,
        /*.rope_freq_base              =*/10000.0f,
        /*.rope_freq_scale             =*/1.0f,
        /*.progress_callback           =*/nullptr,
        /*.progress_callback_user_data =*/nullptr,
        /*.low_vram                    =*/false,
        /*.mul_mat_q                   =*/false,
        /*.f16_kv                      =*/true,
        /*.logits_all                  =*/false,
        /*.vocab_only                  =*/false,
        /*.use_mmap                    =*/true,
        /*.use_mlock                   =*/false,
        /*.embedding                   =*/false,
    };
    return result;
}

int  llama_v3_max_devices(void) { return LLAMA_V3_MAX_DEVICES; }
bool llama_v3_mmap_supported(void) { return true; }
bool llama_v3_mlock_supported(void) { return true; }

// Belongs before any other work with the library: it starts the clock that the timings here and in
// the evaluation read.
void llama_v3_backend_init(bool numa) {
    ggml_time_init();
    // the first context runs the tensor library's one-time set-up
    {
        // The context is wanted only for the side effect of its creation, so it asks for no memory
        // and is freed at once.
        ggml_init_params params = {0, nullptr, false};
        ggml_context* ctx = ggml_init(params);
        ggml_free(ctx);
    }
    if (numa) ggml_numa_init();
}

// Initialization frees its own context and keeps no handle, which leaves nothing to release here.
void llama_v3_backend_free(void) {}

int64_t llama_v3_time_us(void) { return ggml_time_us(); }

// Returns string literals, which the caller must not free. Without a default case, a compiler with
// switch warnings on can point out an enumerator that has no name yet; values outside the enum
// reach the last return.
const char* llama_v3_ftype_name(enum llama_v3_ftype ftype) {
    switch (ftype) {
        case LLAMA_V3_FTYPE_ALL_F32: return "all F32";
        case LLAMA_V3_FTYPE_MOSTLY_F16: return "mostly F16";
        case LLAMA_V3_FTYPE_MOSTLY_Q4_0: return "mostly Q4_0";
        case LLAMA_V3_FTYPE_MOSTLY_Q4_1: return "mostly Q4_1";
        case LLAMA_V3_FTYPE_MOSTLY_Q4_1_SOME_F16: return "mostly Q4_1, some F16";
        case LLAMA_V3_FTYPE_MOSTLY_Q8_0: return "mostly Q8_0";
        case LLAMA_V3_FTYPE_MOSTLY_Q5_0: return "mostly Q5_0";
        case LLAMA_V3_FTYPE_MOSTLY_Q5_1: return "mostly Q5_1";
        case LLAMA_V3_FTYPE_MOSTLY_Q2_K: return "mostly Q2_K";
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_S: return "mostly Q3_K - Small";
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_M: return "mostly Q3_K - Medium";
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_L: return "mostly Q3_K - Large";
        case LLAMA_V3_FTYPE_MOSTLY_Q4_K_S: return "mostly Q4_K - Small";
        case LLAMA_V3_FTYPE_MOSTLY_Q4_K_M: return "mostly Q4_K - Medium";
        case LLAMA_V3_FTYPE_MOSTLY_Q5_K_S: return "mostly Q5_K - Small";
        case LLAMA_V3_FTYPE_MOSTLY_Q5_K_M: return "mostly Q5_K - Medium";
        case LLAMA_V3_FTYPE_MOSTLY_Q6_K: return "mostly Q6_K";
    }
    return "unknown, may not work";
}

// The evaluation sets this to n_past + n_tokens, so 8 tokens after 20 give 28. It is no running
// total: evaluating again from a smaller n_past lowers it.
int llama_v3_get_kv_cache_token_count(const llama_v3_context* ctx) { return ctx->kv_self.n; }

// The default seed is a marker for "take the clock". The clock counts whole seconds, so two such
// calls within one second start the same sequence; any other seed gives a repeatable one.
void llama_v3_set_rng_seed(llama_v3_context* ctx, uint32_t seed) {
    if (seed == LLAMA_V3_DEFAULT_SEED) seed = (uint32_t)time(NULL);
    ctx->rng.seed(seed);
}

// ---------------------------------------------------------------------------
// Accessors

int llama_v3_n_vocab_from_model(const llama_v3_model* model) { return (int)model->vocab.id_to_token.size(); }
int llama_v3_n_ctx_from_model(const llama_v3_model* model) { return (int)model->hparams.n_ctx; }
int llama_v3_n_embd_from_model(const llama_v3_model* model) { return (int)model->hparams.n_embd; }

// The count is the number of vocabulary entries, while the evaluation sizes a row of logits by
// hparams.n_vocab. Stepping through the logits with this count relies on the two being equal.
int llama_v3_n_vocab(const llama_v3_context* ctx) { return llama_v3_n_vocab_from_model(&ctx->model); }
int llama_v3_n_ctx(const llama_v3_context* ctx) { return llama_v3_n_ctx_from_model(&ctx->model); }
int llama_v3_n_embd(const llama_v3_context* ctx) { return llama_v3_n_embd_from_model(&ctx->model); }

// Follows snprintf: the result is the length of the full text without its terminator, even when it
// was cut. A text of 20 characters in a buffer of 16 returns 20 and stores 15 and the terminator,
// so a result of buf_size or more means truncation.
int llama_v3_model_type(const llama_v3_model* model, char* buf, size_t buf_size) {
    // loading refuses the classes without a name
    const char* type = llama_v3_model_type_name(model->type);
    return snprintf(buf, buf_size, "LLaMA %s %s", type ? type : "?",
                    llama_v3_ftype_word_name(model->hparams.ftype));
}

int llama_v3_get_vocab(const llama_v3_context* ctx, const char** strings, float* scores, int capacity) {
    return llama_v3_get_vocab_from_model(&ctx->model, strings, scores, capacity);
}

// Points into the context's own vector, which the next evaluation overwrites and may reallocate.
// With logits_all there is one row per token of the batch, row i starting at i * n_vocab;
// otherwise there is just the last token's row.
float* llama_v3_get_logits(llama_v3_context* ctx) { return ctx->logits.data(); }

// The vector's being non-empty is also what tells the evaluation to fill it. It then holds n_embd
// floats, the final norm's output for the last token of the batch.
float* llama_v3_get_embeddings(llama_v3_context* ctx) {
    return ctx->embedding.empty() ? nullptr : ctx->embedding.data();
}

llama_v3_token llama_v3_token_bos(void) { return 1; }
llama_v3_token llama_v3_token_eos(void) { return 2; }
// In the LLaMA vocabulary three control tokens precede the 256 byte tokens, so the newline byte,
// 10, has id 3 + 10 = 13.
llama_v3_token llama_v3_token_nl(void) { return 13; }

// ---------------------------------------------------------------------------
// Timings and system information

llama_v3_timings llama_v3_get_timings(llama_v3_context* ctx) {
    // counts of at least 1 keep the averages finite
    llama_v3_timings result = {
        /*.t_start_ms  =*/1e-3 * ctx->t_start_us,
        /*.t_end_ms    =*/1.00 * ggml_time_ms(),
        /*.t_load_ms   =*/1e-3 * ctx->t_load_us,
        /*.t_sample_ms =*/1e-3 * ctx->t_sample_us,
        /*.t_p_eval_ms =*/1e-3 * ctx->t_p_eval_us,
        /*.t_eval_ms   =*/1e-3 * ctx->t_eval_us,

        /*.n_sample =*/std::max(1, ctx->n_sample),
        /*.n_p_eval =*/std::max(1, ctx->n_p_eval),
        /*.n_eval   =*/std::max(1, ctx->n_eval),
    };
    return result;
}

void llama_v3_print_timings(llama_v3_context* ctx) {
    const llama_v3_timings t = llama_v3_get_timings(ctx);
    const char* const f = "llama_v3_print_timings";
    llama_v3_log_info("\n");
    llama_v3_log_info("%s:        load time = %8.2f ms\n", f, t.t_load_ms);
    // For example, 500 ms over 100 runs print as 5.00 ms per token and 1e3 / 500 * 100 = 200
    // tokens per second. The grammar functions add their time to t_sample_us without raising
    // n_sample, so their cost shows up as a higher time per token.
    llama_v3_log_info("%s:      sample time = %8.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)\n",
                      f, t.t_sample_ms, t.n_sample, t.t_sample_ms / t.n_sample, 1e3 / t.t_sample_ms * t.n_sample);
    // The evaluation sorts by batch size alone: batches of two or more tokens count here, token by
    // token, and a batch of one counts as an eval run below, even if it is a prompt.
    llama_v3_log_info("%s: prompt eval time = %8.2f ms / %5d tokens (%8.2f ms per token, %8.2f tokens per second)\n",
                      f, t.t_p_eval_ms, t.n_p_eval, t.t_p_eval_ms / t.n_p_eval, 1e3 / t.t_p_eval_ms * t.n_p_eval);
    llama_v3_log_info("%s:        eval time = %8.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)\n",
                      f, t.t_eval_ms, t.n_eval, t.t_eval_ms / t.n_eval, 1e3 / t.t_eval_ms * t.n_eval);
    // Wall time since the start or the last reset, so it also holds the time spent between calls
    // and can exceed the sum of the lines above.
    llama_v3_log_info("%s:       total time = %8.2f ms\n", f, t.t_end_ms - t.t_start_ms);
}

// The load time is kept, as loading is not repeated. Moving t_start_us makes the total count from
// here as well.
void llama_v3_reset_timings(llama_v3_context* ctx) {
    ctx->t_start_us = ggml_time_us();
    ctx->t_sample_us = ctx->n_sample = 0;
    ctx->t_eval_us = ctx->n_eval = 0;
    ctx->t_p_eval_us = ctx->n_p_eval = 0;
}

// The text lives in one static string that each call rewrites, so a caller who wants to keep it
// has to copy it.
const char* llama_v3_print_system_info(void) {
    static std::string s;
    // Each label brings its own " = ", so the loop adds only the number and a separator, as in
    // "AVX = 1 | AVX2 = 0 | ". A new feature needs just a row here.
    const struct {
        const char* label;
        int (*has)(void);
    } features[] = {
        {"AVX = ", ggml_cpu_has_avx},         {"AVX2 = ", ggml_cpu_has_avx2},
        {"AVX512 = ", ggml_cpu_has_avx512},   {"AVX512_VBMI = ", ggml_cpu_has_avx512_vbmi},
        {"AVX512_VNNI = ", ggml_cpu_has_avx512_vnni}, {"FMA = ", ggml_cpu_has_fma},
        {"NEON = ", ggml_cpu_has_neon},       {"ARM_FMA = ", ggml_cpu_has_arm_fma},
        {"F16C = ", ggml_cpu_has_f16c},       {"FP16_VA = ", ggml_cpu_has_fp16_va},
        {"WASM_SIMD = ", ggml_cpu_has_wasm_simd}, {"BLAS = ", ggml_cpu_has_blas},
        {"SSE3 = ", ggml_cpu_has_sse3},       {"VSX = ", ggml_cpu_has_vsx},
    };
    s.clear();
    for (const auto& feature : features) {
        s += feature.label;
        s += std::to_string(feature.has());
        s += " | ";
    }
    return s.c_str();
}

} // extern "C"

// Hands out the model's own list, not a copy, so the reference is good only as long as the model.
const std::vector<std::pair<std::string, ggml_tensor*>>& llama_v3_internal_get_tensor_map(llama_v3_context* ctx) {
    return ctx->model.tensors_by_name;
}
