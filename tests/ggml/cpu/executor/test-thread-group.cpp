// The executor core: events that wake sleeping waiters (at once for a thread
// that has been losing its core), thread groups that
// run every thread index once per run and keep their workers between runs,
// and runs that let late workers off without running them afterwards.
#include "cpu/thread-group.h"
#include "support/support.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <pthread.h>
#include <sched.h>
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
