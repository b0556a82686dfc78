// The export gate: libhostlm.so exports exactly the union of the tree's
// exports.txt lists, as `nm -D --defined-only -C` names them, and each list
// is sorted without repeats. A failure names what is missing (listed, not
// exported) and what is extra (exported, not listed).
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string trimmed(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return std::string();
    const size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Every exports.txt of the source tree; build folders (those holding a
// CMakeCache.txt) and the repository's own folder are skipped.
std::vector<fs::path> export_lists(const fs::path& root) {
    std::vector<fs::path> lists;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        if (it->is_directory()) {
            const fs::path& dir = it->path();
            if (dir.filename() == ".git" || fs::exists(dir / "CMakeCache.txt")) {
                it.disable_recursion_pending();
            }
            continue;
        }
        if (it->path().filename() == "exports.txt") lists.push_back(it->path());
    }
    std::sort(lists.begin(), lists.end());
    return lists;
}

// The names of one list in file order, comments and blank lines left out.
std::vector<std::string> read_list(const fs::path& path) {
    std::vector<std::string> names;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const std::string name = trimmed(line);
        if (!name.empty() && name[0] != '#') names.push_back(name);
    }
    return names;
}

// The library's defined dynamic symbols, demangled; false when nm cannot run.
bool exported_names(const std::string& library, std::set<std::string>* names) {
    const hostlm_test::CommandResult nm =
        hostlm_test::run_command("nm -D --defined-only -C '" + library + "' 2>/dev/null");
    if (nm.status != 0) return false;
    std::istringstream lines(nm.out);
    std::string        line;
    while (std::getline(lines, line)) {
        // "<address> <type> <name>"; the name may hold spaces.
        const size_t first  = line.find(' ');
        const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        if (second != std::string::npos) names->insert(line.substr(second + 1));
    }
    return true;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names) text += "  " + n + "\n";
    return text;
}

TEST(Exports, ListsAreSortedWithoutRepeats) {
    const std::vector<fs::path> lists = export_lists(HOSTLM_SOURCE_DIR);
    ASSERT_FALSE(lists.empty()) << "no exports.txt under " << HOSTLM_SOURCE_DIR;
    for (const fs::path& path : lists) {
        const std::vector<std::string> names = read_list(path);
        for (size_t i = 1; i < names.size(); ++i) {
            EXPECT_LT(names[i - 1], names[i]) << path << ": out of order or repeated";
        }
    }
}

TEST(Exports, LibraryExportsExactlyTheLists) {
    std::set<std::string> listed;
    for (const fs::path& path : export_lists(HOSTLM_SOURCE_DIR)) {
        for (const std::string& name : read_list(path)) {
            EXPECT_TRUE(listed.insert(name).second) << name << " is listed twice (again in " << path << ")";
        }
    }

    std::set<std::string> exported;
    if (!exported_names(HOSTLM_LIBRARY, &exported)) GTEST_SKIP() << "nm could not read " << HOSTLM_LIBRARY;

    std::vector<std::string> missing, extra;
    std::set_difference(listed.begin(), listed.end(), exported.begin(), exported.end(),
                        std::back_inserter(missing));
    std::set_difference(exported.begin(), exported.end(), listed.begin(), listed.end(),
                        std::back_inserter(extra));
    EXPECT_TRUE(missing.empty()) << "listed but not exported:\n" << joined(missing);
    EXPECT_TRUE(extra.empty()) << "exported but not listed:\n" << joined(extra);
}

} // namespace
