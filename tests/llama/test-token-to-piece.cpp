// Token to text by vocabulary and token type, the buffer contract (nothing
// written when it does not fit), malformed byte tokens and BPE texts, the
// older variant's rules, the string wrapper, and round trips on the real
// vocabularies.
#include "llama-fixture.h"
#include "unicode.h"
#include "vocab-fixture.h"

#include <gtest/gtest.h>

namespace {

using vocab_test::add_spm_byte_tokens;
using vocab_test::add_token;
using vocab_test::load_vocab;
using vocab_test::LoadedVocab;
using vocab_test::VocabSpec;

// In UTF-8 the marker is three bytes, but it comes out as one space. A stored text of marker plus
// "the" is therefore 6 bytes long and its piece is 4.
const char* const k_marker = "\xe2\x96\x81";

// A negative result is minus the number of bytes the piece needs, and zero means the token has no
// text. Rows with such results leave bytes empty, since it is compared only for a positive result.
struct Case {
    std::string text;   // token text, looked up in the vocabulary
    int         length; // buffer length offered
    int         result;
    std::string bytes;  // written when result > 0
    const char* what;
};

// Runs each case through fn with a guarded buffer of exactly length bytes.
template <typename Fn>
void run_cases(const llama_vocab& vocab, const std::vector<Case>& cases, Fn fn) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The lookup throws when the text is not in the vocabulary, so a mistyped row fails
        // instead of testing some other token.
        const llama_token token = vocab.token_to_id.at(c.text);
        hostlm_test::GuardedBuffer buf((size_t)c.length);
        // The fill gives the buffer a known content, so that the loop below can tell whether a
        // call that should write nothing has touched it.
        memset(buf.data(), 0x5A, buf.size());
        EXPECT_EQ(fn(token, (char*)buf.data(), c.length), c.result);
        EXPECT_TRUE(buf.guards_intact());
        // The comparison reads the expected count, not the returned one, so a row with a positive
        // result must offer a length of at least that many bytes.
        if (c.result > 0) {
            EXPECT_EQ(std::string((const char*)buf.data(), (size_t)c.result), c.bytes);
        } else {
            for (size_t i = 0; i < buf.size(); i++) {
                // The assertion returns from run_cases on the first changed byte, so later rows
                // are not run. The expectations above record a failure and go on.
                ASSERT_EQ(buf.data()[i], 0x5A) << "nothing written";
            }
        }
    }
}

// Ids follow the order of the calls: 0 to 2 for the first three tokens, 3 to 258 for the bytes,
// then the rest. The tests find tokens by text, so new ones can be appended without renumbering.
VocabSpec spm_spec() {
    VocabSpec spec;
    add_token(spec, "<unk>", 0.0f, TOKEN_TYPE_UNKNOWN);
    add_token(spec, "<s>", 0.0f, TOKEN_TYPE_CONTROL);
    add_token(spec, "</s>", 0.0f, TOKEN_TYPE_CONTROL);
    add_spm_byte_tokens(spec);
    add_token(spec, std::string(k_marker) + "the");
    add_token(spec, std::string(k_marker) + "abcdefghij"); // 13 bytes
    add_token(spec, "<0xZZ>", 0.0f, TOKEN_TYPE_BYTE);      // malformed byte tokens
    add_token(spec, "<0x4>", 0.0f, TOKEN_TYPE_BYTE);
    add_token(spec, "<0x41>x", 0.0f, TOKEN_TYPE_BYTE);
    add_token(spec, "<x>", 0.0f, TOKEN_TYPE_USER_DEFINED);
    return spec;
}

// The 256 byte texts come first, so the id of each equals its byte value. The tokens after them
// start at 256 and cover a normal piece, a control token, a text that cannot be decoded and a type
// without a rule of its own.
VocabSpec bpe_spec() {
    VocabSpec spec;
    spec.model      = "gpt2";
    spec.has_merges = true; // none
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int b = 0; b < 256; b++) {
        add_token(spec, byte_to_bpe_text((uint8_t)b));
    }
    add_token(spec, "\xc4\xa0the");
    add_token(spec, "<|endoftext|>", 0.0f, TOKEN_TYPE_CONTROL);
    add_token(spec, k_marker);                             // outside the byte map
    add_token(spec, "<unused>", 0.0f, TOKEN_TYPE_UNUSED);
    return spec;
}

