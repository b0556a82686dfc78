// What the tests of the older RWKV runtime share: small seeded version-100
// model files written with the project's writer, contexts that free
// themselves, and the check of a failure's two lines.
#pragma once

#include "rwkv_v2/rwkv_v2-impl.h"

// the current runtime's fixture: its model writer and stderr capture
#include "rwkv-fixture.h"

#include <memory>
#include <string>

namespace rwkv_v2_test {

using rwkv_test::stderr_of;
using rwkv_test::write_model;

// The current runtime's small model as a version-100 file: 2 layers of 32,
// 40 tokens, feed-forward 64.
inline mkmodel::RwkvSpec small_spec() {
    mkmodel::RwkvSpec s = rwkv_test::small_spec();
    s.format = 300;
    return s;
}

struct context_deleter {
    void operator()(rwkv_v2_context* ctx) const { rwkv_v2_free(ctx); }
};
using Context = std::unique_ptr<rwkv_v2_context, context_deleter>;

// Whether err holds a failed check's two lines: the message, then the
// runtime's unit with the line of the check, and the condition.
inline testing::AssertionResult reports(const std::string& err, const std::string& message,
                                        const std::string& condition) {
    const size_t at = err.find(message + "\n");
    if (at == std::string::npos) return testing::AssertionFailure() << "no message \"" << message << "\" in:\n" << err;
    const std::string rest = err.substr(at + message.size());
    const std::string location = "\n./otherarch/rwkv_v2:";
    const size_t line_end = rest.find('\n', 1);
    const std::string line = rest.substr(0, line_end + 1);
    const size_t digits = line.rfind(location, 0) == 0 ? line.find_first_not_of("0123456789", location.size())
                                                        : std::string::npos;
    if (digits == std::string::npos || digits == location.size() ||
        line.compare(digits, std::string::npos, ": " + condition + "\n") != 0) {
        return testing::AssertionFailure() << "no location line with \"" << condition << "\" after the message in:\n"
                                           << err;
    }
    return testing::AssertionSuccess();
}

} // namespace rwkv_v2_test
