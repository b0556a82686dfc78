// The vocabulary loader (token texts, scores and types, BPE merges, special
// ids, the newline token and the special-token cache) and the exported
// vocabulary accessors. Everything read from the file is checked before use:
// a vocabulary that cannot be used fails the load with a message.
#include "vocab.h"

#include "model.h"
#include "unicode.h"

#include <cinttypes>
#include <cstdio>
#include <stdexcept>

std::atomic<bool> use_old_tokenizer{false};

namespace {

const char* const k_func = "llm_load_vocab";

// The index of an array key whose elements are of one of the given types;
// -1 when the key is absent. Anything else fails the load.
int find_array(const gguf_context* ctx, const std::string& key, enum gguf_type elem_type,
               enum gguf_type alt_elem_type = GGUF_TYPE_COUNT) {
    const int kid = gguf_find_key(ctx, key.c_str());
    if (kid < 0) {
        return -1;
    }
    const enum gguf_type type = gguf_get_kv_type(ctx, kid);
    if (type != GGUF_TYPE_ARRAY) {
        throw std::runtime_error(
            format("key %s has wrong type: %s (expected an array of %s)", key.c_str(),
                   gguf_type_name(type), gguf_type_name(elem_type)));
    }
    const enum gguf_type actual = gguf_get_arr_type(ctx, kid);
    if (actual != elem_type && actual != alt_elem_type) {
        throw std::runtime_error(format("key %s has elements of type %s (expected %s)",
                                        key.c_str(), gguf_type_name(actual),
                                        gguf_type_name(elem_type)));
    }
    return kid;
}

// Packed 32-bit elements, one per token; null when the key is absent.
const void* find_per_token_array(const gguf_context* ctx, const std::string& key,
                                 enum gguf_type elem_type, enum gguf_type alt_elem_type,
                                 uint32_t n_vocab) {
    const int kid = find_array(ctx, key, elem_type, alt_elem_type);
    if (kid < 0) {
        return nullptr;
    }
    const int n = gguf_get_arr_n(ctx, kid);
    if (n < 0 || (uint32_t)n < n_vocab) {
        throw std::runtime_error(format("key %s has %d elements, fewer than the %" PRIu32
                                        " tokens", key.c_str(), n, n_vocab));
    }
    return gguf_get_arr_data(ctx, kid);
}

// Values beyond the known types are treated like undefined ones everywhere
// (not normal, no text); keep them in the enumeration's range.
token_type token_type_from_file(int32_t value) {
    return value >= TOKEN_TYPE_UNDEFINED && value <= TOKEN_TYPE_BYTE ? (token_type)value
                                                                     : TOKEN_TYPE_UNDEFINED;
}

// A token or merge text must be UTF-8 while the current tokenizers are in
// use (invalid text throws); an empty one switches the process over to the
// older tokenizer, which takes texts as raw bytes.
void check_code_points(const std::string& text) {
    if (use_old_tokenizer) {
        return;
    }
    const bool validcodepoints = !utf8_to_code_points(text).empty();
    if (!validcodepoints) {
        GGML_ASSERT_CONTINUE(validcodepoints);
        fflush(stderr);
        printf("\nFalling Back to older tokenizer...");
        fflush(stdout);
        use_old_tokenizer = true;
    }
}

void load_merges(const gguf_context* ctx, const LLM_KV& kv, llama_vocab& vocab) {
    const std::string key = kv(LLM_KV_TOKENIZER_GGML_MERGES);
    const int         kid = find_array(ctx, key, GGUF_TYPE_STRING);
    if (kid < 0) {
        throw std::runtime_error("cannot find tokenizer merges in model file\n");
    }
    const int n_merges = gguf_get_arr_n(ctx, kid);
    for (int i = 0; i < n_merges; i++) {
        const std::string word = gguf_get_arr_str(ctx, kid, i);
        check_code_points(word);

        std::string first;
        std::string second;
        const size_t pos = word.find(' ', 1);
        if (pos != std::string::npos) {
            first  = word.substr(0, pos);
            second = word.substr(pos + 1);
        }
        // The first rank of a repeated pair stays.
        vocab.merge_ranks.emplace(std::make_pair(first, second), i);
    }
}

// A special id read from the file, or the default it had, must name a token
// of the vocabulary or be -1 (none).
void load_special_id(const gguf_context* ctx, const std::string& key, llama_vocab::id& id,
                     size_t n_vocab) {
    const llama_vocab::id def = id;
    const int             kid = read_key_id(ctx, key, GGUF_TYPE_UINT32, false);
    if (kid >= 0) {
        id = (llama_vocab::id)gguf_get_val_u32(ctx, kid);
    }
    // v + 1 in 32-bit signed arithmetic, widened with its sign: -1 passes.
    const int32_t next = (int32_t)((uint32_t)id + 1u);
    if ((uint64_t)(int64_t)next > (uint64_t)n_vocab) {
        llama_log_warn("%s: bad special token: '%s' = %d, using default id %d\n", k_func,
                       key.c_str(), id, def);
        id = def;
    }
    // The default itself can lie outside a small vocabulary: such an id must
    // never reach the model or index the token list.
    if (id != -1 && (id < 0 || (size_t)id >= n_vocab)) {
        llama_log_warn("%s: special token '%s' = %d is outside the vocabulary of %zu tokens, "
                       "using none\n", k_func, key.c_str(), id, n_vocab);
        id = -1;
    }
}

// Texts that cannot be put together from two tokens and hold more than one
// character count as special; they should be exactly the tokens that are
// not of the normal type.
void build_special_token_cache(llama_vocab& vocab) {
    uint32_t special_tokens_count_by_type   = 0;
    uint32_t special_tokens_count_from_check = 0;
    bool     special_tokens_definition_mismatch = false;

    for (const auto& entry : vocab.token_to_id) {
        const std::string&    text = entry.first;
        const llama_vocab::id id   = entry.second;

        const bool is_normal = vocab.id_to_token[id].type == TOKEN_TYPE_NORMAL;
        if (!is_normal) {
            special_tokens_count_by_type++;
        }
        if (text.size() <= 1) {
            continue;
        }

        // A split that does not cut a UTF-8 sequence, into two tokens.
        bool   splittable = false;
        size_t i          = 1;
        while (i < text.size()) {
            const size_t k = utf8_sequence_length((uint8_t)text[i - 1]);
            if (k == 1) {
                if (vocab.token_to_id.count(text.substr(0, i)) &&
                    vocab.token_to_id.count(text.substr(i))) {
                    splittable = true;
                    break;
                }
                i += 1;
            } else {
                i += k - 1;
            }
        }
        if (splittable) {
            continue;
        }

        size_t n_chars = 0;
        for (size_t pos = 0; pos < text.size(); pos += utf8_sequence_length((uint8_t)text[pos])) {
            n_chars++;
        }
        if (n_chars > 1) {
            vocab.special_token_cache.emplace(text, id);
            special_tokens_count_from_check++;
            if (is_normal) {
                special_tokens_definition_mismatch = true;
            }
        }
    }

    if (special_tokens_definition_mismatch ||
        special_tokens_count_from_check != special_tokens_count_by_type) {
        llama_log_warn("%s: mismatch in special tokens definition ( %u/%zu vs %u/%zu ).\n", k_func,
                       special_tokens_count_from_check, vocab.id_to_token.size(),
                       special_tokens_count_by_type, vocab.id_to_token.size());
    } else {
        llama_log_info("%s: special tokens definition check successful ( %u/%zu ).\n", k_func,
                       special_tokens_count_from_check, vocab.id_to_token.size());
    }
}

} // namespace

