// A grammar text through the parser, the printer and the engine's start,
// then texts through the candidate rejection and acceptance. The input is
// the grammar, a zero byte, then the texts to accept, separated by 0x01.
// Each text is judged among a fixed set of candidates before it is
// accepted, and every fourth step runs on a copy of the grammar.
#include "fuzz-support.h"
#include "grammar-parser.h"
#include "grammar.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

FILE* sink;

const char* const k_candidates[] = {
    "a", "b", "ab", " ", "\n", "{", "}", "\"", "0", "12", "true", "\xc3\xa9", "\xc3", "\xa9", "\xe2\x82",
    "\xf0\x9f\x98\x80", "\x80", "xyz", "aaaa",
};

void judge(const llama_grammar& grammar, const std::string& text) {
    std::vector<std::pair<std::vector<uint32_t>, llama_partial_utf8>> decoded;
    for (const char* c : k_candidates) decoded.push_back(llama_decode_utf8(c, grammar.partial_utf8));
    decoded.push_back(llama_decode_utf8(text, grammar.partial_utf8));
    llama_grammar_candidates candidates;
    for (size_t i = 0; i < decoded.size(); ++i) {
        candidates.push_back({i, decoded[i].first.data(), decoded[i].second});
    }
    (void)llama_grammar_reject(grammar, candidates);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    hostlm_fuzz::quiet_logs();
    sink = fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char*       begin = (const char*)data;
    const char*       end   = begin + size;
    const char*       zero  = (const char*)memchr(begin, '\0', size);
    const std::string text(begin, zero != nullptr ? zero : end);

    grammar_parser::parse_state state = grammar_parser::parse(text.c_str());
    if (state.rules.empty()) return 0;
    grammar_parser::print_grammar(sink, state);
    const auto root = state.symbol_ids.find("root");
    if (root == state.symbol_ids.end()) return 0;
    std::vector<const llama_grammar_element*> rules = state.c_rules();
    llama_grammar* grammar = llama_grammar_init(rules.data(), rules.size(), root->second);
    if (grammar == nullptr) return 0;

    const char* pos = zero != nullptr ? zero + 1 : end;
    for (int step = 0; pos < end && step < 16; ++step) {
        const char* stop = (const char*)memchr(pos, '\x01', (size_t)(end - pos));
        if (stop == nullptr) stop = end;
        const std::string piece(pos, stop);
        pos = stop + (stop < end ? 1 : 0);

        judge(*grammar, piece);
        if (step % 4 == 3) {
            llama_grammar* copy = llama_grammar_copy(grammar);
            if (copy != nullptr) {
                (void)llama_grammar_accept_text(*copy, piece);
                llama_grammar_free(grammar);
                grammar = copy;
            }
        } else {
            (void)llama_grammar_accept_text(*grammar, piece);
        }
    }
    llama_grammar_free(grammar);
    return 0;
}
