/*
 * Shared plumbing for the tests: random vectors, guarded buffers, captured output and exceptions,
 * regexes for assertion messages, and wrappers around ggml contexts and graphs. The free functions
 * keep no state between calls, but several act on the whole process: stderr_of swaps descriptor 2,
 * InTempDir moves the working directory, and expect_in_child forks so that what its body changes
 * stays out of the parent. The classes release in their destructors what they took, so scope
 * decides how long a context or directory lasts.
 */
#include "support/support.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace hostlm_test {

std::vector<float> Rng::uniform_vector(size_t n, float lo, float hi) {
    std::vector<float> v(n);
    for (float& x : v) x = uniform(lo, hi);
    return v;
}

std::vector<float> Rng::normal_vector(size_t n, float mean, float stddev) {
    std::vector<float> v(n);
    for (float& x : v) x = normal(mean, stddev);
    return v;
}

// Layout: kGuard + misalign canary bytes, the size payload bytes, then kGuard more. The
// misalignment widens the front guard, so guards_intact checks those bytes too.
GuardedBuffer::GuardedBuffer(size_t size, size_t misalign)
    : size_(size), misalign_(misalign), storage_(size + 2 * kGuard + misalign, kCanary) {}

bool GuardedBuffer::guards_intact() const {
    for (size_t i = 0; i < kGuard + misalign_; ++i) {
        if (storage_[i] != kCanary) return false;
    }
    for (size_t i = kGuard + misalign_ + size_; i < storage_.size(); ++i) {
        if (storage_[i] != kCanary) return false;
    }
    return true;
}

double sum_tolerance(double sum_abs_terms, double eps, double factor) {
    // The added 1e-30 keeps the bound above zero when the terms are all zero.
    return factor * eps * sum_abs_terms + 1e-30;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
    EXPECT_TRUE(out.good()) << "cannot write " << path;
}

void expect_in_child(const std::function<std::string()>& body) {
    EXPECT_EXIT(
        {
            const std::string wrong = body();
            if (!wrong.empty()) fprintf(stderr, "in the child: %s\n", wrong.c_str());
            fflush(stderr);
            _exit(wrong.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

std::string stderr_of(const std::function<void()>& f) {
    // Text still buffered belongs to the old target and must leave before descriptor 2 is
    // switched; the flush after f does the same for the capture.
    fflush(stderr);
    FILE* file = tmpfile();
    if (file == nullptr) return "(no temporary file for standard error)";
    const int saved = dup(2);
    dup2(fileno(file), 2);
    f();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    rewind(file);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
    fclose(file);
    return text;
}

// Counts lines, not matches. With "a\nb\n" the start moves 0, 2, 4 and stops at the size, so no
// empty line is tested after the last newline.
int count_lines_matching(const std::string& text, const std::string& regex) {
    const std::regex re(regex);
    int n = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (std::regex_search(text.begin() + (long)at, text.begin() + (long)end, re)) ++n;
        at = end + 1;
    }
    return n;
}

// An empty result means nothing was thrown, or that what() was empty; exceptions not derived from
// std::exception pass through.
std::string exception_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

std::string hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Groups are split at spaces and "x*n" repeats x n times: "00*3 ff" gives "000000ff".
std::string expand_hex(const std::string& spec) {
    std::string out;
    size_t pos = 0;
    while (pos < spec.size()) {
        size_t end = spec.find(' ', pos);
        if (end == std::string::npos) end = spec.size();
        const std::string group = spec.substr(pos, end - pos);
        const size_t star = group.find('*');
        out += star == std::string::npos
                   ? group
                   : repeat(group.substr(0, star), std::stoi(group.substr(star + 1)));
        pos = end + 1;
    }
    return out;
}

std::string regex_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::strchr("\\^$.|?*+()[]{}", c)) out += '\\';
        out += c;
    }
    return out;
}

// The prefix goes in as a regex, while the condition is matched literally. The path must start
// with a lowercase letter, so an absolute one does not match.
std::string assert_regex(const std::string& condition, const std::string& prefix) {
    return prefix + ": [a-z][-a-z0-9_/.]*:[0-9]+: " + regex_escape(condition);
}

std::string assert_regex_unit(const std::string& condition, const std::string& prefix,
                              const std::string& unit) {
    return prefix + ": " + regex_escape(unit) + ":[0-9]+: " + regex_escape(condition);
}

void first_ggml_init() { Context once(16); }

Context::Context(size_t mem_size, void* buffer, bool no_alloc) {
    ggml_init_params params = {mem_size, buffer, no_alloc};
    ctx_ = ggml_init(params);
}

Context::~Context() {
    if (ctx_) ggml_free(ctx_);
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hostlm-test-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable, terminated copy. If it fails
    // the path stays empty and the destructor removes nothing.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    const char* made = mkdtemp(buf.data());
    path_ = made ? made : "";
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

InTempDir::InTempDir() : previous_(std::filesystem::current_path().string()) {
    EXPECT_EQ(chdir(dir_.path().c_str()), 0) << dir_.path();
}

// The destructor body runs before dir_ is destroyed, so the process has left the directory by the
// time it is deleted.
InTempDir::~InTempDir() {
    EXPECT_EQ(chdir(previous_.c_str()), 0) << previous_;
}

std::unique_ptr<ggml_cgraph> new_graph() {
    std::unique_ptr<ggml_cgraph> graph(new ggml_cgraph);
    memset(graph.get(), 0, sizeof(ggml_cgraph));
    return graph;
}

int compute_graph(ggml_cgraph* graph, int n_threads) {
    ggml_cplan plan = ggml_graph_plan(graph, n_threads);
    // The plan only points at this buffer, which therefore has to outlive ggml_graph_compute.
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.empty() ? nullptr : work.data();
    return ggml_graph_compute(graph, &plan);
}

int compute_graph(ggml_tensor* result, int n_threads) {
    std::unique_ptr<ggml_cgraph> graph = new_graph();
    ggml_build_forward_expand(graph.get(), result);
    return compute_graph(graph.get(), n_threads);
}

CommandResult run_command(const std::string& command) {
    CommandResult r;
    FILE*         pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return r;
    char   buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
    const int w = pclose(pipe);
    // A command ended by a signal has no exit code and reports -1.
    r.status    = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    return r;
}

} // namespace hostlm_test
