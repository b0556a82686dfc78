// The request's grammar in the driver: built from its text, the filter that
// removes candidates the grammar forbids, and the accept step of a drawn
// token, all over the token texts of the loaded format.
#include "host-impl.h"

#include "grammar-parser.h"
#include "grammar.h"

#include <cmath>
#include <cstdio>

namespace driver {

void load_grammar(const std::string& grammar_text) {
    if (grammar != nullptr) {
        llama_grammar_free(grammar);
        grammar = nullptr;
    }
    if (grammar_text.empty()) return;

    parsed_grammar = grammar_parser::parse(grammar_text.c_str());
    const auto root = parsed_grammar.symbol_ids.find("root");
    if (parsed_grammar.rules.empty() || root == parsed_grammar.symbol_ids.end()) {
        printf("\nIgnored invalid grammar sampler.");
        return;
    }
    if (debug_mode == 1) grammar_parser::print_grammar(stderr, parsed_grammar);

    std::vector<const llama_grammar_element*> rules = parsed_grammar.c_rules();
    grammar = llama_grammar_init(rules.data(), rules.size(), root->second);
    // The engine refuses rules it cannot drive; the request runs without.
    if (grammar == nullptr) printf("\nIgnored invalid grammar sampler.");
}

bool grammar_accept_drawn(int32_t id) {
    if (grammar == nullptr) return true;
    if (id == eos_token_for_format(file_format, n_vocab)) {
        for (const auto& stack : grammar->stacks) {
            if (stack.empty()) return true;
        }
        return false; // the grammar is not complete yet
    }
    return llama_grammar_accept_text(*grammar, token_text_for_format(id, file_format));
}

} // namespace driver

void sample_grammar(FileFormat file_format, int32_t n_vocab, llama_token_data_array* candidates,
                    const llama_grammar* grammar) {
    if (candidates == nullptr || grammar == nullptr) return;
    const float neg_inf = -INFINITY;

    bool complete = false;
    for (const auto& stack : grammar->stacks) {
        if (stack.empty()) {
            complete = true;
            break;
        }
    }
    const llama_token eos = driver::eos_token_for_format(file_format, n_vocab);

    // The code points must outlive the rejection, which points into them.
    std::vector<std::vector<uint32_t>> decoded;
    llama_grammar_candidates           grammar_candidates;
    decoded.reserve(candidates->size);
    grammar_candidates.reserve(candidates->size);

    for (size_t i = 0; i < candidates->size; ++i) {
        llama_token_data& c = candidates->data[i];
        if (c.id == eos) {
            if (!complete) c.logit = neg_inf;
            continue;
        }
        const std::string text = driver::token_text_for_format(c.id, file_format);
        if (text.empty() || text[0] == '\0') {
            c.logit = neg_inf;
            continue;
        }
        auto d = llama_decode_utf8(text, grammar->partial_utf8);
        decoded.push_back(std::move(d.first));
        grammar_candidates.push_back({i, decoded.back().data(), d.second});
    }

    if (grammar->stacks.empty()) {
        // No parse position is left: nothing can follow.
        for (const auto& gc : grammar_candidates) candidates->data[gc.index].logit = neg_inf;
        return;
    }
    const llama_grammar_candidates rejects = llama_grammar_reject(*grammar, grammar_candidates);
    for (const auto& r : rejects) candidates->data[r.index].logit = neg_inf;
}
