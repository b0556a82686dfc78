// The v1 graph executor, in an executable of its own: it counts (and can
// refuse) the threads the library creates, through the linker's wrapping of
// pthread_create. Thread counts, the task and work tables, the work buffer's
// life, and results that do not depend on the thread count.
#include "otherarch/ggml_v1/kernel-fixture.h"

#include <atomic>
#include <errno.h>
#include <pthread.h>
#include <time.h>

using namespace v1_test;

namespace {

std::atomic<int> g_created{0};
std::atomic<bool> g_refuse{false};

} // namespace

extern "C" int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg);

extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
    if (g_refuse.load()) return EAGAIN;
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
// several tasks, some single: its result must not depend on the thread count.
ggml_v1_tensor* mixed_graph(ggml_v1_context* ctx, uint32_t seed) {
    hostlm_test::Rng rng(seed);
    ggml_v1_tensor* x = random_f32(ctx, rng, {16, 11});
    ggml_v1_tensor* y = random_f32(ctx, rng, {16, 11});
    ggml_v1_tensor* t = ggml_v1_add(ctx, x, y);
    t = ggml_v1_norm(ctx, ggml_v1_mul(ctx, t, y));
    t = ggml_v1_gelu(ctx, ggml_v1_sub(ctx, t, x));
    t = ggml_v1_scale(ctx, t, ggml_v1_new_f32(ctx, 0.75f));
    t = ggml_v1_soft_max(ctx, ggml_v1_diag_mask_inf(ctx, t, 3));
    t = ggml_v1_add(ctx, t, ggml_v1_repeat(ctx, random_f32(ctx, rng, {16, 1}), t));
    ggml_v1_tensor* ff = feed_forward(ctx, 16, 24, 11, seed);
    t = ggml_v1_add(ctx, t, ggml_v1_abs(ctx, ff));
    return ggml_v1_mean(ctx, ggml_v1_sqr(ctx, t));
}

std::vector<float> compute_mixed(int n_threads) {
    Context ctx(kPoolSize);
    ggml_v1_tensor* out = mixed_graph(ctx, 21);
    auto g = graph_of(out, n_threads);
    ggml_v1_graph_compute(ctx, g.get());
    return values(out);
}

TEST(V1Executor, ResultsDoNotDependOnTheThreadCount) {
    const std::vector<float> one = compute_mixed(1);
    for (float v : one) ASSERT_TRUE(std::isfinite(v));
    for (int n : {2, 3, 4, 8, 13}) EXPECT_EQ(compute_mixed(n), one) << n << " threads";
}

