// Session files and state blobs restored into a context of the small model.
// The first byte chooses the reader: 0 a session file, 1 a blob of known
// length, 2 the exported restore (no length) over the blob in a buffer of
// the context's state size. After each input the context gets back the
// state it started with, so every input meets the same context.
#include "fuzz-support.h"
#include "state.h"

#include <algorithm>
#include <vector>

namespace {

llama_model*         model;
llama_context*       ctx;
std::vector<uint8_t> baseline;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hostlm_fuzz::quiet_logs();
    llama_model_params mp = llama_model_default_params();
    mp.progress_callback  = [](float, void*) {};
    model = llama_load_model_from_file(hostlm_fuzz::small_model_path().c_str(), mp);
    ctx   = model != nullptr ? llama_new_context_with_model(model, hostlm_fuzz::small_context_params())
                             : nullptr;
    if (ctx == nullptr) abort();
    baseline.resize(llama_get_state_size(ctx));
    baseline.resize(llama_copy_state_data(ctx, baseline.data()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t* body   = data + 1;
    const size_t   n_body = size - 1;
    size_t         read   = 0;
    switch (data[0] % 3) {
        case 0: {
            static const std::string path = hostlm_fuzz::scratch_path("input.session");
            if (!hostlm_fuzz::write_file(path, body, n_body)) return 0;
            llama_token tokens[64];
            size_t      n_tokens = 0;
            read = llama_load_session_file(ctx, path.c_str(), tokens, 64, &n_tokens) ? 1 : 0;
            break;
        }
        case 1: {
            std::string error;
            read = llama_set_state_data_internal(ctx, body, n_body, false, &error, nullptr);
            break;
        }
        default: {
            // The exported restore reads at most the state size: the caller's
            // buffer holds that much.
            std::vector<uint8_t> buffer(std::max(n_body, llama_get_state_size(ctx)), 0);
            std::copy(body, body + n_body, buffer.begin());
            read = llama_set_state_data(ctx, buffer.data());
            break;
        }
    }
    if (read != 0) {
        llama_kv_cache_clear(ctx);
        llama_set_state_data_internal(ctx, baseline.data(), baseline.size(), false, nullptr, nullptr);
    }
    return 0;
}
