// LoRA adapters, session files and state blobs read by the two legacy LLaMA
// runtimes (v3 and v2). The first byte chooses reader and runtime:
//   0, 1  an adapter applied to a fresh v3 model (1: with the model file as
//         its base model)
//   2, 3  the same through a fresh v2 context
//   4, 5  a session file restored into the v3 or the v2 context
//   6, 7  a state blob (in a buffer of the context's state size) restored
//         into the v3 or the v2 context
// Adapters meet freshly loaded weights; after each restore the context gets
// back the state it started with, so every input meets the same context.
#include "fuzz-support.h"
#include "llama_v2.h"
#include "llama_v3.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

struct legacy_models {
    std::string v3_path, v2_path;
    llama_v3_model*      v3_model = nullptr;
    llama_v3_context*    v3_ctx   = nullptr;
    llama_v2_context*    v2_ctx   = nullptr;
    std::vector<uint8_t> v3_baseline, v2_baseline;
};

legacy_models m;

// adapters write into the weights: no read-only mapping
llama_v3_context_params v3_params() {
    llama_v3_context_params p = hostlm_fuzz::legacy_v3_context_params();
    p.n_batch  = 32;
    p.use_mmap = false;
    return p;
}

llama_v2_context_params v2_params() {
    llama_v2_context_params p = hostlm_fuzz::legacy_v2_context_params();
    p.use_mmap = false;
    return p;
}

std::vector<uint8_t> state_of(size_t size, size_t (*copy)(uint8_t*)) {
    std::vector<uint8_t> s(size);
    s.resize(copy(s.data()));
    return s;
}

int apply_v3(const std::string& lora, bool with_base) {
    llama_v3_model* model = llama_v3_load_model_from_file(m.v3_path.c_str(), v3_params());
    if (model == nullptr) abort();
    const int rc = llama_v3_model_apply_lora_from_file(model, lora.c_str(),
                                                       with_base ? m.v3_path.c_str() : nullptr, 1);
    llama_v3_free_model(model);
    return rc;
}

int apply_v2(const std::string& lora, bool with_base) {
    llama_v2_context* ctx = llama_v2_init_from_file(m.v2_path.c_str(), v2_params());
    if (ctx == nullptr) abort();
    const int rc = llama_v2_apply_lora_from_file(ctx, lora.c_str(), with_base ? m.v2_path.c_str() : nullptr, 1);
    llama_v2_free(ctx);
    return rc;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hostlm_fuzz::quiet_logs();
    llama_v3_log_set([](enum llama_v3_log_level, const char*, void*) {}, nullptr);
    m.v3_path  = hostlm_fuzz::legacy_model_path(5);
    m.v2_path  = hostlm_fuzz::legacy_model_path(4);
    m.v3_model = llama_v3_load_model_from_file(m.v3_path.c_str(), v3_params());
    m.v3_ctx   = m.v3_model != nullptr ? llama_v3_new_context_with_model(m.v3_model, v3_params()) : nullptr;
    m.v2_ctx   = llama_v2_init_from_file(m.v2_path.c_str(), v2_params());
    if (m.v3_ctx == nullptr || m.v2_ctx == nullptr) abort();
    m.v3_baseline = state_of(llama_v3_get_state_size(m.v3_ctx),
                             [](uint8_t* d) { return llama_v3_copy_state_data(m.v3_ctx, d); });
    m.v2_baseline = state_of(llama_v2_get_state_size(m.v2_ctx),
                             [](uint8_t* d) { return llama_v2_copy_state_data(m.v2_ctx, d); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t* body   = data + 1;
    const size_t   n_body = size - 1;
    const int      mode   = data[0] % 8;
    static const std::string path = hostlm_fuzz::scratch_path("input.legacy");
    if (mode < 6 && !hostlm_fuzz::write_file(path, body, n_body)) return 0;

    switch (mode) {
        case 0: case 1: (void)apply_v3(path, mode == 1); return 0;
        case 2: case 3: (void)apply_v2(path, mode == 3); return 0;
        default: break;
    }
    const bool v3 = mode % 2 == 0;
    bool       restored;
    if (mode < 6) {
        llama_v3_token tokens[64];
        size_t         n_tokens = 0;
        restored = v3 ? llama_v3_load_session_file(m.v3_ctx, path.c_str(), tokens, 64, &n_tokens)
                      : llama_v2_load_session_file(m.v2_ctx, path.c_str(), tokens, 64, &n_tokens);
    } else {
        // The exported restore reads at most the state size: the caller's
        // buffer holds that much.
        const size_t state_size = v3 ? llama_v3_get_state_size(m.v3_ctx) : llama_v2_get_state_size(m.v2_ctx);
        std::vector<uint8_t> buffer(std::max(n_body, state_size), 0);
        std::copy(body, body + n_body, buffer.begin());
        restored = (v3 ? llama_v3_set_state_data(m.v3_ctx, buffer.data())
                       : llama_v2_set_state_data(m.v2_ctx, buffer.data())) != 0;
    }
    if (restored) {
        const size_t back = v3 ? llama_v3_set_state_data(m.v3_ctx, m.v3_baseline.data())
                               : llama_v2_set_state_data(m.v2_ctx, m.v2_baseline.data());
        if (back == 0) abort(); // the context must take its own state back
    }
    return 0;
}
