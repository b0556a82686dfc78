// The settings record's construction and the runtime's model and context
// records made from it.
#include "common-impl.h"

// Settings start with one thread per physical core and a zero tensor_split entry for each possible
// device. The two converters then lay them over the runtime's defaults, so a field not assigned
// here keeps its default.
gpt_params::gpt_params()
    : n_threads(get_num_physical_cores()),
      tensor_split(static_cast<size_t>(llama_max_devices()), 0.0f) {}

llama_model_params llama_model_params_from_gpt_params(const gpt_params& params) {
    llama_model_params mparams = llama_model_default_params();

    // -1 means not set and leaves the runtime's own layer count in place.
    if (params.n_gpu_layers != -1) mparams.n_gpu_layers = params.n_gpu_layers;
    mparams.main_gpu     = params.main_gpu;
    // Only a pointer is stored, so params must outlive the use of mparams and its tensor_split
    // must not be resized meanwhile.
    mparams.tensor_split = params.tensor_split.data();
    mparams.use_mmap     = params.use_mmap;
    mparams.use_mlock    = params.use_mlock;

    return mparams;
}

llama_context_params llama_context_params_from_gpt_params(const gpt_params& params) {
    llama_context_params cparams = llama_context_default_params();

    cparams.seed              = params.seed;
    cparams.n_ctx             = params.n_ctx;
    cparams.n_batch           = params.n_batch;
    cparams.n_threads         = params.n_threads;
    // With n_threads 8, a batch value of -1 gives 8 and a value of 4 gives 4.
    cparams.n_threads_batch   = params.n_threads_batch == -1 ? params.n_threads : params.n_threads_batch;
    cparams.rope_scaling_type = params.rope_scaling_type;
    cparams.rope_freq_base    = params.rope_freq_base;
    cparams.rope_freq_scale   = params.rope_freq_scale;
    cparams.yarn_ext_factor   = params.yarn_ext_factor;
    cparams.yarn_attn_factor  = params.yarn_attn_factor;
    cparams.yarn_beta_fast    = params.yarn_beta_fast;
    cparams.yarn_beta_slow    = params.yarn_beta_slow;
    cparams.yarn_orig_ctx     = params.yarn_orig_ctx;
    cparams.mul_mat_q         = params.mul_mat_q;
    cparams.f16_kv            = params.memory_f16;
    cparams.logits_all        = params.logits_all;
    cparams.embedding         = params.embedding;

    return cparams;
}
