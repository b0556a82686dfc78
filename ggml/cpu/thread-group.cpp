// Parked worker threads and the events they wait on: a process-wide list of
// thread groups, each used by one caller at a time, whose workers sleep in
// the kernel (futex) once a bounded spin has found nothing to do; the task
// claims and the threads-worth rule of the executors, and the relay of the
// legacy ones.
#include "cpu/thread-group.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "a futex word is a plain int");

namespace {

int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// Set by ggml_cpu_spin_review: this thread's waits do not spin.
thread_local bool t_no_spin = false;
thread_local long t_preempted = 0; // involuntary context switches at the last review

int* futex_word(std::atomic<int>* a) { return reinterpret_cast<int*>(a); }

void futex_wait(std::atomic<int>* word, int old) {
    // returns at once when the word no longer holds old; spurious returns
    // are fine, the caller looks again
    syscall(SYS_futex, futex_word(word), FUTEX_WAIT_PRIVATE, old, nullptr, nullptr, 0);
}

// Wakes up to n threads asleep on word.
void futex_wake(std::atomic<int>* word, int n) {
    syscall(SYS_futex, futex_word(word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}

// Sleepers are woken a few at a time, each of them waking a few more: a
// publisher pays for one short call instead of waking every sleeper itself
// (tens of microseconds in a virtual machine), and goes on with its work.
const int WAKE_FAN = 2;

// A pause between two looks at the clock longer than this is time the
// thread did not run (it lost its core), which does not count as spinning.
const int64_t SPIN_GAP_NS = 20 * 1000;

} // namespace

int ggml_cpu_event_wait(struct ggml_cpu_event* e, int old, int64_t spin_ns) {
    int v = e->value.load(std::memory_order_acquire);
    if (v != old) return v;
    if (t_no_spin) spin_ns = 0;
    int64_t spun = 0, last = now_ns();
    for (unsigned i = 1; spun < spin_ns; ++i) {
        _mm_pause();
        v = e->value.load(std::memory_order_acquire);
        if (v != old) return v;
        if ((i & 63) == 0) {
            const int64_t t = now_ns();
            if (t - last < SPIN_GAP_NS) spun += t - last;
            last = t;
        }
    }
    while (true) {
        // announce the sleep before the last look: a publisher either sees
        // the announcement and wakes us, or published before that look
        e->sleepers.fetch_add(1);
        if (e->value.load() == old) futex_wait(&e->value, old);
        const int others = e->sleepers.fetch_sub(1) - 1;
        v = e->value.load(std::memory_order_acquire);
        if (v != old) {
            if (others > 0) futex_wake(&e->value, WAKE_FAN);
            return v;
        }
    }
}

void ggml_cpu_spin_review(void) {
    struct rusage usage;
    if (getrusage(RUSAGE_THREAD, &usage) != 0) return;
    t_no_spin = usage.ru_nivcsw != t_preempted;
    t_preempted = usage.ru_nivcsw;
}

void ggml_cpu_event_wait_until(struct ggml_cpu_event* e, int value, int64_t spin_ns) {
    int v = e->value.load(std::memory_order_acquire);
    while (v != value) v = ggml_cpu_event_wait(e, v, spin_ns);
}

bool ggml_cpu_event_publish(struct ggml_cpu_event* e, int value) {
    e->value.store(value);
    return e->sleepers.load() > 0;
}

void ggml_cpu_event_wake(struct ggml_cpu_event* e) { futex_wake(&e->value, WAKE_FAN); }

void ggml_cpu_event_wake_all(struct ggml_cpu_event* e) { futex_wake(&e->value, INT_MAX); }

void ggml_cpu_event_set(struct ggml_cpu_event* e, int value) {
    if (ggml_cpu_event_publish(e, value)) ggml_cpu_event_wake(e);
}

int ggml_cpu_event_add(struct ggml_cpu_event* e, int delta) {
    const int before = e->value.fetch_add(delta);
    if (e->sleepers.load() > 0) futex_wake(&e->value, WAKE_FAN);
    return before;
}

// ---------------------------------------------------------------------------
// Thread groups

namespace {

struct worker {
    alignas(64) ggml_cpu_event go; // the last run posted to this worker
    std::atomic<int> posted{0};    // that run while the worker has not taken it (0: none)
    pthread_t thread;
    int ith;
    int seen; // the run number the worker was created at
    ggml_thread_group* group;
    std::atomic<int> relay_inside{0}; // set while the worker takes part in a relay's pass
    alignas(64) unsigned char slot[64] = {};
};

// What the threads of a relay share, kept with the group: a worker slow to
// see the end of a relay may still look at it after the caller returned.
// The pass's task and arg are read only by a thread that holds one of its
// tasks, so while the caller waits for the pass.
struct relay_state {
    alignas(64) ggml_cpu_event word; // the tag in the high bits; 0, a pass's code, or RELAY_END
    alignas(64) ggml_cpu_event done; // the number of the last pass all of whose tasks have run
    alignas(64) std::atomic<int> tasks_left{0};
    std::atomic<int64_t> pass{0}; // number << 32 | n_tasks of the pass handed out
    std::atomic<int> takers{0};   // threads that come for it
    std::atomic<int> n_threads{0};
    std::atomic<int> tag{0};    // the relay under way: the group's run number for it
    std::atomic<int> closed{0}; // the last relay whose caller has closed it
    void (*task)(void*, int) = nullptr;
    void* task_arg = nullptr;
    // the caller's own, for its part of the run
    void (*walk)(ggml_cpu_relay*, void*) = nullptr;
    void* walk_arg = nullptr;
    ggml_cpu_relay* handle = nullptr;
    ggml_cpu_claims claims;
};

} // namespace

struct ggml_thread_group {
    std::vector<worker*> workers; // worker j - 1 runs as thread j
    bool in_use = false;

    // the run under way, written by the caller before it posts the run; a
    // worker reads them when it takes the run up, before the caller returns
    void (*fn)(void*, int) = nullptr;
    void* arg = nullptr;
    int n_threads = 0; // of the run, the caller included
    unsigned mxcsr = 0;
    ggml_thread_run_mode mode = GGML_RUN_EVERY_THREAD;
    bool quit = false;
    int run_number = 0;

    alignas(64) ggml_cpu_event finished; // workers that took the run and returned from it
    ggml_cpu_event started;              // workers that have begun to wait for runs
    std::atomic<int> entered{0};         // workers that took the run and read its fields

    alignas(64) unsigned char slot0[64] = {};
    alignas(64) unsigned char state[GGML_THREAD_GROUP_STATE_BYTES] = {};
    relay_state relay;
};

namespace {

// The worker running on this thread (NULL on others): a worker of a detached
// run finds its own slot through it, as the group's list of workers may be
// growing (reallocated) under it by the next acquire.
thread_local worker* t_self = nullptr;
// The run this worker's current call of fn is for.
thread_local int t_run = 0;

// Workers asleep when a run is posted are woken as a tree: the caller wakes
// threads 1 and 2, and thread j, once it has taken the run, 2j + 1 and
// 2j + 2. The caller makes two wake-up calls instead of one per worker (each
// several microseconds in a virtual machine) before it computes.
void wake_children(ggml_thread_group* g, int ith, int n_threads) {
    for (int c = 2 * ith + 1; c <= 2 * ith + 2 && c < n_threads; ++c) {
        worker* w = g->workers[c - 1];
        if (w->go.sleepers.load() > 0) ggml_cpu_event_wake(&w->go);
    }
}

void* worker_main(void* p) {
    worker* w = static_cast<worker*>(p);
    t_self = w;
    ggml_thread_group* g = w->group;
    int seen = w->seen;
    ggml_cpu_event_add(&g->started, 1);
    while (true) {
        seen = ggml_cpu_event_wait(&w->go, seen, GGML_CPU_SPIN_PARK_NS);
        // the run still waiting for us, if any: the posted one is the latest
        // (a run is posted only after the one before has ended)
        const int run = w->posted.exchange(0);
        if (run == 0) continue; // let off: the run ended without us
        seen = run;
        if (g->quit) return nullptr;
        void (*const fn)(void*, int) = g->fn;
        void* const arg = g->arg;
        const ggml_thread_run_mode mode = g->mode;
        if (_mm_getcsr() != g->mxcsr) _mm_setcsr(g->mxcsr);
        // before entering: the caller of a detached run may return (and the
        // list of workers grow) once every worker that took it has entered
        wake_children(g, w->ith, g->n_threads);
        t_run = run;
        g->entered.fetch_add(1);
        fn(arg, w->ith);
        ggml_cpu_spin_review();
        if (mode != GGML_RUN_DETACHED) ggml_cpu_event_add(&g->finished, 1);
    }
}

void post(worker* w, int run) {
    w->posted.store(run);
    ggml_cpu_event_set(&w->go, run);
}

// Wakes the parked workers of a group no one uses, lets them end and frees it.
void stop_group(ggml_thread_group* g) {
    g->quit = true;
    ++g->run_number;
    for (worker* w : g->workers) post(w, g->run_number);
    for (worker* w : g->workers) {
        pthread_join(w->thread, nullptr);
        delete w;
    }
    delete g;
}

struct pool {
    std::mutex mutex;
    std::vector<ggml_thread_group*> groups;
};

// Never freed: parked workers may outlive every static destructor.
pool* g_pool = nullptr;

void fork_prepare() { g_pool->mutex.lock(); }
void fork_parent() { g_pool->mutex.unlock(); }
// The child has none of the parent's workers (and the lock is held by the
// parent's copy): it starts over with an empty list and leaves the old one.
void fork_child() { g_pool = new pool(); }

pool* get_pool() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_pool = new pool();
        pthread_atfork(fork_prepare, fork_parent, fork_child);
    });
    return g_pool;
}

