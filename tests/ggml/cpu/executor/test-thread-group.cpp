// The executor core: events that wake sleeping waiters (at once for a thread
// that has been losing its core, in its next run), thread groups that run
// every thread index once per run and keep their workers between runs,
// runs that let late workers off without running them afterwards, the task
// claims and the threads a node is worth, and relays.
#include "cpu/thread-group.h"
#include "support/support.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(CpuEvent, WaitReturnsTheChangedValue) {
    ggml_cpu_event e;
    e.value.store(5);
    EXPECT_EQ(ggml_cpu_event_wait(&e, 4, 0), 5) << "a value that differs already returns at once";

    // spin 0: the waiters go to sleep at once and only a publisher wakes them
    struct Case {
        const char* what;
        void (*publish)(ggml_cpu_event*);
        int want;
    };
    const Case cases[] = {
        {"set", [](ggml_cpu_event* ev) { ggml_cpu_event_set(ev, 9); }, 9},
        {"add", [](ggml_cpu_event* ev) { EXPECT_EQ(ggml_cpu_event_add(ev, 3), 5); }, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e.value.store(5);
        std::vector<int> seen(3, 0);
        std::vector<std::thread> waiters;
        for (int& v : seen) waiters.emplace_back([&e, &v] { v = ggml_cpu_event_wait(&e, 5, 0); });
        while (e.sleepers.load() < 3) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        c.publish(&e);
        for (auto& t : waiters) t.join();
        EXPECT_EQ(seen, std::vector<int>(3, c.want));
        EXPECT_EQ(e.sleepers.load(), 0);
    }
}

// Pins the calling thread to one CPU; false where that is not allowed.
bool pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

