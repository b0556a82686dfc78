// The grammar engine: UTF-8 decoding with carry-over, character-set
// matching, stack advance, code-point acceptance, candidate rejection, the
// rule check, and the exported grammar functions.
#include "grammar.h"

#include "sampling.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace {

bool is_end_of_sequence(const llama_grammar_element* pos) {
    return pos->type == LLAMA_GRETYPE_END || pos->type == LLAMA_GRETYPE_ALT;
}

bool has_empty_stack(const llama_grammar& grammar) {
    for (const auto& stack : grammar.stacks) {
        if (stack.empty()) {
            return true;
        }
    }
    return false;
}

// The first element of every alternate of a rule, in order.
std::vector<const llama_grammar_element*> alternates_of(const llama_grammar_element* pos) {
    std::vector<const llama_grammar_element*> alternates;
    while (true) {
        alternates.push_back(pos);
        while (!is_end_of_sequence(pos)) {
            pos++;
        }
        if (pos->type != LLAMA_GRETYPE_ALT) {
            return alternates;
        }
        pos++;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// UTF-8 and character sets

namespace {

// Appends the code points of a zero-terminated text and a 0 entry to out;
// returns the partial state at its end. Invalid bytes leave only the 0
// entry and give {0, -1}.
llama_partial_utf8 decode_utf8_into(const char* src, llama_partial_utf8 partial_start,
                                    std::vector<uint32_t>& out) {
    // Sequence length by the first byte's high four bits; 0 for a
    // continuation byte, which cannot start one.
    static const int lookup[16] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4};

    const size_t start   = out.size();
    auto         invalid = [&out, start]() {
        out.resize(start);
        out.push_back(0);
        return llama_partial_utf8{0, -1};
    };
    const unsigned char* pos      = (const unsigned char*)src;
    uint32_t             value    = partial_start.value;
    int32_t              n_remain = partial_start.n_remain;

    // Finish the sequence carried over from the previous text.
    while (*pos != 0 && n_remain > 0) {
        if ((*pos >> 6) != 2) {
            return invalid();
        }
        value = (value << 6) + (*pos & 0x3F);
        ++pos;
        --n_remain;
    }
    if (partial_start.n_remain > 0 && n_remain == 0) {
        out.push_back(value);
    }

    while (*pos != 0) {
        n_remain = lookup[*pos >> 4] - 1;
        if (n_remain < 0) {
            return invalid();
        }
        value = *pos & ((1u << (7 - n_remain)) - 1);
        ++pos;
        while (*pos != 0 && n_remain > 0) {
            value = (value << 6) + (*pos & 0x3F);
            ++pos;
            --n_remain;
        }
        if (n_remain == 0) {
            out.push_back(value);
        }
    }
    out.push_back(0);
    return {value, n_remain};
}

} // namespace

std::pair<std::vector<uint32_t>, llama_partial_utf8>
llama_decode_utf8(const char* src, llama_partial_utf8 partial_start) {
    std::vector<uint32_t> code_points;
    code_points.reserve(strlen(src) + 1);
    const llama_partial_utf8 partial = decode_utf8_into(src, partial_start, code_points);
    return {std::move(code_points), partial};
}

std::pair<std::vector<uint32_t>, llama_partial_utf8>
llama_decode_utf8(const std::string& src, llama_partial_utf8 partial_start) {
    return llama_decode_utf8(src.c_str(), partial_start);
}

std::pair<bool, const llama_grammar_element*> grammar_match_char(const llama_grammar_element* pos,
                                                                 const uint32_t               chr) {
    bool       found            = false;
    const bool is_positive_char = pos->type == LLAMA_GRETYPE_CHAR;

    GGML_ASSERT(is_positive_char || pos->type == LLAMA_GRETYPE_CHAR_NOT);

    do {
        if (pos[1].type == LLAMA_GRETYPE_CHAR_RNG_UPPER) {
            found = found || (pos->value <= chr && chr <= pos[1].value);
            pos += 2;
        } else {
            found = found || pos->value == chr;
            pos += 1;
        }
    } while (pos->type == LLAMA_GRETYPE_CHAR_ALT);

    return {found == is_positive_char, pos};
}

bool grammar_match_partial_char(const llama_grammar_element* pos,
                                const llama_partial_utf8     partial_utf8) {
    const bool is_positive_char = pos->type == LLAMA_GRETYPE_CHAR;

    GGML_ASSERT(is_positive_char || pos->type == LLAMA_GRETYPE_CHAR_NOT);

    const uint32_t partial_value = partial_utf8.value;
    const int32_t  n_remain      = partial_utf8.n_remain;

    // Invalid bytes, or a two-byte start that can only be an overlong form.
    if (n_remain < 0 || (n_remain == 1 && partial_value < 2)) {
        return false;
    }

    // Every code point the sequence could still become; the smallest
    // non-overlong value when the bits so far are all zero.
    uint32_t       low  = partial_value << (n_remain * 6);
    const uint32_t high = low | ((1u << (n_remain * 6)) - 1);
    if (low == 0) {
        if (n_remain == 2) {
            low = 1u << 11;
        } else if (n_remain == 3) {
            low = 1u << 16;
        }
    }

    do {
        if (pos[1].type == LLAMA_GRETYPE_CHAR_RNG_UPPER) {
            if (pos->value <= high && low <= pos[1].value) {
                return is_positive_char;
            }
            pos += 2;
        } else {
            if (low <= pos->value && pos->value <= high) {
                return is_positive_char;
            }
            pos += 1;
        }
    } while (pos->type == LLAMA_GRETYPE_CHAR_ALT);

    return !is_positive_char;
}

// ---------------------------------------------------------------------------
// Stacks

namespace {

uint64_t mix_hash(uint64_t h, uint64_t v) {
    h = (h ^ v) * 0x100000001b3ull;
    return h ^ (h >> 29);
}

struct stack_hash {
    size_t operator()(const llama_grammar_stack& stack) const noexcept {
        uint64_t h = 0xcbf29ce484222325ull ^ stack.size();
        for (const llama_grammar_element* e : stack) {
            h = mix_hash(h, (uint64_t)(uintptr_t)e);
        }
        return (size_t)h;
    }
};

// The stacks of one step, each distinct stack once, in the order first
// reached. Every stack reached on the way (references not yet expanded) is
// remembered too, so that paths meeting again are expanded once. The work is
// paid from a budget, one unit per stack reached and per entry it holds; the
// step fails once the budget is spent or the output passes
// LLAMA_GRAMMAR_MAX_STACKS.
class grammar_step {
public:
    // Extends out, which holds no two equal stacks.
    grammar_step(const llama_grammar_rules& rules, llama_grammar_stacks& out, size_t& budget)
        : rules_(rules), out_(out), budget_(budget) {
        reached_.insert(out.begin(), out.end());
    }

    // Expands the stack into the output; false once past a limit.
    bool advance(llama_grammar_stack stack);
    bool over_limit() const { return over_limit_; }

private:
    const llama_grammar_rules&                          rules_;
    llama_grammar_stacks&                               out_;
    size_t&                                             budget_;
    std::unordered_set<llama_grammar_stack, stack_hash> reached_;
    std::vector<llama_grammar_stack>                    todo_;
    bool                                                over_limit_ = false;
};

bool grammar_step::advance(llama_grammar_stack stack) {
    // Depth first with a work list, so that a long chain of references costs
    // heap, not call stack; pushing the alternates in reverse expands them in
    // order.
    todo_.push_back(std::move(stack));
    while (!todo_.empty() && !over_limit_) {
        llama_grammar_stack current = std::move(todo_.back());
        todo_.pop_back();
        if (reached_.count(current) != 0) {
            continue;
        }
        const size_t cost = 1 + current.size();
        if (cost > budget_) {
            over_limit_ = true;
            break;
        }
        budget_ -= cost;
        // Set elements keep their address while the set grows.
        const llama_grammar_stack& s = *reached_.insert(std::move(current)).first;

        const llama_grammar_element* pos = s.empty() ? nullptr : s.back();
        if (pos == nullptr || pos->type == LLAMA_GRETYPE_CHAR ||
            pos->type == LLAMA_GRETYPE_CHAR_NOT) {
            if (out_.size() >= LLAMA_GRAMMAR_MAX_STACKS) {
                over_limit_ = true;
                break;
            }
            out_.push_back(s);
            continue;
        }
        // END, ALT, CHAR_ALT and RNG_UPPER never lie on top of a stack.
        GGML_ASSERT(pos->type == LLAMA_GRETYPE_RULE_REF);
        const auto alternates = alternates_of(rules_[pos->value].data());
        for (auto it = alternates.rbegin(); it != alternates.rend(); ++it) {
            llama_grammar_stack next(s.begin(), s.end() - 1);
            if (!is_end_of_sequence(pos + 1)) {
                next.push_back(pos + 1); // where to go on after the rule
            }
            if (!is_end_of_sequence(*it)) {
                next.push_back(*it);
            }
            todo_.push_back(std::move(next));
        }
    }
    todo_.clear();
    return !over_limit_;
}

// The stack after its top set took a code point, before advancing.
llama_grammar_stack after_top(const llama_grammar_stack& stack) {
    const llama_grammar_element* pos = grammar_match_char(stack.back(), 0).second;
    llama_grammar_stack          next(stack.begin(), stack.end() - 1);
    if (!is_end_of_sequence(pos)) {
        next.push_back(pos);
    }
    return next;
}

} // namespace

bool grammar_advance_stack(const llama_grammar_rules& rules, const llama_grammar_stack& stack,
                           llama_grammar_stacks& new_stacks) {
    size_t       budget = LLAMA_GRAMMAR_MAX_STEP_WORK;
    grammar_step step(rules, new_stacks, budget);
    return step.advance(stack);
}

llama_grammar_stacks grammar_accept_codepoint(const llama_grammar_rules&  rules,
                                              const llama_grammar_stacks& stacks,
                                              const uint32_t chr, bool* over_limit,
                                              size_t* budget) {
    llama_grammar_stacks new_stacks;
    size_t       work  = std::min(LLAMA_GRAMMAR_MAX_STEP_WORK, budget != nullptr ? *budget : SIZE_MAX);
    const size_t given = work;
    bool         fits  = true;
    {
        grammar_step step(rules, new_stacks, work);
        for (const auto& stack : stacks) {
            if (!stack.empty() && grammar_match_char(stack.back(), chr).first &&
                !step.advance(after_top(stack))) {
                fits = false;
                break;
            }
        }
    }
    if (budget != nullptr) {
        *budget -= given - work;
    }
    if (!fits) {
        if (over_limit != nullptr) {
            *over_limit = true;
        }
        return {};
    }
    return new_stacks;
}

namespace {

// The stack sets met while rejecting, each kept once with its distinct top
// sets, and the steps between them. Which stacks go on after a code point
// depends only on which tops take it, so a step is taken once per set and
// choice of tops, however many candidates make it.
class rejection_sets {
public:
    static constexpr size_t over = SIZE_MAX; // a step past the limits

    rejection_sets(const llama_grammar_rules& rules, const llama_grammar_stacks& start)
        : rules_(rules) {
        intern(llama_grammar_stacks(start));
    }

    // The distinct character sets on top of the set's stacks.
    const std::vector<const llama_grammar_element*>& tops(size_t id) const { return sets_[id].tops; }

    // The set after a code point that the tops marked in `chosen` (a bit
    // string over tops(id)) take; `over` past the limits.
    size_t next(size_t id, const std::string& chosen);

private:
    struct set {
        llama_grammar_stacks                      stacks;
        std::vector<const llama_grammar_element*> tops;
        std::vector<size_t>                       top_of_stack; // index into tops; none if empty
    };

    size_t intern(llama_grammar_stacks&& stacks);

    const llama_grammar_rules&                rules_;
    std::vector<set>                          sets_;
    std::unordered_multimap<uint64_t, size_t> by_hash_;
    std::unordered_map<std::string, size_t>   steps_; // set id and chosen tops -> set id
    size_t                                    budget_ = LLAMA_GRAMMAR_MAX_TOKEN_WORK;
};

size_t rejection_sets::intern(llama_grammar_stacks&& stacks) {
    uint64_t h = 0x84222325cbf29ce4ull ^ stacks.size();
    for (const auto& stack : stacks) {
        h = mix_hash(h, stack_hash()(stack));
    }
    const auto range = by_hash_.equal_range(h);
    for (auto it = range.first; it != range.second; ++it) {
        if (sets_[it->second].stacks == stacks) {
            return it->second;
        }
    }

    set s;
    s.stacks = std::move(stacks);
    s.top_of_stack.assign(s.stacks.size(), SIZE_MAX);
    std::unordered_map<const llama_grammar_element*, size_t> index;
    for (size_t i = 0; i < s.stacks.size(); ++i) {
        if (s.stacks[i].empty()) {
            continue;
        }
        const auto found = index.emplace(s.stacks[i].back(), s.tops.size());
        if (found.second) {
            s.tops.push_back(s.stacks[i].back());
        }
        s.top_of_stack[i] = found.first->second;
    }
    sets_.push_back(std::move(s));
    by_hash_.emplace(h, sets_.size() - 1);
    return sets_.size() - 1;
}

size_t rejection_sets::next(size_t id, const std::string& chosen) {
    std::string key((const char*)&id, sizeof id);
    key += chosen;
    const auto known = steps_.find(key);
    if (known != steps_.end()) {
        return known->second;
    }

    // Each step may spend at most a step's budget, and all of them together
    // the rejection's.
    size_t               budget = std::min(budget_, LLAMA_GRAMMAR_MAX_STEP_WORK);
    const size_t         before = budget;
    llama_grammar_stacks out;
    {
        grammar_step step(rules_, out, budget);
        const auto&  from = sets_[id];
        for (size_t s = 0; s < from.stacks.size(); ++s) {
            const size_t t = from.top_of_stack[s];
            if (t != SIZE_MAX && ((chosen[t / 8] >> (t % 8)) & 1) != 0 &&
                !step.advance(after_top(from.stacks[s]))) {
                break;
            }
        }
        if (step.over_limit()) {
            out.clear();
        }
    }
    budget_ -= before - budget;
    const size_t result = out.empty() ? over : intern(std::move(out));
    steps_.emplace(std::move(key), result);
    return result;
}

// Candidates sharing the code points before `depth`, and the set of stacks
// that text leads to.
struct rejection_work {
    size_t              set;
    std::vector<size_t> members; // indices into the candidates
    size_t              depth;
};

} // namespace

llama_grammar_candidates grammar_reject_candidates(const llama_grammar_rules&      rules,
                                                   const llama_grammar_stacks&     stacks,
                                                   const llama_grammar_candidates& candidates,
                                                   bool*                           over_limit) {
    GGML_ASSERT(!stacks.empty());

    if (candidates.empty()) {
        return {};
    }

    // The candidates walk the grammar together, as a trie of their texts:
    // those whose next code point the same tops take go on together. Depth
    // first over a work list (its depth follows the length of token texts,
    // which come from the model file).
    rejection_sets              sets(rules, stacks);
    std::vector<bool>           taken(candidates.size(), false);
    std::vector<rejection_work> work(1);
    work[0].set = 0;
    work[0].depth = 0;
    work[0].members.resize(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
        work[0].members[i] = i;
    }

    const size_t no_group = SIZE_MAX;
    // The group of each code point met in the current item: ASCII in a table
    // stamped with the item's number, the rest in a map.
    struct ascii_group {
        size_t item = SIZE_MAX, group = 0;
    };
    std::vector<ascii_group>                group_of_ascii(128);
    std::unordered_map<uint32_t, size_t>    group_of_code_point;
    size_t                                  n_items = 0;
    std::unordered_map<std::string, size_t> group_of_tops;
    std::vector<std::string>                group_tops;
    std::vector<std::vector<size_t>>        group_members;

    while (!work.empty()) {
        const rejection_work item = std::move(work.back());
        work.pop_back();
        const auto&  tops    = sets.tops(item.set);
        const size_t item_no = n_items++;

        group_of_code_point.clear();
        group_of_tops.clear();
        group_tops.clear();
        group_members.clear();
        for (size_t c : item.members) {
            const uint32_t chr = candidates[c].code_points[item.depth];
            if (chr == 0) {
                // The text is used up: it fits when nothing is pending (some
                // stack is left), or some set could take what is pending.
                const llama_partial_utf8& partial = candidates[c].partial_utf8;
                bool                      fits    = partial.n_remain == 0;
                for (size_t t = 0; !fits && partial.n_remain > 0 && t < tops.size(); ++t) {
                    fits = grammar_match_partial_char(tops[t], partial);
                }
                taken[c] = fits;
                continue;
            }
            size_t g = no_group;
            if (chr < 128 && group_of_ascii[chr].item == item_no) {
                g = group_of_ascii[chr].group;
            } else if (chr >= 128 && group_of_code_point.count(chr) != 0) {
                g = group_of_code_point[chr];
            } else {
                std::string chosen((tops.size() + 7) / 8, '\0');
                bool        any = false;
                for (size_t t = 0; t < tops.size(); ++t) {
                    if (grammar_match_char(tops[t], chr).first) {
                        chosen[t / 8] = (char)(chosen[t / 8] | (1 << (t % 8)));
                        any           = true;
                    }
                }
                if (any) {
                    const auto found = group_of_tops.emplace(chosen, group_tops.size());
                    if (found.second) {
                        group_tops.push_back(std::move(chosen));
                        group_members.emplace_back();
                    }
                    g = found.first->second;
                }
                if (chr < 128) {
                    group_of_ascii[chr] = {item_no, g};
                } else {
                    group_of_code_point.emplace(chr, g);
                }
            }
            if (g != no_group) {
                group_members[g].push_back(c);
            }
        }

        for (size_t g = 0; g < group_tops.size(); ++g) {
            const size_t next = sets.next(item.set, group_tops[g]);
            if (next == rejection_sets::over) {
                if (over_limit != nullptr) {
                    *over_limit = true;
                }
                continue; // its candidates stay rejected
            }
            work.push_back({next, std::move(group_members[g]), item.depth + 1});
        }
    }

    llama_grammar_candidates rejects;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (!taken[i]) {
            rejects.push_back(candidates[i]);
        }
    }
    return rejects;
}

