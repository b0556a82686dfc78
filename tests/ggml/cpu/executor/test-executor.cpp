// The threaded executor: the pass protocol, task indices, the barrier between
// nodes, single-task nodes, aborts, the plan checks and the timing record;
// workers kept parked between calls, and callers computing at once.
#include "cpu/cpu-impl.h"
#include "ggml-impl.h"
#include "support/support.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <sys/syscall.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

using hostlm_test::assert_regex;
using hostlm_test::Context;

namespace {

// Builds small graphs whose nodes call back into this code, computes them with different thread
// counts, and checks what the callbacks saw or wrote. Some callbacks record task indices, thread
// ids or call counts; chain_step instead makes each node depend on the whole node before it, so a
// break in the order shows in the numbers. Many tests go through the compute_graph helper, while
// those that need an abort callback, altered task counts or their own work buffer edit a plan
// before computing it. The timing tests install a profile hook around a run and take it off again
// while its data is still alive.
struct Probe {
    std::mutex mutex;
    std::vector<std::tuple<int, int>> calls; // (ith, nth)
    std::set<std::thread::id> threads;
};

// Tasks of one node may call this at the same time, so one lock covers both containers. userdata
// must be a Probe that outlives the computation.
void record1(ggml_tensor*, const ggml_tensor*, int ith, int nth, void* userdata) {
    Probe* p = static_cast<Probe*>(userdata);
    std::lock_guard<std::mutex> lock(p->mutex);
    p->calls.emplace_back(ith, nth);
    p->threads.insert(std::this_thread::get_id());
}

// record1 ignores its tensors, so nulls will do here.
void record2(ggml_tensor*, const ggml_tensor*, const ggml_tensor*, int ith, int nth, void* userdata) {
    record1(nullptr, nullptr, ith, nth, userdata);
}

// This callback form takes no userdata, so the count has to be global, and the test resets it
// before computing.
std::atomic<int> g_f32_calls{0};
void count2_f32(ggml_tensor*, const ggml_tensor*, const ggml_tensor*) { ++g_f32_calls; }

TEST(Executor, EveryTaskGetsItsIndexOnce) {
    Context ctx(1 << 20);
    ggml_tensor* a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    Probe probe;
    // Four tasks on eight threads: the surplus threads must neither repeat an index nor see an nth
    // other than 4.
    ggml_tensor* c = ggml_map_custom2(ctx, a, a, record2, 4, &probe);
    ASSERT_EQ(hostlm_test::compute_graph(c, 8), GGML_EXIT_SUCCESS);
    // The calls arrive in whatever order the threads ran; once sorted, a lost or repeated index
    // makes the lists differ.
    std::sort(probe.calls.begin(), probe.calls.end());
    EXPECT_EQ(probe.calls, (std::vector<std::tuple<int, int>>{{0, 4}, {1, 4}, {2, 4}, {3, 4}}));

    g_f32_calls = 0;
    ggml_tensor* f = ggml_map_custom2_f32(ctx, a, a, count2_f32);
    ASSERT_EQ(hostlm_test::compute_graph(f, 8), GGML_EXIT_SUCCESS);
    EXPECT_EQ(g_f32_calls.load(), 1);
}

TEST(Executor, SingleTaskNodesRunBackToBackOnOneThread) {
    Context ctx(1 << 20);
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    Probe probe;
    // Each node takes the previous one as its source, which fixes the order of the twenty nodes.
    for (int i = 0; i < 20; ++i) t = ggml_map_custom1(ctx, t, record1, 1, &probe);
    auto graph = hostlm_test::new_graph();
    ggml_build_forward_expand(graph.get(), t);
    ASSERT_EQ(hostlm_test::compute_graph(graph.get(), 4), GGML_EXIT_SUCCESS);
    EXPECT_EQ(probe.calls.size(), 20u);
    // A single id means that no node moved to another thread, though four were available.
    EXPECT_EQ(probe.threads.size(), 1u);
    EXPECT_EQ(graph->perf_runs, 1);
    for (int i = 0; i < graph->n_nodes; ++i) EXPECT_EQ(graph->nodes[i]->perf_runs, 1);
}

// Each node reads the whole previous result: a missing barrier between nodes
// shows as a wrong sum somewhere in the chain.
void chain_step(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void*) {
    const int n = (int)a->ne[0];
    const float* x = (const float*)a->data;
    float* y = (float*)dst->data;
    // Every task sums the whole source, not just its own share, so it needs all tasks of the
    // previous node to be finished.
    float total = 0;
    for (int i = 0; i < n; ++i) total += x[i];
    // Tasks take every nth element, so each element is written once. For the source {0, 1, 2} the
    // total is 3 and y[0] = 1 + 0.003 = 1.003.
    for (int i = ith; i < n; i += nth) y[i] = x[(i + 1) % n] + total * 1e-3f;
}

TEST(Executor, NodesSeeEarlierNodesComplete) {
    Context ctx(1 << 22);
    // 257 is not a multiple of any thread count above 1 used below, so a split into that many
    // tasks leaves unequal shares.
    const int n = 257, steps = 40;
    ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
    for (int i = 0; i < n; ++i) ggml_set_f32_1d(x, i, (float)i);
    ggml_tensor* t = x;
    for (int k = 0; k < steps; ++k) t = ggml_map_custom1(ctx, t, chain_step, GGML_N_TASKS_MAX, nullptr);

    // The same float additions in the same order as in chain_step, which is why the results can be
    // compared for exact equality.
    std::vector<float> want(n);
    {
        std::vector<float> cur(n);
        for (int i = 0; i < n; ++i) cur[i] = (float)i;
        for (int k = 0; k < steps; ++k) {
            float total = 0;
            for (float v : cur) total += v;
            for (int i = 0; i < n; ++i) want[i] = cur[(i + 1) % n] + total * 1e-3f;
            cur = want;
        }
    }
    for (int threads : {1, 2, 3, 8, 15}) {
        // Repeating the run gives a rare interleaving of the threads more chances to show.
        for (int rep = 0; rep < 5; ++rep) {
            ASSERT_EQ(hostlm_test::compute_graph(t, threads), GGML_EXIT_SUCCESS);
            for (int i = 0; i < n; ++i) {
                ASSERT_EQ(ggml_get_f32_1d(t, i), want[i]) << "threads " << threads << " i " << i;
            }
        }
    }
}

// A chain of `steps` nodes over n elements, and the values it must end with.
struct Chain {
    std::vector<float> want;
    ggml_tensor* result;

