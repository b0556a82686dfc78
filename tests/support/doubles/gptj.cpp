// Double of the GPT-J runtimes: scripted load answers and logits. A loaded
// v2 model owns a real v2 context, as the runtime's would, which the host
// frees when its warm-up check sends the load on.
#include "stand-in.h"

using stand_in::eval;
using stand_in::load;

int legacy_gptj_model_load(const std::string&, gptj_v1_model&, gpt_vocab& vocab, FileFormat) {
    return load("legacy_gptj_model_load", vocab);
}
bool legacy_gptj_eval(const gptj_v1_model&, int, int, const std::vector<gpt_vocab::id>&,
                      std::vector<float>& logits, size_t& mem, FileFormat) {
    return eval("legacy_gptj_eval", logits, mem);
}
int gptj_v2_model_load(const std::string&, gptj_v2_model& model, gpt_vocab& vocab, int) {
    const int answer = load("gptj_v2_model_load", vocab);
    if (answer == 1) model.ctx = ggml_v2_init({1024, nullptr, false});
    return answer;
}
bool gptj_v2_eval(const gptj_v2_model&, int, int, const std::vector<gpt_vocab::id>&,
                  std::vector<float>& logits, size_t& mem) {
    return eval("gptj_v2_eval", logits, mem);
}
int gptj_model_load(const std::string&, gptj_model&, gpt_vocab& vocab, int) {
    return load("gptj_model_load", vocab);
}
bool gptj_eval(const gptj_model&, int, int, const std::vector<gpt_vocab::id>&,
               std::vector<float>& logits, size_t& mem, bool) {
    return eval("gptj_eval", logits, mem);
}
