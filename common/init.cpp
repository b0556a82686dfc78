// From settings to a ready model and context (LoRA adapters, the EOS ban, a
// warm-up decode), batch filling, and text-token conversion that sizes its
// buffers from the runtime's answer.
#include "common-impl.h"

#include <algorithm>
#include <cmath>

// Loads the model first, then a context on it, then changes both for the run, and returns raw
// pointers the caller has to free. A failure frees what was built, context before model, and
// returns two nulls, so testing one pointer is enough. The settings record is also an output,
// because the EOS ban is written into its logit_bias. The text helpers that take a context only
// use it to reach the model and its vocabulary.
std::tuple<llama_model*, llama_context*> llama_init_from_gpt_params(gpt_params& params) {
    static const char* const fn = "llama_init_from_gpt_params";

    const llama_model_params mparams = llama_model_params_from_gpt_params(params);
    llama_model* model = llama_load_model_from_file(params.model.c_str(), mparams);
    if (model == nullptr) {
        fprintf(stderr, "%s: error: failed to load model '%s'\n", fn, params.model.c_str());
        return std::make_tuple(nullptr, nullptr);
    }

    const llama_context_params cparams = llama_context_params_from_gpt_params(params);
    llama_context* lctx = llama_new_context_with_model(model, cparams);
    if (lctx == nullptr) {
        fprintf(stderr, "%s: error: failed to create context with model '%s'\n", fn, params.model.c_str());
        llama_free_model(model);
        return std::make_tuple(nullptr, nullptr);
    }

    for (size_t i = 0; i < params.lora_adapters.size(); ++i) {
        const std::string& path = params.lora_adapters[i].first;
        const float scale = params.lora_adapters[i].second;
        // the base model serves the first adapter only
        const char* base = (i == 0 && !params.lora_base.empty()) ? params.lora_base.c_str() : nullptr;
        // Adapters change the loaded model in list order. If a later one fails, the earlier ones
        // are already applied, so the model is given up as a whole.
        if (llama_model_apply_lora_from_file(model, path.c_str(), scale, base, params.n_threads) != 0) {
            fprintf(stderr, "%s: error: failed to apply lora adapter\n", fn);
            llama_free(lctx);
            llama_free_model(model);
            return std::make_tuple(nullptr, nullptr);
        }
    }

    if (params.ignore_eos) {
        // This has to wait for the model, which knows the EOS id. It replaces a bias the user gave
        // for EOS.
        params.logit_bias[llama_token_eos(model)] = -INFINITY;
    }

    {
        // One decode of BOS, EOS touches every weight once, then the cache
        // and the timers start afresh.
        std::vector<llama_token> tmp = {llama_token_bos(model), llama_token_eos(model)};
        // The cast through uint32_t turns a negative n_batch into a huge limit: -1 becomes
        // 4294967295, so both tokens go in, while n_batch 1 keeps only BOS.
        const size_t n = std::min(tmp.size(), static_cast<size_t>(static_cast<uint32_t>(params.n_batch)));
        llama_decode(lctx, llama_batch_get_one(tmp.data(), static_cast<int32_t>(n), 0, 0));
        // Without this the two warm-up tokens would stay in sequence 0 and take part in the first
        // real prompt.
        llama_kv_cache_clear(lctx);
        llama_reset_timings(lctx);
    }

    return std::make_tuple(model, lctx);
}

void llama_batch_clear(llama_batch& batch) { batch.n_tokens = 0; }

// Writes at index n_tokens and raises the count last. The caller must have allocated room for one
// more token and for seq_ids.size() sequence ids in its slot.
void llama_batch_add(llama_batch& batch, llama_token id, llama_pos pos,
                     const std::vector<llama_seq_id>& seq_ids, bool logits) {
    const int32_t k = batch.n_tokens;
    batch.token[k]    = id;
    batch.pos[k]      = pos;
    batch.n_seq_id[k] = static_cast<int32_t>(seq_ids.size());
    for (size_t i = 0; i < seq_ids.size(); ++i) batch.seq_id[k][i] = seq_ids[i];
    batch.logits[k] = logits ? 1 : 0;
    batch.n_tokens++;
}

std::vector<llama_token> llama_tokenize(const llama_context* ctx, const std::string& text, bool add_bos,
                                        bool special) {
    return llama_tokenize(llama_get_model(ctx), text, add_bos, special);
}

std::vector<llama_token> llama_tokenize(const llama_model* model, const std::string& text, bool add_bos,
                                        bool special) {
    // at most one token per byte, plus BOS
    const int text_len = static_cast<int>(text.length());
    std::vector<llama_token> result(text.length() + (add_bos ? 1 : 0));
    const int n_tokens =
        llama_tokenize(model, text.data(), text_len, result.data(), static_cast<int>(result.size()), add_bos, special);
    if (n_tokens < 0) {
        // A negative answer is the needed size negated: -6 for a buffer of 4 means resize to 6 and
        // ask again, and the second call must then return 6.
        result.resize(-n_tokens);
        const int check =
            llama_tokenize(model, text.data(), text_len, result.data(), static_cast<int>(result.size()), add_bos, special);
        GGML_ASSERT(check == -n_tokens);
    } else {
        result.resize(n_tokens);
    }
    return result;
}

std::string llama_token_to_piece(const llama_context* ctx, llama_token token) {
    const llama_model* model = llama_get_model(ctx);
    // Eight bytes are a first guess; an 11-byte piece answers -11 and costs a second call.
    std::vector<char> result(8, 0);
    const int n_tokens = llama_token_to_piece(model, token, result.data(), static_cast<int>(result.size()));
    if (n_tokens < 0) {
        result.resize(-n_tokens);
        const int check = llama_token_to_piece(model, token, result.data(), static_cast<int>(result.size()));
        GGML_ASSERT(check == -n_tokens);
    } else {
        result.resize(n_tokens);
    }
    // The explicit length matters because the buffer has no terminator of its own.
    return std::string(result.data(), result.size());
}

std::string llama_detokenize_spm(llama_context* ctx, const std::vector<llama_token>& tokens) {
    const llama_token bos_id = llama_token_bos(llama_get_model(ctx));
    // the blank SentencePiece puts before the first word is not text
    const size_t first_word = (!tokens.empty() && tokens[0] == bos_id) ? 1 : 0;

    std::string result;
    for (size_t i = 0; i < tokens.size(); ++i) {
        std::string piece = llama_token_to_piece(ctx, tokens[i]);
        // For BOS, " Hello", " world" first_word is 1, so only the blank before Hello goes and the
        // one before world stays.
        if (i == first_word && !piece.empty() && piece[0] == ' ') piece.erase(0, 1);
        result += piece;
    }
    return result;
}

std::string llama_detokenize_bpe(llama_context* ctx, const std::vector<llama_token>& tokens) {
    std::string result;
    for (const llama_token token : tokens) result += llama_token_to_piece(ctx, token);
    return result;
}
