// System queries and small utilities: the physical-core count from the sysfs
// CPU topology, a sortable timestamp, the system-information line, a random
// prompt opening and creation of a directory with its parents.
#include "common-impl.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <set>
#include <thread>

namespace common_impl {

int32_t count_physical_cores(const std::string& cpu_dir, unsigned hardware_threads) {
    // CPUs of one core list the same sibling mask; count distinct masks.
    std::set<std::string> siblings;
    for (uint32_t cpu = 0; cpu < UINT32_MAX; ++cpu) {
        std::ifstream thread_siblings(cpu_dir + "/cpu" + std::to_string(cpu) + "/topology/thread_siblings");
        if (!thread_siblings.is_open()) break;
        std::string line;
        if (std::getline(thread_siblings, line)) siblings.insert(line);
    }
    if (!siblings.empty()) return static_cast<int32_t>(siblings.size());

    // No topology: assume two threads per core above four threads.
    const unsigned n = hardware_threads;
    if (n == 0) return 4;
    return static_cast<int32_t>(n <= 4 ? n : n / 2);
}

std::string sortable_timestamp(int64_t ns) {
    const int64_t ns_per_s = 1000000000;
    const std::time_t seconds = static_cast<std::time_t>(ns / ns_per_s);
    const long nanos = static_cast<long>(ns % ns_per_s);

    std::tm local = {};
    localtime_r(&seconds, &local);
    char date[100];
    std::strftime(date, sizeof(date), "%Y_%m_%d-%H_%M_%S", &local);

    char fraction[32];
    snprintf(fraction, sizeof(fraction), "%09ld", nanos);
    return std::string(date) + "." + fraction;
}

std::string system_info(const gpt_params& params, unsigned hardware_threads) {
    std::string s = "system_info: n_threads = " + std::to_string(params.n_threads);
    if (params.n_threads_batch != -1) {
        s += " (n_threads_batch = " + std::to_string(params.n_threads_batch) + ")";
    }
    s += " / " + std::to_string(hardware_threads) + " | " + llama_print_system_info();
    return s;
}

const char* random_prompt_opening(uint32_t draw) {
    static const char* const openings[10] = {
        "So", "Once upon a time", "When", "The", "After", "If", "import", "He", "She", "They",
    };
    return openings[draw % 10];
}

} // namespace common_impl

int32_t get_num_physical_cores() {
    return common_impl::count_physical_cores("/sys/devices/system/cpu", std::thread::hardware_concurrency());
}

std::string get_sortable_timestamp() {
    using clock = std::chrono::system_clock;
    const int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count();
    return common_impl::sortable_timestamp(ns);
}

std::string get_system_info(const gpt_params& params) {
    return common_impl::system_info(params, std::thread::hardware_concurrency());
}

std::string gpt_random_prompt(std::mt19937& rng) {
    return common_impl::random_prompt_opening(static_cast<uint32_t>(rng()));
}

namespace {

// 1: a directory, 0: something else, -1: nothing there.
int path_kind(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return -1;
    return S_ISDIR(info.st_mode) ? 1 : 0;
}

} // namespace

bool create_directory_with_parents(const std::string& path) {
    const int kind = path_kind(path);
    if (kind >= 0) return kind == 1;

    // A leading "/" is the root, not a prefix to create.
    size_t pos_slash = 1;
    while ((pos_slash = path.find('/', pos_slash)) != std::string::npos) {
        const std::string prefix = path.substr(0, pos_slash);
        const int prefix_kind = path_kind(prefix);
        if (prefix_kind < 0) {
            if (mkdir(prefix.c_str(), 0755) != 0) return false;
        } else if (prefix_kind == 0) {
            return false;
        }
        pos_slash += 1;
    }
    return true;
}
