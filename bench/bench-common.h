// Limits of this machine measured in the same run as a benchmark, so that
// every figure can be printed as a ratio to one of them.
#pragma once

#include <cstddef>
#include <functional>

struct ggml_thread_group;

namespace hostlm_bench {

// Best-of-n wall time in seconds of fn, after one warm-up call.
double best_seconds(int runs, const std::function<void()>& fn);

// Streaming read bandwidth in bytes/s over `bytes` of memory with n_threads,
// read the way the matrix-vector kernels read weights (each thread four
// streams side by side with prefetching, threads kept alive across passes):
// the best of `runs` passes.
double read_bandwidth(size_t bytes, int n_threads, int runs = 10);

// Single-precision FMA peak in FLOP/s (a fused multiply-add counts two).
double fma_peak(int n_threads);

// Threads a benchmark uses by default: the machine's hardware threads.
int default_threads();

// Threads kept alive across runs (a parked thread group of the executor), so
// that a run costs what its work costs and not a thread start: run(fn) calls
// fn(ith) on every thread at once, the caller being thread 0, and returns
// when all have returned.
class Workers {
public:
    explicit Workers(int n);
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    int size() const { return n_; }
    void run(const std::function<void(int)>& fn);

private:
    int n_;
    ggml_thread_group* group_;
};

// Another process that keeps every core busy (FMA chains on every hardware
// thread, in a session of its own like another user's job) while it lives:
// the benchmark's own executable run again with the one argument --burn,
// which its main hands to burn() before anything else.
class Competitor {
public:
    Competitor();
    ~Competitor();
    Competitor(const Competitor&) = delete;
    Competitor& operator=(const Competitor&) = delete;

private:
    int pid_ = -1;
};

// The competitor's work: never returns (ends itself after ten minutes).
int burn();

} // namespace hostlm_bench
