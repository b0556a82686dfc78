// Cost of the per-token sampling work over a 32,000-entry candidate list:
// each sampler against the time one read of the list takes at read
// bandwidth, and the grammar filter (a JSON grammar over a synthetic
// vocabulary, and two grammars of many equal parse positions) against a
// softmax of the same list.
#include "bench-common.h"

#include "grammar-parser.h"
#include "grammar.h"
#include "sampling.h"

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// Both the candidate list and the synthetic vocabulary have this many entries, so each candidate
// id from 0 to 31999 has a piece of text for the grammar filter to test.
constexpr int kVocab = 32000;

const char* const kJsonGrammar = R"(root ::= object
value   ::= object | array | string | number | ("true" | "false" | "null") ws
object  ::= "{" ws ( member ( "," ws member )* )? "}" ws
member  ::= string ":" ws value
array   ::= "[" ws ( value ( "," ws value )* )? "]" ws
string  ::= "\"" ( [^"\\\x00-\x1f] | "\\" ( ["\\/bfnrt] | "u" hex hex hex hex ) )* "\"" ws
hex     ::= [0-9a-fA-F]
number  ::= "-"? ( "0" | [1-9] [0-9]* ) ( "." [0-9]+ )? ( [eE] [-+]? [0-9]+ )? ws
ws      ::= [ \t\n]*
)";

// Seconds per call of fn on a fresh copy of the list, the copy's own time
// taken off.
double per_call(const std::vector<llama_token_data>&                list,
                const std::function<void(llama_token_data_array*)>& fn) {
    // The buffer is allocated once, outside the timed runs. A sampler may reorder the entries or
    // shorten the view it was given, so fresh() rewrites every entry and returns a full-size view
    // marked unsorted; otherwise a later run would start from an already sorted or cut list.
    std::vector<llama_token_data> work(list.size());
    auto                          fresh = [&] {
        std::copy(list.begin(), list.end(), work.begin());
        return llama_token_data_array{work.data(), work.size(), false};
    };
    // Both figures are the best of 50 runs. If the copy takes 20 us and copy plus sampler 520 us,
    // the result is 500 us.
    const double copy = hostlm_bench::best_seconds(50, [&] { fresh(); });
    const double all  = hostlm_bench::best_seconds(50, [&] {
        llama_token_data_array a = fresh();
        fn(&a);
    });
    return all - copy;
}

} // namespace

