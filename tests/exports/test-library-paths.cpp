// The library's texts name source files by their path in the tree: the
// file and line of every assertion and error report (__FILE__), whatever
// folder the build ran in. No byte of libhostlm.so spells the build
// machine's source or build folder, and no file of the tree's folders is
// named from outside the tree ("/home/.../ggml/x.cpp" or "../ggml/x.cpp",
// as a compiler run in the build folder would give them); "./" stands for
// the tree's root.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string library_bytes() {
    std::ifstream in(HOSTLM_LIBRARY, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text around `at`, printable bytes only, for a failure message.
std::string around(const std::string& bytes, size_t at) {
    const size_t from = at < 24 ? 0 : at - 24;
    std::string out = bytes.substr(from, 64);
    for (char& c : out) {
        if (c < 32 || c > 126) c = '.';
    }
    return out;
}

// Whether the path at `at` ends a longer one: a '/' before it that is not
// the "./" of the tree's root.
bool inside_another_path(const std::string& bytes, size_t at) {
    if (at == 0 || bytes[at - 1] != '/') return false;
    const bool root = at >= 2 && bytes[at - 2] == '.' &&
                      (at == 2 || (bytes[at - 3] != '.' && bytes[at - 3] != '/'));
    return !root;
}

TEST(LibraryPaths, NoFolderOfTheBuildMachine) {
    const std::string lib = library_bytes();
    ASSERT_FALSE(lib.empty()) << HOSTLM_LIBRARY;
    for (const std::string folder : {HOSTLM_SOURCE_DIR "/", HOSTLM_BINARY_DIR "/"}) {
        const size_t at = lib.find(folder);
        EXPECT_EQ(at, std::string::npos) << folder << " in \"" << around(lib, at) << "\"";
    }
}

TEST(LibraryPaths, SourceFilesFromTheRootOfTheTree) {
    const std::string lib = library_bytes();
    ASSERT_FALSE(lib.empty()) << HOSTLM_LIBRARY;
    size_t named = 0;
    for (const std::string folder : {"ggml/", "ggml-cuda/", "llama/", "common/", "host/", "otherarch/"}) {
        for (size_t at = lib.find(folder); at != std::string::npos; at = lib.find(folder, at + 1)) {
            ++named;
            EXPECT_FALSE(inside_another_path(lib, at)) << "\"" << around(lib, at) << "\"";
        }
    }
    EXPECT_GT(named, 0u) << "the assertions name their files";
}

} // namespace
