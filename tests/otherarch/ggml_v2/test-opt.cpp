// Tensor library v2's optimizer: the default settings, Adam and L-BFGS on
// small losses with their stopping rules and results, the line search's
// failures, losses that turn NaN, contexts without room, and the graph
// dumps. Every test runs in a fresh temporary working directory.
#include "v2-fixture.h"

#include <cfloat>
#include <cmath>
#include <fstream>

namespace {

using namespace v2_test;

class V2Opt : public testing::Test {
protected:
    static ggml_v2_opt_params quiet(ggml_v2_opt_kind kind) {
        ggml_v2_opt_params p = ggml_v2_opt_default_params(kind);
        p.dump_forward_graph  = false;
        p.dump_backward_graph = false;
        return p;
    }

    // A trainable F32 vector holding values.
    static ggml_v2_tensor* param_of(ggml_v2_context* ctx, const std::vector<float>& values) {
        ggml_v2_tensor* x = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, (int64_t)values.size());
        memcpy(x->data, values.data(), values.size() * sizeof(float));
        ggml_v2_set_param(ctx, x);
        return x;
    }

    // sum((x - c)^2) + offset
    static ggml_v2_tensor* distance(ggml_v2_context* ctx, ggml_v2_tensor* x,
                                    const std::vector<float>& c, float offset = 0.0f) {
        ggml_v2_tensor* ct = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, (int64_t)c.size());
        memcpy(ct->data, c.data(), c.size() * sizeof(float));
        ggml_v2_tensor* f = ggml_v2_sum(ctx, ggml_v2_sqr(ctx, ggml_v2_sub(ctx, x, ct)));
        return offset == 0.0f ? f : ggml_v2_add1(ctx, f, ggml_v2_new_f32(ctx, offset));
    }

    static std::vector<float> floats(const ggml_v2_tensor* t) {
        const float* p = (const float*)t->data;
        return std::vector<float>(p, p + ggml_v2_nelements(t));
    }

    hostlm_test::InTempDir cwd_; // the dumps land here
    Context ctx_{16 << 20};
};

const std::vector<float> kTarget = {0.5f, -0.25f, 0.125f, 0.75f};

TEST_F(V2Opt, DefaultParams) {
    const ggml_v2_opt_params a = ggml_v2_opt_default_params(GGML_V2_OPT_KIND_ADAM);
    EXPECT_EQ(a.type, GGML_V2_OPT_KIND_ADAM);
    EXPECT_EQ(a.n_threads, 1);
    EXPECT_EQ(a.delta_window, 0);
    EXPECT_EQ(a.delta_tolerance, 1e-5f);
    EXPECT_EQ(a.max_stall, 100);
    EXPECT_TRUE(a.dump_forward_graph && a.dump_backward_graph);
    EXPECT_EQ(a.adam_iterations, 10000);
    EXPECT_EQ(a.adam_alpha, 0.001f);
    EXPECT_EQ(a.adam_beta1, 0.9f);
    EXPECT_EQ(a.adam_beta2, 0.999f);
    EXPECT_EQ(a.adam_eps, 1e-8f);
    EXPECT_EQ(a.adam_eps_f, 1e-5f);
    EXPECT_EQ(a.adam_eps_g, 1e-3f);
    EXPECT_EQ(a.lbfgs_history, 0);

    const ggml_v2_opt_params l = ggml_v2_opt_default_params(GGML_V2_OPT_KIND_LBFGS);
    EXPECT_EQ(l.type, GGML_V2_OPT_KIND_LBFGS);
    EXPECT_EQ(l.max_stall, 0);
    EXPECT_EQ(l.adam_iterations, 0);
    EXPECT_EQ(l.lbfgs_history, 6);
    EXPECT_EQ(l.lbfgs_iterations, 100);
    EXPECT_EQ(l.lbfgs_max_line_steps, 20);
    EXPECT_EQ(l.lbfgs_eps, 1e-5f);
    EXPECT_EQ(l.lbfgs_ftol, 1e-4f);
    EXPECT_EQ(l.lbfgs_wolfe, 0.9f);
    EXPECT_EQ(l.lbfgs_min_step, 1e-20f);
    EXPECT_EQ(l.lbfgs_max_step, 1e20f);
    EXPECT_EQ(l.lbfgs_line_search, GGML_V2_LS_WOLFE);
}

