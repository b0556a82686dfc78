// What the README promises a new user: its Python ctypes example prints the
// model's reference continuation, and `cmake --install` gives the library,
// the public headers and a pkg-config file a C host builds against.
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

using hostlm_test::CommandResult;

// Standard output and error together.
CommandResult run(const std::string& command) { return hostlm_test::run_command(command + " 2>&1"); }

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The README's indented code block that begins with `first`, unindented.
std::string readme_block(const std::string& first) {
    std::ifstream in(std::string(HOSTLM_SOURCE_DIR) + "/README.md");
    std::string   line, block;
    bool          inside = false;
    while (std::getline(in, line)) {
        if (!inside && line == "    " + first) inside = true;
        if (!inside) continue;
        if (line.compare(0, 4, "    ") != 0) break;
        block += line.substr(4) + "\n";
    }
    return block;
}

const char* k_reference = "You may\n distribute the Document in any medium, either it is applies) or "
                          "that\n received it, you must make sure that theme";

TEST(Readme, PythonExamplePrintsTheReferenceContinuation) {
    if (run("python3 -c pass").status != 0) GTEST_SKIP() << "python3 is not installed";
    std::string script = readme_block("from ctypes import *");
    ASSERT_FALSE(script.empty()) << "README.md has no ctypes example";
    EXPECT_LE(std::count(script.begin(), script.end(), '\n'), 10) << "a ten-line example";

    // The example names the library of a build in ./build; this test's may
    // be elsewhere.
    const std::string shown = "\"./build/libhostlm.so\"";
    const size_t      at    = script.find(shown);
    ASSERT_NE(at, std::string::npos);
    script.replace(at, shown.size(), "\"" + std::string(HOSTLM_LIBRARY) + "\"");

    hostlm_test::TempDir dir;
    const std::string    path = dir.file("example.py");
    std::ofstream(path) << script;
    const CommandResult c = run("cd " + quoted(HOSTLM_SOURCE_DIR) + " && python3 " + quoted(path));
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_NE(c.out.find(k_reference), std::string::npos) << c.out;
}

// The README's legacy v3 block: mkmodel writes the shipped model as "ggjt"
// v3 and hostlm-run decodes it greedily to the reference continuation.
TEST(Readme, LegacyV3BlockPrintsTheReferenceContinuation) {
    std::string block = readme_block("  ./build/tools/mkmodel/mkmodel --format 5 --repeat-kv --from-gguf "
                                     "models/tiny-licenses-f32.gguf tiny.ggjt");
    ASSERT_FALSE(block.empty()) << "README.md has no v3 block";
    // This test's build and model may be elsewhere; two threads on a busy machine.
    const struct {
        std::string shown, here;
    } paths[] = {
        {"./build/tools/mkmodel/mkmodel", quoted(MKMODEL_PATH)},
        {"./build/hostlm-run", quoted(HOSTLM_RUN) + " -t 2"},
        {"models/", std::string(HOSTLM_SOURCE_DIR) + "/models/"},
    };
    for (const auto& p : paths) {
        const size_t at = block.find(p.shown);
        ASSERT_NE(at, std::string::npos) << p.shown;
        block.replace(at, p.shown.size(), p.here);
    }
    std::string commands;
    for (size_t begin = 0, end; (end = block.find('\n', begin)) != std::string::npos; begin = end + 1) {
        commands += (commands.empty() ? "" : " && ") + block.substr(begin, end - begin);
    }

    hostlm_test::TempDir dir;
    const CommandResult  c = run("cd " + quoted(dir.path()) + " && " + commands);
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_NE(c.out.find(" You may\n distribute the Document in any medium, either it is applies) or "
                         "that\n received it, you must make sure that theme"),
              std::string::npos)
        << c.out;
}

TEST(Readme, InstallGivesAHostWhatItBuildsAgainst) {
    hostlm_test::TempDir prefix;
    const CommandResult install = run(quoted(HOSTLM_CMAKE) + " --install " + quoted(HOSTLM_BINARY_DIR) +
                                " --prefix " + quoted(prefix.path()));
    ASSERT_EQ(install.status, 0) << install.out;

    const fs::path root = prefix.path();
    for (const char* file : {"lib/libhostlm.so", "lib/pkgconfig/hostlm.pc", "include/hostlm/hostlm.h",
                             "include/hostlm/llama.h", "include/hostlm/ggml.h", "include/hostlm/gguf.h",
                             "include/hostlm/ggml-alloc.h", "include/hostlm/ggml-backend.h",
                             "include/hostlm/ggml-cuda.h", "include/hostlm/common.h",
                             "include/hostlm/ggml_v1.h", "include/hostlm/ggml_v2.h",
                             "include/hostlm/ggml_v2-cuda.h", "include/hostlm/ggml_v2-cuda-legacy.h"}) {
        EXPECT_TRUE(fs::exists(root / file)) << file;
    }

    if (run("pkg-config --version").status != 0) GTEST_SKIP() << "pkg-config is not installed";
    const std::string env   = "PKG_CONFIG_PATH=" + quoted((root / "lib/pkgconfig").string());
    const CommandResult     flags = run(env + " pkg-config --cflags --libs hostlm");
    ASSERT_EQ(flags.status, 0) << flags.out;
    std::string words = flags.out;
    while (!words.empty() && (words.back() == '\n' || words.back() == ' ')) words.pop_back();

    // Every public header, compiled and linked from the installed tree alone.
    const std::string program = (fs::path(prefix.path()) / "c-headers").string();
    const CommandResult     build   = run(quoted(HOSTLM_C_COMPILER) + " -std=c11 " +
                                    quoted(std::string(HOSTLM_SOURCE_DIR) + "/tests/headers/c-headers.c") +
                                    " " + words + " -o " + quoted(program));
    ASSERT_EQ(build.status, 0) << build.out;
    const CommandResult ran = run("LD_LIBRARY_PATH=" + quoted((root / "lib").string()) + " " + quoted(program));
    EXPECT_EQ(ran.status, 0) << ran.out;
}

} // namespace