    // Builds the nodes without computing them, then works out want serially. steps must be at
    // least 1, or want stays zero; the context must outlive the chain, as it holds the tensors.
    Chain(ggml_context* ctx, int n, int steps, float offset) : want(n) {
        ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
        for (int i = 0; i < n; ++i) ggml_set_f32_1d(x, i, (float)i + offset);
        result = x;
        for (int k = 0; k < steps; ++k) result = ggml_map_custom1(ctx, result, chain_step, GGML_N_TASKS_MAX, nullptr);
        std::vector<float> cur(n);
        for (int i = 0; i < n; ++i) cur[i] = (float)i + offset;
        for (int k = 0; k < steps; ++k) {
            float total = 0;
            for (float v : cur) total += v;
            for (int i = 0; i < n; ++i) want[i] = cur[(i + 1) % n] + total * 1e-3f;
            cur = want;
        }
    }
    // Compares exactly and computes nothing itself, so it is meaningful only after the graph has
    // run to its end.
    bool matches() const {
        for (size_t i = 0; i < want.size(); ++i) {
            if (ggml_get_f32_1d(result, (int)i) != want[i]) return false;
        }
        return true;
    }
};

// Kernel thread ids (not pthread handles, which glibc hands out again).
struct Tids {
    std::mutex mutex;
    std::set<long> seen;
};

void record_tid(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void* userdata) {
    Tids* t = static_cast<Tids*>(userdata);
    {
        // The lock ends with this scope, so the tasks still do their arithmetic in parallel.
        std::lock_guard<std::mutex> lock(t->mutex);
        t->seen.insert((long)syscall(SYS_gettid));
    }
    chain_step(dst, a, ith, nth, nullptr);
}

TEST(Executor, WorkersAreKeptForLaterCallsOfAsManyOrFewerThreads) {
    Context ctx(1 << 22);
    Tids tids;
    const int n = 193;
    ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
    for (int i = 0; i < n; ++i) ggml_set_f32_1d(x, i, (float)i);
    ggml_tensor* t = x;
    for (int k = 0; k < 20; ++k) t = ggml_map_custom1(ctx, t, record_tid, GGML_N_TASKS_MAX, &tids);
    // A run on one thread gives the reference values. The ids it records stay in tids, which is
    // never cleared, so a new worker in any later step adds to the count.
    ASSERT_EQ(hostlm_test::compute_graph(t, 1), GGML_EXIT_SUCCESS);
    std::vector<float> want(n);
    for (int i = 0; i < n; ++i) want[i] = ggml_get_f32_1d(t, i);

    struct Step {
        int threads;
        size_t most_tids; // the caller and the workers of the largest call so far
    };
    // growing and shrinking: workers are created only when a call asks for
    // more than any before it
    const Step steps[] = {{8, 8}, {3, 8}, {8, 8}, {2, 8}, {5, 8}, {15, 15}, {4, 15}, {15, 15}, {1, 15}, {9, 15}};
    for (const Step& step : steps) {
        // Overwrites the last result, so that a run that computed nothing cannot pass on old
        // values.
        for (int i = 0; i < n; ++i) ggml_set_f32_1d(t, i, -1.0f);
        ASSERT_EQ(hostlm_test::compute_graph(t, step.threads), GGML_EXIT_SUCCESS);
        for (int i = 0; i < n; ++i) ASSERT_EQ(ggml_get_f32_1d(t, i), want[i]) << step.threads << " threads, i " << i;
        // An upper bound, because a worker that gets no task leaves no id. After 8 threads, a call
        // with 3 must reuse threads already seen; fresh ones could take the set past 8.
        EXPECT_LE(tids.seen.size(), step.most_tids) << "after a call with " << step.threads << " threads";
    }
}

TEST(Executor, CallersOnDifferentThreadsComputeAtOnce) {
    Context ctx(1 << 24);
    // Both chains are built before the threads start, because building allocates from the shared
    // context. Their lengths, steps and offsets differ, so mixed-up results would not match.
    Chain a(ctx, 211, 30, 0.0f), b(ctx, 97, 45, 1000.0f);
    std::atomic<int> ready{0};
    std::atomic<bool> wrong{false};
    auto caller = [&](Chain& chain, std::vector<int> counts) {
        auto graph = hostlm_test::new_graph();
        ggml_build_forward_expand(graph.get(), chain.result);
        ready.fetch_add(1);
        // Each caller spins until the other is ready too, so that their computations overlap.
        while (ready.load() < 2) {
        }
        for (int round = 0; round < 20; ++round) {
            for (int threads : counts) {
                if (hostlm_test::compute_graph(graph.get(), threads) != GGML_EXIT_SUCCESS || !chain.matches()) {
                    wrong = true;
                }
            }
        }
    };
    // std::thread copies its arguments, and std::ref is what lets the lambda's Chain& bind to the
    // test's own chain.
    std::thread first(caller, std::ref(a), std::vector<int>{4, 7, 2});
    std::thread second(caller, std::ref(b), std::vector<int>{6, 3, 15});
    first.join();
    second.join();
    EXPECT_FALSE(wrong.load()) << "a computation saw the other's threads or results";
}

struct AbortAfter {
    std::atomic<int> calls{0};
    // Has no default, so it must be set before the callback is installed.
    int limit;
};

// fetch_add returns the count before this call: with limit 2 the first two questions get false and
// the third and later ones true, and with limit 0 the first already gets true. The atomic counter
// holds whichever threads ask.
bool abort_after(void* data) {
    AbortAfter* a = static_cast<AbortAfter*>(data);
    return a->calls.fetch_add(1) >= a->limit;
}

// Ignores the source and writes 1, which differs from both the input's 0 and the sentinel -1, so
// an element tells whether its node ran.
void fill_ones(ggml_tensor* dst, const ggml_tensor*, int ith, int nth, void*) {
    float* y = (float*)dst->data;
    for (int64_t i = ith; i < dst->ne[0]; i += nth) y[i] = 1.0f;
}

TEST(Executor, AbortLeavesLaterNodesUntouched) {
    struct Case {
        const char* what;
        int n_tasks;
        int limit;
    };
    const Case cases[] = {
        {"multi-task nodes, abort asked at a cycle start", GGML_N_TASKS_MAX, 3},
        {"single-task nodes, abort asked between them", 1, 2},
        {"abort before anything", GGML_N_TASKS_MAX, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int threads : {1, 4, 9}) {
            Context ctx(1 << 22);
            std::vector<ggml_tensor*> nodes;
            ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 64);
            ggml_set_f32(t, 0.0f);
            for (int k = 0; k < 12; ++k) {
                t = ggml_map_custom1(ctx, t, fill_ones, c.n_tasks, nullptr);
                ggml_set_f32(t, -1.0f); // sentinel: not computed
                nodes.push_back(t);
            }
            auto graph = hostlm_test::new_graph();
            ggml_build_forward_expand(graph.get(), t);
            // The plan is made here rather than in compute_graph because the abort callback is set
            // on it.
            ggml_cplan plan = ggml_graph_plan(graph.get(), threads);
            AbortAfter state;
            state.limit = c.limit;
            plan.abort_callback = abort_after;
            plan.abort_callback_data = &state;
            EXPECT_EQ(ggml_graph_compute(graph.get(), &plan), GGML_EXIT_ABORTED) << threads;
            // the tail of the chain was never computed
            EXPECT_EQ(ggml_get_f32_1d(nodes.back(), 0), -1.0f) << threads;
            int computed = 0;
            // Adds 1 for each node whose first element was written. The exact number is left open;
            // it just has to stay below twelve.
            for (ggml_tensor* n : nodes) computed += ggml_get_f32_1d(n, 0) == 1.0f;
            EXPECT_LT(computed, (int)nodes.size());
        }
    }
}

