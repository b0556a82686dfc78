// The recorders behind ExecutorProbe: the link wraps ggml_v2_compute_forward
// and pthread_create, so every call of the library's code reaches these.
#include "executor-probe.h"

#include <atomic>
#include <errno.h>
#include <mutex>

// Sends each dispatcher pass and each thread creation through one global state, which a probe
// object resets, switches on and reads back. A pass is logged before its kernel runs, or in place
// of it when kernels are off. Thread creations are counted even with no probe alive, so the
// constructor zeroes that count.
extern "C" void __real_ggml_v2_compute_forward(const ggml_v2_compute_params* params,
                                               ggml_v2_tensor* node);
extern "C" int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                     void* (*start)(void*), void* arg);

namespace {

struct ProbeState {
    std::mutex mutex;
    std::vector<v2_test::Pass> passes;
    // read without the lock, so that an inactive probe adds no
    // synchronisation a race in the executor could hide behind
    std::atomic<bool> active{false};
    bool run_kernels = true;
    std::atomic<int> created{0};
    std::atomic<int> fail_at{0};
};

ProbeState g_probe;

} // namespace

extern "C" void __wrap_ggml_v2_compute_forward(const ggml_v2_compute_params* params,
                                               ggml_v2_tensor* node) {
    bool run = true;
    if (g_probe.active.load()) {
        // The lock covers the record alone and is released before the kernel runs, so shares on
        // different threads can still overlap.
        std::lock_guard<std::mutex> lock(g_probe.mutex);
        g_probe.passes.push_back({params->type, params->ith, params->nth, params->wsize,
                                  params->wdata, node, std::this_thread::get_id()});
        run = g_probe.run_kernels;
    }
    if (run) __real_ggml_v2_compute_forward(params, node);
}

extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                     void* (*start)(void*), void* arg) {
    const int from = g_probe.fail_at.load();
    // A refused creation is not counted, so once the limit is reached the later ones are refused
    // too. With fail_at 3, two succeed and the third sees 2 + 1 >= 3.
    if (from > 0 && g_probe.created.load() + 1 >= from) return EAGAIN;
    ++g_probe.created;
    return __real_pthread_create(thread, attr, start, arg);
}

namespace v2_test {

ExecutorProbe::ExecutorProbe(bool run_kernels) {
    std::lock_guard<std::mutex> lock(g_probe.mutex);
    g_probe.passes.clear();
    g_probe.active      = true;
    g_probe.run_kernels = run_kernels;
    g_probe.created     = 0;
    g_probe.fail_at     = 0;
}

ExecutorProbe::~ExecutorProbe() {
    std::lock_guard<std::mutex> lock(g_probe.mutex);
    g_probe.active = false;
    g_probe.fail_at = 0;
}

std::vector<Pass> ExecutorProbe::passes() const {
    std::lock_guard<std::mutex> lock(g_probe.mutex);
    return g_probe.passes;
}

int ExecutorProbe::threads_created() const { return g_probe.created.load(); }

// Turns n into an absolute count: after 3 creations, n = 1 stores 4.
void ExecutorProbe::refuse_threads_from(int n) { g_probe.fail_at = g_probe.created.load() + n; }

} // namespace v2_test
