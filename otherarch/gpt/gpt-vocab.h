// The vocabulary record every GPT-family loader fills (and the host fills
// from the RWKV vocabulary), the GPT-style tokenizer over it, and the small
// string helpers of the family.
#pragma once

#include "hostlm.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct gpt_vocab {
    using id    = int32_t;
    using token = std::string;

    std::map<token, id>      token_to_id;
    std::map<id, token>      id_to_token;
    std::vector<std::string> special_tokens; // cut out first, in the order added

    // Appends a copy; no check against duplicates or the maps.
    void add_special_token(const std::string& token);
};

// Appends the words of text to words (not cleared first): letter, digit and
// other runs with at most one leading space, the English contractions, and
// whitespace runs, where a run before a word leaves its last space to it.
// Classes are those of the POSIX locale: bytes 0x80-0xFF are "other".
void gpt_split_words(std::string text, std::vector<std::string>& words);

// Special tokens, then words, then per word the longest vocabulary entry
// from the left. A byte that begins no entry is reported on stderr and
// skipped; an empty text gives no ids.
HOSTLM_API std::vector<gpt_vocab::id> gpt_tokenize(const gpt_vocab& vocab, const std::string& text);

// Replaces every occurrence of search (not empty) in text by replacement;
// inserted text is not searched again.
HOSTLM_API void utreplace(std::string& text, const std::string& search, const std::string& replacement);

// UTF-8 for 32-bit code points up to U+10FFFF. convert_to_utf8 throws
// std::range_error("wstring_convert::to_bytes") on a code point it cannot
// encode; convert_to_wstring gives an empty string for any invalid input.
HOSTLM_API std::string  convert_to_utf8(const std::wstring& text);
HOSTLM_API std::wstring convert_to_wstring(const std::string& text);
