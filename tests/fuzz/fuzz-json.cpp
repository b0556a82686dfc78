// Flat JSON token maps through the reader, then the input's own bytes as a
// prompt through the GPT-style tokenizer over the map it gave (the special
// cut included when the map holds "<|endoftext|>").
#include "fuzz-support.h"
#include "otherarch/gpt/gpt-vocab.h"
#include "otherarch/gpt/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = hostlm_fuzz::scratch_path("map.json");
    if (!hostlm_fuzz::write_file(path, data, size)) abort(); // the reader would end the process
    gpt_vocab vocab;
    for (const auto& entry : json_parse(path)) {
        vocab.token_to_id[entry.first]  = entry.second;
        vocab.id_to_token[entry.second] = entry.first;
    }
    if (vocab.token_to_id.count("<|endoftext|>") != 0) vocab.add_special_token("<|endoftext|>");
    (void)gpt_tokenize(vocab, std::string((const char*)data, size));
    return 0;
}