// One token is offered exactly enough room, one byte less and none. The two short cases both give
// -4, which counts the output bytes after the marker has become a space, not the 6 bytes stored.
TEST(TokenToPiece, Spm) {
    const LoadedVocab loaded = load_vocab(spm_spec());
    ASSERT_EQ(loaded.error, "");
    const std::string the = std::string(k_marker) + "the";
    run_cases(loaded.vocab(),
              {
                  {the, 4, 4, " the", "the marker becomes a space"},
                  {the, 3, -4, "", "too small by one: minus the count"},
                  {the, 0, -4, "", "no room at all"},
                  {"<0x0A>", 1, 1, "\n", "byte token"},
                  {"<0xFF>", 1, 1, "\xff", "byte token of 0xFF"},
                  {"<0x0A>", 0, -1, "", "byte token without room"},
                  {"<unk>", 3, 3, "\xe2\x96\x85", "unknown shows U+2585"},
                  {"<unk>", 2, -3, "", "unknown without room"},
                  {"<s>", 8, 0, "", "control: no text"},
                  {"<x>", 8, 0, "", "user-defined: no text"},
                  {"<0xZZ>", 8, 0, "", "byte token with no hex digits: no byte"},
                  {"<0x4>", 8, 0, "", "byte token too short: no byte"},
                  {"<0x41>x", 8, 0, "", "byte token too long: no byte"},
              },
              [&](llama_token t, char* buf, int len) {
                  return llama_token_to_piece(loaded.model.get(), t, buf, len);
              });

    char buf[8];
    // The two ids next to the valid range, -1 and one past the last, give zero like a token
    // without text, not a negative size.
    EXPECT_EQ(llama_token_to_piece(loaded.model.get(), -1, buf, 8), 0);
    EXPECT_EQ(llama_token_to_piece(loaded.model.get(), (int)loaded.vocab().n_vocab(), buf, 8), 0);
}

// The stored text of " the" has 5 bytes, two of them for U+0120, while the decoded piece has 4.
// Sizes here count decoded bytes.
TEST(TokenToPiece, Bpe) {
    const LoadedVocab loaded = load_vocab(bpe_spec());
    ASSERT_EQ(loaded.error, "");
    run_cases(loaded.vocab(),
              {
                  {"\xc4\xa0the", 4, 4, " the", "U+0120 decodes to a space"},
                  {"\xc4\xa0the", 3, -4, "", "too small"},
                  {"\xc4\x8a", 1, 1, "\n", "U+010A decodes to a newline"},
                  {"<|endoftext|>", 16, 0, "", "control: no text"},
              },
              [&](llama_token t, char* buf, int len) {
                  return llama_token_to_piece(loaded.model.get(), t, buf, len);
              });

    // A text outside the byte map: logged, no bytes, no exception.
    {
        // The capture has to exist before the call to receive its message, and the block ends it
        // before the next check.
        llama_test::LogCapture log;
        char buf[8];
        const llama_token t = loaded.vocab().token_to_id.at(k_marker);
        EXPECT_EQ(llama_token_to_piece(loaded.model.get(), t, buf, 8), 0);
        EXPECT_EQ(log.messages.size(), 1u);
        EXPECT_EQ(log.messages.at(0).first, LLAMA_LOG_LEVEL_ERROR);
    }
    // Another type: the soft assertion, no bytes.
    testing::internal::CaptureStderr();
    char buf[8];
    // This call must stay between the start of the stderr capture and its reading below. The
    // assertion prints its message and lets the function carry on to return zero.
    EXPECT_EQ(llama_token_to_piece(loaded.model.get(), loaded.vocab().token_to_id.at("<unused>"),
                                   buf, 8),
              0);
    // Reading the text also ends the capture, which gives stderr back to the tests that follow.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("GGML_ASSERT_CONTINUE: "), std::string::npos) << err;
    EXPECT_NE(err.find(": false\n"), std::string::npos) << err;
}

