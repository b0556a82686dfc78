// The grammar engine: UTF-8 decoding with carry-over, incomplete sequences
// against sets, filtering and accepting over a small vocabulary, copies,
// refused tokens and rule arrays, long chains and long texts, equal stacks
// kept once and the step limits, and a JSON grammar driving greedy picks
// over the LLaMA-2 vocabulary.
#include "grammar-parser.h"
#include "grammar.h"

#include "llama-fixture.h"
#include "context.h"
#include "vocab-fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using vocab_test::add_spm_byte_tokens;
using vocab_test::add_token;

// <unk>, <s>, </s> (end of sequence, id 2), the 256 byte tokens (id 3 + byte)
// and a few pieces.
const llama_model& small_model() {
    static const vocab_test::LoadedVocab loaded = [] {
        // The order of the additions fixes the ids that the rest of the tests count on: three
        // special tokens, then the byte tokens, then the pieces. A token inserted before the byte
        // tokens would shift byte_token, and one before "</s>" would shift k_eos.
        vocab_test::VocabSpec spec;
        add_token(spec, "<unk>", 0.0f, TOKEN_TYPE_UNKNOWN);
        add_token(spec, "<s>", 0.0f, TOKEN_TYPE_CONTROL);
        add_token(spec, "</s>", 0.0f, TOKEN_TYPE_CONTROL);
        add_spm_byte_tokens(spec);
        // The last piece is written as two literals because a hex escape takes every hex digit
        // that follows, and the letter a is one. It is U+2581, the mark SentencePiece uses for a
        // space, followed by a.
        for (const char* piece : {"a", "b", "c", "ab", "x", "y", "\xc3\xa9",
                                  "\xe2\x96\x81"
                                  "a"}) {
            add_token(spec, piece);
        }
        return vocab_test::load_vocab(spec);
    }();
    EXPECT_EQ(loaded.error, "");
    return *loaded.model;
}

const llama_token k_eos = 2;

llama_token byte_token(uint8_t byte) {
    // For 'a' (97) this gives 100. The unsigned parameter matters for bytes from 0x80 up: 0xC3 is
    // 195 and gives 198, where a signed char would give a negative number.
    return 3 + byte;
}

llama_token piece(const std::string& text) {
    // The lookup throws for a text that is not in the vocabulary, so a misspelled piece fails its
    // test at once and cannot pass as some other id.
    return small_model().vocab.token_to_id.at(text);
}

// A grammar from text; null when the text or the rules are refused.
struct Grammar {
    grammar_parser::parse_state state;
    // Owned by this struct. Null stands for a refusal by the parser or by llama_grammar_init, and
    // the tests check it before they use the grammar.
    llama_grammar*              grammar = nullptr;

    explicit Grammar(const std::string& text) {
        state = grammar_parser::parse(text.c_str());
        // This has to come before the lookup of "root", which would throw on the empty ids of a
        // refused text.
        if (state.rules.empty()) return;
        auto c_rules = state.c_rules();
        grammar = llama_grammar_init(c_rules.data(), c_rules.size(), state.symbol_ids.at("root"));
    }
    ~Grammar() { llama_grammar_free(grammar); }
    // A copied struct would hold the same pointer, and both destructors would free it. Tests that
    // need a second grammar call llama_grammar_copy.
    Grammar(const Grammar&)            = delete;
    Grammar& operator=(const Grammar&) = delete;
};

// The ids of the whole vocabulary that the filter leaves finite.
std::set<llama_token> allowed(llama_context& ctx, const llama_grammar* grammar) {
    const size_t                  n = ctx.model.vocab.n_vocab();
    std::vector<llama_token_data> data;
    // Every logit starts at 0, so a value that is no longer finite afterwards was put there by the
    // filter.
    for (size_t i = 0; i < n; ++i) data.push_back({(llama_token)i, 0.0f, 0.0f});
    llama_token_data_array array = {data.data(), data.size(), false};
    // Filtering reads the grammar through a const pointer and does not advance it, so this helper
    // can be called any number of times between two accepted tokens.
    llama_sample_grammar(&ctx, &array, grammar);
    EXPECT_EQ(array.size, n) << "the list keeps its size";
    std::set<llama_token> ids;
    for (const auto& d : data) {
        if (std::isfinite(d.logit)) ids.insert(d.id);
    }
    return ids;
}

// Whether a lone text survives the rejection against the grammar's stacks.
bool survives(const llama_grammar* grammar, const std::string& text) {
    // Kept in a named variable because the candidate below holds a bare pointer to the code
    // points. The start state {0, 0} means that no bytes are carried in, whatever the grammar
    // itself has pending.
    const auto                     decoded    = llama_decode_utf8(text, {0, 0});
    const llama_grammar_candidates candidates = {{0, decoded.first.data(), decoded.second}};
    // The result lists the refused candidates. With one candidate, an empty list means that some
    // stack could take the whole text.
    return grammar_reject_candidates(grammar->rules, grammar->stacks, candidates).empty();
}

