// Stand-in for the GPT-NeoX runtimes until they are built: every loader
// answers "cannot load" (0), every evaluation fails.
#include "otherarch.h"

int gpt_neox_v2_model_load(const std::string&, gpt_neox_v2_model&, gpt_vocab&, FileFormat) {
    return 0;
}
bool gpt_neox_v2_eval(const gpt_neox_v2_model&, int, int, const std::vector<gpt_vocab::id>&,
                      std::vector<float>&, size_t&) {
    return false;
}
int gpt_neox_model_load(const std::string&, gpt_neox_model&, gpt_vocab&, FileFormat, int) {
    return 0;
}
bool gpt_neox_eval(const gpt_neox_model&, int, int, const std::vector<gpt_vocab::id>&,
                   std::vector<float>&, size_t&, bool) {
    return false;
}
