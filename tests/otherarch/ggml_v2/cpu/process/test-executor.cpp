// The graph executor of tensor library v2, seen through the passes it hands
// to the dispatcher and the threads it creates: the walk, the shares of a
// node worth sharing and of one too small, the task counts and needs of its
// table, the work buffer kept in the graph, the counters, a machine short of
// threads, and what stops it.
#include "executor-probe.h"

#include <algorithm>
#include <cstring>
#include <errno.h>
#include <set>
#include <thread>

using namespace v2_test;

namespace {

// A graph of node, with a thread count, not yet computed.
std::unique_ptr<ggml_v2_cgraph> graph_of(ggml_v2_tensor* node, int n_threads) {
    std::unique_ptr<ggml_v2_cgraph> g = new_graph();
    ggml_v2_build_forward_expand(g.get(), node);
    g->n_threads = n_threads;
    return g;
}

std::vector<Pass> passes_of(const std::vector<Pass>& all, const ggml_v2_tensor* node,
                            ggml_v2_task_type type) {
    std::vector<Pass> out;
    for (const Pass& p : all) {
        if (p.node == node && p.type == type) out.push_back(p);
    }
    std::sort(out.begin(), out.end(), [](const Pass& a, const Pass& b) { return a.ith < b.ith; });
    return out;
}

// With one thread (or a count below one) no thread is made, and every pass
// of every node runs on the caller as thread 0 of 1, in pass order.
TEST(V2Executor, OneThreadRunsEverythingOnTheCaller) {
    for (int n_threads : {1, 0, -3}) {
        SCOPED_TRACE(n_threads);
        Context ctx(1 << 20);
        ggml_v2_tensor* a = values_f32(ctx, {4, 3}, std::vector<float>(12, 2.0f));
        ggml_v2_tensor* f = ggml_v2_sum(ctx, ggml_v2_gelu(ctx, ggml_v2_mul(ctx, a, a)));
        std::unique_ptr<ggml_v2_cgraph> g = graph_of(f, n_threads);
        ExecutorProbe probe;
        ggml_v2_graph_compute(ctx, g.get());
        EXPECT_EQ(probe.threads_created(), 0);
        const std::vector<Pass> passes = probe.passes();
        ASSERT_EQ(passes.size(), 3u * g->n_nodes);
        for (size_t i = 0; i < passes.size(); ++i) {
            EXPECT_EQ(passes[i].node, g->nodes[i / 3]);
            EXPECT_EQ(passes[i].type, (ggml_v2_task_type)(i % 3));
            EXPECT_EQ(passes[i].ith, 0);
            EXPECT_EQ(passes[i].nth, 1);
            EXPECT_EQ(passes[i].thread, std::this_thread::get_id());
        }
        for (int i = 0; i < g->n_nodes; ++i) EXPECT_EQ(g->nodes[i]->n_tasks, 1);
        const float gelu16 = ggml_v2_fp16_to_fp32(ggml_v2_table_gelu_f16[ggml_v2_fp32_to_fp16(4.0f)]);
        EXPECT_EQ(ggml_v2_get_f32_1d(f, 0), 12 * gelu16);
    }
}

// A multi-task node: INIT once on the caller, then each share of COMPUTE
// and FINALIZE once, with its own ith. A node worth sharing (a product of
// 64 x 512 weights) goes to the threads, each share to whichever claims it;
// the shares of a node too small to share (a product of 64 x 4, an addition
// of 24 values) run on the caller in turn, as does a single-task node.
TEST(V2Executor, SharesOfAMultiTaskNode) {
    Context ctx(4 << 20);
    hostlm_test::Rng rng(3);
    ggml_v2_tensor* x = random_f32(ctx, rng, {64, 4});
    ggml_v2_tensor* large = ggml_v2_mul_mat(ctx, random_f32(ctx, rng, {64, 512}), x);
    ggml_v2_tensor* small = ggml_v2_mul_mat(ctx, random_f32(ctx, rng, {64, 6}), x);
    ggml_v2_tensor* sub = ggml_v2_sub(ctx, small, small);
    ggml_v2_tensor* add = ggml_v2_add(ctx, sub, small);
    std::unique_ptr<ggml_v2_cgraph> g = graph_of(large, 4);
    ggml_v2_build_forward_expand(g.get(), add);
    ExecutorProbe probe;
    ggml_v2_graph_compute(ctx, g.get());
    const std::vector<Pass> all = probe.passes();
    const std::thread::id caller = std::this_thread::get_id();

    for (ggml_v2_tensor* node : {large, small, add}) {
        SCOPED_TRACE(node == large ? "large product" : node == small ? "small product" : "small addition");
        EXPECT_EQ(node->n_tasks, 4);
        const std::vector<Pass> init = passes_of(all, node, GGML_V2_TASK_INIT);
        ASSERT_EQ(init.size(), 1u);
        EXPECT_EQ(init[0].ith, 0);
        EXPECT_EQ(init[0].nth, 4);
        EXPECT_EQ(init[0].thread, caller);
        for (ggml_v2_task_type type : {GGML_V2_TASK_COMPUTE, GGML_V2_TASK_FINALIZE}) {
            const std::vector<Pass> shares = passes_of(all, node, type);
            ASSERT_EQ(shares.size(), 4u);
            for (int ith = 0; ith < 4; ++ith) {
                EXPECT_EQ(shares[ith].ith, ith) << "each share once";
                EXPECT_EQ(shares[ith].nth, 4);
                if (node != large) {
                    EXPECT_EQ(shares[ith].thread, caller) << "share " << ith;
                }
            }
        }
    }
    EXPECT_EQ(sub->n_tasks, 1);
    for (ggml_v2_task_type type : {GGML_V2_TASK_INIT, GGML_V2_TASK_COMPUTE, GGML_V2_TASK_FINALIZE}) {
        const std::vector<Pass> p = passes_of(all, sub, type);
        ASSERT_EQ(p.size(), 1u);
        EXPECT_EQ(p[0].nth, 1);
        EXPECT_EQ(p[0].thread, caller);
    }
    EXPECT_EQ(values(add), values(small));
}

TEST(V2Executor, CountersAndAnEmptyGraph) {
    Context ctx(1 << 20);
    std::unique_ptr<ggml_v2_cgraph> empty = new_graph();
    empty->n_threads = 3;
    ExecutorProbe probe;
    const size_t used = ggml_v2_used_mem(ctx);
    ggml_v2_graph_compute(ctx, empty.get());
    EXPECT_EQ(probe.threads_created(), 0) << "no node needs a worker";
    EXPECT_EQ(empty->perf_runs, 1);
    EXPECT_EQ(empty->work, nullptr);
    EXPECT_EQ(ggml_v2_used_mem(ctx), used);

    ggml_v2_tensor* a = values_f32(ctx, {4}, {1, 2, 3, 4});
    std::unique_ptr<ggml_v2_cgraph> g = graph_of(ggml_v2_neg(ctx, ggml_v2_sqr(ctx, a)), 2);
    ggml_v2_graph_compute(ctx, g.get());
    ggml_v2_graph_compute(ctx, g.get());
    EXPECT_EQ(g->perf_runs, 2);
    EXPECT_EQ(g->perf_cycles, 0) << "nothing is timed";
    EXPECT_EQ(g->perf_time_us, 0);
    for (int i = 0; i < g->n_nodes; ++i) {
        EXPECT_EQ(g->nodes[i]->perf_runs, 2);
        EXPECT_EQ(g->nodes[i]->perf_time_us, 0);
    }
}

// A graph of multi-task and single-task nodes over seeded values; its
// product of 32 x 4000 weights is worth every thread of the tests.
ggml_v2_tensor* mixed_graph(ggml_v2_context* ctx, uint32_t seed) {
    hostlm_test::Rng rng(seed);
    ggml_v2_tensor* x = random_f32(ctx, rng, {32, 7});
    ggml_v2_tensor* w = random_f32(ctx, rng, {32, 4000});
    ggml_v2_tensor* t = ggml_v2_mul_mat(ctx, w, ggml_v2_rms_norm(ctx, x));
    t = ggml_v2_soft_max(ctx, ggml_v2_diag_mask_inf(ctx, ggml_v2_silu(ctx, t), 2));
    return ggml_v2_sum(ctx, ggml_v2_mul(ctx, ggml_v2_gelu(ctx, t), t));
}

std::vector<float> compute_mixed(int n_threads, uint32_t seed) {
    Context ctx(4 << 20);
    ggml_v2_tensor* out = mixed_graph(ctx, seed);
    ggml_v2_graph_compute(ctx, graph_of(out, n_threads).get());
    return values(out);
}

// The workers outlive a call: a later call takes the parked ones and makes
// only those it lacks, whether it asks for more or fewer, and the results
// stay those of one thread. Counted from a fresh process.
TEST(V2Executor, LaterCallsTakeTheParkedWorkers) {
    const std::vector<float> one = compute_mixed(1, 5);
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
            ExecutorProbe probe;
            if (compute_mixed(s.n_threads, 5) != one) return at + "results differ from one thread's";
            if (probe.threads_created() != s.made) return at + std::to_string(probe.threads_created()) + " made";
        }
        return "";
    });
}