TEST(CpuEvent, AThreadThatLostItsCoreSleepsAtOnce) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
    ASSERT_LT(cpu, CPU_SETSIZE);

    // two busy threads on one CPU take it from each other in turn
    std::atomic<bool> rival_on{true}, pinned{true};
    std::thread rival([&] {
        if (!pin_to(cpu)) pinned = false;
        while (rival_on.load()) {
        }
    });
    ggml_cpu_event e;
    std::atomic<int> seen{-1};
    std::thread waiter([&] {
        if (!pin_to(cpu)) pinned = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        while (std::chrono::steady_clock::now() < until) {
        }
        ggml_cpu_spin_review();
        pthread_setaffinity_np(pthread_self(), sizeof(allowed), &allowed);
        seen = ggml_cpu_event_wait(&e, 0, 60 * 1000000000LL); // a minute of spinning, if it spun
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (e.sleepers.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool asleep = e.sleepers.load() == 1;
    rival_on = false;
    ggml_cpu_event_set(&e, 1);
    waiter.join();
    rival.join();
    if (!pinned) GTEST_SKIP() << "threads cannot be pinned here";
    EXPECT_TRUE(asleep) << "the waiter went on spinning";
    EXPECT_EQ(seen.load(), 1);
}

// The group reviews every thread's waits at the end of its part of a run:
// a worker that lost its core in one run sleeps at once in the next.
TEST(ThreadGroup, AWorkerThatLostItsCoreInARunSleepsAtOnceInTheNext) {
    struct Shared {
        cpu_set_t allowed;
        int cpu = 0;
        std::atomic<bool> pinned{true};
        ggml_cpu_event e;
        std::atomic<bool> asleep{false};
        std::atomic<int> seen{-1};
    } sh;
    ASSERT_EQ(sched_getaffinity(0, sizeof(sh.allowed), &sh.allowed), 0);
    while (sh.cpu < CPU_SETSIZE && !CPU_ISSET(sh.cpu, &sh.allowed)) ++sh.cpu;
    ASSERT_LT(sh.cpu, CPU_SETSIZE);
    int rc = -1;
    ggml_thread_group* g = ggml_thread_group_acquire(2, &rc);
    ASSERT_EQ(rc, 0);

    // run 1: worker 1 shares one CPU with a busy rival, which takes it in turns
    std::atomic<bool> rival_on{true};
    std::thread rival([&] {
        if (!pin_to(sh.cpu)) sh.pinned = false;
        while (rival_on.load()) {
        }
    });
    ggml_thread_group_run(
        g, 2,
        [](void* arg, int ith) {
            Shared* s = static_cast<Shared*>(arg);
            if (ith == 0) return;
            // a review right after a review finds no core lost
            ggml_cpu_spin_review();
            ggml_cpu_spin_review();
            if (!pin_to(s->cpu)) s->pinned = false;
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
            while (std::chrono::steady_clock::now() < until) {
            }
            pthread_setaffinity_np(pthread_self(), sizeof(s->allowed), &s->allowed);
        },
        &sh, GGML_RUN_EVERY_THREAD);
    rival_on = false;
    rival.join();

    // run 2: worker 1 waits with a minute of spinning, if it spun
    ggml_thread_group_run(
        g, 2,
        [](void* arg, int ith) {
            Shared* s = static_cast<Shared*>(arg);
            if (ith == 1) {
                s->seen = ggml_cpu_event_wait(&s->e, 0, 60 * 1000000000LL);
                return;
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (s->e.sleepers.load() == 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            s->asleep = s->e.sleepers.load() == 1;
            ggml_cpu_event_set(&s->e, 1);
        },
        &sh, GGML_RUN_EVERY_THREAD);
    ggml_thread_group_release(g);
    if (!sh.pinned) GTEST_SKIP() << "threads cannot be pinned here";
    EXPECT_TRUE(sh.asleep.load()) << "the worker went on spinning";
    EXPECT_EQ(sh.seen.load(), 1);
}

struct Calls {
    std::mutex mutex;
    std::vector<int> per_ith;
    std::atomic<bool> running{false};
    std::atomic<int> after_return{0}; // calls that came after the run had returned
};

void count_call(void* arg, int ith) {
    Calls* c = static_cast<Calls*>(arg);
    if (!c->running.load()) c->after_return.fetch_add(1);
    std::lock_guard<std::mutex> lock(c->mutex);
    c->per_ith[ith]++;
}

TEST(ThreadGroup, EveryThreadRunsOncePerRunAcrossGrowingAndShrinkingCounts) {
    // the sizes a caller asks for in turn; the group grows to the largest
    for (int n : {4, 1, 9, 2, 15, 6, 15}) {
        SCOPED_TRACE(testing::Message() << n << " threads");
        int rc = -1;
        ggml_thread_group* g = ggml_thread_group_acquire(n, &rc);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(rc, 0);
        Calls calls;
        calls.per_ith.assign(n, 0);
        calls.running = true;
        const int runs = 25;
        for (int r = 0; r < runs; ++r) ggml_thread_group_run(g, n, count_call, &calls, GGML_RUN_EVERY_THREAD);
        calls.running = false;
        ggml_thread_group_release(g);
        EXPECT_EQ(calls.per_ith, std::vector<int>(n, runs));
    }
}

TEST(ThreadGroup, LateWorkersAreLetOffAndNeverRunAfterTheRun) {
    int rc = -1;
    ggml_thread_group* g = ggml_thread_group_acquire(15, &rc);
    ASSERT_NE(g, nullptr);
    for (int r = 0; r < 300; ++r) {
        Calls calls;
        calls.per_ith.assign(15, 0);
        calls.running = true;
        // thread 0 returns at once: the workers that have not started by
        // then must not start later, when this run's state is gone
        ggml_thread_group_run(g, 15, count_call, &calls, GGML_RUN_LET_OFF_LATE);
        calls.running = false;
        std::lock_guard<std::mutex> lock(calls.mutex);
        ASSERT_EQ(calls.per_ith[0], 1) << "run " << r;
        for (int ith = 1; ith < 15; ++ith) ASSERT_LE(calls.per_ith[ith], 1) << "run " << r << " ith " << ith;
        ASSERT_EQ(calls.after_return.load(), 0) << "run " << r;
    }
    // a run that needs everyone still gets everyone after runs that let some off
    Calls calls;
    calls.per_ith.assign(15, 0);
    calls.running = true;
    ggml_thread_group_run(g, 15, count_call, &calls, GGML_RUN_EVERY_THREAD);
    calls.running = false;
    EXPECT_EQ(calls.per_ith, std::vector<int>(15, 1));
    ggml_thread_group_release(g);
}

// Runs f on a thread of its own: a run that never ends (a worker nobody
// wakes) stops the test program within seconds instead of the whole suite.
void within_seconds(int seconds, const std::function<void()>& f) {
    std::promise<void> done;
    std::future<void> ended = done.get_future();
    std::thread t([&] {
        f();
        done.set_value();
    });
    if (ended.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        fprintf(stderr, "the run did not end within %d s\n", seconds);
        std::abort();
    }
    t.join();
}

TEST(ThreadGroup, WorkersAsleepWakeEachOtherForEveryRun) {
    // longer than the workers spin between runs: each run finds them asleep,
    // and a run that needs everyone gets everyone, also right after a run
    // that let late workers off (whose own wake-ups may not have happened)
    const auto asleep = std::chrono::nanoseconds(3 * GGML_CPU_SPIN_PARK_NS);
    const struct {
        int n;
        ggml_thread_run_mode before;
    } cases[] = {{15, GGML_RUN_EVERY_THREAD}, {2, GGML_RUN_EVERY_THREAD}, {15, GGML_RUN_LET_OFF_LATE},
                 {9, GGML_RUN_DETACHED},     {15, GGML_RUN_EVERY_THREAD}, {4, GGML_RUN_LET_OFF_LATE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " threads after a run of mode " << (int)c.before);
        int rc = -1;
        ggml_thread_group* g = ggml_thread_group_acquire(c.n, &rc);
        ASSERT_NE(g, nullptr);
        // a detached run's workers may still be inside it after it returns
        std::deque<Calls> before(3);
        for (int r = 0; r < 3; ++r) {
            before[r].per_ith.assign(c.n, 0);
            before[r].running = true;
            std::this_thread::sleep_for(asleep);
            within_seconds(20, [&] { ggml_thread_group_run(g, c.n, count_call, &before[r], c.before); });
            Calls calls;
            calls.per_ith.assign(c.n, 0);
            calls.running = true;
            std::this_thread::sleep_for(asleep);
            within_seconds(20, [&] { ggml_thread_group_run(g, c.n, count_call, &calls, GGML_RUN_EVERY_THREAD); });
            calls.running = false;
            EXPECT_EQ(calls.per_ith, std::vector<int>(c.n, 1)) << "run " << r;
        }
        ggml_thread_group_release(g);
    }
}

// The legacy executors' shape: thread 0 walks the nodes and publishes each
// one; the workers wait for it, compute their part and count it.
struct Walk {
    ggml_cpu_event node;   // the node to compute, -1 at the end
    ggml_cpu_event done;   // workers finished with the node
    std::vector<std::vector<int>> parts; // per node, who computed each part
    int n_nodes = 0;
    std::atomic<int> out_of_order{0};
};

void walk(void* arg, int ith) {
    Walk* w = static_cast<Walk*>(arg);
    const int n = (int)w->parts[0].size();
    if (ith == 0) {
        for (int k = 0; k < w->n_nodes; ++k) {
            w->done.value.store(0);
            ggml_cpu_event_set(&w->node, k);
            w->parts[k][0] = 0;
            ggml_cpu_event_wait_until(&w->done, n - 1, 0); // spin 0: the caller sleeps
        }
        ggml_cpu_event_set(&w->node, -1);
        return;
    }
    int seen = -2;
    while (true) {
        const int k = ggml_cpu_event_wait(&w->node, seen, 1000);
        if (k == -1) return;
        if (k != seen + 1 && !(seen == -2 && k == 0)) w->out_of_order.fetch_add(1);
        w->parts[k][ith] = ith;
        ggml_cpu_event_add(&w->done, 1);
        seen = k;
    }
}

TEST(ThreadGroup, ACallerWalkingTheNodesMeetsItsWorkersOnEvents) {
    const int n = 6;
    int rc = -1;
    ggml_thread_group* g = ggml_thread_group_acquire(n, &rc);
    ASSERT_NE(g, nullptr);
    Walk w;
    w.node.value.store(-2);
    w.n_nodes = 200;
    w.parts.assign(w.n_nodes, std::vector<int>(n, -1));
    ggml_thread_group_run(g, n, walk, &w, GGML_RUN_EVERY_THREAD);
    ggml_thread_group_release(g);
    std::vector<int> every(n);
    for (int i = 0; i < n; ++i) every[i] = i;
    for (int k = 0; k < w.n_nodes; ++k) ASSERT_EQ(w.parts[k], every) << "node " << k;
    EXPECT_EQ(w.out_of_order.load(), 0) << "a worker skipped a node";
}

// Claims of one step by threads coming one after the other: each thread
// tries its own task first, then the others in turn; a claimed task is
// never given again for that step, and a later step starts over.
TEST(CpuClaims, OwnTaskFirstThenAnyUnclaimed) {
    struct Visit {
        int ith;
        std::vector<int> tasks; // what it gets, in order, until -1
    };
    struct Case {
        const char* what;
        int n_tasks, n_threads;
        std::vector<Visit> visits;
    };
    std::vector<int> up_to_511;
    for (int t = 1; t < 512; ++t) up_to_511.push_back(t);
    std::vector<int> thread1_of_515 = up_to_511;
    thread1_of_515.insert(thread1_of_515.end(), {514, 0});
    const Case cases[] = {
        {"a thread alone: its own, then the rest from there", 4, 4, {{2, {2, 3, 0, 1}}, {0, {}}}},
        {"a thread past the tasks starts at ith % n_tasks", 3, 8, {{4, {1, 2, 0}}}},
        {"threads coming in turn: each its own", 3, 3, {{1, {1, 2, 0}}, {2, {}}}},
        // the tasks past the claimed ones go to thread task % n_threads alone
        {"515 tasks on 3 threads", 515, 3, {{1, thread1_of_515}, {0, {513}}, {2, {512}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto claims = std::make_unique<ggml_cpu_claims>();
        ggml_cpu_claims_reset(claims.get());
        for (int step : {0, 1}) {
            for (const Visit& v : c.visits) {
                int k = 0, task;
                std::vector<int> got;
                while ((task = ggml_cpu_claim_next(claims.get(), step, c.n_tasks, v.ith, c.n_threads, &k)) >= 0) {
                    got.push_back(task);
                }
                EXPECT_EQ(got, v.tasks) << "thread " << v.ith << ", step " << step;
            }
            if (c.n_tasks <= GGML_CPU_MAX_CLAIMED) {
                int k = 0;
                EXPECT_EQ(ggml_cpu_claim_next(claims.get(), step, c.n_tasks, 0, c.n_threads, &k), -1)
                    << "every task of the step is claimed";
            }
        }
    }
}

TEST(CpuClaims, ConcurrentThreadsClaimEachTaskOnce) {
    const int n_threads = 8, n_tasks = 37, n_steps = 2000;
    auto claims = std::make_unique<ggml_cpu_claims>();
    ggml_cpu_claims_reset(claims.get());
    std::vector<std::atomic<int>> runs(n_steps * n_tasks);
    std::vector<std::thread> threads;
    for (int ith = 0; ith < n_threads; ++ith) {
        threads.emplace_back([&, ith] {
            for (int step = 0; step < n_steps; ++step) {
                int k = 0, task;
                while ((task = ggml_cpu_claim_next(claims.get(), step, n_tasks, ith, n_threads, &k)) >= 0) {
                    runs[step * n_tasks + task].fetch_add(1);
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < n_steps * n_tasks; ++i) ASSERT_EQ(runs[i].load(), 1) << "step " << i / n_tasks << " task " << i % n_tasks;
}

TEST(CpuClaims, ThreadsWorthTheBytesANodeTouches) {
    struct Case {
        size_t bytes;
        int n_threads, want;
    };
    const Case cases[] = {
        {0, 8, 1},                 // nothing to share
        {64 * 1024 - 1, 8, 1},     // below one thread's worth
        {64 * 1024, 8, 2},         // one more thread per 64 KiB
        {5 * 64 * 1024 + 7, 8, 6},
        {(size_t)1 << 40, 8, 8},   // never more than the threads
        {(size_t)1 << 40, 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ggml_cpu_threads_worth(c.bytes, c.n_threads), c.want) << c.bytes << " bytes on " << c.n_threads;
    }
}

// A relay's passes as a walk hands them out: each pass of `tasks` tasks for
// up to `takers` threads.
struct RelayPass {
    int tasks, takers;
};

struct RelayWalk {
    std::vector<RelayPass> passes;
    int rounds = 1;                    // times the list is walked
    std::chrono::microseconds gap{0};  // between two passes: workers fall asleep
    std::thread::id caller;
    // per pass handed out: runs of each task, and whether all ran on the caller
    std::vector<std::unique_ptr<std::atomic<int>[]>> runs;
    std::vector<std::atomic<bool>> off_caller;
    std::atomic<int> pass_at{0};
    std::atomic<int> in_order{1}; // tasks of one-taker passes came in order
    std::atomic<int> next_in_order{0};
    std::vector<std::string> wrong;
};

void relay_task(void* arg, int t) {
    RelayWalk* w = static_cast<RelayWalk*>(arg);
    const int p = w->pass_at.load();
    w->runs[p][t].fetch_add(1);
    if (std::this_thread::get_id() != w->caller) w->off_caller[p] = true;
    if (w->next_in_order.exchange(t + 1) != t) w->in_order = 0;
}

void relay_walk(ggml_cpu_relay* relay, void* arg) {
    RelayWalk* w = static_cast<RelayWalk*>(arg);
    int p = 0;
    for (int round = 0; round < w->rounds; ++round) {
        for (const RelayPass& rp : w->passes) {
            w->pass_at = p;
            w->in_order = 1;
            w->next_in_order = 0;
            std::this_thread::sleep_for(w->gap);
            ggml_cpu_relay_pass(relay, rp.tasks, rp.takers, relay_task, w);
            // every task has run once by the time the pass returns
            for (int t = 0; t < rp.tasks; ++t) {
                if (w->runs[p][t].load() != 1) {
                    w->wrong.push_back("pass " + std::to_string(p) + " task " + std::to_string(t) + " ran " +
                                       std::to_string(w->runs[p][t].load()) + " times");
                }
            }
            const bool alone = rp.takers <= 1 || relay->n_threads <= 1;
            if (alone && (w->off_caller[p].load() || w->in_order.load() == 0)) {
                w->wrong.push_back("pass " + std::to_string(p) + " left the caller or its order");
            }
            ++p;
        }
    }
}

// Runs a relay of walk on n_threads of a group (0: no group).
std::vector<std::string> run_relay(RelayWalk& w, int n_threads) {
    const size_t n = w.passes.size() * (size_t)w.rounds;
    w.runs.clear();
    for (size_t p = 0; p < n; ++p) {
        w.runs.emplace_back(new std::atomic<int>[600]);
        for (int t = 0; t < 600; ++t) w.runs.back()[t] = 0;
    }
    w.off_caller = std::vector<std::atomic<bool>>(n);
    w.wrong.clear();
    w.caller = std::this_thread::get_id();
    ggml_thread_group* g = nullptr;
    if (n_threads > 0) {
        int rc = -1;
        g = ggml_thread_group_acquire(n_threads, &rc);
        EXPECT_EQ(rc, 0);
    }
    ggml_cpu_relay_run(g, n_threads, relay_walk, &w);
    if (g != nullptr) ggml_thread_group_release(g);
    return w.wrong;
}

TEST(Relay, EveryTaskOfEveryPassRunsOnceBeforeThePassReturns) {
    RelayWalk w;
    w.passes = {
        {1, 1},    // a single task, on the caller
        {6, 1},    // too small to share: the caller runs its tasks in turn
        {15, 15},  // a task per thread
        {8, 3},    // fewer takers than tasks
        {3, 15},   // more takers than tasks
        {600, 2},  // past the claimed tasks: every thread takes part
        {0, 4},    // nothing to run
    };
    w.rounds = 30;
    for (int n_threads : {0, 1, 2, 6, 15}) {
        SCOPED_TRACE(testing::Message() << n_threads << " threads");
        for (int relay = 0; relay < 5; ++relay) {
            const std::vector<std::string> wrong = run_relay(w, n_threads);
            ASSERT_TRUE(wrong.empty()) << wrong.front() << " (relay " << relay << ")";
        }
    }
}

// Workers asleep between passes are woken for each one, and a relay's
// workers asleep at its end see the end: the next run that needs every
// thread gets every thread.
TEST(Relay, WorkersAsleepBetweenPassesAndAfterTheEnd) {
    RelayWalk w;
    w.passes = {{8, 8}, {1, 1}, {600, 4}};
    w.rounds = 4;
    w.gap = std::chrono::microseconds(3 * GGML_CPU_SPIN_NODE_NS / 1000);
    for (int relay = 0; relay < 4; ++relay) {
        within_seconds(20, [&] {
            const std::vector<std::string> wrong = run_relay(w, 8);
            EXPECT_TRUE(wrong.empty()) << wrong.front();
        });
        std::this_thread::sleep_for(std::chrono::nanoseconds(3 * GGML_CPU_SPIN_PARK_NS));
        int rc = -1;
        ggml_thread_group* g = ggml_thread_group_acquire(8, &rc);
        Calls calls;
        calls.per_ith.assign(8, 0);
        calls.running = true;
        within_seconds(20, [&] { ggml_thread_group_run(g, 8, count_call, &calls, GGML_RUN_EVERY_THREAD); });
        calls.running = false;
        ggml_thread_group_release(g);
        EXPECT_EQ(calls.per_ith, std::vector<int>(8, 1)) << "relay " << relay;
    }
}

TEST(ThreadGroup, ConcurrentCallersGetGroupsOfTheirOwn) {
    int rc = -1;
    ggml_thread_group* a = ggml_thread_group_acquire(4, &rc);
    ggml_thread_group* b = ggml_thread_group_acquire(4, &rc);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b) << "a group in use is not handed out again";
    ggml_thread_group_release(a);
    ggml_thread_group* c = ggml_thread_group_acquire(2, &rc);
    EXPECT_EQ(c, a) << "a released group is taken again";
    ggml_thread_group_release(c);
    ggml_thread_group_release(b);
}

} // namespace
