// The tokenizer entry and the SentencePiece-style tokenizer: reference ids of
// the real LLaMA-2 and tiny-model vocabularies, BOS, the word marker, the
// special-text partition, merge order, byte fallback and the output contract.
#include "llama-fixture.h"
#include "vocab-fixture.h"

#include <gtest/gtest.h>

namespace {

using vocab_test::add_spm_byte_tokens;
using vocab_test::add_token;
using vocab_test::load_vocab;
using vocab_test::LoadedVocab;
using vocab_test::texts;
using vocab_test::tokenize;
using vocab_test::VocabSpec;

const char* const k_marker = "\xe2\x96\x81"; // U+2581

// Puts the word marker in front of a text, which is how a piece that starts a word is stored.
std::string m(const std::string& text) {
    return k_marker + text;
}

// Control tokens 0..2, the byte tokens 3..258, then pieces with scores.
// Scores rank merges: a higher score merges first.
VocabSpec spm_spec() {
    VocabSpec spec;
    add_token(spec, "<unk>", 0.0f, TOKEN_TYPE_UNKNOWN);
    add_token(spec, "<s>", 0.0f, TOKEN_TYPE_CONTROL);
    add_token(spec, "</s>", 0.0f, TOKEN_TYPE_CONTROL);
    add_spm_byte_tokens(spec);
    // "hi" alone is deliberately not a piece. The marker and "h" must merge first, at -5, before
    // "i" can join them at -2, so removing the low-scored step would break the whole word. Without
    // a marker in front, "hi" stays two tokens, which the special-text rows below depend on.
    const std::pair<std::string, float> pieces[] = {
        {k_marker, -1.0f}, {"a", -1.0f},  {"b", -1.0f},  {"c", -1.0f},
        {"h", -1.0f},      {"i", -1.0f},  {"x", -1.0f},  {"!", -1.0f},
        {m("h"), -5.0f},   {m("hi"), -2.0f},
        // "ab" and "bc" score the same: in "abc" the leftmost pair wins.
        {"ab", -3.0f},     {"bc", -3.0f},
        // "xa" outranks "ab": in "xab" it merges first and "ab" is dropped.
        {"xa", -2.5f},
        // In "yzq", "zq" merges first; the queued "yz" is outdated (z grew).
        {"y", -1.0f}, {"z", -1.0f}, {"q", -1.0f}, {"yz", -3.0f}, {"zq", -1.5f},
        {"\xc3\xa9", -1.0f}, // é
    };
    // The pieces get ids from 259 on, in list order, after the 3 special and 256 byte tokens.
    for (const auto& p : pieces) {
        add_token(spec, p.first, p.second);
    }
    return spec;
}

// The vocabulary is loaded once, before the first test of the suite, and shared by its tests,
// which only read it. The accessors dereference loaded_, so they are valid only between the set-up
// and the tear-down of the suite.
class SpmTokenizer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        loaded_ = new LoadedVocab(load_vocab(spm_spec()));
        ASSERT_EQ(loaded_->error, "");
    }
    static void TearDownTestSuite() {
        delete loaded_;
        loaded_ = nullptr;
    }

    static const llama_model& model() { return *loaded_->model; }
    static const llama_vocab& vocab() { return loaded_->model->vocab; }
    // An unknown text throws, so a misspelled expected piece cannot pass as some other id.
    static llama_token id(const std::string& text) { return vocab().token_to_id.at(text); }

    static LoadedVocab* loaded_;
};

LoadedVocab* SpmTokenizer::loaded_ = nullptr;

