// The load road's branches for the older families: RWKV (300, 301) and the
// GPT families (GPT-J, GPT-2, GPT-NeoX, MPT). Their warm-ups double as checks
// that the guessed format fits; a misfit is released and answered RETRY_LOAD.
#include "load-branches.h"

#include "ggml.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace driver {

namespace {

// Low token ids, run from position 0 as the first evaluation after a load. The second set shares
// no id with the first, so a working GPT-J model should answer the two differently.
const std::vector<gpt_vocab::id> k_gpt_warmup  = {0, 1, 2, 3};
const std::vector<gpt_vocab::id> k_gptj_second = {4, 5, 6, 7};

// Looks at the first value alone. Empty logits count as not NaN, so callers that care about
// emptiness test it separately.
bool first_logit_nan() { return !logits.empty() && std::isnan(logits[0]); }

// The current-library evaluations use scratch buffers with GPU BLAS.
bool use_scratch() { return ggml_cpu_has_gpublas() != 0; }

// A family loader's answer 0 or 2 as the branch's answer; SUCCESS goes on.
ModelLoadResult loader_answer(int answer, const std::string& path, const char* retry_line) {
    // Answer 0 is final for this file and goes to stderr.
    if (answer == 0) {
        fprintf(stderr, "%s: failed to load model from '%s'\n", "gpttype_load_model", path.c_str());
        return FAIL;
    }
    // Answer 2 means the tensors do not match this format's layout, so another format may still
    // fit. Whatever is neither 0 nor 2 counts as loaded.
    if (answer == 2) {
        printf("%s", retry_line);
        return RETRY_LOAD;
    }
    return SUCCESS;
}

// Requests are trimmed and their budgets capped by the driver's context. A
// file that fixes fewer positions than were asked for (its position table,
// or caches sized by its own count) bounds it instead; 0 asked for takes the
// model's. Applied once the load has succeeded, so a retry warns once.
ModelLoadResult within_model_context(ModelLoadResult r, int32_t model_ctx) {
    // A retry or failure passes through with the settings untouched, and a model count of 0 or
    // less sets no bound. With 2048 asked for, a model of 4096 changes nothing, while one of 1024
    // warns and lowers the context to 1024. With 0 asked for, a model of 2048 sets 2048 without a
    // warning.
    if (r != SUCCESS || model_ctx <= 0) return r;
    if (loaded_n_ctx > 0 && model_ctx >= loaded_n_ctx) return r;
    if (loaded_n_ctx > 0) {
        printf("\nWarning: the model holds %d positions, fewer than the context of %d asked for; "
               "requests use %d.\n",
               model_ctx, loaded_n_ctx, model_ctx);
    }
    // The driver's context and the settings record each hold this number, so they have to change
    // together.
    loaded_n_ctx = host_settings.n_ctx = model_ctx;
    return r;
}

// release is a plain function pointer, so callers pass lambdas without captures that reach the
// global records directly. It must null the record's ctx as well as free it, or release_model
// would free the arena again.
ModelLoadResult bad_gptj_logits(void (*release)()) {
    printf("\nBad Logits detected! Retrying GPT-J model loading...");
    release();
    return RETRY_LOAD;
}

// Two warm-ups of different tokens must not give the same logits.
ModelLoadResult gptj_two_run_check(const std::vector<float>& first, void (*release)()) {
    // With no logits at all there is nothing to compare, and the load is kept.
    if (logits.empty()) return SUCCESS;
    if (first_logit_nan()) return bad_gptj_logits(release);
    // The loop below reads five values from both arrays, so each needs at least five. Otherwise
    // the comparison is skipped and the load is kept after the message.
    if (first.size() <= 4 || logits.size() <= 4 || first.size() != logits.size()) {
        printf("\nError: Logit array sizes are bad!\n");
        return SUCCESS;
    }
    // The comparison is exact, and one difference among the first five values is enough to accept
    // the model. Five equal values mean the output did not depend on the input tokens, which marks
    // a misread file.
    for (size_t i = 0; i < 5; ++i) {
        if (first[i] != logits[i]) return SUCCESS;
    }
    return bad_gptj_logits(release);
}

template <typename Context>
void give_rwkv_buffers(Context* ctx, size_t state_count, size_t logits_count, const char* line) {
    // Four bytes per float plus 512 spare: 1000 elements give 4512 bytes.
    const size_t state_bytes  = state_count * 4 + 512;
    const size_t logits_bytes = logits_count * 4 + 512;
    printf(line, (unsigned long)state_bytes, (unsigned long)logits_bytes);
    // A null input state makes the first evaluation start from the model's initial state. The two
    // buffers come from malloc because free_rwkv_buffers returns them with free.
    ctx->state_in   = nullptr;
    ctx->state_out  = (float*)malloc(state_bytes);
    ctx->logits_out = (float*)malloc(logits_bytes);
}

} // namespace

