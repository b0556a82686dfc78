// The threaded graph executor: n_threads - 1 workers plus the caller run the
// nodes in order. The thread that finishes a node's last task runs the serial
// work (FINALIZE, single-task nodes, the next INIT) and releases the others
// onto the next multi-task node. The workers are a parked thread group,
// taken again by the next call.
//
// Task ith of a node is run by thread ith, unless that thread has not come
// for it by the time another thread has finished its own: then the other
// thread claims it. Every task runs once with its own ith, so results do not
// depend on which thread ran it, and a thread that waits for a core (or
// wakes late) holds up no one.
#include "cpu/kernels.h"
#include "cpu/thread-group.h"
#include "ggml-cuda.h"

#include <atomic>
#include <errno.h>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <time.h>

namespace {

std::atomic<ggml_cpu_profile*> g_profile{nullptr};

int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

struct compute_state_shared {
    const struct ggml_cgraph* cgraph;
    const struct ggml_cplan*  cplan;
    int n_threads;
    alignas(64) ggml_cpu_event node_n;       // node the group works on (-1 before the first)
    alignas(64) std::atomic<int> tasks_left; // tasks of node_n not yet finished
    // set before node_n moves when the computation stops early, so that no
    // thread takes the published index for a node that is ready to compute
    std::atomic<bool> aborted;
    // per task index: the last node it was claimed for; node indices only
    // grow, so a thread that fell behind cannot claim a task of a later node
    std::atomic<int>* claimed;
    ggml_cpu_profile* profile; // NULL unless timing was asked for
};

void set_affinity(const uint32_t* cpus, uint32_t n_cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (uint32_t i = 0; i < n_cpus; ++i) CPU_SET(cpus[i], &set);
    const int rc = pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
    if (rc != 0) {
        fprintf(stderr, "warning: pthread_setaffinity_np() failed: %s\n", strerror(rc));
    }
}

// Consecutive threads fill one node before the next.
void pin_to_node(int ith, int n_threads) {
    const struct ggml_numa_nodes* numa = ggml_numa_get();
    if (numa->n_nodes <= 1) return;
    const int per_node = (n_threads + (int)numa->n_nodes - 1) / (int)numa->n_nodes;
    const int node = ith / per_node;
    if (node >= (int)numa->n_nodes) return;
    set_affinity(numa->nodes[node].cpus, numa->nodes[node].n_cpus);
}

void clear_affinity() {
    const struct ggml_numa_nodes* numa = ggml_numa_get();
    if (numa->n_nodes <= 1) return;
    uint32_t cpus[GGML_NUMA_MAX_CPUS];
    for (uint32_t i = 0; i < numa->total_cpus; ++i) cpus[i] = i;
    set_affinity(cpus, numa->total_cpus);
}

void run_pass(struct ggml_compute_params* params, struct ggml_tensor* node) {
    if (node->op == GGML_OP_NONE) return;
    if (ggml_cuda_compute_forward(params, node)) return;
    ggml_compute_forward(params, node);
}

// Adds the time since t to *slot and returns now.
int64_t lap(int64_t* slot, int64_t t) {
    const int64_t now = now_ns();
    *slot += now - t;
    return now;
}

bool ask_abort(const struct ggml_cplan* cplan) {
    return cplan->abort_callback != NULL && cplan->abort_callback(cplan->abort_callback_data);
}

// Tasks of a node that the thread group shares out: those beyond the
// thread count are never run, as no thread has their index.
int group_tasks(const compute_state_shared* shared, int node_n) {
    const int n_tasks = shared->cplan->n_tasks[node_n];
    return n_tasks < shared->n_threads ? n_tasks : shared->n_threads;
}

// The serial work after node `done` (-1: at the start): its FINALIZE pass,
// then every single-task node, up to and with the INIT pass of the next
// multi-task node, which is published to the group. False when the abort
// callback stopped the computation.
bool distribute(compute_state_shared* shared, int node_n) {
    const struct ggml_cgraph* cgraph = shared->cgraph;
    const struct ggml_cplan* cplan = shared->cplan;
    ggml_cpu_profile* const prof = shared->profile;
    int64_t t_serial = prof ? now_ns() : 0;
    struct ggml_compute_params params = {GGML_TASK_FINALIZE, 0, 0, cplan->work_size, cplan->work_data};
    if (node_n != -1) {
        struct ggml_tensor* node = cgraph->nodes[node_n];
        if (prof) prof->nodes[node_n].done = t_serial;
        if (ggml_op_has_finalize(node->op)) {
            params.nth = cplan->n_tasks[node_n];
            run_pass(&params, node);
        }
        node->perf_runs++;
        if (prof) t_serial = lap(&prof->nodes[node_n].serial, t_serial);
    }

    bool aborted = false;
    while (++node_n < cgraph->n_nodes) {
        struct ggml_tensor* node = cgraph->nodes[node_n];
        const int n_tasks = cplan->n_tasks[node_n];
        params.nth = n_tasks;

        if (ggml_op_has_init(node->op)) {
            params.type = GGML_TASK_INIT;
            run_pass(&params, node);
        }
        if (prof) t_serial = lap(&prof->nodes[node_n].serial, t_serial);
        if (n_tasks > 1) break; // the group computes this node

        params.type = GGML_TASK_COMPUTE;
        run_pass(&params, node);
        if (ggml_op_has_finalize(node->op)) {
            params.type = GGML_TASK_FINALIZE;
            run_pass(&params, node);
        }
        node->perf_runs++;
        if (prof) t_serial = lap(&prof->nodes[node_n].serial, t_serial);

        if (ask_abort(cplan)) {
            aborted = true;
            break;
        }
    }

    if (aborted) {
        shared->aborted.store(true);
    } else if (node_n < cgraph->n_nodes) {
        shared->tasks_left.store(group_tasks(shared, node_n));
        if (prof) prof->nodes[node_n].released = now_ns();
    }
    ggml_cpu_event_set(&shared->node_n, node_n);
    return !aborted;
}

// Claims task `task` of node node_n for the calling thread.
bool claim(compute_state_shared* shared, int task, int node_n) {
    std::atomic<int>& slot = shared->claimed[task];
    int last = slot.load(std::memory_order_relaxed);
    while (last < node_n) {
        if (slot.compare_exchange_weak(last, node_n)) return true;
    }
    return false;
}

int compute_thread(compute_state_shared* shared, int ith) {
    const struct ggml_cgraph* cgraph = shared->cgraph;
    const struct ggml_cplan* cplan = shared->cplan;
    ggml_cpu_profile* const prof = shared->profile;

    pin_to_node(ith, shared->n_threads);

    int node_n = -1;
    if (ith == 0) {
        // thread 0 starts the graph; the others join as they come
        if (ask_abort(cplan)) {
            shared->aborted.store(true);
            ggml_cpu_event_add(&shared->node_n, 1);
            return GGML_EXIT_ABORTED;
        }
        if (!distribute(shared, -1)) return GGML_EXIT_ABORTED;
    }
    while (true) {
        node_n = ggml_cpu_event_wait(&shared->node_n, node_n, GGML_CPU_SPIN_NODE_NS);
        if (shared->aborted.load()) return GGML_EXIT_ABORTED;
        if (node_n >= cgraph->n_nodes) return GGML_EXIT_SUCCESS;

        // each cycle begins with the abort question
        if (ask_abort(cplan)) {
            shared->aborted.store(true);
            ggml_cpu_event_add(&shared->node_n, 1);
            return GGML_EXIT_ABORTED;
        }

        struct ggml_tensor* node = cgraph->nodes[node_n];
        const int n_tasks = group_tasks(shared, node_n);
        // its own task first, then any that no thread has come for
        const int first = ith < n_tasks ? ith : ith % n_tasks;
        for (int k = 0; k < n_tasks; ++k) {
            const int task = (first + k) % n_tasks;
            if (!claim(shared, task, node_n)) continue;
            struct ggml_compute_params params = {GGML_TASK_COMPUTE, task, cplan->n_tasks[node_n],
                                                 cplan->work_size, cplan->work_data};
            const int64_t t0 = prof ? now_ns() : 0;
            run_pass(&params, node);
            if (prof) {
                ggml_cpu_node_time* t = &prof->nodes[node_n];
                __atomic_fetch_add(&t->start_sum, t0 - t->released, __ATOMIC_RELAXED);
                __atomic_fetch_add(&t->busy_sum, now_ns() - t0, __ATOMIC_RELAXED);
            }
            if (shared->tasks_left.fetch_sub(1) == 1) {
                // the node's last task: this thread goes on alone
                if (shared->aborted.load()) {
                    ggml_cpu_event_add(&shared->node_n, 1);
                    return GGML_EXIT_ABORTED;
                }
                if (!distribute(shared, node_n)) return GGML_EXIT_ABORTED;
                break;
            }
        }
    }
}

struct run_args {
    compute_state_shared* shared;
    int result; // thread 0's
};

void run_thread(void* arg, int ith) {
    run_args* a = static_cast<run_args*>(arg);
    const int result = compute_thread(a->shared, ith);
    if (ith == 0) {
        a->result = result;
        if (a->shared->profile) a->shared->profile->computed = now_ns();
    }
}

} // namespace