// When the library is unloaded (or the process exits), parked workers must
// not run on in code that goes away: free groups are stopped and joined.
__attribute__((destructor)) void stop_parked_workers() {
    if (g_pool == nullptr) return;
    std::lock_guard<std::mutex> lock(g_pool->mutex);
    std::vector<ggml_thread_group*> busy;
    for (ggml_thread_group* g : g_pool->groups) {
        if (g->in_use) {
            busy.push_back(g);
        } else {
            stop_group(g);
        }
    }
    g_pool->groups = busy;
}

} // namespace

struct ggml_thread_group* ggml_thread_group_acquire(int n_threads, int* rc) {
    *rc = 0;
    pool* p = get_pool();
    ggml_thread_group* g = nullptr;
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        // the free group that needs the fewest new workers
        for (ggml_thread_group* c : p->groups) {
            if (!c->in_use && (g == nullptr || c->workers.size() > g->workers.size())) g = c;
        }
        if (g == nullptr) {
            g = new ggml_thread_group();
            p->groups.push_back(g);
        }
        g->in_use = true;
    }
    while ((int)g->workers.size() < n_threads - 1) {
        worker* w = new worker();
        w->ith = (int)g->workers.size() + 1;
        w->seen = g->run_number;
        w->group = g;
        w->go.value.store(g->run_number);
        *rc = pthread_create(&w->thread, nullptr, worker_main, w);
        if (*rc != 0) {
            // the run goes on with the workers there are
            delete w;
            break;
        }
        g->workers.push_back(w);
    }
    // a new worker is up before the caller goes on: a fork or an exit never
    // finds one half started
    ggml_cpu_event_wait_until(&g->started, (int)g->workers.size(), GGML_CPU_SPIN_NODE_NS);
    return g;
}