TEST(Executor, AbortsLeaveTheParkedWorkersReady) {
    Context ctx(1 << 24);
    // One chain serves all rounds, so a successful round must overwrite whatever a preceding
    // aborted one left half done.
    Chain chain(ctx, 131, 25, 3.0f);
    auto graph = hostlm_test::new_graph();
    ggml_build_forward_expand(graph.get(), chain.result);
    struct Round {
        int threads;
        int abort_limit; // -1: no abort
    };
    // aborts of every kind, at fewer and more threads than are parked
    const Round rounds[] = {{8, -1}, {4, 0}, {15, -1}, {9, 5}, {2, -1}, {15, 1}, {3, 2}, {15, -1}, {6, 0}, {8, -1}};
    for (const Round& r : rounds) {
        ggml_cplan plan = ggml_graph_plan(graph.get(), r.threads);
        // A new state for each round starts the count at zero again.
        AbortAfter state;
        state.limit = r.abort_limit;
        // With -1 no callback is set, and the limit is never read.
        if (r.abort_limit >= 0) {
            plan.abort_callback = abort_after;
            plan.abort_callback_data = &state;
        }
        const int rc = ggml_graph_compute(graph.get(), &plan);
        if (r.abort_limit >= 0) {
            EXPECT_EQ(rc, GGML_EXIT_ABORTED) << r.threads << " threads";
        } else {
            EXPECT_EQ(rc, GGML_EXIT_SUCCESS) << r.threads << " threads";
            // A worker still busy with an aborted run, or one that missed the new run, could leave
            // wrong values here.
            EXPECT_TRUE(chain.matches()) << r.threads << " threads after an abort";
        }
    }
}

