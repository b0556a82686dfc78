// The vocabulary of a LLaMA-family model and what reads it: the loader, the
// tokenizer entry with its special-text partition, the SentencePiece-style,
// BPE and older BPE tokenizers, and token-to-text. Errors are exceptions; the
// exported functions of llama.h catch them.
#pragma once

#include "llama.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <queue>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct gguf_context;
struct llama_model;
struct llama_model_loader;

// Process-wide switch to the older BPE tokenizer and token-to-text: turned on
// for version-1 GGUF files and by the loader's empty-text fallback; nothing
// turns it off.
extern std::atomic<bool> use_old_tokenizer;

struct llama_vocab {
    using id    = int32_t;
    using token = std::string;

    struct token_data {
        std::string text;
        float       score;
        token_type  type;
    };

    vocab_type type = VOCAB_TYPE_SPM;

    std::unordered_map<std::string, id> token_to_id;
    std::vector<token_data>             id_to_token;

    // Texts that count as special tokens, with their ids (filled by the loader).
    std::unordered_map<std::string, id> special_token_cache;

    // BPE merges by (left, right) text; the value is the rank (lower first).
    std::map<std::pair<std::string, std::string>, int> merge_ranks;

    // -1 means none.
    id bos_id    = 1;
    id eos_id    = 2;
    id unk_id    = 0;
    id sep_id    = -1;
    id pad_id    = -1;
    id nl_id     = 13;
    id prefix_id = 32007;
    id middle_id = 32009;
    id suffix_id = 32008;
    id eot_id    = 32010;

    size_t n_vocab() const { return id_to_token.size(); }
    bool   valid_id(id token) const { return token >= 0 && (size_t)token < id_to_token.size(); }

    // Rank of the merge (left, right) after spaces and newlines are mapped to
    // U+0120 and U+010A; -1 when there is no such merge.
    int find_bpe_rank(std::string token_left, std::string token_right) const;
};

// ---------------------------------------------------------------------------
// Loading

// Fills the vocabulary from the file's metadata. Throws std::runtime_error
// (or the UTF-8 and lookup errors of its helpers) when the file's vocabulary
// cannot be used; every array is checked against the token count first.
void llm_load_vocab(const gguf_context* ctx, llama_vocab& vocab);
void llm_load_vocab(const llama_model_loader& ml, llama_model& model);

// The token of one byte: "<0xHH>" for SPM, the byte's BPE text for BPE.
// Throws std::out_of_range when the vocabulary has none.
llama_vocab::id byte_to_token(const llama_vocab& vocab, uint8_t byte);

// The byte a BYTE token stands for; false when its text is not "<0xHH>".
bool byte_token_value(const std::string& text, uint8_t& byte);

// ---------------------------------------------------------------------------
// Tokenizing

// The ids of a text: BOS first when add_bos (and the vocabulary has one);
// with special, the texts of special_token_cache become their ids.
std::vector<llama_vocab::id> llama_vocab_tokenize(const llama_vocab& vocab,
                                                  const std::string& raw_text, bool add_bos,
                                                  bool special);

// A live piece of the text being tokenized; len 0 once merged into its left
// neighbour.
struct llm_symbol {
    int         prev;
    int         next;
    const char* text;
    size_t      len;
};

struct llm_bigram_spm {
    struct comparator {
        // Highest score on top; among equal scores the leftmost.
        bool operator()(const llm_bigram_spm& l, const llm_bigram_spm& r) const {
            return l.score < r.score || (l.score == r.score && l.left > r.left);
        }
    };
    int    left;
    int    right;
    float  score;
    size_t size;
};

// SentencePiece-style: merges the best-scoring adjacent pair that is a token
// until none is left, then emits pieces, falling back to byte tokens.
struct llm_tokenizer_spm {
    explicit llm_tokenizer_spm(const llama_vocab& vocab) : vocab(vocab) {}

