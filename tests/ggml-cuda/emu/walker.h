// The host walker: runs a kernel body for every thread of a grid on the host.
// Blocks run one after another; the threads of a block run as fibers, each
// up to its next barrier or warp shuffle, so every phase between two of them
// runs for all threads before any thread goes on. Shared memory starts as
// 0xFF bytes. Barriers that not all live threads of a block reach, and
// shuffles with lanes that are gone or elsewhere, are violations (threads
// that have returned count as arrived at a barrier, as on sm_70 and later).
#pragma once

#include "ggml-cuda/kernel.cuh"

#include <functional>

namespace cuda_emu {

using kernel_body = std::function<void(const cuda_thread&)>;

void walk(dim3 grid, dim3 block, size_t static_shared, size_t dynamic_shared,
          const kernel_body& body, const char* kernel);

} // namespace cuda_emu
