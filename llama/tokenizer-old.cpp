// The older BPE tokenizer: words from the GPT-2 pre-split expression over raw
// bytes, the shared rank-ordered merge, and a lookup that falls back to
// one-byte and "<0xHH>" tokens and skips a byte that has neither.
#include "vocab.h"

#include <cstdio>
#include <locale>

const char* const bpe_gpt2_old_pattern =
    "'s|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\\s[:alpha:][:digit:]]+|\\s+(?!\\S)|\\s+";

namespace {

// The expression above, matched by hand: the same leftmost-first choice among
// its alternatives with the same character classes (those of the global
// locale, as the standard expression engine takes them), but in linear time
// and without the engine's recursion, which overflows the stack on a word of
// some ten thousand bytes.
class gpt2_old_matcher {
public:
    explicit gpt2_old_matcher(const std::string& text)
        : text(text), ctype(std::use_facet<std::ctype<char>>(std::locale())) {}

    // Length of the match that starts at pos; 0 when none does.
    size_t match_at(size_t pos) const {
        static const char* const contractions[] = {"'s", "'t", "'re", "'ve", "'m", "'ll", "'d"};
        for (const char* c : contractions) {
            if (text.compare(pos, std::char_traits<char>::length(c), c) == 0) {
                return std::char_traits<char>::length(c);
            }
        }
        if (size_t n = run_with_space(pos, &gpt2_old_matcher::is_alpha)) {
            return n;
        }
        if (size_t n = run_with_space(pos, &gpt2_old_matcher::is_digit)) {
            return n;
        }
        if (size_t n = run_with_space(pos, &gpt2_old_matcher::is_other)) {
            return n;
        }
        const size_t spaces = run(pos, &gpt2_old_matcher::is_space);
        if (spaces == 0) {
            return 0;
        }
        // \s+(?!\S): the whole run at the end of the text, else all of it but
        // the last space, which then precedes the next word.
        if (pos + spaces == text.size()) {
            return spaces;
        }
        if (spaces >= 2) {
            return spaces - 1;
        }
        return spaces; // \s+
    }

private:
    using predicate = bool (gpt2_old_matcher::*)(char) const;

    bool is_space(char c) const { return ctype.is(std::ctype_base::space, c); }
    bool is_alpha(char c) const { return ctype.is(std::ctype_base::alpha, c); }
    bool is_digit(char c) const { return ctype.is(std::ctype_base::digit, c); }
    bool is_other(char c) const { return !is_space(c) && !is_alpha(c) && !is_digit(c); }

    size_t run(size_t pos, predicate pred) const {
        size_t end = pos;
        while (end < text.size() && (this->*pred)(text[end])) {
            end++;
        }
        return end - pos;
    }

    // " ?" then one or more of the class.
    size_t run_with_space(size_t pos, predicate pred) const {
        const size_t lead = text[pos] == ' ' ? 1 : 0;
        const size_t n    = run(pos + lead, pred);
        return n == 0 ? 0 : lead + n;
    }

    const std::string&       text;
    const std::ctype<char>&  ctype;
};

} // namespace

std::vector<std::string> llm_tokenizer_bpe_old::bpe_gpt2_preprocess_old(const std::string& text) {
    std::vector<std::string> words;
    const gpt2_old_matcher   matcher(text);
    size_t                   pos = 0;
    while (pos < text.size()) {
        const size_t n = matcher.match_at(pos);
        if (n == 0) {
            pos++; // no alternative starts here: the byte is in no word
            continue;
        }
        words.push_back(text.substr(pos, n));
        pos += n;
    }
    return words;
}

void llm_tokenizer_bpe_old::tokenize(const std::string& text, std::vector<llama_vocab::id>& output) {
    // Raw words: only the merge lookup maps spaces and newlines.
    const std::vector<std::string> words = bpe_gpt2_preprocess_old(text);

    llm_bpe_merger merger(vocab);
    merger.merge_words(words);

    const std::vector<llm_symbol>& symbols = merger.final_symbols;
    if (symbols.empty()) {
        return;
    }
    for (int i = 0; i != -1; i = symbols[i].next) {
        const llm_symbol& sym = symbols[i];
        if (sym.len == 0) {
            continue;
        }
        const std::string str(sym.text, sym.len);
        const auto        token = vocab.token_to_id.find(str);
        if (token != vocab.token_to_id.end()) {
            output.push_back(token->second);
            continue;
        }
        for (char byte : str) {
            const std::string byte_str(1, byte);
            const auto        byte_token = vocab.token_to_id.find(byte_str);
            if (byte_token != vocab.token_to_id.end()) {
                output.push_back(byte_token->second);
                continue;
            }
            char hex[7];
            snprintf(hex, sizeof(hex), "<0x%02X>", (unsigned)(uint8_t)byte);
            const auto hex_token = vocab.token_to_id.find(hex);
            if (hex_token != vocab.token_to_id.end()) {
                output.push_back(hex_token->second);
                continue;
            }
            fprintf(stderr, "ERROR: byte not found in vocab: '%s'\n", byte_str.c_str());
        }
    }
}
