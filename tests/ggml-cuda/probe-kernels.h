// The probe kernels' list: kernels of the test seam itself, which check the
// host walker against the CPU and, on a GPU, the device shells. Some break
// the rules on purpose so the walker's checks can be seen to hold.
#pragma once

#include "ggml-cuda/launch.h"

namespace cuda_probe {

// Shared memory of probe_warp_sum: one partial sum per warp.
struct warp_partials {
    float of_warp[32];
};

} // namespace cuda_probe

#define PROBE_KERNELS(X)                                                                     \
    /* a row per block: partial sums in dynamic shared memory, halved between barriers */    \
    X(probe_block_sum, block_sum, cuda_no_shared, (const float* x, float* sums, int ncols),   \
      (x, sums, ncols))                                                                      \
    /* a row per block: sums across each warp by shuffles, then across the warps */          \
    X(probe_warp_sum, warp_sum, warp_partials, (const float* x, float* sums, int ncols),     \
      (x, sums, ncols))                                                                      \
    /* thread i writes shared slot i, then reads slot i + 1 after the barrier */             \
    X(probe_rotate, rotate, cuda_no_shared, (const int* x, int* y), (x, y))                  \
    /* breaks the rules: the first half of the block waits at a barrier, the rest shuffles */ \
    X(probe_split_barrier, split_barrier, cuda_no_shared, (int* y), (y))                     \
    /* breaks the rules: returns before the barrier in odd threads */                        \
    X(probe_early_exit, early_exit, cuda_no_shared, (int* y), (y))                           \
    /* writes y[i] for every thread i of the grid */                                         \
    X(probe_fill, fill, cuda_no_shared, (int* y, int value), (y, value))

namespace cuda_probe {
HOSTLM_CUDA_DECLARE_LAUNCHERS(PROBE_KERNELS)
}
