// Read-only views of the runtime: model accessors and the one-line model
// description, sizes and parameter counts, the timing record with its report
// lines and YAML block, and the build's processor features.
#include "context.h"

#include <algorithm>
#include <cinttypes>
#include <string>

// ---------------------------------------------------------------------------
// Model accessors

enum vocab_type llama_vocab_type(const struct llama_model* model) { return model->vocab.type; }

// Counts the entries of the loaded vocabulary table rather than returning hparams.n_vocab, which
// llm_load_hparams takes from the file's metadata.
int llama_n_vocab(const struct llama_model* model) { return (int)model->vocab.id_to_token.size(); }

int llama_n_ctx_train(const struct llama_model* model) { return (int)model->hparams.n_ctx_train; }

int llama_n_embd(const struct llama_model* model) { return (int)model->hparams.n_embd; }

float llama_rope_freq_scale_train(const struct llama_model* model) {
    return model->hparams.rope_freq_scale_train;
}

// The result is the length of the full text even when it was cut, so a value of buf_size or more
// means truncation: a 20-character description needs 21 bytes.
int llama_model_desc(const struct llama_model* model, char* buf, size_t buf_size) {
    return snprintf(buf, buf_size, "%s %s %s", llm_arch_to_name(model->arch).c_str(),
                    llama_model_type_to_name(model->type),
                    llama_ftype_to_name(model->ftype).c_str());
}

// Adds the bytes as stored, so quantized weights make the sum smaller, while llama_model_n_params
// counts elements and is the same for any weight type. Both walk named_tensors and give 0 when it
// is empty.
uint64_t llama_model_size(const struct llama_model* model) {
    uint64_t size = 0;
    for (const auto& it : model->named_tensors) size += ggml_nbytes(it.second);
    return size;
}

uint64_t llama_model_n_params(const struct llama_model* model) {
    uint64_t n = 0;
    for (const auto& it : model->named_tensors) n += (uint64_t)ggml_nelements(it.second);
    return n;
}

struct ggml_tensor* llama_get_model_tensor(struct llama_model* model, const char* name) {
    // a vocabulary-only model has no weight context
    if (model->ctx == nullptr) return nullptr;
    return ggml_get_tensor(model->ctx, name);
}

// Hands out the model's own list by reference, not a copy, so the reference must not be used after
// the model is freed.
const std::vector<std::pair<std::string, struct ggml_tensor*>>&
llama_internal_get_tensor_map(struct llama_context* ctx) {
    return ctx->model.named_tensors;
}

// ---------------------------------------------------------------------------
// Timings

llama_timings llama_timings_of(const llama_timing_counters& c) {
    // Takes a snapshot: the counters are in microseconds and become milliseconds, and the end time
    // is the moment of this call, so a later snapshot of the same counters shows a longer total.
    llama_timings t = {};
    t.t_start_ms  = 1e-3 * c.t_start_us;
    // The clock already gives milliseconds; the factor 1.00 only turns the integer into a double.
    t.t_end_ms    = 1.00 * ggml_time_ms();
    t.t_load_ms   = 1e-3 * c.t_load_us;
    t.t_sample_ms = 1e-3 * c.t_sample_us;
    t.t_p_eval_ms = 1e-3 * c.t_p_eval_us;
    t.t_eval_ms   = 1e-3 * c.t_eval_us;
    // Raising the counts to 1 keeps the per-token divisions in llama_timings_print defined when
    // nothing ran; such a phase is then reported as 1 run. std::max needs both arguments of one
    // type, so the counters have to stay int.
    t.n_sample    = std::max(1, c.n_sample);
    t.n_p_eval    = std::max(1, c.n_p_eval);
    t.n_eval      = std::max(1, c.n_eval);
    return t;
}

// Each phase line shows time / count and its inverse scaled to seconds: 500 ms over 20 runs is 25
// ms per token and 1e3 / 500 * 20 = 40 tokens per second. A phase with zero time prints an
// infinite rate, since these are floating-point divisions.
void llama_timings_print(const llama_timings& t) {
    const char* const f = "llama_print_timings";
    llama_log_info("\n");
    llama_log_info("%s:        load time = %10.2f ms\n", f, t.t_load_ms);
    llama_log_info("%s:      sample time = %10.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)\n",
                   f, t.t_sample_ms, t.n_sample, t.t_sample_ms / t.n_sample,
                   1e3 / t.t_sample_ms * t.n_sample);
    llama_log_info("%s: prompt eval time = %10.2f ms / %5d tokens (%8.2f ms per token, %8.2f tokens per second)\n",
                   f, t.t_p_eval_ms, t.n_p_eval, t.t_p_eval_ms / t.n_p_eval,
                   1e3 / t.t_p_eval_ms * t.n_p_eval);
    llama_log_info("%s:        eval time = %10.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)\n",
                   f, t.t_eval_ms, t.n_eval, t.t_eval_ms / t.n_eval, 1e3 / t.t_eval_ms * t.n_eval);
    // Elapsed time since the start mark, not the sum of the phases above, so it also includes time
    // spent between calls.
    llama_log_info("%s:       total time = %10.2f ms\n", f, t.t_end_ms - t.t_start_ms);
}

