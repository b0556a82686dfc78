// Worker threads that outlive one computation, the waits between them, and
// how a node's tasks are shared among them: the core the executors drive. A
// thread group runs one function on n threads at once, the caller being
// thread 0; between runs its workers stay parked (spinning for a bounded
// time, then asleep in the kernel) and the next run that asks for as many or
// fewer threads takes them again.
//
// An executor drives it in four steps:
//   group = ggml_thread_group_acquire_for(who, &n, &warned) // n: what it has
//   ggml_thread_group_run(group, n, fn, arg, mode)  // fn(arg, ith), ith < n
//   ... more runs ...
//   ggml_thread_group_release(group)
// and inside fn the threads meet on events: ggml_cpu_event_wait until a
// published value changes (a node index, a flag, a count of arrivals), with
// ggml_cpu_event_set / ggml_cpu_event_add publishing and waking sleepers.
// The tasks of a node go to whichever thread claims them first
// (ggml_cpu_claim_next), to as many threads as the node keeps busy
// (ggml_cpu_threads_worth).
//
// The graph executor of ggml/cpu/executor.cpp runs detached, with its state
// kept with the group. The legacy tensor libraries' executors, whose caller
// walks the nodes while the workers wait, run as a relay (below).
//
// Each group serves one caller at a time: concurrent callers get groups of
// their own. Parked workers never keep the process from exiting, are joined
// when the library is unloaded, and are not inherited across fork (the
// child starts with no groups).
#pragma once

#include <atomic>
#include <stddef.h>
#include <stdint.h>

// A value that threads wait on until it changes. The value is published
// with sequentially consistent stores, so everything the publisher wrote
// before it is visible to a thread that has seen the new value.
struct ggml_cpu_event {
    std::atomic<int> value{0};
    std::atomic<int> sleepers{0}; // threads asleep (or going to sleep) on value
};

// How long a waiting thread spins before it sleeps, in nanoseconds: between
// the nodes of one computation, and between two runs of a group.
constexpr int64_t GGML_CPU_SPIN_NODE_NS = 50 * 1000;
constexpr int64_t GGML_CPU_SPIN_PARK_NS = 1000 * 1000;

// Waits until e's value differs from old and returns the value seen: spins
// for up to spin_ns, then sleeps until a publisher wakes it. A thread that
// lost its core since its last ggml_cpu_spin_review sleeps at once.
int ggml_cpu_event_wait(struct ggml_cpu_event* e, int old, int64_t spin_ns);

// Called by every thread of a group at the end of its part of a run (the
// group does it): when the thread lost its core to another (an involuntary
// context switch) since its last review, its waits until the next review
// sleep at once. With more runnable threads than cores, a spinning waiter
// only takes time from a thread that has work, and the computation waits
// for that one.
void ggml_cpu_spin_review(void);

// Waits until e's value is `value` (a count of arrivals reaching its end),
// each wait as ggml_cpu_event_wait.
void ggml_cpu_event_wait_until(struct ggml_cpu_event* e, int value, int64_t spin_ns);
// Publishes value and wakes every thread asleep on e.
void ggml_cpu_event_set(struct ggml_cpu_event* e, int value);
// The two halves of ggml_cpu_event_set, for a publisher that must not be
// caught in the wake-up call (a woken thread may take its core) while it
// holds something: publish returns true when threads sleep on e, and wake
// then wakes them, later, when the publisher has let go.
bool ggml_cpu_event_publish(struct ggml_cpu_event* e, int value);
void ggml_cpu_event_wake(struct ggml_cpu_event* e);
// Wakes every sleeper of e in one call, for a value that one particular
// sleeper must see soon (sleepers otherwise wake one another in turn).
void ggml_cpu_event_wake_all(struct ggml_cpu_event* e);
// Adds delta to e's value, wakes every thread asleep on e and returns the
// value before the addition.
int ggml_cpu_event_add(struct ggml_cpu_event* e, int delta);

struct ggml_thread_group;

// A group of n_threads - 1 workers or more for the calling thread: a parked
// group when one is free (grown by the workers it lacks), else a new one.
// Workers are created with default attributes; when one cannot be created
// the group has fewer (as many as were made) and *rc is pthread_create's
// error (0 otherwise). Never NULL; n_threads <= 1 needs no workers.
struct ggml_thread_group* ggml_thread_group_acquire(int n_threads, int* rc);

// Threads a run of the group may use: its workers and the caller.
int ggml_thread_group_size(const struct ggml_thread_group* group);

// The group for a computation `who` of *n_threads threads (more than one).
// When a thread cannot be created the computation goes on with the workers
// there are: *n_threads becomes the group's size, and the first time per
// flag one line on standard error says so.
struct ggml_thread_group* ggml_thread_group_acquire_for(const char* who, int* n_threads, std::atomic<bool>* warned);

