// Writers behind the vocabulary fixtures: GGUF vocabulary files, and the
// LLaMA-2 and GPT-2 vocabularies as the test-model writer reads them.
#include "vocab-fixture.h"

#include "llama-fixture.h"
#include "vocab-sources.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace vocab_test {

namespace {

// The LLaMA-2 pieces with their scores and types.
VocabSpec llama2_spec() {
    const mkmodel::Pieces& p = mkmodel::llama2_pieces();
    VocabSpec spec;
    spec.tokens   = p.tokens;
    spec.scores   = p.scores;
    spec.types    = p.types;
    // SentencePiece ids are positions in the token list, so these three must match the order of
    // the pieces copied above: 0 unknown, 1 start, 2 end.
    spec.u32_keys = {{"tokenizer.ggml.bos_token_id", 1},
                     {"tokenizer.ggml.eos_token_id", 2},
                     {"tokenizer.ggml.unknown_token_id", 0}};
    return spec;
}

// The GPT-2 encoder and merges.
VocabSpec gpt2_spec() {
    VocabSpec spec;
    spec.model  = "gpt2";
    spec.tokens = mkmodel::gpt2_encoder();
    // Sized from the tokens, so this has to follow their assignment, and the list must reach index
    // 50256 for the write on the next line. Scores stay empty, so write_vocab leaves their key
    // out.
    spec.types.assign(spec.tokens.size(), TOKEN_TYPE_NORMAL);
    spec.types[50256] = TOKEN_TYPE_CONTROL; // "<|endoftext|>"
    spec.merges     = mkmodel::gpt2_merges();
    // write_vocab goes by this flag and not by the list's size, so a spec can also write an empty
    // merges array.
    spec.has_merges = true;
    spec.u32_keys = {{"tokenizer.ggml.bos_token_id", 50256},
                     {"tokenizer.ggml.eos_token_id", 50256}};
    return spec;
}

std::unique_ptr<llama_model> must_load(const VocabSpec& spec) {
    LoadedVocab loaded = load_vocab(spec);
    if (!loaded.error.empty()) {
        throw std::runtime_error("fixture vocabulary failed to load: " + loaded.error);
    }
    return std::move(loaded.model);
}

} // namespace

// Pushes to all three arrays at once, keeping them parallel: entry i of each describes token id i.
void add_token(VocabSpec& spec, const std::string& text, float score, int32_t type) {
    spec.tokens.push_back(text);
    spec.scores.push_back(score);
    spec.types.push_back(type);
}

void add_spm_byte_tokens(VocabSpec& spec) {
    for (int b = 0; b < 256; b++) {
        // The text takes six characters and a terminator, seven of the eight bytes; b = 10 gives
        // "<0x0A>". Byte b gets the id tokens.size() + b, counted from the size before the loop.
        char text[8];
        snprintf(text, sizeof(text), "<0x%02X>", b);
        add_token(spec, text, 0.0f, TOKEN_TYPE_BYTE);
    }
}

std::string write_vocab(const hostlm_test::TempDir& dir, const VocabSpec& spec,
                        const std::string& name) {
    auto wanted = [&](const char* key) {
        return std::find(spec.omit_keys.begin(), spec.omit_keys.end(), key) == spec.omit_keys.end();
    };
    gguf_context* ctx = gguf_init_empty();
    gguf_set_val_str(ctx, "general.architecture", "llama");
    if (wanted("tokenizer.ggml.model")) {
        gguf_set_val_str(ctx, "tokenizer.ggml.model", spec.model.c_str());
    }
    // These pointers borrow from spec.tokens, which must not change while they are in use.
    std::vector<const char*> tokens;
    for (const std::string& t : spec.tokens) {
        tokens.push_back(t.c_str());
    }
    if (wanted("tokenizer.ggml.tokens")) {
        gguf_set_arr_str(ctx, "tokenizer.ggml.tokens", tokens.data(), (int)tokens.size());
    }
    // The count written is the array's own, not that of the tokens, so a spec can describe a file
    // whose arrays disagree in length.
    if (!spec.scores.empty() && wanted("tokenizer.ggml.scores")) {
        gguf_set_arr_data(ctx, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, spec.scores.data(),
                          (int)spec.scores.size());
    }
    if (!spec.types.empty() && wanted("tokenizer.ggml.token_type")) {
        gguf_set_arr_data(ctx, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, spec.types.data(),
                          (int)spec.types.size());
    }
    if (spec.has_merges && wanted("tokenizer.ggml.merges")) {
        std::vector<const char*> merges;
        for (const std::string& m : spec.merges) {
            merges.push_back(m.c_str());
        }
        gguf_set_arr_str(ctx, "tokenizer.ggml.merges", merges.data(), (int)merges.size());
    }
    for (const auto& kv : spec.u32_keys) {
        gguf_set_val_u32(ctx, kv.first.c_str(), kv.second);
    }
    // Runs after the keys are set and before the file is written, so it can replace or remove what
    // the spec put there.
    if (spec.edit) {
        spec.edit(ctx);
    }

    const std::string path = dir.file(name);
    gguf_write_to_file(ctx, path.c_str(), false);
    gguf_free(ctx);
    return path;
}

