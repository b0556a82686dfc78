// The RWKV readers of outside input: the first byte chooses the reader, the
// rest is the file. 0: a model file through the load, one token and a
// sequence of two, then the quantizer, and through the older runtime's load,
// two tokens and its quantizer (to the block format that the first byte
// over 3 picks); 1 and 2: the plain and the world vocabulary file beside the
// host's executable_path.
#include "fuzz-support.h"
#include "host-impl.h"
#include "rwkv-impl.h"
#include "rwkv_v2/rwkv_v2.h"

#include <sys/stat.h>

#include <vector>

namespace {

std::string dir;

void model(const std::string& path, uint8_t choice) {
    rwkv_context* ctx = rwkv_init_from_file(path.c_str(), 1);
    if (ctx != nullptr) {
        std::vector<float> state(rwkv_get_state_len(ctx)), logits(rwkv_get_logits_len(ctx));
        const uint32_t     n_vocab   = rwkv_get_n_vocab(ctx);
        const uint32_t     tokens[2] = {0, n_vocab - 1};
        rwkv_eval(ctx, 1, 0, nullptr, state.data(), logits.data());
        rwkv_eval_sequence(ctx, 1, tokens, 2, state.data(), state.data(), logits.data());
        rwkv_free(ctx);
    }
    const std::string out = hostlm_fuzz::scratch_path("rwkv-quantized.bin");
    rwkv_quantize_model_file(path.c_str(), out.c_str(), "Q5_1");
    remove(out.c_str());

    rwkv_v2_context* old = rwkv_v2_init_from_file(path.c_str(), 1);
    if (old != nullptr) {
        std::vector<float> state(rwkv_v2_get_state_buffer_element_count(old));
        std::vector<float> logits(rwkv_v2_get_logits_buffer_element_count(old));
        const int32_t      last = (int32_t)logits.size() - 1;
        rwkv_v2_eval(old, 0, nullptr, state.data(), logits.data());
        rwkv_v2_eval(old, last, state.data(), state.data(), logits.data());
        rwkv_v2_free(old);
    }
    static const char* const v2_formats[] = {"Q4_0", "Q4_1", "Q4_2", "Q5_0", "Q5_1", "Q8_0"};
    rwkv_v2_quantize_model_file(path.c_str(), out.c_str(), v2_formats[choice / 3 % 6]);
    remove(out.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    rwkv_set_print_errors(nullptr, false);
    dir = hostlm_fuzz::scratch_path("rwkv-exe");
    mkdir(dir.c_str(), 0755);
    executable_path = dir + "/";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int      mode = data[0] % 3;
    const char*    name = mode == 0 ? "rwkv-model.bin" : mode == 1 ? "rwkv_vocab.embd" : "rwkv_world_vocab.embd";
    const std::string path = mode == 0 ? hostlm_fuzz::scratch_path(name) : dir + "/" + name;
    if (!hostlm_fuzz::write_file(path, data + 1, size - 1)) return 0;
    switch (mode) {
        case 0: model(path, data[0]); break;
        case 1: read_rwkv_vocab(); break;
        default: read_rwkv_world_vocab(); break;
    }
    rwkv_vocab.clear();
    rwkv_get_last_error(nullptr);
    return 0;
}
