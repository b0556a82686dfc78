// The grammar text parser: a BNF-like notation turned into the grammar
// engine's rules (names get ids in order of first sight; groups and
// repetitions become generated rules named <rule>_<id>), and the printer
// that shows parsed rules as text.
#pragma once

#include "llama.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace grammar_parser {

struct parse_state {
    std::map<std::string, uint32_t>                 symbol_ids; // defined, referenced, generated
    std::vector<std::vector<llama_grammar_element>> rules;      // by id

    // Each rule's first element in id order (null for an empty entry), for
    // llama_grammar_init; valid while the state lives unchanged.
    std::vector<const llama_grammar_element*> c_rules() const;
};

// Groups nested deeper than this are refused: the parser descends once per
// level.
constexpr int max_nesting = 256;

// Parses a zero-terminated grammar text. On any error the message goes to
// standard error and the result is empty (no names, no rules). A parsed
// grammar defines "root", defines every rule it refers to, and has no rule
// that can reach itself before matching a character.
parse_state parse(const char* src);

// Prints every rule, one line each; stops at the first malformed rule with a
// message on standard error.
void print_grammar(FILE* file, const parse_state& state);

// The steps of parse, each returning the position after what it read; every
// error is thrown as std::runtime_error with its message.
const char* parse_alternates(parse_state& state, const char* src, const std::string& rule_name,
                             uint32_t rule_id, bool is_nested, int depth = 0);
const char* parse_sequence(parse_state& state, const char* src, const std::string& rule_name,
                           std::vector<llama_grammar_element>& out_elements, bool is_nested,
                           int depth = 0);
const char* parse_space(const char* src, bool newline_ok);
const char* parse_name(const char* src);
std::pair<uint32_t, const char*> parse_char(const char* src);
std::pair<uint32_t, const char*> parse_hex(const char* src, int size);

uint32_t get_symbol_id(parse_state& state, const char* src, size_t len);
uint32_t generate_symbol_id(parse_state& state, const std::string& base_name);
void add_rule(parse_state& state, uint32_t rule_id, const std::vector<llama_grammar_element>& rule);

void print_rule(FILE* file, uint32_t rule_id, const std::vector<llama_grammar_element>& rule,
                const std::map<uint32_t, std::string>& symbol_id_names);

} // namespace grammar_parser