    // text is already escaped (spaces as U+2581).
    void tokenize(const std::string& text, std::vector<llama_vocab::id>& output);

private:
    void resegment(const llm_symbol& symbol, std::vector<llama_vocab::id>& output);
    void try_add_bigram(int left, int right);

    const llama_vocab& vocab;

    std::vector<llm_symbol> symbols;
    std::priority_queue<llm_bigram_spm, std::vector<llm_bigram_spm>, llm_bigram_spm::comparator>
        work_queue;
    std::map<std::string, std::pair<int, int>> merge_origin;
};

struct llm_bigram_bpe {
    struct comparator {
        // Lowest rank on top; among equal ranks the leftmost.
        bool operator()(const llm_bigram_bpe& l, const llm_bigram_bpe& r) const {
            return l.rank > r.rank || (l.rank == r.rank && l.left > r.left);
        }
    };
    int         left;
    int         right;
    std::string text;
    int         rank;
    size_t      size;
};

// Splits a text into words by code-point classes, in the manner of the GPT-2
// pre-split, and returns the words byte-encoded (byte_to_bpe_text).
std::vector<std::string> bpe_split_words(const std::string& text);

// The merge step shared by both BPE tokenizers.
struct llm_bpe_merger {
    explicit llm_bpe_merger(const llama_vocab& vocab) : vocab(vocab) {}

    // Merges the characters of each word by rank; the surviving pieces of all
    // words are chained in final_symbols (they point into the words).
    void merge_words(const std::vector<std::string>& words);

    const llama_vocab&      vocab;
    std::vector<llm_symbol> final_symbols;

private:
    void add_new_bigram(int left, int right);

    std::vector<llm_symbol> symbols;
    std::priority_queue<llm_bigram_bpe, std::vector<llm_bigram_bpe>, llm_bigram_bpe::comparator>
        work_queue;
};

// Byte-level BPE over byte-encoded words.
struct llm_tokenizer_bpe {
    explicit llm_tokenizer_bpe(const llama_vocab& vocab) : vocab(vocab) {}

    // Throws "ERROR: byte not found in vocab" for a piece that is neither a
    // token nor made of one-byte tokens. Bytes that are not valid UTF-8 go
    // out as their byte characters.
    void tokenize(const std::string& text, std::vector<llama_vocab::id>& output);

    const llama_vocab& vocab;
};

// The older BPE tokenizer: words from the GPT-2 pre-split expression, raw
// (not byte-encoded) pieces, "<0xHH>" fallback, missing bytes skipped.
struct llm_tokenizer_bpe_old {
    explicit llm_tokenizer_bpe_old(const llama_vocab& vocab) : vocab(vocab) {}

    void tokenize(const std::string& text, std::vector<llama_vocab::id>& output);

    // The matches of the expression below, in order; every byte is in one.
    static std::vector<std::string> bpe_gpt2_preprocess_old(const std::string& text);

    const llama_vocab& vocab;
};

// The pre-split of the older tokenizer, as an ECMAScript expression over bytes.
extern const char* const bpe_gpt2_old_pattern;

// ---------------------------------------------------------------------------
// Token to text

// Write the token's bytes into buf when they fit: the count, else minus the
// count with nothing written; 0 for an id out of range or a token without
// text. Throw for a BPE text that does not decode.
int32_t vocab_token_to_piece(const llama_vocab& vocab, llama_vocab::id token, char* buf,
                             int32_t length);
int32_t vocab_token_to_piece_old(const llama_vocab& vocab, llama_vocab::id token, char* buf,
                                 int32_t length);

// The bytes of a byte-level BPE text (each character one byte).
std::string decode_bpe_text(const std::string& text);

// The exported function's variant for the older tokenizer (same contract).
int32_t llama_token_to_piece_old(const llama_model* model, llama_token token, char* buf,
                                 int32_t length);

// The token's bytes as a string (two calls when they exceed 8 bytes).
std::string llama_token_to_piece_string(const llama_model* model, llama_token token);