// What a run does about workers that have not taken it up by the time
// thread 0's call returns (a worker asleep, or waiting for a core), and
// about workers still inside fn then.
enum ggml_thread_run_mode {
    // fn is called for every ith; the run returns when every call has
    GGML_RUN_EVERY_THREAD,
    // late workers are let off (fn is not called for their ith); the run
    // returns when the calls that did start have returned
    GGML_RUN_LET_OFF_LATE,
    // late workers are let off, and the run returns when thread 0's call has
    // returned: a worker still inside fn then must touch nothing but memory
    // kept with the group (ggml_thread_group_state and _slot), and return
    // on its own, soon, without anything else running (a later run calls fn
    // on a worker only after its previous call has returned)
    GGML_RUN_DETACHED,
};

// Runs fn(arg, ith) for ith = 0 .. n_threads - 1 at once, ith 0 on the
// calling thread and ith j on the group's worker j; n_threads is at most
// the group's size, and when it ends is up to the mode.
// The workers take the caller's floating-point control state for the run.
// Runs of one group never overlap: only the acquiring thread calls this.
void ggml_thread_group_run(struct ggml_thread_group* group, int n_threads, void (*fn)(void* arg, int ith),
                           void* arg, enum ggml_thread_run_mode mode);

// Memory kept with a group, for what the workers of a detached run may
// still look at after its caller has returned: GGML_THREAD_GROUP_STATE_BYTES
// bytes for the group, and 64 bytes for each thread index (0 .. the number
// of workers), zero when the group or worker is made, 64-byte aligned, and
// the same memory for the group's whole life. Its user arranges its use.
// Only the acquiring thread and each worker for its own index may ask for a
// slot (the acquiring thread may be adding workers while others run on).
#define GGML_THREAD_GROUP_STATE_BYTES 4096
void* ggml_thread_group_state(struct ggml_thread_group* group);
void* ggml_thread_group_slot(struct ggml_thread_group* group, int ith);

// Hands the group back; its workers stay parked for the next acquire.
void ggml_thread_group_release(struct ggml_thread_group* group);

// ---------------------------------------------------------------------------
// Sharing a node

// Task t of a step (a node, a pass) is run by the first thread that claims
// it, each thread trying its own task first (that thread's data stay in its
// cache from one step to the next), then any that no thread has come for:
// every task runs once with its own index, so results do not depend on which
// thread ran it, and a thread that waits for a core or does not exist holds
// up no one. Tasks from GGML_CPU_MAX_CLAIMED on (only where more threads are
// asked for) are run by thread t % n_threads alone, and every one of the
// n_threads threads must then come for the step.
#define GGML_CPU_MAX_CLAIMED 512
struct ggml_cpu_claims {
    std::atomic<int> step[GGML_CPU_MAX_CLAIMED]; // per task: the last step it was claimed for
};

// Before a computation whose steps are numbered from 0 up: no thread may be
// claiming.
void ggml_cpu_claims_reset(struct ggml_cpu_claims* claims);

// The next task of step `step` (of n_tasks) for thread ith of the
// n_threads that take part, -1 when none is left for it. *k is the thread's
// place in the step: 0 at its first call.
int ggml_cpu_claim_next(struct ggml_cpu_claims* claims, int step, int n_tasks, int ith, int n_threads, int* k);

// Threads worth handing a node to, at most n_threads: a node that touches
// `bytes` bytes (itself and its sources, and what computing it costs beyond
// them) keeps about one thread per GGML_CPU_BYTES_PER_THREAD busy for longer
// than handing it over costs (a few microseconds). Computing costs a quarter
// byte per multiply-add of a product, and per element GGML_CPU_COST_SINE for
// a sine or cosine (libm's, 5-15 ns) and GGML_CPU_COST_EXP for a table
// look-up or an exponential.
#define GGML_CPU_BYTES_PER_THREAD (64 * 1024)
#define GGML_CPU_COST_SINE 128
#define GGML_CPU_COST_EXP 32
int ggml_cpu_threads_worth(size_t bytes, int n_threads);

// ---------------------------------------------------------------------------
// Relays

// A computation whose calling thread walks the nodes and hands each pass
// worth sharing to the group's workers, which wait for it (the legacy tensor
// libraries' executors): walk(relay, arg) runs on the calling thread, and
// each ggml_cpu_relay_pass it makes returns when every task of the pass has
// run, on whichever threads claimed them. The run is detached: it returns
// when walk has, and workers slow to see its end touch only the group's
// memory.
struct ggml_cpu_relay {
    struct ggml_thread_group* group; // NULL: the caller alone
    int n_threads;                   // of the run, the caller included
    int passes;                      // handed out so far
    int tag;                         // the computation's
};

// Runs walk on the calling thread with n_threads - 1 workers of group
// (NULL, or n_threads <= 1: none), at most its size.
void ggml_cpu_relay_run(struct ggml_thread_group* group, int n_threads,
                        void (*walk)(struct ggml_cpu_relay* relay, void* arg), void* arg);

// From walk: runs task(arg, t) once for each t of 0 .. n_tasks - 1, on the
// calling thread and up to takers - 1 workers, and returns when all have
// run. With one taker (or one thread) the calling thread runs them in turn.
void ggml_cpu_relay_pass(struct ggml_cpu_relay* relay, int n_tasks, int takers, void (*task)(void* arg, int t),
                         void* arg);