// Both vocabularies are needed because the variants differ only in the BPE rows here: " the" takes
// its 5 stored bytes instead of 4, and the marker token gives its 3 bytes where the other function
// logs an error.
TEST(TokenToPiece, OlderVariant) {
    const LoadedVocab spm = load_vocab(spm_spec());
    const LoadedVocab bpe = load_vocab(bpe_spec());
    ASSERT_EQ(spm.error, "");
    ASSERT_EQ(bpe.error, "");
    // The lambdas bind the model, since run_cases hands over only the token, the buffer and its
    // length.
    auto old_spm = [&](llama_token t, char* buf, int len) {
        return llama_token_to_piece_old(spm.model.get(), t, buf, len);
    };
    auto old_bpe = [&](llama_token t, char* buf, int len) {
        return llama_token_to_piece_old(bpe.model.get(), t, buf, len);
    };
    run_cases(spm.vocab(),
              {
                  {std::string(k_marker) + "the", 4, 4, " the", "SPM: the marker still becomes a space"},
                  {"<0x0A>", 1, 1, "\n", "byte token"},
                  {"<unk>", 2, -3, "", "unknown without room"},
                  {"<s>", 8, 0, "", "control"},
                  {"<0xZZ>", 8, 0, "", "malformed byte token"},
              },
              old_spm);
    run_cases(bpe.vocab(),
              {
                  {"\xc4\xa0the", 5, 5, "\xc4\xa0the", "BPE: raw bytes, no decoding"},
                  {"\xc4\xa0the", 4, -5, "", "too small"},
                  {k_marker, 3, 3, k_marker, "any text, undecoded"},
                  {"<|endoftext|>", 16, 0, "", "control"},
                  {"<unused>", 16, 0, "", "other types: nothing, no assertion"},
              },
              old_bpe);
    char buf[8];
    EXPECT_EQ(llama_token_to_piece_old(bpe.model.get(), -1, buf, 8), 0);
}

TEST(TokenToPiece, StringWrapper) {
    const LoadedVocab loaded = load_vocab(spm_spec());
    ASSERT_EQ(loaded.error, "");
    const llama_vocab& vocab = loaded.vocab();
    auto piece = [&](const std::string& text) {
        return llama_token_to_piece_string(loaded.model.get(), vocab.token_to_id.at(text));
    };
    EXPECT_EQ(piece(std::string(k_marker) + "the"), " the");
    EXPECT_EQ(piece(std::string(k_marker) + "abcdefghij"), " abcdefghij") << "11 bytes: resized";
    // The string is built from a count and a character because a literal "\0" would convert to an
    // empty string. The zero byte must count as one byte of text.
    EXPECT_EQ(piece("<0x00>"), std::string(1, '\0'));
    EXPECT_EQ(piece("<s>"), "");
}

TEST(TokenToPiece, RealVocabulariesRoundTrip) {
    // The text starts with a space of its own, so the LLaMA-2 result starts with two. The double
    // space, control characters and multi-byte characters exercise pieces that are not plain
    // words.
    const std::string text = " Hello  world! 123\n\t\xc3\xa9t\xc3\xa9 \xe2\x82\xac";
    struct Vocab {
        // The models are held by reference, so the table copies no vocabulary.
        const llama_model& model;
        std::string        expected; // the SPM tokenizer adds a leading space
        const char*        what;
    };
    const Vocab vocabs[] = {
        {vocab_test::llama2_model(), " " + text, "LLaMA-2"},
        {vocab_test::gpt2_model(), text, "GPT-2"},
    };
    for (const Vocab& v : vocabs) {
        SCOPED_TRACE(v.what);
        std::string back;
        for (llama_token t : vocab_test::tokenize(v.model, text, false, false)) {
            // Pieces are joined before comparing because one token may hold only some bytes of a
            // multi-byte character.
            back += llama_token_to_piece_string(&v.model, t);
        }
        EXPECT_EQ(back, v.expected);
    }
    EXPECT_EQ(llama_token_to_piece_string(&vocab_test::gpt2_model(), 262), " the");
    EXPECT_EQ(llama_token_to_piece_string(&vocab_test::gpt2_model(), 50256), "");
    // LLaMA-2 numbers its byte tokens from 3, so the newline 0x0A is 3 + 10 = 13.
    EXPECT_EQ(llama_token_to_piece_string(&vocab_test::llama2_model(), 13), "\n");
    EXPECT_EQ(llama_token_to_piece_string(&vocab_test::llama2_model(), 278), " the");
}

} // namespace
