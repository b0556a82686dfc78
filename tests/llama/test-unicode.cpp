// UTF-8 conversion and its errors, replacement, the byte-level BPE byte map
// and the code-point class tables (their Unicode 13.0.0 counts and edges).
#include "unicode.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Turns the outcome of a decode into one string: the exception's message, or "" when nothing was
// thrown. DecodeTable can then compare both outcomes with a single check. An exception of another
// type is not caught here and fails the calling test.
std::string error_of(const std::string& text) {
    try {
        utf8_to_code_points(text);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

TEST(Utf8, DecodeTable) {
    // A row with an error message leaves cps empty, and the loop below does not look at it.
    struct Case {
        std::string           text;
        std::vector<uint32_t> cps;
        const char*           error; // "" when it decodes
        const char*           what;
    };
    // Two messages are told apart: "invalid character" for a missing, misplaced or cut
    // continuation byte, "invalid string" for a lead of F8 or above. Example of a decode: E2 82 AC
    // gives (0x2 << 12) | (0x02 << 6) | 0x2C = 0x20AC. The row with the zero byte passes an
    // explicit length, because a string built from the bare literal would end at the zero.
    const Case cases[] = {
        {"", {}, "", "empty text, no code points"},
        {std::string("A\0z", 3), {0x41, 0x00, 0x7A}, "", "ASCII with a zero byte"},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", {0xE9, 0x20AC, 0x1F600}, "", "2, 3 and 4 bytes"},
        {"\xed\xa0\x80", {0xD800}, "", "a surrogate decodes as it is"},
        {"\xc0\x80", {0x00}, "", "an overlong form decodes as it is"},
        {"\xf7\xbf\xbf\xbf", {0x1FFFFF}, "", "an F7 lead decodes above U+10FFFF"},
        {"\xc3\x28", {}, "invalid character", "second byte not a continuation"},
        {"\x80", {}, "invalid character", "a lone continuation byte"},
        {"a\xc3", {}, "invalid character", "a sequence cut by the end"},
        {"\xe2\x82", {}, "invalid character", "a 3-byte sequence cut by the end"},
        {"\xf0\x9f\x98", {}, "invalid character", "a 4-byte sequence cut by the end"},
        {"\xf8\x80\x80\x80\x80", {}, "invalid string", "an F8 lead"},
        {"\xff", {}, "invalid string", "an FF lead"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_of(c.text), c.error);
        // Only rows expected to decode are decoded a second time; on an error row this call would
        // throw out of the test body.
        if (*c.error == '\0') {
            EXPECT_EQ(utf8_to_code_points(c.text), c.cps);
        }
    }
}

TEST(Utf8, EncodeRoundTripsEveryCodePoint) {
    // The loop includes the surrogates 0xD800..0xDFFF, which both directions must accept. ASSERT
    // is used so that a broken encoder stops at its first code point instead of reporting over a
    // million failures.
    for (uint32_t cp = 0; cp <= 0x10FFFF; cp++) {
        const std::string text = code_point_to_utf8(cp);
        const std::vector<uint32_t> back = utf8_to_code_points(text);
        ASSERT_EQ(back.size(), 1u) << cp;
        ASSERT_EQ(back[0], cp);
        // The length derived from the lead byte must agree with what the encoder wrote: 0x20AC
        // gives 3 bytes and a lead of E2, which also means 3. The cast matters where char is
        // signed, since E2 would otherwise be negative.
        ASSERT_EQ(text.size(), utf8_sequence_length((uint8_t)text[0])) << cp;
    }
    // Fixed bytes are needed besides the round trip, which would still pass if encoder and decoder
    // shared the same mistake. 0x7F and 0x80 sit on either side of the step from one byte to two.
    EXPECT_EQ(code_point_to_utf8(0x20AC), "\xe2\x82\xac");
    EXPECT_EQ(code_point_to_utf8(0x7F), "\x7f");
    EXPECT_EQ(code_point_to_utf8(0x80), "\xc2\x80");
    EXPECT_EQ(code_point_to_utf8(0x10FFFF), "\xf4\x8f\xbf\xbf");
    try {
        code_point_to_utf8(0x110000);
        // Reached only when the call above did not throw.
        ADD_FAILURE() << "0x110000 encoded";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid codepoint");
    }
}

TEST(Utf8, SequenceLengthByHighNibble) {
    for (int b = 0; b < 256; b++) {
        // The length is a lookup, not a validation: continuation bytes 0x80..0xBF count as 1 and
        // F8..FF as 4, although the decoder rejects both as leads.
        const size_t expected = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        EXPECT_EQ(utf8_sequence_length((uint8_t)b), expected) << b;
    }
}

TEST(Text, ReplaceAndWhitespaceMarker) {
    struct Case {
        std::string text, search, replace, expected;
        const char* what;
    };
    // In "aaa" the match at 0 becomes "b" and the search resumes at index 2, where a single "a" is
    // left: "ba". Resuming after the inserted text also lets "b" be replaced by "bb" without
    // looping forever. The marker literals are split before "a" and "b" because a hex escape takes
    // every hex digit that follows, so "\x81a" would be read as one escape.
    const Case cases[] = {
        {"aaa", "aa", "b", "ba", "left to right, no overlap"},
        {"abab", "b", "bb", "abbabb", "inserted text is not searched again"},
        {"", " ", "x", "", "empty text"},
        {"none", " ", "x", "none", "no occurrence"},
        {" a  b ", " ", "\xe2\x96\x81",
         "\xe2\x96\x81" "a" "\xe2\x96\x81\xe2\x96\x81" "b" "\xe2\x96\x81", "every space"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // replace_all edits its argument in place, so it gets a copy of the const row.
        std::string s = c.text;
        replace_all(s, c.search, c.replace);
        EXPECT_EQ(s, c.expected);
    }
    std::string s = " a  b ";
    escape_whitespace(s);
    EXPECT_EQ(s, "\xe2\x96\x81" "a" "\xe2\x96\x81\xe2\x96\x81" "b" "\xe2\x96\x81");
    unescape_whitespace(s);
    EXPECT_EQ(s, " a  b ");
}

TEST(BpeByteMap, TableAndInverse) {
    struct Case {
        uint8_t     byte;
        const char* text;
    };
    // Bytes without an identity mapping are numbered in ascending order from U+0100. 0x00..0x20
    // take offsets 0 to 32, so 0x20 becomes 0x100 + 32 = U+0120; 0x7F..0xA0 follow with 33 to 66,
    // and 0xAD ends the list with 67, U+0143.
    const Case cases[] = {
        {0x20, "\xc4\xa0"}, // U+0120
        {0x0A, "\xc4\x8a"}, // U+010A
        {0x00, "\xc4\x80"}, // U+0100: the first byte mapped away
        {0xAD, "\xc5\x83"}, // U+0143: the last one
        {0x7F, "\xc4\xa1"}, // U+0121: after the 33 bytes 0x00..0x20
        {0x41, "A"},        // identity range
        {0xA1, "\xc2\xa1"}, // identity range above 0x7F
        {0xFF, "\xc3\xbf"},
    };
    for (const Case& c : cases) {
        // The cast to int makes a failure print a number; a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(byte_to_bpe_text(c.byte), c.text) << (int)c.byte;
    }
    // Getting every byte back also proves that no two bytes share a text.
    for (int b = 0; b < 256; b++) {
        EXPECT_EQ(bpe_text_to_byte(byte_to_bpe_text((uint8_t)b)), b);
    }
    // None of these is the text of a byte: a character outside the map, no character, two
    // characters, U+0144 just past the last mapped one, and a raw byte that is not UTF-8.
    for (const char* other : {"\xe2\x96\x81", "", "AB", "\xc5\x84", "\x80"}) {
        EXPECT_THROW(bpe_text_to_byte(other), std::out_of_range) << other;
    }
}

// ---------------------------------------------------------------------------
// Class tables

struct TableFacts {
    const char*                  name;
    const unicode_range_table*   table;
    int                          cls;
    size_t                       n_ranges;
    uint64_t                     n_code_points;
    // Compared with the start of the table by plain indexing, so this list must not be longer than
    // the table.
    std::vector<unicode_range>   first_rows;
    // Compared with the end of the table; an empty list skips that check, as for whitespace, whose
    // 10 ranges all stand in first_rows.
    std::vector<unicode_range>   last_rows;
};

std::vector<TableFacts> table_facts() {
    return {
        {"digit", &digit_ranges, CODE_POINT_DIGIT, 80, 778,
         {{0x30, 0x39}, {0xB2, 0xB3}, {0xB9, 0xB9}, {0x660, 0x669}},
         {{0x1E950, 0x1E959}, {0x1F100, 0x1F10A}, {0x1FBF0, 0x1FBF9}}},
        {"letter", &letter_ranges, CODE_POINT_LETTER, 622, 131241,
         {{0x41, 0x5A}, {0x61, 0x7A}, {0xAA, 0xAA}, {0xB5, 0xB5}},
         {{0x2CEB0, 0x2EBE0}, {0x2F800, 0x2FA1D}, {0x30000, 0x3134A}}},
        {"whitespace", &whitespace_ranges, CODE_POINT_WHITESPACE, 10, 29,
         {{0x09, 0x0D}, {0x1C, 0x20}, {0x85, 0x85}, {0xA0, 0xA0}, {0x1680, 0x1680},
          {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F},
          {0x3000, 0x3000}},
         {}},
        {"accent_mark", &accent_mark_ranges, CODE_POINT_ACCENT_MARK, 290, 2295,
         {{0x300, 0x36F}, {0x483, 0x489}, {0x591, 0x5BD}, {0x5BF, 0x5BF}},
         {{0x1E8D0, 0x1E8D6}, {0x1E944, 0x1E94A}, {0xE0100, 0xE01EF}}},
        {"punctuation", &punctuation_ranges, CODE_POINT_PUNCTUATION, 185, 798,
         {{0x21, 0x23}, {0x25, 0x2A}, {0x2C, 0x2F}, {0x3A, 0x3B}},
         {{0x1BC9F, 0x1BC9F}, {0x1DA87, 0x1DA8B}, {0x1E95E, 0x1E95F}}},
        {"symbol", &symbol_ranges, CODE_POINT_SYMBOL, 229, 7564,
         {{0x24, 0x24}, {0x2B, 0x2B}, {0x3C, 0x3E}, {0x5E, 0x5E}},
         {{0x1FAD0, 0x1FAD6}, {0x1FB00, 0x1FB92}, {0x1FB94, 0x1FBCA}}},
        {"control", &control_ranges, CODE_POINT_CONTROL, 681, 970404,
         {{0x00, 0x08}, {0x0E, 0x1B}, {0x7F, 0x84}, {0x86, 0x9F}},
         {{0x2FA1E, 0x2FFFF}, {0x3134B, 0xE00FF}, {0xE01F0, 0x10FFFF}}},
    };
}

TEST(CodePointClasses, TablesHaveTheirUnicode13Counts) {
    // Holds the class of each code point, with 0 for "in no table yet". This needs every table's
    // class to be nonzero and the unclassified class to equal 0, because the last loop compares
    // the two directly.
    std::vector<int> owner(0x110000, 0);
    for (const TableFacts& f : table_facts()) {
        SCOPED_TRACE(f.name);
        const unicode_range_table& t = *f.table;
        // Has to stop the test on a mismatch: with a table shorter than last_rows, the unsigned
        // subtraction further down would wrap around.
        ASSERT_EQ(t.n_ranges, f.n_ranges);
        uint64_t count = 0;
        for (size_t i = 0; i < t.n_ranges; i++) {
            const unicode_range r = t.ranges[i];
            ASSERT_LE(r.first, r.last);
            // Checked before the loop below writes to owner, which has room up to 0x10FFFF only.
            ASSERT_LE(r.last, 0x10FFFFu);
            if (i > 0) {
                ASSERT_GT(r.first, t.ranges[i - 1].last) << "ascending and disjoint";
            }
            // owner is shared by all tables, so this catches an overlap between two classes as
            // well as within one.
            for (uint32_t cp = r.first; cp <= r.last; cp++) {
                ASSERT_EQ(owner[cp], 0) << "U+" << std::hex << cp << " in two tables";
                owner[cp] = f.cls;
            }
            // Both ends are inclusive: {0x30, 0x39} adds 10.
            count += r.last - r.first + 1;
        }
        EXPECT_EQ(count, f.n_code_points);
        for (size_t i = 0; i < f.first_rows.size(); i++) {
            EXPECT_EQ(t.ranges[i].first, f.first_rows[i].first) << i;
            EXPECT_EQ(t.ranges[i].last, f.first_rows[i].last) << i;
        }
        for (size_t i = 0; i < f.last_rows.size(); i++) {
            // For digit, 80 - 3 + i walks the indexes 77, 78 and 79.
            const unicode_range r = t.ranges[t.n_ranges - f.last_rows.size() + i];
            EXPECT_EQ(r.first, f.last_rows[i].first) << i;
            EXPECT_EQ(r.last, f.last_rows[i].last) << i;
        }
    }
    // The seven tables hold 1113109 code points together, and 0x110000 is 1114112, which leaves
    // 1003.
    size_t unclassified = 0;
    for (uint32_t cp = 0; cp < 0x110000; cp++) {
        unclassified += owner[cp] == 0;
        // Runs the lookup on every code point, so the gaps between ranges and both ends of each
        // range are covered.
        ASSERT_EQ(code_point_class(cp), owner[cp]) << "U+" << std::hex << cp;
    }
    EXPECT_EQ(unclassified, 1003u) << "Nl and No without a digit value";
}

TEST(CodePointClasses, OfTexts) {
    struct Case {
        std::string text;
        int         cls;
        const char* what;
    };
    // The text is decoded before the lookup: E2 85 A0 gives 0x2000 + 0x140 + 0x20 = U+2160. Empty
    // text has no code point to look up and must return a class, not throw.
    const Case cases[] = {
        {"", CODE_POINT_UNCLASSIFIED, "empty text"},
        {"\t", CODE_POINT_WHITESPACE, "tab"},
        {"\x1f", CODE_POINT_WHITESPACE, "unit separator counts as whitespace"},
        {"\x1b", CODE_POINT_CONTROL, "escape"},
        {"\xc2\xbd", CODE_POINT_UNCLASSIFIED, "U+00BD: No without a digit value"},
        {"\xc2\xb2", CODE_POINT_DIGIT, "U+00B2: No with a digit value"},
        {"\xc2\xad", CODE_POINT_CONTROL, "U+00AD soft hyphen: Cf"},
        {"\xe0\xa1\xb0", CODE_POINT_CONTROL, "U+0870: unassigned in Unicode 13.0.0"},
        {"\xe2\x85\xa0", CODE_POINT_UNCLASSIFIED, "U+2160: Nl"},
        {"\xe3\x80\x87", CODE_POINT_UNCLASSIFIED, "U+3007: Nl"},
        {"\xc3\xa9xyz", CODE_POINT_LETTER, "only the first code point counts"},
        {"\xcc\x81", CODE_POINT_ACCENT_MARK, "U+0301 combining acute"},
        {"\xe2\x82\xac", CODE_POINT_SYMBOL, "U+20AC euro"},
        {"\xe3\x80\x80", CODE_POINT_WHITESPACE, "U+3000 ideographic space"},
        {"\xf7\xbf\xbf\xbf", CODE_POINT_UNCLASSIFIED, "above U+10FFFF: in no table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(code_point_class(c.text), c.cls);
    }
    // Text that cannot be decoded throws and is not reported as unclassified: a sequence cut by
    // the end, then a byte that is no lead.
    EXPECT_THROW(code_point_class(std::string("\xc3")), std::invalid_argument);
    EXPECT_THROW(code_point_class(std::string("\xfe")), std::invalid_argument);
}

TEST(CodePointClasses, Ascii) {
    // The classes of the bytes below 0x80, by range.
    auto expected = [](int b) {
        // The tested ranges do not overlap, so their order is free; only the final return depends
        // on coming last.
        if ((b >= 0x41 && b <= 0x5A) || (b >= 0x61 && b <= 0x7A)) return (int)CODE_POINT_LETTER;
        if (b >= 0x30 && b <= 0x39) return (int)CODE_POINT_DIGIT;
        if ((b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x20)) return (int)CODE_POINT_WHITESPACE;
        if (b == 0x24 || b == 0x2B || (b >= 0x3C && b <= 0x3E) || b == 0x5E || b == 0x60 ||
            b == 0x7C || b == 0x7E) {
            return (int)CODE_POINT_SYMBOL;
        }
        if (b <= 0x08 || (b >= 0x0E && b <= 0x1B) || b == 0x7F) return (int)CODE_POINT_CONTROL;
        // Takes the 23 values left over, such as 0x21..0x23 and 0x5F.
        return (int)CODE_POINT_PUNCTUATION;
    };
    for (int b = 0; b < 0x80; b++) {
        // The count constructor makes a one-byte string even for b = 0, which must be classed as
        // control and not treated as empty text.
        EXPECT_EQ(code_point_class(std::string(1, (char)b)), expected(b)) << b;
    }
}

} // namespace
