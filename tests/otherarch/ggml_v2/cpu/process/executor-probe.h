// What the executor's tests see of it: every pass it hands to the
// dispatcher and every thread it creates, through recorders that the build
// links around ggml_v2_compute_forward and pthread_create.
#pragma once

#include "../cpu-fixture.h"

#include <pthread.h>
#include <thread>

namespace v2_test {

struct Pass {
    ggml_v2_task_type type;
    int ith, nth;
    size_t wsize;
    void* wdata;
    const ggml_v2_tensor* node;
    std::thread::id thread;
};

// Records what the executor does while alive; with run_kernels false the
// dispatcher is not called (planning alone, for nodes whose kernels this
// build lacks). One at a time.
class ExecutorProbe {
  public:
    explicit ExecutorProbe(bool run_kernels = true);
    ~ExecutorProbe();
    ExecutorProbe(const ExecutorProbe&) = delete;
    ExecutorProbe& operator=(const ExecutorProbe&) = delete;

    std::vector<Pass> passes() const;
    int threads_created() const;
    // Thread creations from the n-th from now on (1 = the next) fail with
    // EAGAIN, as on a machine short of threads.
    void refuse_threads_from(int n);
};

} // namespace v2_test