TEST(ExecutorDeathTest, PlanChecks) {
    Context ctx(1 << 20);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 32, 2);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 2);
    ggml_set_f32(w, 0.0f);
    ggml_set_f32(x, 0.0f);
    auto graph = hostlm_test::new_graph();
    // Multiplying F16 weights by F32 data needs scratch space for the conversion, so the plan asks
    // for a work buffer and the null work_data trips the first check.
    ggml_build_forward_expand(graph.get(), ggml_mul_mat(ctx, w, x));

    ggml_cplan plan = ggml_graph_plan(graph.get(), 2);
    ASSERT_GT(plan.work_size, 0u);
    // Death tests run the statement in a child process, so the plan and graph here survive. Each
    // later check first repairs the previous fault, leaving one thing wrong at a time.
    EXPECT_DEATH(ggml_graph_compute(graph.get(), &plan), assert_regex("cplan->work_data"));
    EXPECT_DEATH(ggml_graph_compute(graph.get(), nullptr), assert_regex("cplan"));
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    plan.n_threads = 0;
    EXPECT_DEATH(ggml_graph_compute(graph.get(), &plan), assert_regex("cplan->n_threads > 0"));
    plan.n_threads = 2;
    // n_threads is valid again by now, so the zero task count of the last node is what must stop
    // the run.
    plan.n_tasks[graph->n_nodes - 1] = 0;
    EXPECT_DEATH(ggml_graph_compute(graph.get(), &plan), assert_regex("cplan->n_tasks[i] > 0"));
}

