// The doubles' shared script and the calls every family's double makes of it.
#include "stand-in.h"

namespace stand_in {

script& current() {
    static script s;
    return s;
}

void reset() { current() = script{}; }

void record(const char* name) { current().calls.emplace_back(name); }

bool rwkv_eval(const char* name, float* logits_out) {
    const script& s = current();
    record(name);
    if (logits_out != nullptr) {
        for (size_t i = 0; i < s.rwkv_n_vocab; ++i) logits_out[i] = (float)i;
    }
    return s.rwkv_eval_ok;
}

} // namespace stand_in
