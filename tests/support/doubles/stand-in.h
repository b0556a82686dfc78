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
    // What the stand-ins saw: function names in call order.
    std::vector<std::string> calls;
};

// The process-wide script; reset() empties it.
script& current();
void    reset();

// Shared by the families' doubles: record a call.
void record(const char* name);

} // namespace stand_in
