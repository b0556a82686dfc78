// The flat JSON token-map reader: a table of small files (escapes, values
// that do not convert, repeated keys, texts cut off anywhere), the GPT-2
// encoder.json, and the file that cannot be opened.
#include "otherarch/gpt/json.h"
#include "support/support.h"

#include <gtest/gtest.h>

namespace {

using Map = std::map<std::string, int32_t>;

Map parse_text(const std::string& text) {
    hostlm_test::TempDir dir;
    const std::string    path = dir.file("map.json");
    hostlm_test::write_file(path, text);
    return json_parse(path);
}

TEST(JsonParse, Table) {
    struct Row {
        std::string text;
        Map         map;
    };
    const Row rows[] = {
        {R"({"a": 1, "b": 2})", {{"a", 1}, {"b", 2}}},          // the plain form
        {R"({"a":1,"b":2})", {{"a", 1}, {"b", 2}}},             // no spaces at all
        {R"({ "a" : 1 , "b" : 2 })", {{"a", 1}, {"b", 2}}},     // spaces around everything
        {"{\n  \"a\": 1,\n  \"b\": -2\n}\n", {{"a", 1}, {"b", -2}}}, // one pair a line, a sign
        {R"( {"a": 1})", {}},                                   // not starting with '{'
        {"\xef\xbb\xbf{\"a\": 1}", {}},                         // a byte-order mark counts as such
        {"", {}},                                               // an empty file
        {R"({"\u0120the": 262})", {{" the", 262}}},             // the space escape is undone
        {R"({"\u010a": 198})", {{"\n", 198}}},                  // the line-feed escape is undone
        {R"({"\"": 1, "a\"b": 2})", {{"\"", 1}, {"a\"b", 2}}},  // an escaped quote ends no key
        {R"({"\\": 59, "\u00c3": 5})", {{"\\\\", 59}, {"\\u00c3", 5}}}, // other escapes stay as written
        {R"({"x": "12"})", {{"x", 12}}},                        // a quoted number converts
        {R"({"x": "word"})", {{"x", 0}}},                       // a quoted word gives a new key 0
        {R"({"x": 5, "x": "word"})", {{"x", 5}}},               // ... and leaves an old one as it was
        {R"({"x": 5, "x": 7})", {{"x", 7}}},                    // a later value overwrites
        {R"({"x": 2147483647, "y": 2147483648})", {{"x", 2147483647}, {"y", 0}}}, // int32 range only
        {R"({"x": -2147483648, "y": -2147483649})", {{"x", INT32_MIN}, {"y", 0}}},
        {R"({"x": 12abc})", {{"x", 12}}},                       // digits, then anything
        {R"({"n": {"m": 1}, "k": 2})", {{"n", 0}, {"k", 2}}},   // no nesting: "{"m": 1" is n's value
        {R"({"a": 1, "b")", {{"a", 1}}},                        // cut off after a key
        {R"({"a": 1, "b":)", {{"a", 1}}},                       // ... after its colon
        {R"({"a": 1, "b": 2)", {{"a", 1}}},                     // ... inside an unquoted value
        {R"({"a": 1, "b": "2)", {{"a", 1}}},                    // ... inside a quoted one
        {R"({"a": 1, "b\)", {{"a", 1}}},                        // ... at a backslash
        {R"({"a)", {}},                                         // ... inside the first key
    };
    for (const Row& r : rows) EXPECT_EQ(parse_text(r.text), r.map) << r.text;
}

TEST(JsonParse, Gpt2Encoder) {
    const Map map = json_parse(HOSTLM_SOURCE_DIR "/tests/data/vocab/gpt2/encoder.json");
    EXPECT_EQ(map.size(), 50257u);
    EXPECT_EQ(map.at(" world"), 995);
    EXPECT_EQ(map.at("\n"), 198);
    EXPECT_EQ(map.at("!"), 0);
    EXPECT_EQ(map.at("\""), 1);
    EXPECT_EQ(map.at("<|endoftext|>"), 50256);
}

TEST(JsonParseDeathTest, MissingFileEndsTheProcess) {
    hostlm_test::TempDir dir;
    const std::string    path = dir.file("absent.json");
    EXPECT_EXIT(json_parse(path), testing::ExitedWithCode(1), hostlm_test::regex_escape("Failed to open " + path));
}

} // namespace
