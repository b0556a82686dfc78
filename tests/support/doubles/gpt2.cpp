// Double of the GPT-2 runtimes: scripted load answers and logits.
#include "stand-in.h"

using stand_in::eval;
using stand_in::load;

// Path, model and format are ignored and just the vocabulary is handed on, so the model keeps the
// state the caller gave it.
int legacy_gpt2_model_load(const std::string&, gpt2_v1_model&, gpt_vocab& vocab, FileFormat) {
    return load("legacy_gpt2_model_load", vocab);
}
// The answer cannot depend on the model, the two ints or the tokens: the shared call gets the name
// and the caller's own logits and mem.
bool legacy_gpt2_eval(const gpt2_v1_model&, int, int, const std::vector<gpt_vocab::id>&,
                      std::vector<float>& logits, size_t& mem, FileFormat) {
    return eval("legacy_gpt2_eval", logits, mem);
}
int gpt2_v2_model_load(const std::string&, gpt2_v2_model&, gpt_vocab& vocab, FileFormat, int) {
    return load("gpt2_v2_model_load", vocab);
}
bool gpt2_v2_eval(const gpt2_v2_model&, int, int, const std::vector<gpt_vocab::id>&,
                  std::vector<float>& logits, size_t& mem, FileFormat) {
    return eval("gpt2_v2_eval", logits, mem);
}
// Each generation passes its own function name, which keeps the three loaders apart.
int gpt2_model_load(const std::string&, gpt2_model&, gpt_vocab& vocab, FileFormat, int) {
    return load("gpt2_model_load", vocab);
}
bool gpt2_eval(const gpt2_model&, int, int, const std::vector<gpt_vocab::id>&,
               std::vector<float>& logits, size_t& mem, bool) {
    return eval("gpt2_eval", logits, mem);
}