int ggml_graph_compute(struct ggml_cgraph* cgraph, struct ggml_cplan* cplan) {
    GGML_ASSERT(cplan);
    GGML_ASSERT(cplan->n_threads > 0);
    if (cplan->work_size > 0) {
        GGML_ASSERT(cplan->work_data);
    }
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        if (cgraph->nodes[i]->op != GGML_OP_NONE) {
            GGML_ASSERT(cplan->n_tasks[i] > 0);
        }
    }

    const int n_threads = cplan->n_threads;
    compute_state_shared shared;
    shared.cgraph    = cgraph;
    shared.cplan     = cplan;
    shared.n_threads = n_threads;
    shared.node_n.value.store(-1);
    shared.tasks_left.store(0);
    std::atomic<int> stack_claims[64];
    std::unique_ptr<std::atomic<int>[]> heap_claims;
    if (n_threads > 64) heap_claims.reset(new std::atomic<int>[n_threads]);
    shared.claimed = n_threads > 64 ? heap_claims.get() : stack_claims;
    for (int j = 0; j < n_threads; ++j) shared.claimed[j].store(-1, std::memory_order_relaxed);
    shared.aborted.store(false);
    shared.profile = g_profile.load();
    if (shared.profile) {
        memset(shared.profile->nodes, 0, sizeof(ggml_cpu_node_time) * (size_t)cgraph->n_nodes);
        shared.profile->call_start = now_ns();
    }

    run_args args = {&shared, GGML_EXIT_SUCCESS};
    if (n_threads == 1) {
        if (shared.profile) shared.profile->spawned = now_ns();
        run_thread(&args, 0);
    } else {
        int rc = 0;
        struct ggml_thread_group* group = ggml_thread_group_acquire(n_threads, &rc);
        GGML_ASSERT(rc == 0);
        if (shared.profile) shared.profile->spawned = now_ns();
        ggml_thread_group_run(group, n_threads, run_thread, &args, GGML_RUN_LET_OFF_LATE);
        ggml_thread_group_release(group);
    }
    const int result = args.result;

    clear_affinity();

    if (shared.profile) {
        shared.profile->joined = now_ns();
        if (shared.profile->graph_done) {
            shared.profile->graph_done(cgraph, cplan, shared.profile, shared.profile->user);
        }
    }
    cgraph->perf_runs++;
    return result;
}

void ggml_graph_compute_with_ctx(struct ggml_context* ctx, struct ggml_cgraph* cgraph,
                                 int n_threads) {
    struct ggml_cplan cplan = ggml_graph_plan(cgraph, n_threads);
    struct ggml_object* obj = ggml_new_object(ctx, GGML_OBJECT_WORK_BUFFER, cplan.work_size);
    if (obj == NULL) return;
    cplan.work_data = (uint8_t*)ctx->mem_buffer + obj->offs;
    ggml_graph_compute(cgraph, &cplan);
}

void ggml_cpu_set_profile(struct ggml_cpu_profile* profile) { g_profile.store(profile); }

int64_t ggml_cpu_profile_now(void) { return now_ns(); }
