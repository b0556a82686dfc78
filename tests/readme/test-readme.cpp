// What the README promises a new user: its Python ctypes example prints the
// model's reference continuation on lines of its own, its tool commands work
// in the README's order (every model file they write loads), and `cmake
// --install` gives the library, the public headers and a pkg-config file a C
// host builds against and runs with.
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using hostlm_test::CommandResult;

// Standard output and error together.
CommandResult run(const std::string& command) { return hostlm_test::run_command(command + " 2>&1"); }

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The README's indented code blocks in order, their indent taken off: a
// block opens after a blank line with a line indented four spaces or more
// and runs while the lines keep that indent (tools/run-readme.sh reads them
// so too).
std::vector<std::vector<std::string>> readme_blocks() {
    std::ifstream                         in(std::string(HOSTLM_SOURCE_DIR) + "/README.md");
    std::vector<std::vector<std::string>> blocks;
    std::string                           line;
    size_t                                indent = 0;
    bool                                  open = false, blank = false;
    while (std::getline(in, line)) {
        if (open && line.size() > indent && line.compare(0, indent, std::string(indent, ' ')) == 0) {
            blocks.back().push_back(line.substr(indent));
            continue;
        }
        open                = false;
        const size_t spaces = line.find_first_not_of(' ');
        if (blank && spaces != std::string::npos && spaces >= 4) {
            indent = spaces;
            open   = true;
            blocks.push_back({line.substr(indent)});
        }
        blank = line.find_first_not_of(" \t") == std::string::npos;
    }
    return blocks;
}

// The block that begins with `first`, one line of text a line.
std::string readme_block(const std::string& first) {
    for (const auto& b : readme_blocks()) {
        if (b[0] != first) continue;
        std::string text;
        for (const std::string& l : b) text += l + "\n";
        return text;
    }
    return std::string();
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
    // Standard output alone: the library prints its lines there too, the
    // last (the timing line) without a line end.
    const CommandResult c = hostlm_test::run_command("cd " + quoted(HOSTLM_SOURCE_DIR) + " && python3 " +
                                                     quoted(path) + " 2>/dev/null");
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_NE(c.out.find(std::string("\n") + k_reference + "\n"), std::string::npos)
        << "the text on lines of its own\n"
        << c.out;
}

// Every block of the README made of tool commands alone (mkmodel and
// hostlm-run on ./build), run as written in the README's order in one
// folder, whose build/ holds this build's programs: each block succeeds, and
// each model file a block writes and does not load itself loads in
// hostlm-run; a later block that overwrites a file must not spoil it.
TEST(Readme, ToolCommandsWorkInOrder) {
    hostlm_test::TempDir dir;
    const fs::path       root = dir.path();
    fs::create_directories(root / "build/tools/mkmodel");
    // Copies: hostlm-run loads the library and reads the RWKV vocabulary
    // from its own folder.
    fs::copy_file(HOSTLM_RUN, root / "build/hostlm-run");
    fs::copy_file(HOSTLM_LIBRARY, root / "build/libhostlm.so");
    fs::create_symlink(MKMODEL_PATH, root / "build/tools/mkmodel/mkmodel");
    fs::create_symlink(std::string(HOSTLM_SOURCE_DIR) + "/models", root / "models");

    const std::string run_prefix = "./build/hostlm-run ", make_prefix = "./build/tools/mkmodel/mkmodel ";
    int               ran        = 0;
    for (const auto& block : readme_blocks()) {
        bool tools_only = true;
        for (const std::string& l : block) tools_only = tools_only && l.rfind("./build/", 0) == 0;
        if (!tools_only) continue;
        SCOPED_TRACE(block[0]);
        ++ran;
        std::string commands, loaded;
        for (const std::string& l : block) {
            // two threads on a busy machine (the last -t given counts)
            const bool run_line = l.rfind(run_prefix, 0) == 0;
            commands += (commands.empty() ? "" : " && ") + l + (run_line ? " -t 2" : "");
            if (run_line) loaded += l + "\n";
        }
        const CommandResult c = run("cd " + quoted(root.string()) + " && " + commands);
        ASSERT_EQ(c.status, 0) << c.out;

        for (const std::string& l : block) {
            if (l.rfind(make_prefix, 0) != 0) continue;
            const std::string out = l.substr(l.rfind(' ') + 1);
            if (l.find("vocab ") != std::string::npos || l.find("--format ggla") != std::string::npos) continue;
            if (loaded.find("-m " + out + " ") != std::string::npos) continue; // the block loads it
            const CommandResult r =
                run("cd " + quoted(root.string()) + " && ./build/hostlm-run -m " + out + " -p x -n 1 -t 2");
            EXPECT_EQ(r.status, 0) << out << " does not load\n" << r.out;
        }
    }
    EXPECT_GE(ran, 4) << "the README's legacy examples";
}

// The README's legacy v3 block: mkmodel writes the shipped model as "ggjt"
// v3 and hostlm-run decodes it greedily to the reference continuation.
TEST(Readme, LegacyV3BlockPrintsTheReferenceContinuation) {
    std::string block = readme_block("./build/tools/mkmodel/mkmodel --format 5 --repeat-kv --from-gguf "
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

// The README's install blocks as written, with HOME in a folder of the test
// and this build as build/: the host program builds and runs.
TEST(Readme, InstallExampleBuildsAndRuns) {
    if (run("pkg-config --version").status != 0) GTEST_SKIP() << "pkg-config is not installed";
    std::vector<std::string> install, host;
    for (const auto& b : readme_blocks()) {
        if (b[0].rfind("cmake --install build", 0) == 0) install = b;
        if (b[0].rfind("export PKG_CONFIG_PATH=", 0) == 0) host = b;
    }
    ASSERT_EQ(install.size(), 1u) << "README.md has no install command";
    ASSERT_FALSE(host.empty()) << "README.md has no host program example";

    hostlm_test::TempDir home;
    fs::create_directories(fs::path(home.path()) / "work");
    fs::create_symlink(HOSTLM_BINARY_DIR, fs::path(home.path()) / "work/build");
    // In bash, as a user types them (the tilde after an export's "=").
    std::string script = "set -e\nexport HOME=" + quoted(home.path()) + "\ncd " + quoted(home.path() + "/work") +
                         "\ncmake() { " + quoted(HOSTLM_CMAKE) + " \"$@\"; }\n" + install[0] + "\n";
    for (const std::string& l : host) script += l + "\n";
    std::ofstream(home.file("readme.sh")) << script;
    const CommandResult c = run("bash " + quoted(home.file("readme.sh")));
    EXPECT_EQ(c.status, 0) << c.out;
    // llama_print_system_info, from the installed library
    EXPECT_NE(c.out.find("AVX = "), std::string::npos) << c.out;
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
