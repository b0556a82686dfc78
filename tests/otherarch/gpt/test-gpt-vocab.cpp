// The GPT-family tokenizer: the word splitter (a table, and against the
// expression it stands for on random texts), the special-token cut, the
// greedy longest match and its unknown-byte messages, the GPT-2 vocabulary's
// reference ids, and the string helpers.
#include "otherarch/gpt/gpt-vocab.h"
#include "otherarch/gpt/json.h"
#include "llama/names.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

namespace {

using Words = std::vector<std::string>;
using Ids   = std::vector<gpt_vocab::id>;

Words split(const std::string& text) {
    Words words;
    gpt_split_words(text, words);
    return words;
}

// The words as the fixed expression finds them, one search after another.
Words split_by_expression(std::string text) {
    static const std::regex re(
        R"('s|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\s[:alpha:][:digit:]]+|\s+(?!\S)|\s+)");
    Words       words;
    std::smatch m;
    while (std::regex_search(text, m, re)) {
        words.push_back(m.str());
        text = m.suffix();
    }
    return words;
}

gpt_vocab vocab_of(const std::vector<std::pair<std::string, gpt_vocab::id>>& entries) {
    gpt_vocab v;
    for (const auto& e : entries) {
        v.token_to_id[e.first]  = e.second;
        v.id_to_token[e.second] = e.first;
    }
    return v;
}

TEST(GptSplitWords, Table) {
    struct Row {
        std::string text;
        Words       words;
    };
    const Row rows[] = {
        {"", {}},                                     // nothing, not one empty word
        {"Hello world", {"Hello", " world"}},         // one leading space joins the word
        {"don't", {"don", "'t"}},                     // a contraction is a word of its own
        {"we'll've 's", {"we", "'ll", "'ve", " '", "s"}}, // after a space the apostrophe is "other"
        {"a  b", {"a", " ", " b"}},                   // a run before a word keeps its last space back
        {"x 1.5", {"x", " 1", ".", "5"}},             // letters, digits and others never share a word
        {"a \t\nb", {"a", " \t", "\n", "b"}},         // only a space joins the word after a run
        {"end   ", {"end", "   "}},                   // a run at the end is one word
        {"a\tb", {"a", "\t", "b"}},                   // a lone tab before a word stands alone
        {"caf\xc3\xa9!", {"caf", "\xc3\xa9!"}},       // bytes above 0x7F are "other" (POSIX locale)
        {std::string("a\0b", 3), {"a", std::string(1, '\0'), "b"}}, // NUL is an "other" byte
    };
    for (const Row& r : rows) {
        EXPECT_EQ(split(r.text), r.words) << '"' << r.text << '"';
        EXPECT_EQ(split_by_expression(r.text), r.words) << "the row itself is wrong: \"" << r.text << '"';
    }

    Words words = {"kept"};
    gpt_split_words("new", words);
    EXPECT_EQ(words, (Words{"kept", "new"})) << "the list is appended to, not cleared";
}

// The expression engine recurses once per byte of a run; the splitter must
// not, or a long run of spaces overflows the stack.
TEST(GptSplitWords, LongRunsNeedNoStack) {
    const std::string spaces(1000000, ' ');
    EXPECT_EQ(split(spaces + "x"), (Words{spaces.substr(1), " x"}));
    const std::string letters(1000000, 'q');
    EXPECT_EQ(split(" " + letters), (Words{" " + letters}));
}

TEST(GptSplitWords, AgreesWithTheExpressionOnRandomTexts) {
    // Bytes of every class and every piece the alternatives look at.
    const std::string alphabet = std::string("aZsStrevmld09 \t\n\v'.!-") + "\x80\xc3\xff" + std::string(1, '\0');
    hostlm_test::Rng rng(20261227);
    SCOPED_TRACE(rng.seed_text());
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int   n = rng.uniform_int(0, 10);
        for (int i = 0; i < n; ++i) text += alphabet[(size_t)rng.uniform_int(0, (int)alphabet.size() - 1)];
        ASSERT_EQ(split(text), split_by_expression(text)) << hostlm_test::hex((const uint8_t*)text.data(), text.size());
    }
}

// a, ab, abc and c; the greedy match and the special-token cut over them.
class GptTokenize : public ::testing::Test {
protected:
    gpt_vocab vocab = vocab_of({{"a", 1}, {"ab", 2}, {"abc", 3}, {"c", 4}, {"hi", 5}, {" ", 6}, {"<|user|>", 7}});

    // The ids of text, with what it printed on stderr.
    Ids tokenize(const std::string& text, std::string* messages = nullptr) {
        testing::internal::CaptureStderr();
        Ids ids               = gpt_tokenize(vocab, text);
        const std::string err = testing::internal::GetCapturedStderr();
        if (messages != nullptr) *messages = err;
        return ids;
    }
};

TEST_F(GptTokenize, LongestEntryFirst) {
    struct Row {
        std::string text;
        Ids         ids;
    };
    const Row rows[] = {
        {"", {}},            // no words, no ids
        {"abcab", {3, 2}},   // the longest entry at each byte, no look-ahead
        {"aab", {1, 2}},     // a shorter entry when the longer one does not fit
        {"hi <|user|>", {5, 6}}, // without the special cut only " " of " <|" is known
    };
    for (const Row& r : rows) EXPECT_EQ(tokenize(r.text), r.ids) << r.text;
}