TEST_F(V2Opt, BothMethodsReachTheMinimum) {
    for (ggml_v2_opt_kind kind : {GGML_V2_OPT_KIND_ADAM, GGML_V2_OPT_KIND_LBFGS}) {
        SCOPED_TRACE(kind == GGML_V2_OPT_KIND_ADAM ? "adam" : "lbfgs");
        Context ctx(16 << 20);
        ggml_v2_tensor* x = param_of(ctx, {0, 0, 0, 0});
        EXPECT_EQ(ggml_v2_opt(ctx, quiet(kind), distance(ctx, x, kTarget)), GGML_V2_OPT_RESULT_OK);
        const std::vector<float> got = floats(x);
        for (size_t i = 0; i < kTarget.size(); ++i) EXPECT_NEAR(got[i], kTarget[i], 0.01f) << i;
    }
}

// Which rule ends an Adam run, and after how many steps.
TEST_F(V2Opt, AdamStoppingRules) {
    // one iteration allowed: the limit
    {
        ggml_v2_opt_params p = quiet(GGML_V2_OPT_KIND_ADAM);
        p.adam_iterations = 1;
        ggml_v2_tensor* x = param_of(ctx_, {0, 0, 0, 0});
        EXPECT_EQ(ggml_v2_opt(ctx_, p, distance(ctx_, x, kTarget)), GGML_V2_OPT_RESULT_NOT_CONVERGED);
    }
    // a loss that never changes, its relative-change test off: the third
    // iteration without a new best stops the run, not the second
    for (int iterations : {2, 3}) {
        ggml_v2_opt_params p = quiet(GGML_V2_OPT_KIND_ADAM);
        p.max_stall       = 3;
        p.adam_eps_f      = 0.0f;
        p.adam_iterations = iterations;
        ggml_v2_tensor* x = param_of(ctx_, {1, 2});
        ggml_v2_tensor* zero = ggml_v2_new_tensor_1d(ctx_, GGML_V2_TYPE_F32, 2);
        ggml_v2_set_zero(zero);
        ggml_v2_tensor* f = ggml_v2_add1(ctx_, ggml_v2_sum(ctx_, ggml_v2_mul(ctx_, x, zero)),
                                         ggml_v2_new_f32(ctx_, 5.0f));
        EXPECT_EQ(ggml_v2_opt(ctx_, p, f),
                  iterations == 3 ? GGML_V2_OPT_RESULT_OK : GGML_V2_OPT_RESULT_NOT_CONVERGED)
            << iterations << " iterations";
    }
    // a negative loss passes the relative-change test at once: one step of
    // about alpha
    {
        ggml_v2_tensor* x = param_of(ctx_, {0, 0, 0, 0});
        EXPECT_EQ(ggml_v2_opt(ctx_, quiet(GGML_V2_OPT_KIND_ADAM), distance(ctx_, x, kTarget, -10.0f)),
                  GGML_V2_OPT_RESULT_OK);
        for (float v : floats(x)) EXPECT_NEAR(fabsf(v), 0.001f, 1e-5f);
    }
}

