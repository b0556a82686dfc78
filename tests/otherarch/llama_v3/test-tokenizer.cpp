// The v3 tokenizer: reference ids on the LLaMA-2 and trained vocabularies
// (no space added in front), the merge order, the byte fallback through
// single-byte entries, the buffer and vector forms, and token texts.
#include "v3-fixture.h"

using hostlm_test::TempDir;
using v3_test::ContextPtr;
using v3_test::small_params;
using v3_test::write_file;

namespace {

using Ids = std::vector<llama_v3_token>;

// A context with the vocabulary of the file only.
ContextPtr vocab_context(const std::string& path) {
    // Only the vocabulary tests use this, so nothing is evaluated through the returned context; it
    // owns its model, and releasing the pointer frees both.
    llama_v3_context_params p = small_params();
    p.vocab_only = true;
    return v3_test::init(path, p);
}

// The capture keeps the logger's messages off the terminal. Its destructor sets the logger to null
// rather than to an earlier capture, so don't call this while another LogCapture has to go on
// collecting; tests that check messages call llama_v3_tokenize directly.
Ids tokenize(llama_v3_context* ctx, const std::string& text, bool add_bos) {
    v3_test::LogCapture quiet;
    return llama_v3_tokenize(ctx, text, add_bos);
}

TEST(LlamaV3Tokenizer, Llama2Vocabulary) {
    TempDir dir;
    mkmodel::LlamaFileSpec s;
    s.vocab   = mkmodel::LegacyVocab::Llama2;
    // The vocabulary keeps its full 32000 entries while the other dimensions are tiny, since no
    // case here looks at a tensor.
    s.n_embd  = 8;
    s.n_head  = 1;
    s.n_layer = 1;
    s.n_mult  = 8;
    ContextPtr ctx = vocab_context(write_file(dir, s));
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(llama_v3_n_vocab(ctx.get()), 32000);
    // The same word has two ids, 15043 with its leading space and 10994 without, so a space
    // slipped in front would change the first id. The newline comes out as 13 because the byte
    // entries follow the three specials: 3 + 0x0A = 13.
    const struct {
        const char* text;
        Ids         ids;
        const char* what;
    } cases[] = {
        {" Hello world", {15043, 3186}, "the space the text carries starts the word piece"},
        {"Hello world", {10994, 3186}, "no space is added in front"},
        {"\n", {13}, "the newline byte piece"},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenize(ctx.get(), c.text, false), c.ids) << c.what;
}

TEST(LlamaV3Tokenizer, TrainedVocabulary) {
    TempDir dir;
    ContextPtr ctx = vocab_context(v3_test::write_tiny(dir));
    ASSERT_NE(ctx, nullptr);
    // The word after the space is 396 in both prompts. Without its own leading space the first
    // word has no single id here and splits into 466 and 278; with it, 395 covers the word.
    EXPECT_EQ(tokenize(ctx.get(), "You may", true), (Ids{1, 466, 278, 396}));
    EXPECT_EQ(tokenize(ctx.get(), " You may", true), (Ids{1, 395, 396})) << "the README's prompt";
}

// A vocabulary written for these cases: ids 0-2 the specials, then pieces.
class CraftedVocab : public testing::Test {
protected:
    // These names are indices into the token list in SetUp and must keep its order: A is 3 because
    // the specials take 0 to 2, and C ends at 11, which makes 12 entries.
    enum : llama_v3_token { A = 3, AA, B, AB, CONT, LEAD, TAIL, SPACE, C };