llama_grammar_candidates
grammar_reject_candidates_for_stack(const llama_grammar_rules&      rules,
                                    const llama_grammar_stack&      stack,
                                    const llama_grammar_candidates& candidates) {
    return grammar_reject_candidates(rules, llama_grammar_stacks{stack}, candidates);
}

namespace {

void report_limit(const llama_grammar& grammar, const char* func) {
    if (grammar.limit_reported) {
        return;
    }
    grammar.limit_reported = true;
    llama_log(LLAMA_LOG_LEVEL_WARN,
              "%s: the grammar needs more than %zu parse positions here (or more work than its "
              "step limits allow); texts that need more are refused\n",
              func, LLAMA_GRAMMAR_MAX_STACKS);
}

} // namespace

llama_grammar_candidates llama_grammar_reject(const llama_grammar&            grammar,
                                              const llama_grammar_candidates& candidates) {
    bool over_limit = false;
    auto rejects = grammar_reject_candidates(grammar.rules, grammar.stacks, candidates, &over_limit);
    if (over_limit) {
        report_limit(grammar, __func__);
    }
    return rejects;
}

bool llama_grammar_accept_text(llama_grammar& grammar, const std::string& text) {
    const auto  decoded     = llama_decode_utf8(text, grammar.partial_utf8);
    const auto& code_points = decoded.first;

    // Built aside and kept only when some stack survives the whole text, so
    // that the grammar is never left without stacks.
    const llama_grammar_stacks* current = &grammar.stacks;
    llama_grammar_stacks        next;
    size_t                      budget = LLAMA_GRAMMAR_MAX_TOKEN_WORK;
    for (size_t i = 0; i + 1 < code_points.size(); ++i) {
        bool                 over_limit = false;
        llama_grammar_stacks stacks =
            grammar_accept_codepoint(grammar.rules, *current, code_points[i], &over_limit, &budget);
        if (over_limit) {
            report_limit(grammar, __func__);
        }
        if (stacks.empty()) {
            return false;
        }
        next    = std::move(stacks);
        current = &next;
    }
    if (current == &next) {
        grammar.stacks = std::move(next);
    }
    grammar.partial_utf8 = decoded.second;
    return true;
}