void ggml_thread_group_run(struct ggml_thread_group* g, int n_threads, void (*fn)(void* arg, int ith), void* arg,
                           enum ggml_thread_run_mode mode) {
    g->fn = fn;
    g->arg = arg;
    g->mxcsr = _mm_getcsr();
    g->mode = mode;
    g->n_threads = n_threads;
    g->finished.value.store(0);
    g->entered.store(0);
    const int run = ++g->run_number;
    // Children before their parents: a parent that sees the run (spinning,
    // it may see it at once) finds its children's words already set, so a
    // child not yet asleep then sees the run itself when it looks last.
    for (int j = n_threads - 1; j >= 1; --j) {
        worker* w = g->workers[j - 1];
        w->posted.store(run);
        ggml_cpu_event_publish(&w->go, run);
    }
    wake_children(g, 0, n_threads);

    fn(arg, 0);
    ggml_cpu_spin_review();

    int started = n_threads - 1;
    if (mode != GGML_RUN_EVERY_THREAD) {
        for (int j = 1; j < n_threads; ++j) {
            if (g->workers[j - 1]->posted.exchange(0) == run) --started;
        }
    }
    if (mode == GGML_RUN_DETACHED) {
        // only until the workers that took the run have read its fields,
        // which the next run writes anew
        for (unsigned i = 0; g->entered.load() != started; ++i) {
            if (i < 1000) _mm_pause(); else sched_yield();
        }
        return;
    }
    ggml_cpu_event_wait_until(&g->finished, started, GGML_CPU_SPIN_NODE_NS);
}

