// The generation loop: one request against the loaded model. Set-up (request
// state, grammar, prompt tokens and trimming), prompt evaluation in batches,
// then one sampled token per pass until the budget, an allowed end of
// sequence, a stop sequence or an abort ends it; streaming, timings, result.
// Every request starts from an empty model state (n_past 0): reuse of the
// previous context (fast-forward, smart context, context shifting) is not
// part of this loop yet.
#include "host-impl.h"

#include "ggml.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace driver {
namespace {

bool is_llama_family(FileFormat f) {
    return (f >= FF_LLAMA_1 && f <= FF_LLAMA_GGUF) || f == FF_FALCON_GGUF;
}
bool is_gguf(FileFormat f) { return f == FF_LLAMA_GGUF || f == FF_FALCON_GGUF; }

// After an RWKV evaluation: the logits into `logits` (never more than the
// context holds), and the next evaluation continues from this state.
template <typename Context>
void after_rwkv_eval(Context* ctx, size_t logits_count) {
    const size_t n = std::min(rwkv_vocab.size(), logits_count);
    if (logits.size() < n) logits.resize(n);
    for (size_t i = 0; i < n; ++i) logits[i] = ctx->logits_out[i];
    ctx->state_in = ctx->state_out;
}

// The pending batch evaluated at n_past by the loaded format's runtime.
bool evaluate(std::vector<int>& batch, bool started, size_t consumed, size_t n_prompt) {
    const int n_thr = host_settings.n_threads;
    const int f     = file_format;
    if (f >= FF_LLAMA_1 && f <= FF_LLAMA_4) {
        return llama_ctx_v2 && llama_v2_eval(llama_ctx_v2, batch.data(), (int)batch.size(), n_past, n_thr) == 0;
    }
    if (f == FF_LLAMA_5) {
        return llama_ctx_v3 && llama_v3_eval(llama_ctx_v3, batch.data(), (int)batch.size(), n_past, n_thr) == 0;
    }
    if (is_gguf(file_format)) {
        return llama_ctx_v4 &&
               llama_decode(llama_ctx_v4, llama_batch_get_one(batch.data(), (int32_t)batch.size(), n_past, 0)) == 0;
    }
    if (f == FF_GPTJ_1 || f == FF_GPTJ_2) {
        return legacy_gptj_eval(gptj_ctx_v1, n_thr, n_past, batch, logits, mem_per_token, file_format);
    }
    if (f == FF_GPTJ_3 || f == FF_GPTJ_4) {
        return gptj_v2_eval(gptj_ctx_v2, n_thr, n_past, batch, logits, mem_per_token);
    }
    if (f == FF_GPTJ_5) return gptj_eval(gptj_ctx_v3, n_thr, n_past, batch, logits, mem_per_token, true);
    if (f == FF_GPT2_1) {
        return legacy_gpt2_eval(gpt2_ctx_v1, n_thr, n_past, batch, logits, mem_per_token, FF_GPT2_1);
    }
    if (f == FF_GPT2_2 || f == FF_GPT2_3) {
        return gpt2_v2_eval(gpt2_ctx_v2, n_thr, n_past, batch, logits, mem_per_token, file_format);
    }
    if (f == FF_GPT2_4) return gpt2_eval(gpt2_ctx_v3, n_thr, n_past, batch, logits, mem_per_token, true);
    if (f == FF_RWKV_1) {
        if (rwkv_ctx_v2 == nullptr || batch.empty()) return false;
        const bool ok = rwkv_v2_eval(rwkv_ctx_v2, batch[0], rwkv_ctx_v2->state_in, rwkv_ctx_v2->state_out,
                                     rwkv_ctx_v2->logits_out);
        if (ok) after_rwkv_eval(rwkv_ctx_v2, rwkv_v2_get_logits_buffer_element_count(rwkv_ctx_v2));
        return ok;
    }
    if (f == FF_RWKV_2) {
        if (rwkv_ctx_v3 == nullptr || batch.empty()) return false;
        // Early prompt tokens only advance the state.
        float*     out = (!started && consumed + 2 < n_prompt) ? nullptr : rwkv_ctx_v3->logits_out;
        const bool ok  = rwkv_eval(rwkv_ctx_v3, n_thr, batch[0], rwkv_ctx_v3->state_in,
                                   rwkv_ctx_v3->state_out, out);
        if (ok) after_rwkv_eval(rwkv_ctx_v3, rwkv_get_logits_buffer_element_count(rwkv_ctx_v3));
        return ok;
    }
    if (f >= FF_NEOX_1 && f <= FF_NEOX_5) {
        return gpt_neox_v2_eval(neox_ctx_v2, n_thr, n_past, batch, logits, mem_per_token);
    }
    if (f == FF_NEOX_6 || f == FF_NEOX_7) {
        return gpt_neox_eval(neox_ctx_v3, n_thr, n_past, batch, logits, mem_per_token, true);
    }
    if (f == FF_MPT_1) return mpt_eval(mpt_ctx_v3, n_thr, n_past, batch, logits, false, mem_per_token, true);
    printf("\nCannot find eval function\n");
    return false;
}

// The loaded format's last logits row and its length.
float* logits_row(size_t* n) {
    *n = n_vocab > 0 ? (size_t)n_vocab : 0;
    if (file_format >= FF_LLAMA_1 && file_format <= FF_LLAMA_4) {
        return llama_ctx_v2 ? llama_v2_get_logits(llama_ctx_v2) : nullptr;
    }
    if (file_format == FF_LLAMA_5) return llama_ctx_v3 ? llama_v3_get_logits(llama_ctx_v3) : nullptr;
    if (is_gguf(file_format)) return llama_ctx_v4 ? llama_get_logits(llama_ctx_v4) : nullptr;
    *n = logits.size();
    return logits.data();
}

std::string without_bell(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '\a'), s.end());
    return s;
}

