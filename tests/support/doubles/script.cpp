// The doubles' shared script and the calls every family's double makes of it.
#include "stand-in.h"

namespace stand_in {

script& current() {
    static script s;
    return s;
}

void reset() { current() = script{}; }

void record(const char* name) { current().calls.emplace_back(name); }

} // namespace stand_in
