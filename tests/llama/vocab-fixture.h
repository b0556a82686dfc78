// Vocabulary fixtures for the tokenizer tests: small GGUF vocabularies
// written with the project's GGUF writer, the real LLaMA-2 and GPT-2
// vocabularies (from tests/data/vocab) and the shipped tiny model, each
// loaded through the model loader and the vocabulary loader.
#pragma once

#include "model.h"
#include "support/support.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vocab_test {

// What a fixture file holds; empty scores or types leave their keys out.
struct VocabSpec {
    std::string              model = "llama"; // "tokenizer.ggml.model"
    std::vector<std::string> tokens;
    std::vector<float>       scores;
    std::vector<int32_t>     types;
    bool                     has_merges = false;
    std::vector<std::string> merges;
    std::vector<std::pair<std::string, uint32_t>> u32_keys; // e.g. special ids
    std::vector<std::string> omit_keys; // of the keys above, not written
    std::function<void(gguf_context*)> edit;                // applied last
};

// Appends a token with its score and type.
void add_token(VocabSpec& spec, const std::string& text, float score = 0.0f,
               int32_t type = TOKEN_TYPE_NORMAL);

// 256 SPM byte tokens "<0x00>".."<0xFF>" (type BYTE).
void add_spm_byte_tokens(VocabSpec& spec);

// Writes the model described by spec as a GGUF file of the folder and returns its path.
std::string write_vocab(const hostlm_test::TempDir& dir, const VocabSpec& spec,
                        const std::string& name = "vocab.gguf");

// A model record with its vocabulary loaded, or the load's error message,
// and everything the runtime logged meanwhile.
struct LoadedVocab {
    std::unique_ptr<llama_model> model;
    std::string                  error; // empty on success
    std::string                  log;

    const llama_vocab& vocab() const { return model->vocab; }
};

LoadedVocab load_vocab_file(const std::string& path);

// Writes and loads in one step.
LoadedVocab load_vocab(const VocabSpec& spec);

// The real vocabularies, loaded once per process.
const llama_model& llama2_model(); // 32,000 SentencePiece pieces
const llama_model& gpt2_model();   // 50,257 byte-level BPE tokens, 50,000 merges
const llama_model& tiny_model();   // the shipped tiny model's 512 pieces

// llama_tokenize through a vector that grows as asked.
std::vector<llama_token> tokenize(const llama_model& model, const std::string& text,
                                  bool add_bos, bool special);

// The vocabulary's texts of the ids, joined with '|', for readable failures.
std::string texts(const llama_vocab& vocab, const std::vector<llama_token>& ids);

} // namespace vocab_test
