// UTF-8 conversion, string replacement, the byte-level BPE byte map and the
// code-point class lookup. The lazily built tables are made once under a
// one-time guard and only read afterwards, so every routine is thread-safe.
#include "unicode.h"

#include <array>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace {

// True for bytes whose top two bits are 10, that is 0x80 to 0xBF.
bool is_continuation(uint8_t byte) {
    return (byte & 0xC0) == 0x80;
}

} // namespace

// The lead byte's range picks the length, then its payload bits are joined with six bits from each
// continuation byte. For E2 96 81 the lead gives 2 << 12 = 0x2000, the second byte 0x16 << 6 =
// 0x580 and the third 1, so cp is 0x2581 and the result 3.
size_t utf8_decode_at(const std::string& text, size_t pos, uint32_t& cp) {
    const size_t   size = text.size();
    const uint8_t* s    = reinterpret_cast<const uint8_t*>(text.data());
    const uint8_t  b    = s[pos];
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    if (b < 0xC0) {
        return 0;
    }
    if (b < 0xE0) {
        // The bounds test must stay first: short-circuiting keeps a sequence cut off by the end of
        // the text from being read past it. The longer forms below rely on the same order.
        if (pos + 1 >= size || !is_continuation(s[pos + 1])) {
            return 0;
        }
        cp = ((uint32_t)(b & 0x1F) << 6) | (s[pos + 1] & 0x3F);
        return 2;
    }
    if (b < 0xF0) {
        if (pos + 2 >= size || !is_continuation(s[pos + 1]) || !is_continuation(s[pos + 2])) {
            return 0;
        }
        cp = ((uint32_t)(b & 0x0F) << 12) | ((uint32_t)(s[pos + 1] & 0x3F) << 6) |
             (s[pos + 2] & 0x3F);
        return 3;
    }
    if (b < 0xF8) {
        if (pos + 3 >= size || !is_continuation(s[pos + 1]) || !is_continuation(s[pos + 2]) ||
            !is_continuation(s[pos + 3])) {
            return 0;
        }
        cp = ((uint32_t)(b & 0x07) << 18) | ((uint32_t)(s[pos + 1] & 0x3F) << 12) |
             ((uint32_t)(s[pos + 2] & 0x3F) << 6) | (s[pos + 3] & 0x3F);
        return 4;
    }
    return 0;
}

namespace {

// Decodes the sequence at pos; len receives its byte count.
uint32_t decode_one(const std::string& text, size_t pos, size_t& len) {
    uint32_t cp = 0;
    len         = utf8_decode_at(text, pos, cp);
    // Callers advance by len, so a zero must not get out: the loop in utf8_to_code_points would
    // stay on the same byte forever.
    if (len == 0) {
        throw std::invalid_argument((uint8_t)text[pos] >= 0xF8 ? "invalid string"
                                                                 : "invalid character");
    }
    return cp;
}

// One class byte per code point up to U+10FFFF (1.1 MB): a lookup is one
// load, cheaper than any map, and the build is a walk over the range tables.
constexpr uint32_t k_n_code_points = 0x110000;

// The vector is not resized after the guarded build, so the returned pointer stays valid for later
// lookups.
const uint8_t* class_table() {
    static std::once_flag       once;
    static std::vector<uint8_t> table;
    std::call_once(once, [] {
        table.assign(k_n_code_points, CODE_POINT_UNCLASSIFIED);
        // The order must follow code_point_class_t, because the class written is the position in
        // this list plus one: digit_ranges at index 0 gives CODE_POINT_DIGIT, 1.
        const unicode_range_table* tables[] = {
            &digit_ranges,       &letter_ranges, &whitespace_ranges, &accent_mark_ranges,
            &punctuation_ranges, &symbol_ranges, &control_ranges,
        };
        for (int cls = 1; cls <= 7; cls++) {
            const unicode_range_table& t = *tables[cls - 1];
            for (size_t i = 0; i < t.n_ranges; i++) {
                // The index is unchecked, so a range's last must stay below k_n_code_points.
                for (uint32_t cp = t.ranges[i].first; cp <= t.ranges[i].last; cp++) {
                    table[cp] = (uint8_t)cls;
                }
            }
        }
    });
    return table.data();
}

struct bpe_byte_maps {
    std::array<std::string, 256>             byte_to_text;
    std::unordered_map<std::string, uint8_t> text_to_byte;
};

const bpe_byte_maps& byte_maps() {
    static std::once_flag once;
    static bpe_byte_maps  maps;
    std::call_once(once, [] {
        std::array<bool, 256> mapped{};
        auto identity = [&](int first, int last) {
            for (int b = first; b <= last; b++) {
                maps.byte_to_text[b] = code_point_to_utf8((uint32_t)b);
                mapped[b]            = true;
            }
        };
        // These three ranges hold 188 bytes that stand for themselves as code points.
        identity(0x21, 0x7E);
        identity(0xA1, 0xAC);
        identity(0xAE, 0xFF);
        uint32_t n = 0;
        // The other 68 bytes take U+0100 to U+0143 in ascending byte order. Newline, 0x0A, has ten
        // unmapped bytes before it and becomes U+010A, the text the vocabulary loader tokenizes to
        // find its newline token; space becomes U+0120.
        for (int b = 0; b < 256; b++) {
            if (!mapped[b]) {
                maps.byte_to_text[b] = code_point_to_utf8(0x100 + n++);
            }
        }
        // The inverse loses nothing: self-mapped bytes stay below U+0100 and the rest start there,
        // so no two bytes share a text.
        for (int b = 0; b < 256; b++) {
            maps.text_to_byte[maps.byte_to_text[b]] = (uint8_t)b;
        }
    });
    return maps;
}

} // namespace

