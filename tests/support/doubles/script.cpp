// The doubles' shared script and the calls every family's double makes of it.
#include "stand-in.h"

namespace stand_in {

script& current() {
    static script s;
    return s;
}

void reset() { current() = script{}; }

void record(const char* name) { current().calls.emplace_back(name); }

int load(const char* name, gpt_vocab& vocab) {
    script& s = current();
    record(name);
    if (s.load_answers.empty()) return 0;
    const int answer = s.load_answers.front();
    s.load_answers.erase(s.load_answers.begin());
    if (answer == 1) {
        for (const auto& it : s.vocab) {
            vocab.id_to_token[it.first]  = it.second;
            vocab.token_to_id[it.second] = it.first;
        }
    }
    return answer;
}

bool eval(const char* name, std::vector<float>& logits, size_t& mem_per_token) {
    script& s = current();
    record(name);
    if (s.logits.empty()) return false;
    logits = s.logits.front();
    s.logits.erase(s.logits.begin());
    if (mem_per_token == 0) mem_per_token = 1;
    return true;
}

bool rwkv_eval(const char* name, float* logits_out) {
    const script& s = current();
    record(name);
    if (logits_out != nullptr) {
        for (size_t i = 0; i < s.rwkv_n_vocab; ++i) logits_out[i] = (float)i;
    }
    return s.rwkv_eval_ok;
}

} // namespace stand_in
