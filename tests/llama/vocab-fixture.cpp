// Writers and readers behind the vocabulary fixtures: GGUF vocabulary files,
// the LLaMA-2 piece table (TSV), the GPT-2 encoder (JSON) and merges.
#include "vocab-fixture.h"

#include "llama-fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vocab_test {

namespace {

std::string data_path(const std::string& rel) {
    return std::string(HOSTLM_SOURCE_DIR) + "/tests/data/vocab/" + rel;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path);
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += (char)cp;
    } else if (cp < 0x800) {
        out += (char)(0xC0 | (cp >> 6));
        out += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += (char)(0xE0 | (cp >> 12));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    } else {
        out += (char)(0xF0 | (cp >> 18));
        out += (char)(0x80 | ((cp >> 12) & 0x3F));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    }
}

// The LLaMA-2 pieces: id, piece (\t \n \r \\ escaped), score, type.
VocabSpec llama2_spec() {
    VocabSpec spec;
    std::istringstream in(read_file(data_path("llama2/vocab.tsv")));
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        const size_t t1 = line.find('\t');
        const size_t t3 = line.rfind('\t');
        const size_t t2 = line.rfind('\t', t3 - 1);
        const std::string escaped = line.substr(t1 + 1, t2 - t1 - 1);
        std::string piece;
        for (size_t i = 0; i < escaped.size(); i++) {
            if (escaped[i] == '\\' && i + 1 < escaped.size()) {
                const char c = escaped[++i];
                piece += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
            } else {
                piece += escaped[i];
            }
        }
        if ((size_t)std::stoi(line.substr(0, t1)) != spec.tokens.size()) {
            throw std::runtime_error("vocab.tsv: ids out of order");
        }
        spec.tokens.push_back(piece);
        spec.scores.push_back(std::stof(line.substr(t2 + 1, t3 - t2 - 1)));
        spec.types.push_back(std::stoi(line.substr(t3 + 1)));
    }
    spec.u32_keys = {{"tokenizer.ggml.bos_token_id", 1},
                     {"tokenizer.ggml.eos_token_id", 2},
                     {"tokenizer.ggml.unknown_token_id", 0}};
    return spec;
}

// encoder.json is one flat object of "text": id pairs.
VocabSpec gpt2_spec() {
    const std::string json = read_file(data_path("gpt2/encoder.json"));
    std::vector<std::pair<int, std::string>> entries;
    size_t pos = json.find('{') + 1;
    for (;;) {
        pos = json.find('"', pos);
        if (pos == std::string::npos) {
            break;
        }
        std::string key;
        for (pos++; json[pos] != '"'; pos++) {
            if (json[pos] != '\\') {
                key += json[pos];
                continue;
            }
            const char c = json[++pos];
            if (c == 'u') {
                uint32_t cp = (uint32_t)std::stoul(json.substr(pos + 1, 4), nullptr, 16);
                pos += 4;
                if (cp >= 0xD800 && cp < 0xDC00 && json.compare(pos + 1, 2, "\\u") == 0) {
                    const uint32_t lo = (uint32_t)std::stoul(json.substr(pos + 3, 4), nullptr, 16);
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    pos += 6;
                }
                put_utf8(key, cp);
            } else {
                key += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c == 'b' ? '\b'
                     : c == 'f' ? '\f' : c;
            }
        }
        pos = json.find(':', pos) + 1;
        char*     end = nullptr;
        const int id  = (int)strtol(json.c_str() + pos, &end, 10);
        pos           = (size_t)(end - json.c_str());
        entries.push_back({id, key});
    }

    VocabSpec spec;
    spec.model = "gpt2";
    spec.tokens.resize(entries.size());
    spec.types.assign(entries.size(), TOKEN_TYPE_NORMAL);
    for (const auto& e : entries) {
        spec.tokens.at((size_t)e.first) = e.second;
    }
    spec.types[50256] = TOKEN_TYPE_CONTROL; // "<|endoftext|>"

    std::istringstream in(read_file(data_path("gpt2/vocab.bpe")));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("#version", 0) == 0 || line.empty()) {
            continue;
        }
        spec.merges.push_back(line);
    }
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

void add_token(VocabSpec& spec, const std::string& text, float score, int32_t type) {
    spec.tokens.push_back(text);
    spec.scores.push_back(score);
    spec.types.push_back(type);
}

void add_spm_byte_tokens(VocabSpec& spec) {
    for (int b = 0; b < 256; b++) {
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
    std::vector<const char*> tokens;
    for (const std::string& t : spec.tokens) {
        tokens.push_back(t.c_str());
    }
    if (wanted("tokenizer.ggml.tokens")) {
        gguf_set_arr_str(ctx, "tokenizer.ggml.tokens", tokens.data(), (int)tokens.size());
    }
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
    r.model.reset(new llama_model());
    llama_test::LogCapture log;
    try {
        llama_model_loader ml(path, false);
        llm_load_vocab(ml, *r.model);
    } catch (const std::exception& e) {
        r.error = e.what();
    }
    r.log = log.all();
    return r;
}

LoadedVocab load_vocab(const VocabSpec& spec) {
    hostlm_test::TempDir dir;
    return load_vocab_file(write_vocab(dir, spec));
}

const llama_model& llama2_model() {
    static const std::unique_ptr<llama_model> model = must_load(llama2_spec());
    return *model;
}

const llama_model& gpt2_model() {
    static const std::unique_ptr<llama_model> model = must_load(gpt2_spec());
    return *model;
}

const llama_model& tiny_model() {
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
    std::vector<llama_token> ids(text.size() + 2);
    int n = llama_tokenize(&model, text.data(), (int)text.size(), ids.data(), (int)ids.size(),
                           add_bos, special);
    if (n < 0) {
        ids.resize((size_t)-n);
        n = llama_tokenize(&model, text.data(), (int)text.size(), ids.data(), (int)ids.size(),
                           add_bos, special);
    }
    ids.resize((size_t)std::max(n, 0));
    return ids;
}

std::string texts(const llama_vocab& vocab, const std::vector<llama_token>& ids) {
    std::string out;
    for (llama_token id : ids) {
        if (!out.empty()) {
            out += '|';
        }
        out += vocab.valid_id(id) ? vocab.id_to_token[(size_t)id].text : "<" + std::to_string(id) + ">";
    }
    return out;
}

} // namespace vocab_test
