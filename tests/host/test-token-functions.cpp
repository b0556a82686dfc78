// The per-format token functions over the GPT-style vocabulary (no model
// needed), the end-of-sequence table, the debug dumps and printers.
#include "host-fixture.h"

namespace {

using host_test::Capture;

// The vocabulary size matters for the GPT-2 and GPT-J rows: id 50256 is used when the vocabulary
// is large enough to hold it, otherwise 0. A size of -1 read as unsigned is 4294967295, hence
// 50256. Legacy LLaMA answers 2 even for a size of 0.
TEST(TokenFunctions, EndOfSequenceTable) {
    const struct {
        FileFormat  format;
        int32_t     n_vocab;
        int32_t     eos;
        const char* what;
    } cases[] = {
        {FF_GPT2_2, 50257, 50256, "GPT-2 with the full vocabulary"},
        {FF_GPT2_2, 50000, 0, "GPT-2 with a smaller one"},
        {FF_GPTJ_5, 50400, 50256, "GPT-J"},
        {FF_GPTJ_1, -1, 50256, "compared as unsigned: -1 is large"},
        {FF_NEOX_6, 50257, 0, "GPT-NeoX always 0"},
        {FF_MPT_1, 50432, 0, "MPT always 0"},
        {FF_RWKV_2, 65536, 0, "RWKV always 0"},
        {FF_UNKNOWN, 50257, 0, "unknown format"},
        {FF_LLAMA_1, 32000, 2, "legacy LLaMA: 2"},
        {FF_LLAMA_5, 0, 2, "legacy LLaMA v3: 2"},
        {FF_LLAMA_GGUF, 32000, 0, "GGUF without a loaded context"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(driver::eos_token_for_format(c.format, c.n_vocab), c.eos) << c.what;
    }
}

TEST(TokenFunctions, GptStyleTokens) {
    // Filled beforehand, so that the empty result shows the function clears old tokens.
    std::vector<int> out = {9, 9};
    driver::tokenize_for_format("", out, FF_GPT2_4);
    EXPECT_TRUE(out.empty()) << "the GPT-style tokenizer gives nothing for the empty text";

    driver::vocab.id_to_token[17] = "Hi";
    EXPECT_EQ(driver::token_text_for_format(17, FF_GPT2_4), "Hi");
    // Makes sure the id is missing, whatever ran before. The lookup then inserts it, so asking for
    // a text can grow the vocabulary map.
    driver::vocab.id_to_token.erase(12345);
    EXPECT_EQ(driver::token_text_for_format(12345, FF_GPT2_4), "");
    EXPECT_EQ(driver::vocab.id_to_token.count(12345), 1u) << "a missing id gains an empty entry";

    // Formats whose runtime has no context answer no tokens and empty texts.
    for (FileFormat f : {FF_LLAMA_1, FF_LLAMA_3, FF_LLAMA_5, FF_LLAMA_GGUF, FF_FALCON_GGUF}) {
        driver::tokenize_for_format("some text", out, f);
        EXPECT_TRUE(out.empty()) << f;
        EXPECT_EQ(driver::token_text_for_format(3, f), "") << f;
    }
}

// The 406 in the expected output is the numeric value of FF_NEOX_7. The count line is printed in
// debug mode, and the second half checks that it disappears when the mode is off.
TEST(TokenFunctions, TokenCount) {
    driver::file_format = FF_NEOX_7;
    driver::debug_mode  = 1;
    Capture cap;
    const int n = gpttype_token_count("abc");
    cap.finish();
    EXPECT_EQ(n, 0);
    EXPECT_EQ(cap.out(), "\nFileFormat: 406, Tokenizing: abc\nTokens Counted: 0\n");
    driver::debug_mode = 0;
    Capture quiet;
    const int n_null = token_count(nullptr);
    quiet.finish();
    EXPECT_EQ(n_null, 0) << "a null text is the empty text";
    EXPECT_EQ(quiet.out(), "");
}

// A newline is shown as a backslash and an n, which keeps the dump on one line. Each entry, the
// last included, ends with a comma and a space.
TEST(TokenFunctions, DumpTokenVector) {
    driver::file_format           = FF_GPT2_4;
    driver::vocab.id_to_token[17] = "Hi";
    driver::vocab.id_to_token[13] = "\n";
    EXPECT_EQ(driver::dump_token_vector({17, 13}), "'Hi (17)', '\\n (13)', ");
    EXPECT_EQ(driver::dump_token_vector({}), "");
}

TEST(TokenFunctions, Printers) {
    // More elements than the printer shows: it stops after 21, so the expected text runs from 0.5
    // to 20.5 with no mark for the rest.
    std::vector<float> floats(30);
    for (size_t i = 0; i < floats.size(); ++i) floats[i] = (float)i + 0.5f;
    std::vector<float>       none;
    std::vector<int>         ints = {3, -1, 7};
    std::vector<std::string> texts = {"a", "b c"};
    Capture cap;
    print_tok_vec(floats);
    print_tok_vec(none);
    print_tok_vec(ints);
    print_vec(texts);
    std::string expected = "[";
    // The comma goes before each element but the first, so none trails before the bracket.
    for (int i = 0; i < 21; ++i) expected += (i ? "," : "") + std::to_string(i) + ".5";
    expected += "]\n[]\n[3,-1,7]\n[a,b c]\n";
    EXPECT_EQ(cap.out(), expected);
}

} // namespace
