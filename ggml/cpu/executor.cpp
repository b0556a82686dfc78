// The threaded graph executor: the caller and up to n_threads - 1 parked
// workers (as many as the graph's largest node keeps busy) run the nodes in
// order. The thread that finishes a node's last task runs the serial work
// (FINALIZE, single-task nodes, the next INIT) and releases the others onto
// the next multi-task node, or runs that node's tasks itself, one after the
// other, when it is too small to be worth handing over; a larger node goes
// to as many threads as it keeps busy.
//
// Task ith of a node is run by thread ith, unless that thread has not come
// for it by the time another thread has finished its own: then the other
// thread claims it. Every task runs once with its own ith, so results do not
// depend on which thread ran it, and a thread that waits for a core (or
// wakes late, or could not be created) holds up no one, neither inside the
// graph nor at its end: the call returns once no worker is inside the
// computation, without waiting for workers that have yet to notice that it
// is over.
#include "cpu/kernels.h"
#include "cpu/thread-group.h"
#include "ggml-cuda.h"

#include <atomic>
#include <errno.h>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <time.h>
#include <xmmintrin.h>

namespace {

std::atomic<ggml_cpu_profile*> g_profile{nullptr};
std::atomic<bool> g_warned_short{false}; // a computation ran on fewer threads than it was worth

int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// The published word: the computation's tag in the high bits, and in the
// low 15 bits node + 1 (0: none yet), or CODE_DONE at the end (every node
// computed, or the computation stopped).
const int CODE_BITS = 15;
const int CODE_DONE = (1 << CODE_BITS) - 1;
static_assert(GGML_MAX_NODES < CODE_DONE, "node codes fit below the end");

int word(uint32_t tag, int code) { return (int)((tag & 0xffff) << CODE_BITS) | code; }
int code_of(int w) { return w & ((1 << CODE_BITS) - 1); }

// Tasks up to this index can be claimed by any thread; those beyond (only
// on machines with more threads) are run by a thread of their own.
const int MAX_CLAIMED = GGML_CPU_MAX_CLAIMED;

// What the threads of a computation share. It is kept with the thread
// group: a worker that is slow to see the end of a computation may still
// look at node_n, tag and closed after the caller has returned. The call's
// own data (graph, plan, profile, work buffer) is read only by a thread that
// is inside the computation, and the caller returns only once none is.
struct compute_state_shared {
    alignas(64) ggml_cpu_event node_n;       // the published word
    alignas(64) std::atomic<int> tasks_left; // tasks of the node not yet finished
    // set before node_n moves when the computation stops early, so that no
    // thread takes the published word for a node that is ready to compute
    std::atomic<bool> aborted;
    std::atomic<bool> completed;  // every node was computed
    std::atomic<bool> ended;      // a thread has taken on publishing the end
    std::atomic<uint32_t> tag;    // the computation under way
    std::atomic<uint32_t> closed; // the last computation its caller has closed
    const struct ggml_cgraph* cgraph;
    const struct ggml_cplan* cplan;
    std::atomic<int> n_threads;      // task indices (the plan's threads); read before inside
    std::atomic<int> n_workers;      // threads that take part, the caller included
    std::atomic<int> takers;         // threads that come for the published node
    ggml_cpu_profile* profile;       // NULL unless timing was asked for
    struct ggml_thread_group* group; // the group this state is kept with (NULL: one thread)
    // per task index: the last node it was claimed for; node indices only
    // grow within a computation, so a thread that fell behind cannot claim
    // a task of a later node
    alignas(64) ggml_cpu_claims claims;
};
static_assert(sizeof(compute_state_shared) <= GGML_THREAD_GROUP_STATE_BYTES, "the state fits the group's");

// Per thread, kept with the group: set while the thread is inside.
struct thread_slot {
    std::atomic<int> inside;
};
static_assert(sizeof(thread_slot) <= 64, "a slot fits the group's");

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

// Threads worth handing a node to, up to n_threads (ggml_cpu_threads_worth
// of the bytes it touches and what computing them costs). Custom operations
// may do any work on small tensors, and get every thread; so does every
// node of a plan with more task indices than can be claimed, whose tasks
// beyond them need threads of their own.
int threads_worth(const struct ggml_tensor* node, int n_threads) {
    if (n_threads > MAX_CLAIMED) return n_threads;
    size_t bytes = ggml_nbytes(node);
    for (int j = 0; j < GGML_MAX_SRC; ++j) {
        if (node->src[j] != NULL) bytes += ggml_nbytes(node->src[j]);
    }
    switch (node->op) {
        case GGML_OP_MAP_UNARY: case GGML_OP_MAP_BINARY: case GGML_OP_MAP_CUSTOM1_F32:
        case GGML_OP_MAP_CUSTOM2_F32: case GGML_OP_MAP_CUSTOM3_F32: case GGML_OP_MAP_CUSTOM1:
        case GGML_OP_MAP_CUSTOM2: case GGML_OP_MAP_CUSTOM3:
            return n_threads;
        case GGML_OP_MUL_MAT:
            bytes += (size_t)ggml_nelements(node) * (size_t)node->src[0]->ne[0] / 4;
            break;
        case GGML_OP_ROPE:
            // a sine or cosine per element of one row per position, shared
            // by the position's rows
            bytes += (size_t)(ggml_nelements(node) / (node->ne[1] > 0 ? node->ne[1] : 1)) * GGML_CPU_COST_SINE;
            break;
        case GGML_OP_ROPE_BACK:
            bytes += (size_t)ggml_nelements(node) * GGML_CPU_COST_SINE; // a sine or cosine per element
            break;
        case GGML_OP_UNARY: case GGML_OP_SOFT_MAX: case GGML_OP_SOFT_MAX_BACK: case GGML_OP_CROSS_ENTROPY_LOSS:
        case GGML_OP_CROSS_ENTROPY_LOSS_BACK:
            bytes += (size_t)ggml_nelements(node) * GGML_CPU_COST_EXP; // a table look-up or exponential per element
            break;
        case GGML_OP_CONV_1D: case GGML_OP_CONV_1D_STAGE_0: case GGML_OP_CONV_1D_STAGE_1:
        case GGML_OP_CONV_TRANSPOSE_1D: case GGML_OP_CONV_2D: case GGML_OP_CONV_2D_STAGE_0:
        case GGML_OP_CONV_2D_STAGE_1: case GGML_OP_CONV_TRANSPOSE_2D: case GGML_OP_FLASH_ATTN:
        case GGML_OP_FLASH_FF: case GGML_OP_FLASH_ATTN_BACK: case GGML_OP_OUT_PROD:
            // products of their own, whose work the sizes do not tell
            return n_threads;
        default:
            break;
    }
    return ggml_cpu_threads_worth(bytes, n_threads);
}

// Threads the group hands a node to.
int node_threads(const compute_state_shared* shared, const struct ggml_tensor* node) {
    const int worth = threads_worth(node, shared->n_threads.load(std::memory_order_relaxed));
    const int n_workers = shared->n_workers.load(std::memory_order_relaxed);
    return worth < n_workers ? worth : n_workers;
}

// Tasks of a node that the thread group shares out: those beyond the
// thread count are never run, as no thread has their index.
int group_tasks(const compute_state_shared* shared, int node_n) {
    const int n_tasks = shared->cplan->n_tasks[node_n];
    const int n_threads = shared->n_threads.load(std::memory_order_relaxed);
    return n_tasks < n_threads ? n_tasks : n_threads;
}

// A node published by the thread that ran the serial work before it.
struct handover {
    bool wake = false; // threads sleep on the word, to be woken once the publisher has left
    int node = -1;     // the node published (-1: none)
};

// The serial work after node `done` (-1: at the start): its FINALIZE pass,
// then every node run on this thread (single tasks, or too small to hand
// over), up to and with the INIT pass of the next node for the group, which
// is published (into *h). True when the graph is over instead (done, or
// stopped by the abort callback): the caller publishes that once it has
// left the computation, as that word lets the caller of ggml_graph_compute
// return.
bool distribute(compute_state_shared* shared, uint32_t tag, int node_n, handover* h) {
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

    while (++node_n < cgraph->n_nodes) {
        struct ggml_tensor* node = cgraph->nodes[node_n];
        const int n_tasks = cplan->n_tasks[node_n];
        params.nth = n_tasks;

        if (ggml_op_has_init(node->op)) {
            params.type = GGML_TASK_INIT;
            run_pass(&params, node);
        }
        if (prof) t_serial = lap(&prof->nodes[node_n].serial, t_serial);
        const int takers = n_tasks > 1 ? node_threads(shared, node) : 1;
        if (takers > 1) {
            // the group computes this node
            shared->tasks_left.store(group_tasks(shared, node_n));
            shared->takers.store(takers, std::memory_order_relaxed);
            if (prof) prof->nodes[node_n].released = now_ns();
            // the sleepers are woken once this thread has left
            h->wake = ggml_cpu_event_publish(&shared->node_n, word(tag, node_n + 1));
            h->node = node_n;
            return false;
        }

        // a node too small to hand over: this thread runs its tasks in turn,
        // each with its own index, as the group would have
        params.type = GGML_TASK_COMPUTE;
        const int n_run = n_tasks > 1 ? group_tasks(shared, node_n) : 1;
        for (int task = 0; task < n_run; ++task) {
            params.ith = task;
            run_pass(&params, node);
        }
        params.ith = 0;
        if (ggml_op_has_finalize(node->op)) {
            params.type = GGML_TASK_FINALIZE;
            run_pass(&params, node);
        }
        node->perf_runs++;
        if (prof) t_serial = lap(&prof->nodes[node_n].serial, t_serial);

        if (ask_abort(cplan)) {
            shared->aborted.store(true);
            return true;
        }
    }
    shared->completed.store(true);
    return true;
}

// Runs the tasks of node node_n that this thread gets; the one that finishes
// the node's last task does the serial work after it. True when the graph
// is over (see distribute).
bool compute_tasks(compute_state_shared* shared, uint32_t tag, int ith, int node_n, handover* h) {
    const struct ggml_cplan* cplan = shared->cplan;
    ggml_cpu_profile* const prof = shared->profile;
    struct ggml_tensor* node = shared->cgraph->nodes[node_n];
    const int n_tasks = group_tasks(shared, node_n);
    const int n_workers = shared->n_workers.load(std::memory_order_relaxed);
    // its own task first, then any that no thread has come for
    int k = 0, task;
    while ((task = ggml_cpu_claim_next(&shared->claims, node_n, n_tasks, ith, n_workers, &k)) >= 0) {
        struct ggml_compute_params params = {GGML_TASK_COMPUTE, task, cplan->n_tasks[node_n], cplan->work_size,
                                             cplan->work_data};
        const int64_t t0 = prof ? now_ns() : 0;
        run_pass(&params, node);
        if (prof) {
            ggml_cpu_node_time* t = &prof->nodes[node_n];
            __atomic_fetch_add(&t->start_sum, t0 - t->released, __ATOMIC_RELAXED);
            __atomic_fetch_add(&t->busy_sum, now_ns() - t0, __ATOMIC_RELAXED);
        }
        if (shared->tasks_left.fetch_sub(1) == 1) {
            // the node's last task: this thread goes on alone
            return shared->aborted.load() || distribute(shared, tag, node_n, h);
        }
    }
    return false;
}

// Marks a worker inside the computation `tag`, unless its caller has
// closed it or another has begun: then the worker must not look at the
// call's data, and leaves. Thread 0, the caller, has no slot.
bool enter(compute_state_shared* shared, thread_slot* slot, uint32_t tag) {
    if (slot == NULL) return true;
    slot->inside.store(1);
    if (shared->tag.load() == tag && shared->closed.load() != tag) return true;
    slot->inside.store(0);
    return false;
}

void leave(thread_slot* slot) {
    if (slot != NULL) slot->inside.store(0, std::memory_order_release);
}

// One thread's part of the computation `tag`, until it sees the computation
// over or another one published.
void compute_thread(compute_state_shared* shared, uint32_t tag, int ith, thread_slot* slot) {
    int w = shared->node_n.value.load(std::memory_order_acquire);
    int mine = -1; // the node this thread published last
    while (true) {
        if ((uint32_t)w >> CODE_BITS != (tag & 0xffff)) return;
        const int code = code_of(w);
        if (code == CODE_DONE) return;
        // a node to compute, unless it is left to fewer threads (its
        // publisher, who is running, and the first ones; a thread that reads
        // the count of a later node only claims nothing or comes for
        // nothing), or (for thread 0) the graph to start
        const bool taker = code - 1 == mine || ith < shared->takers.load(std::memory_order_relaxed);
        if ((code > 0 && taker) || (code == 0 && ith == 0)) {
            if (!enter(shared, slot, tag)) return;
            bool over = shared->aborted.load();
            handover h;
            if (!over && ask_abort(shared->cplan)) {
                // each cycle begins with the abort question
                shared->aborted.store(true);
                over = true;
            } else if (!over && code == 0) {
                over = distribute(shared, tag, -1, &h);
            } else if (!over) {
                over = compute_tasks(shared, tag, ith, code - 1, &h);
            }
            leave(slot);
            // a woken thread may take this thread's core: not while it is inside
            if (h.wake) ggml_cpu_event_wake(&shared->node_n);
            mine = h.node;
            if (over) {
                // once: the caller returns as soon as it sees the end, and a
                // later word of this computation would land in the next one
                // (the caller may be asleep among the workers: wake them all)
                if (!shared->ended.exchange(true) && ggml_cpu_event_publish(&shared->node_n, word(tag, CODE_DONE))) {
                    ggml_cpu_event_wake_all(&shared->node_n);
                }
                return;
            }
        }
        w = ggml_cpu_event_wait(&shared->node_n, w, GGML_CPU_SPIN_NODE_NS);
    }
}

// Thread ith's part in a group: thread 0 computes and then closes the
// computation, waiting only for workers inside it; a worker joins the
// computation under way when it has an index in it.
void group_part(void* arg, int ith) {
    compute_state_shared* shared = static_cast<compute_state_shared*>(arg);
    const uint32_t tag = shared->tag.load();
    if (ith == 0) {
        compute_thread(shared, tag, 0, NULL);
        if (shared->profile) shared->profile->computed = now_ns();
        shared->closed.store(tag);
        for (int j = 1; j < shared->n_workers; ++j) {
            const thread_slot* slot = static_cast<const thread_slot*>(ggml_thread_group_slot(shared->group, j));
            for (unsigned i = 0; slot->inside.load() != 0; ++i) {
                if (i < 1000) {
                    _mm_pause();
                } else {
                    sched_yield();
                }
            }
        }
        return;
    }
    if (ith >= shared->n_workers.load()) return;
    pin_to_node(ith, shared->n_threads.load());
    compute_thread(shared, tag, ith, static_cast<thread_slot*>(ggml_thread_group_slot(shared->group, ith)));
}

// Threads worth starting for a graph: as many as its largest node is worth.
int threads_worth_starting(const struct ggml_cgraph* cgraph, const struct ggml_cplan* cplan) {
    int most = 1;
    for (int i = 0; i < cgraph->n_nodes && most < cplan->n_threads; ++i) {
        if (cplan->n_tasks[i] <= 1) continue;
        const int worth = threads_worth(cgraph->nodes[i], cplan->n_threads);
        if (worth > most) most = worth;
    }
    return most;
}

compute_state_shared* state_of(struct ggml_thread_group* group) {
    compute_state_shared* shared = static_cast<compute_state_shared*>(ggml_thread_group_state(group));
    if (shared->group != group) {
        // the group's first computation
        shared = new (shared) compute_state_shared();
        shared->group = group;
    }
    return shared;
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
    int n_workers = threads_worth_starting(cgraph, cplan);
    ggml_cpu_profile* const profile = g_profile.load();
    if (profile) {
        memset(profile->nodes, 0, sizeof(ggml_cpu_node_time) * (size_t)cgraph->n_nodes);
        profile->call_start = now_ns();
    }

    struct ggml_thread_group* group = NULL;
    compute_state_shared alone{}; // zeroed, as a group's is: its tag is read
    compute_state_shared* shared = &alone;
    if (n_workers > 1) {
        group = ggml_thread_group_acquire_for("ggml_graph_compute", &n_workers, &g_warned_short);
        if (n_workers > 1) {
            shared = state_of(group);
        } else {
            ggml_thread_group_release(group);
            group = NULL;
        }
    }
    if (profile) profile->spawned = now_ns();

    // A new computation: its data, then its tag, then its first word. No
    // thread is inside the previous one; workers still waiting on its words
    // see this one's and leave.
    const uint32_t tag = shared->tag.load() + 1;
    shared->cgraph = cgraph;
    shared->cplan = cplan;
    shared->n_threads = n_threads;
    shared->n_workers = n_workers;
    shared->profile = profile;
    shared->aborted.store(false);
    shared->completed.store(false);
    shared->ended.store(false);
    shared->tasks_left.store(0);
    ggml_cpu_claims_reset(&shared->claims);
    shared->tag.store(tag);
    ggml_cpu_event_set(&shared->node_n, word(tag, 0));

    pin_to_node(0, n_threads);
    if (group == NULL) {
        compute_thread(shared, tag, 0, NULL);
        if (profile) profile->computed = now_ns();
    } else {
        // more threads than the tasks any thread may claim: each task needs
        // its own thread, so the run waits for every one
        const ggml_thread_run_mode mode = n_threads > MAX_CLAIMED ? GGML_RUN_EVERY_THREAD : GGML_RUN_DETACHED;
        ggml_thread_group_run(group, n_workers, group_part, shared, mode);
        ggml_thread_group_release(group);
    }
    const int result = shared->completed.load() ? GGML_EXIT_SUCCESS : GGML_EXIT_ABORTED;

    clear_affinity();

    if (profile) {
        profile->joined = now_ns();
        if (profile->graph_done) profile->graph_done(cgraph, cplan, profile, profile->user);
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
