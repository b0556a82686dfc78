// The v3 grammar functions over a vocabulary of chosen texts: UTF-8
// decoding with carry-over, character sets, the filter and the advance,
// end of sequence only once complete, the rules init refuses, tokens the
// grammar cannot take, and a grammar-constrained greedy loop on the trained
// model.
#include "v3-fixture.h"

#include "grammar-parser.h"

#include <cmath>
#include <string>
#include <vector>

using hostlm_test::TempDir;

namespace {

using El = llama_v3_grammar_element;

// Texts by id; 2 is the end of sequence.
const std::vector<std::string> kTexts = {
    "<unk>", "<s>", "</s>", "a", "b", "ab", "\xC3", "\xA9", "\x80", "", "c", "\xC3\xA9",
};
enum Tok : llama_v3_token { A = 3, B, AB, C3, A9, LONE_80, EMPTY, C, E_ACUTE };

struct GrammarFree {
    void operator()(llama_v3_grammar* g) const { llama_v3_grammar_free(g); }
};
using GrammarPtr = std::unique_ptr<llama_v3_grammar, GrammarFree>;

// A vocabulary-only context over kTexts.
class V3Grammar : public ::testing::Test {
protected:
    void SetUp() override {
        mkmodel::LlamaFileSpec spec;
        spec.tokens  = kTexts;
        spec.n_vocab = (uint32_t)kTexts.size();
        llama_v3_context_params p = v3_test::small_params();
        p.vocab_only = true;
        ctx = v3_test::init(v3_test::write_file(dir, spec), p);
        ASSERT_NE(ctx, nullptr);
    }

    // A grammar of one rule (start 0).
    static GrammarPtr one_rule(const std::vector<El>& rule) {
        const El* rules[] = {rule.data()};
        return GrammarPtr(llama_v3_grammar_init(rules, 1, 0));
    }

    // Which of the tokens keep a finite logit after the filter.
    std::vector<bool> kept(const llama_v3_grammar* g, const std::vector<llama_v3_token>& ids) {
        std::vector<llama_v3_token_data> d;
        for (llama_v3_token id : ids) d.push_back({id, 1.0f, 0.0f});
        llama_v3_token_data_array a = {d.data(), d.size(), true};
        llama_v3_sample_grammar(ctx.get(), &a, g);
        EXPECT_EQ(a.size, ids.size());
        EXPECT_TRUE(a.sorted);
        std::vector<bool> out;
        for (const auto& x : d) {
            EXPECT_TRUE(x.logit == 1.0f || (std::isinf(x.logit) && x.logit < 0)) << x.logit;
            out.push_back(x.logit == 1.0f);
        }
        return out;
    }

