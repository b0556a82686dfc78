// Vocabularies for test files: the byte-level character map of GPT-2 style
// tokenizers, the real LLaMA-2 and GPT-2 vocabularies shipped in
// tests/data/vocab, their legacy texts, and the two RWKV vocabulary files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mkmodel {

// UTF-8 of one code point.
std::string utf8(uint32_t cp);

// The byte-level character of byte b: printable bytes stand for themselves,
// the others for U+0100 upwards in byte order.
uint32_t byte_level_char(uint8_t b);

// The 256 byte-level characters in the order of byte-level BPE vocabularies:
// the printable bytes first, then the stand-ins.
std::vector<uint32_t> byte_level_order();

// Bytes to byte-level text and back; a character outside the map is kept.
std::string byte_level_encode(const std::string& bytes);
std::string byte_level_decode(const std::string& text);

// The folder that holds the shipped vocabularies (tests/data/vocab).
std::string vocab_dir();

// GPT-2's encoder.json: its 50,257 byte-level texts in id order.
const std::vector<std::string>& gpt2_encoder();
// GPT-2's vocab.bpe: the 50,000 merges, "left right" each.
const std::vector<std::string>& gpt2_merges();

// LLaMA-2's vocab.tsv: 32,000 pieces with their scores and GGUF token types.
struct Pieces {
    std::vector<std::string> tokens;
    std::vector<float>       scores;
    std::vector<int32_t>     types;
};
const Pieces& llama2_pieces();

// A SentencePiece piece as legacy LLaMA files store it: U+2581 becomes a
// space and a byte piece "<0xNN>" that byte.
std::string legacy_piece(const std::string& piece);

// GPT-family token texts (bytes) for count ids: GPT-2's tokens with the
// byte-level map undone, cut to count or padded with "<|extratoken_N|>"
// (N from 1), as GPT-J pads 50,257 to 50,400.
std::vector<std::string> gpt_vocab_texts(uint32_t count);

// "rwkv_vocab.embd": token n on line n, each byte as its byte-level text.
void write_rwkv_vocab(const std::string& path, const std::vector<std::string>& tokens,
                      bool final_newline = false);

// "rwkv_world_vocab.embd": token n on line n - 1 as lowercase hex bytes;
// tokens[0] is not written (the reader puts a placeholder there).
void write_rwkv_world_vocab(const std::string& path, const std::vector<std::string>& tokens,
                            bool final_newline = false);

} // namespace mkmodel