TEST_F(GptTokenize, SpecialTokensAreCutFirst) {
    vocab.add_special_token("<|user|>");
    EXPECT_EQ(tokenize("hi <|user|>"), (Ids{5, 6, 7})) << "the prefix's words, then the special word";
    EXPECT_EQ(tokenize("<|user|>abc<|user|>"), (Ids{7, 3, 7}));

    gpt_vocab two = vocab;
    two.special_tokens.clear();
    two.add_special_token("ab");
    two.add_special_token("abc");
    EXPECT_EQ(gpt_tokenize(two, "abc"), (Ids{2, 4})) << "at one position the first added wins, not the longest";
    EXPECT_EQ(gpt_tokenize(two, "cabc"), (Ids{4, 2, 4})) << "the leftmost occurrence wins";

    gpt_vocab unknown = vocab;
    unknown.add_special_token("ca");
    EXPECT_EQ(gpt_tokenize(unknown, "abca"), (Ids{2, 4, 1})) << "a special word not in the vocabulary is matched greedily";

    gpt_vocab empty = vocab;
    empty.add_special_token("");
    EXPECT_EQ(gpt_tokenize(empty, "abc"), (Ids{3})) << "an empty special token matches nothing";
}

TEST_F(GptTokenize, UnknownBytesAreReportedAndSkipped) {
    std::string messages;
    EXPECT_EQ(tokenize("axa", &messages), (Ids{1, 1})) << "matching goes on after the unknown byte";
    EXPECT_EQ(messages, "gpt_tokenize: unknown token 'x'\n");

    EXPECT_EQ(tokenize("xyz", &messages), (Ids{}));
    EXPECT_EQ(messages,
              "gpt_tokenize: unknown token 'x'\ngpt_tokenize: unknown token 'y'\ngpt_tokenize: unknown token 'z'\n");

    EXPECT_EQ(tokenize("", &messages), (Ids{}));
    EXPECT_EQ(messages, "");
}

// Each byte costs as many look-ups as the longest entry is long, so a long
// word is no square of its length.
TEST_F(GptTokenize, LongWordsStopAtTheLongestEntry) {
    vocab.token_to_id["!"] = 8;
    const Ids ids          = tokenize(std::string(300000, '!'));
    EXPECT_EQ(ids, Ids(300000, 8));
}

// The GPT-2 vocabulary with its byte-to-character mapping undone: the
// reader leaves escapes other than space and line feed as written.
gpt_vocab gpt2_vocab() {
    std::map<std::string, uint8_t> byte_of;
    for (int b = 0; b < 256; ++b) byte_of[special[(size_t)b]] = (uint8_t)b;
    gpt_vocab v;
    for (const auto& entry : json_parse(HOSTLM_SOURCE_DIR "/tests/data/vocab/gpt2/encoder.json")) {
        const std::string& key = entry.first;
        std::string        text;
        for (size_t i = 0; i < key.size();) {
            if (key.compare(i, 2, "\\u") == 0 && i + 6 <= key.size()) {
                const wchar_t c = (wchar_t)std::stoul(key.substr(i + 2, 4), nullptr, 16);
                text += (char)byte_of.at(convert_to_utf8(std::wstring(1, c)));
                i += 6;
            } else if (key.compare(i, 2, "\\\\") == 0) {
                text += '\\';
                i += 2;
            } else {
                text += key[i++];
            }
        }
        v.token_to_id[text]         = entry.second;
        v.id_to_token[entry.second] = text;
    }
    return v;
}

TEST(GptTokenizeGpt2, ReferenceIds) {
    const gpt_vocab v = gpt2_vocab();
    ASSERT_EQ(v.token_to_id.size(), 50257u) << "the mapping undone, every text still names one id";
    EXPECT_EQ(gpt_tokenize(v, "Hello world"), (Ids{15496, 995}));
    EXPECT_EQ(gpt_tokenize(v, " Hello  world! 123"), (Ids{18435, 220, 995, 0, 17031}));
}

TEST(Utreplace, Table) {
    struct Row {
        std::string text, search, replacement, result;
    };
    const Row rows[] = {
        {"aaa", "a", "aa", "aaaaaa"},        // inserted text is not searched again
        {"\\u0120x", "\\u0120", " ", " x"},  // the reader's escape for a space
        {"a\ab\a", "\a", "", "ab"},          // removal, as the debug dumps use it
        {"one\ntwo\n", "\n", "\\n", "one\\ntwo\\n"}, // line ends written out
        {"abc", "x", "y", "abc"},            // no occurrence, no change
        {"abc", "", "y", "abc"},             // an empty search text changes nothing (and ends)
    };
    for (const Row& r : rows) {
        std::string text = r.text;
        utreplace(text, r.search, r.replacement);
        EXPECT_EQ(text, r.result) << r.text << " / " << r.search;
    }
}

TEST(Utf8Conversion, RoundTripsAndErrors) {
    const std::wstring wide = {L'h', (wchar_t)0xE9, (wchar_t)0x20AC, (wchar_t)0x10FFFF};
    const std::string  utf8 = "h\xc3\xa9\xe2\x82\xac\xf4\x8f\xbf\xbf";
    EXPECT_EQ(convert_to_utf8(wide), utf8);
    EXPECT_EQ(convert_to_wstring(utf8), wide);

    EXPECT_EQ(convert_to_wstring("\xff"), L"") << "invalid UTF-8 gives an empty string";
    EXPECT_EQ(convert_to_wstring("ok\xe2\x82"), L"") << "so does a truncated sequence";
    EXPECT_EQ(convert_to_wstring("\xf4\x90\x80\x80"), L"") << "and a code point above U+10FFFF";
    EXPECT_EQ(hostlm_test::exception_text([] { convert_to_utf8(std::wstring(1, (wchar_t)0x110000)); }),
              "wstring_convert::to_bytes");
    EXPECT_THROW(convert_to_utf8(std::wstring(1, (wchar_t)0x110000)), std::range_error);
}

} // namespace