bool byte_token_value(const std::string& text, uint8_t& byte) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (text.size() != 6 || text.compare(0, 3, "<0x") != 0 || text[5] != '>') {
        return false;
    }
    const int hi = hex(text[3]);
    const int lo = hex(text[4]);
    if (hi < 0 || lo < 0) {
        return false;
    }
    byte = (uint8_t)(hi * 16 + lo);
    return true;
}

llama_vocab::id byte_to_token(const llama_vocab& vocab, uint8_t byte) {
    std::string text;
    if (vocab.type == VOCAB_TYPE_SPM) {
        static const char* const hex = "0123456789ABCDEF";
        text = std::string("<0x") + hex[byte >> 4] + hex[byte & 15] + ">";
    } else {
        text = byte_to_bpe_text(byte);
    }
    const auto it = vocab.token_to_id.find(text);
    if (it == vocab.token_to_id.end()) {
        throw std::out_of_range(format("byte 0x%02X has no token in the vocabulary", byte));
    }
    return it->second;
}

void llm_load_vocab(const gguf_context* ctx, llama_vocab& vocab) {
    // The tokenizer keys carry no architecture prefix.
    const LLM_KV kv(LLM_ARCH_UNKNOWN);

    const int token_idx = find_array(ctx, kv(LLM_KV_TOKENIZER_GGML_TOKENS), GGUF_TYPE_STRING);
    if (token_idx == -1) {
        throw std::runtime_error("cannot find tokenizer vocab in model file\n");
    }
    const int n_tokens = gguf_get_arr_n(ctx, token_idx);
    const uint32_t n_vocab = n_tokens < 0 ? 0 : (uint32_t)n_tokens;

    const float* scores = (const float*)find_per_token_array(
        ctx, kv(LLM_KV_TOKENIZER_GGML_SCORES), GGUF_TYPE_FLOAT32, GGUF_TYPE_COUNT, n_vocab);
    // Types are stored as 32-bit integers; either signedness has the same bits.
    const int32_t* toktypes = (const int32_t*)find_per_token_array(
        ctx, kv(LLM_KV_TOKENIZER_GGML_TOKEN_TYPE), GGUF_TYPE_INT32, GGUF_TYPE_UINT32, n_vocab);

    std::string tokenizer_name;
    read_key(ctx, kv(LLM_KV_TOKENIZER_GGML_MODEL), tokenizer_name, true);

    if (tokenizer_name == "llama") {
        vocab.type   = VOCAB_TYPE_SPM;
        vocab.bos_id = 1;
        vocab.eos_id = 2;
        vocab.unk_id = 0;
        vocab.sep_id = -1;
        vocab.pad_id = -1;
    } else if (tokenizer_name == "gpt2") {
        vocab.type = VOCAB_TYPE_BPE;
        load_merges(ctx, kv, vocab);
        vocab.bos_id = 11;
        vocab.eos_id = 11;
        vocab.unk_id = -1;
        vocab.sep_id = -1;
        vocab.pad_id = -1;
    } else {
        llama_log_warn("%s: unknown tokenizer: '%s'", k_func, tokenizer_name.c_str());
        llama_log_warn("%s: using default tokenizer: 'llama'", k_func);
        vocab.type = VOCAB_TYPE_SPM;
    }

    vocab.id_to_token.resize(n_vocab);
    for (uint32_t i = 0; i < n_vocab; i++) {
        std::string word = gguf_get_arr_str(ctx, token_idx, (int)i);
        check_code_points(word);

        vocab.token_to_id[word] = (llama_vocab::id)i;

        llama_vocab::token_data& token_data = vocab.id_to_token[i];
        token_data.text  = std::move(word);
        token_data.score = scores ? scores[i] : 0.0f;
        token_data.type  = toktypes ? token_type_from_file(toktypes[i]) : TOKEN_TYPE_NORMAL;
    }
    GGML_ASSERT_CONTINUE(vocab.id_to_token.size() == vocab.token_to_id.size());

    if (vocab.type == VOCAB_TYPE_SPM) {
        vocab.nl_id = byte_to_token(vocab, '\n');
    } else {
        const std::vector<llama_vocab::id> ids =
            llama_vocab_tokenize(vocab, "\xc4\x8a", false, false);
        if (ids.empty()) {
            throw std::runtime_error("model vocab missing newline token");
        }
        vocab.nl_id = ids[0];
    }

    load_special_id(ctx, kv(LLM_KV_TOKENIZER_GGML_BOS_TOKEN_ID), vocab.bos_id, n_vocab);
    load_special_id(ctx, kv(LLM_KV_TOKENIZER_GGML_EOS_TOKEN_ID), vocab.eos_id, n_vocab);
    load_special_id(ctx, kv(LLM_KV_TOKENIZER_GGML_UNKNOWN_TOKEN_ID), vocab.unk_id, n_vocab);
    load_special_id(ctx, kv(LLM_KV_TOKENIZER_GGML_SEPERATOR_TOKEN_ID), vocab.sep_id, n_vocab);
    load_special_id(ctx, kv(LLM_KV_TOKENIZER_GGML_PADDING_TOKEN_ID), vocab.pad_id, n_vocab);

    build_special_token_cache(vocab);
}

