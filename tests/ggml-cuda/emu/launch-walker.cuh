// The host-walker form of a kernel list: each launcher checks the launch on
// the fake machine (limits, stream, the memory its pointer arguments reach,
// their order against other streams), runs the body in the walker and
// notes what it wrote. The
// tests' archive holds these in place of the <<<>>> launchers.
#pragma once

#include "cuda-fake.h"
#include "walker.h"

#include <type_traits>
#include <vector>

namespace cuda_emu {

// A pointer argument is memory the kernel reads, and writes unless const.
template <class A> cuda_fake::kernel_arg kernel_arg_of(const A& arg) {
    if constexpr (std::is_pointer<A>::value) {
        return {(const void*)arg, !std::is_const<typename std::remove_pointer<A>::type>::value};
    } else {
        return {nullptr, false};
    }
}

template <class F, class... A>
cudaError_t launch(const cuda_rt::launch_config& config, const char* kernel, size_t static_shared,
                   const F& body, const A&... args) {
    const cudaError_t err =
        cuda_fake::begin_launch(config, kernel, static_shared, {kernel_arg_of(args)...});
    if (err != cudaSuccess) return err;
    walk(config.grid, config.block, static_shared, config.shared_bytes, body, kernel);
    cuda_fake::end_launch();
    return cudaSuccess;
}

} // namespace cuda_emu

#define HOSTLM_CUDA_WALKER_LAUNCHER(name, body, shared, params, args)                          \
    cudaError_t launch_##name(const cuda_rt::launch_config& config, HOSTLM_CUDA_UNPAREN params) { \
        return cuda_emu::launch(                                                             \
            config, #name, cuda_static_shared_bytes<shared>(),                               \
            [&](const cuda_thread& t) { body(t, HOSTLM_CUDA_UNPAREN args); },                \
            HOSTLM_CUDA_UNPAREN args);                                                       \
    }

#define HOSTLM_CUDA_WALKER_LAUNCHERS(list) list(HOSTLM_CUDA_WALKER_LAUNCHER)
