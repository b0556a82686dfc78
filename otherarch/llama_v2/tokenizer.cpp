// The v2 tokenizers: the legacy runtimes' merge loop with the byte + 3
// fallback, and the longest-match cover of the oldest files.
#include "llama_v2-impl.h"

#include "llama-sp-merge.h"

#include <algorithm>
#include <cstdio>

void llama_v2_tokenizer::tokenize(const std::string& text, std::vector<llama_v2_vocab::id>& output) const {
    llama_legacy_sp_tokenizer<llama_v2_vocab>(vocab).tokenize(
        text, output, [](uint8_t byte, std::vector<llama_v2_vocab::id>& out) { out.push_back(byte + 3); });
}

std::vector<llama_v2_vocab::id> legacy_llama_v2_tokenize(const llama_v2_vocab& vocab, const std::string& text,
                                                         bool add_bos) {
    constexpr size_t max_len = 18;
    const size_t     len     = text.size();
    // best: the highest sum of squared lengths covering text[0, i); last:
    // the entry ending at i on that cover, 0 where none ends
    std::vector<int32_t> best(len + 1, 0);
    std::vector<int32_t> last(len + 1, 0);
    std::string piece;
    for (size_t i = 0; i < len; i++) {
        const size_t max_k = std::min(len - i, max_len);
        for (size_t k = 1; k <= max_k; k++) {
            piece.assign(text, i, k);
            const auto token = vocab.token_to_id.find(piece);
            if (token == vocab.token_to_id.end()) continue;
            const int32_t v = best[i] + (int32_t)(k * k);
            if (best[i + k] < v) {
                best[i + k] = v;
                last[i + k] = token->second;
            }
        }
    }

    std::vector<llama_v2_vocab::id> res;
    for (size_t i = len; i > 0;) {
        const int32_t t = last[i];
        if (t == 0) {
            printf("failed to tokenize string!\n");
            break;
        }
        res.push_back(t);
        // t came from token_to_id, so its entry exists and ends here
        i -= std::min(i, vocab.id_to_token.at((size_t)t).text.size());
    }
    if (add_bos) res.push_back(1);
    std::reverse(res.begin(), res.end());
    return res;
}
