// The LLaMA branches of the load road: the current runtime for GGUF files
// (formats 6 and 600) and the legacy runtimes v3 (5) and v2 (1-4); each
// applies a LoRA adapter when one is named and runs a short warm-up.
#include "load-branches.h"

#include "vocab.h"

#include <cstdio>

namespace driver {

// Returns null when each entry is zero, so the runtime falls back on its own split instead of
// receiving shares that add up to nothing. One nonzero entry is enough to pass the whole array,
// for example {0, 1, 0}. The pointer leads into this load_context's own inputs, so it must not be
// used after the context is gone.
const float* load_context::tensor_split() const {
    for (float v : inputs.tensor_split) {
        if (v != 0.0f) return inputs.tensor_split;
    }
    return nullptr;
}

namespace {

// Token ids for the warm-up, shared by the three loaders. What the model answers to them is not
// read; just the return code is, and in v2 not even that.
const int32_t k_llama_warmup[4] = {1, 2, 3, 4};

// Answers FAIL and not RETRY_LOAD, so load_model_road tries no other format after it. Whatever was
// already created stays in the globals until release_model runs at the start of the next attempt.
ModelLoadResult failed_to_load(const std::string& path) {
    fprintf(stderr, "%s: error: failed to load model '%s'\n", "gpttype_load_model", path.c_str());
    return FAIL;
}

// The adapter and base paths when an adapter is named; false when none is.
bool lora_requested(const char** base) {
    // The two strings are globals that load_model_road fills before any loader runs. On false,
    // *base is left untouched, so callers start it at null themselves.
    if (lora_filename.empty()) return false;
    printf("\nAttempting to apply LORA adapter: %s\n", lora_filename.c_str());
    *base = nullptr;
    if (!lora_base.empty()) {
        printf("Using LORA base model: %s\n", lora_base.c_str());
        *base = lora_base.c_str();
    }
    return true;
}

// An adapter that cannot be applied fails the whole load, even though the model itself is already
// in memory: the caller never gets a model that silently lacks its adapter.
ModelLoadResult lora_failed() {
    fprintf(stderr, "%s: error: failed to apply lora adapter\n", "gpttype_load_model");
    return FAIL;
}

} // namespace

ModelLoadResult load_llama_gguf(const load_context& lc) {
    const load_model_inputs& in = lc.inputs;

    llama_model_params mparams = llama_model_default_params();
    mparams.n_gpu_layers = in.gpu_layers;
    mparams.main_gpu     = lc.main_gpu;
    mparams.tensor_split = lc.tensor_split();
    // Already false here when an adapter is named: settle_inputs turns mapping off because
    // applying the adapter writes to the weights.
    mparams.use_mmap     = in.use_mmap;
    mparams.use_mlock    = in.use_mlock;

    llama_context_params cparams = llama_context_default_params();
    cparams.seed            = 0xFFFFFFFF; // seeded from the time
    // The cast is sound because settle_inputs refuses negative sizes; 0 asks for the model's own
    // context size.
    cparams.n_ctx           = (uint32_t)lc.n_ctx;
    cparams.n_batch         = (uint32_t)blas_batch_size;
    cparams.n_threads       = (uint32_t)in.threads;
    cparams.n_threads_batch = (uint32_t)in.blas_threads;
    cparams.rope_freq_base  = lc.rope.base;
    cparams.rope_freq_scale = lc.rope.scale;
    cparams.mul_mat_q       = in.use_mul_mat_q;
    cparams.f16_kv          = in.f16_kv;
    cparams.logits_all      = false;

    if (lc.meta.file_version == 1) {
        printf("\nUsing older tokenizer for GGUFv1...");
        use_old_tokenizer = true; // for the rest of the process
    }

    llama_model_v4 = llama_load_model_from_file(lc.path.c_str(), mparams);
    // The context is attempted only on a loaded model, so the single null check below covers both
    // failures; the inner test tells them apart for the message.
    llama_ctx_v4   = llama_model_v4 ? llama_new_context_with_model(llama_model_v4, cparams) : nullptr;
    if (llama_ctx_v4 == nullptr) {
        if (llama_model_v4 != nullptr) {
            fprintf(stderr, "%s: error: no context of %d tokens could be made\n", "gpttype_load_model",
                    lc.n_ctx);
        }
        return failed_to_load(lc.path);
    }

    const char* base = nullptr;
    // The && keeps the apply call from running when no adapter is named. The adapter goes in at
    // full strength, 1.0.
    if (lora_requested(&base) &&
        llama_apply_lora_from_file(llama_ctx_v4, lora_filename.c_str(), 1.0f, base, in.threads) != 0) {
        return lora_failed();
    }

    n_vocab = llama_n_vocab(llama_model_v4);
    llama_kv_cache_clear(llama_ctx_v4);
    // llama_batch_get_one takes a non-const pointer and only wraps it, so the constant ids are
    // copied into a vector that outlives the decode.
    std::vector<llama_token> warmup(k_llama_warmup, k_llama_warmup + 4);
    // Four tokens from position 0 in sequence 0. A failed warm-up is reported but does not fail
    // the load.
    if (llama_decode(llama_ctx_v4, llama_batch_get_one(warmup.data(), 4, 0, 0)) != 0) {
        printf("\nLLAMA EVAL returned nonzero!\n");
    }
    return SUCCESS;
}

ModelLoadResult load_llama_v3(const load_context& lc) {
    const load_model_inputs& in = lc.inputs;

    llama_v3_context_params params = llama_v3_context_default_params();
    params.seed            = 0xFFFFFFFF;
    params.n_ctx           = lc.n_ctx;
    params.n_batch         = blas_batch_size;
    params.n_gpu_layers    = in.gpu_layers;
    params.main_gpu        = lc.main_gpu;
    params.tensor_split    = lc.tensor_split();
    params.rope_freq_base  = lc.rope.base;
    params.rope_freq_scale = lc.rope.scale;
    params.low_vram        = in.low_vram;
    params.mul_mat_q       = in.use_mul_mat_q;
    params.f16_kv          = in.f16_kv;
    params.logits_all      = false;
    params.use_mmap        = in.use_mmap;
    params.use_mlock       = in.use_mlock;

    // One call makes model and context together, so there is one pointer to check, unlike the GGUF
    // loader.
    llama_ctx_v3 = llama_v3_init_from_file(lc.path.c_str(), params);
    if (llama_ctx_v3 == nullptr) return failed_to_load(lc.path);

    const char* base = nullptr;
    if (lora_requested(&base) &&
        llama_v3_apply_lora_from_file(llama_ctx_v3, lora_filename.c_str(), base, in.threads) != 0) {
        return lora_failed();
    }

    n_vocab = llama_v3_n_vocab(llama_ctx_v3);
    // These parameters were given no thread count; the eval call takes it, from the value
    // gpttype_load_model stored in host_settings.
    if (llama_v3_eval(llama_ctx_v3, k_llama_warmup, 4, 0, host_settings.n_threads) != 0) {
        printf("\nLLAMA EVAL returned nonzero!\n");
    }
    return SUCCESS;
}

ModelLoadResult load_llama_v2(const load_context& lc) {
    const load_model_inputs& in = lc.inputs;
    // Must be set before the file is read below. Only FF_LLAMA_4 gets true; gpttype_load_model has
    // reset the flag to false for the others.
    SetQuantsUnshuffled(file_format == FF_LLAMA_4);

    // The RoPE settings, batch size, main GPU and tensor split are not passed on here, so changing
    // them has no effect on these formats.
    llama_v2_context_params params = llama_v2_context_default_params();
    params.n_ctx        = lc.n_ctx;
    params.n_gpu_layers = in.gpu_layers;
    params.seed         = -1; // from the clock
    params.f16_kv       = in.f16_kv;
    params.logits_all   = false;
    params.use_mmap     = in.use_mmap;
    params.use_mlock    = in.use_mlock;

    llama_ctx_v2 = llama_v2_init_from_file(lc.path.c_str(), params);
    if (llama_ctx_v2 == nullptr) return failed_to_load(lc.path);

    printf("\n---\nWarning: Your model may be an OUTDATED format (ver %d). Please reconvert it for "
           "better results!\n---\n",
           (int)file_format);

    const char* base = nullptr;
    if (lora_requested(&base) &&
        llama_v2_apply_lora_from_file(llama_ctx_v2, lora_filename.c_str(), base, in.threads) != 0) {
        return lora_failed();
    }

    n_vocab = llama_v2_n_vocab(llama_ctx_v2);
    llama_v2_eval(llama_ctx_v2, k_llama_warmup, 4, 0, host_settings.n_threads); // result ignored
    return SUCCESS;
}

} // namespace driver