int ggml_thread_group_size(const struct ggml_thread_group* g) { return (int)g->workers.size() + 1; }

struct ggml_thread_group* ggml_thread_group_acquire_for(const char* who, int* n_threads, std::atomic<bool>* warned) {
    int rc = 0;
    ggml_thread_group* g = ggml_thread_group_acquire(*n_threads, &rc);
    if (rc == 0) return g;
    const int have = ggml_thread_group_size(g) < *n_threads ? ggml_thread_group_size(g) : *n_threads;
    if (!warned->exchange(true)) {
        fprintf(stderr, "%s: warning: cannot create a thread (%s): computing on %d of %d threads\n", who,
                strerror(rc), have, *n_threads);
    }
    *n_threads = have;
    return g;
}

void* ggml_thread_group_state(struct ggml_thread_group* g) { return g->state; }

void* ggml_thread_group_slot(struct ggml_thread_group* g, int ith) {
    if (ith == 0) return g->slot0;
    if (t_self != nullptr && t_self->group == g && t_self->ith == ith) return t_self->slot;
    return g->workers[ith - 1]->slot;
}

void ggml_thread_group_release(struct ggml_thread_group* g) {
    std::lock_guard<std::mutex> lock(g_pool->mutex);
    g->in_use = false;
}

// ---------------------------------------------------------------------------
// Sharing a node

void ggml_cpu_claims_reset(struct ggml_cpu_claims* claims) {
    for (std::atomic<int>& slot : claims->step) slot.store(-1, std::memory_order_relaxed);
}

int ggml_cpu_claim_next(struct ggml_cpu_claims* claims, int step, int n_tasks, int ith, int n_threads, int* k) {
    const int first = ith < n_tasks ? ith : ith % n_tasks;
    while (*k < n_tasks) {
        const int task = (first + (*k)++) % n_tasks;
        if (task >= GGML_CPU_MAX_CLAIMED) {
            if (task % n_threads == ith) return task;
            continue;
        }
        std::atomic<int>& slot = claims->step[task];
        int last = slot.load(std::memory_order_relaxed);
        while (last < step) {
            if (slot.compare_exchange_weak(last, step)) return task;
        }
    }
    return -1;
}

int ggml_cpu_threads_worth(size_t bytes, int n_threads) {
    const size_t worth = bytes / GGML_CPU_BYTES_PER_THREAD + 1;
    return worth < (size_t)n_threads ? (int)worth : n_threads;
}

// ---------------------------------------------------------------------------
// Relays