TEST(Executor, ParameterNodesNeedNoTasks) {
    Context ctx(1 << 20);
    ggml_tensor* p = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    // Marking it as a parameter makes the graph list the tensor as a node although it has no
    // operation; otherwise it would be a leaf and n_nodes would be 0.
    ggml_set_param(ctx, p);
    auto graph = hostlm_test::new_graph();
    ggml_build_forward_expand(graph.get(), p);
    ASSERT_EQ(graph->n_nodes, 1);
    ggml_cplan plan = ggml_graph_plan(graph.get(), 3);
    plan.n_tasks[0] = 0; // a node without an operation is skipped
    EXPECT_EQ(ggml_graph_compute(graph.get(), &plan), GGML_EXIT_SUCCESS);
}

TEST(Executor, ComputeWithContextPlacesTheWorkBuffer) {
    Context ctx(1 << 20);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 2);
    ggml_set_f32(x, 2.0f);
    ggml_tensor* y = ggml_scale(ctx, x, ggml_new_f32(ctx, 3.0f));
    auto graph = hostlm_test::new_graph();
    ggml_build_forward_expand(graph.get(), y);
    // Taken after the graph is built, so the difference measures just what the compute call
    // allocates.
    const size_t before = ggml_used_mem(ctx);
    ggml_graph_compute_with_ctx(ctx, graph.get(), 2);
    EXPECT_EQ(ggml_used_mem(ctx), before + GGML_OBJECT_SIZE) << "an empty work buffer still costs its header";
    EXPECT_EQ(ggml_get_f32_1d(y, 0), 6.0f);

    // a full pool computes nothing
    alignas(16) static char small[4096];
    // This context lives in the caller's 4096-byte array, small enough to fill up quickly.
    Context tiny(sizeof(small), small);
    ggml_tensor* a = ggml_new_tensor_1d(tiny, GGML_TYPE_F32, 8);
    ggml_tensor* b = ggml_scale(tiny, a, ggml_new_f32(tiny, 2.0f));
    ggml_set_f32(a, 3.0f);
    ggml_set_f32(b, -1.0f);
    auto g2 = hostlm_test::new_graph();
    ggml_build_forward_expand(g2.get(), b);
    testing::internal::CaptureStdout();
    // Empty objects cost a header each, so the loop ends when not even a header fits, and then an
    // empty work buffer cannot be placed either.
    while (ggml_new_object(tiny, GGML_OBJECT_WORK_BUFFER, 0) != nullptr) {
    }
    ggml_graph_compute_with_ctx(tiny, g2.get(), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("not enough space in the context's memory pool"), std::string::npos);
    // b would be 3 * 2 = 6 had the graph run; the sentinel shows that it did not.
    EXPECT_EQ(ggml_get_f32_1d(b, 0), -1.0f);
}

