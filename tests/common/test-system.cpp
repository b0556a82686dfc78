// System queries: the physical-core count over sysfs fixtures and the real
// sysfs, its fallback, the timestamp, the system-information line, the
// random prompt opening and directory creation.
#include "common-fixture.h"
#include "common/common-impl.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <thread>

using common_test::write_text;
using hostlm_test::TempDir;

namespace {

// A sysfs cpu folder: one thread_siblings file per CPU (nullptr: no file).
void write_topology(const TempDir& dir, const std::vector<const char*>& siblings) {
    for (size_t cpu = 0; cpu < siblings.size(); ++cpu) {
        const std::string cpu_dir = dir.file("cpu" + std::to_string(cpu));
        mkdir(cpu_dir.c_str(), 0755);
        mkdir((cpu_dir + "/topology").c_str(), 0755);
        if (siblings[cpu]) write_text(cpu_dir + "/topology/thread_siblings", siblings[cpu]);
    }
}

TEST(PhysicalCores, FromTopology) {
    const struct {
        const char* what;
        std::vector<const char*> siblings;
        unsigned hardware_threads;
        int32_t want;
    } rows[] = {
        {"8 threads, 2 per core", {"11\n", "22\n", "44\n", "88\n", "11\n", "22\n", "44\n", "88\n"}, 8, 4},
        {"no SMT", {"1\n", "2\n", "4\n"}, 3, 3},
        {"only the first line counts", {"3\nfoo\n", "3\nbar\n"}, 2, 1},
        {"a missing file ends the scan", {"1\n", "2\n", nullptr, "4\n"}, 4, 2},
        {"empty files add nothing", {"", "1\n"}, 2, 1},
        {"a line without its newline", {"ff", "ff"}, 2, 1},
        {"nothing readable: fallback of 8 threads", {"", ""}, 8, 4},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        write_topology(dir, row.siblings);
        EXPECT_EQ(common_impl::count_physical_cores(dir.path(), row.hardware_threads), row.want);
    }
}

TEST(PhysicalCores, FallbackWithoutTopology) {
    TempDir dir; // no cpuN folders at all
    const struct {
        unsigned hardware_threads;
        int32_t want;
    } rows[] = {
        {0, 4},  // unknown thread count
        {1, 1}, {3, 3}, {4, 4}, // up to 4: every thread
        {5, 2}, {8, 4}, {15, 7}, {64, 32}, // above: half of them
    };
    for (const auto& row : rows) {
        EXPECT_EQ(common_impl::count_physical_cores(dir.path(), row.hardware_threads), row.want)
            << row.hardware_threads;
    }
}

// The real machine: distinct thread-sibling sets, counted independently
// over the folder listing (CPUs are numbered without gaps).
TEST(PhysicalCores, MatchesThisMachine) {
    const std::string root = "/sys/devices/system/cpu";
    std::set<std::string> sets;
    if (DIR* d = opendir(root.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
                name.find_first_not_of("0123456789", 3) != std::string::npos) {
                continue;
            }
            std::ifstream f(root + "/" + name + "/topology/thread_siblings");
            std::string line;
            if (f && std::getline(f, line)) sets.insert(line);
        }
        closedir(d);
    }
    const unsigned hw = std::thread::hardware_concurrency();
    const int32_t fallback = hw == 0 ? 4 : (hw <= 4 ? (int32_t)hw : (int32_t)(hw / 2));
    const int32_t want = sets.empty() ? fallback : (int32_t)sets.size();
    EXPECT_EQ(get_num_physical_cores(), want);
    EXPECT_EQ(gpt_params().n_threads, want);
}

TEST(Timestamp, Format) {
    // the seconds as local time, the nanoseconds in nine digits
    const int64_t seconds = 1700000000;
    const std::time_t t = seconds;
    std::tm local = {};
    localtime_r(&t, &local);
    char date[100];
    strftime(date, sizeof(date), "%Y_%m_%d-%H_%M_%S", &local);

    EXPECT_EQ(common_impl::sortable_timestamp(seconds * 1000000000 + 5), std::string(date) + ".000000005");
    EXPECT_EQ(common_impl::sortable_timestamp(seconds * 1000000000 + 123456789), std::string(date) + ".123456789");
    EXPECT_EQ(common_impl::sortable_timestamp(seconds * 1000000000), std::string(date) + ".000000000");

    // the clock's own: digits where the pattern has 9
    const std::string now = get_sortable_timestamp();
    const std::string shape = "9999_99_99-99_99_99.999999999";
    ASSERT_EQ(now.size(), shape.size()) << now;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == '9') {
            EXPECT_TRUE(now[i] >= '0' && now[i] <= '9') << now;
        } else {
            EXPECT_EQ(now[i], shape[i]) << now;
        }
    }
}

TEST(SystemInfo, Line) {
    gpt_params p;
    p.n_threads = 8;
    p.n_threads_batch = -1;
    const std::string features = llama_print_system_info();
    EXPECT_EQ(common_impl::system_info(p, 16), "system_info: n_threads = 8 / 16 | " + features);
    p.n_threads_batch = 3;
    EXPECT_EQ(common_impl::system_info(p, 16), "system_info: n_threads = 8 (n_threads_batch = 3) / 16 | " + features);
    EXPECT_EQ(get_system_info(p), common_impl::system_info(p, std::thread::hardware_concurrency()));
}

TEST(RandomPrompt, Openings) {
    const char* const want[10] = {"So", "Once upon a time", "When", "The", "After", "If", "import", "He", "She", "They"};
    for (uint32_t draw = 0; draw < 30; ++draw) EXPECT_STREQ(common_impl::random_prompt_opening(draw), want[draw % 10]);
    EXPECT_STREQ(common_impl::random_prompt_opening(16), "import");
    EXPECT_STREQ(common_impl::random_prompt_opening(9), "They");
    EXPECT_STREQ(common_impl::random_prompt_opening(UINT32_MAX), "If"); // 4294967295 % 10 = 5

    // one draw of the caller's generator, which moves on by one
    std::mt19937 rng(7), copy(7);
    const std::string text = gpt_random_prompt(rng);
    EXPECT_EQ(text, want[copy() % 10]);
    EXPECT_EQ(rng(), copy());
}

bool is_dir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(CreateDirectory, WithParents) {
    TempDir dir;
    const std::string file = dir.file("file");
    write_text(file, "x");

    EXPECT_TRUE(create_directory_with_parents(dir.path()));  // exists: nothing to do
    EXPECT_FALSE(create_directory_with_parents(file));       // exists, not a folder
    EXPECT_FALSE(create_directory_with_parents(file + "/sub/")); // a prefix is a file

    // with the trailing slash every component is created
    EXPECT_TRUE(create_directory_with_parents(dir.file("logs/run/")));
    EXPECT_TRUE(is_dir(dir.file("logs")));
    EXPECT_TRUE(is_dir(dir.file("logs/run")));

    // without it the last component is not
    EXPECT_TRUE(create_directory_with_parents(dir.file("a/b")));
    EXPECT_TRUE(is_dir(dir.file("a")));
    EXPECT_FALSE(is_dir(dir.file("a/b")));

    // a prefix that cannot be created
    const std::string locked = dir.file("locked");
    mkdir(locked.c_str(), 0555);
    if (access((locked + "/.").c_str(), W_OK) != 0) { // not when running as root
        EXPECT_FALSE(create_directory_with_parents(locked + "/x/y/"));
    }
}

} // namespace
