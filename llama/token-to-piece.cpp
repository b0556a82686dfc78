// Token to text: the bytes a token stands for, by vocabulary type and token
// type, the older variant used while the older tokenizer is on, and the
// string wrapper.
#include "vocab.h"

#include "model.h"
#include "unicode.h"

#include <cstring>
#include <exception>

namespace {

// Writes the bytes when they fit: their count, else minus it.
int32_t write_piece(const std::string& piece, char* buf, int32_t length) {
    const int32_t n = (int32_t)piece.size();
    // Nothing is copied unless the whole piece fits: a 5-byte piece with length 3 returns -5 and
    // leaves buf as it was. No terminator is written or counted, so callers must use the returned
    // count.
    if (n > length) {
        return -n;
    }
    if (n > 0) {
        memcpy(buf, piece.data(), (size_t)n);
    }
    return n;
}

// U+2585, shown for the unknown token.
const char k_unknown_piece[] = "\xe2\x96\x85";

// Follows write_piece's convention with a fixed size of 3: a length of 2 gives -3 and writes
// nothing.
int32_t write_unknown(char* buf, int32_t length) {
    if (length < 3) {
        return -3;
    }
    memcpy(buf, k_unknown_piece, 3);
    return 3;
}

// A byte token whose text is not "<0xHH>" stands for no byte.
int32_t write_byte(const std::string& text, char* buf, int32_t length) {
    uint8_t byte = 0;
    if (!byte_token_value(text, byte)) {
        return 0;
    }
    if (length < 1) {
        return -1;
    }
    buf[0] = (char)byte;
    return 1;
}

} // namespace

// Each character of a stored BPE text stands for one raw byte, so the result can be shorter than
// the text: the two-byte "\xc4\xa0" becomes a single space. One token may hold only part of a
// UTF-8 sequence, so the result need not be valid UTF-8 by itself.
std::string decode_bpe_text(const std::string& text) {
    std::string decoded;
    for (uint32_t cp : utf8_to_code_points(text)) {
        decoded.push_back((char)bpe_text_to_byte(code_point_to_utf8(cp)));
    }
    return decoded;
}

int32_t vocab_token_to_piece(const llama_vocab& vocab, llama_vocab::id token, char* buf,
                             int32_t length) {
    // Must come before the lookup, since the id indexes id_to_token directly.
    if (!vocab.valid_id(token)) {
        return 0;
    }
    const llama_vocab::token_data& data = vocab.id_to_token[token];

    switch (vocab.type) {
        case VOCAB_TYPE_SPM:
            switch (data.type) {
                case TOKEN_TYPE_NORMAL: {
                    // A copy, because unescape_whitespace edits its argument in place and the
                    // vocabulary is const.
                    std::string piece = data.text;
                    unescape_whitespace(piece);
                    return write_piece(piece, buf, length);
                }
                case TOKEN_TYPE_UNKNOWN:
                    return write_unknown(buf, length);
                case TOKEN_TYPE_BYTE:
                    return write_byte(data.text, buf, length);
                default:
                    return 0;
            }
        case VOCAB_TYPE_BPE:
            switch (data.type) {
                case TOKEN_TYPE_NORMAL:
                    return write_piece(decode_bpe_text(data.text), buf, length);
                case TOKEN_TYPE_CONTROL:
                    return 0;
                default:
                    GGML_ASSERT_CONTINUE(false);
                    return 0;
            }
        default:
            llama_log_warn("%s: Unknown Tokenization Error 3\n", "llama_token_to_piece");
            return 0;
    }
}

// Chooses by token type first and looks at the vocabulary type only for normal tokens. Byte tokens
// of a BPE vocabulary therefore give their byte here, which matters because the older BPE
// tokenizer falls back to "<0xHH>" tokens.
int32_t vocab_token_to_piece_old(const llama_vocab& vocab, llama_vocab::id token, char* buf,
                                 int32_t length) {
    if (!vocab.valid_id(token)) {
        return 0;
    }
    const llama_vocab::token_data& data = vocab.id_to_token[token];

    switch (data.type) {
        case TOKEN_TYPE_NORMAL: {
            // BPE texts stay as stored: the older tokenizer works on raw bytes.
            std::string piece = data.text;
            if (vocab.type == VOCAB_TYPE_SPM) {
                unescape_whitespace(piece);
            }
            return write_piece(piece, buf, length);
        }
        case TOKEN_TYPE_UNKNOWN:
            return write_unknown(buf, length);
        case TOKEN_TYPE_BYTE:
            return write_byte(data.text, buf, length);
        default:
            return 0;
    }
}

int32_t llama_token_to_piece_old(const llama_model* model, llama_token token, char* buf,
                                 int32_t length) {
    return vocab_token_to_piece_old(model->vocab, token, buf, length);
}

int llama_token_to_piece(const struct llama_model* model, llama_token token, char* buf,
                         int length) {
    // The flag is read on every call, so the text form follows whichever tokenizer is on at that
    // moment.
    if (use_old_tokenizer) {
        return llama_token_to_piece_old(model, token, buf, length);
    }
    try {
        return vocab_token_to_piece(model->vocab, token, buf, length);
    } catch (const std::exception& err) {
        // A BPE text outside the byte map or not UTF-8: the token has no bytes.
        llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: token %d has no valid text: %s\n", __func__, token,
                  err.what());
        return 0;
    }
}

std::string llama_token_to_piece_string(const llama_model* model, llama_token token) {
    // Short pieces fit the first try. A 12-byte piece returns -12, the buffer grows to exactly 12
    // and the second call returns 12.
    std::vector<char> result(8, 0);
    const int n_tokens = llama_token_to_piece(model, token, result.data(), (int)result.size());
    if (n_tokens < 0) {
        result.resize((size_t)-n_tokens);
        const int check = llama_token_to_piece(model, token, result.data(), (int)result.size());
        // Both calls must agree on the size, so the token's text and use_old_tokenizer must not
        // change between them.
        GGML_ASSERT(check == -n_tokens);
    } else {
        // Cuts off the unused zero bytes; a result of 0 leaves an empty string.
        result.resize((size_t)n_tokens);
    }
    // Built from pointer and size, so a piece that holds a zero byte keeps its full length.
    return std::string(result.data(), result.size());
}
