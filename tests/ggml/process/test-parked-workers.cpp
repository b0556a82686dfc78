// Parked workers and the life of the process: it ends with workers parked
// (spinning or asleep), a forked child starts without the parent's workers,
// and a call short of threads (a worker that cannot be created) computes on
// the ones there are.
#include "cpu/thread-group.h"
#include "support/support.h"

#include <atomic>
#include <chrono>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

void add_one(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void*) {
    for (int64_t i = ith; i < dst->ne[0]; i += nth) ((float*)dst->data)[i] = ((const float*)a->data)[i] + 1.0f;
}

// A chain of 16 nodes of one task per thread: every element ends at 16.
bool compute_chain(int n_threads) {
    hostlm_test::Context ctx(1 << 20);
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 100);
    ggml_set_f32(t, 0.0f);
    for (int k = 0; k < 16; ++k) t = ggml_map_custom1(ctx, t, add_one, GGML_N_TASKS_MAX, nullptr);
    if (hostlm_test::compute_graph(t, n_threads) != GGML_EXIT_SUCCESS) return false;
    for (int i = 0; i < 100; ++i) {
        if (ggml_get_f32_1d(t, i) != 16.0f) return false;
    }
    return true;
}

TEST(ParkedWorkersDeathTest, TheProcessExitsWithWorkersParked) {
    struct Case {
        const char* what;
        int pause_ms; // between the computation and exit
    };
    const Case cases[] = {
        {"workers still spinning", 0},
        {"workers asleep", 50},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                if (!compute_chain(8)) _exit(3);
                std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
                exit(0);
            },
            testing::ExitedWithCode(0), "")
            << c.what;
    }
}

// Runs a function on all of a group of n threads: every worker has started.
int run_on_every_thread(int n) {
    int rc = 0;
    ggml_thread_group* g = ggml_thread_group_acquire(n, &rc);
    std::atomic<int> calls{0};
    if (g != nullptr) {
        ggml_thread_group_run(
            g, n, [](void* arg, int) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); }, &calls,
            GGML_RUN_EVERY_THREAD);
        ggml_thread_group_release(g);
    }
    return calls.load();
}

TEST(ParkedWorkers, AForkedChildStartsWithoutTheParentsWorkers) {
    ASSERT_TRUE(compute_chain(8)); // the parent has workers parked now
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(30); // a child waiting for workers it does not have fails, not hangs
        // a run that waits for every thread needs workers that exist
        _exit(run_on_every_thread(8) == 8 && compute_chain(8) && compute_chain(15) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(compute_chain(8)) << "the parent keeps its own";
}

// Threads of this process.
int thread_count() {
    int n = 0;
    if (FILE* f = fopen("/proc/self/status", "r")) {
        char line[256];
        while (fgets(line, sizeof line, f)) {
            if (sscanf(line, "Threads: %d", &n) == 1) break;
        }
        fclose(f);
    }
    return n;
}

// The threads a fresh process has after computing a + b over n floats on
// 15 threads, and whether the sum came out right.
int threads_after_adding(int64_t n) {
    hostlm_test::Context ctx((size_t)n * 12 + (1 << 20));
    ggml_tensor* a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
    ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
    ggml_set_f32(a, 1.5f);
    ggml_set_f32(b, 2.0f);
    ggml_tensor* c = ggml_add(ctx, a, b);
    if (hostlm_test::compute_graph(c, 15) != GGML_EXIT_SUCCESS) return -1;
    if (ggml_get_f32_1d(c, 0) != 3.5f || ggml_get_f32_1d(c, (int)n - 1) != 3.5f) return -1;
    return thread_count();
}

TEST(ParkedWorkersDeathTest, ASmallGraphStartsNoWorkers) {
    struct Case {
        const char* what;
        int64_t n;
        int want_threads;
    };
    const Case cases[] = {
        {"a few kilobytes: the caller alone is faster", 1000, 1},
        {"megabytes: every thread asked for", 1 << 22, 15},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(_exit(threads_after_adding(c.n) == c.want_threads ? 0 : 1), testing::ExitedWithCode(0), "")
            << c.what;
    }
}

#if !defined(__SANITIZE_ADDRESS__)
// Caps the address space just above what the process holds, so that no
// further worker's stack fits.
void leave_no_room_for_threads() {
    long pages = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld", &pages) != 1) pages = 0;
        fclose(f);
    }
    const rlim_t limit = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + (2 << 20);
    struct rlimit rl;
    rl.rlim_cur = rl.rlim_max = limit;
    setrlimit(RLIMIT_AS, &rl);
}

// Task ith of nth writes ith + 1 into element ith: each element tells
// whether its task ran, and ran once.
void mark_task(ggml_tensor* dst, const ggml_tensor*, int ith, int nth, void* calls) {
    static_cast<std::atomic<int>*>(calls)->fetch_add(1);
    if (ith < dst->ne[0]) ((float*)dst->data)[ith] += (float)(ith + 1);
    (void)nth;
}
#endif

TEST(ParkedWorkersDeathTest, ACallShortOfThreadsComputesOnTheOnesThereAre) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit leaves";
#else
    struct Case {
        const char* what;
        int made_first; // threads of a computation before the cap (their workers stay parked)
        int n_threads;
        const char* warning;
    };
    const Case cases[] = {
        {"no worker at all", 1, 4, "computing on 1 of 4 threads"},
        {"two workers parked before", 3, 8, "computing on 3 of 8 threads"},
        // the tasks past the claimed ones go to thread task % 3
        {"more tasks than can be claimed", 3, 600, "computing on 3 of 600 threads"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hostlm_test::expect_in_child([&]() -> std::string {
            alarm(20); // a task no thread runs would leave the call waiting
            if (!compute_chain(c.made_first)) return "the first computation went wrong";
            hostlm_test::Context ctx(1 << 20);
            std::atomic<int> calls{0};
            ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.n_threads);
            t = ggml_map_custom1(ctx, t, mark_task, GGML_N_TASKS_MAX, &calls);
            auto graph = hostlm_test::new_graph();
            ggml_build_forward_expand(graph.get(), t);
            ggml_cplan plan = ggml_graph_plan(graph.get(), c.n_threads);
            ggml_set_f32(t, 0.0f);
            std::vector<int> results;
            leave_no_room_for_threads();
            const std::string err = hostlm_test::stderr_of([&] {
                for (int r = 0; r < 3; ++r) results.push_back(ggml_graph_compute(graph.get(), &plan));
            });
            for (int r : results) {
                if (r != GGML_EXIT_SUCCESS) return "a computation failed";
            }
            if (calls.load() != 3 * c.n_threads) return std::to_string(calls.load()) + " task calls";
            for (int i = 0; i < c.n_threads; ++i) {
                if (ggml_get_f32_1d(t, i) != 3.0f * (float)(i + 1)) return "task " + std::to_string(i) + " went wrong";
            }
            const std::string line =
                std::string("^ggml_graph_compute: warning: cannot create a thread \\(.+\\): ") + c.warning + "$";
            if (hostlm_test::count_lines_matching(err, line) != 1 || hostlm_test::count_lines_matching(err, ".") != 1) {
                return "not one warning line: " + err;
            }
            return "";
        });
    }
#endif
}

} // namespace