ModelLoadResult load_rwkv(const load_context& lc) {
    const load_model_inputs& in = lc.inputs;
    // File version 100 runs on the v2 context and version 101 on the v3 context, so the number in
    // the format name is not the one in the context name. Exactly one of the two contexts is set
    // from here on.
    const bool old = file_format == FF_RWKV_1;

    size_t header_vocab = 0;
    if (old) {
        rwkv_ctx_v2 = rwkv_v2_init_from_file(lc.path.c_str(), (uint32_t)in.threads);
        if (rwkv_ctx_v2 == nullptr) {
            fprintf(stderr, "%s: error: failed to load model '%s'\n", "gpttype_load_model",
                    lc.path.c_str());
            return FAIL;
        }
    } else {
        rwkv_ctx_v3 = rwkv_init_from_file(lc.path.c_str(), (uint32_t)in.threads);
        if (rwkv_ctx_v3 == nullptr) {
            fprintf(stderr, "%s: error: failed to load model '%s'\n", "gpttype_load_model",
                    lc.path.c_str());
            return FAIL;
        }
        // Offloading needs the finished context and has to come before the warm-up evaluation. The
        // older branch has no such step.
        if (in.gpu_layers > 0) rwkv_gpu_offload_layers(rwkv_ctx_v3, (uint32_t)in.gpu_layers);
        header_vocab = rwkv_get_logits_buffer_element_count(rwkv_ctx_v3);
        printf("\nDetected Vocab: %zu", header_vocab);
    }

    // The model's logit count picks the tokenizer: 65536 selects the world vocabulary, 50277 the
    // other one. header_vocab stays 0 for old files, which therefore never use the world
    // vocabulary.
    const bool world = !old && header_vocab > 60000;
    if (world) printf("\nUsing WORLD TOKENIZER");
    // Without token texts every prompt would tokenize to nothing: a file
    // that cannot be read ends the load, after the reader's own message.
    const std::string vocab_path = world ? rwkv_world_vocab_path() : rwkv_vocab_path();
    // Opened only to learn whether the file can be read; the readers open it themselves. The
    // answer is kept and acted on after the reader has run.
    FILE*             readable   = fopen(vocab_path.c_str(), "rb");
    if (readable) fclose(readable);
    if (world) {
        read_rwkv_world_vocab();
    } else {
        read_rwkv_vocab();
    }
    if (readable == nullptr) {
        // The directory is the load's executable_path, which need not be the
        // program's own (hostlm-run --exe-dir).
        if (executable_path.empty()) {
            printf("\nError: cannot read RWKV vocabulary file %s (it must be in the current directory: the "
                   "host names no directory for side files)\n",
                   vocab_path.c_str());
        } else {
            printf("\nError: cannot read RWKV vocabulary file %s (it must be in %s, the directory the host "
                   "names for side files)\n",
                   vocab_path.c_str(), executable_path.c_str());
        }
        // The state and logits buffers are not allocated yet, so the context alone is freed.
        // Nulling the pointer keeps release_model from treating it as a live context with buffers
        // to free.
        if (old) {
            rwkv_v2_free(rwkv_ctx_v2);
            rwkv_ctx_v2 = nullptr;
        } else {
            rwkv_free(rwkv_ctx_v3);
            rwkv_ctx_v3 = nullptr;
        }
        return FAIL;
    }

    // The position in the list is the token id. If a text occurs twice, token_to_id keeps the
    // later id while id_to_token keeps both.
    for (size_t i = 0; i < rwkv_vocab.size(); ++i) {
        vocab.token_to_id[rwkv_vocab[i]] = (gpt_vocab::id)i;
        vocab.id_to_token[(gpt_vocab::id)i] = rwkv_vocab[i];
    }
    printf("\nRWKV Vocab: %u\n", (unsigned)rwkv_vocab.size());
    // The model gives logits for its own tokens alone: texts past them are
    // never drawn, and a prompt that maps to one is refused.
    const size_t model_tokens = old ? rwkv_v2_get_logits_buffer_element_count(rwkv_ctx_v2)
                                    : rwkv_get_logits_buffer_element_count(rwkv_ctx_v3);
    if (rwkv_vocab.size() > model_tokens) {
        printf("\nWarning: the RWKV vocabulary file holds %zu texts, the model %zu tokens; the texts past "
               "%zu are unused.\n",
               rwkv_vocab.size(), model_tokens, model_tokens);
    }
    // Both sizes take the smaller of the text count and the model's count: 65530 texts with 65536
    // model tokens give 65530. Every id below n_vocab then has both a text and a logit.
    logits.resize(std::min(rwkv_vocab.size(), model_tokens));
    n_vocab    = (int32_t)std::min(vocab.id_to_token.size(), model_tokens);
    // An RWKV evaluation call takes a single token, so prompts cannot be fed in larger batches.
    batch_size = 1;

    const float* out_logits   = nullptr;
    size_t       logits_count = 0;
    bool         evaluated    = false;
    // The buffers must exist before the warm-up, which evaluates token 0 and writes the resulting
    // state and logits into them.
    if (old) {
        logits_count = rwkv_v2_get_logits_buffer_element_count(rwkv_ctx_v2);
        give_rwkv_buffers(rwkv_ctx_v2, rwkv_v2_get_state_buffer_element_count(rwkv_ctx_v2),
                          logits_count, "\nRWKV old Init: State Buffer:%lu, Logit Buffer:%lu\n");
        evaluated  = rwkv_v2_eval(rwkv_ctx_v2, 0, nullptr, rwkv_ctx_v2->state_out,
                                  rwkv_ctx_v2->logits_out);
        out_logits = rwkv_ctx_v2->logits_out;
        if (!evaluated) printf("\nError: RWKV old Init Eval Failed!\n");
    } else {
        logits_count = rwkv_get_logits_buffer_element_count(rwkv_ctx_v3);
        give_rwkv_buffers(rwkv_ctx_v3, rwkv_get_state_buffer_element_count(rwkv_ctx_v3),
                          logits_count, "\nRWKV Init: State Buffer:%lu, Logit Buffer:%lu\n");
        evaluated  = rwkv_eval(rwkv_ctx_v3, host_settings.n_threads, 0, nullptr,
                               rwkv_ctx_v3->state_out, rwkv_ctx_v3->logits_out);
        out_logits = rwkv_ctx_v3->logits_out;
        if (!evaluated) printf("\nError: RWKV Init Eval Failed!\n");
    }
    // Never more than the context holds.
    const size_t n = std::min(rwkv_vocab.size(), logits_count);
    if (out_logits != nullptr) {
        for (size_t i = 0; i < n; ++i) logits[i] = out_logits[i];
    }
    return SUCCESS;
}

