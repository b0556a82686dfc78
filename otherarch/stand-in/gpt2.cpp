// Stand-in for the GPT-2 runtimes until they are built: every loader answers
// "cannot load" (0), every evaluation fails.
#include "otherarch.h"

int legacy_gpt2_model_load(const std::string&, gpt2_v1_model&, gpt_vocab&, FileFormat) { return 0; }
bool legacy_gpt2_eval(const gpt2_v1_model&, int, int, const std::vector<gpt_vocab::id>&,
                      std::vector<float>&, size_t&, FileFormat) {
    return false;
}
int gpt2_v2_model_load(const std::string&, gpt2_v2_model&, gpt_vocab&, FileFormat, int) { return 0; }
bool gpt2_v2_eval(const gpt2_v2_model&, int, int, const std::vector<gpt_vocab::id>&,
                  std::vector<float>&, size_t&, FileFormat) {
    return false;
}
int gpt2_model_load(const std::string&, gpt2_model&, gpt_vocab&, FileFormat, int) { return 0; }
bool gpt2_eval(const gpt2_model&, int, int, const std::vector<gpt_vocab::id>&, std::vector<float>&,
               size_t&, bool) {
    return false;
}