void llm_load_vocab(const llama_model_loader& ml, llama_model& model) {
    llm_load_vocab(ml.ctx_gguf, model.vocab);
}

// ---------------------------------------------------------------------------
// Accessors. Token ids are not checked: they must lie in 0 .. n_vocab - 1.

const char* llama_token_get_text(const struct llama_model* model, llama_token token) {
    return model->vocab.id_to_token[token].text.c_str();
}

float llama_token_get_score(const struct llama_model* model, llama_token token) {
    return model->vocab.id_to_token[token].score;
}

enum token_type llama_token_get_type(const struct llama_model* model, llama_token token) {
    return model->vocab.id_to_token[token].type;
}

llama_token llama_token_bos(const struct llama_model* model) {
    return model->vocab.bos_id;
}

llama_token llama_token_eos(const struct llama_model* model) {
    return model->vocab.eos_id;
}

llama_token llama_token_nl(const struct llama_model* model) {
    return model->vocab.nl_id;
}

llama_token llama_token_prefix(const struct llama_model* model) {
    return model->vocab.prefix_id;
}

llama_token llama_token_middle(const struct llama_model* model) {
    return model->vocab.middle_id;
}

llama_token llama_token_suffix(const struct llama_model* model) {
    return model->vocab.suffix_id;
}

llama_token llama_token_eot(const struct llama_model* model) {
    return model->vocab.eot_id;
}
