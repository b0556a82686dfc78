// The v3 tokenizer: the text cut into UTF-8 characters, neighbours merged
// best-scoring pair first while the merged text is a vocabulary entry, and
// pieces left outside the vocabulary spelled one single-byte entry per
// byte. No space is added in front. Also the token-text queries.
#include "llama_v3-impl.h"

#include <algorithm>
#include <queue>

namespace {

struct llama_v3_sp_symbol {
    using index = int;
    index       prev;
    index       next;
    const char* text;
    size_t      n; // 0: merged into its left neighbour
};

struct llama_v3_sp_bigram {
    struct comparator {
        // the top is the best score, then the leftmost pair
        bool operator()(const llama_v3_sp_bigram& l, const llama_v3_sp_bigram& r) const {
            return (l.score < r.score) || (l.score == r.score && l.left > r.left);
        }
    };
    using queue_storage = std::vector<llama_v3_sp_bigram>;
    using queue = std::priority_queue<llama_v3_sp_bigram, queue_storage, comparator>;

    llama_v3_sp_symbol::index left;
    llama_v3_sp_symbol::index right;
    float  score;
    size_t size; // merged length when queued: a grown piece makes it stale
};

// Bytes of the UTF-8 sequence a lead byte starts, from its high four bits.
size_t utf8_len(char lead) {
    static const size_t lookup[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return lookup[(uint8_t)lead >> 4];
}

// Serves one call: pieces point into the caller's text.
struct llama_v3_tokenizer {
    explicit llama_v3_tokenizer(const llama_v3_vocab& vocab) : vocab(vocab) {}

    void tokenize(const std::string& text, std::vector<llama_v3_vocab::id>& output) {
        // no byte is validated: a stray continuation byte is a piece of its own
        for (size_t offs = 0; offs < text.size();) {
            llama_v3_sp_symbol sym;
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
            const llama_v3_sp_bigram bigram = work_queue.top();
            work_queue.pop();

            llama_v3_sp_symbol& left  = symbols[bigram.left];
            llama_v3_sp_symbol& right = symbols[bigram.right];
            if (left.n == 0 || right.n == 0 || left.n + right.n != bigram.size) continue;

            left.n += right.n;
            right.n   = 0;
            left.next = right.next;
            if (right.next >= 0) symbols[right.next].prev = bigram.left;

            try_add_bigram(left.prev, bigram.left);
            try_add_bigram(bigram.left, left.next);
        }

        for (int i = 0; i != -1; i = symbols[i].next) {
            const llama_v3_sp_symbol& symbol = symbols[i];
            const auto token = vocab.token_to_id.find(std::string(symbol.text, symbol.n));
            if (token != vocab.token_to_id.end()) {
                output.push_back(token->second);
                continue;
            }
            for (size_t j = 0; j < symbol.n; ++j) byte_fallback((uint8_t)symbol.text[j], output);
        }
    }

private:
    void try_add_bigram(int left, int right) {
        if (left == -1 || right == -1) return;
        // the two pieces are adjacent in the text
        const std::string text(symbols[left].text, symbols[left].n + symbols[right].n);
        const auto token = vocab.token_to_id.find(text);
        if (token == vocab.token_to_id.end() || (size_t)token->second >= vocab.id_to_token.size()) return;
        work_queue.push({left, right, vocab.id_to_token[token->second].score, text.size()});
    }

    // The entry that is exactly this byte; a vocabulary without one loses
    // the byte, with a warning, rather than failing the text.
    void byte_fallback(uint8_t byte, std::vector<llama_v3_vocab::id>& output) const {
        const auto token = vocab.token_to_id.find(std::string(1, (char)byte));
        if (token == vocab.token_to_id.end()) {
            llama_v3_log_warn("%s: byte 0x%02x has no entry of its own in the vocabulary; skipped\n",
                              "llama_v3_tokenizer", byte);
            return;
        }
        output.push_back(token->second);
    }

    const llama_v3_vocab&           vocab;
    std::vector<llama_v3_sp_symbol> symbols;
    llama_v3_sp_bigram::queue       work_queue;
};

} // namespace

void llama_v3_tokenize_text(const llama_v3_vocab& vocab, const std::string& text,
                            std::vector<llama_v3_token>& output) {
    llama_v3_tokenizer(vocab).tokenize(text, output);
}

// ---------------------------------------------------------------------------
// Exported forms

extern "C" int llama_v3_tokenize_with_model(const llama_v3_model* model, const char* text,
                                            llama_v3_token* tokens, int n_max_tokens, bool add_bos) {
    std::vector<llama_v3_token> res;
    try {
        const std::string str(text);
        if (!str.empty()) {
            if (add_bos) res.push_back(llama_v3_token_bos());
            llama_v3_tokenize_text(model->vocab, str, res);
        }
    } catch (const std::exception& err) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: failed to tokenize the text: %s\n",
                     "llama_v3_tokenize_with_model", err.what());
        return 0;
    }
    const int n = (int)res.size();
    if (n_max_tokens < n) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: too many tokens\n", "llama_v3_tokenize_with_model");
        return -n;
    }
    std::copy(res.begin(), res.end(), tokens);
    return n;
}

extern "C" int llama_v3_tokenize(llama_v3_context* ctx, const char* text, llama_v3_token* tokens,
                                 int n_max_tokens, bool add_bos) {
    return llama_v3_tokenize_with_model(&ctx->model, text, tokens, n_max_tokens, add_bos);
}

std::vector<llama_v3_token> llama_v3_tokenize(llama_v3_context* ctx, const std::string& text,
                                              bool add_bos) {
    // every token covers at least one byte, so this nearly always fits
    std::vector<llama_v3_token> res(text.size() + (int)add_bos);
    const int n = llama_v3_tokenize(ctx, text.c_str(), res.data(), (int)res.size(), add_bos);
    if (n < 0) {
        res.resize((size_t)-n);
        const int check = llama_v3_tokenize(ctx, text.c_str(), res.data(), (int)res.size(), add_bos);
        GGML_ASSERT(check == -n);
    } else {
        res.resize((size_t)n);
    }
    return res;
}

extern "C" int llama_v3_get_vocab_from_model(const llama_v3_model* model, const char** strings,
                                             float* scores, int capacity) {
    const int n = std::min(capacity, (int)model->vocab.id_to_token.size());
    for (int i = 0; i < n; ++i) {
        strings[i] = model->vocab.id_to_token[i].text.c_str();
        scores[i]  = model->vocab.id_to_token[i].score;
    }
    return n;
}

extern "C" const char* llama_v3_token_to_str_with_model(const llama_v3_model* model,
                                                        llama_v3_token token) {
    if (token < 0 || (size_t)token >= model->vocab.id_to_token.size()) return nullptr;
    return model->vocab.id_to_token[token].text.c_str();
}

extern "C" const char* llama_v3_token_to_str(const llama_v3_context* ctx, llama_v3_token token) {
    return llama_v3_token_to_str_with_model(&ctx->model, token);
}
