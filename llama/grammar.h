// The grammar engine: a nondeterministic pushdown recogniser over code
// points. A grammar keeps every parse position still possible (one stack
// each) and the incomplete UTF-8 sequence at the end of the accepted text.
// The generation driver runs its own filter and accept steps on the
// operations below.
#pragma once

#include "llama.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct llama_context;

using llama_grammar_rule  = std::vector<llama_grammar_element>;
using llama_grammar_rules = std::vector<llama_grammar_rule>;
// Pointers into the rules; the last entry is the top: the character set the
// next code point must match. Below it lie the continuation points.
using llama_grammar_stack  = std::vector<const llama_grammar_element*>;
using llama_grammar_stacks = std::vector<llama_grammar_stack>;

// An incomplete UTF-8 sequence: the bits gathered so far and the
// continuation bytes still expected (0 none, -1 the bytes were invalid).
struct llama_partial_utf8 {
    uint32_t value;
    int32_t  n_remain;
};

// Equal stacks have equal futures, so every step (the start, one code
// point, one code point of the candidate rejection) keeps one of each. A
// step may hold at most LLAMA_GRAMMAR_MAX_STACKS stacks and spend at most
// LLAMA_GRAMMAR_MAX_STEP_WORK units (one per stack it reaches while
// expanding references and one per entry such a stack holds); accepting one
// token text, and one rejection of candidates, spend at most
// LLAMA_GRAMMAR_MAX_TOKEN_WORK in all (about a tenth of a second). A grammar
// that needs more is refused at its start; later, a text that needs more is
// refused as if the grammar did not allow it.
constexpr size_t LLAMA_GRAMMAR_MAX_STACKS     = 8192;
constexpr size_t LLAMA_GRAMMAR_MAX_STEP_WORK  = size_t(1) << 18;
constexpr size_t LLAMA_GRAMMAR_MAX_TOKEN_WORK = size_t(1) << 20;

struct llama_grammar {
    // Each rule ends with one LLAMA_GRETYPE_END; a rule that was given as a
    // null array is empty, and nothing may refer to it.
    llama_grammar_rules rules;
    // Each stack is empty (the start rule is complete along it) or has a
    // LLAMA_GRETYPE_CHAR or LLAMA_GRETYPE_CHAR_NOT element on top; no two
    // stacks are equal.
    llama_grammar_stacks stacks;
    llama_partial_utf8   partial_utf8;
    // The limits above were met once and said so: the line is logged once
    // per grammar, however often they refuse texts afterwards.
    mutable bool limit_reported = false;
};

// A candidate on its way through the rejection.
struct llama_grammar_candidate {
    size_t             index;       // position in the caller's candidate list
    const uint32_t*    code_points; // not yet matched; ends with 0
    llama_partial_utf8 partial_utf8;
};

using llama_grammar_candidates = std::vector<llama_grammar_candidate>;

// The code points of a zero-terminated text, continuing the partial sequence,
// followed by a 0 entry; and the partial sequence at its end. Invalid bytes
// give the list {0} and the state {0, -1}.
std::pair<std::vector<uint32_t>, llama_partial_utf8>
llama_decode_utf8(const char* src, llama_partial_utf8 partial_start);
std::pair<std::vector<uint32_t>, llama_partial_utf8>
llama_decode_utf8(const std::string& src, llama_partial_utf8 partial_start);

// Whether the set starting at pos takes chr, and the element after the set.
std::pair<bool, const llama_grammar_element*> grammar_match_char(const llama_grammar_element* pos,
                                                                 uint32_t                     chr);

// Whether some completion of the partial sequence could match the set.
bool grammar_match_partial_char(const llama_grammar_element* pos, llama_partial_utf8 partial_utf8);

// Expands rule references on top of the stack until every resulting stack
// has a character set on top (or is empty); appends them to new_stacks in
// alternate order, each stack that new_stacks does not hold yet. False when
// the expansion passes the step limits (what was appended stays).
bool grammar_advance_stack(const llama_grammar_rules& rules, const llama_grammar_stack& stack,
                           llama_grammar_stacks& new_stacks);

// The stacks after one code point; empty when no stack takes it, and empty
// with *over_limit set when the result passes the step limits. With budget,
// the step also spends no more than *budget, and takes what it spent off.
llama_grammar_stacks grammar_accept_codepoint(const llama_grammar_rules&  rules,
                                              const llama_grammar_stacks& stacks, uint32_t chr,
                                              bool* over_limit = nullptr, size_t* budget = nullptr);

// The candidates no stack can take, in input order. A candidate is taken
// when its code points match a path through the grammar and, at the end of
// its text, its incomplete sequence could still match there (or the stack
// is complete and nothing is pending). A candidate whose path passes the
// step limits is rejected, and *over_limit set. stacks must not be empty.
llama_grammar_candidates grammar_reject_candidates(const llama_grammar_rules&      rules,
                                                   const llama_grammar_stacks&     stacks,
                                                   const llama_grammar_candidates& candidates,
                                                   bool*                           over_limit = nullptr);
llama_grammar_candidates
grammar_reject_candidates_for_stack(const llama_grammar_rules&      rules,
                                    const llama_grammar_stack&      stack,
                                    const llama_grammar_candidates& candidates);

// grammar_reject_candidates over the grammar's own stacks, logging the
// step limits the first time they refuse something. Shared by
// llama_sample_grammar and the driver's filter.
llama_grammar_candidates llama_grammar_reject(const llama_grammar&            grammar,
                                              const llama_grammar_candidates& candidates);

// Advances the grammar over a token text; false, with the grammar unchanged,
// when no stack survives it or the step limits refuse it (logged the first
// time). Shared by llama_grammar_accept_token and the driver's accept step.
bool llama_grammar_accept_text(llama_grammar& grammar, const std::string& text);

// Why rules cannot drive the engine: a reference to a rule that is missing
// or empty, or a rule that can reach itself before matching a character
// (advancing would recurse without end).
struct llama_grammar_fault {
    enum kind_t { none, undefined_rule, left_recursion } kind = none;
    uint32_t rule = 0; // the missing rule, or a rule on the cycle
};
llama_grammar_fault llama_grammar_find_fault(const llama_grammar_rules& rules);

// Copies of n_rules element arrays (this engine's or another generation's
// with the same type values), each read up to its END and closed with one;
// a null array stays empty.
template <class Element>
llama_grammar_rules llama_grammar_copy_rules(const Element** rules, size_t n_rules) {
    llama_grammar_rules copies(n_rules);
    for (size_t i = 0; i < n_rules; i++) {
        if (rules[i] == nullptr) {
            continue; // the rule check refuses references to it
        }
        for (const Element* pos = rules[i]; (int)pos->type != LLAMA_GRETYPE_END; pos++) {
            copies[i].push_back({(llama_gretype)pos->type, pos->value});
        }
        copies[i].push_back({LLAMA_GRETYPE_END, 0});
    }
    return copies;
}

// A grammar over the rules (each ending with END; an empty one stands for a
// missing rule), its stacks started from every alternate of the start rule.
// NULL, with *error saying why, for a missing start rule, a reference to a
// missing rule, left recursion, or a start past the step limits. Shared by
// llama_grammar_init and the v3 runtime's grammar.
std::unique_ptr<llama_grammar> llama_grammar_build(llama_grammar_rules rules, size_t start_rule_index,
                                                   std::string* error);