    void SetUp() override {
        mkmodel::LlamaFileSpec s;
        s.tokens = {"<unk>", "<s>", "</s>", "a", "aa", "b", "ab", "\x80", "\xe2", "\x82", " ", "c"};
        // Scores run parallel to the tokens, and the higher one merges first: "ab" at -0.2 beats
        // "aa" at -0.5, which the merge cases depend on.
        s.scores = {0, 0, 0, -1, -0.5f, -1, -0.2f, -1, -1, -1, -1, -1};
        llama_v3_context_params p = small_params();
        p.vocab_only = true;
        v3_test::LogCapture quiet;
        // Model and context are made separately so that the tests can also call the functions that
        // take a model alone.
        model_.reset(llama_v3_load_model_from_file(write_file(dir_, s).c_str(), p));
        ASSERT_NE(model_, nullptr);
        ctx_.reset(llama_v3_new_context_with_model(model_.get(), p));
        ASSERT_NE(ctx_, nullptr);
    }

    // Members are destroyed in reverse order, so the context goes before the model it was made
    // from, and the folder goes last.
    TempDir           dir_;
    v3_test::ModelPtr model_;
    ContextPtr        ctx_;
};

TEST_F(CraftedVocab, MergesAndFallback) {
    // In "aab" both pairs are candidates; "ab" merges first and takes the middle letter, so the
    // "aa" candidate no longer fits and the result is {3, 6}. In the cut sequence, 0xe2 announces
    // three bytes but two remain, and those have no joint entry, so each byte is looked up alone.
    // The literal "a\x01" "b" is split because a hex escape would otherwise swallow the b.
    const struct {
        std::string text;
        Ids         ids;
        size_t      warnings; // bytes without an entry of their own
        const char* what;
    } cases[] = {
        {"aaa", {AA, A}, 0, "two equal merges: the leftmost wins"},
        {"ab", {AB}, 0, "a merge into an entry"},
        {"aab", {A, AB}, 0, "the better pair first; the other goes stale"},
        {"abab", {AB, AB}, 0, "no merge past an entry"},
        {"c a", {C, SPACE, A}, 0, "no multi-character entry: one id per character"},
        {"\x80", {CONT}, 0, "a stray continuation byte is a piece"},
        {"a\xe2\x82", {A, LEAD, TAIL}, 0, "a cut three-byte sequence: its two bytes' entries"},
        {"a\x01" "b", {A, B}, 1, "a byte without an entry is skipped"},
        {"\xc3\xa9", {}, 2, "a character and its bytes all missing"},
        {"", {}, 0, "empty text"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case starts the warning count at zero.
        v3_test::LogCapture log;
        EXPECT_EQ(llama_v3_tokenize(ctx_.get(), c.text, false), c.ids) << c.what;
        size_t warnings = 0;
        for (const auto& m : log.messages) {
            // Each skipped byte logs one message, so two missing bytes must give a count of 2.
            if (m.first == LLAMA_V3_LOG_LEVEL_WARN && m.second.find("has no entry of its own") != std::string::npos) {
                ++warnings;
            }
        }
        EXPECT_EQ(warnings, c.warnings) << c.what << log.all();
    }
    v3_test::LogCapture log;
    llama_v3_tokenize(ctx_.get(), "\x01", false);
    EXPECT_EQ(log.all(), "llama_v3_tokenizer: byte 0x01 has no entry of its own in the vocabulary; skipped\n");
}

TEST_F(CraftedVocab, BeginningOfSequence) {
    EXPECT_EQ(tokenize(ctx_.get(), "a", true), (Ids{1, A}));
    EXPECT_EQ(tokenize(ctx_.get(), "", true), Ids{}) << "empty text: no BOS either";
    // No token has the id -7, so finding it afterwards proves that the call left the buffer alone.
    llama_v3_token buf[2] = {-7, -7};
    EXPECT_EQ(llama_v3_tokenize(ctx_.get(), "", buf, 2, true), 0);
    EXPECT_EQ(buf[0], -7);
}

TEST_F(CraftedVocab, BufferForm) {
    // "aab" with BOS needs 3 ids
    const struct {
        int         capacity;
        int         result;
        const char* what;
    } cases[] = {
        {3, 3, "exactly the count"},
        {8, 3, "room to spare"},
        {2, -3, "one short: minus the count, nothing written"},
        {0, -3, "no room"},
    };
    for (const auto& c : cases) {
        // The array always has 8 slots, whatever capacity is passed, so a write beyond that
        // capacity lands in memory the test can inspect.
        llama_v3_token buf[8] = {-7, -7, -7, -7, -7, -7, -7, -7};
        v3_test::LogCapture log;
        EXPECT_EQ(llama_v3_tokenize(ctx_.get(), "aab", buf, c.capacity, true), c.result) << c.what;
        if (c.result > 0) {
            EXPECT_EQ(Ids(buf, buf + 3), (Ids{1, A, AB})) << c.what;
            // With capacity 8 the slot after the third id must stay untouched too: the call writes
            // the ids and no terminator or padding.
            EXPECT_EQ(buf[3], -7) << c.what;
            EXPECT_TRUE(log.messages.empty()) << c.what;
        } else {
            EXPECT_EQ(buf[0], -7) << c.what;
            EXPECT_EQ(log.all(), "llama_v3_tokenize_with_model: too many tokens\n") << c.what;
            EXPECT_EQ(log.messages[0].first, LLAMA_V3_LOG_LEVEL_ERROR);
        }
    }
    llama_v3_token buf[4];
    // The model form needs no context and returns the count, here 1 because "ab" merges into a
    // single entry.
    EXPECT_EQ(llama_v3_tokenize_with_model(model_.get(), "ab", buf, 4, false), 1);
    EXPECT_EQ(buf[0], AB);
}

TEST_F(CraftedVocab, TokenTexts) {
    EXPECT_STREQ(llama_v3_token_to_str(ctx_.get(), 0), "<unk>");
    EXPECT_STREQ(llama_v3_token_to_str(ctx_.get(), AB), "ab");
    EXPECT_STREQ(llama_v3_token_to_str_with_model(model_.get(), C), "c");
    // Valid ids are 0 to 11, so 12 is the first one past the end; both directions out of range
    // give null.
    EXPECT_EQ(llama_v3_token_to_str(ctx_.get(), 12), nullptr) << "n_vocab";
    EXPECT_EQ(llama_v3_token_to_str(ctx_.get(), -1), nullptr);

    const char* strings[16] = {};
    float       scores[16]  = {};
    // The result equals the smaller of capacity and vocabulary size: 16 gives 12, 2 gives 2, and a
    // negative capacity comes back as it is. Slots from 12 on keep their initial null.
    EXPECT_EQ(llama_v3_get_vocab(ctx_.get(), strings, scores, 16), 12) << "capacity above n_vocab";
    EXPECT_STREQ(strings[AA], "aa");
    EXPECT_EQ(scores[AA], -0.5f);
    EXPECT_EQ(strings[12], nullptr);
    EXPECT_EQ(llama_v3_get_vocab_from_model(model_.get(), strings, scores, 2), 2);
    EXPECT_EQ(llama_v3_get_vocab_from_model(model_.get(), strings, scores, 0), 0);
    EXPECT_EQ(llama_v3_get_vocab_from_model(model_.get(), strings, scores, -3), -3);
}

// A text that occurs twice keeps its later id; the entries keep both.
TEST(LlamaV3Tokenizer, RepeatedTextKeepsTheLaterId) {
    TempDir dir;
    mkmodel::LlamaFileSpec s;
    s.tokens = {"<unk>", "<s>", "</s>", "x", "x"};
    ContextPtr ctx = vocab_context(write_file(dir, s));
    ASSERT_NE(ctx, nullptr);
    // Looking up the text finds id 4, the second "x", while id 3 can still be turned back into its
    // text.
    EXPECT_EQ(tokenize(ctx.get(), "x", false), (Ids{4}));
    EXPECT_STREQ(llama_v3_token_to_str(ctx.get(), 3), "x");
}

} // namespace
