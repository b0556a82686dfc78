// The device form of a kernel list: a __global__ shell per row, which gives
// the body its cuda_thread and static shared block, and a launcher that
// starts it with <<<>>>. Only the units that hostlm_cuda_kernels generates
// include this; nothing else in the tree launches a kernel.
#pragma once

#include "kernel.cuh"

#define HOSTLM_CUDA_DEVICE_LAUNCHER(name, body, shared, params, args)                       \
    __global__ void name params {                                                         \
        extern __shared__ __align__(16) unsigned char hostlm_cuda_dynamic_shared[];       \
        const cuda_thread t =                                                             \
            cuda_thread_here(cuda_shared_block<shared>::get(), hostlm_cuda_dynamic_shared); \
        body(t, HOSTLM_CUDA_UNPAREN args);                                                \
    }                                                                                     \
    cudaError_t launch_##name(const cuda_rt::launch_config& config,                       \
                              HOSTLM_CUDA_UNPAREN params) {                               \
        name<<<config.grid, config.block, config.shared_bytes, config.stream>>> args;     \
        return cuda_rt::get_last_error();                                                 \
    }

#define HOSTLM_CUDA_DEVICE_LAUNCHERS(list) list(HOSTLM_CUDA_DEVICE_LAUNCHER)
