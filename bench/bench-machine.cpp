// This machine's limits, which every other benchmark prints its figures
// against: streaming read bandwidth and single-precision FMA peak.
#include "bench-common.h"

#include <cstdio>

int main() {
    const int n = hostlm_bench::default_threads();
    const double bw1 = hostlm_bench::read_bandwidth(size_t(1) << 30, 1);
    const double bwn = hostlm_bench::read_bandwidth(size_t(1) << 30, n);
    const double fma1 = hostlm_bench::fma_peak(1);
    const double fman = hostlm_bench::fma_peak(n);
    printf("read bandwidth, 1 thread:   %8.2f GB/s\n", bw1 * 1e-9);
    printf("read bandwidth, %2d threads: %8.2f GB/s  (%.2fx one thread)\n", n, bwn * 1e-9, bwn / bw1);
    printf("fp32 FMA peak, 1 thread:    %8.2f GFLOP/s\n", fma1 * 1e-9);
    printf("fp32 FMA peak, %2d threads:  %8.2f GFLOP/s  (%.2fx one thread)\n", n, fman * 1e-9, fman / fma1);
    printf("balance: %.1f FLOP per byte read\n", fman / bwn);
    return 0;
}
