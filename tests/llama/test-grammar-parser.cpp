// The grammar text parser: round trips through the printer, ids and
// elements, the error table over exact-size texts (no read past the end),
// the refused grammars (undefined rules, no root, left recursion, deep
// nesting) and the printer's own errors.
#include "grammar-parser.h"

#include "llama-impl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using grammar_parser::parse_state;

// The text in a heap block of exactly its size, so that a read past the
// terminating zero shows under AddressSanitizer.
struct ExactText {
    std::unique_ptr<char[]> bytes;
    // The block takes text.size() + 1 bytes, so "root" fills 5 and a read of a sixth already lies
    // outside it. A std::string handed over directly could have spare capacity behind its zero,
    // and an overrun would stay unnoticed there.
    explicit ExactText(const std::string& text) : bytes(new char[text.size() + 1]) {
        memcpy(bytes.get(), text.c_str(), text.size() + 1);
    }
};

// Parses with standard error captured.
struct Parsed {
    parse_state state;
    std::string errors;
};

// The exact block is freed when this returns while the state lives on in the result, so what the
// tests read afterwards has to be held by the state itself.
Parsed parse(const std::string& text) {
    ExactText exact(text);
    testing::internal::CaptureStderr();
    Parsed result;
    // The namespace has to be spelled out. A plain parse(...) would find this helper, turn the
    // pointer into a std::string and call itself without end.
    result.state  = grammar_parser::parse(exact.bytes.get());
    // Fetching the text also ends the capture. GoogleTest allows one standard error capture at a
    // time, so each CaptureStderr needs its matching call before the next helper starts another.
    result.errors = testing::internal::GetCapturedStderr();
    return result;
}

// What print_grammar writes, and what it reports on standard error.
struct Printed {
    std::string text;
    std::string errors;
};

// Runs the printer into a temporary file and reads the file back. The stream disappears with
// fclose, so nothing is left on disk between rows.
Printed print(const parse_state& state) {
    FILE* file = tmpfile();
    EXPECT_NE(file, nullptr);
    testing::internal::CaptureStderr();
    grammar_parser::print_grammar(file, state);
    Printed result;
    result.errors = testing::internal::GetCapturedStderr();
    // The stream turns from writing to reading here, and C requires a flush or a repositioning
    // between the two. Rewinding also brings the read position back to the first byte that was
    // printed.
    fflush(file);
    rewind(file);
    char   buf[4096];
    // Blocks are appended by their count, so the text may be longer than the buffer: 5000 bytes
    // arrive as 4096 and then 904, and the next count of 0 ends the loop.
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), file)) > 0) result.text.append(buf, n);
    fclose(file);
    return result;
}

