// A model file through the whole load: the loader, a context of 16 cells and
// one decode of two tokens. Files of even size are memory-mapped, odd ones
// read, so both roads see every kind of input.
#include "fuzz-support.h"

#include <algorithm>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hostlm_fuzz::quiet_logs();
    llama_backend_init(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = hostlm_fuzz::scratch_path("input-model.gguf");
    if (!hostlm_fuzz::write_file(path, data, size)) return 0;

    llama_model_params mp = llama_model_default_params();
    mp.use_mmap           = size % 2 == 0;
    mp.progress_callback  = [](float, void*) {};
    llama_model* model    = llama_load_model_from_file(path.c_str(), mp);
    if (model == nullptr) return 0;

    llama_context_params cp = hostlm_fuzz::small_context_params();
    cp.n_ctx                = 16;
    cp.n_batch              = 16;
    llama_context* ctx      = llama_new_context_with_model(model, cp);
    if (ctx != nullptr) {
        const int   n_vocab   = llama_n_vocab(model);
        llama_token tokens[2] = {std::max(0, llama_token_bos(model)), n_vocab > 1 ? n_vocab - 1 : 0};
        if (n_vocab > 0 && tokens[0] < n_vocab &&
            llama_decode(ctx, llama_batch_get_one(tokens, 2, 0, 0)) == 0) {
            const float* logits = llama_get_logits(ctx);
            float        sum    = 0.0f;
            for (int i = 0; i < n_vocab; ++i) sum += logits[i];
            (void)sum;
        }
        llama_free(ctx);
    }
    llama_free_model(model);
    return 0;
}