ModelLoadResult load_gptj(const load_context& lc) {
    const char* retry = "\nTensor Transposition Detected! Retrying GPT-J model loading...";
    const int   f     = file_format;
    const int   n_thr = host_settings.n_threads;

    if (f == FF_GPTJ_1 || f == FF_GPTJ_2) {
        // The switch takes no model argument, so it outlives a load attempt. Each GPT branch sets
        // it before loading, even to false, because an earlier attempt may have left it on.
        SetQuantsUnshuffled(false);
        const ModelLoadResult r = loader_answer(
            legacy_gptj_model_load(lc.path, gptj_ctx_v1, vocab, file_format), lc.path, retry);
        if (r != SUCCESS) return r;
        n_vocab = gptj_ctx_v1.hparams.n_vocab;
        // These two formats get one warm-up, and a NaN first logit is the only sign of a misfit
        // checked after the loader has accepted the file.
        legacy_gptj_eval(gptj_ctx_v1, n_thr, 0, k_gpt_warmup, logits, mem_per_token, file_format);
        if (first_logit_nan()) {
            return bad_gptj_logits([] {
                ggml_v1_free(gptj_ctx_v1.ctx);
                gptj_ctx_v1.ctx = nullptr;
            });
        }
        return within_model_context(SUCCESS, gptj_ctx_v1.hparams.n_ctx);
    }

    // Both formats share loader and evaluation and differ only in the block layout, which the
    // switch selects before the file is read.
    if (f == FF_GPTJ_3 || f == FF_GPTJ_4) {
        SetQuantsUnshuffled(f == FF_GPTJ_4);
        const ModelLoadResult r = loader_answer(
            gptj_v2_model_load(lc.path, gptj_ctx_v2, vocab, lc.inputs.gpu_layers), lc.path, retry);
        if (r != SUCCESS) return r;
        n_vocab = gptj_ctx_v2.hparams.n_vocab;
        gptj_v2_eval(gptj_ctx_v2, n_thr, 0, k_gpt_warmup, logits, mem_per_token);
        // A copy is needed because the second run writes its results into the same logits vector.
        const std::vector<float> first = logits;
        gptj_v2_eval(gptj_ctx_v2, n_thr, 0, k_gptj_second, logits, mem_per_token);
        const ModelLoadResult checked = gptj_two_run_check(first, [] {
            ggml_v2_free(gptj_ctx_v2.ctx);
            gptj_ctx_v2.ctx = nullptr;
        });
        // A RETRY_LOAD from the check passes through unchanged, so a rejected attempt cannot
        // shrink the context for the next one.
        return within_model_context(checked, gptj_ctx_v2.hparams.n_ctx);
    }

    // The remaining GPT-J format, 104, runs on the current library and gets the same two-run check
    // as the legacy v2 formats.
    SetQuantsUnshuffled(false);
    const ModelLoadResult r = loader_answer(
        gptj_model_load(lc.path, gptj_ctx_v3, vocab, lc.inputs.gpu_layers), lc.path, retry);
    if (r != SUCCESS) return r;
    n_vocab = gptj_ctx_v3.hparams.n_vocab;
    gptj_eval(gptj_ctx_v3, n_thr, 0, k_gpt_warmup, logits, mem_per_token, use_scratch());
    const std::vector<float> first = logits;
    gptj_eval(gptj_ctx_v3, n_thr, 0, k_gptj_second, logits, mem_per_token, use_scratch());
    const ModelLoadResult checked = gptj_two_run_check(first, [] {
        if (gptj_ctx_v3.ctx != nullptr) ggml_free(gptj_ctx_v3.ctx);
        gptj_ctx_v3.ctx = nullptr;
    });
    return within_model_context(checked, gptj_ctx_v3.hparams.n_ctx);
}

