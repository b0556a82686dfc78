// The v1 graph executor, in an executable of its own: it counts (and can
// refuse) the threads the library creates, through the linker's wrapping of
// pthread_create. Thread counts, the threads a graph is worth, the task and
// work tables, the work buffer's life, a machine short of threads, and
// results that do not depend on the thread count or on the threads there are.
#include "otherarch/ggml_v1/kernel-fixture.h"

#include <atomic>
#include <cstring>
#include <errno.h>
#include <pthread.h>
#include <thread>

using namespace v1_test;

namespace {

std::atomic<int> g_created{0};
std::atomic<int> g_refuse_after{-1}; // >= 0: creations past this count of threads made fail

} // namespace

extern "C" int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg);

extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
    const int limit = g_refuse_after.load();
    if (limit >= 0 && g_created.load() >= limit) return EAGAIN;
    g_created.fetch_add(1);
    return __real_pthread_create(thread, attr, fn, arg);
}

namespace {

// A fused feed-forward node over seeded values: it needs 8 * M bytes of
// work buffer per thread.
ggml_v1_tensor* feed_forward(ggml_v1_context* ctx, int D, int M, int rows, uint32_t seed) {
    hostlm_test::Rng rng(seed);
    auto halves = [&](std::initializer_list<int32_t> ne) {
        ggml_v1_tensor* t = tensor(ctx, GGML_V1_TYPE_F16, ne);
        for (int i = 0; i < ggml_v1_nelements(t); ++i) ((ggml_v1_fp16_t*)t->data)[i] = ggml_v1_fp32_to_fp16(rng.uniform(-1, 1));
        return t;
    };
    ggml_v1_tensor* a = halves({D, rows});
    ggml_v1_tensor* b0 = halves({D, M});
    ggml_v1_tensor* c0 = halves({M, D});
    return ggml_v1_flash_ff(ctx, a, b0, random_f32(ctx, rng, {M}, -1, 1), c0, random_f32(ctx, rng, {D}, -1, 1));
}

// A graph of every operation the library computes on its own, some with
// several tasks, some single, over rows x cols values: its result must not
// depend on the thread count. At 16 x 11 every node is too small to share;
// at 256 x 97 the additions, the soft-max and the rest go to the threads.
ggml_v1_tensor* mixed_graph(ggml_v1_context* ctx, uint32_t seed, int cols = 16, int rows = 11) {
    hostlm_test::Rng rng(seed);
    ggml_v1_tensor* x = random_f32(ctx, rng, {cols, rows});
    ggml_v1_tensor* y = random_f32(ctx, rng, {cols, rows});
    ggml_v1_tensor* t = ggml_v1_add(ctx, x, y);
    t = ggml_v1_norm(ctx, ggml_v1_mul(ctx, t, y));
    t = ggml_v1_gelu(ctx, ggml_v1_sub(ctx, t, x));
    t = ggml_v1_scale(ctx, t, ggml_v1_new_f32(ctx, 0.75f));
    t = ggml_v1_soft_max(ctx, ggml_v1_diag_mask_inf(ctx, t, 3));
    t = ggml_v1_add(ctx, t, ggml_v1_repeat(ctx, random_f32(ctx, rng, {cols, 1}), t));
    ggml_v1_tensor* ff = feed_forward(ctx, cols, 24, rows, seed);
    t = ggml_v1_add(ctx, t, ggml_v1_abs(ctx, ff));
    return ggml_v1_mean(ctx, ggml_v1_sqr(ctx, t));
}

std::vector<float> compute_mixed(int n_threads, int cols = 16, int rows = 11) {
    Context ctx(kPoolSize);
    ggml_v1_tensor* out = mixed_graph(ctx, 21, cols, rows);
    auto g = graph_of(out, n_threads);
    ggml_v1_graph_compute(ctx, g.get());
    return values(out);
}

TEST(V1Executor, ResultsDoNotDependOnTheThreadCount) {
    for (const auto& shape : {std::make_pair(16, 11), std::make_pair(256, 97)}) {
        SCOPED_TRACE(testing::Message() << shape.first << " x " << shape.second);
        const std::vector<float> one = compute_mixed(1, shape.first, shape.second);
        for (float v : one) ASSERT_TRUE(std::isfinite(v));
        for (int n : {2, 3, 4, 8, 13}) EXPECT_EQ(compute_mixed(n, shape.first, shape.second), one) << n << " threads";
    }
}

// The threads a fresh process (no parked workers) makes for one graph on 8
// threads: as many as its largest node keeps busy, about one per 64 KiB it
// touches, and none for a graph of nodes too small to share.
TEST(V1Executor, AGraphStartsTheThreadsItsLargestNodeIsWorth) {
    struct Case {
        const char* what;
        int n; // values of the two operands of an addition
        int made;
    };
    const Case cases[] = {
        {"16 values: the caller alone is faster", 16, 0},
        {"three tensors of 48 KiB: worth 3 threads", 12288, 2},
        {"3 x 4 MiB: every thread", 1 << 20, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hostlm_test::expect_in_child([&]() -> std::string {
            Context ctx(16 * c.n + kPoolSize);
            ggml_v1_tensor* a = f32(ctx, {c.n});
            ggml_v1_tensor* b = f32(ctx, {c.n});
            for (int i = 0; i < c.n; ++i) ((float*)a->data)[i] = (float)i, ((float*)b->data)[i] = 0.5f;
            ggml_v1_tensor* sum = ggml_v1_add(ctx, a, b);
            auto g = graph_of(sum, 8);
            const int created = g_created.load();
            ggml_v1_graph_compute(ctx, g.get());
            for (int i = 0; i < c.n; ++i) {
                if (((float*)sum->data)[i] != (float)i + 0.5f) return "a wrong sum at " + std::to_string(i);
            }
            const int made = g_created.load() - created;
            return made == c.made ? "" : std::to_string(made) + " threads made";
        });
    }
}

TEST(V1Executor, NoThreadCountMeansEight) {
    Context ctx(kPoolSize);
    ggml_v1_tensor* ff = feed_forward(ctx, 8, 4, 6, 1);
    auto g = graph_of(ff, 0);
    ggml_v1_graph_compute(ctx, g.get());
    EXPECT_EQ(g->n_threads, 8) << "written back";
    EXPECT_EQ(ff->n_tasks, 8);
    ASSERT_NE(g->work, nullptr);
    EXPECT_EQ(g->work_size, 8u * 4 * 8 + 64 * 7) << "the need and a cache line between two threads";

    std::vector<float> want = values(ff);
    memset(ff->data, 0, ggml_v1_nbytes(ff));
    g->n_threads = -3;
    ggml_v1_graph_compute(ctx, g.get());
    EXPECT_EQ(g->n_threads, 8);
    EXPECT_EQ(values(ff), want);
}

TEST(V1Executor, OneThreadStartsNone) {
    Context ctx(kPoolSize);
    ggml_v1_tensor* ff = feed_forward(ctx, 8, 4, 6, 1);
    auto g = graph_of(ff, 1);
    const int created = g_created.load();
    ggml_v1_graph_compute(ctx, g.get());
    EXPECT_EQ(g_created.load(), created);
    EXPECT_EQ(ff->n_tasks, 1);
    EXPECT_EQ(g->work_size, 8u * 4) << "no cache line for a thread that is not there";
}

TEST(V1Executor, SingleTaskNodesStartNoWorker) {
    Context ctx(kPoolSize);
    ggml_v1_tensor* a = f32_of(ctx, {3}, {1, 2, 3});
    ggml_v1_tensor* b = f32_of(ctx, {3}, {4, 5, 6});
    ggml_v1_tensor* out = ggml_v1_mul(ctx, ggml_v1_sub(ctx, b, a), ggml_v1_mul(ctx, a, b));
    auto g = graph_of(out, 4);
    const int created = g_created.load();
    ggml_v1_graph_compute(ctx, g.get());
    EXPECT_EQ(g_created.load(), created);
    for (int i = 0; i < g->n_nodes; ++i) EXPECT_EQ(g->nodes[i]->n_tasks, 1);
    EXPECT_EQ(values(out), (std::vector<float>{12, 30, 54}));
    EXPECT_EQ(g->perf_runs, 1);
    EXPECT_EQ(out->perf_runs, 1);
}

TEST(V1Executor, NoNeedMakesNoWorkBuffer) {
    Context ctx(kPoolSize);
    ggml_v1_tensor* out = ggml_v1_soft_max(ctx, ggml_v1_gelu(ctx, ggml_v1_add(ctx, f32(ctx, {4, 4}), f32(ctx, {4, 4}))));
    auto g = graph_of(out, 4);
    const size_t used = ggml_v1_used_mem(ctx);
    ggml_v1_graph_compute(ctx, g.get());
    EXPECT_EQ(g->work, nullptr);
    EXPECT_EQ(g->work_size, 0u);
    EXPECT_EQ(ggml_v1_used_mem(ctx), used);
    EXPECT_EQ(out->n_tasks, 4);
}

TEST(V1Executor, TheWorkBufferIsKeptForLaterCalls) {
    Context ctx(kPoolSize);
    ggml_v1_tensor* ff = feed_forward(ctx, 8, 16, 3, 2);
    auto g = graph_of(ff, 2);
    ggml_v1_graph_compute(ctx, g.get());
    ggml_v1_tensor* work = g->work;
    ASSERT_NE(work, nullptr);
    EXPECT_EQ(work->type, GGML_V1_TYPE_I8);
    EXPECT_EQ(g->work_size, 8u * 16 * 2 + 64);
    EXPECT_EQ((size_t)ggml_v1_nelements(work), g->work_size);

    // fewer threads need less: the same buffer serves
    const size_t used = ggml_v1_used_mem(ctx);
    g->n_threads = 1;
    ggml_v1_graph_compute(ctx, g.get());
    EXPECT_EQ(g->work, work);
    EXPECT_EQ(ggml_v1_used_mem(ctx), used);
    EXPECT_EQ(g->perf_runs, 2);
}

TEST(V1Executor, AQuantizedProductsNeedIsItsConvertedActivations) {
    // the planner alone: the product's kernel is not needed to size its buffer
    Context ctx(kPoolSize);
    ggml_v1_tensor* w = shape_only(ctx, GGML_V1_TYPE_Q4_0, {4096, 64});
    ggml_v1_tensor* x = shape_only(ctx, GGML_V1_TYPE_F32, {4096, 7});
    ggml_v1_tensor* y = ggml_v1_mul_mat(ctx, w, x);
    auto g = graph_of(y, 4);
    ggml_v1_graph_prepare(ctx, g.get());
    EXPECT_EQ(y->n_tasks, 4);
    // 4096 x 7 activations in 20-byte blocks of 32, and 3 cache lines
    EXPECT_EQ(g->work_size, 17920u + 192);
    ASSERT_NE(g->work, nullptr);
    EXPECT_EQ(g->work->type, GGML_V1_TYPE_I8);
    EXPECT_EQ(ggml_v1_nelements(g->work), 17920 + 192);

    struct Case {
        const char* what;
        ggml_v1_type w;
        bool transposed;
        size_t need; // at 4 threads
    };
    const Case cases[] = {
        {"F16 weights: the activations as halves", GGML_V1_TYPE_F16, false, 2u * 4096 * 7},
        {"Q4_1 weights: 24-byte blocks", GGML_V1_TYPE_Q4_1, false, 4096u * 7 * 24 / 32},
        {"F32 weights need nothing", GGML_V1_TYPE_F32, false, 0},
        // a transposed weight keeps one partial result per thread
        {"transposed F32 weights", GGML_V1_TYPE_F32, true, 64u * 7 * 4 * 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_v1_tensor* wc = c.transposed ? ggml_v1_transpose(ctx, shape_only(ctx, c.w, {64, 4096}))
                                          : shape_only(ctx, c.w, {4096, 64});
        auto gc = graph_of(ggml_v1_mul_mat(ctx, wc, x), 4);
        ggml_v1_graph_prepare(ctx, gc.get());
        EXPECT_EQ(gc->work_size, c.need == 0 ? 0 : c.need + 192);
    }
}

// The workers outlive a call: a later call takes the parked ones and makes
// only those it lacks, whether it asks for more or fewer, and the results
// stay those of one thread. Counted from a fresh process.
TEST(V1Executor, LaterCallsTakeTheParkedWorkers) {
    const std::vector<float> one = compute_mixed(1, 256, 97);
    hostlm_test::expect_in_child([&]() -> std::string {
        struct Step {
            int n_threads;
            int made; // threads created by this call
        };
        const Step steps[] = {
            {4, 3}, // a first call makes its workers
            {4, 0}, // the same count again makes none
            {2, 0}, // fewer: a share of the parked ones
            {7, 3}, // more: only the ones missing
            {3, 0}, // and fewer again after growing
        };
        for (const Step& s : steps) {
            const std::string at = std::to_string(s.n_threads) + " threads: ";
            const int created = g_created.load();
            if (compute_mixed(s.n_threads, 256, 97) != one) return at + "results differ from one thread's";
            const int made = g_created.load() - created;
            if (made != s.made) return at + std::to_string(made) + " threads made";
        }
        return "";
    });
}

// A machine short of threads: the call goes on with the workers there are,
// the tasks of those missing taken by the others, with one warning line
// however many calls fall short. From a fresh process, whose flag has not
// been raised by an earlier shortage.
TEST(V1Executor, ACallShortOfThreadsComputesOnTheOnesThereAre) {
    const std::vector<float> one = compute_mixed(1, 256, 97);
    struct Case {
        const char* what;
        int made_first; // threads the process may make before creations fail
        const char* warning;
    };
    const Case cases[] = {
        {"no thread at all", 0, "computing on 1 of 8 threads"},
        {"two workers", 2, "computing on 3 of 8 threads"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hostlm_test::expect_in_child([&]() -> std::string {
            g_refuse_after.store(g_created.load() + c.made_first);
            std::vector<float> got[3];
            const std::string err = hostlm_test::stderr_of([&] {
                for (std::vector<float>& v : got) v = compute_mixed(8, 256, 97);
            });
            for (const std::vector<float>& v : got) {
                if (v != one) return "results differ from one thread's";
            }
            const std::string line = "^ggml_v1_graph_compute: warning: cannot create a thread \\(" +
                                     hostlm_test::regex_escape(strerror(EAGAIN)) + "\\): " + c.warning + "$";
            if (hostlm_test::count_lines_matching(err, line) != 1 || hostlm_test::count_lines_matching(err, ".") != 1) {
                return "not one warning line: " + err;
            }
            return "";
        });
    }
}

// Two threads computing different graphs at once each drive workers of their
// own: neither sees the other's passes.
TEST(V1Executor, TwoCallersComputeDifferentGraphsAtOnce) {
    const uint32_t seeds[2] = {31, 32};
    std::vector<float> want[2];
    for (int k = 0; k < 2; ++k) {
        Context ctx(kPoolSize);
        ggml_v1_tensor* out = mixed_graph(ctx, seeds[k]);
        auto g = graph_of(out, 1);
        ggml_v1_graph_compute(ctx, g.get());
        want[k] = values(out);
    }
    ASSERT_NE(want[0], want[1]);

    std::vector<float> got[2];
    std::thread callers[2];
    for (int k = 0; k < 2; ++k) {
        callers[k] = std::thread([&, k] {
            Context ctx(kPoolSize);
            ggml_v1_tensor* out = mixed_graph(ctx, seeds[k]);
            auto g = graph_of(out, 3 + k);
            for (int run = 0; run < 20; ++run) {
                memset(out->data, 0, ggml_v1_nbytes(out));
                ggml_v1_graph_compute(ctx, g.get());
                if (values(out) != want[k]) return;
            }
            got[k] = values(out);
        });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(got[0], want[0]);
    EXPECT_EQ(got[1], want[1]);
}

TEST(V1ExecutorDeathTest, Failures) {
    const DeathCase cases[] = {
        {"a kept buffer too small for more threads",
         [](ggml_v1_context* ctx) {
             auto g = graph_of(feed_forward(ctx, 8, 16, 3, 2), 2);
             ggml_v1_graph_compute(ctx, g.get());
             g->n_threads = 4;
             ggml_v1_graph_compute(ctx, g.get());
         },
         "false"},
        {"an operation without a thread count",
         [](ggml_v1_context* ctx) {
             ggml_v1_tensor* node = ggml_v1_neg(ctx, f32(ctx, {4}));
             auto g = graph_of(node, 2);
             node->op = GGML_V1_OP_COUNT;
             ggml_v1_graph_compute(ctx, g.get());
         },
         "false"},
        {"a product of F32 weights with F16 activations",
         [](ggml_v1_context* ctx) {
             auto g = graph_of(ggml_v1_mul_mat(ctx, f32(ctx, {4, 2}), tensor(ctx, GGML_V1_TYPE_F16, {4, 3})), 2);
             ggml_v1_graph_compute(ctx, g.get());
         },
         "false"},
        {"a convolution of a 4-D kernel",
         [](ggml_v1_context* ctx) {
             ggml_v1_tensor* node = ggml_v1_conv_1d_1s(ctx, f32(ctx, {3, 2, 4}), f32(ctx, {8, 2}));
             node->src0 = f32(ctx, {3, 2, 4, 2});
             auto g = graph_of(node, 2);
             ggml_v1_graph_compute(ctx, g.get());
         },
         "node->src0->ne[3] == 1"},
    };
    run_death_cases(cases);
}

TEST(V1ExecutorDeathTest, AWorkBufferThatCannotBeMadeEndsTheProcess) {
    // the mended fault: kernels would otherwise run without their buffer
    EXPECT_DEATH(
        {
            Context ctx(48 * 1024); // holds the weights, not the 32 KiB of work buffer
            ggml_v1_tensor* ff = feed_forward(ctx, 8, 1024, 1, 3);
            auto g = graph_of(ff, 4);
            ggml_v1_graph_compute(ctx, g.get());
        },
        "ggml_v1_graph_compute: cannot create the work buffer of 32960 bytes: the context is full");

    // a size past the 32-bit element count would wrap into a small buffer
    EXPECT_DEATH(
        {
            Context ctx(kPoolSize);
            const int M = 1 << 26;
            ggml_v1_tensor* node =
                ggml_v1_flash_ff(ctx, shape_only(ctx, GGML_V1_TYPE_F16, {8}), shape_only(ctx, GGML_V1_TYPE_F16, {8, M}),
                                 shape_only(ctx, GGML_V1_TYPE_F32, {M}), shape_only(ctx, GGML_V1_TYPE_F16, {M, 8}),
                                 shape_only(ctx, GGML_V1_TYPE_F32, {8}));
            auto g = graph_of(node, 8);
            ggml_v1_graph_compute(ctx, g.get());
        },
        "ggml_v1_graph_compute: a work buffer of 4294967744 bytes is beyond what v1 supports \\(at most 2147483647\\)");
}

} // namespace
