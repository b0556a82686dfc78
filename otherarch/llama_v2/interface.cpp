// The small functions of the v2 interface: defaults and capabilities,
// accessors, the fixed special tokens, timings and the system-information
// text.
#include "llama_v2-impl.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

extern "C" {

llama_v2_context_params llama_v2_context_default_params(void) {
    llama_v2_context_params result = {
        /*.n_ctx                       =*/512,
        /*.n_gpu_layers                =*/0,
        /*.seed                        =*/-1,
        /*.f16_kv                      =*/true,
        /*.logits_all                  =*/false,
        /*.vocab_only                  =*/false,
        /*.use_mmap                    =*/true,
        /*.use_mlock                   =*/false,
        /*.embedding                   =*/false,
        /*.progress_callback           =*/nullptr,
        /*.progress_callback_user_data =*/nullptr,
    };
    return result;
}

bool llama_v2_mmap_supported(void) { return true; }
bool llama_v2_mlock_supported(void) { return true; }

int llama_v2_get_kv_cache_token_count(const llama_v2_context* ctx) { return ctx->model.kv_self.n; }

void llama_v2_set_rng_seed(llama_v2_context* ctx, int seed) {
    if (seed < 0) seed = (int)time(NULL);
    ctx->rng.seed((uint32_t)seed);
}

// ---------------------------------------------------------------------------
// Accessors

int llama_v2_n_vocab(const llama_v2_context* ctx) { return (int)ctx->vocab.id_to_token.size(); }
int llama_v2_n_ctx(const llama_v2_context* ctx) { return (int)ctx->model.hparams.n_ctx; }
int llama_v2_n_embd(const llama_v2_context* ctx) { return (int)ctx->model.hparams.n_embd; }

float* llama_v2_get_logits(llama_v2_context* ctx) { return ctx->logits.data(); }
float* llama_v2_get_embeddings(llama_v2_context* ctx) { return ctx->embedding.data(); }

llama_v2_token llama_v2_token_bos(void) { return 1; }
llama_v2_token llama_v2_token_eos(void) { return 2; }
llama_v2_token llama_v2_token_nl(void) { return 13; }

// ---------------------------------------------------------------------------
// Timings and system information

void llama_v2_print_timings(llama_v2_context* ctx) {
    const int64_t t_end_us = ggml_v2_time_us();
    // counts of at least 1 keep the averages finite
    const int32_t n_sample = std::max(1, ctx->n_sample);
    const int32_t n_eval   = std::max(1, ctx->n_eval);
    const int32_t n_p_eval = std::max(1, ctx->n_p_eval);
    const char* const f = "llama_v2_print_timings";

    fprintf(stderr, "\n");
    fprintf(stderr, "%s:        load time = %8.2f ms\n", f, ctx->t_load_us / 1000.0);
    fprintf(stderr, "%s:      sample time = %8.2f ms / %5d runs   (%8.2f ms per token)\n", f,
            1e-3 * ctx->t_sample_us, n_sample, 1e-3 * ctx->t_sample_us / n_sample);
    fprintf(stderr, "%s: prompt eval time = %8.2f ms / %5d tokens (%8.2f ms per token)\n", f,
            1e-3 * ctx->t_p_eval_us, n_p_eval, 1e-3 * ctx->t_p_eval_us / n_p_eval);
    fprintf(stderr, "%s:        eval time = %8.2f ms / %5d runs   (%8.2f ms per token)\n", f,
            1e-3 * ctx->t_eval_us, n_eval, 1e-3 * ctx->t_eval_us / n_eval);
    fprintf(stderr, "%s:       total time = %8.2f ms\n", f, (t_end_us - ctx->t_start_us) / 1000.0);
}

void llama_v2_reset_timings(llama_v2_context* ctx) {
    ctx->t_start_us  = ggml_v2_time_us();
    ctx->t_sample_us = ctx->n_sample = 0;
    ctx->t_eval_us   = ctx->n_eval   = 0;
    ctx->t_p_eval_us = ctx->n_p_eval = 0;
}

const char* llama_v2_print_system_info(void) {
    static std::string s;
    const struct {
        const char* label;
        int (*has)(void);
    } features[] = {
        {"AVX = ", ggml_v2_cpu_has_avx},
        {"AVX2 = ", ggml_v2_cpu_has_avx2},
        {"AVX512 = ", ggml_v2_cpu_has_avx512},
        {"AVX512_VBMI = ", ggml_v2_cpu_has_avx512_vbmi},
        {"AVX512_VNNI = ", ggml_v2_cpu_has_avx512_vnni},
        {"FMA = ", ggml_v2_cpu_has_fma},
        {"NEON = ", ggml_v2_cpu_has_neon},
        {"ARM_FMA = ", ggml_v2_cpu_has_arm_fma},
        {"F16C = ", ggml_v2_cpu_has_f16c},
        {"FP16_VA = ", ggml_v2_cpu_has_fp16_va},
        {"WASM_SIMD = ", ggml_v2_cpu_has_wasm_simd},
        {"BLAS = ", ggml_v2_cpu_has_blas},
        {"SSE3 = ", ggml_v2_cpu_has_sse3},
        {"VSX = ", ggml_v2_cpu_has_vsx},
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

std::vector<std::pair<std::string, struct ggml_v2_tensor*>>& llama_v2_internal_get_tensor_map(llama_v2_context* ctx) {
    return ctx->model.tensors_by_name;
}