std::string escaped_line_ends(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

void push_recent(int32_t id) {
    if (!recent_tokens.empty()) recent_tokens.erase(recent_tokens.begin());
    recent_tokens.push_back(id);
}

generation_outputs& failed(generation_outputs& output) {
    fprintf(stderr, "\nFailed to predict! Check your context buffer sizes!\n");
    output.status  = 0;
    output.text[0] = '\0';
    generation_finished.store(true, std::memory_order_release);
    return output;
}

} // namespace
} // namespace driver

generation_outputs gpttype_generate(const generation_inputs inputs, generation_outputs& output) {
    using namespace driver;
    host_settings_record& s = host_settings;

    {
        std::lock_guard<std::mutex> lock(output_mutex);
        concat_output.clear();
        concat_output_reader.clear();
    }
    last_stop_reason = STOP_REASON_OUT_OF_TOKENS;

    stop_sequences.clear();
    for (const char* stop : inputs.stop_strings) {
        if (stop != nullptr && stop[0] != '\0') stop_sequences.emplace_back(stop);
    }

    s.prompt         = text_of(inputs.prompt);
    s.seed           = inputs.seed;
    s.top_k          = inputs.top_k;
    s.top_p          = inputs.top_p;
    s.min_p          = inputs.min_p;
    s.tfs_z          = inputs.tail_free_z;
    s.typical_p      = inputs.typical_p;
    s.temp           = inputs.temperature;
    s.repeat_penalty = inputs.repetition_penalty;
    s.repeat_last_n  = inputs.repetition_range;
    s.mirostat       = inputs.mirostat;
    s.mirostat_tau   = inputs.mirostat_tau;
    s.mirostat_eta   = inputs.mirostat_eta;
    s.n_predict      = inputs.max_new_tokens;
    s.n_ctx          = inputs.max_context_length;
    s.n_batch        = batch_size;
    s.n_threads      = threads;
    s.n_threads_batch = blas_threads;

    generation_finished.store(false, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(output_mutex);
        generated_tokens.clear();
    }

    const std::string grammar_text = text_of(inputs.grammar);
    if (!(inputs.keep_grammar_state && !grammar_text.empty() && grammar_text == previous_grammar_text)) {
        load_grammar(grammar_text);
    }
    previous_grammar_text = grammar_text;

    if (s.repeat_last_n < 1) s.repeat_last_n = 1;
    if (s.top_k < 1) s.top_k = n_vocab;
    if (s.seed == 0 || s.seed == -1) s.seed = (int32_t)(uint32_t)time(nullptr);

    std::vector<int> prompt;
    tokenize_for_format(s.prompt, prompt, file_format);

    // Trim from the front to leave room for the budget; the LLaMA tokenizers
    // put their begin-of-sequence token back in front. A budget that leaves
    // no room keeps the last prompt token, so that there are logits to draw from.
    if ((int64_t)prompt.size() + s.n_predict > s.n_ctx && !prompt.empty()) {
        const size_t keep = (size_t)std::max<int64_t>(1, (int64_t)s.n_ctx - s.n_predict);
        if (keep < prompt.size()) prompt.erase(prompt.begin(), prompt.end() - (ptrdiff_t)keep);
        std::vector<int> empty;
        tokenize_for_format("", empty, file_format);
        if (!empty.empty()) prompt[0] = empty[0];
    }

    recent_tokens.assign((size_t)s.repeat_last_n, 0);
    n_past = 0;
    if (is_gguf(file_format) && llama_ctx_v4 != nullptr) llama_kv_cache_seq_rm(llama_ctx_v4, 0, n_past, -1);

    const bool blas = file_format != FF_UNKNOWN && file_format != FF_GPT2_1 && file_format != FF_GPTJ_1 &&
                      file_format != FF_GPTJ_2 && file_format != FF_RWKV_1 && file_format != FF_RWKV_2 &&
                      prompt.size() >= 32 && ggml_cpu_has_blas();
    const int32_t saved_batch = s.n_batch, saved_threads = s.n_threads;
    if (blas) {
        s.n_batch = is_llama_family(file_format) ? blas_batch_size : std::min(blas_batch_size, 256);
        s.n_threads = s.n_threads_batch = ggml_cpu_has_gpublas() ? blas_threads : 1;
    }
    // The current runtime's context takes at most its own batch size at once.
    const size_t feed_limit = is_gguf(file_format)
                                  ? (size_t)std::max(1, std::min(s.n_batch, blas_batch_size))
                                  : (size_t)std::max(1, s.n_batch);

    context_tokens.resize((size_t)n_past);
    stopper_unused_tokens = 0;
    remaining_tokens      = s.n_predict;

    std::mt19937 rng((uint32_t)s.seed);

    std::vector<samplers> order;
    if (inputs.sampler_count >= 1) {
        const int n = std::min(inputs.sampler_count, HOSTLM_SAMPLER_SLOTS); // the record has 7 slots
        for (int i = 0; i < n; ++i) order.push_back((samplers)inputs.sampler_order[i]);
    } else {
        order = {SAMPLER_REP_PEN, SAMPLER_TOP_K, SAMPLER_TOP_A, SAMPLER_TFS,
                 SAMPLER_TYPICAL, SAMPLER_TOP_P, SAMPLER_TEMP};
    }

    timer_start();
    if (file_format == FF_RWKV_1 && rwkv_ctx_v2) rwkv_ctx_v2->state_in = nullptr;
    if (file_format == FF_RWKV_2 && rwkv_ctx_v3) rwkv_ctx_v3->state_in = nullptr;

    if (n_vocab < 1) printf("\nWarning! n_vocab is invalid, maybe bad format!");

    if (banned_token_ids.empty() && !banned_token_strings.empty()) {
        printf("\n[First Run] Banning %zu token sequences...", banned_token_strings.size());
        for (int id = 0; id < n_vocab; ++id) {
            const std::string text = token_text_for_format(id, file_format);
            for (const std::string& banned : banned_token_strings) {
                if (text.find(banned) != std::string::npos) {
                    banned_token_ids.push_back(id);
                    break;
                }
            }
        }
        printf("\nBanned a total of %zu tokens.\n", banned_token_ids.size());
    }

    if (debug_mode != -1) printf("\n");
    if (debug_mode == 1) {
        printf("\n[Debug: Dump Input Tokens, format: %d]\n", (int)file_format);
        std::string dump = dump_token_vector(prompt) + "\n\n[Debug: n_past=" + std::to_string(n_past) +
                           " Context Size = " + std::to_string(context_tokens.size()) + "]\n" +
                           dump_token_vector(context_tokens);
        printf("%s\n\n", without_bell(dump).c_str());
    }

    std::vector<int> pending;
    size_t           consumed = 0;
    bool             started  = false;
    double           processing_seconds = 0.0;

    while (remaining_tokens > 0) {
        if (!started && debug_mode != -1) {
            printf("\rProcessing Prompt%s (%d / %zu tokens)", blas ? " [BLAS]" : "", (int)consumed,
                   prompt.size());
        }
        fflush(stdout);

        if (!pending.empty()) {
            if (!evaluate(pending, started, consumed, prompt.size())) return failed(output);
        }
        n_past += (int32_t)pending.size();
        pending.clear();

        if (consumed < prompt.size()) {
            while (consumed < prompt.size()) {
                const int t = prompt[consumed++];
                pending.push_back(t);
                push_recent(t);
                context_tokens.push_back(t);
                if (pending.size() >= feed_limit) break;
            }
            continue;
        }

        if (!started) {
            s.n_batch          = saved_batch;
            s.n_threads        = saved_threads;
            processing_seconds = timer_check();
            timer_start();
            if (debug_mode != -1) printf("\n");
        }

        const int32_t eos = eos_token_for_format(file_format, n_vocab);
        size_t        n_row = 0;
        float*        row   = logits_row(&n_row);
        if (row == nullptr) n_row = 0;
        float suppress = 0.0f;
        if (n_row > 0) {
            const float m = *std::min_element(row, row + n_row);
            suppress      = m < 0.0f ? m - 8.0f : 0.0f;
        }
        if (!inputs.allow_eos_token && eos >= 0 && (size_t)eos < n_row) row[eos] = suppress;
        for (int32_t id : banned_token_ids) {
            if (id >= 0 && (size_t)id < n_row) row[id] = suppress;
        }

        const int id = SampleLogits(row, s.n_ctx, (int)n_row, s.repeat_last_n, s.repeat_penalty,
                                    (float)s.top_k, inputs.top_a, s.top_p, s.min_p, s.typical_p,
                                    s.tfs_z, s.temp, rng, s.mirostat, s.mirostat_tau, s.mirostat_eta,
                                    order, grammar);
        if (grammar != nullptr && !grammar_accept_drawn(id)) {
            // The filter refused every candidate: nothing the grammar allows
            // can follow, so the request ends without this token.
            stopper_unused_tokens = remaining_tokens.load();
            remaining_tokens      = 0;
            break;
        }
        push_recent(id);
        context_tokens.push_back(id);
        pending.push_back(id);
        --remaining_tokens;

        for (int t : pending) {
            const std::string text = token_text_for_format(t, file_format);
            std::lock_guard<std::mutex> lock(output_mutex);
            if (inputs.stream) generated_tokens.push_back(text);
            concat_output += text;
        }
        if (debug_mode != -1) {
            printf("\rGenerating (%d / %d tokens)", s.n_predict - remaining_tokens.load(), s.n_predict);
        }
        if (debug_mode == 1 && !top_picks.empty()) {
            printf(" [");
            for (size_t i = 0; i < top_picks.size(); ++i) {
                const std::string t =
                    without_bell(escaped_line_ends(token_text_for_format(top_picks[i].id, file_format)));
                printf("%s(%s %.2f%%)", i ? " " : "", t.c_str(), top_picks[i].p * 100.0f);
            }
            printf("]\n");
        }

        if (inputs.allow_eos_token && id == eos) {
            if (remaining_tokens > 0) stopper_unused_tokens = remaining_tokens.load();
            if (debug_mode != -1) printf("\n(EOS token triggered!)");
            remaining_tokens = 0;
            last_stop_reason = STOP_REASON_EOS_TOKEN;
        }
        for (const std::string& stop : stop_sequences) {
            if (concat_output.find(stop) == std::string::npos) continue;
            if (remaining_tokens > 0) stopper_unused_tokens = remaining_tokens.load();
            remaining_tokens = 0;
            if (debug_mode != -1) printf("\n(Stop sequence triggered: <%s>)", stop.c_str());
            last_stop_reason = STOP_REASON_STOP_SEQUENCE;
            break;
        }
        fflush(stdout);
        started = true;
    }

    const double  generation_seconds = timer_check();
    const int32_t generated          = s.n_predict - stopper_unused_tokens;
    const float   pt1 = (float)(prompt.empty() ? processing_seconds * 1000.0
                                               : processing_seconds * 1000.0 / (double)prompt.size());
    const float   pt2 = (float)(generated == 0 ? generation_seconds * 1000.0
                                               : generation_seconds * 1000.0 / generated);
    const float   tps = generated == 0 ? 0.0f
                                       : (float)(generated / (processing_seconds + generation_seconds));
    printf("\nContextLimit: %d/%d, Processing:%.2fs (%.1fms/T), Generation:%.2fs (%.1fms/T), "
           "Total:%.2fs (%.2fT/s)",
           (int)context_tokens.size(), s.n_ctx, processing_seconds, pt1, generation_seconds, pt2,
           processing_seconds + generation_seconds, tps);
    fflush(stdout);

    output.status     = 1;
    last_eval_time    = pt2;
    last_process_time = pt1;
    last_token_count  = generated;
    {
        std::lock_guard<std::mutex> lock(output_mutex);
        copy_text(output.text, sizeof output.text, concat_output);
    }
    generation_finished.store(true, std::memory_order_release);
    return output;
}
