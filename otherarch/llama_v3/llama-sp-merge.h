// The merge tokenizer of the legacy LLaMA runtimes: the text cut into UTF-8
// characters, neighbours merged best-scoring pair first while the merged
// text is a vocabulary entry. What becomes of a piece left outside the
// vocabulary is each runtime's own byte fallback.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <queue>
#include <string>
#include <vector>

struct llama_legacy_sp_symbol {
    using index = int;
    index       prev;
    index       next;
    const char* text;
    size_t      n; // 0: merged into its left neighbour
};

struct llama_legacy_sp_bigram {
    struct comparator {
        // the top is the best score, then the leftmost pair
        bool operator()(const llama_legacy_sp_bigram& l, const llama_legacy_sp_bigram& r) const {
            return (l.score < r.score) || (l.score == r.score && l.left > r.left);
        }
    };
    using queue_storage = std::vector<llama_legacy_sp_bigram>;
    using queue = std::priority_queue<llama_legacy_sp_bigram, queue_storage, comparator>;

    llama_legacy_sp_symbol::index left;
    llama_legacy_sp_symbol::index right;
    float  score;
    size_t size; // merged length when queued: a grown piece makes it stale
};

// Serves one call: pieces point into the caller's text. Vocab has
// token_to_id and id_to_token (text, score); the fallback is called as
// fallback(byte, output) for each byte of a piece outside the vocabulary.
template <typename Vocab>
struct llama_legacy_sp_tokenizer {
    using id = typename Vocab::id;

    explicit llama_legacy_sp_tokenizer(const Vocab& vocab) : vocab(vocab) {}

    template <typename Fallback>
    void tokenize(const std::string& text, std::vector<id>& output, Fallback&& fallback) {
        // no byte is validated: a stray continuation byte is a piece of its own
        for (size_t offs = 0; offs < text.size();) {
            llama_legacy_sp_symbol sym;
            sym.n    = std::min(utf8_len(text[offs]), text.size() - offs);
            sym.text = text.data() + offs;
            sym.prev = (int)symbols.size() - 1;
            sym.next = (int)symbols.size() + 1;
            offs += sym.n;
            symbols.push_back(sym);
        }
        if (symbols.empty()) return;
        symbols.back().next = -1;

        for (size_t i = 1; i < symbols.size(); ++i) try_add_bigram((int)i - 1, (int)i);

        while (!work_queue.empty()) {
            const llama_legacy_sp_bigram bigram = work_queue.top();
            work_queue.pop();

            llama_legacy_sp_symbol& left  = symbols[bigram.left];
            llama_legacy_sp_symbol& right = symbols[bigram.right];
            if (left.n == 0 || right.n == 0 || left.n + right.n != bigram.size) continue;

            left.n += right.n;
            right.n   = 0;
            left.next = right.next;
            if (right.next >= 0) symbols[right.next].prev = bigram.left;

            try_add_bigram(left.prev, bigram.left);
            try_add_bigram(bigram.left, left.next);
        }

        for (int i = 0; i != -1; i = symbols[i].next) {
            const llama_legacy_sp_symbol& symbol = symbols[i];
            const auto token = vocab.token_to_id.find(std::string(symbol.text, symbol.n));
            if (token != vocab.token_to_id.end()) {
                output.push_back(token->second);
                continue;
            }
            for (size_t j = 0; j < symbol.n; ++j) fallback((uint8_t)symbol.text[j], output);
        }
    }

private:
    // Bytes of the UTF-8 sequence a lead byte starts, from its high four bits.
    static size_t utf8_len(char lead) {
        static const size_t lookup[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
        return lookup[(uint8_t)lead >> 4];
    }

    void try_add_bigram(int left, int right) {
        if (left == -1 || right == -1) return;
        // the two pieces are adjacent in the text
        const std::string text(symbols[left].text, symbols[left].n + symbols[right].n);
        const auto token = vocab.token_to_id.find(text);
        if (token == vocab.token_to_id.end() || (size_t)token->second >= vocab.id_to_token.size()) return;
        work_queue.push({left, right, vocab.id_to_token[token->second].score, text.size()});
    }

    const Vocab&                        vocab;
    std::vector<llama_legacy_sp_symbol> symbols;
    llama_legacy_sp_bigram::queue       work_queue;
};
