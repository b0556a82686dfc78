// Double of the GPT-NeoX runtimes: scripted load answers and logits; records
// the par_res value every evaluation ran with.
#include "stand-in.h"

using stand_in::eval;
using stand_in::load;

// The model is left untouched, so the par_res a later evaluation records is its default or what
// the host set.
int gpt_neox_v2_model_load(const std::string&, gpt_neox_v2_model&, gpt_vocab& vocab, FileFormat) {
    return load("gpt_neox_v2_model_load", vocab);
}
bool gpt_neox_v2_eval(const gpt_neox_v2_model& model, int, int, const std::vector<gpt_vocab::id>&,
                      std::vector<float>& logits, size_t& mem) {
    // Appended before the scripted answer is fetched, so a failing evaluation leaves its entry
    // too.
    stand_in::current().eval_par_res.push_back(model.hparams.par_res);
    return eval("gpt_neox_v2_eval", logits, mem);
}
int gpt_neox_model_load(const std::string&, gpt_neox_model&, gpt_vocab& vocab, FileFormat, int) {
    return load("gpt_neox_model_load", vocab);
}
bool gpt_neox_eval(const gpt_neox_model& model, int, int, const std::vector<gpt_vocab::id>&,
                   std::vector<float>& logits, size_t& mem, bool) {
    // Same list as the v2 double, in call order: a v2 run with 1, then one here with 0, adds 1, 0.
    stand_in::current().eval_par_res.push_back(model.hparams.par_res);
    return eval("gpt_neox_eval", logits, mem);
}