// ---------------------------------------------------------------------------
// The rule check

llama_grammar_fault llama_grammar_find_fault(const llama_grammar_rules& rules) {
    const size_t n = rules.size();

    for (const auto& rule : rules) {
        for (const auto& e : rule) {
            if (e.type == LLAMA_GRETYPE_RULE_REF && (e.value >= n || rules[e.value].empty())) {
                return {llama_grammar_fault::undefined_rule, e.value};
            }
        }
    }

    // Calls f(rule id, first element, one past the last) for every alternate.
    auto for_each_alternate =
        [&rules](const std::function<void(uint32_t, const llama_grammar_element*,
                                          const llama_grammar_element*)>& f) {
            for (size_t r = 0; r < rules.size(); ++r) {
                const llama_grammar_element* begin = rules[r].data();
                const llama_grammar_element* end   = begin + rules[r].size();
                const llama_grammar_element* pos   = begin;
                while (pos < end) {
                    const llama_grammar_element* alt_end = pos;
                    while (alt_end < end && !is_end_of_sequence(alt_end)) {
                        alt_end++;
                    }
                    f((uint32_t)r, pos, alt_end);
                    if (alt_end == end || alt_end->type == LLAMA_GRETYPE_END) {
                        break;
                    }
                    pos = alt_end + 1;
                }
            }
        };

    // Rules that can match the empty text: an alternate of references only,
    // each to such a rule. Found by counting down each alternate's references
    // still unknown to be nullable.
    std::vector<bool>                nullable(n, false);
    std::vector<size_t>              pending;      // per alternate of references only
    std::vector<uint32_t>            pending_rule; // its rule
    std::vector<std::vector<size_t>> users(n);     // alternates that refer to a rule
    std::vector<uint32_t>            queue;
    for_each_alternate(
        [&](uint32_t r, const llama_grammar_element* begin, const llama_grammar_element* end) {
            for (const llama_grammar_element* e = begin; e < end; ++e) {
                if (e->type != LLAMA_GRETYPE_RULE_REF) {
                    return; // matches a character
                }
            }
            if (begin == end) {
                if (!nullable[r]) {
                    nullable[r] = true;
                    queue.push_back(r);
                }
                return;
            }
            const size_t alt = pending.size();
            pending.push_back((size_t)(end - begin));
            pending_rule.push_back(r);
            for (const llama_grammar_element* e = begin; e < end; ++e) {
                users[e->value].push_back(alt);
            }
        });
    while (!queue.empty()) {
        const uint32_t t = queue.back();
        queue.pop_back();
        for (size_t alt : users[t]) {
            if (--pending[alt] == 0 && !nullable[pending_rule[alt]]) {
                nullable[pending_rule[alt]] = true;
                queue.push_back(pending_rule[alt]);
            }
        }
    }

    // r -> t when an alternate of r can reach a reference to t before any
    // character: t heads the alternate or follows only nullable references.
    std::vector<std::vector<uint32_t>> edges(n);
    for_each_alternate(
        [&](uint32_t r, const llama_grammar_element* begin, const llama_grammar_element* end) {
            for (const llama_grammar_element* e = begin; e < end; ++e) {
                if (e->type != LLAMA_GRETYPE_RULE_REF) {
                    return;
                }
                edges[r].push_back(e->value);
                if (!nullable[e->value]) {
                    return;
                }
            }
        });

    // A cycle of those edges is left recursion: depth first with colours
    // (0 unseen, 1 on the current path, 2 done), without recursion.
    std::vector<uint8_t>                     colour(n, 0);
    std::vector<std::pair<uint32_t, size_t>> path;
    for (uint32_t start = 0; start < n; ++start) {
        if (colour[start] != 0) {
            continue;
        }
        colour[start] = 1;
        path.push_back({start, 0});
        while (!path.empty()) {
            const uint32_t v = path.back().first;
            if (path.back().second < edges[v].size()) {
                const uint32_t t = edges[v][path.back().second++];
                if (colour[t] == 1) {
                    return {llama_grammar_fault::left_recursion, t};
                }
                if (colour[t] == 0) {
                    colour[t] = 1;
                    path.push_back({t, 0});
                }
            } else {
                colour[v] = 2;
                path.pop_back();
            }
        }
    }
    return {};
}

