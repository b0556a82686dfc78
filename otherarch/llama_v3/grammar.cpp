// The v3 grammar functions: the current runtime's grammar engine (UTF-8
// carry-over, stacks, rejection) driven by the v3 vocabulary's texts and
// counted in the v3 context.
#include "llama_v3-impl.h"

#include <cmath>
#include <exception>
#include <memory>
#include <string>

// The grammar's checks name the runtime without the "./" of its other files.
#undef LLAMA_V3_SOURCE
#define LLAMA_V3_SOURCE "otherarch/llama_v3"

static_assert(sizeof(llama_v3_grammar_element) == sizeof(llama_grammar_element),
              "the v3 elements are copied into the engine's");
static_assert((int)LLAMA_V3_GRETYPE_END == (int)LLAMA_GRETYPE_END &&
                  (int)LLAMA_V3_GRETYPE_ALT == (int)LLAMA_GRETYPE_ALT &&
                  (int)LLAMA_V3_GRETYPE_RULE_REF == (int)LLAMA_GRETYPE_RULE_REF &&
                  (int)LLAMA_V3_GRETYPE_CHAR == (int)LLAMA_GRETYPE_CHAR &&
                  (int)LLAMA_V3_GRETYPE_CHAR_NOT == (int)LLAMA_GRETYPE_CHAR_NOT &&
                  (int)LLAMA_V3_GRETYPE_CHAR_RNG_UPPER == (int)LLAMA_GRETYPE_CHAR_RNG_UPPER &&
                  (int)LLAMA_V3_GRETYPE_CHAR_ALT == (int)LLAMA_GRETYPE_CHAR_ALT,
              "the v3 element types are the engine's");

namespace {

// An empty stack is a parse with nothing left to match, so a single one among the alternatives
// means the text so far is complete. The filter and the accept function both let the
// end-of-sequence token depend on this.
bool has_empty_stack(const llama_grammar& grammar) {
    for (const auto& stack : grammar.stacks) {
        if (stack.empty()) return true;
    }
    return false;
}

} // namespace

// Converts the carry-over state between the v3 struct and the engine's, field by field. A
// character may be split between tokens: é is the bytes C3 A9, so a text ending after C3 leaves
// one byte to come, and the state returned here goes in as partial_start for the next text.
std::pair<std::vector<uint32_t>, llama_v3_partial_utf8>
decode_utf8(const char* src, llama_v3_partial_utf8 partial_start) {
    auto decoded = llama_decode_utf8(src, {partial_start.value, partial_start.n_remain});
    return {std::move(decoded.first), {decoded.second.value, decoded.second.n_remain}};
}

extern "C" {

// The caller owns the result and releases it with llama_v3_grammar_free. A failed build and an
// exception both end in a log line and a null return, because no exception may cross the C
// interface.
llama_v3_grammar* llama_v3_grammar_init(const llama_v3_grammar_element** rules, size_t n_rules,
                                        size_t start_rule_index) {
    try {
        std::string                    error;
        std::unique_ptr<llama_grammar> engine =
            llama_grammar_build(llama_grammar_copy_rules(rules, n_rules), start_rule_index, &error);
        if (!engine) {
            llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: %s\n", __func__, error.c_str());
            return nullptr;
        }
        // The stacks point into the engine's rules, which move with it.
        return new llama_v3_grammar{std::move(*engine)};
    } catch (const std::exception& err) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: %s\n", __func__, err.what());
        return nullptr;
    }
}

void llama_v3_grammar_free(llama_v3_grammar* grammar) {
    delete grammar;
}

// Lowers the logits of candidates the grammar cannot continue with, leaving the array's length and
// order alone. The grammar is only read here; it moves on in llama_v3_grammar_accept_token once a
// token has been chosen.
void llama_v3_sample_grammar(llama_v3_context* ctx, llama_v3_token_data_array* candidates,
                             const llama_v3_grammar* grammar) {
    LLAMA_V3_ASSERT(ctx);
    const int64_t t_start_us = ggml_time_us();

    const llama_grammar& engine    = grammar->engine;
    const bool           allow_eos = has_empty_stack(engine);
    const llama_v3_token eos       = llama_v3_token_eos();

    try {
        // Refusals are applied at the end, so that a failure changes nothing.
        std::vector<size_t>                refused;
        // Owns the decoded texts that candidates_grammar points into, so it has to live until
        // llama_grammar_reject returns. Those pointers go to the inner vectors' buffers, which
        // stay put when an inner vector is moved.
        std::vector<std::vector<uint32_t>> code_points;
        llama_grammar_candidates           candidates_grammar;
        code_points.reserve(candidates->size);
        candidates_grammar.reserve(candidates->size);
        for (size_t i = 0; i < candidates->size; ++i) {
            const llama_v3_token id = candidates->data[i].id;
            // End of sequence is judged by the state of the stacks and not by its text, so it
            // never reaches the engine.
            if (id == eos) {
                if (!allow_eos) refused.push_back(i);
                continue;
            }
            // An id outside the vocabulary has no text either.
            const char* text = llama_v3_token_to_str(ctx, id);
            // An empty text would be accepted without bringing the grammar any further.
            if (text == nullptr || text[0] == 0) {
                refused.push_back(i);
                continue;
            }
            // Every candidate is decoded from the same carried state, since they are alternatives
            // for one position and not a sequence.
            auto decoded = llama_decode_utf8(text, engine.partial_utf8);
            code_points.push_back(std::move(decoded.first));
            // The entry carries the candidate's own index because skipped tokens make the two
            // lists differ: with end of sequence at 0 and an empty text at 1, the first entry here
            // has index 2. reject.index brings that number back.
            candidates_grammar.push_back({i, code_points.back().data(), decoded.second});
        }
        for (const auto& reject : llama_grammar_reject(engine, candidates_grammar)) {
            refused.push_back(reject.index);
        }
        for (size_t i : refused) {
            candidates->data[i].logit = -INFINITY;
        }
    } catch (const std::exception& err) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: %s\n", __func__, err.what());
    }

    ctx->t_sample_us += ggml_time_us() - t_start_us;
}

// Moves the grammar past a chosen token, so it belongs after sampling, once per token. A refusal
// is only logged; the caller gets no result to test.
void llama_v3_grammar_accept_token(llama_v3_context* ctx, llama_v3_grammar* grammar,
                                   llama_v3_token token) {
    LLAMA_V3_ASSERT(ctx);
    const int64_t t_start_us = ggml_time_us();

    // End of sequence has no text to match, so the stacks stay as they are whether or not the
    // grammar was complete.
    if (token == llama_v3_token_eos()) {
        if (!has_empty_stack(grammar->engine)) {
            llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR,
                         "%s: end-of-sequence token %d before the grammar is complete\n", __func__,
                         token);
        }
        return;
    }

    try {
        const char* text = llama_v3_token_to_str(ctx, token);
        if (text == nullptr) {
            llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: token %d is outside the vocabulary\n",
                         __func__, token);
            return;
        }
        // Bytes that are not UTF-8 continue no parse (the filter refuses them).
        const bool valid = llama_decode_utf8(text, grammar->engine.partial_utf8).second.n_remain >= 0;
        // A negative n_remain marks a broken byte sequence. The order of the test matters: such a
        // text never reaches the engine's accept call, which would change the grammar's state.
        if (!valid || !llama_grammar_accept_text(grammar->engine, text)) {
            llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: the grammar does not allow token %d \"%s\"\n",
                         __func__, token, text);
        }
    } catch (const std::exception& err) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: %s\n", __func__, err.what());
    }

    ctx->t_sample_us += ggml_time_us() - t_start_us;
}

} // extern "C"