TEST_F(V2Opt, LbfgsResults) {
    // already at the minimum: no line search moves x
    {
        ggml_v2_tensor* x = param_of(ctx_, kTarget);
        EXPECT_EQ(ggml_v2_opt(ctx_, quiet(GGML_V2_OPT_KIND_LBFGS), distance(ctx_, x, kTarget)),
                  GGML_V2_OPT_RESULT_OK);
        EXPECT_EQ(floats(x), kTarget);
    }
    // a curvature factor below the sufficient-decrease factor: refused for
    // the Wolfe tests, nothing changed; accepted by Armijo
    for (int ls : {GGML_V2_LS_WOLFE, GGML_V2_LS_WOLFE_TOO, GGML_V2_LS_ARMIJO}) {
        SCOPED_TRACE("line search " + std::to_string(ls));
        ggml_v2_opt_params p = quiet(GGML_V2_OPT_KIND_LBFGS);
        p.lbfgs_wolfe       = 1e-5f;
        p.lbfgs_line_search = ls;
        ggml_v2_tensor* x = param_of(ctx_, {0, 0, 0, 0});
        const ggml_v2_opt_result r = ggml_v2_opt(ctx_, p, distance(ctx_, x, kTarget));
        if (ls == GGML_V2_LS_ARMIJO) {
            EXPECT_EQ(r, GGML_V2_OPT_RESULT_OK);
            EXPECT_NEAR(floats(x)[0], kTarget[0], 1e-3f);
        } else {
            EXPECT_EQ(r, GGML_V2_OPT_RESULT_BAD_WOLFE);
            EXPECT_EQ(floats(x), (std::vector<float>{0, 0, 0, 0}));
        }
    }
}

// |x| just right of its kink: every step along -g lands where |x| is
// larger, so the search halves the step until it runs out of evaluations
// (20 by default) or the step falls below 1e-20 (about 67 halvings).
TEST_F(V2Opt, ALineSearchThatNeverDecreases) {
    for (int max_steps : {20, 1000}) {
        SCOPED_TRACE(std::to_string(max_steps) + " evaluations");
        ggml_v2_opt_params p = quiet(GGML_V2_OPT_KIND_LBFGS);
        p.lbfgs_max_line_steps = max_steps;
        ggml_v2_tensor* x = param_of(ctx_, {1e-30f});
        EXPECT_EQ(ggml_v2_opt(ctx_, p, ggml_v2_sum(ctx_, ggml_v2_abs(ctx_, x))),
                  max_steps == 20 ? GGML_V2_LS_RESULT_TOO_MANY_STEPS
                                  : GGML_V2_LS_RESULT_STEP_TOO_SMALL);
        // the parameter keeps the last point tried
        EXPECT_LT(floats(x)[0], 0.0f);
    }
}

// log(x) at 0.0005 steps below zero: the loss turns NaN, a failure in
// both methods; at a negative start it fails before any step.
TEST_F(V2Opt, ALossThatIsNotFiniteFails) {
    for (ggml_v2_opt_kind kind : {GGML_V2_OPT_KIND_ADAM, GGML_V2_OPT_KIND_LBFGS}) {
        for (float start : {0.0005f, -1.0f}) {
            SCOPED_TRACE(std::string(kind == GGML_V2_OPT_KIND_ADAM ? "adam" : "lbfgs") +
                         " from " + std::to_string(start));
            ggml_v2_tensor* x = param_of(ctx_, {start});
            EXPECT_EQ(ggml_v2_opt(ctx_, quiet(kind), ggml_v2_sum(ctx_, ggml_v2_log(ctx_, x))),
                      GGML_V2_OPT_RESULT_FAILED);
        }
    }
}

TEST_F(V2Opt, SettingsTheMethodsCannotRunWith) {
    struct Case {
        const char* what;
        ggml_v2_opt_kind kind;
        int history, delta_window;
        const char* message;
    };
    const Case cases[] = {
        {"no history", GGML_V2_OPT_KIND_LBFGS, 0, 0, "ggml_v2_opt: lbfgs_history 0 is below 1"},
        {"a negative history", GGML_V2_OPT_KIND_LBFGS, -2, 0, "ggml_v2_opt: lbfgs_history -2 is below 1"},
        {"a negative delta window, lbfgs", GGML_V2_OPT_KIND_LBFGS, 6, -1,
         "ggml_v2_opt: delta_window -1 is negative"},
        {"a negative delta window, adam", GGML_V2_OPT_KIND_ADAM, 0, -3,
         "ggml_v2_opt: delta_window -3 is negative"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_v2_opt_params p = quiet(c.kind);
        p.lbfgs_history = c.history;
        p.delta_window  = c.delta_window;
        ggml_v2_tensor* x = param_of(ctx_, {0, 0, 0, 0});
        testing::internal::CaptureStderr();
        EXPECT_EQ(ggml_v2_opt(ctx_, p, distance(ctx_, x, kTarget)), GGML_V2_OPT_RESULT_FAILED);
        EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos);
        EXPECT_EQ(floats(x), (std::vector<float>{0, 0, 0, 0}));
    }
}

