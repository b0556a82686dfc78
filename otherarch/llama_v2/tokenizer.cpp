// The v2 tokenizers: the legacy runtimes' merge loop with the byte + 3
// fallback, and the longest-match cover of the oldest files.
#include "llama_v2-impl.h"

#include "llama-sp-merge.h"

#include <algorithm>
#include <cstdio>
#include <exception>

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

// ---------------------------------------------------------------------------
// Exported forms

namespace {

// Copies ids into the caller's buffer, or reports how many it needs.
int write_ids(const char* name, const std::vector<llama_v2_token>& ids, llama_v2_token* tokens, int n_max_tokens) {
    const int n = (int)ids.size();
    if (n_max_tokens < n) {
        fprintf(stderr, "%s: too many tokens\n", name);
        return -n;
    }
    std::copy(ids.begin(), ids.end(), tokens);
    return n;
}

} // namespace

extern "C" int llama_v2_tokenize(llama_v2_context* ctx, const char* text, llama_v2_token* tokens, int n_max_tokens,
                                 bool add_bos) {
    std::vector<llama_v2_token> res;
    try {
        const std::string str(text);
        if (!str.empty()) {
            if (add_bos) res.push_back(llama_v2_token_bos());
            llama_v2_tokenizer(ctx->vocab).tokenize(str, res);
        }
    } catch (const std::exception& err) {
        fprintf(stderr, "%s: failed to tokenize the text: %s\n", "llama_v2_tokenize", err.what());
        return 0;
    }
    return write_ids("llama_v2_tokenize", res, tokens, n_max_tokens);
}

std::vector<llama_v2_token> llama_v2_tokenize(llama_v2_context* ctx, const std::string& text, bool add_bos) {
    // every id covers at least one byte of the text, so this always fits
    std::vector<llama_v2_token> res(text.size() + (int)add_bos);
    const int n = llama_v2_tokenize(ctx, text.c_str(), res.data(), (int)res.size(), add_bos);
    res.resize((size_t)std::max(n, 0));
    return res;
}

extern "C" int legacy_llama_v2_tokenize(llama_v2_context* ctx, const char* text, llama_v2_token* tokens,
                                        int n_max_tokens, bool add_bos) {
    std::vector<llama_v2_token> res;
    try {
        res = legacy_llama_v2_tokenize(ctx->vocab, std::string(text), add_bos);
    } catch (const std::exception& err) {
        fprintf(stderr, "%s: failed to tokenize the text: %s\n", "legacy_llama_v2_tokenize", err.what());
        return 0;
    }
    return write_ids("legacy_llama_v2_tokenize", res, tokens, n_max_tokens);
}

std::vector<llama_v2_token> legacy_llama_v2_tokenize(llama_v2_context* ctx, const std::string& text, bool add_bos) {
    std::vector<llama_v2_token> res(8096);
    int n = legacy_llama_v2_tokenize(ctx, text.c_str(), res.data(), (int)res.size(), add_bos);
    if (n < 0) {
        // a long text: once more with the room it asked for
        res.resize((size_t)-n);
        n = legacy_llama_v2_tokenize(ctx, text.c_str(), res.data(), (int)res.size(), add_bos);
    }
    res.resize((size_t)std::max(n, 0));
    return res;
}

extern "C" const char* llama_v2_token_to_str(const llama_v2_context* ctx, llama_v2_token token) {
    if (token < 0 || (size_t)token >= ctx->vocab.id_to_token.size()) return nullptr;
    return ctx->vocab.id_to_token[(size_t)token].text.c_str();
}
