// The GPT-family tokenizer: a hand-written word splitter with the fixed
// expression's meaning, the special-token cut and the greedy longest match,
// plus the family's string helpers.
#include "gpt-vocab.h"

#include "llama/unicode.h"

#include <algorithm>
#include <codecvt>
#include <cstdio>
#include <locale>
#include <string_view>

void gpt_vocab::add_special_token(const std::string& token) { special_tokens.push_back(token); }

namespace {

// The classes of the word expression in the POSIX locale, where bytes
// 0x80-0xFF are neither letters, digits nor spaces.
enum class byte_class { space, alpha, digit, other };

byte_class class_of(unsigned char c) {
    if (c == ' ' || (c >= '\t' && c <= '\r')) return byte_class::space;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return byte_class::alpha;
    if (c >= '0' && c <= '9') return byte_class::digit;
    return byte_class::other;
}

byte_class class_at(const std::string& t, size_t p) { return class_of((unsigned char)t[p]); }

// Length of the contraction 's 't 're 've 'm 'll 'd at p, or 0.
size_t contraction_at(const std::string& t, size_t p) {
    if (t[p] != '\'') return 0;
    for (std::string_view tail : {"s", "t", "re", "ve", "m", "ll", "d"}) {
        if (t.compare(p + 1, tail.size(), tail) == 0) return 1 + tail.size();
    }
    return 0;
}

// Length of the word at p (p < t.size()), as the expression
//   's|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+|
//   ?[^\s[:alpha:][:digit:]]+|\s+(?!\S)|\s+
// matches there, alternatives in the order written. Loops instead of the
// expression engine's recursion, so a long run cannot exhaust the stack.
size_t word_length_at(const std::string& t, size_t p) {
    const size_t n = t.size();
    if (const size_t k = contraction_at(t, p)) return k;
    // One space joins the run of letters, digits or other bytes after it.
    const size_t q = t[p] == ' ' && p + 1 < n && class_at(t, p + 1) != byte_class::space ? p + 1 : p;
    const byte_class c = class_at(t, q);
    size_t end = q + 1;
    while (end < n && class_at(t, end) == c) ++end;
    if (c != byte_class::space) return end - p;
    // A whitespace run before a word leaves its last byte for what follows;
    // a single one, or a run at the end, is taken whole.
    const size_t run = end - p;
    return end == n || run == 1 ? run : run - 1;
}

} // namespace

void gpt_split_words(std::string text, std::vector<std::string>& words) {
    for (size_t p = 0; p < text.size();) {
        const size_t len = word_length_at(text, p);
        words.push_back(text.substr(p, len));
        p += len;
    }
}

namespace {

// Cuts the special tokens out of text: the leftmost occurrence of any of
// them, the first added winning at equal positions, becomes one word; the
// text around them is split into words.
std::vector<std::string> special_cut_words(const std::vector<std::string>& special, const std::string& text) {
    std::vector<std::string> words;
    // Next occurrence of each token (npos: none left); an empty token would
    // match everywhere without consuming anything, so it matches nothing.
    std::vector<size_t> next;
    for (const std::string& s : special) next.push_back(s.empty() ? std::string::npos : text.find(s));
    size_t p = 0;
    for (;;) {
        size_t best = std::string::npos, best_len = 0;
        for (size_t i = 0; i < special.size(); ++i) {
            if (next[i] < p) next[i] = text.find(special[i], p); // overlapped by the last cut
            if (next[i] < best) {
                best     = next[i];
                best_len = special[i].size();
            }
        }
        if (best == std::string::npos) break;
        gpt_split_words(text.substr(p, best - p), words);
        words.push_back(text.substr(best, best_len));
        p = best + best_len;
    }
    gpt_split_words(text.substr(p), words);
    return words;
}

} // namespace

std::vector<gpt_vocab::id> gpt_tokenize(const gpt_vocab& vocab, const std::string& text) {
    std::vector<std::string> words;
    if (vocab.special_tokens.empty()) {
        gpt_split_words(text, words);
    } else {
        words = special_cut_words(vocab.special_tokens, text);
    }

    // No entry is longer than this, so shorter pieces are the only ones worth
    // looking up: a long word costs its length times this, not its square.
    size_t longest = 0;
    for (const auto& entry : vocab.token_to_id) longest = std::max(longest, entry.first.size());

    std::vector<gpt_vocab::id> ids;
    for (const std::string& word : words) {
        for (size_t i = 0; i < word.size();) {
            size_t len = std::min(word.size() - i, longest);
            for (; len > 0; --len) {
                const auto it = vocab.token_to_id.find(word.substr(i, len));
                if (it != vocab.token_to_id.end()) {
                    ids.push_back(it->second);
                    break;
                }
            }
            if (len == 0) {
                fprintf(stderr, "%s: unknown token '%s'\n", __func__, word.substr(i, 1).c_str());
                len = 1;
            }
            i += len;
        }
    }
    return ids;
}

// The runtime's own replacement: inserted text is never searched again, and
// an empty search text changes nothing.
void utreplace(std::string& text, const std::string& search, const std::string& replacement) {
    replace_all(text, search, replacement);
}

// The standard UTF-8 codec for 32-bit code points (deprecated since C++17,
// but it is the codec whose errors these functions report).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
using utf8_codec = std::wstring_convert<std::codecvt_utf8<wchar_t, 0x10FFFF>>;

std::string convert_to_utf8(const std::wstring& text) { return utf8_codec().to_bytes(text); }

std::wstring convert_to_wstring(const std::string& text) {
    try {
        utf8_codec   codec;
        std::wstring wide = codec.from_bytes(text);
        // A sequence cut off at the end is no error to the codec: it stops.
        if (codec.converted() != text.size()) return std::wstring();
        return wide;
    } catch (...) {
        return std::wstring();
    }
}
#pragma GCC diagnostic pop