// ---------------------------------------------------------------------------
// Exported functions

std::unique_ptr<llama_grammar> llama_grammar_build(llama_grammar_rules rules, size_t start_rule_index,
                                                   std::string* error) {
    const size_t n_rules = rules.size();
    if (start_rule_index >= n_rules || rules[start_rule_index].empty()) {
        *error = format("start rule %zu is not among the %zu rules", start_rule_index, n_rules);
        return nullptr;
    }
    const llama_grammar_fault fault = llama_grammar_find_fault(rules);
    if (fault.kind == llama_grammar_fault::undefined_rule) {
        *error = format("a reference names rule %u, which is missing", fault.rule);
        return nullptr;
    }
    if (fault.kind == llama_grammar_fault::left_recursion) {
        *error = format("rule %u can reach itself before a character (left recursion)", fault.rule);
        return nullptr;
    }

    std::unique_ptr<llama_grammar> grammar(new llama_grammar{std::move(rules), {}, {0, 0}});

    // One stack per alternate of the start rule, from the grammar's own copy.
    size_t       budget = LLAMA_GRAMMAR_MAX_STEP_WORK;
    grammar_step step(grammar->rules, grammar->stacks, budget);
    for (const llama_grammar_element* alt : alternates_of(grammar->rules[start_rule_index].data())) {
        llama_grammar_stack stack;
        if (!is_end_of_sequence(alt)) {
            stack.push_back(alt);
        }
        if (!step.advance(stack)) {
            *error = format("the grammar needs more than %zu parse positions at its start "
                            "(or more work than a step may take)",
                            LLAMA_GRAMMAR_MAX_STACKS);
            return nullptr;
        }
    }
    return grammar;
}

