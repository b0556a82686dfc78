// tools/run-tests.sh with stand-ins for cmake, ctest and the optional
// toolchains: it asks for the tests whatever a build folder cached, no ctest
// call can pass on no test, a failing phase neither hides the later ones nor
// lets the script pass, and the summary names every phase's result.
#include "support/support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using hostlm_test::CommandResult;

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// A copy of the scripts in a folder of their own (they work on the folder
// above tools/) and a PATH holding only what the script needs: the stand-ins
// log each call as one line and exit 3 when the call holds `fail`.
class RunTests : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root_.file("tools"));
        fs::create_directories(root_.file("bin"));
        for (const char* script : {"run-tests.sh", "fuzz.sh"}) {
            fs::copy_file(std::string(HOSTLM_SOURCE_DIR) + "/tools/" + script, root_.file(std::string("tools/") + script));
        }
        for (const char* tool : {"bash", "dirname", "nproc"}) {
            const CommandResult where = hostlm_test::run_command(std::string("command -v ") + tool);
            ASSERT_EQ(where.status, 0) << tool;
            fs::create_symlink(where.out.substr(0, where.out.find('\n')), root_.file(std::string("bin/") + tool));
        }
        for (const char* tool : {"cmake", "ctest"}) stand_in(tool);
    }

    // A stand-in for `tool` on the script's PATH.
    void stand_in(const std::string& tool) {
        hostlm_test::write_file(root_.file("bin/" + tool),
                                "#!/bin/sh\n"
                                "echo \"" + tool + " $*\" >> \"$CALLS\"\n"
                                "case \"" + tool + " $*\" in *\"$FAIL\"*) [ -n \"$FAIL\" ] && exit 3;; esac\n"
                                "exit 0\n");
        fs::permissions(root_.file("bin/" + tool), fs::perms::owner_all);
    }

    // The script's output and status; the stand-ins' calls in calls().
    CommandResult run(const std::string& fail) {
        return hostlm_test::run_command("env -i PATH=" + quoted(root_.file("bin")) + " CALLS=" +
                                        quoted(root_.file("calls")) + " FAIL=" + quoted(fail) +
                                        " HOSTLM_JOBS=2 " + quoted(root_.file("tools/run-tests.sh")) + " 2>&1");
    }

    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::istringstream       in(hostlm_test::read_file(root_.file("calls")));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    hostlm_test::TempDir root_;
};

// The script's summary: the lines after its heading.
std::string summary(const std::string& out) {
    const std::string heading = "=== run-tests: summary\n";
    const size_t      at      = out.find(heading);
    return at == std::string::npos ? std::string() : out.substr(at + heading.size());
}

TEST_F(RunTests, AsksForTestsAndRefusesToFindNone) {
    const CommandResult r = run("");
    EXPECT_EQ(r.status, 0) << r.out;
    int configures = 0, ctests = 0;
    for (const std::string& call : calls()) {
        if (call.rfind("cmake -S ", 0) == 0) {
            ++configures;
            // a build/ configured with -DHOSTLM_TESTS=OFF kept it before
            EXPECT_NE(call.find(" -DHOSTLM_TESTS=ON"), std::string::npos) << call;
        }
        if (call.rfind("ctest ", 0) == 0) {
            ++ctests;
            // "No tests were found!!!" exited 0
            EXPECT_NE(call.find(" --no-tests=error"), std::string::npos) << call;
        }
    }
    EXPECT_EQ(configures, 3) << "Release, sanitizers and ThreadSanitizer\n" << r.out;
    EXPECT_EQ(ctests, 3) << r.out;
    EXPECT_EQ(summary(r.out), "release: passed\nsanitize: passed\ntsan: passed\ncuda: skipped (no nvcc)\n"
                              "fuzz: skipped (no clang++)\n")
        << r.out;
}

TEST_F(RunTests, EveryPhaseRunsAndAnyFailureFailsTheScript) {
    stand_in("nvcc"); // the CUDA phase runs too
    const struct {
        const char* fail;
        const char* summary;
        const char* then; // a call the phases after the failure still make
        const char* not_after; // a call of the failed phase that must not follow its failure
        const char* what;
    } cases[] = {
        {"ctest --test-dir build-sanitize",
         "release: passed\nsanitize: FAILED (exit status 3)\ntsan: passed\ncuda: passed\nfuzz: skipped (no clang++)\n",
         "ctest --test-dir build-tsan", nullptr, "a failing sanitizer run stopped the script before TSan and CUDA"},
        {"cmake -S . -B build -G",
         "release: FAILED (exit status 3)\nsanitize: passed\ntsan: passed\ncuda: passed\nfuzz: skipped (no clang++)\n",
         "ctest --test-dir build-cuda", "ctest --test-dir build ",
         "a phase goes on no further than its first failing command"},
        {"ctest --test-dir build-cuda",
         "release: passed\nsanitize: passed\ntsan: passed\ncuda: FAILED (exit status 3)\nfuzz: skipped (no clang++)\n",
         "ctest --test-dir build-tsan", nullptr, "the last phase run fails the script"},
    };
    for (const auto& c : cases) {
        fs::remove(root_.file("calls"));
        const CommandResult r = run(c.fail);
        EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out;
        EXPECT_EQ(summary(r.out), c.summary) << c.what << "\n" << r.out;
        const std::vector<std::string> made = calls();
        bool                           then = false;
        for (const std::string& call : made) then = then || call.rfind(c.then, 0) == 0;
        EXPECT_TRUE(then) << c.what << ": no " << c.then;
        if (c.not_after) {
            for (const std::string& call : made) EXPECT_NE(call.rfind(c.not_after, 0), 0u) << c.what;
        }
    }
}

} // namespace
