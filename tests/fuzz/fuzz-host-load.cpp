// A file through the host's load road (format detection, the per-format
// loaders and their retries), then a short request on what loaded. Files of
// even size are memory-mapped.
#include "fuzz-support.h"

#include <cstring>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hostlm_fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = hostlm_fuzz::scratch_path("input-host.bin");
    if (!hostlm_fuzz::write_file(path, data, size)) return 0;
    if (!load_model(hostlm_fuzz::host_load_inputs(path.c_str(), size % 2 == 0))) return 0;

    generation_inputs in;
    memset(&in, 0, sizeof(in));
    in.prompt             = "Once upon";
    in.max_context_length = 64;
    in.max_new_tokens     = 2;
    in.temperature        = 0.7f;
    in.top_k              = 40;
    in.top_p              = 0.9f;
    in.repetition_penalty = 1.1f;
    in.repetition_range   = 16;
    in.seed               = 1;
    in.grammar            = "";
    static generation_outputs out;
    generate(in, &out);
    (void)token_count("Once upon a time");
    return 0;
}
