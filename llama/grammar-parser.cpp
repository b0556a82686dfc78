// The grammar text parser and printer. Every read stops at the text's
// terminating zero; errors are exceptions caught by parse, which reports
// them and returns an empty state.
#include "grammar-parser.h"

#include "grammar.h"

#include <exception>
#include <stdexcept>

namespace grammar_parser {

namespace {

// The characters of a rule name. The underscore is not among them, which keeps written names apart
// from those made by generate_symbol_id.
bool is_word_char(char c) {
    return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || c == '-' || ('0' <= c && c <= '9');
}

// One UTF-8 sequence, without validation; stops early at the end of the text.
std::pair<uint32_t, const char*> decode_utf8(const char* src) {
    // Indexed by the first byte's high four bits. For the bytes C3 A9, C3 >> 4 is 12, giving
    // length 2; the mask leaves 3, and the second byte adds its low six bits: 3 * 64 + 41 = 233,
    // or U+00E9. A stray continuation byte counts as a sequence of length 1.
    static const int lookup[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    const uint8_t    first_byte = (uint8_t)*src;
    const int        len        = lookup[first_byte >> 4];
    uint32_t         value      = first_byte & ((1u << (8 - len)) - 1);
    const char*      pos        = src + 1;
    for (int i = 1; i < len && *pos; ++i, ++pos) {
        value = (value << 6) + ((uint8_t)*pos & 0x3F);
    }
    return {value, pos};
}

int hex_digit(char c) {
    if ('0' <= c && c <= '9') return c - '0';
    if ('a' <= c && c <= 'f') return c - 'a' + 10;
    if ('A' <= c && c <= 'F') return c - 'A' + 10;
    return -1;
}

// True for the elements that make up a character set. print_rule uses it both to check what comes
// before a range end or a further character and to decide when a bracket must be closed.
bool is_char_element(const llama_grammar_element& elem) {
    switch (elem.type) {
        case LLAMA_GRETYPE_CHAR:
        case LLAMA_GRETYPE_CHAR_NOT:
        case LLAMA_GRETYPE_CHAR_ALT:
        case LLAMA_GRETYPE_CHAR_RNG_UPPER: return true;
        default: return false;
    }
}

void print_grammar_char(FILE* file, uint32_t c) {
    if (0x20 <= c && c <= 0x7f) {
        fprintf(file, "%c", (char)c);
    } else {
        // Multi-byte and control characters are shown by code point.
        fprintf(file, "<U+%04X>", c);
    }
}

// One rule: name ::= alternates, then a line break or the end.
const char* parse_rule(parse_state& state, const char* src) {
    const char*       name_end = parse_name(src);
    // Line breaks are not skipped here, so ::= must stand on the same line as the name; after ::=
    // they are skipped, and the body may start on a later line.
    const char*       pos      = parse_space(name_end, false);
    const size_t      name_len = (size_t)(name_end - src);
    // The name gets its id before the body is read, so a rule can refer to itself and its
    // generated rules get higher ids. A name already referenced elsewhere keeps the id it got
    // there.
    const uint32_t    rule_id  = get_symbol_id(state, src, name_len);
    const std::string name(src, name_len);

    if (!(pos[0] == ':' && pos[1] == ':' && pos[2] == '=')) {
        throw std::runtime_error(std::string("expecting ::= at ") + pos);
    }
    pos = parse_space(pos + 3, true);

    pos = parse_alternates(state, pos, name, rule_id, false);

    // The body ends at the first character it cannot use, which has to be a line break (CR LF
    // counts as one) or the end. A stray ')' at top level is therefore reported here.
    if (*pos == '\r') {
        pos += pos[1] == '\n' ? 2 : 1;
    } else if (*pos == '\n') {
        pos++;
    } else if (*pos) {
        throw std::runtime_error(std::string("expecting newline or end at ") + pos);
    }
    return parse_space(pos, true);
}

// The engine's requirements, checked on the whole grammar: every referenced
// rule defined, a "root" rule, no left recursion.
void check_rules(const parse_state& state) {
    // The inverse of symbol_ids, so that errors can give names instead of ids.
    std::map<uint32_t, std::string> names;
    for (const auto& kv : state.symbol_ids) {
        names[kv.second] = kv.first;
    }
    auto name_of = [&names](uint32_t id) {
        const auto it = names.find(id);
        return it == names.end() ? std::to_string(id) : it->second;
    };

    // Both faults are looked for at once, but a missing root is reported between them: after an
    // undefined reference and before left recursion.
    const llama_grammar_fault fault = llama_grammar_find_fault(state.rules);
    if (fault.kind == llama_grammar_fault::undefined_rule) {
        throw std::runtime_error("undefined rule \"" + name_of(fault.rule) + "\"");
    }
    const auto root = state.symbol_ids.find("root");
    // A parsed rule holds at least its END element, so an empty entry, or an id past the end of
    // rules, means the name was never defined.
    if (root == state.symbol_ids.end() || root->second >= state.rules.size() ||
        state.rules[root->second].empty()) {
        throw std::runtime_error("grammar has no rule \"root\"");
    }
    if (fault.kind == llama_grammar_fault::left_recursion) {
        throw std::runtime_error("left recursion in rule \"" + name_of(fault.rule) + "\"");
    }
}

} // namespace

uint32_t get_symbol_id(parse_state& state, const char* src, size_t len) {
    // No name is ever removed, so the map's size is the next free id: the first name gets 0, the
    // second 1. insert leaves an existing entry alone, so a known name returns its old id and
    // next_id goes unused.
    const uint32_t next_id = (uint32_t)state.symbol_ids.size();
    const auto     result  = state.symbol_ids.insert({std::string(src, len), next_id});
    return result.first->second;
}

uint32_t generate_symbol_id(parse_state& state, const std::string& base_name) {
    // The size must be read before the assignment below, which itself adds an entry. With names
    // root and item known, a group in root becomes root_2 with id 2.
    const uint32_t next_id                                      = (uint32_t)state.symbol_ids.size();
    state.symbol_ids[base_name + '_' + std::to_string(next_id)] = next_id;
    return next_id;
}

void add_rule(parse_state& state, uint32_t rule_id,
              const std::vector<llama_grammar_element>& rule) {
    // Rules do not arrive in id order: a group inside rule 0 may be stored as rule 1 first, which
    // leaves entry 0 empty until its own body is finished. Storing an id again replaces the
    // earlier rule.
    if (state.rules.size() <= rule_id) {
        state.rules.resize(rule_id + 1);
    }
    state.rules[rule_id] = rule;
}

const char* parse_space(const char* src, bool newline_ok) {
    const char* pos = src;
    // With newline_ok false this stops at a line break, which is how a top-level rule finds its
    // end. A comment stops there too, so a rule followed by a comment still ends with its line.
    while (*pos == ' ' || *pos == '\t' || *pos == '#' ||
           (newline_ok && (*pos == '\r' || *pos == '\n'))) {
        if (*pos == '#') {
            // The comment runs to the line break, which it leaves.
            while (*pos && *pos != '\r' && *pos != '\n') {
                pos++;
            }
        } else {
            pos++;
        }
    }
    return pos;
}

const char* parse_name(const char* src) {
    const char* pos = src;
    while (is_word_char(*pos)) {
        pos++;
    }
    // An empty name is an error, so success means at least one character was consumed; the loop in
    // parse relies on that to move forward.
    if (pos == src) {
        throw std::runtime_error(std::string("expecting name at ") + src);
    }
    return pos;
}

// Reads exactly size digits, high digit first: "41" gives 4, then 4 * 16 + 1 = 65. The largest
// size used by parse_char is 8, which just fills the 32-bit value.
std::pair<uint32_t, const char*> parse_hex(const char* src, int size) {
    uint32_t value = 0;
    for (int i = 0; i < size; i++) {
        // The terminating zero is not a digit, so this stops at the end.
        const int digit = hex_digit(src[i]);
        if (digit < 0) {
            throw std::runtime_error("expecting " + std::to_string(size) + " hex chars at " + src);
        }
        value = (value << 4) + (uint32_t)digit;
    }
    return {value, src + size};
}

// Reads one character of a literal or set, either an escape or a UTF-8 sequence. Since an escape
// is consumed whole, an escaped quote or bracket never reaches the callers' tests for the closing
// one.
std::pair<uint32_t, const char*> parse_char(const char* src) {
    if (*src == '\\') {
        switch (src[1]) {
            case 'x': return parse_hex(src + 2, 2);
            case 'u': return parse_hex(src + 2, 4);
            case 'U': return parse_hex(src + 2, 8);
            case 't': return {'\t', src + 2};
            case 'r': return {'\r', src + 2};
            case 'n': return {'\n', src + 2};
            case '\\':
            case '"':
            case '[':
            case ']': return {(uint32_t)(uint8_t)src[1], src + 2};
            default:
                // Also a backslash at the very end.
                throw std::runtime_error(std::string("unknown escape at ") + src);
        }
    } else if (*src) {
        return decode_utf8(src);
    }
    throw std::runtime_error("unexpected end of input");
}

// Appends items to out_elements until a character that starts none, such as '|', ')' or a
// top-level line break, and leaves judging that character to the caller. An empty sequence is
// valid. is_nested allows line breaks between items, since inside a group the ')' marks the end.
const char* parse_sequence(parse_state& state, const char* src, const std::string& rule_name,
                           std::vector<llama_grammar_element>& out_elements, bool is_nested,
                           int depth) {
    // Where the last item's elements begin: a repetition moves them out.
    size_t      last_sym_start = out_elements.size();
    const char* pos            = src;
    while (*pos) {
        if (*pos == '"') { // literal
            pos++;
            // The start is set once for the whole literal, so a following repetition covers all of
            // it: "ab"* repeats ab, not just b.
            last_sym_start = out_elements.size();
            while (*pos != '"') {
                const auto char_pair = parse_char(pos); // throws at the end of the text
                pos                  = char_pair.second;
                out_elements.push_back({LLAMA_GRETYPE_CHAR, char_pair.first});
            }
            pos = parse_space(pos + 1, is_nested);
        } else if (*pos == '[') { // character set
            pos++;
            llama_gretype start_type = LLAMA_GRETYPE_CHAR;
            if (*pos == '^') {
                pos++;
                start_type = LLAMA_GRETYPE_CHAR_NOT;
            }
            last_sym_start = out_elements.size();
            while (*pos != ']') {
                const auto          char_pair = parse_char(pos); // throws at the end of the text
                // The set's first character carries its kind, and later ones are alternatives to
                // it. [^a-z0] becomes CHAR_NOT a, CHAR_RNG_UPPER z, CHAR_ALT 0.
                const llama_gretype type =
                    last_sym_start < out_elements.size() ? LLAMA_GRETYPE_CHAR_ALT : start_type;
                pos = char_pair.second;
                out_elements.push_back({type, char_pair.first});
                // A hyphen right before the closing bracket is a character.
                if (pos[0] == '-' && pos[1] != ']') {
                    const auto endchar_pair = parse_char(pos + 1);
                    pos                     = endchar_pair.second;
                    out_elements.push_back({LLAMA_GRETYPE_CHAR_RNG_UPPER, endchar_pair.first});
                }
            }
            pos = parse_space(pos + 1, is_nested);
        } else if (is_word_char(*pos)) { // rule reference
            const char*    name_end    = parse_name(pos);
            // The name may be defined further down or not at all; check_rules settles that once
            // the whole text is read.
            const uint32_t ref_rule_id = get_symbol_id(state, pos, (size_t)(name_end - pos));
            pos                        = parse_space(name_end, is_nested);
            last_sym_start             = out_elements.size();
            out_elements.push_back({LLAMA_GRETYPE_RULE_REF, ref_rule_id});
        } else if (*pos == '(') { // grouping
            // depth is the number of groups already open, so 256 may be nested and the next one is
            // refused.
            if (depth >= max_nesting) {
                throw std::runtime_error("groups nested more than " + std::to_string(max_nesting) +
                                         " deep at " + pos);
            }
            // The group's id comes before the ids of names first seen inside it.
            pos                        = parse_space(pos + 1, true);
            const uint32_t sub_rule_id = generate_symbol_id(state, rule_name);
            // The group's body becomes a rule of its own, and out_elements gets a single reference
            // to it. A repetition after the ')' therefore repeats the group as a whole.
            pos            = parse_alternates(state, pos, rule_name, sub_rule_id, true, depth + 1);
            last_sym_start = out_elements.size();
            out_elements.push_back({LLAMA_GRETYPE_RULE_REF, sub_rule_id});
            // parse_alternates also returns at the end of the text or at a character it does not
            // know, so the closing bracket has to be checked.
            if (*pos != ')') {
                throw std::runtime_error(std::string("expecting ')' at ") + pos);
            }
            // Line breaks after the ')' follow the enclosing level: a group at top level can span
            // lines, but a break after it ends the rule.
            pos = parse_space(pos + 1, is_nested);
        } else if (*pos == '*' || *pos == '+' || *pos == '?') { // repetition
            // Nothing was added since the last item began: the sequence has just started, or that
            // item was an empty literal or set.
            if (last_sym_start == out_elements.size()) {
                throw std::runtime_error(std::string("expecting preceeding item to */+/? at ") +
                                         pos);
            }

            // S* -> R ::= S R | ;  S+ -> R ::= S R | S ;  S? -> R ::= S |
            const uint32_t                     sub_rule_id = generate_symbol_id(state, rule_name);
            // The item is copied, not moved, because '+' needs it a second time below;
            // out_elements is cut back after both copies are made. For "a"+ the new rule R is:
            // CHAR a, RULE_REF R, ALT, CHAR a, END.
            std::vector<llama_grammar_element> sub_rule(out_elements.begin() + last_sym_start,
                                                        out_elements.end());
            if (*pos == '*' || *pos == '+') {
                sub_rule.push_back({LLAMA_GRETYPE_RULE_REF, sub_rule_id});
            }
            // For '*' and '?' nothing is put between this ALT and the END, and that empty
            // alternate is what lets the item be absent.
            sub_rule.push_back({LLAMA_GRETYPE_ALT, 0});
            if (*pos == '+') {
                sub_rule.insert(sub_rule.end(), out_elements.begin() + last_sym_start,
                                out_elements.end());
            }
            sub_rule.push_back({LLAMA_GRETYPE_END, 0});
            add_rule(state, sub_rule_id, sub_rule);

            out_elements.resize(last_sym_start);
            // last_sym_start now points at this reference, so a further operator wraps the
            // generated rule. In "a"** the outer rule can reach itself through the inner one,
            // which may be empty, and check_rules refuses it as left recursion.
            out_elements.push_back({LLAMA_GRETYPE_RULE_REF, sub_rule_id});

            pos = parse_space(pos + 1, is_nested);
        } else {
            break;
        }
    }
    return pos;
}

const char* parse_alternates(parse_state& state, const char* src, const std::string& rule_name,
                             uint32_t rule_id, bool is_nested, int depth) {
    // The rule is built in a local vector and stored when complete: groups and repetitions inside
    // it call add_rule, which may move the entries of state.rules.
    std::vector<llama_grammar_element> rule;
    const char* pos = parse_sequence(state, src, rule_name, rule, is_nested, depth);
    while (*pos == '|') {
        // Alternates lie one after another in the same vector, split by ALT and closed by one END:
        // "a" | "b" gives CHAR a, ALT, CHAR b, END.
        rule.push_back({LLAMA_GRETYPE_ALT, 0});
        // A line break is accepted after '|' at every level, so a list of alternates can go on in
        // the next line. Before '|' it is accepted only inside a group.
        pos = parse_space(pos + 1, true);
        pos = parse_sequence(state, pos, rule_name, rule, is_nested, depth);
    }
    rule.push_back({LLAMA_GRETYPE_END, 0});
    add_rule(state, rule_id, rule);
    return pos;
}

parse_state parse(const char* src) {
    try {
        parse_state state;
        const char* pos = parse_space(src, true);
        while (*pos) {
            pos = parse_rule(state, pos);
        }
        // Checked after the last rule, because references may point forward.
        check_rules(state);
        return state;
    } catch (const std::exception& err) {
        fprintf(stderr, "%s: error parsing grammar: %s\n", __func__, err.what());
        // The partly filled state is dropped, so callers see either a checked grammar or an empty
        // one.
        return parse_state();
    }
}

void print_rule(FILE* file, uint32_t rule_id, const std::vector<llama_grammar_element>& rule,
                const std::map<uint32_t, std::string>& symbol_id_names) {
    // The closing END lets the loop stop one short of the last element and still look at rule[i +
    // 1] for each element it prints.
    if (rule.empty() || rule.back().type != LLAMA_GRETYPE_END) {
        throw std::runtime_error("malformed rule, does not end with LLAMA_GRETYPE_END: " +
                                 std::to_string(rule_id));
    }
    // at throws for an id without a name; print_grammar catches that like the errors thrown here.
    fprintf(file, "%s ::= ", symbol_id_names.at(rule_id).c_str());
    for (size_t i = 0, end = rule.size() - 1; i < end; i++) {
        const llama_grammar_element& elem = rule[i];
        switch (elem.type) {
            case LLAMA_GRETYPE_END:
                throw std::runtime_error("unexpected end of rule: " + std::to_string(rule_id) +
                                         "," + std::to_string(i));
            case LLAMA_GRETYPE_ALT: fprintf(file, "| "); break;
            case LLAMA_GRETYPE_RULE_REF:
                fprintf(file, "%s ", symbol_id_names.at(elem.value).c_str());
                break;
            case LLAMA_GRETYPE_CHAR:
                fprintf(file, "[");
                print_grammar_char(file, elem.value);
                break;
            case LLAMA_GRETYPE_CHAR_NOT:
                fprintf(file, "[^");
                print_grammar_char(file, elem.value);
                break;
            case LLAMA_GRETYPE_CHAR_RNG_UPPER:
                // A range end or a further character continues a bracket opened by an earlier
                // element, so it cannot come first or follow a reference.
                if (i == 0 || !is_char_element(rule[i - 1])) {
                    throw std::runtime_error(
                        "LLAMA_GRETYPE_CHAR_RNG_UPPER without preceding char: " +
                        std::to_string(rule_id) + "," + std::to_string(i));
                }
                fprintf(file, "-");
                print_grammar_char(file, elem.value);
                break;
            case LLAMA_GRETYPE_CHAR_ALT:
                if (i == 0 || !is_char_element(rule[i - 1])) {
                    throw std::runtime_error("LLAMA_GRETYPE_CHAR_ALT without preceding char: " +
                                             std::to_string(rule_id) + "," + std::to_string(i));
                }
                print_grammar_char(file, elem.value);
                break;
        }
        // The bracket stays open while the next element belongs to the same set. CHAR a,
        // CHAR_RNG_UPPER z, CHAR_ALT 0 prints as [a-z0], while the literal "ab" prints as two
        // sets, [a] [b].
        if (is_char_element(elem)) {
            switch (rule[i + 1].type) {
                case LLAMA_GRETYPE_CHAR_ALT:
                case LLAMA_GRETYPE_CHAR_RNG_UPPER: break;
                default: fprintf(file, "] ");
            }
        }
    }
    fprintf(file, "\n");
}

void print_grammar(FILE* file, const parse_state& state) {
    try {
        std::map<uint32_t, std::string> symbol_id_names;
        for (const auto& kv : state.symbol_ids) {
            symbol_id_names[kv.second] = kv.first;
        }
        for (size_t i = 0, end = state.rules.size(); i < end; i++) {
            // An id without a rule has an empty entry, which print_rule throws on, so printing
            // ends there.
            print_rule(file, (uint32_t)i, state.rules[i], symbol_id_names);
        }
    } catch (const std::exception& err) {
        // The message starts with a line break because the failing rule may have left its line
        // half printed.
        fprintf(stderr, "\n%s: error printing grammar: %s\n", __func__, err.what());
    }
}

std::vector<const llama_grammar_element*> parse_state::c_rules() const {
    std::vector<const llama_grammar_element*> ret;
    ret.reserve(rules.size());
    for (const auto& rule : rules) {
        // Empty entries keep their place, so that the index still equals the rule id. They are set
        // to null explicitly because data() of an empty vector need not be null.
        ret.push_back(rule.empty() ? nullptr : rule.data());
    }
    return ret;
}

} // namespace grammar_parser