int main() {
    // One fixed-seed generator feeds the logits, then the recent tokens, then the vocabulary.
    // Adding or removing a draw in an earlier step changes all the data made after it, and with it
    // the figures.
    std::mt19937                    rng(42);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    std::vector<llama_token_data>   list;
    for (llama_token id = 0; id < kVocab; ++id) list.push_back({id, normal(rng), 0.0f});

    const double bandwidth = hostlm_bench::read_bandwidth(size_t(1) << 28, 1);
    // Bytes divided by bytes per second: 32000 entries of 12 bytes are 384,000 bytes, which at 10
    // GB/s take 38.4 us.
    const double read_list = list.size() * sizeof(llama_token_data) / bandwidth;
    printf("candidate list: %d entries, %zu bytes, one read %.1f us at %.1f GB/s (1 thread)\n",
           kVocab, list.size() * sizeof(llama_token_data), read_list * 1e6, bandwidth * 1e-9);

    std::vector<llama_token> last(64);
    for (auto& t : last) t = (llama_token)(rng() % kVocab);

    struct Row {
        const char*                                  name;
        std::function<void(llama_token_data_array*)> fn;
    };
    // The softmax row has to stay first, because the loop below keeps the first time it measures
    // as the divisor for the grammar figures.
    const Row rows[] = {
        {"softmax (sort + exp)",
         [](llama_token_data_array* a) { llama_sample_softmax(nullptr, a); }},
        {"top-k 40 (heap select)",
         [](llama_token_data_array* a) { llama_sample_top_k(nullptr, a, 40, 1); }},
        {"top-p 0.95", [](llama_token_data_array* a) { llama_sample_top_p(nullptr, a, 0.95f, 1); }},
        {"min-p 0.05", [](llama_token_data_array* a) { llama_sample_min_p(nullptr, a, 0.05f, 1); }},
        {"tail-free 0.95",
         [](llama_token_data_array* a) { llama_sample_tail_free(nullptr, a, 0.95f, 1); }},
        {"typical 0.95",
         [](llama_token_data_array* a) { llama_sample_typical(nullptr, a, 0.95f, 1); }},
        {"temperature", [](llama_token_data_array* a) { llama_sample_temp(nullptr, a, 0.7f); }},
        {"repetition penalties (64 last)",
         [&last](llama_token_data_array* a) {
             llama_sample_repetition_penalties(nullptr, a, last.data(), last.size(), 1.1f, 0.1f,
                                               0.1f);
         }},
    };
    double softmax_seconds = 0.0;
    for (const Row& row : rows) {
        const double s = per_call(list, row.fn);
        // Zero means not measured yet, so only the first row's time is stored.
        if (softmax_seconds == 0.0) softmax_seconds = s;
        printf("%-32s %8.1f us  %6.1fx one read of the list\n", row.name, s * 1e6, s / read_list);
    }

    // A synthetic SentencePiece vocabulary of short pieces over JSON's characters.
    llama_model model;
    model.vocab.type        = VOCAB_TYPE_SPM;
    const std::string chars = "abcdefghijklmnopqrstuvwxyz0123456789{}[]\":,. -\\";
    for (int id = 0; id < kVocab; ++id) {
        std::string text;
        // Pieces are 1 to 6 characters long, since the remainder runs from 0 to 5. Equal pieces
        // can occur under different ids.
        const int   len = 1 + (int)(rng() % 6);
        for (int i = 0; i < len; ++i) text += chars[rng() % chars.size()];
        model.vocab.id_to_token.push_back({text, 0.0f, TOKEN_TYPE_NORMAL});
    }
    llama_context ctx(model, 0);

    const grammar_parser::parse_state parsed = grammar_parser::parse(kJsonGrammar);
    // An empty rule set is how a failed parse shows up here; going on would make the lookup of
    // "root" throw.
    if (parsed.rules.empty()) return 1;
    auto c_rules = parsed.c_rules();
    struct State {
        const char* name;
        const char* text; // accepted before filtering
    };
    const State states[] = {
        {"grammar filter at the start", ""},
        {"grammar filter inside an object", "{\"key\": [1, {\"a\": "},
        {"grammar filter inside a string", "{\"key\": \"some text"},
    };
    for (const State& state : states) {
        // Each state gets its own grammar, because accepting the prefix moves the parse position.
        // The prefix is accepted once, before timing, so the timed calls measure filtering alone.
        llama_grammar* grammar =
            llama_grammar_init(c_rules.data(), c_rules.size(), parsed.symbol_ids.at("root"));
        if (grammar == nullptr || !llama_grammar_accept_text(*grammar, state.text)) return 1;
        const double s = per_call(
            list, [&](llama_token_data_array* a) { llama_sample_grammar(&ctx, a, grammar); });
        printf("%-32s %8.1f us  %6.1fx a softmax of the list\n", state.name, s * 1e6,
               s / softmax_seconds);
        llama_grammar_free(grammar);
    }

    // Grammars whose parse positions multiply unless equal ones are merged:
    // the start, then four tokens each filtered and accepted.
    const char* const repeated[] = {
        "root ::= [a]++++++++++++",
        "root ::= ([a-z ] | [a-z ] | [a-z ])*",
    };
    for (const char* text : repeated) {
        const grammar_parser::parse_state p = grammar_parser::parse(text);
        if (p.rules.empty()) return 1;
        auto         r = p.c_rules();
        bool         ok = true;
        // The time covers a whole sequence: building the grammar, then four rounds of copying the
        // list, filtering it and accepting "a". Unlike in per_call, the copies are not subtracted.
        const double s  = hostlm_bench::best_seconds(3, [&] {
            llama_grammar* g = llama_grammar_init(r.data(), r.size(), p.symbol_ids.at("root"));
            // The lambda cannot return from main, so failures of any run gather in ok and are
            // checked after the timing.
            ok               = ok && g != nullptr;
            for (int t = 0; g != nullptr && t < 4; ++t) {
                std::vector<llama_token_data> work(list);
                llama_token_data_array        a = {work.data(), work.size(), false};
                llama_sample_grammar(&ctx, &a, g);
                // Both grammars allow "a" at each of the four steps, so a refusal means that the
                // parse went wrong and the figure would be meaningless.
                ok = ok && llama_grammar_accept_text(*g, "a");
            }
            llama_grammar_free(g);
        });
        if (!ok) return 1;
        printf("%-40s start + 4 tokens %8.1f ms  %6.1fx a softmax of the list\n", text, s * 1e3,
               s / softmax_seconds);
    }
    return 0;
}