// A machine short of threads: the call goes on with the workers there are,
// the shares of those missing taken by the others, with one warning line
// however many calls fall short. From a fresh process, whose flag has not
// been raised by an earlier shortage.
TEST(V2Executor, ACallShortOfThreadsComputesOnTheOnesThereAre) {
    const std::vector<float> one = compute_mixed(1, 5);
    struct Case {
        const char* what;
        int refused_from; // the first creation that fails
        const char* warning;
    };
    const Case cases[] = {
        {"no thread at all", 1, "computing on 1 of 6 threads"},
        {"two workers", 3, "computing on 3 of 6 threads"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hostlm_test::expect_in_child([&]() -> std::string {
            ExecutorProbe probe;
            probe.refuse_threads_from(c.refused_from);
            std::vector<float> got[3];
            const std::string err = hostlm_test::stderr_of([&] {
                for (std::vector<float>& v : got) v = compute_mixed(6, 5);
            });
            for (const std::vector<float>& v : got) {
                if (v != one) return "results differ from one thread's";
            }
            const std::string line = "^ggml_v2_graph_compute: warning: cannot create a thread \\(" +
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
TEST(V2Executor, TwoCallersComputeDifferentGraphsAtOnce) {
    const uint32_t seeds[2] = {8, 9};
    const std::vector<float> want[2] = {compute_mixed(1, seeds[0]), compute_mixed(1, seeds[1])};
    ASSERT_NE(want[0], want[1]);
    bool same[2] = {false, false};
    std::thread callers[2];
    for (int k = 0; k < 2; ++k) {
        callers[k] = std::thread([&, k] {
            Context ctx(4 << 20);
            ggml_v2_tensor* out = mixed_graph(ctx, seeds[k]);
            std::unique_ptr<ggml_v2_cgraph> g = graph_of(out, 3 + k);
            same[k] = true;
            for (int run = 0; run < 20 && same[k]; ++run) {
                ggml_v2_graph_compute(ctx, g.get());
                same[k] = values(out) == want[k];
            }
        });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_TRUE(same[0]);
    EXPECT_TRUE(same[1]);
}

// One row of the task table: the node, the thread count, and what the
// executor gives it.
struct PlanCase {
    const char* what;
    int n_threads;
    ggml_v2_tensor* (*build)(ggml_v2_context* ctx);
    int n_tasks;
    size_t need; // bytes; the buffer is need + 64 per extra thread
};

ggml_v2_tensor* q4(ggml_v2_context* c, std::initializer_list<int64_t> ne) {
    return tensor(c, GGML_V2_TYPE_Q4_0, ne);
}

// The executor plans before any kernel runs, so the probe keeps the kernels
// out: some of these have none in this build.
TEST(V2Executor, TaskCountsAndNeeds) {
    const PlanCase cases[] = {
        {"none (a parameter is a node)", 4, [](ggml_v2_context* c) { return param(c, f32(c, {4})); }, 1, 0},
        {"dup of floats", 4, [](ggml_v2_context* c) { return ggml_v2_dup(c, f32(c, {8})); }, 4, 0},
        {"cpy into Q4_0: a float row per thread", 4,
         [](ggml_v2_context* c) { return ggml_v2_cpy(c, f32(c, {64, 2}), q4(c, {64, 2})); }, 4,
         4 * 64 * 4},
        {"add of Q4_0 rows", 3,
         [](ggml_v2_context* c) { return ggml_v2_add(c, q4(c, {32, 2}), f32(c, {32, 2})); }, 3,
         4 * 32 * 3},
        {"acc into Q4_0 sizes by src1's row", 2,
         [](ggml_v2_context* c) {
             ggml_v2_tensor* acc = ggml_v2_acc(c, f32(c, {64}), f32(c, {8}), 256, 256, 256, 0);
             acc->src0 = q4(c, {64});
             return acc;
         },
         2, 4 * 8 * 2},
        {"mul, on every thread", 5, [](ggml_v2_context* c) { ggml_v2_tensor* a = f32(c, {4}); return ggml_v2_mul(c, a, a); }, 5, 0},
        {"sub, on one", 5, [](ggml_v2_context* c) { ggml_v2_tensor* a = f32(c, {4}); return ggml_v2_sub(c, a, a); }, 1, 0},
        {"diag_mask_inf, on every thread", 6, [](ggml_v2_context* c) { return ggml_v2_diag_mask_inf(c, f32(c, {4, 4}), 0); }, 6, 0},
        {"diag_mask_zero, same kernel, on one", 6, [](ggml_v2_context* c) { return ggml_v2_diag_mask_zero(c, f32(c, {4, 4}), 0); }, 1, 0},
        {"soft_max", 3, [](ggml_v2_context* c) { return ggml_v2_soft_max(c, f32(c, {4, 4})); }, 3, 0},
        {"rope_back", 3, [](ggml_v2_context* c) { return ggml_v2_rope_back(c, f32(c, {4, 4}), 0, 4, 0); }, 3, 0},
        {"get_rows", 3, [](ggml_v2_context* c) { return ggml_v2_get_rows(c, f32(c, {4, 4}), values_i32(c, {0})); }, 1, 0},
        {"alibi", 3, [](ggml_v2_context* c) { return ggml_v2_alibi(c, f32(c, {4, 4}), 0, 4); }, 1, 0},
        {"mul_mat of floats needs nothing", 4,
         [](ggml_v2_context* c) { return ggml_v2_mul_mat(c, f32(c, {8, 3}), f32(c, {8, 5})); }, 4, 0},
        {"mul_mat of half weights: src1 in half", 4,
         [](ggml_v2_context* c) {
             return ggml_v2_mul_mat(c, tensor(c, GGML_V2_TYPE_F16, {8, 3}), f32(c, {8, 5}));
         },
         4, 2 * 8 * 5},
        {"conv of 3 taps, 2 in, 5 out over 10 samples", 1,
         [](ggml_v2_context* c) { return ggml_v2_conv_1d_1s(c, f32(c, {3, 2, 5}), f32(c, {10, 2})); },
         1, 4 * (3 * 32 * 5 + (2 + 10) * 32)},
        {"conv with half taps, stride 2", 2,
         [](ggml_v2_context* c) {
             return ggml_v2_conv_1d_2s(c, tensor(c, GGML_V2_TYPE_F16, {5, 40, 3}), f32(c, {9, 40}));
         },
         2, 2 * (5 * 64 * 3 + (4 + 9) * 64)},
        {"flash_attn: a score row of up4(M) per thread", 3,
         [](ggml_v2_context* c) {
             return ggml_v2_flash_attn(c, f32(c, {8, 2}), f32(c, {8, 5}), f32(c, {5, 8}), true);
         },
         3, 8 * 8 * 3},
        {"flash_ff", 2,
         [](ggml_v2_context* c) {
             ggml_v2_tensor* h = tensor(c, GGML_V2_TYPE_F16, {8, 3});
             return ggml_v2_flash_ff(c, h, tensor(c, GGML_V2_TYPE_F16, {8, 6}), f32(c, {6}),
                                     tensor(c, GGML_V2_TYPE_F16, {6, 8}), f32(c, {8}));
         },
         2, 8 * 6 * 2},
    };
    for (const PlanCase& pc : cases) {
        SCOPED_TRACE(pc.what);
        Context ctx(1 << 20);
        ggml_v2_tensor* node = pc.build(ctx);
        std::unique_ptr<ggml_v2_cgraph> g = graph_of(node, pc.n_threads);
        ExecutorProbe probe(false);
        ggml_v2_graph_compute(ctx, g.get());
        EXPECT_EQ(node->n_tasks, pc.n_tasks);
        if (pc.need == 0) {
            EXPECT_EQ(g->work, nullptr);
            EXPECT_EQ(g->work_size, 0u);
            for (const Pass& p : probe.passes()) {
                EXPECT_EQ(p.wsize, 0u);
                EXPECT_EQ(p.wdata, nullptr);
            }
        } else {
            const size_t size = pc.need + 64 * (pc.n_threads - 1);
            ASSERT_NE(g->work, nullptr);
            EXPECT_EQ(g->work_size, size);
            EXPECT_EQ(g->work->type, GGML_V2_TYPE_I8);
            EXPECT_EQ(ggml_v2_nbytes(g->work), size);
            for (const Pass& p : probe.passes()) {
                EXPECT_EQ(p.wsize, size);
                EXPECT_EQ(p.wdata, g->work->data);
            }
        }
    }
}

// The buffer stays in the graph: a later call takes it again, and stops
// when the graph has come to need more than it holds.
TEST(V2Executor, TheWorkBufferIsKept) {
    Context ctx(1 << 20);
    ggml_v2_tensor* node = ggml_v2_add(ctx, q4(ctx, {64, 2}), f32(ctx, {64, 2}));
    std::unique_ptr<ggml_v2_cgraph> g = graph_of(node, 2);
    {
        ExecutorProbe probe(false);
        ggml_v2_graph_compute(ctx, g.get());
    }
    ggml_v2_tensor* work = g->work;
    ASSERT_NE(work, nullptr);
    const size_t used = ggml_v2_used_mem(ctx);
    {
        ExecutorProbe probe(false);
        ggml_v2_graph_compute(ctx, g.get());
        EXPECT_EQ(g->work, work);
        EXPECT_EQ(ggml_v2_used_mem(ctx), used);
    }
    // made for 2 threads, too small for 8
    g->n_threads = 8;
    EXPECT_DEATH(
        {
            ExecutorProbe probe(false);
            ggml_v2_graph_compute(ctx, g.get());
        },
        assert_regex("false"));
}

TEST(V2Executor, Stops) {
    const DeathCase cases[] = {
        {"a product of half weights by half activations",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* h = tensor(c, GGML_V2_TYPE_F16, {8, 3});
             ggml_v2_graph_compute(c, graph_of(ggml_v2_mul_mat(c, h, tensor(c, GGML_V2_TYPE_F16, {8, 2})), 2).get());
         },
         "false"},
        {"a convolution over a signal of planes",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* conv = ggml_v2_conv_1d_1s(c, f32(c, {3, 2, 5}), f32(c, {10, 2}));
             conv->src1 = f32(c, {10, 2, 2});
             ggml_v2_graph_compute(c, graph_of(conv, 2).get());
         },
         "node->src1->ne[2] == 1"},
        {"a convolution of half samples",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* conv = ggml_v2_conv_1d_1s(c, f32(c, {3, 2, 5}), f32(c, {10, 2}));
             conv->src1 = tensor(c, GGML_V2_TYPE_F16, {10, 2});
             ggml_v2_graph_compute(c, graph_of(conv, 2).get());
         },
         "false"},
        {"a node of the operation count",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* t = ggml_v2_neg(c, f32(c, {4}));
             t->op = GGML_V2_OP_COUNT;
             ggml_v2_graph_compute(c, graph_of(t, 2).get());
         },
         "false"},
    };
    expect_deaths(cases);
}

// A buffer the context cannot hold ends the process with a message, not a
// NULL tensor written through.
TEST(V2Executor, AWorkBufferTooLargeForTheContext) {
    EXPECT_DEATH(
        {
            Context ctx(6 * 1024);
            ggml_v2_tensor* h = tensor(ctx, GGML_V2_TYPE_F16, {8, 3});
            ggml_v2_tensor* m = ggml_v2_mul_mat(ctx, h, f32(ctx, {8, 100}));
            ExecutorProbe probe(false);
            ggml_v2_graph_compute(ctx, graph_of(m, 1).get());
        },
        "cannot create the work buffer of 1600 bytes: the context is full");
}

} // namespace
