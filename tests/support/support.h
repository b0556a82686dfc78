// Helpers shared by the test executables: seeded random data that names its
// seed on failure, guarded buffers, tolerances and small RAII wrappers.
#pragma once

#include "ggml.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace hostlm_test {

// A seeded generator; SCOPED_TRACE of seed_text() makes failures reproducible.
class Rng {
public:
    explicit Rng(uint32_t seed) : seed_(seed), gen_(seed) {}
    uint32_t seed() const { return seed_; }
    std::string seed_text() const { return "random seed " + std::to_string(seed_); }

    float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(gen_); }
    float normal(float mean = 0.0f, float stddev = 1.0f) {
        return std::normal_distribution<float>(mean, stddev)(gen_);
    }
    int uniform_int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen_); }
    std::vector<float> uniform_vector(size_t n, float lo = -1.0f, float hi = 1.0f);
    std::vector<float> normal_vector(size_t n, float mean = 0.0f, float stddev = 1.0f);
    std::mt19937& engine() { return gen_; }

private:
    uint32_t seed_;
    std::mt19937 gen_;
};

// A byte buffer with canary bytes on both sides of the usable area.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t size, size_t misalign = 0);
    uint8_t* data() { return storage_.data() + kGuard + misalign_; }
    size_t size() const { return size_; }
    // True when nothing wrote outside [data(), data() + size()).
    bool guards_intact() const;

private:
    static constexpr size_t kGuard = 64;
    static constexpr uint8_t kCanary = 0xA5;
    size_t size_;
    size_t misalign_;
    std::vector<uint8_t> storage_;
};

// Tolerance of a float sum: eps of the type times the sum of |terms|,
// scaled by a small factor for the accumulation depth.
double sum_tolerance(double sum_abs_terms, double eps, double factor = 4.0);

// Bytes as lower-case hex, two digits a byte.
std::string hex(const uint8_t* p, size_t n);
// s written n times.
std::string repeat(const std::string& s, int n);
// Expands a byte fixture of space-separated hex groups where "xx*n" repeats
// a group n times: "00b8 88*3" -> "00b8888888".
std::string expand_hex(const std::string& spec);

// Escapes a text for use as an exact match inside a death-test regex.
std::string regex_escape(const std::string& text);

// Matches the assertion line of a failed check, whatever its line, in a
// file named by its path in the source tree (never the build machine's
// folders); the legacy generations print their own prefix and unit.
std::string assert_regex(const std::string& condition,
                         const std::string& prefix = "GGML_ASSERT");
// The same for a check that names its unit ("otherarch/ggml_v2").
std::string assert_regex_unit(const std::string& condition, const std::string& prefix,
                              const std::string& unit);

// Makes sure the process's first ggml_init has run: in a CUDA build its
// device set-up prints the devices found, which a capture of a later call's
// output must not see.
void first_ggml_init();

// A context that frees itself.
class Context {
public:
    explicit Context(size_t mem_size, void* buffer = nullptr, bool no_alloc = false);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ggml_context* get() const { return ctx_; }
    operator ggml_context*() const { return ctx_; }

private:
    ggml_context* ctx_;
};

// A shell command's standard output (add 2>&1 for its errors too) and exit
// status; status -1 when it could not run or did not exit.
struct CommandResult {
    int         status = -1;
    std::string out;
};
CommandResult run_command(const std::string& command);

// A fresh directory under the system's temporary folder, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A fresh temporary directory as the process's working directory while it
// lives, for code that writes files into the current directory.
class InTempDir {
public:
    InTempDir();
    ~InTempDir();
    InTempDir(const InTempDir&) = delete;
    InTempDir& operator=(const InTempDir&) = delete;
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    std::string previous_;
};

// Builds a graph ending in `result` and computes it with n_threads; the
// work buffer is exactly the plan's size, so overruns show under ASan.
// Returns the executor's result.
int compute_graph(ggml_tensor* result, int n_threads);

// The same for a graph the caller built.
int compute_graph(ggml_cgraph* graph, int n_threads);

// The bytes of a file (empty when it cannot be read), and a file of bytes.
std::string read_file(const std::string& path);
void        write_file(const std::string& path, const std::string& bytes);

// The what() of the exception f throws, or "" when it throws none.
std::string exception_text(const std::function<void()>& f);

// A graph record on the heap (they are 640 KiB).
std::unique_ptr<ggml_cgraph> new_graph();

// Runs body in a child process (a death-test child: forked, or the test
// program run again), which starts with no parked workers, so that counts
// of the threads it creates do not depend on what earlier tests left.
// body returns what went wrong ("" when nothing did), which the child
// prints; the expectation fails unless it exits with 0.
void expect_in_child(const std::function<std::string()>& body);

// What f writes to standard error (file descriptor 2), through a file of
// its own: also inside a death-test child, where gtest's capture is taken.
std::string stderr_of(const std::function<void()>& f);

// Lines of text that match the regular expression (anywhere in the line).
int count_lines_matching(const std::string& text, const std::string& regex);

} // namespace hostlm_test
