// Stand-in for the GPT-family vocabulary until the GPT runtimes are built:
// no model loads, so no text has tokens.
#include "otherarch.h"

std::vector<gpt_vocab::id> gpt_tokenize(const gpt_vocab&, const std::string&) { return {}; }
