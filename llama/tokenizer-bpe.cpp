// The byte-level BPE tokenizers: the class-based pre-split into words, the
// rank-ordered merge of each word's characters, the lookup of the resulting
// pieces, and the older tokenizer with its expression pre-split over raw
// bytes and its "<0xHH>" fallback.
#include "vocab.h"

#include "unicode.h"

#include <algorithm>
#include <cstdio>
#include <locale>
#include <stdexcept>

int llama_vocab::find_bpe_rank(std::string token_left, std::string token_right) const {
    replace_all(token_left, " ", "\xc4\xa0");
    replace_all(token_left, "\n", "\xc4\x8a");
    replace_all(token_right, " ", "\xc4\xa0");
    replace_all(token_right, "\n", "\xc4\x8a");

    const auto it = merge_ranks.find(std::make_pair(token_left, token_right));
    return it == merge_ranks.end() ? -1 : it->second;
}

// ---------------------------------------------------------------------------
// Pre-split

std::vector<std::string> bpe_split_words(const std::string& text) {
    // A byte that starts no valid sequence (or one beyond U+10FFFF) is a
    // character of its own and of no class: the byte map encodes it like
    // any other byte, so the rest of the text keeps its tokens.
    std::vector<std::string> chars;
    std::vector<int>         classes;
    for (size_t pos = 0; pos < text.size();) {
        uint32_t     cp  = 0;
        const size_t len = utf8_decode_at(text, pos, cp);
        if (len == 0 || cp > 0x10FFFF) {
            chars.push_back(text.substr(pos, 1));
            classes.push_back(CODE_POINT_UNCLASSIFIED);
            pos += 1;
            continue;
        }
        chars.push_back(code_point_to_utf8(cp));
        classes.push_back(code_point_class(cp));
        pos += len;
    }

    const std::string none;
    auto is_letter_digit_space = [](int cls) {
        return cls == CODE_POINT_LETTER || cls == CODE_POINT_DIGIT || cls == CODE_POINT_WHITESPACE;
    };

    std::vector<std::string> words;
    std::string              word;
    bool collecting = false, letters = false, digits = false, other = false, spaces = false;

    const size_t n = chars.size();
    size_t       i = 0;
    while (i < n) {
        const std::string& c  = chars[i];
        const std::string& c1 = i + 1 < n ? chars[i + 1] : none;
        const std::string& c2 = i + 2 < n ? chars[i + 2] : none;
        const size_t       r  = n - i;

        // Contractions come first in every state and leave the flags alone.
        if (r >= 2 && c == "'" && (c1 == "s" || c1 == "t" || c1 == "m" || c1 == "d")) {
            if (!word.empty()) {
                words.push_back(word);
            }
            words.push_back(c + c1);
            word.clear();
            i += 2;
            continue;
        }
        if (r >= 3 && c == "'" &&
            ((c1 == "r" && c2 == "e") || (c1 == "v" && c2 == "e") || (c1 == "l" && c2 == "l"))) {
            if (!word.empty()) {
                words.push_back(word);
            }
            words.push_back(c + c1 + c2);
            word.clear();
            i += 3;
            continue;
        }

        const int  cls        = classes[i];
        const int  cls1       = i + 1 < n ? classes[i + 1] : CODE_POINT_UNCLASSIFIED;
        const bool lead_space = word.empty() && c == " ";
        bool       split      = false;

        if (!collecting) {
            if (cls == CODE_POINT_LETTER || (lead_space && cls1 == CODE_POINT_LETTER)) {
                collecting = letters = true;
            } else if (cls == CODE_POINT_DIGIT || (lead_space && cls1 == CODE_POINT_DIGIT)) {
                collecting = digits = true;
            } else if (!is_letter_digit_space(cls) || (lead_space && !is_letter_digit_space(cls1))) {
                collecting = other = true;
            } else if (cls == CODE_POINT_WHITESPACE && cls1 == CODE_POINT_WHITESPACE) {
                collecting = spaces = true;
            } else if (cls == CODE_POINT_WHITESPACE) {
                split = true;
            }
        }
        if (collecting) {
            split = split || (letters && cls != CODE_POINT_LETTER) ||
                    (digits && cls != CODE_POINT_DIGIT) || (other && is_letter_digit_space(cls)) ||
                    (spaces && (cls1 == CODE_POINT_LETTER || cls1 == CODE_POINT_DIGIT));
        }

        // The last character always joins the word being collected.
        if (c1.empty()) {
            word += c;
            split = true;
        }

        if (split) {
            if (!word.empty()) {
                words.push_back(word);
            }
            word       = c;
            collecting = letters = digits = other = spaces = false;
        } else {
            word += c;
        }
        i++;
    }
    // What is left is the last character, already in the last word.

    for (std::string& w : words) {
        std::string encoded;
        for (unsigned char byte : w) {
            encoded += byte_to_bpe_text(byte);
        }
        w = std::move(encoded);
    }
    return words;
}

