// A LoRA adapter file applied to the small model, loaded afresh for every
// input so that each meets the same weights. Files of odd size are applied
// with the model file as their base model.
#include "fuzz-support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hostlm_fuzz::quiet_logs();
    (void)hostlm_fuzz::small_model_path();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = hostlm_fuzz::scratch_path("input.lora");
    if (!hostlm_fuzz::write_file(path, data, size)) return 0;

    llama_model_params mp = llama_model_default_params();
    mp.use_mmap           = false; // the adapter writes into the weights
    mp.progress_callback  = [](float, void*) {};
    const std::string& base  = hostlm_fuzz::small_model_path();
    llama_model*       model = llama_load_model_from_file(base.c_str(), mp);
    if (model == nullptr) abort();
    (void)llama_model_apply_lora_from_file(model, path.c_str(), 0.5f,
                                           size % 2 == 1 ? base.c_str() : nullptr, 1);
    llama_free_model(model);
    return 0;
}