// A single task that takes a few microseconds, so that its time shows.
void busy_task(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void* userdata) {
    // The clock counts nanoseconds, so each task lasts at least 20 us.
    const int64_t until = ggml_cpu_profile_now() + 20000;
    while (ggml_cpu_profile_now() < until) {
    }
    fill_ones(dst, a, ith, nth, userdata);
}

struct Timings {
    int runs = 0;
    int n_nodes = 0;
    ggml_cpu_node_time nodes[3];
    int64_t call_start = 0, spawned = 0, computed = 0, joined = 0;
};

// Copies the figures out, so the test can look at them after the run. At most three nodes fit,
// while n_nodes keeps the graph's real count for the test to check.
void keep_timings(const ggml_cgraph* graph, const ggml_cplan*, const ggml_cpu_profile* p, void* user) {
    Timings* t = static_cast<Timings*>(user);
    t->runs++;
    t->n_nodes = graph->n_nodes;
    for (int i = 0; i < graph->n_nodes && i < 3; ++i) t->nodes[i] = p->nodes[i];
    t->call_start = p->call_start;
    t->spawned = p->spawned;
    t->computed = p->computed;
    t->joined = p->joined;
}

TEST(Executor, ProfileTimesEveryNodeOfARun) {
    Context ctx(1 << 20);
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 64);
    ggml_set_f32(t, 0.0f);
    t = ggml_map_custom1(ctx, t, busy_task, GGML_N_TASKS_MAX, nullptr); // the group
    t = ggml_map_custom1(ctx, t, busy_task, 1, nullptr);                // serially
    t = ggml_map_custom1(ctx, t, fill_ones, GGML_N_TASKS_MAX, nullptr);
    auto graph = hostlm_test::new_graph();
    ggml_build_forward_expand(graph.get(), t);

    Timings timings;
    auto profile = std::make_unique<ggml_cpu_profile>();
    profile->graph_done = keep_timings;
    profile->user = &timings;
    // The profile stays installed until it is replaced, so it is taken off before profile and
    // timings go out of scope.
    ggml_cpu_set_profile(profile.get());
    ASSERT_EQ(hostlm_test::compute_graph(graph.get(), 4), GGML_EXIT_SUCCESS);
    ggml_cpu_set_profile(nullptr);
    ASSERT_EQ(hostlm_test::compute_graph(graph.get(), 4), GGML_EXIT_SUCCESS);

    EXPECT_EQ(timings.runs, 1) << "a run after the profile is taken off reports nothing";
    ASSERT_EQ(timings.n_nodes, 3);
    EXPECT_LE(timings.call_start, timings.spawned);
    EXPECT_LE(timings.spawned, timings.computed);
    EXPECT_LE(timings.computed, timings.joined);
    for (int i : {0, 2}) {
        const ggml_cpu_node_time& n = timings.nodes[i];
        SCOPED_TRACE(testing::Message() << "multi-task node " << i);
        EXPECT_GE(n.released, timings.call_start);
        EXPECT_GE(n.done, n.released);
        EXPECT_GE(n.start_sum, 0);
        // Both sums run over the four tasks. If a node is released at 100 and done at 150, each
        // task's delay and work fit into 50, so together they are at most 200.
        EXPECT_LE(n.start_sum + n.busy_sum, 4 * (n.done - n.released)) << "every task ends by the barrier";
    }
    EXPECT_GE(timings.nodes[0].busy_sum, 4 * 20000) << "four tasks of 20 us each";
    const ggml_cpu_node_time& serial = timings.nodes[1];
    EXPECT_EQ(serial.released, 0) << "a single-task node is not handed to the group";
    EXPECT_GE(serial.serial, 20000);
    // Node 2 depends on node 1, which depends on node 0, so it cannot be released before node 0 is
    // done and the serial task has taken its time.
    EXPECT_GE(timings.nodes[2].released, timings.nodes[0].done + serial.serial);
}

