// The threaded graph executor: n_threads - 1 workers plus the caller run the
// nodes in order. The last thread to arrive at the barrier runs the serial
// work (FINALIZE, single-task nodes, the next INIT) and releases the others.
#include "cpu/kernels.h"
#include "ggml-cuda.h"

#include <atomic>
#include <errno.h>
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
    std::atomic<int> n_active; // threads yet to arrive in this cycle
    std::atomic<int> node_n;   // node the group works on
    // set before node_n moves when the computation stops early, so that no
    // thread takes the published index for a node that is ready to compute
    std::atomic<bool> aborted;
    ggml_cpu_profile* profile; // NULL unless timing was asked for
};

struct compute_state {
    pthread_t thrd;
    int ith;
    compute_state_shared* shared;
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

int compute_thread(compute_state* state) {
    compute_state_shared* const shared = state->shared;
    const struct ggml_cgraph* cgraph = shared->cgraph;
    const struct ggml_cplan* cplan = shared->cplan;
    const int n_threads = shared->n_threads;
    ggml_cpu_profile* const prof = shared->profile;

    pin_to_node(state->ith, n_threads);

    int node_n = -1;
    while (true) {
        if (ask_abort(cplan)) {
            shared->aborted.store(true);
            shared->node_n.fetch_add(1);
            return GGML_EXIT_ABORTED;
        }

        if (shared->n_active.fetch_sub(1) == 1) {
            int64_t t_serial = prof ? now_ns() : 0;
            struct ggml_compute_params params = {GGML_TASK_FINALIZE, 0, 0, cplan->work_size,
                                                 cplan->work_data};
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
                    shared->aborted.store(true);
                    break;
                }
            }

            if (prof && node_n < cgraph->n_nodes) prof->nodes[node_n].released = now_ns();
            shared->n_active.store(n_threads);
            shared->node_n.store(node_n);
        } else {
            const int last = node_n;
            do {
                sched_yield();
                node_n = shared->node_n.load();
            } while (node_n == last);
        }

        if (shared->aborted.load()) return GGML_EXIT_ABORTED;
        if (node_n >= cgraph->n_nodes) return GGML_EXIT_SUCCESS;

        struct ggml_tensor* node = cgraph->nodes[node_n];
        const int n_tasks = cplan->n_tasks[node_n];
        if (state->ith < n_tasks) {
            struct ggml_compute_params params = {GGML_TASK_COMPUTE, state->ith, n_tasks,
                                                 cplan->work_size, cplan->work_data};
            const int64_t t0 = prof ? now_ns() : 0;
            run_pass(&params, node);
            if (prof) {
                ggml_cpu_node_time* t = &prof->nodes[node_n];
                __atomic_fetch_add(&t->start_sum, t0 - t->released, __ATOMIC_RELAXED);
                __atomic_fetch_add(&t->busy_sum, now_ns() - t0, __ATOMIC_RELAXED);
            }
        }
    }
}

void* worker_main(void* arg) {
    compute_thread(static_cast<compute_state*>(arg));
    return NULL;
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
    shared.n_active.store(n_threads);
    shared.node_n.store(-1);
    shared.aborted.store(false);
    shared.profile = g_profile.load();
    if (shared.profile) {
        memset(shared.profile->nodes, 0, sizeof(ggml_cpu_node_time) * (size_t)cgraph->n_nodes);
        shared.profile->call_start = now_ns();
    }

    compute_state stack_states[16];
    compute_state* states = n_threads <= 16 ? stack_states : new compute_state[n_threads];
    for (int j = 0; j < n_threads; ++j) {
        states[j].ith    = j;
        states[j].shared = &shared;
    }
    for (int j = 1; j < n_threads; ++j) {
        const int rc = pthread_create(&states[j].thrd, NULL, worker_main, &states[j]);
        GGML_ASSERT(rc == 0);
    }
    if (shared.profile) shared.profile->spawned = now_ns();

    const int result = compute_thread(&states[0]);
    if (shared.profile) shared.profile->computed = now_ns();

    clear_affinity();

    for (int j = 1; j < n_threads; ++j) {
        const int rc = pthread_join(states[j].thrd, NULL);
        GGML_ASSERT(rc == 0);
    }
    if (states != stack_states) delete[] states;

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