// ---------------------------------------------------------------------------
// Merging

void llm_bpe_merger::merge_words(const std::vector<std::string>& words) {
    final_symbols.clear();
    int last = -1;

    for (const std::string& word : words) {
        work_queue = {};
        symbols.clear();

        size_t offs = 0;
        while (offs < word.size()) {
            llm_symbol sym;
            sym.len  = std::min(utf8_sequence_length((uint8_t)word[offs]), word.size() - offs);
            sym.text = word.data() + offs;
            sym.prev = (int)symbols.size() - 1;
            sym.next = (int)symbols.size() + 1;
            offs += sym.len;
            symbols.push_back(sym);
        }
        if (symbols.empty()) {
            continue;
        }
        symbols.back().next = -1;

        for (size_t i = 1; i < symbols.size(); i++) {
            add_new_bigram((int)i - 1, (int)i);
        }

        while (!work_queue.empty()) {
            const llm_bigram_bpe bigram = work_queue.top();
            work_queue.pop();

            llm_symbol& left  = symbols[bigram.left];
            llm_symbol& right = symbols[bigram.right];
            if (left.len == 0 || right.len == 0) {
                continue;
            }
            // Outdated: a side has grown since the candidate was queued.
            if (bigram.text.compare(0, left.len, left.text, left.len) != 0 ||
                bigram.text.compare(left.len, std::string::npos, right.text, right.len) != 0) {
                continue;
            }

            left.len += right.len;
            right.len = 0;
            left.next = right.next;
            if (right.next != -1) {
                symbols[right.next].prev = bigram.left;
            }

            add_new_bigram(left.prev, bigram.left);
            add_new_bigram(bigram.left, left.next);
        }

        for (const llm_symbol& sym : symbols) {
            if (sym.len == 0) {
                continue;
            }
            llm_symbol chained = sym;
            chained.prev       = last;
            chained.next       = -1;
            const int index    = (int)final_symbols.size();
            if (last != -1) {
                final_symbols[last].next = index;
            }
            final_symbols.push_back(chained);
            last = index;
        }
    }
}

void llm_bpe_merger::add_new_bigram(int left, int right) {
    if (left == -1 || right == -1) {
        return;
    }

    std::string left_text(symbols[left].text, symbols[left].len);
    std::string right_text(symbols[right].text, symbols[right].len);

    const int rank = vocab.find_bpe_rank(left_text, right_text);
    if (rank < 0) {
        return;
    }

    llm_bigram_bpe bigram;
    bigram.left  = left;
    bigram.right = right;
    bigram.text  = left_text + right_text;
    bigram.rank  = rank;
    bigram.size  = bigram.text.size();
    work_queue.push(std::move(bigram));
}

// ---------------------------------------------------------------------------
// Tokenizer

void llm_tokenizer_bpe::tokenize(const std::string& text, std::vector<llama_vocab::id>& output) {
    // The symbols point into the words: both live until the end.
    const std::vector<std::string> words = bpe_split_words(text);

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
            const auto byte_token = vocab.token_to_id.find(std::string(1, byte));
            if (byte_token == vocab.token_to_id.end()) {
                throw std::runtime_error("ERROR: byte not found in vocab");
            }
            output.push_back(byte_token->second);
        }
    }
}

// ---------------------------------------------------------------------------
// Older tokenizer

const char* const bpe_gpt2_old_pattern =
    "'s|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\\s[:alpha:][:digit:]]+|\\s+(?!\\S)|\\s+";

namespace {

// The expression above, matched by hand: the same leftmost-first choice among
// its alternatives with the same character classes (those of the global
// locale, as the standard expression engine takes them), but in linear time
// and without the engine's recursion, which overflows an 8 MiB stack on a
// word of some hundred thousand bytes.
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