TEST(GrammarParser, RoundTrips) {
    struct Row {
        const char* what;
        const char* grammar;
        const char* printed;
    };
    // Printed rules come in id order and every item is followed by a space. Generated names are
    // the rule being defined plus the new id. In the first row root is 0, the group takes 1 and
    // the plus takes 2, so root_2 is "root_1 root_2 | root_1": one item, then again or stop. A
    // star gets an empty second alternate instead, which prints as nothing after the bar.
    const Row rows[] = {
        {"group then plus: ids 0, 1, 2", "root ::= (\"a\" | [b-d])+ \"x\"",
         "root ::= root_2 [x] \nroot_1 ::= [a] | [b-d] \nroot_2 ::= root_1 root_2 | root_1 \n"},
        {"star: empty second alternate", "root ::= [0-9]*",
         "root ::= root_1 \nroot_1 ::= [0-9] root_1 | \n"},
        {"question mark", "root ::= \"a\"?", "root ::= root_1 \nroot_1 ::= [a] | \n"},
        {"operators apply to the previous result", "root ::= \"a\"*?",
         "root ::= root_2 \nroot_1 ::= [a] root_1 | \nroot_2 ::= root_1 | \n"},
        {"operator applies to the last item only", "root ::= \"a\" \"b\"+",
         "root ::= [a] root_1 \nroot_1 ::= [b] root_1 | [b] \n"},
        {"a literal is one item", "root ::= \"ab\"+",
         "root ::= root_1 \nroot_1 ::= [a] [b] root_1 | [a] [b] \n"},
        {"ids by first sight", "root ::= b a\na ::= \"x\"\nb ::= \"y\"",
         "root ::= b a \nb ::= [y] \na ::= [x] \n"},
        {"a group's id before the names inside it", "root ::= (x)\nx ::= \"1\"",
         "root ::= root_1 \nroot_1 ::= x \nx ::= [1] \n"},
        {"generated names carry the rule being defined", "root ::= x\nx ::= (\"1\")*",
         "root ::= x \nx ::= x_3 \nx_2 ::= [1] \nx_3 ::= x_2 x_3 | \n"},
        {"negated set and escapes in sets", "root ::= [^\"\\\\]", "root ::= [^\"\\] \n"},
        {"trailing hyphen is a character", "root ::= [a-]", "root ::= [a-] \n"},
        {"several ranges and characters", "root ::= [a-cx0-9_]", "root ::= [a-cx0-9_] \n"},
        {"non-ASCII by code point", "root ::= \"h\xc3\xa9llo\"",
         "root ::= [h] [<U+00E9>] [l] [l] [o] \n"},
        {"escapes", "root ::= \"\\x41\\u00e9\\U0001F600\\n\\t\\r\\\"\\\\\\[\\]\"",
         "root ::= [A] [<U+00E9>] [<U+1F600>] [<U+000A>] [<U+0009>] [<U+000D>] [\"] [\\] [[] []] "
         "\n"},
        {"empty literal and empty set add nothing", "root ::= \"\" [] \"a\"", "root ::= [a] \n"},
        {"a later rule of the same name replaces", "root ::= \"a\"\nroot ::= \"b\"",
         "root ::= [b] \n"},
        {"CR LF, lone CR and a comment end lines",
         "root ::= a # first\r\na ::= \"1\" | b\rb ::= \"2\"\n",
         "root ::= a \na ::= [1] | b \nb ::= [2] \n"},
        {"blank lines and comments around rules", "\n# head\n\n  root ::= \"a\"  # tail\n\n",
         "root ::= [a] \n"},
        {"a bar at the end of a line continues", "root ::= \"a\" |\n  \"b\"",
         "root ::= [a] | [b] \n"},
        {"alternates over lines inside parentheses", "root ::= (\n  \"a\"\n  | \"b\"\n)",
         "root ::= root_1 \nroot_1 ::= [a] | [b] \n"},
        {"after ::= line breaks may follow", "root ::=\n  \"a\"", "root ::= [a] \n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Parsed parsed = parse(row.grammar);
        // Checked ahead of the printed text, because a refused grammar leaves an empty state and
        // the parser's message then explains the mismatch that follows.
        EXPECT_EQ(parsed.errors, "");
        const Printed printed = print(parsed.state);
        EXPECT_EQ(printed.text, row.printed);
        EXPECT_EQ(printed.errors, "");
    }
}

TEST(GrammarParser, Elements) {
    // héllo: five characters, the second U+00E9.
    const Parsed hello = parse("root ::= \"h\xc3\xa9llo\"");
    ASSERT_EQ(hello.state.rules.size(), 1u);
    const auto& rule = hello.state.rules[0];
    // Five characters and the END element. Counting bytes instead of code points would give 7,
    // since the second character takes two bytes. The size check is fatal because the lines below
    // index up to 5.
    ASSERT_EQ(rule.size(), 6u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rule[i].type, LLAMA_GRETYPE_CHAR);
    // The two bytes C3 A9 decode to (0x03 << 6) + 0x29 = 0xE9.
    EXPECT_EQ(rule[1].value, 0xE9u);
    EXPECT_EQ(rule[5].type, LLAMA_GRETYPE_END);

    // [a-]: a, then the hyphen as a further character.
    const Parsed set = parse("root ::= [a-]");
    // The element type carries the set's structure: CHAR opens an item, CHAR_ALT adds a further
    // choice to that same item, and END closes the rule. Had the hyphen been taken as a range, an
    // upper bound would stand in second place.
    ASSERT_EQ(set.state.rules[0].size(), 3u);
    EXPECT_EQ(set.state.rules[0][0].type, LLAMA_GRETYPE_CHAR);
    EXPECT_EQ(set.state.rules[0][0].value, (uint32_t)'a');
    EXPECT_EQ(set.state.rules[0][1].type, LLAMA_GRETYPE_CHAR_ALT);
    EXPECT_EQ(set.state.rules[0][1].value, (uint32_t)'-');

    // [^a-z0]: negated first element, range upper bound, further character.
    const Parsed                     neg   = parse("root ::= [^a-z0]");
    // In order these stand for 'a' (negating the whole set), 'z' as the end of the range begun by
    // 'a', '0' as a further choice, and the end of the rule. Just the types are compared here, not
    // the values.
    const std::vector<llama_gretype> types = {LLAMA_GRETYPE_CHAR_NOT, LLAMA_GRETYPE_CHAR_RNG_UPPER,
                                              LLAMA_GRETYPE_CHAR_ALT, LLAMA_GRETYPE_END};
    ASSERT_EQ(neg.state.rules[0].size(), types.size());
    for (size_t i = 0; i < types.size(); ++i) EXPECT_EQ(neg.state.rules[0][i].type, types[i]);

    EXPECT_EQ(neg.state.symbol_ids.at("root"), 0u);
}

TEST(GrammarParser, CRulesPointAtEachRule) {
    // foo is referenced only by the replaced root, so its id stays empty.
    const Parsed parsed = parse("root ::= foo\nroot ::= \"a\"\nbar ::= \"b\"");
    // Both checks are fatal because the following lines index three rules. The ids follow first
    // sight: root is 0, foo is 1 through the reference, bar is 2.
    ASSERT_EQ(parsed.errors, "");
    ASSERT_EQ(parsed.state.rules.size(), 3u);
    // The entries point into the vectors inside parsed.state, as the comparisons with data() show,
    // so the state has to stay alive and unchanged while they are used.
    auto c_rules = parsed.state.c_rules();
    ASSERT_EQ(c_rules.size(), 3u);
    EXPECT_EQ(c_rules[0], parsed.state.rules[0].data());
    EXPECT_EQ(c_rules[1], nullptr);
    EXPECT_EQ(c_rules[2], parsed.state.rules[2].data());

    // The engine takes them, null entry included.
    llama_grammar* grammar =
        llama_grammar_init(c_rules.data(), c_rules.size(), parsed.state.symbol_ids.at("root"));
    EXPECT_NE(grammar, nullptr);
    llama_grammar_free(grammar);
}

// Texts that must not parse, each in a block of its own size.
TEST(GrammarParser, Errors) {
    struct Row {
        const char* what;
        std::string grammar;
        std::string message;
    };
    // One level more than the 256 allowed. The first 256 parentheses are taken and the 257th is
    // where parsing stops, so the message quotes one "(", the literal and all 257 closing ones.
    const std::string deep = "root ::= " + std::string(257, '(') + "\"a\"" + std::string(257, ')');
    // Syntax errors quote the rest of the text from the point of failure: "\x4" fails after the x,
    // so the quote is 4 and the closing mark. Errors about the finished rules name a rule instead.
    // In "([a]?)*" the group is root_1, the question mark root_2 and the star root_3; root_1 can
    // be empty, so root_3 reaches itself without taking a character.
    const Row         rows[] = {
                {"a bar at the start of a line starts a rule", "root ::= a\n| b", "expecting name at | b"},
                {"no name", "::= \"a\"", "expecting name at ::= \"a\""},
                {"no ::=", "root = \"a\"", "expecting ::= at = \"a\""},
                {"the text ends after the name", "root", "expecting ::= at "},
                {"junk after the alternates", "root ::= \"a\" )", "expecting newline or end at )"},
                {"unclosed group", "root ::= (\"a\"", "expecting ')' at "},
                {"unclosed group at the end", "root ::= (", "expecting ')' at "},
                {"star after an empty set", "root ::= []*", "expecting preceeding item to */+/? at *"},
                {"star at the start", "root ::= *\"a\"", "expecting preceeding item to */+/? at *\"a\""},
                {"plus after a bar", "root ::= \"a\" | +", "expecting preceeding item to */+/? at +"},
                {"question mark after an empty literal", "root ::= \"\"?",
                 "expecting preceeding item to */+/? at ?"},
                {"one hex digit", "root ::= \"\\x4\"", "expecting 2 hex chars at 4\""},
                {"short \\u at the end", "root ::= \"\\u12", "expecting 4 hex chars at 12"},
                {"short \\U", "root ::= [\\U0001F60]", "expecting 8 hex chars at 0001F60]"},
                {"unknown escape", "root ::= \"\\q\"", "unknown escape at \\q\""},
                {"backslash at the end", "root ::= \"\\", "unknown escape at \\"},
                {"unterminated literal", "root ::= \"abc", "unexpected end of input"},
                {"unterminated set", "root ::= [abc", "unexpected end of input"},
                {"range cut off", "root ::= [a-", "unexpected end of input"},
                {"multi-byte character cut off", "root ::= \"\xe2", "unexpected end of input"},
                {"multi-byte character cut off in a set", "root ::= [\xf0\x9f", "unexpected end of input"},
                {"undefined rule", "root ::= foo", "undefined rule \"foo\""},
                {"undefined rule inside a group", "root ::= (\"a\" bar)*", "undefined rule \"bar\""},
                {"no root", "a ::= \"x\"", "grammar has no rule \"root\""},
                {"root only referenced", "a ::= root\nb ::= a", "undefined rule \"root\""},
                {"direct left recursion", "root ::= root \"a\" | \"b\"", "left recursion in rule \"root\""},
                {"left recursion through another rule", "root ::= a\na ::= b \"x\"\nb ::= a | \"y\"",
                 "left recursion in rule \"a\""},
                {"left recursion behind a nullable item", "root ::= [a]? root \"b\" | \"c\"",
                 "left recursion in rule \"root\""},
                {"repeating what can be empty", "root ::= ([a]?)*", "left recursion in rule \"root_3\""},
                {"left recursion in a rule root does not use", "root ::= \"a\"\nx ::= x",
                 "left recursion in rule \"x\""},
                {"groups nested too deep", deep,
                 "groups nested more than 256 deep at (\"a\"" + std::string(257, ')')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Parsed parsed = parse(row.grammar);
        // The whole captured text is compared, so a second message or a missing line end fails the
        // row as well.
        EXPECT_EQ(parsed.errors, "parse: error parsing grammar: " + row.message + "\n");
        // Empty rules are the sign of refusal that callers test for. It holds even when some rules
        // were read without trouble before the error, as with a good root followed by "x ::= x".
        EXPECT_TRUE(parsed.state.rules.empty());
        EXPECT_TRUE(parsed.state.symbol_ids.empty());
    }
}

TEST(GrammarParser, AcceptedNearTheLimits) {
    // 256 nested groups are still fine; right recursion and deep nullable
    // chains are not left recursion.
    const std::string nested  = std::string(256, '(') + "\"a\"" + std::string(256, ')');
    // In the second text a and b may both be empty, yet "z" stands before the inner root, so a
    // character is taken on every way back to it. In the first text "a" does the same.
    const char* const texts[] = {
        "root ::= \"a\" root | \"b\"",
        "root ::= a b \"z\" root | \"c\"\na ::= [x]?\nb ::= [y]*",
        "root ::= [0-9]+ ([.] [0-9]+)?",
    };
    EXPECT_EQ(parse("root ::= " + nested).errors, "");
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const Parsed parsed = parse(text);
        EXPECT_EQ(parsed.errors, "");
        EXPECT_FALSE(parsed.state.rules.empty());
    }
}

TEST(GrammarParser, PrinterErrors) {
    struct Row {
        const char*                                     what;
        std::vector<std::vector<llama_grammar_element>> rules;
        std::string                                     printed;
        std::string                                     message;
    };
    const llama_grammar_element end    = {LLAMA_GRETYPE_END, 0};
    // The states are built by hand, since these element orders do not come out of the parser. The
    // numbers that end a message are the rule id, then the element index: in "END inside a rule"
    // element 0 prints as [a], element 1 is an END that is not the last, hence "0,1". An empty
    // rule has no element to name, so its message ends with the rule id alone.
    const Row                   rows[] = {
                          {"an empty rule",
                           {{{LLAMA_GRETYPE_RULE_REF, 2}, end}, {}, {{LLAMA_GRETYPE_CHAR, 'x'}, end}},
                           "root ::= b \n",
                           "malformed rule, does not end with LLAMA_GRETYPE_END: 1"},
                          {"END inside a rule",
                           {{{LLAMA_GRETYPE_CHAR, 'a'}, end, {LLAMA_GRETYPE_CHAR, 'b'}, end}},
                           "root ::= [a] ",
                           "unexpected end of rule: 0,1"},
                          {"range bound first",
                           {{{LLAMA_GRETYPE_CHAR_RNG_UPPER, 'z'}, end}},
                           "root ::= ",
                           "LLAMA_GRETYPE_CHAR_RNG_UPPER without preceding char: 0,0"},
                          {"set item after a reference",
                           {{{LLAMA_GRETYPE_RULE_REF, 0}, {LLAMA_GRETYPE_CHAR_ALT, 'a'}, end}},
                           "root ::= root ",
                           "LLAMA_GRETYPE_CHAR_ALT without preceding char: 0,1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        parse_state state;
        // The printer turns ids into names through this map, which is why the reference to rule 2
        // in the first row prints as b.
        state.symbol_ids      = {{"root", 0}, {"a", 1}, {"b", 2}};
        state.rules           = row.rules;
        const Printed printed = print(state);
        EXPECT_EQ(printed.text, row.printed) << "what was printed stays";
        EXPECT_EQ(printed.errors, "\nprint_grammar: error printing grammar: " + row.message + "\n");
    }

    // A rule id without a name: the lookup fails.
    parse_state unnamed;
    unnamed.symbol_ids    = {{"root", 0}};
    // Rule 0 has a name and is printed in full; rule 1 has none, and its line fails before
    // anything of it is written.
    unnamed.rules         = {{{LLAMA_GRETYPE_CHAR, 'a'}, end}, {{LLAMA_GRETYPE_CHAR, 'b'}, end}};
    const Printed printed = print(unnamed);
    EXPECT_EQ(printed.text, "root ::= [a] \n");
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    // The wording after the prefix is left open.
    EXPECT_EQ(printed.errors.rfind("\nprint_grammar: error printing grammar: ", 0), 0u);
}

} // namespace
