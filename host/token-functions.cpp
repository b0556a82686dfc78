// The driver's per-format token functions: text to tokens, a token's text and
// the end-of-sequence id by FileFormat (through the format's record), the
// token count behind token_count, and the debug printers of token lists.
#include "format-family.h"

#include <cstdio>
#include <iostream>

namespace driver {

void tokenize_for_format(const std::string& s, std::vector<int>& out, FileFormat format) {
    out = format_family_of(format).tokenize(s);
}

std::string token_text_for_format(int id, FileFormat format) {
    return format_family_of(format).token_text(id);
}

int32_t eos_token_for_format(FileFormat format, int32_t n_vocab) {
    return format_family_of(format).eos(n_vocab);
}

std::string dump_token_vector(const std::vector<int>& tokens) {
    std::string s;
    for (int t : tokens) {
        s += "'" + token_text_for_format(t, file_format) + " (" + std::to_string(t) + ")', ";
    }
    utreplace(s, "\n", "\\n");
    return s;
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
