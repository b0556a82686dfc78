// Worker threads that outlive one computation, and the waits between them:
// the core an executor drives. A thread group runs one function on n threads
// at once, the caller being thread 0; between runs its workers stay parked
// (spinning for a bounded time, then asleep in the kernel) and the next run
// that asks for as many or fewer threads takes them again.
//
// An executor drives it in four steps:
//   group = ggml_thread_group_acquire(n, &rc)       // rc != 0: no thread
//   ggml_thread_group_run(group, n, fn, arg, mode)  // fn(arg, ith), ith < n
//   ... more runs ...
//   ggml_thread_group_release(group)
// and inside fn the threads meet on events: ggml_cpu_event_wait until a
// published value changes (a node index, a flag, a count of arrivals), with
// ggml_cpu_event_set / ggml_cpu_event_add publishing and waking sleepers.
//
// An executor whose caller walks the nodes while the workers wait (the
// legacy tensor libraries') runs in GGML_RUN_EVERY_THREAD mode: thread 0
// walks the nodes, runs the serial passes, publishes each multi-task node
// with ggml_cpu_event_set and waits for its tasks with
// ggml_cpu_event_wait_until on a count that each worker raises with
// ggml_cpu_event_add after its task; the workers wait for the next node
// with ggml_cpu_event_wait. The graph executor of ggml/cpu/executor.cpp
// runs detached, with its state kept with the group.
//
// Each group serves one caller at a time: concurrent callers get groups of
// their own. Parked workers never keep the process from exiting, are joined
// when the library is unloaded, and are not inherited across fork (the
// child starts with no groups).
#pragma once

#include <atomic>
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

// Called by a thread at the end of its part of a computation: when the
// thread lost its core to another (an involuntary context switch) since its
// last review, its waits until the next review sleep at once. With more
// runnable threads than cores, a spinning waiter only takes time from a
// thread that has work, and the computation waits for that one.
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

// A group of at least n_threads - 1 workers for the calling thread: a parked
// group when one is free (grown by the workers it lacks), else a new one.
// Workers are created with default attributes; when one cannot be created,
// *rc is pthread_create's error and the result is NULL (*rc is 0 otherwise).
// n_threads <= 1 needs no workers and gives a group all the same.
struct ggml_thread_group* ggml_thread_group_acquire(int n_threads, int* rc);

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
// what the group was acquired for, and when it ends is up to the mode.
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

// A computation whose calling thread walks the nodes and hands each
// multi-task pass to the workers, which wait for it (the legacy tensor
// libraries' executors): walk(arg) runs on the calling thread and, between
// ggml_cpu_relay_post and ggml_cpu_relay_wait, share(arg, ith) runs once on
// every worker ith; workers wait as the group's waits do.
struct ggml_cpu_relay {
    ggml_cpu_event pass; // the number of the pass handed out; -1 ends the run
    ggml_cpu_event done; // workers through the pass handed out
    int n_threads;
    void (*walk)(void* arg);
    void (*share)(void* arg, int ith);
    void* arg;
};

// Runs walk(arg) on the calling thread with n_threads - 1 workers of group
// (acquired for at least n_threads) running share(arg, ith) for its passes.
void ggml_cpu_relay_run(struct ggml_thread_group* group, struct ggml_cpu_relay* relay, int n_threads,
                        void (*walk)(void* arg), void (*share)(void* arg, int ith), void* arg);
// From walk: hands the pass that arg now describes to every worker.
void ggml_cpu_relay_post(struct ggml_cpu_relay* relay);
// From walk: returns once every worker has run its share of the posted pass.
void ggml_cpu_relay_wait(struct ggml_cpu_relay* relay);