llama_grammar* llama_grammar_init(const llama_grammar_element** rules, size_t n_rules,
                                  size_t start_rule_index) {
    try {
        std::string                    error;
        std::unique_ptr<llama_grammar> grammar =
            llama_grammar_build(llama_grammar_copy_rules(rules, n_rules), start_rule_index, &error);
        if (!grammar) {
            llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: %s\n", __func__, error.c_str());
        }
        return grammar.release();
    } catch (const std::exception& err) {
        llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: %s\n", __func__, err.what());
        return nullptr;
    }
}

void llama_grammar_free(llama_grammar* grammar) {
    delete grammar;
}

llama_grammar* llama_grammar_copy(const llama_grammar* grammar) {
    try {
        std::unique_ptr<llama_grammar> result(
            new llama_grammar{grammar->rules, grammar->stacks, grammar->partial_utf8});

        // Point the copied stacks into the copied rules.
        const std::less<const llama_grammar_element*> before;
        for (auto& stack : result->stacks) {
            for (auto& entry : stack) {
                for (size_t ir = 0; ir < grammar->rules.size(); ir++) {
                    const llama_grammar_element* begin = grammar->rules[ir].data();
                    const llama_grammar_element* end   = begin + grammar->rules[ir].size();
                    if (!before(entry, begin) && before(entry, end)) {
                        entry = result->rules[ir].data() + (entry - begin);
                        break;
                    }
                }
            }
        }
        return result.release();
    } catch (const std::exception& err) {
        llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: %s\n", __func__, err.what());
        return nullptr;
    }
}