ModelLoadResult load_gpt2(const load_context& lc) {
    const char* retry = "\nTensor Transposition Detected! Retrying GPT-2 model loading...";
    const int   f     = file_format;
    const int   n_thr = host_settings.n_threads;
    const int   gpu   = lc.inputs.gpu_layers;

    // GPT-2 has no check on its logits: only the loader's answer can ask for a retry. The warm-up
    // still runs, leaving logits and mem_per_token filled for the model just loaded.
    if (f == FF_GPT2_1) {
        SetQuantsUnshuffled(false);
        const ModelLoadResult r = loader_answer(
            legacy_gpt2_model_load(lc.path, gpt2_ctx_v1, vocab, file_format), lc.path, retry);
        if (r != SUCCESS) return r;
        n_vocab = gpt2_ctx_v1.hparams.n_vocab;
        legacy_gpt2_eval(gpt2_ctx_v1, n_thr, 0, k_gpt_warmup, logits, mem_per_token, file_format);
        return within_model_context(SUCCESS, gpt2_ctx_v1.hparams.n_ctx);
    }
    // The file format is passed to the loader and the evaluation as well, so the switch is not the
    // only thing that tells 201 from 202.
    if (f == FF_GPT2_2 || f == FF_GPT2_3) {
        SetQuantsUnshuffled(f == FF_GPT2_3);
        const ModelLoadResult r = loader_answer(
            gpt2_v2_model_load(lc.path, gpt2_ctx_v2, vocab, file_format, gpu), lc.path, retry);
        if (r != SUCCESS) return r;
        n_vocab = gpt2_ctx_v2.hparams.n_vocab;
        gpt2_v2_eval(gpt2_ctx_v2, n_thr, 0, k_gpt_warmup, logits, mem_per_token, file_format);
        return within_model_context(SUCCESS, gpt2_ctx_v2.hparams.n_ctx);
    }
    // Format 203 lands here, on the current library.
    SetQuantsUnshuffled(false);
    const ModelLoadResult r = loader_answer(
        gpt2_model_load(lc.path, gpt2_ctx_v3, vocab, file_format, gpu), lc.path, retry);
    if (r != SUCCESS) return r;
    n_vocab = gpt2_ctx_v3.hparams.n_vocab;
    gpt2_eval(gpt2_ctx_v3, n_thr, 0, k_gpt_warmup, logits, mem_per_token, use_scratch());
    return within_model_context(SUCCESS, gpt2_ctx_v3.hparams.n_ctx);
}