std::vector<uint32_t> utf8_to_code_points(const std::string& text) {
    std::vector<uint32_t> result;
    // Each code point uses at least one byte, so the byte count is an upper bound.
    result.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t len = 0;
        result.push_back(decode_one(text, pos, len));
        pos += len;
    }
    return result;
}

// The value's size picks the shortest form. U+010A takes two bytes: 0xC0 | 4 = C4, then 0x80 |
// 0x0A = 8A.
std::string code_point_to_utf8(uint32_t cp) {
    std::string result;
    if (cp < 0x80) {
        result.push_back((char)cp);
    } else if (cp < 0x800) {
        result.push_back((char)(0xC0 | (cp >> 6)));
        result.push_back((char)(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        result.push_back((char)(0xE0 | (cp >> 12)));
        result.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
        result.push_back((char)(0x80 | (cp & 0x3F)));
    } else if (cp <= 0x10FFFF) {
        result.push_back((char)(0xF0 | (cp >> 18)));
        result.push_back((char)(0x80 | ((cp >> 12) & 0x3F)));
        result.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
        result.push_back((char)(0x80 | (cp & 0x3F)));
    } else {
        throw std::invalid_argument("invalid codepoint");
    }
    return result;
}

void replace_all(std::string& s, const std::string& search, const std::string& replace) {
    // An empty search counts as not found; it would otherwise match at every position without
    // moving pos forward.
    size_t found = search.empty() ? std::string::npos : s.find(search);
    if (found == std::string::npos) {
        return;
    }
    std::string result;
    result.reserve(s.size());
    size_t pos = 0;
    while (found != std::string::npos) {
        result.append(s, pos, found - pos);
        result += replace;
        // Searching goes on in the unchanged s after the whole match, so matches don't overlap: in
        // "aaa", "aa" is replaced once and the last "a" is kept.
        pos   = found + search.size();
        found = s.find(search, pos);
    }
    result.append(s, pos, std::string::npos);
    s = std::move(result);
}

void escape_whitespace(std::string& text) {
    replace_all(text, " ", "\xe2\x96\x81");
}

// A marker that was already in the text before escaping becomes a space too.
void unescape_whitespace(std::string& text) {
    replace_all(text, "\xe2\x96\x81", " ");
}

const std::string& byte_to_bpe_text(uint8_t byte) {
    return byte_maps().byte_to_text[byte];
}

uint8_t bpe_text_to_byte(const std::string& text) {
    return byte_maps().text_to_byte.at(text);
}

int code_point_class(uint32_t cp) {
    // The range test comes first, as the table has no entry from 0x110000 up.
    return cp < k_n_code_points ? (int)class_table()[cp] : (int)CODE_POINT_UNCLASSIFIED;
}

int code_point_class(const std::string& text) {
    if (text.empty()) {
        return CODE_POINT_UNCLASSIFIED;
    }
    size_t len = 0;
    // Only the first sequence is decoded, so malformed bytes after it go unnoticed.
    return code_point_class(decode_one(text, 0, len));
}
