// The driver's grammar over the GPT-style vocabulary: building it from text,
// the candidate filter and the accept step of drawn tokens, across tokens
// that split a UTF-8 sequence.
#include "host-fixture.h"

#include "grammar-parser.h"
#include "grammar.h"

#include <cmath>

namespace {

using host_test::Capture;

// GPT-NeoX: the end-of-sequence id is 0.
constexpr FileFormat k_format = FF_NEOX_7;

// Tests the filter and the accept step against one small vocabulary. The driver's format,
// vocabulary and grammar are globals, so SetUp and TearDown bring them to a known state around
// each test.
class GrammarGlue : public testing::Test {
protected:
    void SetUp() override {
        driver::file_format = k_format;
        driver::n_vocab     = 8;
        driver::debug_mode  = 0;
        driver::vocab       = gpt_vocab{};
        // The index is the token id. Id 3 spans two grammar characters, id 4 has no text, ids 5
        // and 6 are the two bytes of é (U+00E9), and id 7 is the whole character.
        const char* texts[] = {"<eos>", "a", "b", "ab", "", "\xC3", "\xA9", "\xC3\xA9"};
        for (int i = 0; i < 8; ++i) driver::vocab.id_to_token[i] = texts[i];
    }
    // Loading the empty text frees the global grammar, so it does not leak into the next test.
    void TearDown() override { driver::load_grammar(""); }

    // The ids whose logits the filter leaves finite.
    std::vector<int> allowed() {
        // Each token starts with a finite logit, so a non-finite one afterwards can only come from
        // the filter.
        std::vector<llama_token_data> data;
        for (int i = 0; i < 8; ++i) data.push_back({i, 1.0f, 0.0f});
        // The array points into data and owns nothing. The filter's changes are therefore visible
        // in data, which is read back below.
        llama_token_data_array candidates = {data.data(), data.size(), false};
        sample_grammar(k_format, 8, &candidates, grammar);
        std::vector<int> ids;
        for (const auto& d : data) {
            if (std::isfinite(d.logit)) ids.push_back(d.id);
        }
        return ids;
    }
};

TEST_F(GrammarGlue, FilterAndAccept) {
    driver::load_grammar("root ::= \"a\" \"b\"");
    ASSERT_NE(grammar, nullptr);
    EXPECT_EQ(allowed(), (std::vector<int>{1, 3})) << "eos, empty and other texts are removed";

    EXPECT_FALSE(driver::grammar_accept_drawn(2)) << "b cannot come first";
    EXPECT_EQ(allowed(), (std::vector<int>{1, 3})) << "a refused token leaves the grammar as it was";
    EXPECT_FALSE(driver::grammar_accept_drawn(0)) << "eos before the grammar is complete";

    // Consumes the "a". Id 3, "ab", drops out as well, since its first character no longer fits.
    EXPECT_TRUE(driver::grammar_accept_drawn(1));
    EXPECT_EQ(allowed(), (std::vector<int>{2}));
    EXPECT_TRUE(driver::grammar_accept_drawn(2));
    EXPECT_EQ(allowed(), (std::vector<int>{0})) << "complete: only eos is left";
    EXPECT_TRUE(driver::grammar_accept_drawn(0));
}

// Zero repetitions already complete the rule, so eos is allowed beside "a". Id 3 is refused for
// its "b".
TEST_F(GrammarGlue, EmptyMatchAllowsEosAtOnce) {
    driver::load_grammar("root ::= \"a\"*");
    ASSERT_NE(grammar, nullptr);
    EXPECT_EQ(allowed(), (std::vector<int>{0, 1}));
}

TEST_F(GrammarGlue, SplitUtf8Sequence) {
    driver::load_grammar("root ::= \"\xC3\xA9\" \"a\"");
    ASSERT_NE(grammar, nullptr);
    EXPECT_EQ(allowed(), (std::vector<int>{5, 7})) << "the lead byte alone may still match";
    // C3 announces a two-byte sequence, so one byte is outstanding. Until it arrives, id 7 cannot
    // fit, because it begins with a new lead byte.
    EXPECT_TRUE(driver::grammar_accept_drawn(5));
    EXPECT_EQ(grammar->partial_utf8.n_remain, 1);
    EXPECT_EQ(allowed(), (std::vector<int>{6})) << "only the continuation byte fits";
    EXPECT_TRUE(driver::grammar_accept_drawn(6));
    EXPECT_EQ(allowed(), (std::vector<int>{1}));
}

TEST_F(GrammarGlue, InvalidAndEmptyTexts) {
    {
        Capture cap(true);
        driver::load_grammar("root ::= [unterminated");
        cap.finish();
        EXPECT_EQ(grammar, nullptr);
        EXPECT_TRUE(parsed_grammar.rules.empty());
        EXPECT_EQ(cap.out(), "\nIgnored invalid grammar sampler.");
    }
    {
        // A valid grammar comes first, so that the null pointer below shows it was freed.
        driver::load_grammar("root ::= \"a\"");
        ASSERT_NE(grammar, nullptr);
        Capture cap(true);
        driver::load_grammar("");
        cap.finish();
        EXPECT_EQ(grammar, nullptr) << "an empty text frees the grammar and sets none";
        EXPECT_EQ(cap.out(), "");
        EXPECT_EQ(cap.err(), "");
    }
    {
        Capture cap(true);
        // This text is well formed, but without a root rule there is nowhere to start, so it is
        // refused like a syntax error.
        driver::load_grammar("other ::= \"a\"");
        cap.finish();
        EXPECT_EQ(grammar, nullptr) << "no root rule";
        EXPECT_EQ(cap.out(), "\nIgnored invalid grammar sampler.");
    }
    // Without a grammar the accept step takes everything and the filter
    // changes nothing.
    EXPECT_TRUE(driver::grammar_accept_drawn(2));
    EXPECT_EQ(allowed().size(), 8u);
}

TEST_F(GrammarGlue, DebugPrintsTheRules) {
    driver::debug_mode = 1;
    Capture cap(true);
    // In debug mode the parsed rules go to the error stream, with the literal "a" shown as the
    // character class [a].
    driver::load_grammar("root ::= \"a\"");
    cap.finish();
    EXPECT_NE(grammar, nullptr);
    EXPECT_NE(cap.err().find("root ::= [a]"), std::string::npos) << cap.err();
}

} // namespace
