// A file through the host's load road (format detection, the per-format
// loaders and their retries), then a short request on what loaded. Files of
// even size are memory-mapped. An RWKV vocabulary waits beside the host's
// executable path. With HOSTLM_FUZZ_FORMATS set, the format codes detection
// gave are kept in that file (rewritten when one is first seen), so that a
// run can be checked to have reached every loader its seeds are for.
#include "fuzz-support.h"
#include "host-impl.h"
#include "vocab-sources.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <set>

namespace {

std::string exe_dir;

void note_format(FileFormat format) {
    static std::set<int> seen;
    if (!seen.insert((int)format).second) return;
    const char* report = getenv("HOSTLM_FUZZ_FORMATS");
    if (report == nullptr || report[0] == '\0') return;
    std::string text;
    for (const int f : seen) text += std::to_string(f) + "\n";
    hostlm_fuzz::write_file(report, (const uint8_t*)text.data(), text.size());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hostlm_fuzz::quiet_logs();
    exe_dir = hostlm_fuzz::scratch_path("host-exe");
    mkdir(exe_dir.c_str(), 0755);
    exe_dir += "/";
    mkmodel::write_rwkv_vocab(exe_dir + "rwkv_vocab.embd", mkmodel::gpt_vocab_texts(64), false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = hostlm_fuzz::scratch_path("input-host.bin");
    if (!hostlm_fuzz::write_file(path, data, size)) return 0;
    note_format(check_file_format(path, nullptr));
    load_model_inputs load = hostlm_fuzz::host_load_inputs(path.c_str(), size % 2 == 0);
    load.executable_path   = exe_dir.c_str();
    if (!load_model(load)) return 0;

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
