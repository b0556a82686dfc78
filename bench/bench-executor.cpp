// The graph executor's own costs: the barrier between multi-task nodes and
// what a ggml_graph_compute call costs beyond its nodes.
//
// A chain of nodes whose tasks do nothing (custom operations with one task
// per thread) gives the cost of one node barrier: the time of a long chain
// less that of a one-node chain, per node. It is set against a plain spin
// barrier on two counters run by threads that stay alive. The call itself,
// one node, is reported as taking the parked workers, computing and waiting
// for the workers to finish (from the executor's timing record), right
// after another call and after the workers have gone to sleep, against
// creating and joining as many bare threads (what every call cost when each
// call started its own threads).
//
// Usage: bench-executor [threads ...]   (default 1, 2, 4, 8 and all)
#include "bench-common.h"

#include "cpu/cpu-impl.h"
#include "ggml.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#if defined(HOSTLM_AVX2)
#include <immintrin.h>
#endif

namespace {

constexpr int kChain = 4000;

void nothing(ggml_tensor*, const ggml_tensor*, int, int, void*) {}

struct Chain {
    ggml_context* ctx = nullptr;
    std::unique_ptr<ggml_cgraph> graph{new ggml_cgraph()};
    explicit Chain(int n_nodes) {
        ctx = ggml_init({(size_t)n_nodes * (ggml_tensor_overhead() + 256) + (1 << 20), nullptr, false});
        ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
        for (int i = 0; i < n_nodes; ++i) t = ggml_map_custom1(ctx, t, nothing, GGML_N_TASKS_MAX, nullptr);
        ggml_build_forward_expand(graph.get(), t);
    }
    ~Chain() { ggml_free(ctx); }
    double seconds(int n_threads, int runs) {
        ggml_cplan plan = ggml_graph_plan(graph.get(), n_threads);
        return hostlm_bench::best_seconds(runs, [&] { ggml_graph_compute(graph.get(), &plan); });
    }
};

// The executor's two counters with threads that stay alive and spin with a
// pause (yielding only after a long wait, so that a thread of the group that
// another process holds up still gets its core): about the least a barrier
// between nodes can cost on this machine.
double spin_barrier_seconds(int n_threads, int n_nodes) {
    std::atomic<int> n_active{n_threads}, node_n{-1};
    auto worker = [&] {
        int local = -1;
        while (local < n_nodes) {
            if (n_active.fetch_sub(1) == 1) {
                n_active.store(n_threads);
                node_n.store(++local);
            } else {
                const int last = local;
                for (int spins = 0; (local = node_n.load()) == last; ++spins) {
                    if (spins < 2000) {
#if defined(HOSTLM_AVX2)
                        _mm_pause();
#endif
                    } else {
                        std::this_thread::yield();
                    }
                }
            }
        }
    };
    return hostlm_bench::best_seconds(3, [&] {
        n_active.store(n_threads);
        node_n.store(-1);
        std::vector<std::thread> threads;
        for (int i = 1; i < n_threads; ++i) threads.emplace_back(worker);
        worker();
        for (auto& t : threads) t.join();
    });
}

double bare_threads_seconds(int n_threads) {
    return hostlm_bench::best_seconds(50, [&] {
        std::vector<std::thread> threads;
        for (int i = 1; i < n_threads; ++i) threads.emplace_back([] {});
        for (auto& t : threads) t.join();
    });
}

struct CallTimes {
    double take = 1e30, compute = 1e30, finish = 1e30, call = 1e30;
};

void record_call(const ggml_cgraph*, const ggml_cplan*, const ggml_cpu_profile* p, void* user) {
    CallTimes* t = static_cast<CallTimes*>(user);
    t->take = std::min(t->take, (p->spawned - p->call_start) * 1e-9);
    t->compute = std::min(t->compute, (p->computed - p->spawned) * 1e-9);
    t->finish = std::min(t->finish, (p->joined - p->computed) * 1e-9);
    t->call = std::min(t->call, (p->joined - p->call_start) * 1e-9);
}

// The best call of `runs`, each after `idle_us` without computing.
CallTimes call_times(Chain& one, int n_threads, int runs, int idle_us) {
    CallTimes times;
    auto record = std::make_unique<ggml_cpu_profile>();
    record->graph_done = record_call;
    record->user = &times;
    ggml_cplan plan = ggml_graph_plan(one.graph.get(), n_threads);
    ggml_graph_compute(one.graph.get(), &plan); // the workers exist
    ggml_cpu_set_profile(record.get());
    for (int r = 0; r < runs; ++r) {
        if (idle_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(idle_us));
        ggml_graph_compute(one.graph.get(), &plan);
    }
    ggml_cpu_set_profile(nullptr);
    return times;
}

} // namespace

int main(int argc, char** argv) {
    ggml_context* keep = ggml_init({16, nullptr, false}); // the one-time set-up
    const int all = hostlm_bench::default_threads();
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(atoi(argv[i]));
    if (counts.empty()) {
        for (int t : {1, 2, 4, 8, all}) {
            if (t <= all && std::find(counts.begin(), counts.end(), t) == counts.end()) counts.push_back(t);
        }
    }

    Chain one(1), chain(kChain);
    printf("node barrier: a chain of %d nodes of one empty task per thread, less a one-node\n"
           "chain, per node; against a spin barrier (pause, yielding after 2000 of them) on two\n"
           "counters with threads that stay alive. Call: one node, best of 50, right after another\n"
           "call (take the parked workers, run, finish) and after 20 ms without computing (the\n"
           "workers asleep); against creating and joining as many bare threads.\n\n", kChain);
    printf("%7s | %10s %10s %6s | %8s %8s %8s %8s | %9s | %9s %6s %6s\n", "threads", "barrier us", "spin us",
           "ratio", "call us", "take us", "run us", "finish", "asleep us", "bare us", "call", "asleep");
    for (int n : counts) {
        const double t_one = one.seconds(n, 50);
        const double t_chain = chain.seconds(n, 5);
        const double barrier = (t_chain - t_one) / (kChain - 1);
        const double spin = spin_barrier_seconds(n, kChain) / kChain;
        const CallTimes hot = call_times(one, n, 50, 0);
        const CallTimes asleep = call_times(one, n, 20, 20000);
        const double bare = bare_threads_seconds(n);

        printf("%7d | %10.2f %10.2f %6.1f | %8.1f %8.1f %8.1f %8.1f | %9.1f | %9.1f %6.3f %6.3f\n", n,
               barrier * 1e6, spin * 1e6, spin > 0 ? barrier / spin : 0.0, hot.call * 1e6, hot.take * 1e6,
               hot.compute * 1e6, hot.finish * 1e6, asleep.call * 1e6, bare * 1e6, bare > 0 ? hot.call / bare : 0.0,
               bare > 0 ? asleep.call / bare : 0.0);
        fflush(stdout);
    }
    ggml_free(keep);
    return 0;
}