LoadedVocab load_vocab_file(const std::string& path) {
    LoadedVocab r;
    // Created before the try block, so vocab() has a model to refer to even when the load fails.
    r.model.reset(new llama_model());
    llama_test::LogCapture log;
    try {
        llama_model_loader ml(path, false);
        llm_load_vocab(ml, *r.model);
    } catch (const std::exception& e) {
        r.error = e.what();
    }
    // Read after the catch, so a failed load also keeps what it logged.
    r.log = log.all();
    return r;
}

LoadedVocab load_vocab(const VocabSpec& spec) {
    // The folder lives until the return expression is done, so the file is both written and loaded
    // before dir is destroyed.
    hostlm_test::TempDir dir;
    return load_vocab_file(write_vocab(dir, spec));
}

const llama_model& llama2_model() {
    // Built on the first call and shared afterwards. If must_load throws, the static stays
    // uninitialized and the next call tries again.
    static const std::unique_ptr<llama_model> model = must_load(llama2_spec());
    return *model;
}

const llama_model& gpt2_model() {
    static const std::unique_ptr<llama_model> model = must_load(gpt2_spec());
    return *model;
}

const llama_model& tiny_model() {
    // The lambda is called on the spot, so the load and its error check both run inside the
    // static's one-time initialization.
    static const std::unique_ptr<llama_model> model = [] {
        LoadedVocab loaded = load_vocab_file(llama_test::tiny_model_path());
        if (!loaded.error.empty()) {
            throw std::runtime_error("tiny model vocabulary failed to load: " + loaded.error);
        }
        return std::move(loaded.model);
    }();
    return *model;
}

std::vector<llama_token> tokenize(const llama_model& model, const std::string& text,
                                  bool add_bos, bool special) {
    // A first guess at the size: "hello" gets 7 slots, and empty text still gets 2.
    std::vector<llama_token> ids(text.size() + 2);
    int n = llama_tokenize(&model, text.data(), (int)text.size(), ids.data(), (int)ids.size(),
                           add_bos, special);
    // A negative result is minus the number of tokens needed: -9 grows the vector to 9, and the
    // second call fills it.
    if (n < 0) {
        ids.resize((size_t)-n);
        n = llama_tokenize(&model, text.data(), (int)text.size(), ids.data(), (int)ids.size(),
                           add_bos, special);
    }
    // Cuts the unused slots. A count still negative becomes 0, since casting it to size_t would
    // ask for an enormous vector.
    ids.resize((size_t)std::max(n, 0));
    return ids;
}

std::string texts(const llama_vocab& vocab, const std::vector<llama_token>& ids) {
    std::string out;
    for (llama_token id : ids) {
        if (!out.empty()) {
            out += '|';
        }
        // An id outside the vocabulary prints as its number, such as "<99999>", instead of
        // indexing past id_to_token.
        out += vocab.valid_id(id) ? vocab.id_to_token[(size_t)id].text : "<" + std::to_string(id) + ">";
    }
    return out;
}

} // namespace vocab_test