TEST_F(SpmTokenizer, TableOfTexts) {
    struct Case {
        const char*              text;
        bool                     add_bos;
        bool                     special;
        std::vector<std::string> pieces;
        const char*              what;
    };
    // The marker stands alone before "a", "x" and "y" because no piece joins it to them, while
    // before "hi" it merges. In "xab" the pair "xa" scores -2.5 and "ab" -3, so "xa" forms first
    // and takes the letter that "ab" needed. In "yzq" the pair "zq" at -1.5 likewise comes before
    // "yz" at -3.
    const Case cases[] = {
        {"", false, false, {}, "empty text gives nothing"},
        {"", true, false, {"<s>"}, "empty text with BOS gives exactly BOS"},
        {"hi", true, false, {"<s>", m("hi")}, "BOS first, then the leading marker joins the word"},
        {"hi hi", false, false, {m("hi"), m("hi")}, "every word gets a marker, the first included"},
        {"hi", false, true, {m("hi")}, "special on: the start of the text still gets the marker"},
        {"abc", false, false, {k_marker, "ab", "c"}, "equal scores: leftmost pair merges first"},
        {"xab", false, false, {k_marker, "xa", "b"}, "higher score merges before a lower one"},
        {"\xc3\xa9", false, false, {k_marker, "\xc3\xa9"}, "a two-byte character that is a token"},
        {"\xe2\x82\xac", false, false, {k_marker, "<0xE2>", "<0x82>", "<0xAC>"},
         "an uncovered 3-byte character becomes three byte tokens"},
        {"a\nb", false, false, {k_marker, "a", "<0x0A>", "b"}, "newline through its byte token"},
        {"yzq", false, false, {k_marker, "y", "zq"}, "a candidate whose right symbol grew is dropped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<llama_token> expected;
        for (const std::string& p : c.pieces) {
            expected.push_back(id(p));
        }
        const std::vector<llama_token> got = tokenize(model(), c.text, c.add_bos, c.special);
        EXPECT_EQ(got, expected) << texts(vocab(), got);
    }
}

TEST_F(SpmTokenizer, ZeroBytesAreText) {
    // The length is given because a string built from the literal alone would end at the zero
    // byte. The tokenizer too must go by the length it is passed.
    const std::string text("a\0b", 3);
    const std::vector<llama_token> expected = {id(k_marker), id("a"), id("<0x00>"), id("b")};
    EXPECT_EQ(tokenize(model(), text, false, false), expected);
}

TEST_F(SpmTokenizer, SpecialTextsBecomeTheirIds) {
    // "<s>" and "</s>" cannot be put together from two tokens: they are in
    // the special-token cache.
    ASSERT_EQ(vocab().special_token_cache.count("<s>"), 1u);
    const llama_token bos = id("<s>");
    const llama_token eos = id("</s>");
    struct Case {
        std::string              text;
        std::vector<llama_token> expected;
        const char*              what;
    };
    // BOS is not requested in these rows, so each bos expected comes from the text itself. The
    // marker is added only when the text starts with a raw fragment: "hi" after a special token
    // stays "h" and "i", since only the marked form is a piece.
    const Case cases[] = {
        {"<s>", {bos}, "exactly a special text"},
        {"<s>hi", {bos, id("h"), id("i")}, "at the start: token, then raw text (no marker added)"},
        {"hi<s>hi", {id(m("hi")), bos, id("h"), id("i")}, "in the middle: the marker only at the start"},
        {"hi</s>", {id(m("hi")), eos}, "at the end"},
        {"<s><s>", {bos, bos}, "twice in a row: no raw fragment between"},
        {"</s><s>x", {eos, bos, id("x")}, "two different special texts"},
        {"<s", {id(k_marker), id("<0x3C>"), id("<0x73>")}, "a cut special text is raw text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<llama_token> got = tokenize(model(), c.text, false, true);
        EXPECT_EQ(got, c.expected) << texts(vocab(), got);
    }
    // Without special parsing the same text is tokenized as text.
    const std::vector<llama_token> raw = tokenize(model(), "<s>", false, false);
    // The vocabulary has no pieces for "<", "s" and ">", so each goes out as the token of its
    // byte: 0x3C, 0x73 and 0x3E.
    EXPECT_EQ(raw, (std::vector<llama_token>{id(k_marker), id("<0x3C>"), id("<0x73>"), id("<0x3E>")}))
        << texts(vocab(), raw);
}

TEST_F(SpmTokenizer, OutputArrayContract) {
    const std::string text = "hi hi";
    // The value -7 is no token id, so a slot that still holds it was not written. The array has
    // one slot more than the call is told of, to show a write past the limit.
    llama_token       out[4] = {-7, -7, -7, -7};
    // BOS + two words = 3 ids.
    EXPECT_EQ(llama_tokenize(&model(), text.data(), (int)text.size(), out, 3, true, false), 3);
    EXPECT_EQ(out[0], vocab().bos_id);
    EXPECT_EQ(out[3], -7) << "nothing written past the ids";

    llama_token small[2] = {-7, -7};
    // The negative result is minus the number of ids needed, so a caller can size its array from
    // it and call again.
    EXPECT_EQ(llama_tokenize(&model(), text.data(), (int)text.size(), small, 2, true, false), -3);
    EXPECT_EQ(small[0], -7) << "a too small array is left untouched";
    EXPECT_EQ(small[1], -7);
    // With a capacity of zero the array may be null, which makes this a way to ask for the size
    // alone.
    EXPECT_EQ(llama_tokenize(&model(), text.data(), (int)text.size(), nullptr, 0, true, false), -3);
}

// "b" is neither a piece nor covered by a byte token, so its byte 0x62 cannot be expressed. BOS
// and "a" could be, yet the call returns 0: one missing byte voids the whole result, and the log
// names the byte.
TEST(SpmTokenizerErrors, MissingByteTokenIsLoggedAndGivesNothing) {
    VocabSpec spec;
    add_token(spec, "<unk>", 0.0f, TOKEN_TYPE_UNKNOWN);
    add_token(spec, "<s>", 0.0f, TOKEN_TYPE_CONTROL);
    add_token(spec, "</s>", 0.0f, TOKEN_TYPE_CONTROL);
    add_token(spec, "<0x0A>", 0.0f, TOKEN_TYPE_BYTE); // the loader needs the newline
    add_token(spec, k_marker);
    add_token(spec, "a");
    LoadedVocab loaded = load_vocab(spec);
    ASSERT_EQ(loaded.error, "");

    llama_test::LogCapture log;
    llama_token out[8];
    EXPECT_EQ(llama_tokenize(loaded.model.get(), "ab", 2, out, 8, true, false), 0);
    EXPECT_NE(log.all().find("0x62"), std::string::npos) << log.all();
    EXPECT_EQ(log.messages.at(0).first, LLAMA_LOG_LEVEL_ERROR);
}

TEST(SpmTokenizerErrors, BosNoneAddsNothing) {
    VocabSpec spec = spm_spec();
    // The key 0xFFFFFFFF reads as -1 when taken as a signed id, which stands for no BOS token. A
    // request for BOS then adds nothing, where the same empty text gives one id with the unchanged
    // vocabulary.
    spec.u32_keys = {{"tokenizer.ggml.bos_token_id", 0xFFFFFFFFu}};
    LoadedVocab loaded = load_vocab(spec);
    ASSERT_EQ(loaded.error, "");
    EXPECT_EQ(loaded.vocab().bos_id, -1);
    EXPECT_TRUE(tokenize(*loaded.model, "", true, false).empty());
}

// ---------------------------------------------------------------------------
// Real vocabularies

TEST(SpmReference, Llama2) {
    const llama_model& model = vocab_test::llama2_model();
    ASSERT_EQ(model.vocab.n_vocab(), 32000u);
    struct Case {
        const char*              text;
        std::vector<llama_token> ids;
    };
    // 15043 and 3186 are the two words with their markers, the same in both rows. The lone marker
    // 29871 appears three times in the second row: for the extra space at the start, for the first
    // of the two spaces, and before the number, whose digits are one token each.
    const Case cases[] = {
        {"Hello world", {15043, 3186}},
        {" Hello  world! 123", {29871, 15043, 29871, 3186, 29991, 29871, 29896, 29906, 29941}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<llama_token> got = tokenize(model, c.text, false, false);
        EXPECT_EQ(got, c.ids) << texts(model.vocab, got);
    }
    EXPECT_EQ(model.vocab.nl_id, 13);
}

TEST(SpmReference, TinyModel) {
    const llama_model& model = vocab_test::tiny_model();
    ASSERT_EQ(model.vocab.n_vocab(), 512u);
    EXPECT_EQ(model.vocab.bos_id, 1);
    EXPECT_EQ(model.vocab.eos_id, 2);
    EXPECT_EQ(model.vocab.unk_id, 0);
    // The two calls differ only in the BOS request, which puts id 1 in front and leaves the ids of
    // the words as they are.
    EXPECT_EQ(tokenize(model, "You may", true, false), (std::vector<llama_token>{1, 395, 396}));
    EXPECT_EQ(tokenize(model, "You may", false, false), (std::vector<llama_token>{395, 396}));
}

} // namespace
