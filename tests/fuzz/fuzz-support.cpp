/*
 * Makes the scratch files, small models and settings that the fuzz drivers and the seed maker have
 * in common. Scratch names carry the process id, so runs side by side do not overwrite each
 * other's inputs. A small model is written when its path is first asked for; the path then stays
 * in a function-local static, and later calls return it without writing again. Nothing here
 * removes these files. The settings functions start from the library's defaults or from zeros and
 * change a few fields.
 */
#include "fuzz-support.h"
#include "legacy-writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

namespace hostlm_fuzz {

std::string scratch_path(const std::string& name) {
    const char* dir = getenv("TMPDIR");
    // An unset and an empty TMPDIR both fall back to /tmp: in process 42 the name map.json gives
    // /tmp/hostlm-fuzz-42-map.json.
    return std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") + "/hostlm-fuzz-" +
           std::to_string((long)getpid()) + "-" + name;
}

bool write_file(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = size == 0 || fwrite(data, 1, size, f) == size;
    // fclose comes first in the test so that the file is closed even after a short write; it also
    // reports bytes that fail to leave the buffer.
    return fclose(f) == 0 && ok;
}

void quiet_logs() {
    llama_log_set([](llama_log_level, const char*, void*) {}, nullptr);
}

mkmodel::ModelSpec small_model_spec() {
    mkmodel::ModelSpec spec;
    spec.n_vocab = 260; // the fewest a SentencePiece vocabulary has
    spec.n_embd  = 16;
    spec.n_head  = 2;
    spec.n_layer = 2;
    spec.n_ff    = 32;
    spec.n_ctx   = 64;
    spec.seed    = 7;
    return spec;
}

const std::string& small_model_path() {
    static const std::string path = [] {
        const std::string p = scratch_path("small-model.gguf");
        mkmodel::write_model(small_model_spec(), p);
        return p;
    }();
    return path;
}

const std::string& legacy_model_path(int format) {
    const auto write = [](int file_format, const char* name) {
        const std::string p = scratch_path(name);
        mkmodel::LlamaFileSpec spec;
        spec.format = file_format;
        mkmodel::write_llama_file(spec, p);
        return p;
    };
    // The first call writes both files, whichever format it asks for; a format other than 5 gets
    // the v2 path.
    static const std::string v3 = write(5, "legacy-v3.bin");
    static const std::string v2 = write(4, "legacy-v2.bin");
    return format == 5 ? v3 : v2;
}

llama_context_params small_context_params() {
    llama_context_params p = llama_context_default_params();
    p.seed            = 1234;
    p.n_ctx           = 32;
    p.n_batch         = 32;
    p.n_threads       = 1;
    p.n_threads_batch = 1;
    return p;
}

llama_v3_context_params legacy_v3_context_params() {
    llama_v3_context_params p = llama_v3_context_default_params();
    p.seed              = 1234;
    p.n_ctx             = 32;
    p.progress_callback = [](float, void*) {};
    return p;
}

llama_v2_context_params legacy_v2_context_params() {
    llama_v2_context_params p = llama_v2_context_default_params();
    p.seed              = 1234;
    p.n_ctx             = 32;
    p.progress_callback = [](float, void*) {};
    return p;
}

std::string tiny_model_path() {
    return std::string(HOSTLM_SOURCE_DIR) + "/models/tiny-licenses-f32.gguf";
}

load_model_inputs host_load_inputs(const char* model_path, bool use_mmap) {
    load_model_inputs in;
    memset(&in, 0, sizeof(in));
    in.threads            = 1;
    in.blas_threads       = 1;
    in.max_context_length = 64;
    in.batch_size         = 8;
    in.blas_batch_size    = 8;
    in.executable_path    = "";
    in.model_filename     = model_path;
    in.lora_filename      = "";
    in.lora_base          = "";
    in.use_mmap           = use_mmap;
    in.debug_mode         = -1;
    return in;
}

} // namespace hostlm_fuzz
