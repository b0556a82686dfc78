// The driver's per-format token functions: text to tokens, a token's text and
// the end-of-sequence id by FileFormat, the token count behind token_count,
// and the debug printers of token lists. A format whose runtime holds no
// loaded context gives no tokens and empty texts.
#include "host-impl.h"

#include "common.h"
#include "vocab.h"

#include <cstdio>
#include <iostream>

namespace driver {

namespace {

bool is_llama_legacy_v2(FileFormat f) { return f >= FF_LLAMA_1 && f <= FF_LLAMA_4; }
bool is_gguf(FileFormat f) { return f == FF_LLAMA_GGUF || f == FF_FALCON_GGUF; }

} // namespace

void tokenize_for_format(const std::string& s, std::vector<int>& out, FileFormat format) {
    out.clear();
    if (format == FF_LLAMA_1) {
        if (llama_ctx_v2) out = legacy_llama_v2_tokenize(llama_ctx_v2, s, true);
    } else if (is_llama_legacy_v2(format)) {
        if (llama_ctx_v2) out = llama_v2_tokenize(llama_ctx_v2, s, true);
    } else if (format == FF_LLAMA_5) {
        if (llama_ctx_v3) out = llama_v3_tokenize(llama_ctx_v3, s, true);
    } else if (is_gguf(format)) {
        if (llama_ctx_v4) out = llama_tokenize(llama_ctx_v4, s, true, true);
    } else {
        const std::vector<gpt_vocab::id> ids = gpt_tokenize(vocab, s);
        out.assign(ids.begin(), ids.end());
    }
}

std::string token_text_for_format(int id, FileFormat format) {
    if (is_llama_legacy_v2(format)) {
        const char* t = llama_ctx_v2 ? llama_v2_token_to_str(llama_ctx_v2, id) : nullptr;
        return text_of(t);
    }
    if (format == FF_LLAMA_5) {
        const char* t = llama_ctx_v3 ? llama_v3_token_to_str(llama_ctx_v3, id) : nullptr;
        return text_of(t);
    }
    if (is_gguf(format)) {
        if (llama_ctx_v4 == nullptr) return std::string();
        const llama_model* model = llama_get_model(llama_ctx_v4);
        if (id < 0 || id >= llama_n_vocab(model)) return std::string();
        return llama_token_to_piece_string(model, id);
    }
    return vocab.id_to_token[id]; // a missing id gains an empty entry
}

int32_t eos_token_for_format(FileFormat format, int32_t n_vocab) {
    if (format >= FF_LLAMA_1 && format <= FF_LLAMA_5) return llama_v3_token_eos();
    if (is_gguf(format)) {
        return llama_ctx_v4 ? llama_token_eos(llama_get_model(llama_ctx_v4)) : 0;
    }
    const bool gpt = (format >= FF_GPTJ_1 && format <= FF_GPTJ_5) ||
                     (format >= FF_GPT2_1 && format <= FF_GPT2_4);
    if (gpt) return (uint32_t)n_vocab >= 50257 ? 50256 : 0;
    return 0;
}

std::string dump_token_vector(const std::vector<int>& tokens) {
    std::string s;
    for (int t : tokens) {
        s += "'" + token_text_for_format(t, file_format) + " (" + std::to_string(t) + ")', ";
    }
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace driver

int gpttype_token_count(const std::string& input) {
    using namespace driver;
    if (debug_mode == 1) printf("\nFileFormat: %d, Tokenizing: %s", (int)file_format, input.c_str());
    std::vector<int> tokens;
    tokenize_for_format(input, tokens, file_format);
    const int count = (int)tokens.size();
    if (debug_mode == 1) printf("\nTokens Counted: %d\n", count);
    return count;
}

void print_vec(std::vector<std::string>& embd) {
    std::cout << "[";
    for (size_t i = 0; i < embd.size(); ++i) std::cout << (i ? "," : "") << embd[i];
    std::cout << "]\n";
}

void print_tok_vec(std::vector<int>& embd) {
    std::cout << "[";
    for (size_t i = 0; i < embd.size(); ++i) std::cout << (i ? "," : "") << embd[i];
    std::cout << "]\n";
}

void print_tok_vec(std::vector<float>& embd) {
    std::cout << "[";
    const size_t n = embd.size() < 21 ? embd.size() : 21;
    for (size_t i = 0; i < n; ++i) std::cout << (i ? "," : "") << embd[i];
    std::cout << "]\n";
}
