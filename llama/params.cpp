// The runtime's parameter records with their defaults, process set-up, the
// clock and the capability queries.
#include "model.h"

struct llama_model_params llama_model_default_params(void) {
    // The empty braces zero the whole record first, so a field added to the struct later starts at
    // zero even when it is not set below.
    struct llama_model_params result = {};
    result.n_gpu_layers                = 0;
    result.main_gpu                    = 0;
    result.tensor_split                = nullptr;
    result.progress_callback           = nullptr;
    result.progress_callback_user_data = nullptr;
    result.vocab_only                  = false;
    result.use_mmap                    = true;
    result.use_mlock                   = false;
    return result;
}

struct llama_context_params llama_context_default_params(void) {
    struct llama_context_params result = {};
    result.seed              = 0xFFFFFFFFu;
    result.n_ctx             = 512;
    result.n_batch           = 512;
    result.n_threads         = GGML_DEFAULT_N_THREADS;
    result.n_threads_batch   = GGML_DEFAULT_N_THREADS;
    // The same value that llama_rope_scaling_type_from_name returns for a name it does not know.
    result.rope_scaling_type = LLAMA_ROPE_SCALING_UNSPECIFIED;
    result.rope_freq_base    = 0.0f;
    result.rope_freq_scale   = 0.0f;
    result.yarn_ext_factor   = -1.0f;
    result.yarn_attn_factor  = 1.0f;
    result.yarn_beta_fast    = 32.0f;
    result.yarn_beta_slow    = 1.0f;
    result.yarn_orig_ctx     = 0;
    result.mul_mat_q         = true;
    result.f16_kv            = true;
    result.logits_all        = false;
    result.embedding         = false;
    return result;
}

struct llama_model_quantize_params llama_model_quantize_default_params(void) {
    struct llama_model_quantize_params result = {};
    // The quantizer replaces a count of zero or less by the number of hardware threads.
    result.nthread                = 0;
    result.ftype                  = LLAMA_FTYPE_MOSTLY_Q5_1;
    result.allow_requantize       = false;
    result.quantize_output_tensor = true;
    result.only_copy              = false;
    // While this is false, the mixture rules may give single tensors another type than the one
    // ftype stands for.
    result.pure                   = false;
    return result;
}

void llama_backend_init(bool numa) {
    // Comes first because llama_time_us reads the ggml clock, which needs this set-up on some
    // platforms.
    ggml_time_init();

    // the first context of the process sets up the library's tables
    {
        struct ggml_init_params params = {0, nullptr, false};
        struct ggml_context* ctx = ggml_init(params);
        // ggml_init returns null when it fails, and then there is nothing to free.
        if (ctx) ggml_free(ctx);
    }

    if (numa) ggml_numa_init();
}

void llama_backend_free(void) {}

int64_t llama_time_us(void) { return ggml_time_us(); }

int llama_max_devices(void) { return LLAMA_MAX_DEVICES; }

bool llama_mmap_supported(void) { return true; }

bool llama_mlock_supported(void) { return true; }

// Has the signature of an offload function, so host tensors can go through the same call as GPU
// ones; the cast only silences the unused-parameter warning.
void llama_no_offload(ggml_tensor* tensor) { (void)tensor; }
