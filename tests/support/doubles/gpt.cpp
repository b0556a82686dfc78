// Double of the GPT-family vocabulary: no text has tokens.
#include "stand-in.h"

std::vector<gpt_vocab::id> gpt_tokenize(const gpt_vocab&, const std::string&) { return {}; }
