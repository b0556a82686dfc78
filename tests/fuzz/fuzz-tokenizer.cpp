// Text through the tokenizers of a SentencePiece-style vocabulary (the
// shipped tiny model's) and a byte-level BPE one (the test-model writer's),
// and the ids back to text. The first byte chooses: bit 0 the vocabulary,
// bit 1 a begin-of-sequence token, bit 2 special texts.
#include "fuzz-support.h"

#include <vector>

namespace {

llama_model* load_vocab(const std::string& path) {
    llama_model_params mp = llama_model_default_params();
    mp.vocab_only         = true;
    llama_model* model    = llama_load_model_from_file(path.c_str(), mp);
    if (model == nullptr) abort(); // the drivers' own files must load
    return model;
}

llama_model* spm_model;
llama_model* bpe_model;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hostlm_fuzz::quiet_logs();
    spm_model                = load_vocab(hostlm_fuzz::tiny_model_path());
    mkmodel::ModelSpec spec  = hostlm_fuzz::small_model_spec();
    spec.arch                = "falcon";
    spec.vocab               = mkmodel::Vocab::Bpe;
    const std::string path   = hostlm_fuzz::scratch_path("bpe-model.gguf");
    mkmodel::write_model(spec, path);
    bpe_model = load_vocab(path);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t      flags = data[0];
    llama_model*       model = (flags & 1) ? bpe_model : spm_model;
    const char*        text  = (const char*)data + 1;
    const int          n     = (int)(size - 1);
    std::vector<llama_token> ids(8);
    int got = llama_tokenize(model, text, n, ids.data(), (int)ids.size(), flags & 2, flags & 4);
    if (got < 0) {
        ids.resize((size_t)-got);
        got = llama_tokenize(model, text, n, ids.data(), (int)ids.size(), flags & 2, flags & 4);
    }
    char piece[8];
    for (int i = 0; i < got; ++i) {
        (void)llama_token_to_piece(model, ids[(size_t)i], piece, (int)sizeof(piece));
    }
    return 0;
}
