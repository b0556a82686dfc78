// The two RWKV vocabulary files, read from the host program's directory:
// the plain file's byte texts decoded in one pass (GPT-2's whole vocabulary
// among them), the world file's hexadecimal lines, line ends, missing files
// and repeated reads. Each case starts from the empty list: the readers
// only ever append, so these run in an executable of their own and clear
// it between cases.
#include "host-impl.h"
#include "names.h"
#include "rwkv-impl.h"
#include "support/support.h"
#include "vocab-sources.h"

#include <gtest/gtest.h>

namespace {

class RwkvVocab : public testing::Test {
protected:
    void SetUp() override {
        executable_path = dir_.path() + "/";
        rwkv_vocab.clear();
    }
    void TearDown() override { rwkv_vocab.clear(); }

    void write(const char* name, const std::string& text) { hostlm_test::write_file(dir_.file(name), text); }
    // Reads with standard output captured.
    std::string read(void (*reader)()) {
        testing::internal::CaptureStdout();
        reader();
        return testing::internal::GetCapturedStdout();
    }

    hostlm_test::TempDir dir_;
};

TEST_F(RwkvVocab, PlainLines) {
    const struct {
        std::string line;
        std::string token;
        const char* what;
    } cases[] = {
        {special[10], "\n", "the text of byte 10 is the byte"},
        {"\xC3\x83\xC2\xA1", "\xC3\xA1", "\"Ã¡\": two texts, two bytes (C3 A1)"},
        {"\xC4\xA0the", " the", "Ġ is the space"},
        {"\xC3\x83\xC2\xA9", "\xC3\xA9", "é stays two bytes (decoding again would give E9)"},
        {"plain", "plain", "printable bytes stand for themselves"},
        {"\xC4", "\xC4", "a byte that starts no text is kept"},
        {"a\r", "a\r", "a carriage return stays part of the line"},
    };
    std::string file;
    for (const auto& c : cases) file += c.line + "\n";
    file.pop_back();
    write("rwkv_vocab.embd", file);
    const std::string out = read(read_rwkv_vocab);
    EXPECT_EQ(out, "\nReading vocab from " + dir_.path() + "/rwkv_vocab.embd");
    ASSERT_EQ(rwkv_vocab.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(rwkv_vocab[i], cases[i].token) << cases[i].what;
}

TEST_F(RwkvVocab, Gpt2VocabularyDecodesWhole) {
    // encoder.json's keys, one a line: every token back to GPT-2's bytes
    const std::vector<std::string> tokens = mkmodel::gpt_vocab_texts(50257);
    mkmodel::write_rwkv_vocab(dir_.file("rwkv_vocab.embd"), tokens, false);
    read(read_rwkv_vocab);
    ASSERT_EQ(rwkv_vocab.size(), 50257u);
    size_t wrong = 0;
    for (size_t i = 0; i < tokens.size(); ++i) wrong += rwkv_vocab[i] != tokens[i];
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(rwkv_vocab[2634], "\xC3\xA9");
}

TEST_F(RwkvVocab, LineEndsAndRepeats) {
    const struct {
        const char* file;
        std::vector<std::string> tokens;
        const char* what;
    } cases[] = {
        {"a\nb", {"a", "b"}, "no final line feed"},
        {"a\nb\n", {"a", "b", ""}, "a final line feed adds an empty entry"},
        {"", {""}, "an empty file is one empty line"},
    };
    for (const auto& c : cases) {
        rwkv_vocab.clear();
        write("rwkv_vocab.embd", c.file);
        read(read_rwkv_vocab);
        EXPECT_EQ(rwkv_vocab, c.tokens) << c.what;
    }
    // a second read appends the vocabulary again
    rwkv_vocab.clear();
    write("rwkv_vocab.embd", "x\ny");
    read(read_rwkv_vocab);
    read(read_rwkv_vocab);
    EXPECT_EQ(rwkv_vocab, (std::vector<std::string>{"x", "y", "x", "y"}));
}

TEST_F(RwkvVocab, WorldLines) {
    write("rwkv_world_vocab.embd", "48656c6c6f\n414\n\nzz\n0A0d\nFF");
    testing::internal::CaptureStderr();
    const std::string out = read(read_rwkv_world_vocab);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "\nReading world vocab from " + dir_.path() + "/rwkv_world_vocab.embd");
    const std::vector<std::string> want = {
        "<<UNUSED_TOKEN>>", // token 0 is not in the file
        "Hello",            // two digits a byte
        "A\x04",            // a last single digit alone
        "",                 // an empty line
        "",                 // not hexadecimal: skipped, its id kept empty
        "\n\r",             // either case
        "\xFF",
    };
    EXPECT_EQ(rwkv_vocab, want);
    EXPECT_NE(err.find("line 4 of " + dir_.path() + "/rwkv_world_vocab.embd is not hexadecimal bytes; skipped"),
              std::string::npos)
        << err;
}

TEST_F(RwkvVocab, WorldWriterRoundTrip) {
    std::vector<std::string> tokens = {"<<UNUSED_TOKEN>>", "\x00\x01"};
    tokens[1].assign("\x00\x01\xFE", 3);
    tokens.push_back(" the");
    mkmodel::write_rwkv_world_vocab(dir_.file("rwkv_world_vocab.embd"), tokens, false);
    read(read_rwkv_world_vocab);
    EXPECT_EQ(rwkv_vocab, tokens);
}

TEST_F(RwkvVocab, MissingFiles) {
    rwkv_vocab = {"kept"};
    EXPECT_EQ(read(read_rwkv_vocab),
              "\nReading vocab from " + dir_.path() + "/rwkv_vocab.embd\nUnable to open RWKV vocab file");
    EXPECT_EQ(read(read_rwkv_world_vocab), "\nReading world vocab from " + dir_.path() +
                                               "/rwkv_world_vocab.embd\nUnable to open RWKV world vocab file");
    EXPECT_EQ(rwkv_vocab, std::vector<std::string>{"kept"}) << "the list stays as it was";
}

} // namespace
