// The generation loop: one request against the loaded model. Set-up (request
// state, grammar, prompt tokens trimmed to the context with the budget),
// reuse of what the model already holds (context shift, fast-forward, smart
// context), prompt evaluation in batches, then one sampled token per pass
// until the budget, an allowed end of sequence, a stop sequence, a grammar
// with nothing left to match or an abort ends it; streaming, timings, result.
#include "format-family.h"

#include "context-reuse.h"
#include "ggml.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace driver {
namespace {

// The working values of one request.
struct Request {
    std::vector<int>      prompt;  // what is left to evaluate after reuse
    std::vector<int>      pending; // queued for the next evaluation
    size_t                consumed = 0;
    bool                  started  = false; // a sampling step has run
    bool                  blas     = false;
    int32_t               saved_batch = 0, saved_threads = 0;
    size_t                feed_limit  = 1; // tokens per evaluation call
    std::vector<samplers> order;
    double                processing_seconds = 0.0;
};

// The pending batch evaluated at n_past by the loaded format's runtime.
bool evaluate(Request& r) {
    const host_settings_record& s = host_settings;
    // Early RWKV prompt tokens only advance the state.
    const bool wants_logits = r.started || r.consumed + 2 >= r.prompt.size();
    return family->evaluate({r.pending, n_past, s.n_threads, s.n_threads_batch, wants_logits});
}

std::string without_bell(std::string s) {
    utreplace(s, "\a", "");
    return s;
}

std::string escaped_line_ends(std::string s) {
    utreplace(s, "\n", "\\n");
    return s;
}

void push_recent(int32_t id) {
    if (!recent_tokens.empty()) recent_tokens.erase(recent_tokens.begin());
    recent_tokens.push_back(id);
}

// Copies the request into the settings record and applies its clamps.
void take_settings(const generation_inputs& in) {
    host_settings_record& s = host_settings;
    s.prompt          = text_of(in.prompt);
    s.seed            = in.seed;
    s.top_k           = in.top_k;
    s.top_p           = in.top_p;
    s.min_p           = in.min_p;
    s.tfs_z           = in.tail_free_z;
    s.typical_p       = in.typical_p;
    s.temp            = in.temperature;
    s.repeat_penalty  = in.repetition_penalty;
    s.repeat_last_n   = in.repetition_range;
    s.mirostat        = in.mirostat;
    s.mirostat_tau    = in.mirostat_tau;
    s.mirostat_eta    = in.mirostat_eta;
    s.n_predict       = in.max_new_tokens;
    s.n_ctx           = in.max_context_length;
    s.n_batch         = batch_size;
    s.n_threads       = threads;
    s.n_threads_batch = blas_threads;
}

void apply_clamps() {
    host_settings_record& s = host_settings;
    if (s.repeat_last_n < 1) s.repeat_last_n = 1;
    if (s.top_k < 1) s.top_k = n_vocab;
    if (s.seed == 0 || s.seed == -1) s.seed = (int32_t)(uint32_t)time(nullptr);
    if (s.n_predict < 0) s.n_predict = 0; // a negative budget is an empty one

    // The model holds no more than it was loaded with: a larger request
    // context would trim too little and overrun the cache. A request that
    // names none (0 or less could hold no token) takes the loaded one.
    const int32_t loaded = family->context_size();
    if (loaded > 0 && s.n_ctx <= 0) {
        s.n_ctx = loaded;
    } else if (loaded > 0 && s.n_ctx > loaded) {
        printf("\nWarning: the request's context of %d tokens exceeds the loaded context; using %d.",
               s.n_ctx, loaded);
        s.n_ctx = loaded;
    }
    // recent_tokens is sized from the window: one longer than the context
    // only costs memory.
    if (s.repeat_last_n > s.n_ctx) s.repeat_last_n = std::max(1, s.n_ctx);
}

// Keeps the newest prompt tokens that leave room for the budget. A budget
// that leaves no room keeps one prompt token (there must be logits to draw
// from) and is cut to what the context still holds.
void trim_prompt(std::vector<int>& prompt) {
    host_settings_record& s = host_settings;
    if ((int64_t)prompt.size() + s.n_predict <= s.n_ctx) return;

    int64_t keep = (int64_t)s.n_ctx - s.n_predict;
    if (keep < 1) {
        keep                 = std::min<int64_t>(1, (int64_t)prompt.size());
        const int32_t budget = (int32_t)std::max<int64_t>(0, (int64_t)s.n_ctx - keep);
        printf("\nWarning: a budget of %d tokens does not fit the context of %d; generating at most %d.",
               s.n_predict, s.n_ctx, budget);
        s.n_predict = budget;
    }
    if ((size_t)keep < prompt.size()) prompt.erase(prompt.begin(), prompt.end() - (ptrdiff_t)keep);

    // The LLaMA tokenizers put their begin-of-sequence token back in front.
    const std::vector<int> empty = family->tokenize("");
    if (!empty.empty() && !prompt.empty()) prompt[0] = empty[0];
}

// Reuses what the model's state holds: afterwards n_past counts the reused
// tokens and the prompt holds only what is left to evaluate.
void reuse_context(std::vector<int>& prompt) {
    host_settings_record& s = host_settings;

    // The last token a request queued was never evaluated: only what the
    // state holds may count as reused, or the next prompt would skip it.
    if (family->resume == nullptr && context_tokens.size() > (size_t)std::max(n_past, 0)) {
        context_tokens.resize((size_t)std::max(n_past, 0));
    }
    n_past = 0;

    if (family->resume != nullptr) { // a recurrent state cannot be rewound
        ContextFastForward(context_tokens, prompt, n_past, recent_tokens, s.n_ctx, smart_context_buffer,
                           false, true);
        return;
    }

    bool smart = use_smart_context;
    if (use_context_shift && family->shift_context != nullptr) {
        family->shift_context(prompt, s.n_predict, s.n_ctx);
        smart = false;
    }
    ContextFastForward(context_tokens, prompt, n_past, recent_tokens, s.n_ctx, smart_context_buffer, smart,
                       false);

    // A prompt used up by the reuse (one token equal to the context's first)
    // leaves stale logits: its last token is evaluated again.
    if (prompt.empty() && n_past > 0 && (size_t)n_past <= context_tokens.size()) {
        --n_past;
        prompt.push_back(context_tokens[(size_t)n_past]);
    }
    if (family->cut_cache != nullptr) family->cut_cache(n_past);
}

// BLAS batches for long prompts; the batch size and thread count in force
// before them are saved for the sampling steps.
void choose_batches(Request& r) {
    host_settings_record& s = host_settings;
    r.blas = family->blas_batches && r.prompt.size() >= 32 && ggml_cpu_has_blas();
    r.saved_batch   = s.n_batch;
    r.saved_threads = s.n_threads;
    if (r.blas) {
        s.n_batch   = family->blas_batch_cap > 0 ? std::min(blas_batch_size, family->blas_batch_cap)
                                                 : blas_batch_size;
        s.n_threads = s.n_threads_batch = ggml_cpu_has_gpublas() ? blas_threads : 1;
    }
    int32_t limit = std::max(1, s.n_batch);
    if (family->max_batch != nullptr) limit = std::min(limit, family->max_batch());
    r.feed_limit = (size_t)limit;
}

void choose_order(const generation_inputs& in, Request& r) {
    if (in.sampler_count >= 1) {
        const int n = std::min(in.sampler_count, HOSTLM_SAMPLER_SLOTS); // the record has 7 slots
        for (int i = 0; i < n; ++i) r.order.push_back((samplers)in.sampler_order[i]);
    } else {
        r.order = {SAMPLER_REP_PEN, SAMPLER_TOP_K, SAMPLER_TOP_A, SAMPLER_TFS,
                   SAMPLER_TYPICAL, SAMPLER_TOP_P, SAMPLER_TEMP};
    }
}

void ban_tokens() {
    if (!banned_token_ids.empty() || banned_token_strings.empty()) return;
    printf("\n[First Run] Banning %zu token sequences...", banned_token_strings.size());
    for (int id = 0; id < n_vocab; ++id) {
        const std::string text = family->token_text(id);
        for (const std::string& banned : banned_token_strings) {
            if (text.find(banned) != std::string::npos) {
                banned_token_ids.push_back(id);
                break;
            }
        }
    }
    printf("\nBanned a total of %zu tokens.\n", banned_token_ids.size());
}

void dump_input(const std::vector<int>& prompt) {
    printf("\n[Debug: Dump Input Tokens, format: %d]\n", (int)file_format);
    const std::string dump = dump_token_vector(prompt) + "\n\n[Debug: n_past=" + std::to_string(n_past) +
                             " Context Size = " + std::to_string(context_tokens.size()) + "]\n" +
                             dump_token_vector(context_tokens);
    printf("%s\n\n", without_bell(dump).c_str());
}

// One draw from the last logits, with the end of sequence (unless allowed)
// and the banned ids lowered below every other logit.
int sample_next(const generation_inputs& in, const Request& r, std::mt19937& rng, int32_t eos) {
    const host_settings_record& s = host_settings;
    size_t n_row = 0;
    float* row   = family->logits(&n_row);
    if (row == nullptr) n_row = 0;
    float suppress = 0.0f;
    if (n_row > 0) {
        const float m = *std::min_element(row, row + n_row);
        suppress      = m < 0.0f ? m - 8.0f : 0.0f;
    }
    // Ids outside the row (a model whose vocabulary lacks them) are skipped.
    if (!in.allow_eos_token && eos >= 0 && (size_t)eos < n_row) row[eos] = suppress;
    for (int32_t id : banned_token_ids) {
        if (id >= 0 && (size_t)id < n_row) row[id] = suppress;
    }
    // The chain takes top_k as a float: past the row it keeps every candidate
    // all the same, and near INT_MAX it would not convert back to an int.
    const int32_t top_k = s.top_k > 0 && (size_t)s.top_k > n_row ? (int32_t)n_row : s.top_k;
    return SampleLogits(row, s.n_ctx, (int)n_row, s.repeat_last_n, s.repeat_penalty, (float)top_k,
                        in.top_a, s.top_p, s.min_p, s.typical_p, s.tfs_z, s.temp, rng, s.mirostat,
                        s.mirostat_tau, s.mirostat_eta, r.order, grammar);
}

// The token's text into the output (and the stream queue), then progress.
void output_token(const generation_inputs& in, int id) {
    const std::string text = family->token_text(id);
    {
        std::lock_guard<std::mutex> lock(output_mutex);
        if (in.stream) generated_tokens.push_back(text);
        concat_output += text;
    }
    if (debug_mode != -1) {
        printf("\rGenerating (%d / %d tokens)", host_settings.n_predict - remaining_tokens.load(),
               host_settings.n_predict);
    }
    if (debug_mode == 1 && !top_picks.empty()) {
        printf(" [");
        for (size_t i = 0; i < top_picks.size(); ++i) {
            const std::string t =
                without_bell(escaped_line_ends(family->token_text(top_picks[i].id)));
            printf("%s(%s %.2f%%)", i ? " " : "", t.c_str(), top_picks[i].p * 100.0f);
        }
        printf("]\n");
    }
}

void check_stops(const generation_inputs& in, int id, int32_t eos) {
    if (in.allow_eos_token && id == eos) {
        stop_request();
        if (debug_mode != -1) printf("\n(EOS token triggered!)");
        last_stop_reason = STOP_REASON_EOS_TOKEN;
    }
    // Anywhere in the whole output: a stop text may span several tokens.
    // Only this thread writes the output, so it is read without the lock.
    for (const std::string& stop : stop_sequences) {
        if (concat_output.find(stop) == std::string::npos) continue;
        stop_request();
        if (debug_mode != -1) printf("\n(Stop sequence triggered: <%s>)", stop.c_str());
        last_stop_reason = STOP_REASON_STOP_SEQUENCE;
        break;
    }
}

generation_outputs& failed(generation_outputs& output) {
    fprintf(stderr, "\nFailed to predict! Check your context buffer sizes!\n");
    output.status  = 0;
    output.text[0] = '\0';
    generation_finished.store(true, std::memory_order_release);
    return output;
}

// A request that ends before anything is evaluated: no tokens.
generation_outputs& not_started(generation_outputs& output) {
    last_token_count = 0;
    output.status    = 0;
    output.text[0]   = '\0';
    generation_finished.store(true, std::memory_order_release);
    return output;
}

// A request with no model to run on: one line saying why.
generation_outputs& no_model(generation_outputs& output) {
    printf("\nNo model is loaded: a request needs a successful load_model first.\n");
    return not_started(output);
}

// The first prompt token the model has no logits for (a vocabulary with
// more texts than the model has tokens), or null when there is none.
const int* token_past_the_model(const std::vector<int>& prompt) {
    const auto past =
        std::find_if(prompt.begin(), prompt.end(), [](int id) { return id < 0 || id >= n_vocab; });
    return past == prompt.end() ? nullptr : &*past;
}

generation_outputs& token_refused(generation_outputs& output, int id) {
    printf("\nThe prompt maps to token %d, which the model's %d tokens do not include: the request is "
           "refused.\n",
           id, n_vocab);
    return not_started(output);
}

generation_outputs& finish(generation_outputs& output, const Request& r) {
    const host_settings_record& s = host_settings;
    const double  generation_seconds = timer_check();
    const double  processing_seconds = r.processing_seconds;
    const int32_t generated          = s.n_predict - stopper_unused_tokens;
    const float   pt1 = (float)(r.prompt.empty() ? processing_seconds * 1000.0
                                                 : processing_seconds * 1000.0 / (double)r.prompt.size());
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
    // Last: a host that sees the flag reads the final statistics.
    generation_finished.store(true, std::memory_order_release);
    return output;
}

} // namespace
} // namespace driver