ModelLoadResult load_neox(const load_context& lc) {
    const char* retry = "\nIncorrect Tensor Size Detected! Retrying GPT-NeoX model loading...";
    const int   f     = file_format;
    const int   n_thr = host_settings.n_threads;

    // Formats 405 and 406 share this path; file_format is handed to the loader, as they differ
    // only in parallel residual.
    if (f == FF_NEOX_6 || f == FF_NEOX_7) {
        SetQuantsUnshuffled(false);
        const ModelLoadResult r = loader_answer(
            gpt_neox_model_load(lc.path, neox_ctx_v3, vocab, file_format, lc.inputs.gpu_layers),
            lc.path, retry);
        if (r != SUCCESS) return r;
        n_vocab = neox_ctx_v3.hparams.n_vocab;
        gpt_neox_eval(neox_ctx_v3, n_thr, 0, k_gpt_warmup, logits, mem_per_token, use_scratch());
        return within_model_context(SUCCESS, neox_ctx_v3.hparams.n_ctx);
    }

    // Formats 400 to 404 land here, and only 403 and 404 hold unshuffled blocks.
    SetQuantsUnshuffled(f == FF_NEOX_4 || f == FF_NEOX_5);
    const ModelLoadResult r = loader_answer(
        gpt_neox_v2_model_load(lc.path, neox_ctx_v2, vocab, file_format), lc.path, retry);
    if (r != SUCCESS) return r;
    n_vocab = neox_ctx_v2.hparams.n_vocab;
    gpt_neox_v2_eval(neox_ctx_v2, n_thr, 0, k_gpt_warmup, logits, mem_per_token);
    // Only format 401 goes on to the probe. If its logits are empty or start with NaN, no best
    // token can be picked, so the probe is skipped and the load is kept.
    if (f != FF_NEOX_2 || logits.empty() || first_logit_nan()) {
        return within_model_context(SUCCESS, neox_ctx_v2.hparams.n_ctx);
    }

    // Old RedPajama files: without parallel residual the model continues
    // "1 2 3 4 5 6 7" with 8; with it (the wrong layout) it does not.
    const std::vector<gpt_vocab::id> probe = gpt_tokenize(vocab, "1 2 3 4 5 6 7");
    // The probe has to run without parallel residual whatever the loader chose. The saved value is
    // put back straight afterwards, so a model that is kept runs with its own setting.
    const int32_t saved_par_res = neox_ctx_v2.hparams.par_res;
    neox_ctx_v2.hparams.par_res = 0;
    gpt_neox_v2_eval(neox_ctx_v2, n_thr, 0, probe, logits, mem_per_token);
    neox_ctx_v2.hparams.par_res = saved_par_res;

    // Picks the single most likely next token; on a tie the lower id stays.
    size_t best = 0;
    for (size_t i = 1; i < logits.size(); ++i) {
        if (logits[i] > logits[best]) best = i;
    }
    // An id without a text becomes an empty string, which fails both length tests below.
    const auto  it   = vocab.id_to_token.find((gpt_vocab::id)best);
    std::string text = it != vocab.id_to_token.end() ? it->second : std::string();
    // The digit may come first or after one other character, usually a space, so "8" and " 8" both
    // match. Longer texts such as "80" match too, but " 18" does not.
    const bool  eight = (text.size() > 0 && text[0] == '8') || (text.size() > 1 && text[1] == '8');
    if (eight) {
        printf("\n---\nOld RedPajama NeoX Detected! Switching to new format! "
               "(use_parallel_residual=False)\n");
        // The arena is freed and the pointer cleared before the retry, so the next format's loader
        // does not leave this one behind.
        ggml_v2_free(neox_ctx_v2.ctx);
        neox_ctx_v2.ctx = nullptr;
        return RETRY_LOAD;
    }
    return within_model_context(SUCCESS, neox_ctx_v2.hparams.n_ctx);
}

ModelLoadResult load_mpt(const load_context& lc) {
    SetQuantsUnshuffled(false);
    // This loader answers only yes or no, so MPT has no retry: a file that does not load ends in
    // FAIL.
    if (!mpt_model_load(lc.path, mpt_ctx_v3, vocab, lc.inputs.gpu_layers)) {
        fprintf(stderr, "%s: failed to load model from '%s'\n", "gpttype_load_model", lc.path.c_str());
        return FAIL;
    }
    n_vocab = mpt_ctx_v3.hparams.n_vocab;
    // The warm-up fills logits and mem_per_token as in the other families, but its output is not
    // examined.
    mpt_eval(mpt_ctx_v3, host_settings.n_threads, 0, k_gpt_warmup, logits, false, mem_per_token,
             use_scratch());
    return within_model_context(SUCCESS, mpt_ctx_v3.hparams.n_ctx);
}

} // namespace driver
