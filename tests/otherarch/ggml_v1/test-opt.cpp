// v1's optimizer: the default settings, Adam and L-BFGS on small losses,
// their stopping rules and line-search results, the failure results for a
// loss that is not finite, for settings out of range and for a context
// without room, and the graph dumps. Every test runs in a fresh temporary
// working directory of this process.
#include "kernel-fixture.h"

#include <sys/stat.h>

using namespace v1_test;

namespace {

class V1Opt : public testing::Test {
protected:
    static ggml_v1_opt_params quiet(ggml_v1_opt_kind kind) {
        ggml_v1_opt_params p = ggml_v1_opt_default_params(kind);
        p.dump_forward_graph = false;
        p.dump_backward_graph = false;
        return p;
    }

    // A trainable F32 vector holding v.
    ggml_v1_tensor* param_of(const std::vector<float>& v) { return param(ctx_, f32_of(ctx_, {(int32_t)v.size()}, v)); }

    // sum((x - c)^2)
    ggml_v1_tensor* squares(ggml_v1_tensor* x, const std::vector<float>& c) {
        return ggml_v1_sum(ctx_, ggml_v1_sqr(ctx_, ggml_v1_sub(ctx_, x, f32_of(ctx_, {(int32_t)c.size()}, c))));
    }

    // Evaluations so far: every one computes f's node once.
    static int evaluations(const ggml_v1_tensor* f) { return f->perf_runs; }

    hostlm_test::InTempDir cwd_; // the dumps land here
    Context ctx_{kPoolSize};
};

const std::vector<float> kTarget = {1.5f, -2.0f, 0.25f, 3.0f};

TEST_F(V1Opt, DefaultColumns) {
    const ggml_v1_opt_params a = ggml_v1_opt_default_params(GGML_V1_OPT_KIND_ADAM);
    const ggml_v1_opt_params l = ggml_v1_opt_default_params(GGML_V1_OPT_KIND_LBFGS);
    struct Row {
        const char* field;
        double adam, lbfgs, want_adam, want_lbfgs;
    };
    const Row rows[] = {
        {"type", (double)a.type, (double)l.type, 0, 1},
        {"n_threads", (double)a.n_threads, (double)l.n_threads, 1, 1},
        {"delta_window", (double)a.delta_window, (double)l.delta_window, 0, 0},
        {"delta_tolerance", a.delta_tolerance, l.delta_tolerance, 1e-5f, 1e-5f},
        {"max_stall", (double)a.max_stall, (double)l.max_stall, 100, 0},
        {"dump_forward_graph", (double)a.dump_forward_graph, (double)l.dump_forward_graph, 1, 1},
        {"dump_backward_graph", (double)a.dump_backward_graph, (double)l.dump_backward_graph, 1, 1},
        {"adam_iterations", (double)a.adam_iterations, (double)l.adam_iterations, 10000, 0},
        {"adam_alpha", a.adam_alpha, l.adam_alpha, 0.001f, 0},
        {"adam_beta1", a.adam_beta1, l.adam_beta1, 0.9f, 0},
        {"adam_beta2", a.adam_beta2, l.adam_beta2, 0.999f, 0},
        {"adam_eps", a.adam_eps, l.adam_eps, 1e-8f, 0},
        {"adam_eps_f", a.adam_eps_f, l.adam_eps_f, 1e-5f, 0},
        {"adam_eps_g", a.adam_eps_g, l.adam_eps_g, 1e-3f, 0},
        {"lbfgs_history", (double)a.lbfgs_history, (double)l.lbfgs_history, 0, 6},
        {"lbfgs_iterations", (double)a.lbfgs_iterations, (double)l.lbfgs_iterations, 0, 100},
        {"lbfgs_max_line_steps", (double)a.lbfgs_max_line_steps, (double)l.lbfgs_max_line_steps, 0, 20},
        {"lbfgs_eps", a.lbfgs_eps, l.lbfgs_eps, 0, 1e-5f},
        {"lbfgs_ftol", a.lbfgs_ftol, l.lbfgs_ftol, 0, 1e-4f},
        {"lbfgs_wolfe", a.lbfgs_wolfe, l.lbfgs_wolfe, 0, 0.9f},
        {"lbfgs_min_step", a.lbfgs_min_step, l.lbfgs_min_step, 0, 1e-20f},
        {"lbfgs_max_step", a.lbfgs_max_step, l.lbfgs_max_step, 0, 1e20f},
        {"lbfgs_line_search", (double)a.lbfgs_line_search, (double)l.lbfgs_line_search, 0, 1},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.adam, r.want_adam) << "Adam " << r.field;
        EXPECT_EQ(r.lbfgs, r.want_lbfgs) << "L-BFGS " << r.field;
    }
}