TEST(GrammarUtf8, DecodeWithCarryOver) {
    struct Row {
        const char*           what;
        std::string           text;
        llama_partial_utf8    in;
        std::vector<uint32_t> code_points; // without the terminating 0
        llama_partial_utf8    out;
    };
    // A state is the bits gathered so far and the number of bytes still owed, with -1 for an
    // invalid sequence. 0xC3 leaves its low bits 0x03 and one byte owed; 0xA9 adds six bits, 3 *
    // 64 + 0x29 = 0xE9. After 0xE2 0x80 the value is 2 * 64 + 0 = 0x80 with one byte owed. Once
    // nothing is owed, the value is the last code point.
    const Row rows[] = {
        {"ASCII", "ab", {0, 0}, {'a', 'b'}, {'b', 0}},
        {"first half of U+00E9", "\xc3", {0, 0}, {}, {0x03, 1}},
        {"second half completes it", "\xa9", {0x03, 1}, {0xE9}, {0xE9, 0}},
        {"carried, completed, then more", "\xa9z", {0x03, 1}, {0xE9, 'z'}, {'z', 0}},
        {"two bytes of three", "\xe2\x80", {0, 0}, {}, {0x80, 1}},
        {"four bytes", "\xf0\x9f\x98\x80", {0, 0}, {0x1F600}, {0x1F600, 0}},
        {"a text ending inside a sequence keeps the rest", "a\xe2", {0, 0}, {'a'}, {0x02, 2}},
        {"continuation byte as a start", "\x80", {0, 0}, {}, {0, -1}},
        {"invalid later discards what came before", "ab\xbf", {0, 0}, {}, {0, -1}},
        {"carried sequence not continued", "b", {0x03, 1}, {}, {0, -1}},
        {"empty text keeps the carried state", "", {0x03, 1}, {}, {0x03, 1}},
        {"an invalid state is not continued", "a", {0, -1}, {'a'}, {'a', 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto            decoded  = llama_decode_utf8(row.text, row.in);
        std::vector<uint32_t> expected = row.code_points;
        // The decoder ends each list with a 0, also when it yields no character. An invalid text
        // therefore gives the lone 0, even if good characters came first.
        expected.push_back(0);
        EXPECT_EQ(decoded.first, expected);
        EXPECT_EQ(decoded.second.value, row.out.value);
        EXPECT_EQ(decoded.second.n_remain, row.out.n_remain);
    }
}

TEST(GrammarUtf8, IncompleteSequencesAgainstSets) {
    struct Row {
        const char* what;
        const char* grammar;
        std::string text;
        bool        survives;
    };
    // A pending sequence stands for the range of characters it may still become. 0xE2 0x80 holds
    // 0x80 with one byte owed, so U+2000 to U+203F, which contains U+2019; 0xE2 0x81 gives U+2040
    // to U+207F, which does not. For a plain set, one possible hit is enough to keep the text. For
    // a negated set, one possible hit is enough to refuse it, although other completions would be
    // fine.
    const Row rows[] = {
        {"0xE2 could be U+2000-U+2FFF: misses a-z", "root ::= [a-z]", "\xe2", false},
        {"... so a negated a-z takes it", "root ::= [^a-z]", "\xe2", true},
        {"... and a set with U+2019 takes it", "root ::= [a\\u2019]", "\xe2", true},
        {"0xE2 0x80 still could be U+2019", "root ::= [\\u2019]", "\xe2\x80", true},
        {"0xE2 0x81 could not", "root ::= [\\u2019]", "\xe2\x81", false},
        {"a negated set refuses when a completion hits it", "root ::= [^\\u2019]", "\xe2\x80",
         false},
        {"0xC3 could be U+00E9", "root ::= [\\u00e0-\\u00ff]", "\xc3", true},
        {"0xC0 only overlong", "root ::= [^a]", "\xc0", false},
        {"0xC1 only overlong", "root ::= [\\x00-\\x7f]", "\xc1", false},
        {"0xE0 starts at U+0800", "root ::= [\\u07ff]", "\xe0", false},
        {"0xE0 reaches U+0800", "root ::= [\\u0800]", "\xe0", true},
        {"0xF0 starts at U+10000", "root ::= [\\uffff]", "\xf0", false},
        {"0xF0 reaches U+10000", "root ::= [\\U00010000]", "\xf0", true},
        {"continuation byte first: invalid", "root ::= [^a]", "\x80", false},
        {"complete character then a partial", "root ::= \"a\" [\\u00e9]", "a\xc3", true},
        {"complete grammar refuses a pending sequence", "root ::= \"a\"", "a\xc3", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Grammar g(row.grammar);
        // Fatal, because survives reads the rules and stacks through this pointer.
        ASSERT_NE(g.grammar, nullptr);
        EXPECT_EQ(survives(g.grammar, row.text), row.survives);
    }
}

TEST(GrammarEngine, FilterAndAcceptOneCharacter) {
    llama_context ctx(small_model(), 0);
    Grammar       g("root ::= \"a\"");
    ASSERT_NE(g.grammar, nullptr);

    // The piece "a" and the byte token of 'a'; not "ab", not end-of-sequence,
    // not the empty texts of <s> and </s>, not " a".
    EXPECT_EQ(allowed(ctx, g.grammar), (std::set<llama_token>{piece("a"), byte_token('a')}));

    EXPECT_TRUE(llama_grammar_accept_token(&ctx, g.grammar, piece("a")));
    // A stack lists the elements still owed on one way through the rules. One empty stack means
    // that nothing is owed, so the grammar is complete and end-of-sequence becomes the one token
    // allowed.
    ASSERT_EQ(g.grammar->stacks.size(), 1u);
    EXPECT_TRUE(g.grammar->stacks[0].empty()) << "complete";
    EXPECT_EQ(allowed(ctx, g.grammar), (std::set<llama_token>{k_eos}));
    EXPECT_TRUE(llama_grammar_accept_token(&ctx, g.grammar, k_eos));
}

TEST(GrammarEngine, CharacterSplitOverTwoTokens) {
    llama_context ctx(small_model(), 0);
    Grammar       g("root ::= \"\xc3\xa9\"");
    ASSERT_NE(g.grammar, nullptr);
    EXPECT_EQ(allowed(ctx, g.grammar),
              (std::set<llama_token>{piece("\xc3\xa9"), byte_token(0xC3)}));

    EXPECT_TRUE(llama_grammar_accept_token(&ctx, g.grammar, byte_token(0xC3)));
    // The same state the decoder gives for a lone 0xC3. The grammar keeps it between tokens, so
    // the next token's bytes are read as the rest of this character.
    EXPECT_EQ(g.grammar->partial_utf8.value, 0x03u);
    EXPECT_EQ(g.grammar->partial_utf8.n_remain, 1);
    // Only the continuation byte now: the whole "é" starts a new sequence.
    EXPECT_EQ(allowed(ctx, g.grammar), (std::set<llama_token>{byte_token(0xA9)}));

    EXPECT_TRUE(llama_grammar_accept_token(&ctx, g.grammar, byte_token(0xA9)));
    // The second byte completes U+00E9, and that character is what the rule is matched against.
    // The literal is then used up.
    EXPECT_EQ(g.grammar->partial_utf8.n_remain, 0);
    EXPECT_EQ(allowed(ctx, g.grammar), (std::set<llama_token>{k_eos}));
}

TEST(GrammarEngine, AlternatesWithTheSameStartKeepTwoStacks) {
    llama_context ctx(small_model(), 0);
    Grammar       g("root ::= \"ab\" | \"ac\"");
    ASSERT_NE(g.grammar, nullptr);
    EXPECT_EQ(allowed(ctx, g.grammar),
              (std::set<llama_token>{piece("a"), piece("ab"), byte_token('a')}));
    EXPECT_TRUE(llama_grammar_accept_token(&ctx, g.grammar, piece("a")));
    // Both alternates took the 'a'. One stack now owes 'b' and the other 'c', and a token is
    // allowed when at least one of them takes it.
    EXPECT_EQ(g.grammar->stacks.size(), 2u);
    EXPECT_EQ(allowed(ctx, g.grammar),
              (std::set<llama_token>{piece("b"), piece("c"), byte_token('b'), byte_token('c')}));
    // No stack takes 'a' now.
    EXPECT_TRUE(grammar_accept_codepoint(g.grammar->rules, g.grammar->stacks, 'a').empty());
}

TEST(GrammarEngine, CompleteGrammarGoesOnAlongOtherStacks) {
    // "a" is complete and may go on: end-of-sequence and "a" are both allowed.
    llama_context ctx(small_model(), 0);
    Grammar       g("root ::= [a]+");
    ASSERT_NE(g.grammar, nullptr);
    EXPECT_TRUE(llama_grammar_accept_token(&ctx, g.grammar, piece("a")));
    // The plus rule is "[a] itself | [a]". After one "a" the first alternate is back at its start
    // and the second has ended, so an empty stack lies beside those that want another 'a'.
    EXPECT_EQ(allowed(ctx, g.grammar), (std::set<llama_token>{k_eos, piece("a"), byte_token('a')}));
}

TEST(GrammarEngine, CopiesEvolveApart) {
    llama_context ctx(small_model(), 0);
    Grammar       g("root ::= \"a\" \"x\" | \"b\" \"y\"");
    ASSERT_NE(g.grammar, nullptr);
    llama_grammar* copy = llama_grammar_copy(g.grammar);
    ASSERT_NE(copy, nullptr);
    // Stacks hold pointers to rule elements. Entries taken over from the source unchanged would
    // dangle once the source is freed further down. Looking at rules[0] is enough here because
    // this grammar has the root rule alone.
    for (const auto& stack : copy->stacks) {
        for (const llama_grammar_element* entry : stack) {
            EXPECT_TRUE(entry >= copy->rules[0].data() &&
                        entry < copy->rules[0].data() + copy->rules[0].size())
                << "points into the copy's own rules";
        }
    }

    // The two grammars now take different alternates. State shared between them would show as the
    // wrong follower in one of the next two checks.
    EXPECT_TRUE(llama_grammar_accept_token(&ctx, g.grammar, piece("a")));
    EXPECT_TRUE(llama_grammar_accept_token(&ctx, copy, piece("b")));
    EXPECT_EQ(allowed(ctx, g.grammar), (std::set<llama_token>{piece("x"), byte_token('x')}));
    EXPECT_EQ(allowed(ctx, copy), (std::set<llama_token>{piece("y"), byte_token('y')}));

    // The copy outlives its source.
    llama_grammar_free(g.grammar);
    // The grammar was freed by hand just above, so the pointer is cleared to keep the destructor
    // of g from freeing it a second time.
    g.grammar = nullptr;
    EXPECT_TRUE(llama_grammar_accept_token(&ctx, copy, piece("y")));
    EXPECT_EQ(allowed(ctx, copy), (std::set<llama_token>{k_eos}));
    llama_grammar_free(copy);
    // Freeing null does nothing. The destructor of Grammar relies on this after a refused text,
    // and so do the rows below that expect no grammar.
    llama_grammar_free(nullptr);
}

TEST(GrammarEngine, RefusedTokensLeaveTheGrammarAsItWas) {
    llama_context          ctx(small_model(), 0);
    llama_test::LogCapture log;
    Grammar                g("root ::= \"a\" \"b\"");
    ASSERT_NE(g.grammar, nullptr);

    // A copy of the stacks themselves. Their entries are pointers into the same rules, so
    // comparing them later shows whether any position moved.
    const llama_grammar_stacks before = g.grammar->stacks;
    EXPECT_FALSE(llama_grammar_accept_token(&ctx, g.grammar, k_eos)) << "not complete yet";
    EXPECT_FALSE(llama_grammar_accept_token(&ctx, g.grammar, piece("b")));
    EXPECT_FALSE(llama_grammar_accept_token(&ctx, g.grammar, piece("x")));
    EXPECT_TRUE(g.grammar->stacks == before);
    EXPECT_EQ(g.grammar->partial_utf8.n_remain, 0);
    EXPECT_NE(log.all().find("end-of-sequence token 2 before the grammar is complete"),
              std::string::npos);
    EXPECT_NE(
        log.all().find("the grammar does not allow token " + std::to_string(piece("b")) + " \"b\""),
        std::string::npos);

    // A text that fails after its first character changes nothing either.
    Grammar two("root ::= \"a\" \"c\"");
    ASSERT_NE(two.grammar, nullptr);
    // The 'a' of "ab" fits and the 'b' does not. The next check still finds the start position, so
    // accepting a token is all or nothing: no character counts until the whole text has fitted.
    EXPECT_FALSE(llama_grammar_accept_token(&ctx, two.grammar, piece("ab")));
    EXPECT_EQ(allowed(ctx, two.grammar), (std::set<llama_token>{piece("a"), byte_token('a')}));

    // After the refusals the grammar goes on as before.
    EXPECT_TRUE(llama_grammar_accept_token(&ctx, g.grammar, piece("ab")));
    EXPECT_EQ(allowed(ctx, g.grammar), (std::set<llama_token>{k_eos}));
}

TEST(GrammarEngine, EveryCandidateRejected) {
    // A list the grammar takes nothing of: all -inf; whatever is picked is
    // refused, and the grammar can still filter (it keeps its stacks).
    llama_context ctx(small_model(), 0);
    Grammar       g("root ::= \"c\"");
    ASSERT_NE(g.grammar, nullptr);
    // Both logits start finite, so the infinities checked below come from the filter.
    std::vector<llama_token_data> data  = {{piece("a"), 1.0f, 0.0f}, {piece("b"), 2.0f, 0.0f}};
    llama_token_data_array        array = {data.data(), data.size(), false};
    llama_sample_grammar(&ctx, &array, g.grammar);
    EXPECT_TRUE(std::isinf(data[0].logit) && std::isinf(data[1].logit));

    llama_test::LogCapture quiet;
    const llama_token      picked = llama_sample_token_greedy(&ctx, &array);
    EXPECT_FALSE(llama_grammar_accept_token(&ctx, g.grammar, picked));
    // The rejection asserts that there is at least one stack, so a refusal that emptied the list
    // would make the next filter call abort.
    EXPECT_FALSE(g.grammar->stacks.empty());
    EXPECT_EQ(allowed(ctx, g.grammar), (std::set<llama_token>{piece("c"), byte_token('c')}));
}

TEST(GrammarEngine, InitRefusesRulesTheEngineCannotRun) {
    using E                  = llama_grammar_element;
    const E end              = {LLAMA_GRETYPE_END, 0};
    const E char_a           = {LLAMA_GRETYPE_CHAR, 'a'};
    const E rule_a[]         = {char_a, end};
    const E ref_5[]          = {{LLAMA_GRETYPE_RULE_REF, 5}, end};
    const E ref_1[]          = {{LLAMA_GRETYPE_RULE_REF, 1}, end};
    // Rule 0 is "itself a | a": its first element leads back to it with no character taken.
    const E left_recursive[] = {
        {LLAMA_GRETYPE_RULE_REF, 0}, char_a, {LLAMA_GRETYPE_ALT, 0}, char_a, end};
    // Rule 0 is "rule 1, then itself". Rule 1, declared next, begins with an ALT, which makes its
    // first alternate empty, so rule 0 can come back to itself through nothing.
    const E nullable_then_0[] = {{LLAMA_GRETYPE_RULE_REF, 1}, {LLAMA_GRETYPE_RULE_REF, 0}, end};
    const E empty_or_a[]      = {{LLAMA_GRETYPE_ALT, 0}, char_a, end};

    struct Row {
        const char*           what;
        // These are bare pointers without lengths, so the END that closes every array above is
        // what marks where a rule stops. A null entry is a rule id that has no definition.
        std::vector<const E*> rules;
        size_t                start;
        const char*           message; // nullptr: accepted
    };
    const Row rows[] = {
        {"a plain rule", {rule_a}, 0, nullptr},
        {"an unused null rule", {rule_a, nullptr}, 0, nullptr},
        {"reference beyond the rules", {ref_5}, 0, "a reference names rule 5, which is missing"},
        {"reference to a null rule",
         {ref_1, nullptr},
         0,
         "a reference names rule 1, which is missing"},
        {"start beyond the rules", {rule_a}, 1, "start rule 1 is not among the 1 rules"},
        {"null start rule", {rule_a, nullptr}, 1, "start rule 1 is not among the 2 rules"},
        {"direct left recursion",
         {left_recursive},
         0,
         "rule 0 can reach itself before a character"},
        {"left recursion behind an empty rule",
         {nullable_then_0, empty_or_a},
         0,
         "rule 0 can reach itself before a character"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        llama_test::LogCapture log;
        std::vector<const E*>  rules   = row.rules;
        llama_grammar*         grammar = llama_grammar_init(rules.data(), rules.size(), row.start);
        if (row.message == nullptr) {
            EXPECT_NE(grammar, nullptr);
            // An accepted grammar, including the one with an unused null rule, has to leave the
            // log silent.
            EXPECT_EQ(log.all(), "");
        } else {
            EXPECT_EQ(grammar, nullptr);
            EXPECT_NE(log.all().find(row.message), std::string::npos) << log.all();
        }
        llama_grammar_free(grammar);
    }
}

TEST(GrammarEngine, LongChainsAndLongTexts) {
    // 100,000 rules each naming the next before the one character: advancing
    // and the rule check walk them without deep recursion.
    const size_t                                    n = 100000;
    std::vector<std::vector<llama_grammar_element>> rules(n);
    // Written as i + 1 < n so that the last rule is left out; it gets the one character below.
    for (size_t i = 0; i + 1 < n; ++i) {
        rules[i] = {{LLAMA_GRETYPE_RULE_REF, (uint32_t)(i + 1)}, {LLAMA_GRETYPE_END, 0}};
    }
    rules[n - 1] = {{LLAMA_GRETYPE_CHAR, 'a'}, {LLAMA_GRETYPE_END, 0}};
    std::vector<const llama_grammar_element*> c_rules;
    // Collected after all rules are in place, because assigning to a rule later could move its
    // elements and leave the pointer stale.
    for (const auto& rule : rules) c_rules.push_back(rule.data());
    llama_grammar* chain = llama_grammar_init(c_rules.data(), c_rules.size(), 0);
    ASSERT_NE(chain, nullptr);
    EXPECT_TRUE(survives(chain, "a"));
    // The chain leads to a single 'a', so a second one finds nothing left that could take it.
    EXPECT_FALSE(survives(chain, "aa"));
    llama_grammar_free(chain);

    // A candidate text of 100,000 characters (texts come from model files):
    // the rejection walks it without deep recursion.
    Grammar g("root ::= [a]*");
    ASSERT_NE(g.grammar, nullptr);
    const std::string long_text(100000, 'a');
    EXPECT_TRUE(survives(g.grammar, long_text));
    // The refusing character is the last of 100,001, so the walk has to cover the whole text
    // before it can tell.
    EXPECT_FALSE(survives(g.grammar, long_text + "b"));
}

// Every stack of the grammar, each once.
bool stacks_distinct(const llama_grammar* grammar) {
    // A set drops equal stacks, so the sizes agree only when there was no duplicate. Stacks are
    // equal when they hold the same element pointers in the same order.
    const std::set<llama_grammar_stack> distinct(grammar->stacks.begin(), grammar->stacks.end());
    return distinct.size() == grammar->stacks.size();
}

TEST(GrammarEngine, EqualStacksAreKeptOnce) {
    struct Row {
        const char* what;
        const char* grammar;
        std::string text;   // accepted code point by code point
        // The checks below allow one more than this number, which leaves room for the empty stack
        // of a complete grammar. For the six repeats that is 64 choices and the complete stack, 65
        // in all.
        size_t      stacks; // after the start and after each code point
    };
    const Row rows[] = {
        // Two alternates reach the same set with nothing below it.
        {"one rule reached twice", "root ::= x | x\nx ::= [a]", "a", 1},
        // Each code point took every stack to the same 3 sets and the empty
        // stack: 3 times as many stacks per code point.
        {"three equal alternates under a star", "root ::= ([a-z ] | [a-z ] | [a-z ])*",
         "hello world", 4},
        // Every choice of the six repeats is a distinct stack (64), and after
        // an "a" the same 64 and the complete one come back.
        {"six nested repeats", "root ::= [a]++++++", "aaaa", 64},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Grammar g(row.grammar);
        ASSERT_NE(g.grammar, nullptr);
        EXPECT_LE(g.grammar->stacks.size(), row.stacks + 1);
        EXPECT_TRUE(stacks_distinct(g.grammar));
        // Going one code point at a time lets the count be checked after each step. Growth by a
        // factor of 3, without merging, would pass the bound of 5 within a few characters.
        for (char c : row.text) {
            ASSERT_TRUE(llama_grammar_accept_text(*g.grammar, std::string(1, c)));
            EXPECT_LE(g.grammar->stacks.size(), row.stacks + 1) << "after '" << c << "'";
            EXPECT_TRUE(stacks_distinct(g.grammar));
        }
    }
}

TEST(GrammarEngine, StepLimitsRefuseGrammarsAtTheStart) {
    using E = llama_grammar_element;
    // rules[i] ::= rules[i + 1] "x" ... ending in "a": the start stack grows
    // by one entry per rule, and expanding it costs the square of that.
    auto growing_chain = [](size_t n) {
        // With n = 3 the rules are 0 ::= 1 "x", 1 ::= 2 "x" and 2 ::= "a". Following the
        // references leaves one "x" owed per level, with the "a" on top. Rebuilding the stack at
        // each level handles about n * n / 2 entries: some 5,000 for 100 rules and 605,000 for
        // 1100.
        std::vector<std::vector<E>> rules(n);
        for (size_t i = 0; i + 1 < n; ++i) {
            rules[i] = {{LLAMA_GRETYPE_RULE_REF, (uint32_t)(i + 1)}, {LLAMA_GRETYPE_CHAR, 'x'},
                        {LLAMA_GRETYPE_END, 0}};
        }
        rules[n - 1] = {{LLAMA_GRETYPE_CHAR, 'a'}, {LLAMA_GRETYPE_END, 0}};
        return rules;
    };
    auto from_text = [](const std::string& text) {
        const grammar_parser::parse_state state = grammar_parser::parse(text.c_str());
        // The rules are copied out, so they outlive the parse state. Each text defines root first,
        // which gives it id 0, and the loop below can use 0 as the start rule for every row.
        return state.rules;
    };
    // Builds sixteen references to x in front of the "a". Both alternates of x are empty, so each
    // reference doubles the number of paths without adding a character.
    std::string meeting_paths = "root ::=";
    for (int i = 0; i < 16; ++i) meeting_paths += " x";
    meeting_paths += " \"a\"\nx ::= \"\" | \"\"";

    struct Row {
        const char*                 what;
        std::vector<std::vector<E>> rules;
        bool                        accepted;
    };
    const Row rows[] = {
        // 2^12 = 4096 stacks at the start: within the limit.
        {"twelve nested repeats", from_text("root ::= [a]++++++++++++"), true},
        // 2^14 = 16384 distinct stacks: more than the limit.
        {"fourteen nested repeats", from_text("root ::= [a]++++++++++++++"), false},
        // 2^16 paths through the empty alternates, all meeting in one stack:
        // each stack on the way is expanded once.
        {"paths that meet again", from_text(meeting_paths), true},
        {"a short growing chain", growing_chain(100), true},
        // About 1100^2 / 2 entries on the way: past a step's work.
        {"a long growing chain", growing_chain(1100), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A text that the parser refused would give no rules, and the row would then test
        // something else than the step limit.
        ASSERT_FALSE(row.rules.empty());
        std::vector<const E*> c_rules;
        for (const auto& rule : row.rules) c_rules.push_back(rule.data());
        llama_test::LogCapture log;
        llama_grammar*         grammar = llama_grammar_init(c_rules.data(), c_rules.size(), 0);
        EXPECT_EQ(grammar != nullptr, row.accepted);
        if (grammar != nullptr) {
            EXPECT_LE(grammar->stacks.size(), LLAMA_GRAMMAR_MAX_STACKS);
            EXPECT_TRUE(survives(grammar, "a"));
        } else {
            // The long chain ends in this same message, though it would have a single stack: the
            // limit on the work of a step is reported in the same words as the limit on the number
            // of stacks.
            EXPECT_NE(log.all().find("the grammar needs more than 8192 parse positions at its start"),
                      std::string::npos)
                << log.all();
        }
        llama_grammar_free(grammar);
    }
}

TEST(GrammarEngine, StepLimitsRefuseTextsLater) {
    // Each "a" doubles the stacks (a "b" or a "c" is owed for it): the 12th
    // would need 12288.
    llama_context          ctx(small_model(), 0);
    llama_test::LogCapture log;
    // After k tokens there are 2^k ways to owe closers, and each stands in three stacks: one for
    // each alternate that begins with "a" and one that goes on to the closers. That makes 3 * 2^k:
    // 6144 after the 11th "a", and 12288 for the 12th, which is past 8192.
    Grammar                g("root ::= \"a\" root \"b\" | \"a\" root \"c\" | \"\"");
    ASSERT_NE(g.grammar, nullptr);
    // The loop stops at the first refusal. Its bound of 14 keeps the test finite even if no
    // refusal comes.
    int accepted = 0;
    while (accepted < 14 && llama_grammar_accept_token(&ctx, g.grammar, piece("a"))) accepted++;
    EXPECT_EQ(accepted, 11);
    EXPECT_LE(g.grammar->stacks.size(), LLAMA_GRAMMAR_MAX_STACKS);

    // Refused again, and by the filter, which still lets the closers through.
    const llama_grammar_stacks before = g.grammar->stacks;
    EXPECT_FALSE(llama_grammar_accept_token(&ctx, g.grammar, byte_token('a')));
    // A step that runs into the limit leaves the stacks untouched, like a token that does not fit.
    EXPECT_TRUE(g.grammar->stacks == before);
    // Both closers are open because the stacks hold each choice made for the latest "a".
    // End-of-sequence is missing since eleven closers are still owed.
    EXPECT_EQ(allowed(ctx, g.grammar), (std::set<llama_token>{piece("b"), piece("c"),
                                                              byte_token('b'), byte_token('c')}));

    // One line names the limit, however often it refused.
    const std::string line = "the grammar needs more than 8192 parse positions here";
    const std::string all  = log.all();
    ASSERT_NE(all.find(line), std::string::npos) << all;
    // The second search starts one character after the first hit, so it finds the line only if it
    // was logged again.
    EXPECT_EQ(all.find(line, all.find(line) + 1), std::string::npos) << all;

    // A closer makes the stacks shorter, so the grammar can leave the limit behind and go on.
    EXPECT_TRUE(llama_grammar_accept_token(&ctx, g.grammar, piece("b")));
}

TEST(GrammarEngine, RejectionKeepsInputOrderAndJudgesEachOnce) {
    Grammar g("root ::= \"ab\" | \"ac\" | [b]");
    ASSERT_NE(g.grammar, nullptr);
    // "ad" fails at its second character, "c" at its first, and "ba" after its 'b' has completed
    // the grammar. A lone "a" stays, because a text need not finish the grammar. That leaves the
    // indices 0, 3 and 5.
    const char* const texts[] = {"ad", "ab", "b", "c", "a", "ba"};
    // Owns the code points. The candidates hold pointers into these lists, so this has to outlive
    // them and the rejected entries.
    std::vector<std::pair<std::vector<uint32_t>, llama_partial_utf8>> decoded;
    for (const char* text : texts) decoded.push_back(llama_decode_utf8(text, {0, 0}));
    llama_grammar_candidates candidates;
    for (size_t i = 0; i < decoded.size(); ++i) {
        candidates.push_back({i, decoded[i].first.data(), decoded[i].second});
    }
    const auto rejected =
        grammar_reject_candidates(g.grammar->rules, g.grammar->stacks, candidates);
    std::vector<size_t> indices;
    for (const auto& r : rejected) {
        indices.push_back(r.index);
        // This compares pointers, not contents. Matching moves along a text as it goes, and a
        // rejected candidate has to come back pointing at its first character, not at the one that
        // failed.
        EXPECT_EQ(r.code_points, candidates[r.index].code_points) << "at the start of its text";
    }
    EXPECT_EQ(indices, (std::vector<size_t>{0, 3, 5}));
}

TEST(GrammarDeathTest, Preconditions) {
    llama_context ctx(small_model(), 0);
    Grammar       g("root ::= \"a\"");
    ASSERT_NE(g.grammar, nullptr);
    const auto                     decoded    = llama_decode_utf8("a", {0, 0});
    const llama_grammar_candidates candidates = {{0, decoded.first.data(), decoded.second}};
    // The statement runs in a child process, so its abort leaves ctx and g usable for the second
    // check.
    EXPECT_DEATH(grammar_reject_candidates(g.grammar->rules, {}, candidates),
                 hostlm_test::assert_regex("!stacks.empty()"));
    std::vector<llama_token_data> data  = {{0, 0.0f, 0.0f}};
    llama_token_data_array        array = {data.data(), data.size(), false};
    EXPECT_DEATH(llama_sample_grammar(nullptr, &array, g.grammar),
                 hostlm_test::assert_regex("ctx"));
}

// ---------------------------------------------------------------------------
// A JSON grammar over the LLaMA-2 vocabulary

const char* const k_json_grammar = R"(# A JSON document with an object at the top.
root    ::= object
value   ::= object | array | string | number | literal
object  ::= "{" ws ( member ( "," ws member )* )? "}" ws
member  ::= string ":" ws value
array   ::= "[" ws ( value ( "," ws value )* )? "]" ws
string  ::= "\"" ( [^"\\\x00-\x1f] | "\\" escape )* "\"" ws
escape  ::= ["\\/bfnrt] | "u" hex hex hex hex
hex     ::= [0-9a-fA-F]
number  ::= "-"? ( "0" | [1-9] [0-9]* ) ( "." [0-9]+ )? ( [eE] [-+]? [0-9]+ )? ws
literal ::= ( "true" | "false" | "null" ) ws
ws      ::= [ \t\n]*
)";

// A strict JSON reader, for the texts the grammar lets through.
class JsonChecker {
public:
    // Keeps a reference, so the text has to outlive the checker. Where a literal is passed, the
    // temporary string lives to the end of the full expression, which covers the call to
    // object_document.
    explicit JsonChecker(const std::string& text) : s_(text) {}

    // Reads one document from the current position, so a checker serves for one call. The last
    // comparison is what refuses "{} x": the object itself is fine, but text remains after it.
    bool object_document() {
        skip_ws();
        if (peek() != '{' || !value()) return false;
        skip_ws();
        return i_ == s_.size();
    }

private:
    // Returns a zero at the end of the text, which matches none of the characters the callers look
    // for, so they need no bounds check of their own.
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    void skip_ws() {
        while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') i_++;
    }
    bool word(const char* w) {
        const size_t n = strlen(w);
        // The comparison takes at most the characters that are left, so a text that ends in "tru"
        // is unequal to "true" and nothing is read past its end.
        if (s_.compare(i_, n, w) != 0) return false;
        i_ += n;
        return true;
    }
    bool digits() {
        const size_t start = i_;
        while (peek() >= '0' && peek() <= '9') i_++;
        // False when there was no digit at all. This is how number refuses "1." and "1e".
        return i_ > start;
    }
    bool value() {
        skip_ws();
        // The first character decides the kind of value. Whatever matches no case goes to number,
        // which refuses it unless it begins with a minus or a digit. Arrays and objects come back
        // here through sequence, so the call depth follows the nesting of the text.
        switch (peek()) {
            case '{': return sequence('}', true);
            case '[': return sequence(']', false);
            case '"': return string();
            case 't': return word("true");
            case 'f': return word("false");
            case 'n': return word("null");
            default: return number();
        }
    }
    // An object (members) or an array (values) after its opening bracket.
    bool sequence(char close, bool members) {
        i_++;
        skip_ws();
        if (peek() == close) {
            i_++;
            return true;
        }
        // Each round reads one whole entry. After a comma the loop demands another entry, and so
        // {"a":1,} fails: string finds the closing bracket where a quote has to be.
        while (true) {
            skip_ws();
            if (members) {
                if (!string()) return false;
                skip_ws();
                if (peek() != ':') return false;
                i_++;
            }
            if (!value()) return false;
            skip_ws();
            if (peek() == ',') {
                i_++;
                continue;
            }
            if (peek() != close) return false;
            i_++;
            return true;
        }
    }
    bool string() {
        if (peek() != '"') return false;
        i_++;
        while (i_ < s_.size()) {
            // Unsigned, so that the bytes of non-ASCII characters, 0x80 and above, do not turn
            // negative and fall under the control character test below.
            const unsigned char c = (unsigned char)s_[i_++];
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c == '\\') {
                // At the end of the text e is zero, and it is tested for before strchr, which
                // would find the terminating zero of its own list. The index then stands past the
                // end, but the false result goes up through all callers and nothing is read from
                // there.
                const char e = peek();
                i_++;
                if (e == 'u') {
                    // Moves the index along with the count, so after four hex digits it stands on
                    // the character behind the escape.
                    for (int k = 0; k < 4; ++k, ++i_) {
                        if (!isxdigit((unsigned char)peek())) return false;
                    }
                } else if (e == '\0' || !strchr("\"\\/bfnrt", e)) {
                    return false;
                }
            }
        }
        return false;
    }
    bool number() {
        if (peek() == '-') i_++;
        // A leading zero ends the whole part. For "01" the reader stops before the 1 and reports a
        // number; sequence then refuses the text, since it wants a comma or a closing bracket
        // there.
        if (peek() == '0') {
            i_++;
        } else if (peek() >= '1' && peek() <= '9') {
            digits();
        } else {
            return false;
        }
        if (peek() == '.') {
            i_++;
            if (!digits()) return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            i_++;
            if (peek() == '+' || peek() == '-') i_++;
            if (!digits()) return false;
        }
        return true;
    }

    const std::string& s_;
    size_t             i_ = 0;
};

TEST(GrammarJson, CheckerItself) {
    // The JSON test below is worth as much as this checker, so it is first tried on texts of both
    // kinds. "[]" is good JSON but counts as bad here, because the top has to be an object.
    const char* const good[] = {"{}", "{\"a\": [1, -0.5e+3, true, null, \"\\u00e9\\n\"]}",
                                " {\"k\":{}} "};
    const char* const bad[]  = {"[]",   "{",         "{\"a\" 1}", "{\"a\": 01}", "{\"a\": \"\\x\"}",
                                "{} x", "{\"a\":1,}"};
    for (const char* text : good) EXPECT_TRUE(JsonChecker(text).object_document()) << text;
    for (const char* text : bad) EXPECT_FALSE(JsonChecker(text).object_document()) << text;
}

TEST(GrammarJson, GreedyPicksOverTheLlama2VocabularyMakeJson) {
    const llama_model& model = vocab_test::llama2_model();
    llama_context      ctx(model, 0);
    const int          n_vocab = (int)model.vocab.n_vocab();
    const llama_token  eos     = llama_token_eos(&model);

    Grammar g(k_json_grammar);
    ASSERT_NE(g.grammar, nullptr);

    // Logits: noise plus a bias by what a piece holds. For the first steps
    // quotes, colons, commas and opening brackets are favoured and closing
    // brackets and bare blanks held back, so that the text grows keys,
    // values and nesting; then closing pieces are favoured, end of sequence
    // most, so that it ends.
    std::vector<float> bias_open(n_vocab, 0.0f), bias_close(n_vocab, 0.0f);
    for (llama_token id = 0; id < n_vocab; ++id) {
        const std::string text  = llama_token_to_piece_string(&model, id);
        auto              holds = [&text](const char* chars) {
            return text.find_first_of(chars) != std::string::npos;
        };
        // The empty test is needed because searching an empty text also reports that no other
        // character was found, and tokens without text would count as blank.
        const bool blank = !text.empty() && text.find_first_not_of(" \t\n") == std::string::npos;
        // The order of the choices matters for pieces that hold several kinds: "}," contains a
        // closing bracket and a comma, and the first test gives it -10, not 3.
        bias_open[id]    = holds("}]") || blank ? -10.0f
                           : holds("\":,")      ? 3.0f
                           : holds("{[")        ? 2.0f
                                                : 0.0f;
        // The large value for end-of-sequence cannot cut the text short. Until the object is
        // complete the filter puts that token at minus infinity, and no bias brings it back.
        bias_close[id]   = id == eos                                    ? 40.0f
                           : text == "\"" || text == "}" || text == "]" ? 20.0f
                                                                        : 0.0f;
    }
    // The remaining steps, up to 370 of the 400, are there to close whatever these have opened.
    const int n_open_steps = 30;

    // The fixed seed makes each run draw the same noise, and the trace adds it to failure
    // messages.
    hostlm_test::Rng rng(2024);
    SCOPED_TRACE(rng.seed_text());
    std::string text;
    bool        ended = false;
    for (int step = 0; step < 400 && !ended; ++step) {
        std::vector<float>            logits = rng.normal_vector(n_vocab);
        // Built anew in each step because the filter overwrites the logits of refused tokens.
        // Entries are added in id order, and the check of data[id] below relies on that.
        std::vector<llama_token_data> data;
        for (llama_token id = 0; id < n_vocab; ++id) {
            const float bias = step < n_open_steps ? bias_open[id] : bias_close[id];
            data.push_back({id, logits[id] + bias, 0.0f});
        }
        llama_token_data_array array = {data.data(), data.size(), false};
        llama_sample_grammar(&ctx, &array, g.grammar);

        const llama_token id = llama_sample_token_greedy(&ctx, &array);
        // A pick that is not finite would mean that the filter left no token at all, so the
        // grammar would be stuck at this text.
        ASSERT_TRUE(std::isfinite(data[id].logit))
            << "step " << step << " after \"" << text << "\"";
        // The filter and the accepting step have to agree: a token that survived the filter may
        // not be refused here.
        ASSERT_TRUE(llama_grammar_accept_token(&ctx, g.grammar, id));
        if (id == eos) {
            ended = true;
        } else {
            text += llama_token_to_piece_string(&model, id);
        }
    }
    EXPECT_TRUE(ended) << text;
    // Together with the colon below, this keeps a trivial result such as "{}" from passing. That
    // one is also valid JSON, but it would show nothing about members or strings.
    EXPECT_GT(text.size(), 40u);
    EXPECT_NE(text.find(':'), std::string::npos) << "has members";
    EXPECT_TRUE(JsonChecker(text).object_document()) << text;
}

} // namespace