// Moves the start mark to now, which makes the next total count from here. t_load_us is left out
// because the load is not repeated.
void llama_timings_reset(llama_timing_counters& c) {
    c.t_start_us  = ggml_time_us();
    c.t_sample_us = 0;
    c.t_p_eval_us = 0;
    c.t_eval_us   = 0;
    c.n_sample    = 0;
    c.n_p_eval    = 0;
    c.n_eval      = 0;
}

// Takes the counters themselves rather than a llama_timings, whose counts have been raised to 1.
// The banner lines start with # and are therefore YAML comments, and the keys are written in
// alphabetical order.
void llama_timings_dump_yaml(FILE* stream, const llama_timing_counters& c) {
    fprintf(stream, "\n");
    fprintf(stream, "###########\n");
    fprintf(stream, "# Timings #\n");
    fprintf(stream, "###########\n");
    fprintf(stream, "\n");
    // raw counters: a zero count or time gives inf or nan, as the dumps expect
    fprintf(stream, "mst_eval: %.2f  # ms / token during generation\n",
            1.0e-3 * c.t_eval_us / c.n_eval);
    fprintf(stream, "mst_p_eval: %.2f  # ms / token during prompt processing\n",
            1.0e-3 * c.t_p_eval_us / c.n_p_eval);
    fprintf(stream, "mst_sample: %.2f  # ms / token during sampling\n",
            1.0e-3 * c.t_sample_us / c.n_sample);
    fprintf(stream, "n_eval: %d  # number of tokens generated (excluding the first one)\n", c.n_eval);
    fprintf(stream, "n_p_eval: %d  # number of tokens processed in batches at the beginning\n",
            c.n_p_eval);
    fprintf(stream, "n_sample: %d  # number of sampled tokens\n", c.n_sample);
    // PRId64 supplies the right conversion for a 64-bit integer on each platform, where int64_t
    // may be long or long long.
    fprintf(stream, "t_eval_us: %" PRId64 "  # total microseconds spent generating tokens\n", c.t_eval_us);
    fprintf(stream, "t_load_us: %" PRId64 "  # total microseconds spent loading the model\n", c.t_load_us);
    fprintf(stream, "t_p_eval_us: %" PRId64 "  # total microseconds spent prompt processing\n",
            c.t_p_eval_us);
    fprintf(stream, "t_sample_us: %" PRId64 "  # total microseconds spent sampling\n", c.t_sample_us);
    // The double constant comes first so that the whole expression is floating point: 1.0e6 * 20 /
    // 500000 gives 40.00, while 20 / 500000 on its own would be an integer 0.
    fprintf(stream, "ts_eval: %.2f  # tokens / second during generation\n",
            1.0e6 * c.n_eval / c.t_eval_us);
    fprintf(stream, "ts_p_eval: %.2f  # tokens / second during prompt processing\n",
            1.0e6 * c.n_p_eval / c.t_p_eval_us);
    fprintf(stream, "ts_sample: %.2f  # tokens / second during sampling\n",
            1.0e6 * c.n_sample / c.t_sample_us);
}

// ---------------------------------------------------------------------------
// System information

const char* llama_print_system_info(void) {
    // Static so that the returned pointer outlives the call. The next call rewrites the string, so
    // a caller that wants to keep the text has to copy it.
    static std::string s;
    // Pairs each label with the function that reports it; a new feature needs one more row, and
    // the row order is the output order.
    const struct {
        const char* name;
        int (*has)(void);
    } features[] = {
        {"AVX", ggml_cpu_has_avx},           {"AVX2", ggml_cpu_has_avx2},
        {"AVX512", ggml_cpu_has_avx512},     {"AVX512_VBMI", ggml_cpu_has_avx512_vbmi},
        {"AVX512_VNNI", ggml_cpu_has_avx512_vnni}, {"FMA", ggml_cpu_has_fma},
        {"NEON", ggml_cpu_has_neon},         {"ARM_FMA", ggml_cpu_has_arm_fma},
        {"F16C", ggml_cpu_has_f16c},         {"FP16_VA", ggml_cpu_has_fp16_va},
        {"WASM_SIMD", ggml_cpu_has_wasm_simd}, {"BLAS", ggml_cpu_has_blas},
        {"SSE3", ggml_cpu_has_sse3},         {"SSSE3", ggml_cpu_has_ssse3},
        {"VSX", ggml_cpu_has_vsx},
    };
    s.clear();
    for (const auto& feature : features) {
        s += feature.name;
        s += " = ";
        s += std::to_string(feature.has());
        // Written after the last feature as well, so the text ends with a separator.
        s += " | ";
    }
    return s.c_str();
}
