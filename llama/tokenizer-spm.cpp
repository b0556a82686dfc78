// The tokenizer entry (llama_tokenize, llama_vocab_tokenize), the partition
// of a text around the texts of special tokens, and the SentencePiece-style
// tokenizer with its resegmentation and byte fallback.
#include "vocab.h"

#include "model.h"
#include "unicode.h"

#include <exception>
#include <list>
#include <string_view>

namespace {

enum fragment_kind {
    FRAGMENT_TOKEN    = 0,
    FRAGMENT_RAW_TEXT = 1,
};

// A stretch of the caller's text, or a token cut out of it.
struct text_fragment {
    fragment_kind   kind;
    llama_vocab::id token;
    size_t          offset;
    size_t          length;

    static text_fragment raw(const std::string& raw_text, size_t _offset, size_t _length) {
        GGML_ASSERT(_length >= 1);
        const size_t offset = _offset;
        const size_t length = _length;
        GGML_ASSERT(offset + length <= raw_text.length());
        return {FRAGMENT_RAW_TEXT, -1, offset, length};
    }
    static text_fragment special(llama_vocab::id token) { return {FRAGMENT_TOKEN, token, 0, 0}; }
};

// Every occurrence of every special text inside raw text becomes its id; an
// earlier cache entry takes precedence where texts overlap, and token
// fragments are never searched again.
void partition_special_tokens(const llama_vocab& vocab, const std::string& raw_text,
                              std::list<text_fragment>& fragments) {
    for (const auto& entry : vocab.special_token_cache) {
        const std::string&    special = entry.first;
        const llama_vocab::id id      = entry.second;

        auto it = fragments.begin();
        while (it != fragments.end()) {
            if (it->kind != FRAGMENT_RAW_TEXT) {
                ++it;
                continue;
            }
            // searched: the raw fragment being looked at; cur: where the next
            // piece goes (the last one inserted).
            auto   searched = it;
            auto   cur      = it;
            size_t o        = it->offset;
            size_t l        = it->length;
            for (;;) {
                // Searching only the fragment finds what a search to the end
                // would accept, without rescanning the rest of the text.
                const size_t found = std::string_view(raw_text).substr(o, l).find(special);
                if (found == std::string_view::npos) {
                    break;
                }
                const size_t m = o + found;
                if (m > o) {
                    cur = fragments.insert(std::next(cur), text_fragment::raw(raw_text, o, m - o));
                }
                cur = fragments.insert(std::next(cur), text_fragment::special(id));
                const size_t end = m + special.length();
                if (end < o + l) {
                    cur = fragments.insert(std::next(cur), text_fragment::raw(raw_text, end, o + l - end));
                    fragments.erase(searched);
                    searched = cur;
                    o        = cur->offset;
                    l        = cur->length;
                } else {
                    fragments.erase(searched);
                    break;
                }
            }
            it = std::next(cur);
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------
// SentencePiece-style tokenizer

void llm_tokenizer_spm::tokenize(const std::string& text, std::vector<llama_vocab::id>& output) {
    symbols.clear();
    merge_origin.clear();
    work_queue = {};

    // One symbol per UTF-8 sequence, cut to the bytes that remain.
    size_t offs = 0;
    while (offs < text.size()) {
        llm_symbol sym;
        sym.len  = std::min(utf8_sequence_length((uint8_t)text[offs]), text.size() - offs);
        sym.text = text.data() + offs;
        sym.prev = (int)symbols.size() - 1;
        sym.next = (int)symbols.size() + 1;
        offs += sym.len;
        symbols.push_back(sym);
    }
    if (symbols.empty()) {
        return;
    }
    symbols.back().next = -1;

    for (size_t i = 1; i < symbols.size(); i++) {
        try_add_bigram((int)i - 1, (int)i);
    }

    while (!work_queue.empty()) {
        const llm_bigram_spm bigram = work_queue.top();
        work_queue.pop();

        llm_symbol& left  = symbols[bigram.left];
        llm_symbol& right = symbols[bigram.right];

        // Outdated: one side was merged away or has grown since it was queued.
        if (left.len == 0 || right.len == 0 || left.len + right.len != bigram.size) {
            continue;
        }

        left.len += right.len;
        right.len = 0;
        left.next = right.next;
        if (right.next >= 0) {
            symbols[right.next].prev = bigram.left;
        }

        try_add_bigram(left.prev, bigram.left);
        try_add_bigram(bigram.left, left.next);
    }

    for (int i = 0; i != -1; i = symbols[i].next) {
        resegment(symbols[i], output);
    }
}

void llm_tokenizer_spm::resegment(const llm_symbol& symbol, std::vector<llama_vocab::id>& output) {
    const std::string text(symbol.text, symbol.len);

    const auto token = vocab.token_to_id.find(text);
    if (token != vocab.token_to_id.end()) {
        output.push_back(token->second);
        return;
    }

    const auto origin = merge_origin.find(text);
    if (origin == merge_origin.end()) {
        for (size_t j = 0; j < symbol.len; j++) {
            output.push_back(byte_to_token(vocab, (uint8_t)symbol.text[j]));
        }
        return;
    }

    resegment(symbols[origin->second.first], output);
    resegment(symbols[origin->second.second], output);
}

void llm_tokenizer_spm::try_add_bigram(int left, int right) {
    if (left == -1 || right == -1) {
        return;
    }

    // The two symbols are adjacent in the text.
    const std::string text(symbols[left].text, symbols[left].len + symbols[right].len);
    const auto        token = vocab.token_to_id.find(text);
    if (token == vocab.token_to_id.end() || !vocab.valid_id(token->second)) {
        return;
    }

    work_queue.push({left, right, vocab.id_to_token[token->second].score, text.size()});
    merge_origin[text] = std::make_pair(left, right);
}

// ---------------------------------------------------------------------------
// Tokenizer entry

std::vector<llama_vocab::id> llama_vocab_tokenize(const llama_vocab& vocab,
                                                  const std::string& raw_text, bool add_bos,
                                                  bool special) {
    std::vector<llama_vocab::id> output;

    if (add_bos && vocab.bos_id != -1) {
        output.push_back(vocab.bos_id);
    }
    if (raw_text.empty()) {
        return output;
    }

    std::list<text_fragment> fragments;
    fragments.push_back(text_fragment::raw(raw_text, 0, raw_text.size()));
    if (special) {
        partition_special_tokens(vocab, raw_text, fragments);
    }

    for (const text_fragment& fragment : fragments) {
        if (fragment.kind == FRAGMENT_TOKEN) {
            output.push_back(fragment.token);
            continue;
        }
        switch (vocab.type) {
            case VOCAB_TYPE_SPM: {
                // The text's start continues no word, so its first word gets
                // the marker like every other; recognising special texts
                // must not change that. A stretch right after a special
                // token continues it and gets none.
                std::string text;
                if (!special || fragment.offset == 0) {
                    text = " ";
                }
                text.append(raw_text, fragment.offset, fragment.length);
                escape_whitespace(text);
                llm_tokenizer_spm(vocab).tokenize(text, output);
                break;
            }
            case VOCAB_TYPE_BPE: {
                const std::string text = raw_text.substr(fragment.offset, fragment.length);
                if (use_old_tokenizer) {
                    llm_tokenizer_bpe_old(vocab).tokenize(text, output);
                } else {
                    llm_tokenizer_bpe(vocab).tokenize(text, output);
                }
                break;
            }
            default:
                break;
        }
    }

    return output;
}

int llama_tokenize(const struct llama_model* model, const char* text, int text_len,
                   llama_token* tokens, int n_max_tokens, bool add_bos, bool special) {
    try {
        const std::vector<llama_vocab::id> res =
            llama_vocab_tokenize(model->vocab, std::string(text, text_len), add_bos, special);
        if (n_max_tokens < 0 || res.size() > (size_t)n_max_tokens) {
            return -(int)res.size();
        }
        for (size_t i = 0; i < res.size(); i++) {
            tokens[i] = res[i];
        }
        return (int)res.size();
    } catch (const std::exception& err) {
        llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: failed to tokenize the text: %s\n", __func__,
                  err.what());
        return 0;
    }
}
