// Stand-in for the MPT runtime until it is built: the loader fails, every
// evaluation fails.
#include "otherarch.h"

bool mpt_model_load(const std::string&, mpt_model&, gpt_vocab&, int) { return false; }
bool mpt_eval(const mpt_model&, int, int, const std::vector<gpt_vocab::id>&, std::vector<float>&,
              bool, size_t&, bool) {
    return false;
}
