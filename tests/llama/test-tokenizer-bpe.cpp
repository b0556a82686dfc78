// The BPE tokenizer: the class-based pre-split, merge order by rank, the
// byte lookup of unknown pieces and its error, invalid UTF-8 as byte
// characters, the GPT-2 reference ids; and
// the older tokenizer's pre-split, checked against the standard expression
// engine on random texts (it runs without the switch).
#include "llama-fixture.h"
#include "unicode.h"
#include "vocab-fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

// The reference engine only: GCC misjudges its internals under the sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

namespace {

using vocab_test::add_token;
using vocab_test::load_vocab;
using vocab_test::LoadedVocab;
using vocab_test::texts;
using vocab_test::tokenize;
using vocab_test::VocabSpec;

// Each byte becomes one character, which may take two bytes in UTF-8, so the result can be longer
// than the input: "a b" is 3 bytes and becomes "a", C4 A0, "b", which is 4.
std::string encode(const std::string& raw) {
    std::string out;
    for (unsigned char b : raw) {
        out += byte_to_bpe_text(b);
    }
    return out;
}

// The rows hold raw words, which are encoded before comparing because bpe_split_words returns its
// words already byte-encoded. In each row the words joined together give the text back: the split
// moves boundaries but drops nothing.
TEST(BpeSplitWords, Table) {
    struct Case {
        std::string              text;
        std::vector<std::string> words; // raw, before byte encoding
        const char*              what;
    };
    // The classes are those of whole characters, not bytes, so "café" stays one word here, while
    // the older split further down cuts it before the é. A literal is broken in two where a hex
    // escape is followed by a letter such as b or c, which the escape would otherwise take as
    // another digit.
    const Case cases[] = {
        {"a", {"a"}, "one character, one word"},
        {"a b", {"a", " b"}, "the space goes with the next word"},
        {"don't", {"don", "'t"}, "contraction 't"},
        {"we're", {"we", "'re"}, "contraction 're"},
        {"'s", {"'s"}, "a contraction as the whole text"},
        {"a  b", {"a", " ", " b"}, "two spaces: one alone, one with the word"},
        {"x   y", {"x", "  ", " y"}, "a run of spaces leaves its last to the letters"},
        {"x   1", {"x", "  ", " 1"}, "and to digits"},
        {"x   !", {"x", "   !"}, "but not to others"},
        {"x!", {"x!"}, "the last character joins the word being collected"},
        {"x!yz", {"x", "!yz"}, "the character ending a word starts the next with flags off"},
        {"a!!b", {"a", "!!b"}, "likewise with two others"},
        {"!! a", {"!!", " a"}, "whitespace ends a run of others"},
        {"!! ab", {"!!", " ab"}, "and the space goes with the letters after it"},
        {"12abc", {"12", "abc"}, "digits then letters"},
        {" 12", {" 12"}, "a leading space with digits"},
        {"Hello  world! 123", {"Hello", " ", " world", "!", " 123"}, "a sentence"},
        {"caf\xc3\xa9 na\xc3\xafve", {"caf\xc3\xa9", " na\xc3\xafve"}, "non-ASCII letters by class"},
        {"a\n\nb", {"a", "\n", "\nb"}, "newlines are whitespace"},
        {"x\xd9\xa3\xd9\xa4 y", {"x", "\xd9\xa3\xd9\xa4", " y"}, "Arabic-Indic digits are digits"},
        {"x\xd9\xa3\xd9\xa4y", {"x", "\xd9\xa3\xd9\xa4y"}, "the last character joins any word"},
        {"\x80" "bc", {"\x80", "bc"}, "a byte that starts no sequence is a character of no class"},
        {"ab\xe2\x82" "cd", {"ab", "\xe2\x82", "cd"}, "so is each byte of a sequence cut short"},
        {"a\xc3", {"a\xc3"}, "a truncated sequence at the end joins the word too"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": \"" + c.text + "\"");
        std::vector<std::string> expected;
        for (const std::string& w : c.words) {
            expected.push_back(encode(w));
        }
        EXPECT_EQ(bpe_split_words(c.text), expected);
    }
    EXPECT_EQ(bpe_split_words("a b")[1], "\xc4\xa0" "b") << "the encoded space is U+0120";
    EXPECT_TRUE(bpe_split_words("").empty());
}

// Byte texts for every byte, a few pieces and merges; ranks in file order.
VocabSpec bpe_spec() {
    // Ids 0 to 255 are the byte texts, in byte order, and the six pieces below take 256 to 261.
    // Literal ids further down rely on this order.
    VocabSpec spec;
    spec.model = "gpt2";
    for (int b = 0; b < 256; b++) {
        add_token(spec, byte_to_bpe_text((uint8_t)b));
    }
    // "\xc3\x84\xc4\xac" is the text U+010A byte-encoded: the newline token.
    for (const char* piece : {"aa", "bc", "ab", "\xc4\xa0" "b", "\xc3\x84\xc4\xac", "<|endoftext|>"}) {
        add_token(spec, piece);
    }
    // This marks the token added last, so the end-of-text piece must stay at the end of the list
    // and nothing may be added before this line.
    spec.types.back() = TOKEN_TYPE_CONTROL;
    spec.has_merges = true;
    // An entry's position is its rank, and a space separates its two halves. A space inside a half
    // is therefore spelled U+0120. Inserting an entry shifts the ranks after it, and the checks of
    // rank 3 below with them.
    spec.merges = {
        "a a",              // rank 0
        "b c",              // rank 1: outranks "a b"
        "a b",              // rank 2
        "\xc4\xa0 b",       // rank 3: " b"
        "c d",              // rank 4: its piece "cd" is not a token
        "\xc4\xa0 d",       // rank 5: " d" is not a token either
        "\xc3\x84 \xc4\xac", // rank 6: the newline token
    };
    // Both keys point at the end-of-text piece: 256 byte tokens plus five earlier pieces make its
    // id 261. Another piece in front of it changes this number and the expected ids in the test
    // below.
    spec.u32_keys = {{"tokenizer.ggml.bos_token_id", 261}, {"tokenizer.ggml.eos_token_id", 261}};
    return spec;
}

TEST(BpeTokenizer, MergesAndLookups) {
    const LoadedVocab loaded = load_vocab(bpe_spec());
    ASSERT_EQ(loaded.error, "");
    const llama_vocab& vocab = loaded.vocab();
    auto id = [&](const std::string& text) { return vocab.token_to_id.at(text); };

    struct Case {
        std::string              text;
        std::vector<std::string> pieces;
        const char*              what;
    };
    // In "abc" the pairs are "a b" with rank 2 and "b c" with rank 1, so "bc" forms first, and no
    // rule joins "a" to it. In "aaa" both pairs have rank 0; the left one merges, and "aa" with
    // "a" has no rule. In "cd" rank 4 does merge the letters, but the result has no id, so the two
    // byte texts are looked up instead.
    const Case cases[] = {
        {"aaa", {"aa", "a"}, "equal ranks: the leftmost pair merges first"},
        {"abc", {"a", "bc"}, "the lower rank merges before the leftmost pair"},
        {"ab", {"ab"}, "a merged piece that is a token"},
        {"a b", {"a", "\xc4\xa0" "b"}, "the space merges through its U+0120 text"},
        {"cd", {"c", "d"}, "a piece that is not a token goes out byte by byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<llama_token> expected;
        for (const std::string& p : c.pieces) {
            expected.push_back(id(p));
        }
        const std::vector<llama_token> got = tokenize(*loaded.model, c.text, false, false);
        EXPECT_EQ(got, expected) << texts(vocab, got);
    }

    // A special text with special parsing on; BOS is the end-of-text token.
    EXPECT_EQ(tokenize(*loaded.model, "ab<|endoftext|>", true, true),
              (std::vector<llama_token>{261, id("ab"), 261}));
    // The newline token is the text U+010A tokenized, not the byte 0x0A's text.
    EXPECT_EQ(vocab.nl_id, id("\xc3\x84\xc4\xac"));
    // U+010A is the bytes C4 8A in UTF-8, the text of token 10. Encoding those two bytes once more
    // gives U+00C4 and U+012C, which rank 6 joins into token 260. The two ids are easily confused.
    EXPECT_NE(vocab.nl_id, id("\xc4\x8a"));
    // The rank lookup takes a raw space as well as its U+0120 form and finds the same entry. The
    // order of the halves matters: "a b" has rank 2, while "b a" has none and gives -1.
    EXPECT_EQ(vocab.find_bpe_rank(" ", "b"), 3);
    EXPECT_EQ(vocab.find_bpe_rank("\xc4\xa0", "b"), 3);
    EXPECT_EQ(vocab.find_bpe_rank("b", "a"), -1);
}

// Rank 5 merges U+0120 and "d" into a piece without an id. The fallback then looks at single
// bytes, and C4 and A0 alone are no tokens, unlike the letters of "cd" above. The call returns 0
// although BOS was requested, so a failed text leaves no partial result.
TEST(BpeTokenizer, ErrorsAreLoggedAndGiveNothing) {
    const LoadedVocab loaded = load_vocab(bpe_spec());
    ASSERT_EQ(loaded.error, "");
    // An encoded piece whose bytes are no tokens.
    const std::string      text = " d";
    llama_test::LogCapture log;
    llama_token            out[8];
    EXPECT_EQ(llama_tokenize(loaded.model.get(), text.data(), (int)text.size(), out, 8, true, false),
              0);
    EXPECT_NE(log.all().find("ERROR: byte not found in vocab"), std::string::npos) << log.all();
}

// Bytes that are not valid UTF-8 are characters of their own, encoded
// like any other byte: the text around them keeps its tokens.
TEST(BpeTokenizer, InvalidUtf8GoesOutAsByteCharacters) {
    // No ids are written down for the bad bytes. The checks are that the token texts joined equal
    // the whole text byte-encoded, and that the tokens of "Hello" and " world" stand unchanged at
    // the two ends.
    const llama_model& model = vocab_test::gpt2_model();
    const std::vector<llama_token> hello = tokenize(model, "Hello", false, false);
    const std::vector<llama_token> world = tokenize(model, " world", false, false);
    struct Case {
        const char* bad;
        const char* what;
    };
    const Case cases[] = {
        {"\x80", "a stray continuation byte"},
        {"\xff", "a lead byte F8-FF"},
        {"\xe2\x82", "a sequence cut short"},
        {"\xc3(", "a lead byte without its continuation"},
        {"\xf7\xbf\xbf\xbf", "a sequence beyond U+10FFFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string              text = std::string("Hello") + c.bad + " world";
        const std::vector<llama_token> got  = tokenize(model, text, false, false);
        std::string                    joined;
        for (llama_token id : got) joined += model.vocab.id_to_token.at((size_t)id).text;
        // A byte that was dropped, doubled or replaced by a substitute character would make the
        // two strings differ.
        EXPECT_EQ(joined, encode(text)) << texts(model.vocab, got);
        // The size is asserted first because the three-iterator std::equal below reads as many
        // elements from got as the other range has, and would run past the end of a shorter
        // result.
        ASSERT_GE(got.size(), hello.size() + world.size());
        EXPECT_TRUE(std::equal(hello.begin(), hello.end(), got.begin())) << texts(model.vocab, got);
        // Walking both vectors backwards compares the tail of got with " world", however many
        // tokens the bad bytes took.
        EXPECT_TRUE(std::equal(world.rbegin(), world.rend(), got.rbegin())) << texts(model.vocab, got);
    }
}

TEST(BpeReference, Gpt2) {
    const llama_model& model = vocab_test::gpt2_model();
    // The size is 256 byte tokens plus 50000 merges plus the end-of-text token, which has the last
    // id, 50256.
    ASSERT_EQ(model.vocab.n_vocab(), 50257u);
    EXPECT_EQ(model.vocab.type, VOCAB_TYPE_BPE);
    EXPECT_EQ(model.vocab.merge_ranks.size(), 50000u);
    struct Case {
        const char*              text;
        std::vector<llama_token> ids;
    };
    // In the second row 220 is a lone space: of the two spaces before "world" the first is a word
    // of its own and the second belongs to 995, the same id as in the first row.
    const Case cases[] = {
        {"Hello world", {15496, 995}},
        {" Hello  world! 123", {18435, 220, 995, 0, 17031}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<llama_token> got = tokenize(model, c.text, false, false);
        EXPECT_EQ(got, c.ids) << texts(model.vocab, got);
    }
    // The first token of U+010A tokenized: of its bytes C4 8A byte-encoded,
    // the first, not the byte 0x0A's text U+010A (198).
    EXPECT_EQ(model.vocab.id_to_token.at((size_t)model.vocab.nl_id).text, "\xc3\x84");
    EXPECT_EQ(model.vocab.id_to_token.at(198).text, "\xc4\x8a");
    EXPECT_EQ(model.vocab.bos_id, 50256);
}

// ---------------------------------------------------------------------------
// The older tokenizer's pre-split

std::vector<std::string> regex_split(const std::string& text) {
    // The iterator collects the matches from left to right, each search starting where the last
    // match ended. The expression works on single chars, so a multi-byte character is seen as
    // separate bytes. An empty text has no match and gives no words.
    const std::regex         re(bpe_gpt2_old_pattern);
    std::vector<std::string> words;
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
        words.push_back(it->str());
    }
    return words;
}

TEST(BpeOldPreSplit, Table) {
    // The length pins the expression, so an edit that adds or loses a character shows here before
    // the comparisons are read.
    EXPECT_EQ(std::string(bpe_gpt2_old_pattern).size(), 94u);
    struct Case {
        std::string              text;
        std::vector<std::string> words;
        const char*              what;
    };
    // Only a space can lead a word. In "1\t\tb" the look-ahead makes the first tab stop short of
    // the second, and the second, being followed by a letter, is then taken by itself.
    const Case cases[] = {
        {"a b", {"a", " b"}, "the raw space stays with the next word"},
        {"'sup", {"'s", "up"}, "contractions are taken first"},
        {"a  b", {"a", " ", " b"}, "the look-ahead leaves the last space to the word"},
        {"caf\xc3\xa9", {"caf", "\xc3\xa9"}, "a non-ASCII letter is not alpha"},
        {"x  ", {"x", "  "}, "spaces at the end stay together"},
        {"1\t\tb", {"1", "\t", "\t", "b"}, "a tab before a word is a word of its own"},
        {"it's 12!?", {"it", "'s", " 12", "!?"}, "a sentence"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The row is checked against the hand-written split and against the expression, so a
        // failure tells whether the code or the row is wrong.
        EXPECT_EQ(llm_tokenizer_bpe_old::bpe_gpt2_preprocess_old(c.text), c.words);
        EXPECT_EQ(regex_split(c.text), c.words) << "the table itself agrees with the expression";
    }
}

TEST(BpeOldPreSplit, MatchesTheExpressionOnRandomTexts) {
    hostlm_test::Rng rng(20240611);
    // The seed goes into the failure message, so that a failing run can be repeated.
    SCOPED_TRACE(rng.seed_text());
    // The letters are those of the contractions, so that texts like 're and 'll turn up by chance.
    // The space is listed twice to be drawn twice as often, which makes runs of spaces likelier.
    // The two bytes of é are separate entries, so both the whole character and its stray halves
    // occur.
    const std::string alphabet[] = {"a", "Z", "s", "t", "r", "e", "v", "l", "m", "d", "'", " ",
                                    " ", "\t", "\n", "\r", "\v", "\f", "1", "9", "!", "_",
                                    "\xc3", "\xa9", "\x00", "\x7f"};
    const int n_letters = (int)(sizeof(alphabet) / sizeof(alphabet[0]));
    for (int round = 0; round < 2000; round++) {
        std::string text;
        // Both bounds are included, so some texts are empty. Each piece adds one byte, which keeps
        // a text within 24 bytes and the recursion of the standard engine shallow.
        const int   len = rng.uniform_int(0, 24);
        for (int i = 0; i < len; i++) {
            const std::string& piece = alphabet[rng.uniform_int(0, n_letters - 1)];
            // The entry "\x00" converts to an empty string because the conversion stops at the
            // zero byte. An empty piece therefore stands for one zero byte.
            text += piece.empty() ? std::string(1, '\0') : piece;
        }
        ASSERT_EQ(llm_tokenizer_bpe_old::bpe_gpt2_preprocess_old(text), regex_split(text))
            << "text of " << text.size() << " bytes, round " << round;
    }
}

TEST(BpeOldPreSplit, LongWordNeedsNoDeepStack) {
    // The standard engine recurses per character and overflows here.
    const size_t                   n    = (size_t)1 << 20;
    const std::string              text = " " + std::string(n, 'a') + std::string(n, ' ') + "b";
    const std::vector<std::string> words = llm_tokenizer_bpe_old::bpe_gpt2_preprocess_old(text);
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0].size(), n + 1);
    EXPECT_EQ(words[1].size(), n - 1);
    EXPECT_EQ(words[2], " b");
}

} // namespace
