// Stand-in for the GPT-J runtimes until they are built: every loader answers
// "cannot load" (0), every evaluation fails.
#include "otherarch.h"

int legacy_gptj_model_load(const std::string&, gptj_v1_model&, gpt_vocab&, FileFormat) { return 0; }
bool legacy_gptj_eval(const gptj_v1_model&, int, int, const std::vector<gpt_vocab::id>&,
                      std::vector<float>&, size_t&, FileFormat) {
    return false;
}
int gptj_v2_model_load(const std::string&, gptj_v2_model&, gpt_vocab&, int) { return 0; }
bool gptj_v2_eval(const gptj_v2_model&, int, int, const std::vector<gpt_vocab::id>&,
                  std::vector<float>&, size_t&) {
    return false;
}
int gptj_model_load(const std::string&, gptj_model&, gpt_vocab&, int) { return 0; }
bool gptj_eval(const gptj_model&, int, int, const std::vector<gpt_vocab::id>&, std::vector<float>&,
               size_t&, bool) {
    return false;
}
