// Scriptable doubles of the older model families' stand-ins, linked into the
// tests in place of the shipped ones: every loader answers "cannot load"
// unless a test scripts another answer here, so the host's load road and
// retry chains can be exercised. One file per family; a family whose runtime
// is built loses its double.
#pragma once

#include "otherarch.h"

#include <cstdint>
#include <string>
#include <vector>

namespace stand_in {

struct script {
    // RWKV v2 (file version 100): with a vocabulary size, the init function
    // gives a context of that many logits and state_count state floats; an
    // evaluation writes logit i = i and answers rwkv_eval_ok.
    size_t rwkv_n_vocab     = 0;
    size_t rwkv_state_count = 0;
    bool   rwkv_eval_ok     = true;

    // What the stand-ins saw: function names in call order.
    std::vector<std::string> calls;
};

// The process-wide script; reset() empties it.
script& current();
void    reset();

// Shared by the families' doubles: record a call.
void record(const char* name);

// The RWKV v2 double's: a context when a vocabulary size is scripted (one,
// reused), and an evaluation writing logit i = i.
template <typename Context>
Context* rwkv_init(const char* name) {
    record(name);
    static Context ctx;
    if (current().rwkv_n_vocab == 0) return nullptr;
    ctx = Context{};
    return &ctx;
}
bool rwkv_eval(const char* name, float* logits_out);

} // namespace stand_in
