// The vocabulary sources: the byte-level map, GPT-family texts padded to a
// count, legacy piece texts, and the two RWKV vocabulary files read back the
// way the RWKV readers read them (with the runtime's own `special` table).
#include "legacy-fixture.h"
#include "names.h"
#include "support/support.h"
#include "vocab-sources.h"

#include <set>
#include <sstream>

using hostlm_test::TempDir;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    if (!text.empty() && text.back() == '\n') lines.push_back(""); // the reader's last, empty entry
    return lines;
}

// "rwkv_vocab.embd" read back: each byte's `special` text, in byte order,
// becomes that byte.
std::string plain_entry(std::string line) {
    for (int b = 0; b < 256; ++b) {
        const std::string& t = special[(size_t)b];
        if (t.empty()) continue;
        for (size_t at = 0; (at = line.find(t, at)) != std::string::npos; ++at) line.replace(at, t.size(), 1, (char)b);
    }
    return line;
}

std::string hex_entry(const std::string& line) {
    std::string out;
    for (size_t i = 0; i < line.size(); i += 2) out += (char)std::stoi(line.substr(i, 2), nullptr, 16);
    return out;
}

TEST(VocabSources, ByteLevelMap) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += (char)b;
    const std::string text = mkmodel::byte_level_encode(all);
    EXPECT_EQ(mkmodel::byte_level_decode(text), all);
    // the runtime's table agrees byte for byte
    for (int b = 0; b < 256; ++b) EXPECT_EQ(mkmodel::utf8(mkmodel::byte_level_char((uint8_t)b)), special[(size_t)b]) << b;
    EXPECT_EQ(mkmodel::byte_level_char(' '), 0x120u);
    EXPECT_EQ(mkmodel::byte_level_char('\n'), 0x10Au);
    EXPECT_EQ(mkmodel::byte_level_char('A'), (uint32_t)'A');
    // text outside the map is kept
    EXPECT_EQ(mkmodel::byte_level_decode("\xE2\x96\x81x"), "\xE2\x96\x81x");
}

TEST(VocabSources, GptFamilyTexts) {
    const std::vector<std::string> t = mkmodel::gpt_vocab_texts(50400);
    ASSERT_EQ(t.size(), 50400u);
    EXPECT_EQ(t[0], "!");
    EXPECT_EQ(t[198], "\n");        // "Ċ"
    EXPECT_EQ(t[262], " the");      // "Ġthe"
    EXPECT_EQ(t[50256], "<|endoftext|>");
    EXPECT_EQ(t[50257], "<|extratoken_1|>");
    EXPECT_EQ(t[50399], "<|extratoken_143|>");
    EXPECT_EQ(mkmodel::gpt_vocab_texts(3), (std::vector<std::string>{"!", "\"", "#"}));
    EXPECT_EQ(mkmodel::gpt2_merges().size(), 50000u);
    EXPECT_EQ(mkmodel::gpt2_merges()[0], "\xC4\xA0 t"); // "Ġ t"
}

TEST(VocabSources, LegacyPieces) {
    const struct {
        const char* piece;
        std::string want;
        const char* what;
    } rows[] = {
        {"\xE2\x96\x81the", " the", "the word marker becomes a space"},
        {"a\xE2\x96\x81\xE2\x96\x81", "a  ", "every marker"},
        {"<0x0A>", "\n", "a byte piece becomes its byte"},
        {"<0x00>", std::string(1, '\0'), "even byte 0"},
        {"<0xFF>", "\xFF", "and byte 255"},
        {"<0x0A", "<0x0A", "not a byte piece without its bracket"},
        {"<0xZZ>", "<0xZZ>", "nor with other digits"},
        {"<s>", "<s>", "control pieces keep their text"},
    };
    for (const auto& r : rows) EXPECT_EQ(mkmodel::legacy_piece(r.piece), r.want) << r.what;

    // LLaMA-2: the 96 printable byte pieces (and carriage return) coincide
    // with pieces of one character
    const mkmodel::Pieces& p = mkmodel::llama2_pieces();
    ASSERT_EQ(p.tokens.size(), 32000u);
    EXPECT_EQ(p.tokens[3], "<0x00>");
    EXPECT_EQ(p.types[3], 6);
    std::set<std::string> distinct;
    for (const std::string& t : p.tokens) distinct.insert(mkmodel::legacy_piece(t));
    EXPECT_EQ(distinct.size(), 32000u - 96);
}

TEST(VocabSources, RwkvPlainVocabularyFile) {
    TempDir dir;
    const std::vector<std::string> tokens = mkmodel::gpt_vocab_texts(50257);
    mkmodel::write_rwkv_vocab(dir.file("rwkv_vocab.embd"), tokens);
    const std::vector<std::string> lines = lines_of(legacy_test::read_bytes(dir.file("rwkv_vocab.embd")));
    // GPT-2's encoder written one token a line is a plain RWKV vocabulary
    EXPECT_EQ(lines, mkmodel::gpt2_encoder());
    ASSERT_EQ(lines.size(), 50257u);
    // the reader's replacements in byte order give back every token of
    // ASCII bytes (others can meet a later byte's text in what it inserted)
    size_t ascii = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        bool is_ascii = true;
        for (unsigned char c : tokens[i]) is_ascii = is_ascii && c < 0x80;
        if (!is_ascii) continue;
        ++ascii;
        EXPECT_EQ(plain_entry(lines[i]), tokens[i]) << i;
    }
    EXPECT_GT(ascii, 49000u);
    EXPECT_EQ(plain_entry(lines[198]), "\n");

    // with a final line feed the reader sees one more, empty, entry
    mkmodel::write_rwkv_vocab(dir.file("v.embd"), {"a", "\x0a b"}, true);
    EXPECT_EQ(legacy_test::read_bytes(dir.file("v.embd")), "a\n\xC4\x8A\xC4\xA0" "b\n");
}

TEST(VocabSources, RwkvWorldVocabularyFile) {
    TempDir dir;
    const std::vector<std::string> tokens = mkmodel::gpt_vocab_texts(65536);
    mkmodel::write_rwkv_world_vocab(dir.file("rwkv_world_vocab.embd"), tokens);
    const std::vector<std::string> lines = lines_of(legacy_test::read_bytes(dir.file("rwkv_world_vocab.embd")));
    // token 0 is not in the file: line n holds token n + 1
    ASSERT_EQ(lines.size(), 65535u);
    EXPECT_EQ(lines[0], "22"); // token 1, '"'
    for (size_t i = 0; i < lines.size(); i += 101) EXPECT_EQ(hex_entry(lines[i]), tokens[i + 1]) << i;
    EXPECT_EQ(hex_entry(lines[50255]), "<|endoftext|>");

    mkmodel::write_rwkv_world_vocab(dir.file("w.embd"), {"unused", "Hello", "\xFF"}, false);
    EXPECT_EQ(legacy_test::read_bytes(dir.file("w.embd")), "48656c6c6f\nff");
}

} // namespace