TEST(Executor, ANodeTooSmallToHandOverRunsOnTheThreadThatReachesIt) {
    // The pool is 32 MiB: the large add needs three tensors of 8 MiB, and the small ones take 8
    // KiB each.
    Context ctx(1 << 25);
    // a single token's residual add, a large add that every thread shares,
    // and the small add again after it
    auto add = [&](int64_t n, float x, float y) {
        ggml_tensor* a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
        ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
        ggml_set_f32(a, x);
        ggml_set_f32(b, y);
        return ggml_add(ctx, a, b);
    };
    ggml_tensor* small = add(2048, 1.0f, 2.0f);
    ggml_tensor* large = add(1 << 21, 0.5f, 0.25f);
    ggml_tensor* again = ggml_add(ctx, small, small);
    auto graph = hostlm_test::new_graph();
    // The order of these calls sets the node order: small is node 0, large node 1 and again node
    // 2. again needs just small, so its place after large comes from here.
    ggml_build_forward_expand(graph.get(), small);
    ggml_build_forward_expand(graph.get(), large);
    ggml_build_forward_expand(graph.get(), again);
    ggml_cplan plan = ggml_graph_plan(graph.get(), 8);
    ASSERT_EQ(graph->n_nodes, 3);
    // With more than one task planned for each node, running the small ones on a single thread is
    // the executor's choice and not the plan's.
    for (int i = 0; i < 3; ++i) ASSERT_GT(plan.n_tasks[i], 1) << "the plan splits node " << i;

    Timings timings;
    auto profile = std::make_unique<ggml_cpu_profile>();
    profile->graph_done = keep_timings;
    profile->user = &timings;
    // A plan computed directly gets its work buffer from the caller, and it has to live until the
    // run ends.
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    ggml_cpu_set_profile(profile.get());
    ASSERT_EQ(ggml_graph_compute(graph.get(), &plan), GGML_EXIT_SUCCESS);
    ggml_cpu_set_profile(nullptr);

    EXPECT_EQ(timings.nodes[0].released, 0) << "the small add is not handed to the group";
    EXPECT_NE(timings.nodes[1].released, 0) << "the large add is";
    EXPECT_EQ(timings.nodes[2].released, 0) << "nor is the small add after it";
    // every task ran, with its own index, on whichever thread
    for (int64_t i : {0, 1000, 2047}) {
        // The first, a middle and the last element, so the shares at both ends of the split are
        // covered.
        EXPECT_EQ(ggml_get_f32_1d(small, (int)i), 3.0f);
        EXPECT_EQ(ggml_get_f32_1d(again, (int)i), 6.0f);
    }
    // 0.5 + 0.25 is exact in binary, so the comparison can be exact.
    for (int64_t i : {(int64_t)0, (int64_t)777777, ((int64_t)1 << 21) - 1}) EXPECT_EQ(ggml_get_f32_1d(large, (int)i), 0.75f);
}

} // namespace
