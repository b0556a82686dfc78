// Double of the MPT runtime: scripted load answers and logits.
#include "stand-in.h"

bool mpt_model_load(const std::string&, mpt_model&, gpt_vocab& vocab, int) {
    return stand_in::load("mpt_model_load", vocab) == 1;
}
bool mpt_eval(const mpt_model&, int, int, const std::vector<gpt_vocab::id>&,
              std::vector<float>& logits, bool, size_t& mem, bool) {
    return stand_in::eval("mpt_eval", logits, mem);
}
