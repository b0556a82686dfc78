// The fake CUDA machine behind cuda_rt in the CUDA tests: devices of a chosen
// name, memory, compute capability and peers; allocations in host memory
// between guard pages, filled with 0xFF so that unwritten floats read as NaN;
// streams and events whose order is checked with vector clocks; copy kinds,
// bounds and launch limits checked as a device would; errors injected on
// request. Work runs at once, in the order it is queued, so results never
// depend on timing; what a real device would have done differently is
// reported as a violation.
#pragma once

#include "ggml-cuda/runtime.h"

#include <cstddef>
#include <string>
#include <vector>

namespace cuda_fake {

struct device_spec {
    std::string      name   = "Fake GPU";
    size_t           memory = size_t(8) << 30;
    int              major  = 7;
    int              minor  = 5;
    bool             memory_pool = true;
    std::vector<int> peers; // devices this one can reach
};

// A fresh machine with these devices: everything of the previous one
// (allocations, streams, events, handles, injected errors, logs) is gone.
void install(const std::vector<device_spec>& devices);
// A machine without a driver: the device count fails with error 35.
void install_without_driver();

// The nth call from now (1 = the next) of the cuda_rt function `call`
// ("malloc", "stream_create_with_flags", "blas_create", ... or "launch" for
// a kernel start) fails with `code`, a cudaError_t or a cublasStatus_t.
void fail(const std::string& call, int code, int nth = 1);

// What a device would have gone wrong on (unsynchronised reads, wrong copy
// kinds, accesses outside allocations, divergent barriers, ...), since the
// last call.
std::vector<std::string> take_violations();

// Work queued on a stream: kernel launches (by kernel name), copies, memsets
// and cuBLAS products.
struct op {
    std::string    name;
    int            device = -1;
    int            stream = -1; // its creation index on the device; -1 the default stream
    dim3           grid, block;
    size_t         bytes = 0;   // copies and memsets; dynamic shared memory of a launch
    cudaMemcpyKind kind  = cudaMemcpyDefault;
};
// The work queued since the last call.
std::vector<op> take_ops();

// How often a cuda_rt function was called since install.
int calls(const std::string& call);

// Inspection of the machine's state.
bool         is_allocation(const void* ptr); // the start of a live allocation
size_t       bytes_in_use(int device);       // -1: pinned host memory
bool         peer_enabled(int device, int peer_device);
unsigned int stream_flags(cudaStream_t stream);
int          stream_device(cudaStream_t stream);
uint64_t     release_threshold(cudaMemPool_t pool);
cublasMath_t math_mode(cublasHandle_t handle);
int          blas_device(cublasHandle_t handle);

// The walker's side of a launch (launch-walker.cuh): one kernel argument,
// a pointer the kernel may read (and write, when not const) or a value.
struct kernel_arg {
    const void* ptr;
    bool        writes;
};
// Checks a launch as the runtime would and notes its reads (anything from a
// const argument to the end of its allocation); the caller runs the kernel
// when the answer is cudaSuccess, then calls end_launch, which notes as its
// writes the bytes of its other arguments' allocations that it changed.
cudaError_t begin_launch(const cuda_rt::launch_config& config, const char* kernel,
                         size_t static_shared, const std::vector<kernel_arg>& args);
void        end_launch();
void        add_violation(const std::string& text);

} // namespace cuda_fake