TEST(V1Executor, NoThreadCountMeansEight) {
    Context ctx(kPoolSize);
    ggml_v1_tensor* ff = feed_forward(ctx, 8, 4, 6, 1);
    auto g = graph_of(ff, 0);
    const int created = g_created.load();
    ggml_v1_graph_compute(ctx, g.get());
    EXPECT_EQ(g->n_threads, 8) << "written back";
    EXPECT_EQ(g_created.load() - created, 7) << "the calling thread and seven workers";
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

TEST(V1Executor, SingleTaskNodesLeaveTheWorkersWaitingUntilTheJoin) {
    Context ctx(kPoolSize);
    ggml_v1_tensor* a = f32_of(ctx, {3}, {1, 2, 3});
    ggml_v1_tensor* b = f32_of(ctx, {3}, {4, 5, 6});
    ggml_v1_tensor* out = ggml_v1_mul(ctx, ggml_v1_sub(ctx, b, a), ggml_v1_mul(ctx, a, b));
    auto g = graph_of(out, 4);
    const int created = g_created.load();
    ggml_v1_graph_compute(ctx, g.get());
    EXPECT_EQ(g_created.load() - created, 3);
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

// One worker driven by hand through the handshakes, from the side of the
// calling thread of a two-thread computation.
class WorkerRig {
public:
    // The worker's node when released is a negation of (1, 2, 3) into
    // zeros, so that a pass it runs shows in the node's data.
    WorkerRig() : ctx_(kPoolSize) {
        node_ = ggml_v1_neg(ctx_, f32_of(ctx_, {3}, {1, 2, 3}));
        memset(node_->data, 0, ggml_v1_nbytes(node_));
        shared_.spin = 0;
        shared_.n_threads = 2;
        shared_.has_work.store(true);
        state_.params = {GGML_V1_TASK_COMPUTE, 1, 2, 0, nullptr};
        state_.node = nullptr;
        state_.shared = &shared_;
        EXPECT_EQ(pthread_create(&state_.thrd, nullptr, ggml_v1_graph_compute_thread, &state_), 0);
    }

    // The first half of a handshake: both threads have arrived.
    void arrive() {
        if (shared_.n_ready.fetch_add(1) == shared_.n_threads - 1) shared_.has_work.store(false);
        while (shared_.has_work.load()) {
        }
    }
    // Hands the worker its node (nullptr: none) for thread ith of nth, and
    // releases it.
    void publish(bool with_node, int ith, int nth) {
        arrive();
        state_.node = with_node ? node_ : nullptr;
        state_.params.ith = ith;
        state_.params.nth = nth;
        shared_.n_ready.fetch_sub(1);
        while (shared_.n_ready.load() > 0) {
        }
        shared_.has_work.store(true);
    }
    // Returns once the worker is back at the barrier after its pass.
    void wait_for_worker() {
        arrive();
        shared_.n_ready.fetch_sub(1);
        while (shared_.n_ready.load() != 0) {
        }
    }
    // Returns once the worker has passed the barrier and waits for work.
    void wait_until_released_spin() {
        arrive();
        while (shared_.n_ready.load() != 1) {
        }
    }

    // Sets stop; with_work also hands over the node and publishes it.
    void stop(bool with_work) {
        if (with_work) {
            state_.node = node_;
            state_.params.ith = 1;
            state_.params.nth = 2;
        }
        shared_.stop.store(true);
        if (with_work) shared_.has_work.store(true);
    }

    // The worker's return, within a bound that only a hang reaches.
    bool ended() {
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 60;
        return pthread_timedjoin_np(state_.thrd, nullptr, &deadline) == 0;
    }

    std::vector<float> result() const { return values(node_); }
    const ggml_v1_tensor* pending_node() const { return state_.node; }

private:
    Context ctx_;
    ggml_v1_tensor* node_ = nullptr;
    ggml_v1_compute_state_shared shared_;
    ggml_v1_compute_state state_{};
};

TEST(V1ExecutorWorker, LeavesWhenReleasedWithoutANode) {
    WorkerRig rig;
    rig.publish(false, 1, 2);
    ASSERT_TRUE(rig.ended());
}

TEST(V1ExecutorWorker, RunsItsPassAndComesBackToTheBarrier) {
    WorkerRig rig;
    rig.publish(true, 1, 2);
    rig.wait_for_worker();
    EXPECT_EQ(rig.result(), (std::vector<float>{-1, -2, -3}));
    EXPECT_EQ(rig.pending_node(), nullptr) << "the node is cleared after the pass";
    rig.stop(true);
    ASSERT_TRUE(rig.ended());
}

TEST(V1ExecutorWorker, AnIndexNotBelowTheTaskCountSkipsThePassButMeetsBothBarriers) {
    WorkerRig rig;
    rig.publish(true, 1, 1);
    rig.wait_for_worker();
    EXPECT_EQ(rig.result(), (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(rig.pending_node(), nullptr);
    rig.stop(true);
    ASSERT_TRUE(rig.ended());
}

TEST(V1ExecutorWorker, StopEndsItAtEitherSpin) {
    struct Case {
        const char* what;
        void (*drive)(WorkerRig&);
    };
    const Case cases[] = {
        // waiting for the barrier, with work still published
        {"at the barrier", [](WorkerRig& rig) { rig.stop(false); }},
        // released into the wait for work: stop wins without work
        {"waiting for work", [](WorkerRig& rig) {
             rig.wait_until_released_spin();
             rig.stop(false);
         }},
        // and with a node published at the same time, which is not run
        {"waiting for work, work published with the stop", [](WorkerRig& rig) {
             rig.wait_until_released_spin();
             rig.stop(true);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WorkerRig rig;
        c.drive(rig);
        ASSERT_TRUE(rig.ended());
        EXPECT_EQ(rig.result(), (std::vector<float>{0, 0, 0}));
    }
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
        {"a worker that cannot be started",
         [](ggml_v1_context* ctx) {
             auto g = graph_of(ggml_v1_neg(ctx, f32(ctx, {4})), 2);
             g_refuse.store(true);
             ggml_v1_graph_compute(ctx, g.get());
         },
         "rc == 0"},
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