namespace {

// The published word: the relay's tag (its low 16 bits) above RELAY_BITS
// bits of code.
const int RELAY_BITS = 15;
const int RELAY_END = (1 << RELAY_BITS) - 1;

int relay_word(int tag, int code) { return (int)(((unsigned)tag & 0xffff) << RELAY_BITS) | code; }

// A pass's code in the word: its number, cycling below RELAY_END. Only a
// change matters to a waiting worker; the number itself is in `pass`.
int relay_code(int number) { return 1 + (number - 1) % (RELAY_END - 1); }

// Marks a worker inside the relay `tag` unless its caller has closed it or
// another one has begun: then the worker leaves without looking further.
bool relay_enter(relay_state* r, worker* self, int tag) {
    self->relay_inside.store(1);
    if (r->tag.load() == tag && r->closed.load() != tag) return true;
    self->relay_inside.store(0);
    return false;
}

// Runs the tasks this thread claims of the pass handed out, unless it has
// run those of that pass already (*last, the pass it took part in last).
void relay_tasks(relay_state* r, int ith, int* last) {
    const int64_t pass = r->pass.load();
    const int number = (int)(pass >> 32), n_tasks = (int)(pass & 0xffffffff);
    if (number <= *last) return;
    *last = number;
    const int n_threads = r->n_threads.load(std::memory_order_relaxed);
    int k = 0, task;
    while ((task = ggml_cpu_claim_next(&r->claims, number, n_tasks, ith, n_threads, &k)) >= 0) {
        r->task(r->task_arg, task);
        if (r->tasks_left.fetch_sub(1) == 1) ggml_cpu_event_set(&r->done, number);
    }
}

void relay_thread(void* p, int ith) {
    relay_state* r = static_cast<relay_state*>(p);
    if (ith == 0) {
        const int tag = r->handle->tag;
        r->walk(r->handle, r->walk_arg);
        // sleepers must see the end to return, or later runs find them busy
        if (ggml_cpu_event_publish(&r->word, relay_word(tag, RELAY_END))) ggml_cpu_event_wake_all(&r->word);
        r->closed.store(tag);
        ggml_thread_group* g = r->handle->group;
        for (int j = 1; j < r->handle->n_threads; ++j) {
            const worker* w = g->workers[j - 1];
            for (unsigned i = 0; w->relay_inside.load() != 0; ++i) {
                if (i < 1000) {
                    _mm_pause();
                } else {
                    sched_yield();
                }
            }
        }
        return;
    }
    // the relay of this worker's run, not of a later one begun since
    const int tag = t_run;
    worker* self = t_self;
    int last = 0;
    int w = r->word.value.load(std::memory_order_acquire);
    while (true) {
        if ((w >> RELAY_BITS) != (tag & 0xffff)) return;
        const int code = w & RELAY_END;
        if (code == RELAY_END) return;
        if (code != 0 && ith < r->takers.load(std::memory_order_relaxed)) {
            if (!relay_enter(r, self, tag)) return;
            relay_tasks(r, ith, &last);
            self->relay_inside.store(0, std::memory_order_release);
        }
        w = ggml_cpu_event_wait(&r->word, w, GGML_CPU_SPIN_NODE_NS);
    }
}

} // namespace

void ggml_cpu_relay_run(struct ggml_thread_group* group, int n_threads,
                        void (*walk)(struct ggml_cpu_relay* relay, void* arg), void* arg) {
    ggml_cpu_relay relay = {group, n_threads, 0, 0};
    if (group != nullptr && relay.n_threads > ggml_thread_group_size(group)) {
        relay.n_threads = ggml_thread_group_size(group);
    }
    if (group == nullptr || relay.n_threads <= 1) {
        relay.group = nullptr;
        relay.n_threads = 1;
        walk(&relay, arg);
        return;
    }
    // No thread is inside an earlier relay of the group; workers still
    // waiting on its words see this one's and leave.
    relay_state* r = &group->relay;
    relay.tag = group->run_number + 1; // the run's number, given below
    r->walk = walk;
    r->walk_arg = arg;
    r->handle = &relay;
    r->n_threads.store(relay.n_threads);
    r->takers.store(0);
    r->pass.store(0);
    r->tasks_left.store(0);
    r->done.value.store(0);
    ggml_cpu_claims_reset(&r->claims);
    r->tag.store(relay.tag);
    ggml_cpu_event_set(&r->word, relay_word(relay.tag, 0));
    ggml_thread_group_run(group, relay.n_threads, relay_thread, r, GGML_RUN_DETACHED);
}

void ggml_cpu_relay_pass(struct ggml_cpu_relay* relay, int n_tasks, int takers, void (*task)(void* arg, int t),
                         void* arg) {
    if (relay->group == nullptr || takers <= 1) {
        for (int t = 0; t < n_tasks; ++t) task(arg, t);
        return;
    }
    if (n_tasks <= 0) return;
    // tasks past the claimed ones need every thread
    if (takers > relay->n_threads || n_tasks > GGML_CPU_MAX_CLAIMED) takers = relay->n_threads;
    relay_state* r = &relay->group->relay;
    const int number = ++relay->passes;
    r->task = task;
    r->task_arg = arg;
    r->tasks_left.store(n_tasks);
    r->takers.store(takers, std::memory_order_relaxed);
    r->pass.store((int64_t)number << 32 | n_tasks);
    ggml_cpu_event_set(&r->word, relay_word(relay->tag, relay_code(number)));

    int last = 0;
    relay_tasks(r, 0, &last);
    ggml_cpu_event_wait_until(&r->done, number, GGML_CPU_SPIN_NODE_NS);
}