void llama_sample_grammar(llama_context* ctx, llama_token_data_array* candidates,
                          const llama_grammar* grammar) {
    GGML_ASSERT(ctx);
    const int64_t t_start_us = ggml_time_us();

    const bool        allow_eos = has_empty_stack(*grammar);
    const llama_token eos       = llama_token_eos(&ctx->model);

    try {
        // Every refusal is applied at the end, so a failure changes nothing.
        // The texts are decoded into one array (offsets first, pointers once
        // it stops growing): no allocation per candidate.
        std::vector<size_t>      refused;
        std::vector<char>        piece(64);
        std::vector<uint32_t>    code_points;
        std::vector<size_t>      offsets;
        llama_grammar_candidates candidates_grammar;
        code_points.reserve(candidates->size * 4);
        offsets.reserve(candidates->size);
        candidates_grammar.reserve(candidates->size);

        for (size_t i = 0; i < candidates->size; ++i) {
            const llama_token id = candidates->data[i].id;
            if (id == eos) {
                if (!allow_eos) {
                    refused.push_back(i);
                }
                continue;
            }
            int n = llama_token_to_piece(&ctx->model, id, piece.data(), (int)piece.size() - 1);
            if (n < 0) {
                piece.resize((size_t)-n + 1);
                n = llama_token_to_piece(&ctx->model, id, piece.data(), (int)piece.size() - 1);
            }
            if (n <= 0 || piece[0] == 0) {
                refused.push_back(i); // no text, or one starting with a zero byte
                continue;
            }
            piece[(size_t)n] = 0;
            offsets.push_back(code_points.size());
            const llama_partial_utf8 partial =
                decode_utf8_into(piece.data(), grammar->partial_utf8, code_points);
            candidates_grammar.push_back({i, nullptr, partial});
        }
        for (size_t c = 0; c < candidates_grammar.size(); ++c) {
            candidates_grammar[c].code_points = code_points.data() + offsets[c];
        }

        for (const auto& reject : llama_grammar_reject(*grammar, candidates_grammar)) {
            refused.push_back(reject.index);
        }
        for (size_t i : refused) {
            candidates->data[i].logit = -INFINITY;
        }
    } catch (const std::exception& err) {
        llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: %s\n", __func__, err.what());
    }

    llama_add_sample_time(ctx, t_start_us);
}

bool llama_grammar_accept_token(llama_context* ctx, llama_grammar* grammar, llama_token token) {
    GGML_ASSERT(ctx);
    const int64_t t_start_us = ggml_time_us();

    if (token == llama_token_eos(&ctx->model)) {
        if (has_empty_stack(*grammar)) {
            return true;
        }
        llama_log(LLAMA_LOG_LEVEL_ERROR,
                  "%s: end-of-sequence token %d before the grammar is complete\n", __func__, token);
        return false;
    }

    bool accepted = false;
    try {
        const std::string piece = llama_token_to_piece_string(&ctx->model, token);
        accepted                = llama_grammar_accept_text(*grammar, piece);
        if (!accepted) {
            llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: the grammar does not allow token %d \"%s\"\n",
                      __func__, token, piece.c_str());
        }
    } catch (const std::exception& err) {
        llama_log(LLAMA_LOG_LEVEL_ERROR, "%s: %s\n", __func__, err.what());
    }

    llama_add_sample_time(ctx, t_start_us);
    return accepted;
}