generation_outputs gpttype_generate(const generation_inputs inputs, generation_outputs& output) {
    using namespace driver;
    host_settings_record& s = host_settings;

    {
        // Cleared before the flag: a poller that sees the request running
        // must not reach into the previous request's queue. The reader copy
        // stays: a host may still read the text get_pending_output handed it.
        std::lock_guard<std::mutex> lock(output_mutex);
        concat_output.clear();
        generated_tokens.clear();
    }
    last_stop_reason = STOP_REASON_OUT_OF_TOKENS;
    generation_finished.store(false, std::memory_order_release);
    if (!model_loaded) return no_model(output);

    stop_sequences.clear();
    for (const char* stop : inputs.stop_strings) {
        if (stop != nullptr && stop[0] != '\0') stop_sequences.emplace_back(stop);
    }
    take_settings(inputs);

    const std::string grammar_text = text_of(inputs.grammar);
    if (!(inputs.keep_grammar_state && !grammar_text.empty() && grammar_text == previous_grammar_text)) {
        load_grammar(grammar_text);
    }
    previous_grammar_text = grammar_text;

    apply_clamps();

    Request r;
    r.prompt = family->tokenize(s.prompt);
    // Refused before the context or the model's state change.
    if (const int* past = token_past_the_model(r.prompt)) return token_refused(output, *past);
    trim_prompt(r.prompt);
    recent_tokens.assign((size_t)s.repeat_last_n, 0);
    reuse_context(r.prompt);
    choose_batches(r);

    context_tokens.resize((size_t)n_past);
    stopper_unused_tokens = 0;
    remaining_tokens      = s.n_predict;

    std::mt19937 rng((uint32_t)s.seed);
    choose_order(inputs, r);

    timer_start();
    if (family->resume != nullptr) family->resume(r.prompt);

    if (n_vocab < 1) printf("\nWarning! n_vocab is invalid, maybe bad format!");
    ban_tokens();

    if (debug_mode != -1) printf("\n");
    if (debug_mode == 1) dump_input(r.prompt);

    while (remaining_tokens > 0) {
        if (!r.started && debug_mode != -1) {
            printf("\rProcessing Prompt%s (%d / %zu tokens)", r.blas ? " [BLAS]" : "", (int)r.consumed,
                   r.prompt.size());
        }
        fflush(stdout);

        if (!r.pending.empty() && !evaluate(r)) return failed(output);
        n_past += (int32_t)r.pending.size();
        r.pending.clear();

        if (r.consumed < r.prompt.size()) {
            while (r.consumed < r.prompt.size()) {
                const int t = r.prompt[r.consumed++];
                r.pending.push_back(t);
                push_recent(t);
                context_tokens.push_back(t);
                if (r.pending.size() >= r.feed_limit) break;
            }
            continue;
        }

        if (!r.started) {
            s.n_batch            = r.saved_batch;
            s.n_threads          = r.saved_threads;
            r.processing_seconds = timer_check();
            timer_start();
            if (debug_mode != -1) printf("\n");
        }

        const int32_t eos = family->eos(n_vocab);
        const int     id  = sample_next(inputs, r, rng, eos);
        if (grammar != nullptr && !grammar_accept_drawn(id)) {
            // The filter refused every candidate: nothing the grammar allows
            // can follow, so the text ends here as at an end of sequence
            // (the token is not kept and the grammar stays as it was).
            stop_request();
            if (debug_mode != -1) printf("\n(Grammar allows no further token!)");
            last_stop_reason = STOP_REASON_EOS_TOKEN;
            break;
        }
        push_recent(id);
        context_tokens.push_back(id);
        r.pending.push_back(id);
        --remaining_tokens;

        output_token(inputs, id);
        check_stops(inputs, id, eos);
        fflush(stdout);
        r.started = true;
    }
    return finish(output, r);
}
