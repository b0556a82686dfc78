// tools/run-tests.sh with stand-ins for cmake, ctest and the optional
// toolchains: it asks for the tests whatever a build folder cached, no ctest
// call can pass on no test, a failing phase neither hides the later ones nor
// lets the script pass, and the summary names every phase's result. And
// tools/run-readme.sh on a small repository: a README's commands run in its
// order in one shell on a fresh clone, up to the first that fails.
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
                              "fuzz: skipped (no clang++)\nreadme: skipped (no git)\n")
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
         "release: passed\nsanitize: FAILED (exit status 3)\ntsan: passed\ncuda: passed\nfuzz: skipped (no clang++)\n"
         "readme: skipped (no git)\n",
         "ctest --test-dir build-tsan", nullptr, "a failing sanitizer run stopped the script before TSan and CUDA"},
        {"cmake -S . -B build -G",
         "release: FAILED (exit status 3)\nsanitize: passed\ntsan: passed\ncuda: passed\nfuzz: skipped (no clang++)\n"
         "readme: skipped (no git)\n",
         "ctest --test-dir build-cuda", "ctest --test-dir build ",
         "a phase goes on no further than its first failing command"},
        {"ctest --test-dir build-cuda",
         "release: passed\nsanitize: passed\ntsan: passed\ncuda: FAILED (exit status 3)\nfuzz: skipped (no clang++)\n"
         "readme: skipped (no git)\n",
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

// A repository whose README holds command blocks, shown output, text, a
// Python example and the fuzz run the script leaves out; `tail` ends it.
class RunReadme : public ::testing::Test {
protected:
    void make_repository(const std::string& tail) {
        if (hostlm_test::run_command("git --version").status != 0) GTEST_SKIP() << "git is not installed";
        const std::string repo = dir_.file("repo");
        fs::create_directories(repo + "/tools");
        hostlm_test::write_file(repo + "/README.md",
                                "# A project\n"
                                "\n"
                                "    export GREETING=hello\n"
                                "\n"
                                "Then, indented less and so no command:\n"
                                "  printf 'not a command' > text.txt\n"
                                "\n"
                                "    printf '%s\\n' \"$GREETING\" > greeting.txt\n"
                                "    tools/check.sh\n"
                                "\n"
                                "- a list item with its block:\n"
                                "\n"
                                "      tools/check.sh item\n"
                                "\n"
                                "    You may\n"
                                "     see this output\n"
                                "\n"
                                "    tools/run-tests.sh\n"
                                "\n"
                                "    tools/fuzz.sh 3600 grammar\n" +
                                    tail);
        hostlm_test::write_file(repo + "/tools/check.sh",
                                "#!/bin/sh\n[ \"$(cat greeting.txt)\" = hello ] && echo \"checked $*\"\n");
        hostlm_test::write_file(repo + "/tools/fuzz.sh", "#!/bin/sh\necho fuzzed\n");
        hostlm_test::write_file(repo + "/tools/run-tests.sh", "#!/bin/sh\necho tested\n");
        const CommandResult git = hostlm_test::run_command(
            "cd " + quoted(repo) + " && chmod +x tools/*.sh && git init -q && git add -A && git -c user.name=t " +
            "-c user.email=t@t commit -q -m readme 2>&1");
        ASSERT_EQ(git.status, 0) << git.out;
    }

    CommandResult run() {
        return hostlm_test::run_command(quoted(std::string(HOSTLM_SOURCE_DIR) + "/tools/run-readme.sh") + " " +
                                        quoted(dir_.file("repo")) + " " + quoted(dir_.file("work")) + " 2>&1");
    }

    hostlm_test::TempDir dir_;
};

TEST_F(RunReadme, RunsTheCommandsInOrderInOneShell) {
    make_repository("");
    if (IsSkipped()) return;
    const CommandResult r = run();
    EXPECT_EQ(r.status, 0) << r.out;
    // the export carried over to the later blocks
    EXPECT_NE(r.out.find("=== README line 3: export GREETING=hello\n=== README line 8: printf"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("checked \n=== README line 13: tools/check.sh item\nchecked item\n"), std::string::npos)
        << r.out;
    // the test command runs this script: running it here would recurse
    EXPECT_NE(r.out.find("=== README line 18: not run (the test command runs this script)"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("tested"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("=== README line 20: not run (an hour of fuzzing)"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("fuzzed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("=== run-readme: every README command ran"), std::string::npos) << r.out;
    // in the clone, not in the repository
    EXPECT_TRUE(fs::exists(dir_.file("work/hostlm/greeting.txt")));
    EXPECT_FALSE(fs::exists(dir_.file("repo/greeting.txt")));
    EXPECT_FALSE(fs::exists(dir_.file("work/hostlm/text.txt")));
}

TEST_F(RunReadme, StopsAtTheFirstFailingBlock) {
    make_repository("\n    ./build/no-such-program\n    printf after > after.txt\n\n    printf later > later.txt\n");
    if (IsSkipped()) return;
    const CommandResult r = run();
    EXPECT_EQ(r.status, 127) << r.out;
    EXPECT_NE(r.out.find("=== README line 22: ./build/no-such-program\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("run-readme: the block above failed (status 127)"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir_.file("work/hostlm/after.txt")));
    EXPECT_FALSE(fs::exists(dir_.file("work/hostlm/later.txt")));
}

} // namespace
