// Kernel lists and their typed launchers. A family's list is an X-macro
// NAME_KERNELS(X) of rows such as
//
//   X(rms_norm_f32_32, (rms_norm_f32<32>), cuda_no_shared,
//     (const float* x, float* dst, int ncols, float eps), (x, dst, ncols, eps))
//
// with, per row: the kernel's name, its body (called as body(t, args...),
// templates in parentheses), its static shared memory type, the parameter
// list and the argument names. The one row gives a launcher
//
//   cudaError_t launch_rms_norm_f32_32(const cuda_rt::launch_config&, const float* x, ...);
//
// whose library form starts the __global__ kernel with <<<>>> and whose test
// form runs the body in the host walker. The answer is the launch's error.
// ggml-cuda/README.md tells how a family joins.
#pragma once

#include "runtime.h"

// Threads of a warp, for kernels and for the hosts that shape their launches.
#define WARP_SIZE 32

#define HOSTLM_CUDA_UNPAREN(...) __VA_ARGS__

#define HOSTLM_CUDA_DECLARE_LAUNCHER(name, body, shared, params, args)                     \
    cudaError_t launch_##name(const cuda_rt::launch_config& config, HOSTLM_CUDA_UNPAREN params);

// Declares the launchers of a list in the current namespace.
#define HOSTLM_CUDA_DECLARE_LAUNCHERS(list) list(HOSTLM_CUDA_DECLARE_LAUNCHER)
