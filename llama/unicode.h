// Text routines the vocabulary and the tokenizers share: UTF-8 decoding and
// encoding, the space marker U+2581, the byte-to-Unicode map of byte-level BPE
// vocabularies, and the code-point classes the BPE pre-split is built on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum code_point_class_t {
    CODE_POINT_UNCLASSIFIED = 0,
    CODE_POINT_DIGIT        = 1,
    CODE_POINT_LETTER       = 2,
    CODE_POINT_WHITESPACE   = 3,
    CODE_POINT_ACCENT_MARK  = 4,
    CODE_POINT_PUNCTUATION  = 5,
    CODE_POINT_SYMBOL       = 6,
    CODE_POINT_CONTROL      = 7,
};

// Inclusive on both ends.
struct unicode_range {
    uint32_t first;
    uint32_t last;
};

struct unicode_range_table {
    const unicode_range* ranges;
    size_t               n_ranges;
};

// The class tables (Unicode 13.0.0): ascending, disjoint, no code point in two
// tables. Constant data, usable before main.
extern const unicode_range_table digit_ranges;
extern const unicode_range_table letter_ranges;
extern const unicode_range_table whitespace_ranges;
extern const unicode_range_table accent_mark_ranges;
extern const unicode_range_table punctuation_ranges;
extern const unicode_range_table symbol_ranges;
extern const unicode_range_table control_ranges;

// Length of the UTF-8 sequence that starts with this byte, from its high
// nibble: 1 for ASCII and for a stray continuation byte, 2, 3 or 4.
inline size_t utf8_sequence_length(uint8_t byte) {
    static const size_t lookup[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return lookup[byte >> 4];
}

// The UTF-8 sequence at pos (below text's size): its byte count, its code
// point in cp; 0, cp untouched, when the bytes there are none (a stray
// continuation byte, a truncated or malformed sequence, a lead byte F8..FF).
size_t utf8_decode_at(const std::string& text, size_t pos, uint32_t& cp);

// Throws std::invalid_argument "invalid character" (stray continuation byte,
// truncated or malformed sequence) or "invalid string" (lead byte F8..FF).
// Overlong forms, surrogates and values above U+10FFFF decode as they are.
std::vector<uint32_t> utf8_to_code_points(const std::string& text);

// 1 to 4 bytes; throws std::invalid_argument "invalid codepoint" above U+10FFFF.
std::string code_point_to_utf8(uint32_t cp);

// Replaces every occurrence of search (not empty) left to right; inserted
// text is not searched again.
void replace_all(std::string& s, const std::string& search, const std::string& replace);

// Space <-> U+2581, the SentencePiece word marker.
void escape_whitespace(std::string& text);
void unescape_whitespace(std::string& text);

// The byte-to-Unicode map of byte-level BPE: a byte's text is the UTF-8 of
// its code point under the map.
const std::string& byte_to_bpe_text(uint8_t byte);
// Throws std::out_of_range for a text that is not one of the 256 byte texts.
uint8_t bpe_text_to_byte(const std::string& text);

// Class of a code point; 0 for one in no table (and above U+10FFFF).
int code_point_class(uint32_t cp);
// Class of the text's first code point; 0 for an empty text. Throws like
// utf8_to_code_points for a bad first sequence.
int code_point_class(const std::string& text);
