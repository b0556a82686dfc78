// The process-wide switch to the older tokenizer: the loader's fallback on
// an empty token or merge text, the older BPE tokenizer behind the tokenizer
// entry and the older token-to-text. The switch never turns off, so these
// tests run in an executable of their own; those that need it off at their
// start skip themselves when an earlier test of the same process turned it on.
#include "llama-fixture.h"
#include "unicode.h"
#include "vocab-fixture.h"

#include <gtest/gtest.h>

namespace {

using vocab_test::add_token;
using vocab_test::load_vocab;
using vocab_test::LoadedVocab;
using vocab_test::texts;
using vocab_test::tokenize;
using vocab_test::VocabSpec;

// A BPE vocabulary with raw (not byte-encoded) texts, as version-1 files
// have: merges name spaces by U+0120, the lookup maps them.
VocabSpec raw_bpe_spec() {
    VocabSpec spec;
    spec.model = "gpt2";
    for (const char* t : {"h", "e", "l", "o", " ", "w", "r", "d", "he", "hel", "hell", "hello",
                          " w", " wo", " wor", " worl", " world", "\xc4\x8a", "<0x21>", "\xc3\xa9",
                          "<|endoftext|>"}) {
        add_token(spec, t);
    }
    spec.types.back() = TOKEN_TYPE_CONTROL;
    spec.has_merges   = true;
    spec.merges       = {"h e", "he l", "hel l", "hell o", "\xc4\xa0 w", "\xc4\xa0w o",
                         "\xc4\xa0wo r", "\xc4\xa0wor l", "\xc4\xa0worl d"};
    spec.u32_keys     = {{"tokenizer.ggml.bos_token_id", 20}, {"tokenizer.ggml.eos_token_id", 20}};
    return spec;
}

TEST(OldTokenizerSwitch, EmptyTokenTextFallsBack) {
    if (use_old_tokenizer) {
        GTEST_SKIP() << "needs a fresh process";
    }
    VocabSpec spec = raw_bpe_spec();
    add_token(spec, "");

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const LoadedVocab loaded = load_vocab(spec);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    ASSERT_EQ(loaded.error, "");
    EXPECT_TRUE(use_old_tokenizer);
    EXPECT_EQ(out, "\nFalling Back to older tokenizer...");
    EXPECT_NE(err.find("GGML_ASSERT_CONTINUE: "), std::string::npos) << err;
    EXPECT_NE(err.find(": validcodepoints\n"), std::string::npos) << err;
    // The switch was on before the newline lookup: the raw text C4 8A is a
    // token here, while its byte-encoded form is not.
    EXPECT_EQ(loaded.vocab().nl_id, loaded.vocab().token_to_id.at("\xc4\x8a"));

    // It fires once: a second such file loads silently, and texts are no
    // longer checked for UTF-8.
    add_token(spec, "\xff\xfe");
    testing::internal::CaptureStdout();
    const LoadedVocab again = load_vocab(spec);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(again.error, "");
}

TEST(OldTokenizerSwitch, EmptyMergeTextFallsBack) {
    if (use_old_tokenizer) {
        GTEST_SKIP() << "needs a fresh process";
    }
    VocabSpec spec = raw_bpe_spec();
    spec.merges.push_back("");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const LoadedVocab loaded = load_vocab(spec);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(loaded.error, "");
    EXPECT_TRUE(use_old_tokenizer);
    EXPECT_EQ(out, "\nFalling Back to older tokenizer...");
    EXPECT_NE(err.find(": validcodepoints\n"), std::string::npos) << err;
    EXPECT_EQ(loaded.vocab().merge_ranks.at({"", ""}), 9);
}

TEST(OldTokenizerSwitch, BpeTokenizesWithTheOlderTokenizer) {
    use_old_tokenizer = true;
    const LoadedVocab loaded = load_vocab(raw_bpe_spec());
    ASSERT_EQ(loaded.error, "");
    const llama_vocab& vocab = loaded.vocab();
    auto id = [&](const std::string& t) { return vocab.token_to_id.at(t); };

    struct Case {
        std::string              text;
        std::vector<llama_token> ids;
        const char*              what;
    };
    const Case cases[] = {
        {"hello world", {id("hello"), id(" world")}, "raw words, merges through U+0120"},
        {"hello!", {id("hello"), id("<0x21>")}, "a byte without a one-byte token: <0xHH>"},
        {"w\xc3\xa9", {id("w"), id("\xc3\xa9")}, "a raw UTF-8 piece is a token"},
        {"<|endoftext|>h", {20, id("h")}, "special texts still partition (special on)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<llama_token> got = tokenize(*loaded.model, c.text, false, true);
        EXPECT_EQ(got, c.ids) << texts(vocab, got);
    }

    // A byte with neither token is reported once per occurrence and skipped.
    testing::internal::CaptureStderr();
    const std::vector<llama_token> got = tokenize(*loaded.model, "h?w?", false, false);
    const std::string              err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, (std::vector<llama_token>{id("h"), id("w")})) << texts(vocab, got);
    EXPECT_EQ(err, "ERROR: byte not found in vocab: '?'\nERROR: byte not found in vocab: '?'\n");
}

TEST(OldTokenizerSwitch, TokenToPieceGivesRawBpeTexts) {
    use_old_tokenizer = true;
    VocabSpec spec;
    spec.model      = "gpt2";
    spec.has_merges = true;
    for (int b = 0; b < 256; b++) {
        add_token(spec, byte_to_bpe_text((uint8_t)b));
    }
    add_token(spec, "\xc4\xa0the");
    const LoadedVocab loaded = load_vocab(spec);
    ASSERT_EQ(loaded.error, "");
    const llama_token the = loaded.vocab().token_to_id.at("\xc4\xa0the");
    char buf[8];
    EXPECT_EQ(llama_token_to_piece(loaded.model.get(), the, buf, 8), 5);
    EXPECT_EQ(std::string(buf, 5), "\xc4\xa0the") << "raw bytes, not decoded";
    EXPECT_EQ(llama_token_to_piece(loaded.model.get(), the, buf, 4), -5);
    EXPECT_EQ(llama_token_to_piece(loaded.model.get(), -1, buf, 8), 0);
}

} // namespace
