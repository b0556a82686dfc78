// The v3 tokenizer: the text cut into UTF-8 characters, neighbours merged
// best-scoring pair first while the merged text is a vocabulary entry, and
// pieces left outside the vocabulary spelled one single-byte entry per
// byte. No space is added in front. Also the token-text queries.
#include "llama_v3-impl.h"

#include "llama-sp-merge.h"

#include <algorithm>

namespace {

// The entry that is exactly this byte; a vocabulary without one loses the
// byte, with a warning, rather than failing the text.
struct llama_v3_byte_fallback {
    const llama_v3_vocab& vocab;

    void operator()(uint8_t byte, std::vector<llama_v3_vocab::id>& output) const {
        const auto token = vocab.token_to_id.find(std::string(1, (char)byte));
        if (token == vocab.token_to_id.end()) {
            llama_v3_log_warn("%s: byte 0x%02x has no entry of its own in the vocabulary; skipped\n",
                              "llama_v3_tokenizer", byte);
            return;
        }
        output.push_back(token->second);
    }
};

using llama_v3_tokenizer = llama_legacy_sp_tokenizer<llama_v3_vocab>;

} // namespace

void llama_v3_tokenize_text(const llama_v3_vocab& vocab, const std::string& text,
                            std::vector<llama_v3_token>& output) {
    llama_v3_tokenizer(vocab).tokenize(text, output, llama_v3_byte_fallback{vocab});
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