TEST_F(V1Opt, AdamMinimisesAndWritesBothDumps) {
    ggml_v1_tensor* x = param_of({0, 0, 0, 0});
    ggml_v1_tensor* f = squares(x, kTarget);
    EXPECT_EQ(ggml_v1_opt(ctx_, ggml_v1_opt_default_params(GGML_V1_OPT_KIND_ADAM), f), GGML_V1_OPT_RESULT_OK);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(ggml_v1_get_f32_1d(x, i), kTarget[i], 0.05) << i;
    struct stat st;
    EXPECT_EQ(stat("opt-forward.dot", &st), 0);
    EXPECT_EQ(stat("opt-backward.dot", &st), 0);
}

TEST_F(V1Opt, AdamStoppingRules) {
    struct Case {
        const char* what;
        std::vector<float> start;
        float offset; // subtracted from the sum instead of the squares when not 0
        int iterations, max_stall;
        ggml_v1_opt_result want;
        int evaluations;
        int window = 0;       // delta_window
        float eps_f = 1e-5f;  // adam_eps_f
    };
    const Case cases[] = {
        // one step, and the relative change is still large
        {"the iteration limit", {0, 0, 0, 0}, 0, 1, 100, GGML_V1_OPT_RESULT_NOT_CONVERGED, 2},
        // at the minimum f stays 0: three iterations without a lower value
        {"three stalls", kTarget, 0, 50, 3, GGML_V1_OPT_RESULT_OK, 4},
        // the same without the stall test runs to the limit
        {"no stall test", kTarget, 0, 5, 0, GGML_V1_OPT_RESULT_NOT_CONVERGED, 6},
        // f = sum(x) - 100 < 0: the relative change is negative at once
        {"a negative f", {1, 1, 1, 1}, 100, 50, 100, GGML_V1_OPT_RESULT_OK, 2},
        // with the relative-change test off, the value three iterations back
        // is within the (wide) tolerance at the fourth
        {"the delta test", {0, 0, 0, 0}, 0, 50, 100, GGML_V1_OPT_RESULT_OK, 5, 3, -1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_v1_tensor* x = param_of(c.start);
        ggml_v1_tensor* f = c.offset != 0 ? ggml_v1_sub(ctx_, ggml_v1_sum(ctx_, x), f32_of(ctx_, {1}, {c.offset}))
                                          : squares(x, kTarget);
        ggml_v1_opt_params p = quiet(GGML_V1_OPT_KIND_ADAM);
        p.adam_iterations = c.iterations;
        p.max_stall = c.max_stall;
        p.delta_window = c.window;
        p.delta_tolerance = 1.0f;
        p.adam_eps_f = c.eps_f;
        EXPECT_EQ(ggml_v1_opt(ctx_, p, f), c.want);
        EXPECT_EQ(evaluations(f), c.evaluations);
    }
}

TEST_F(V1Opt, LbfgsMinimisesAndStops) {
    struct Case {
        const char* what;
        std::vector<float> start;
        ggml_v1_line_search search;
        float wolfe;
        ggml_v1_opt_result want;
        int max_evaluations; // -1: exactly 0
    };
    const Case cases[] = {
        {"Wolfe search from 0", {0, 0, 0, 0}, GGML_V1_LS_WOLFE, 0.9f, GGML_V1_OPT_RESULT_OK, 100},
        // test 2 is handled as test 1
        {"the second Wolfe value", {0, 0, 0, 0}, GGML_V1_LS_WOLFE_TOO, 0.9f, GGML_V1_OPT_RESULT_OK, 100},
        // a curvature factor below ftol is refused before any evaluation
        {"Wolfe below ftol", {0, 0, 0, 0}, GGML_V1_LS_WOLFE, 1e-5f, GGML_V1_OPT_RESULT_BAD_WOLFE, -1},
        // ... but the Armijo test never reads it
        {"Armijo with the same value", {0, 0, 0, 0}, GGML_V1_LS_ARMIJO, 1e-5f, GGML_V1_OPT_RESULT_OK, 100},
        // already stationary: one evaluation, no line search
        {"a satisfied start", kTarget, GGML_V1_LS_WOLFE, 0.9f, GGML_V1_OPT_RESULT_OK, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_v1_tensor* x = param_of(c.start);
        ggml_v1_tensor* f = squares(x, kTarget);
        ggml_v1_opt_params p = quiet(GGML_V1_OPT_KIND_LBFGS);
        p.lbfgs_line_search = c.search;
        p.lbfgs_wolfe = c.wolfe;
        EXPECT_EQ(ggml_v1_opt(ctx_, p, f), c.want);
        if (c.max_evaluations < 0) {
            EXPECT_EQ(evaluations(f), 0);
            for (int i = 0; i < 4; ++i) EXPECT_EQ(ggml_v1_get_f32_1d(x, i), c.start[i]) << "nothing changed";
        } else {
            EXPECT_LE(evaluations(f), c.max_evaluations);
            for (int i = 0; i < 4; ++i) EXPECT_NEAR(ggml_v1_get_f32_1d(x, i), kTarget[i], 1e-3) << i;
        }
    }
}

TEST_F(V1Opt, LineSearchThatNeverDecreases) {
    // f = |x| from just above the kink: every step along -sign lands further
    // from 0 than 1e-30 until the step is far below what the limits allow
    struct Case {
        const char* what;
        float min_step;
        ggml_v1_opt_result want;
        int evaluations; // the start and the trials
    };
    const Case cases[] = {
        // the step halves 19 times: 20 trials are used up first
        {"the trial limit", 1e-20f, GGML_V1_LS_RESULT_TOO_MANY_STEPS, 1 + 20},
        // 2^-10 is below 1e-3 after 11 trials
        {"the smallest step", 1e-3f, GGML_V1_LS_RESULT_STEP_TOO_SMALL, 1 + 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_v1_tensor* x = param_of({1e-30f});
        ggml_v1_tensor* f = ggml_v1_sum(ctx_, ggml_v1_abs(ctx_, x));
        ggml_v1_opt_params p = quiet(GGML_V1_OPT_KIND_LBFGS);
        p.lbfgs_min_step = c.min_step;
        EXPECT_EQ(ggml_v1_opt(ctx_, p, f), c.want);
        EXPECT_EQ(evaluations(f), c.evaluations);
        // the parameter keeps the last point tried
        EXPECT_LT(ggml_v1_get_f32_1d(x, 0), 0.0f);
    }
}

TEST_F(V1Opt, FailedResults) {
    struct Case {
        const char* what;
        ggml_v1_opt_kind kind;
        float start;          // of x in f = sum(sqrt(x))
        float alpha;          // Adam's learning rate
        int history, window;  // lbfgs_history, delta_window
        ggml_v1_opt_result want;
    };
    const Case cases[] = {
        // sqrt of a negative start: NaN before the first step
        {"Adam, NaN at the start", GGML_V1_OPT_KIND_ADAM, -1, 0.001f, 0, 0, GGML_V1_OPT_RESULT_FAILED},
        // one step of 1 takes x below 0: NaN, rather than 10000 steps on NaN
        {"Adam, NaN after a step", GGML_V1_OPT_KIND_ADAM, 0.5f, 1.0f, 0, 0, GGML_V1_OPT_RESULT_FAILED},
        // a NaN passes the tests of the line search
        {"L-BFGS, NaN in the line search", GGML_V1_OPT_KIND_LBFGS, 0.5f, 0, 6, 0, GGML_V1_OPT_RESULT_FAILED},
        // no ring of corrections to divide by
        {"L-BFGS without history", GGML_V1_OPT_KIND_LBFGS, 1, 0, 0, 0, GGML_V1_OPT_RESULT_FAILED},
        {"L-BFGS, a negative delta window", GGML_V1_OPT_KIND_LBFGS, 1, 0, 6, -2, GGML_V1_OPT_RESULT_FAILED},
        {"Adam, a negative delta window", GGML_V1_OPT_KIND_ADAM, 1, 0.001f, 0, -1, GGML_V1_OPT_RESULT_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_v1_tensor* x = param_of({c.start});
        ggml_v1_tensor* f = ggml_v1_sum(ctx_, ggml_v1_sqrt(ctx_, x));
        ggml_v1_opt_params p = quiet(c.kind);
        if (c.kind == GGML_V1_OPT_KIND_ADAM) p.adam_alpha = c.alpha;
        if (c.kind == GGML_V1_OPT_KIND_LBFGS) p.lbfgs_history = c.history;
        p.delta_window = c.window;
        EXPECT_EQ(ggml_v1_opt(ctx_, p, f), c.want);
    }
}

TEST_F(V1Opt, ContextWithoutRoomForTheWorkingVectors) {
    // the backward graph fits in the context, the seven vectors of 1000
    // floats do not
    const std::vector<float> zeros(1000, 0.0f), ones(1000, 1.0f);
    ggml_v1_tensor* x = param_of(zeros);
    ggml_v1_tensor* f = squares(x, ones);
    size_t graph_bytes;
    {
        Context probe(kPoolSize);
        ggml_v1_new_f32(probe, 0); // a first object to measure from
        const size_t before = ggml_v1_used_mem(probe);
        ggml_v1_cgraph* gf = new ggml_v1_cgraph(ggml_v1_build_forward(f));
        ggml_v1_cgraph* gb = new ggml_v1_cgraph(ggml_v1_build_backward(probe, gf, false));
        graph_bytes = ggml_v1_used_mem(probe) - before;
        delete gf;
        delete gb;
    }
    // build_backward changed the gradients for good: start again
    x = param_of(zeros);
    f = squares(x, ones);
    for (ggml_v1_opt_kind kind : {GGML_V1_OPT_KIND_ADAM, GGML_V1_OPT_KIND_LBFGS}) {
        SCOPED_TRACE(kind);
        ggml_v1_tensor* xk = param_of(zeros);
        ggml_v1_tensor* fk = squares(xk, ones);
        Context small(graph_bytes + 3 * 4096);
        EXPECT_EQ(ggml_v1_opt(small, quiet(kind), fk), GGML_V1_OPT_RESULT_NO_CONTEXT);
        EXPECT_EQ(evaluations(fk), 0);
    }
}

TEST_F(V1Opt, OwnContext) {
    ggml_v1_tensor* x = param_of({0, 0, 0, 0});
    EXPECT_EQ(ggml_v1_opt(nullptr, quiet(GGML_V1_OPT_KIND_LBFGS), squares(x, kTarget)), GGML_V1_OPT_RESULT_OK);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(ggml_v1_get_f32_1d(x, i), kTarget[i], 1e-3) << i;

    // with every slot taken no context of its own can be made
    std::vector<ggml_v1_context*> taken;
    while (ggml_v1_context* c = ggml_v1_init({64, nullptr})) taken.push_back(c);
    ggml_v1_tensor* y = param_of({0, 0, 0, 0});
    ggml_v1_tensor* f = squares(y, kTarget);
    EXPECT_EQ(ggml_v1_opt(nullptr, quiet(GGML_V1_OPT_KIND_ADAM), f), GGML_V1_OPT_RESULT_NO_CONTEXT);
    EXPECT_EQ(evaluations(f), 0);
    for (ggml_v1_context* c : taken) ggml_v1_free(c);
}

TEST_F(V1Opt, SeventeenParameters) {
    EXPECT_DEATH(
        {
            ggml_v1_tensor* f = ggml_v1_new_f32(ctx_, 0);
            for (int i = 0; i < 17; ++i) f = ggml_v1_add(ctx_, f, param_of({1}));
            ggml_v1_opt(ctx_, quiet(GGML_V1_OPT_KIND_ADAM), f);
        },
        assert_regex("np < GGML_V1_MAX_PARAMS"));
}

} // namespace
