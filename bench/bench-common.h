// Limits of this machine measured in the same run as a benchmark, so that
// every figure can be printed as a ratio to one of them.
#pragma once

#include <cstddef>
#include <functional>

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

} // namespace hostlm_bench
