// The C host program as a user meets it: values that do not parse are
// refused with the usage text, --help lists every sampler value of the
// request record, and the summary names the stop reason in words.
#include "support/support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using hostlm_test::CommandResult;

// hostlm-run with these arguments (a shell word list), from the source
// folder so that it finds the shipped model; its output and errors together.
CommandResult hostlm_run(const std::string& args) {
    return hostlm_test::run_command(std::string("cd '") + HOSTLM_SOURCE_DIR + "' && '" + HOSTLM_RUN + "' " +
                                    args + " 2>&1");
}

TEST(HostlmRun, RefusesValuesThatDoNotParse) {
    const struct {
        const char* args;
        const char* says;
        const char* what;
    } cases[] = {
        {"-n abc", "-n takes a whole number, not 'abc'", "a budget read as 0 before"},
        {"--temp xyz", "--temp takes a number, not 'xyz'", "a temperature read as 0 (greedy)"},
        {"-n 12x", "-n takes a whole number, not '12x'", "a number with a tail"},
        {"-c 999999999999", "-c takes a whole number, not '999999999999'", "wrapped to 3567587327"},
        {"--top-p ''", "--top-p takes a number, not ''", "an empty value"},
        {"--mirostat-tau nan", "--mirostat-tau takes a number, not 'nan'", "not a finite number"},
        {"--sampler-order 6,0,9", "--sampler-order takes up to 7 codes 0 to 6, not '6,0,9'",
         "a code outside the samplers"},
        {"--sampler-order 0,1,2,3,4,5,6,0",
         "--sampler-order takes up to 7 codes 0 to 6, not '0,1,2,3,4,5,6,0'",
         "more codes than the record's 7 slots"},
        {"--seed", "--seed needs a value", "a missing value"},
        {"--frobnicate", "unknown option --frobnicate", "an unknown option"},
    };
    for (const auto& c : cases) {
        const CommandResult r = hostlm_run(c.args);
        EXPECT_EQ(r.status, 2) << c.what << "\n" << r.out;
        EXPECT_NE(r.out.find(std::string("hostlm-run: ") + c.says), std::string::npos)
            << c.what << "\n" << r.out;
        EXPECT_NE(r.out.find("usage: "), std::string::npos) << c.what;
        EXPECT_EQ(r.out.find("Identified as"), std::string::npos) << c.what << ": nothing was loaded";
    }
}

TEST(HostlmRun, HelpListsEverySamplerValue) {
    const CommandResult r = hostlm_run("--help");
    EXPECT_EQ(r.status, 0);
    // One option for each sampling field of generation_inputs.
    for (const char* option : {"--temp", "--top-k", "--top-a", "--top-p", "--min-p", "--tfs", "--typical",
                               "--rep-pen", "--rep-range", "--mirostat", "--mirostat-tau", "--mirostat-eta",
                               "--sampler-order", "--seed"}) {
        EXPECT_NE(r.out.find(std::string("      ") + option + " "), std::string::npos) << option;
    }
    EXPECT_NE(r.out.find("physical cores)"), std::string::npos) << "the default thread count";
}

TEST(HostlmRun, SummaryNamesTheStopReason) {
    const struct {
        const char* args;
        const char* reason;
    } cases[] = {
        {"-n 2 --temp 0", "stopped by token budget used up"},
        {"-n 40 --temp 0 --rep-pen 1 --stop Document", "stopped by stop sequence"},
    };
    for (const auto& c : cases) {
        const CommandResult r = hostlm_run(c.args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(c.reason), std::string::npos) << c.args << "\n" << r.out;
    }
}

TEST(HostlmRun, ThreadCountsBelowOneAreTheLibrarys) {
    const CommandResult r = hostlm_run("-t 0 -n 1 --temp 0");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Warning: threads 0, blas_threads 0: a count below 1 takes the "), std::string::npos)
        << r.out;
}

} // namespace