    TempDir             dir;
    v3_test::ContextPtr ctx;
};

const El kEnd = {LLAMA_V3_GRETYPE_END, 0};
El chr(uint32_t c) { return {LLAMA_V3_GRETYPE_CHAR, c}; }

TEST(V3DecodeUtf8, Table) {
    const struct {
        const char*           what;
        const char*           text;
        llama_v3_partial_utf8 start;
        std::vector<uint32_t> code_points; // with the terminating 0
        llama_v3_partial_utf8 end;
    } rows[] = {
        {"ASCII", "ab", {0, 0}, {'a', 'b', 0}, {'b', 0}},
        {"a two-byte character", "\xC3\xA9", {0, 0}, {0xE9, 0}, {0xE9, 0}},
        // The first byte of a two-byte character: bits 00011, one to come.
        {"a cut character", "\xC3", {0, 0}, {0}, {3, 1}},
        {"its end in the next text", "\xA9", {3, 1}, {0xE9, 0}, {0xE9, 0}},
        {"a lone continuation byte", "\x80", {0, 0}, {0}, {0, -1}},
        {"a byte that does not continue the carried character", "a", {3, 1}, {0}, {0, -1}},
        {"an empty text keeps the carried state", "", {3, 1}, {0}, {3, 1}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const auto got = decode_utf8(r.text, r.start);
        EXPECT_EQ(got.first, r.code_points);
        EXPECT_EQ(got.second.value, r.end.value);
        EXPECT_EQ(got.second.n_remain, r.end.n_remain);
    }
}

// The rule 'a': only "a" fits; after it the parse is complete and only the
// end of sequence may follow.
TEST_F(V3Grammar, OneCharacterRule) {
    const std::vector<El> rule = {chr('a'), kEnd};
    GrammarPtr            g    = one_rule(rule);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->engine.stacks.size(), 1u);
    ASSERT_EQ(g->engine.stacks[0].size(), 1u);
    EXPECT_EQ(g->engine.stacks[0][0]->type, LLAMA_GRETYPE_CHAR);
    EXPECT_EQ(g->engine.stacks[0][0]->value, (uint32_t)'a');

    // "ab": after 'a' the stack is empty and 'b' remains.
    EXPECT_EQ(kept(g.get(), {A, B, AB, 2, EMPTY}), (std::vector<bool>{true, false, false, false, false}));

    llama_v3_grammar_accept_token(ctx.get(), g.get(), A);
    ASSERT_EQ(g->engine.stacks.size(), 1u);
    EXPECT_TRUE(g->engine.stacks[0].empty());
    EXPECT_EQ(kept(g.get(), {A, 2}), (std::vector<bool>{false, true}));
    // The end of sequence is taken now, changing nothing.
    v3_test::LogCapture log;
    llama_v3_grammar_accept_token(ctx.get(), g.get(), 2);
    EXPECT_TRUE(log.messages.empty()) << log.all();
    EXPECT_TRUE(g->engine.stacks[0].empty());
}

TEST_F(V3Grammar, CharacterSets) {
    const El rng_upper_c = {LLAMA_V3_GRETYPE_CHAR_RNG_UPPER, 'c'};
    const struct {
        const char*       what;
        std::vector<El>   rule;
        std::vector<bool> kept; // a, b, c, é, 0xC3, lone 0x80
    } rows[] = {
        {"[a-c]", {chr('a'), rng_upper_c, kEnd}, {true, true, true, false, false, false}},
        {"[^a]", {{LLAMA_V3_GRETYPE_CHAR_NOT, 'a'}, kEnd}, {false, true, true, true, true, false}},
        {"[ab]", {chr('a'), {LLAMA_V3_GRETYPE_CHAR_ALT, 'b'}, kEnd}, {true, true, false, false, false, false}},
        // 0xC3 starts U+00C0 .. U+00FF: kept where the set holds one of them.
        {"[\\u00C0-\\u00FF]", {chr(0xC0), {LLAMA_V3_GRETYPE_CHAR_RNG_UPPER, 0xFF}, kEnd},
         {false, false, false, true, true, false}},
        {"[\\u0100-\\u0200]", {chr(0x100), {LLAMA_V3_GRETYPE_CHAR_RNG_UPPER, 0x200}, kEnd},
         {false, false, false, false, false, false}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        GrammarPtr g = one_rule(r.rule);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(kept(g.get(), {A, B, C, E_ACUTE, C3, LONE_80}), r.kept);
    }
}

// A character cut between two tokens: the first keeps the stacks and
// carries {3, 1}; the second completes it.
TEST_F(V3Grammar, CharacterAcrossTokens) {
    const std::vector<El> rule = {chr(0xC0), {LLAMA_V3_GRETYPE_CHAR_RNG_UPPER, 0xFF}, chr('a'), kEnd};
    GrammarPtr            g    = one_rule(rule);
    ASSERT_NE(g, nullptr);
    const auto start = g->engine.stacks;

    llama_v3_grammar_accept_token(ctx.get(), g.get(), C3);
    EXPECT_EQ(g->engine.stacks, start);
    EXPECT_EQ(g->engine.partial_utf8.value, 3u);
    EXPECT_EQ(g->engine.partial_utf8.n_remain, 1);
    // Only a continuation byte can follow now.
    EXPECT_EQ(kept(g.get(), {A9, A, C3, LONE_80}), (std::vector<bool>{true, false, false, true}));

    llama_v3_grammar_accept_token(ctx.get(), g.get(), A9);
    EXPECT_EQ(g->engine.partial_utf8.n_remain, 0);
    EXPECT_EQ(kept(g.get(), {A, 2}), (std::vector<bool>{true, false}));
}

// Tokens the grammar cannot take: an error, and the grammar as it was.
TEST_F(V3Grammar, RefusedTokensChangeNothing) {
    const std::vector<El> rule = {chr('a'), chr('b'), kEnd};
    GrammarPtr            g    = one_rule(rule);
    ASSERT_NE(g, nullptr);
    const struct {
        llama_v3_token token;
        const char*    message;
    } rows[] = {
        {B, "llama_v3_grammar_accept_token: the grammar does not allow token 4 \"b\"\n"},
        {2, "llama_v3_grammar_accept_token: end-of-sequence token 2 before the grammar is complete\n"},
        {LONE_80, "llama_v3_grammar_accept_token: the grammar does not allow token 8"},
        {99, "llama_v3_grammar_accept_token: token 99 is outside the vocabulary\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.token);
        const auto          before = g->engine.stacks;
        v3_test::LogCapture log;
        llama_v3_grammar_accept_token(ctx.get(), g.get(), r.token);
        EXPECT_NE(log.all().find(r.message), std::string::npos) << log.all();
        ASSERT_FALSE(log.messages.empty());
        EXPECT_EQ(log.messages[0].first, LLAMA_V3_LOG_LEVEL_ERROR);
        EXPECT_EQ(g->engine.stacks, before);
        EXPECT_EQ(g->engine.partial_utf8.n_remain, 0);
    }
    // Still usable: "a" then "b" complete it.
    llama_v3_grammar_accept_token(ctx.get(), g.get(), A);
    llama_v3_grammar_accept_token(ctx.get(), g.get(), B);
    EXPECT_EQ(kept(g.get(), {2}), (std::vector<bool>{true}));
}

// Rules the engine cannot run: NULL with an error, never a crash or a
// recursion without end.
TEST_F(V3Grammar, InitRefusesBrokenRules) {
    const std::vector<El> ref_5   = {{LLAMA_V3_GRETYPE_RULE_REF, 5}, kEnd};
    const std::vector<El> char_a  = {chr('a'), kEnd};
    // root ::= root 'a' | 'b'
    const std::vector<El> left    = {{LLAMA_V3_GRETYPE_RULE_REF, 0}, chr('a'), {LLAMA_V3_GRETYPE_ALT, 0}, chr('b'), kEnd};
    // root ::= x 'a'; x ::= root | 'b'
    const std::vector<El> via_x   = {{LLAMA_V3_GRETYPE_RULE_REF, 1}, chr('a'), kEnd};
    const std::vector<El> x       = {{LLAMA_V3_GRETYPE_RULE_REF, 0}, {LLAMA_V3_GRETYPE_ALT, 0}, chr('b'), kEnd};
    const struct {
        const char*                 what;
        std::vector<const El*>      rules;
        size_t                      start;
        const char*                 message;
    } rows[] = {
        {"a reference past the rules", {ref_5.data()}, 0, "a reference names rule 5, which is missing"},
        {"a start rule past the rules", {char_a.data()}, 1, "start rule 1 is not among the 1 rules"},
        {"direct left recursion", {left.data()}, 0, "(left recursion)"},
        {"left recursion through another rule", {via_x.data(), x.data()}, 0, "(left recursion)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        v3_test::LogCapture log;
        EXPECT_EQ(llama_v3_grammar_init(const_cast<const El**>(r.rules.data()), r.rules.size(), r.start), nullptr);
        EXPECT_NE(log.all().find(std::string("llama_v3_grammar_init: ")), std::string::npos) << log.all();
        EXPECT_NE(log.all().find(r.message), std::string::npos) << log.all();
    }
    llama_v3_grammar_free(nullptr);
}

// The trained model, greedy under a grammar of a few words: every step's
// token fits, the text is one the grammar accepts, and the loop ends with
// the end of sequence once the grammar is complete.
// The grammar functions stop on a null context; their assertion names the
// runtime without the "./" of its other files.
using V3GrammarDeathTest = V3Grammar;
TEST_F(V3GrammarDeathTest, NullContextNamesTheRuntime) {
    const std::vector<El> rule = {chr('a'), kEnd};
    GrammarPtr            g    = one_rule(rule);
    ASSERT_NE(g, nullptr);
    std::vector<llama_v3_token_data> d = {{A, 1.0f, 0.0f}};
    llama_v3_token_data_array        a = {d.data(), d.size(), false};
    const std::string line = hostlm_test::assert_regex_unit("ctx", "LLAMA_V3_ASSERT", "otherarch/llama_v3");
    EXPECT_DEATH(llama_v3_sample_grammar(nullptr, &a, g.get()), line);
    EXPECT_DEATH(llama_v3_grammar_accept_token(nullptr, g.get(), A), line);
}

TEST(V3GrammarLoop, TrainedModel) {
    TempDir             dir;
    v3_test::ContextPtr ctx = v3_test::init(v3_test::write_tiny(dir), v3_test::tiny_params());
    ASSERT_NE(ctx, nullptr);

    const char* const text = "root ::= \" distribute\" (\" the\" | \" a\" | \" it\") (\" Document\" | \" work\")";
    const grammar_parser::parse_state parsed = grammar_parser::parse(text);
    ASSERT_FALSE(parsed.rules.empty());
    std::vector<std::vector<El>> rules;
    for (const auto& rule : parsed.rules) {
        rules.emplace_back();
        for (const auto& e : rule) rules.back().push_back({(llama_v3_gretype)e.type, e.value});
    }
    std::vector<const El*> c_rules;
    for (const auto& rule : rules) c_rules.push_back(rule.data());
    GrammarPtr g(llama_v3_grammar_init(c_rules.data(), c_rules.size(), parsed.symbol_ids.at("root")));
    ASSERT_NE(g, nullptr);

    const int                   n_vocab = llama_v3_n_vocab(ctx.get());
    std::vector<llama_v3_token> input   = {1, 395, 396};
    std::string                 out;
    int                         n_past  = 0;
    bool                        ended   = false;
    for (int step = 0; step < 32 && !ended; ++step) {
        ASSERT_EQ(v3_test::eval(ctx.get(), input, n_past), 0);
        n_past += (int)input.size();
        const float* logits = llama_v3_get_logits(ctx.get());
        std::vector<llama_v3_token_data> d;
        for (int i = 0; i < n_vocab; ++i) d.push_back({i, logits[i], 0.0f});
        llama_v3_token_data_array a = {d.data(), d.size(), false};
        llama_v3_sample_grammar(ctx.get(), &a, g.get());
        const llama_v3_token next = llama_v3_sample_token_greedy(ctx.get(), &a);
        ASSERT_GE(next, 0);
        ASSERT_TRUE(std::isfinite(d[next].logit)) << "a token the grammar refused";
        v3_test::LogCapture log;
        llama_v3_grammar_accept_token(ctx.get(), g.get(), next);
        ASSERT_TRUE(log.messages.empty()) << log.all();
        if (next == llama_v3_token_eos()) {
            ended = true;
        } else {
            out += llama_v3_token_to_str(ctx.get(), next);
            input = {next};
        }
    }
    EXPECT_TRUE(ended) << out;
    const std::vector<std::string> accepted = {
        " distribute the Document", " distribute the work", " distribute a Document",
        " distribute a work",       " distribute it Document", " distribute it work"};
    EXPECT_NE(std::find(accepted.begin(), accepted.end(), out), accepted.end()) << out;
    EXPECT_GT(ctx->t_sample_us, 0);
}

} // namespace