// A context that holds the graphs but not the run's vectors: no context,
// and the parameters untouched.
TEST_F(V2Opt, NoRoomForTheWorkingVectors) {
    const int n = 1024;
    const std::vector<float> zeros(n, 0.0f), target(n, 1.0f);
    struct Case {
        ggml_v2_opt_kind kind;
        int vectors; // of n floats the run needs beyond the graphs
    };
    for (const Case& c : {Case{GGML_V2_OPT_KIND_ADAM, 7}, Case{GGML_V2_OPT_KIND_LBFGS, 5 + 2 * 6}}) {
        SCOPED_TRACE(c.kind == GGML_V2_OPT_KIND_ADAM ? "adam" : "lbfgs");
        // what the graphs take, measured on a twin
        size_t graphs;
        {
            Context probe(1 << 20);
            ggml_v2_cgraph gf = ggml_v2_build_forward(distance(probe, param_of(probe, zeros), target));
            ggml_v2_build_backward(probe, &gf, true);
            graphs = ggml_v2_used_mem(probe);
        }
        const size_t vector = GGML_V2_OBJECT_SIZE + GGML_V2_TENSOR_SIZE + n * sizeof(float);
        Context ctx(graphs + (c.vectors - 1) * vector);
        ggml_v2_tensor* x = param_of(ctx, zeros);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ggml_v2_opt(ctx, quiet(c.kind), distance(ctx, x, target)),
                  GGML_V2_OPT_RESULT_NO_CONTEXT);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(floats(x), zeros);
    }
}

// Without a context the run makes one of its own and frees it: every
// other slot can still be taken afterwards.
TEST_F(V2Opt, WithoutAContextItMakesAndFreesItsOwn) {
    ggml_v2_tensor* x = param_of(ctx_, {0, 0, 0, 0});
    EXPECT_EQ(ggml_v2_opt(NULL, quiet(GGML_V2_OPT_KIND_LBFGS), distance(ctx_, x, kTarget)),
              GGML_V2_OPT_RESULT_OK);
    EXPECT_NEAR(floats(x)[1], kTarget[1], 1e-3f);
    std::vector<std::unique_ptr<Context>> others;
    for (int i = 1; i < GGML_V2_MAX_CONTEXTS; ++i) {
        others.emplace_back(new Context(64));
        EXPECT_NE(others.back()->get(), nullptr) << "slot " << i;
    }
}

TEST_F(V2Opt, TheDefaultsDumpBothGraphs) {
    ggml_v2_tensor* x = param_of(ctx_, {0, 0, 0, 0});
    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_v2_opt(ctx_, ggml_v2_opt_default_params(GGML_V2_OPT_KIND_LBFGS),
                          distance(ctx_, x, kTarget)),
              GGML_V2_OPT_RESULT_OK);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("=== GRAPH ==="), std::string::npos) << out;
    for (const char* name : {"opt-forward.dot", "opt-backward.dot"}) {
        std::ifstream in(cwd_.dir().file(name));
        std::string first;
        ASSERT_TRUE(std::getline(in, first)) << name;
        EXPECT_EQ(first, "digraph G {");
    }
}

TEST_F(V2Opt, AdamRequiresAScalarLoss) {
    ggml_v2_tensor* x = param_of(ctx_, {1, 2});
    EXPECT_DEATH(ggml_v2_opt(ctx_, quiet(GGML_V2_OPT_KIND_ADAM), ggml_v2_sqr(ctx_, x)),
                 assert_regex("ggml_v2_is_scalar(f)"));
}

} // namespace
