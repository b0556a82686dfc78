// The optimizers: default settings, Adam and L-BFGS on small losses, their
// stopping rules, clipping, decay, callbacks and cancelling, the failure
// results, and the graph dumps they leave in the working directory. Every
// test runs in a fresh temporary working directory of this process.
#include "support/support.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>
#include <unistd.h>
#include <vector>

using namespace hostlm_test;

namespace {

// Gives every test a temporary working directory and a 16 MiB context. Members are destroyed in
// reverse order, so the graphs go first, then the tensors they point to, and the directory last.
// Keep cwd_ on top if a member is added that writes files.
class Opt : public testing::Test {
protected:
    // The defaults have both graph prints on, which writes to stdout and drops dot files in the
    // working directory. Tests that don't check the dumps start from this copy.
    static ggml_opt_settings quiet(ggml_opt_kind kind) {
        ggml_opt_settings s = ggml_opt_default_params(kind);
        s.print_forward_graph  = false;
        s.print_backward_graph = false;
        return s;
    }

    // The tensor must be marked as a parameter before a loss is built on it, since ggml operations
    // decide at construction whether they need a gradient. Tensors stay in ctx_ until the test
    // ends, so tests that loop use up more of the pool in each round.
    ggml_tensor* scalar_param(float value, const char* name = "x") {
        ggml_tensor* x = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, 1);
        ggml_set_f32(x, value);
        ggml_set_name(x, name);
        ggml_set_param(ctx_, x);
        return x;
    }

    // (x - 3)^2, plus an offset
    ggml_tensor* parabola(ggml_tensor* x, float offset = 0.0f) {
        // The gradient is 2 (x - 3). From x = 0 the loss is 9 plus offset, and the minimum is
        // offset itself at x = 3; several expected numbers below follow from this. An offset of 0
        // adds no node at all.
        ggml_tensor* f = ggml_sqr(ctx_, ggml_sub(ctx_, x, ggml_new_f32(ctx_, 3.0f)));
        return offset == 0.0f ? f : ggml_add1(ctx_, f, ggml_new_f32(ctx_, offset));
    }

    // The forward and backward graphs ggml_opt_resume would build.
    void graphs(ggml_tensor* f) {
        // Called again, this frees the previous pair, so an optimizer run must use the pair of the
        // latest call.
        gf_ = new_graph();
        ggml_build_forward_expand(gf_.get(), f);
        gb_ = new_graph();
        *gb_ = *gf_;
        // gb must already hold the forward nodes, hence the copy: the backward pass appends its
        // gradient nodes to them. Those new tensors are taken from ctx_.
        ggml_build_backward_expand(ctx_, gf_.get(), gb_.get(), true);
    }

    InTempDir cwd_; // the dumps land here
    Context ctx_{16 << 20};
    std::unique_ptr<ggml_cgraph> gf_, gb_;
};

float value(const ggml_tensor* t, int i = 0) { return ggml_get_f32_1d(t, i); }

// Both kinds share one struct, and the fields checked in the block of the method not chosen are 0.
// Exact float comparison is meant: a default is a constant, with no rounding to allow for.
TEST_F(Opt, DefaultSettings) {
    const ggml_opt_settings a = ggml_opt_default_params(GGML_OPT_KIND_ADAM);
    EXPECT_EQ(a.type, GGML_OPT_KIND_ADAM);
    EXPECT_EQ(a.n_threads, 1);
    EXPECT_EQ(a.past, 0);
    EXPECT_EQ(a.delta, 1e-5f);
    EXPECT_EQ(a.max_no_improvement, 100);
    EXPECT_TRUE(a.print_forward_graph);
    EXPECT_TRUE(a.print_backward_graph);
    EXPECT_EQ(a.n_gradient_accumulation, 1);
    EXPECT_EQ(a.adam.n_iter, 10000);
    EXPECT_EQ(a.adam.sched, 1.0f);
    EXPECT_EQ(a.adam.decay, 0.0f);
    EXPECT_EQ(a.adam.decay_min_ndim, 2);
    EXPECT_EQ(a.adam.alpha, 0.001f);
    EXPECT_EQ(a.adam.beta1, 0.9f);
    EXPECT_EQ(a.adam.beta2, 0.999f);
    EXPECT_EQ(a.adam.eps, 1e-8f);
    EXPECT_EQ(a.adam.eps_f, 1e-5f);
    EXPECT_EQ(a.adam.eps_g, 1e-3f);
    EXPECT_EQ(a.adam.gclip, 0.0f);
    EXPECT_EQ(a.lbfgs.m, 0);
    EXPECT_EQ(a.lbfgs.n_iter, 0);
    EXPECT_EQ(a.lbfgs.max_step, 0.0f);

    const ggml_opt_settings l = ggml_opt_default_params(GGML_OPT_KIND_LBFGS);
    EXPECT_EQ(l.type, GGML_OPT_KIND_LBFGS);
    EXPECT_EQ(l.n_threads, 1);
    EXPECT_EQ(l.past, 0);
    EXPECT_EQ(l.delta, 1e-5f);
    EXPECT_EQ(l.max_no_improvement, 0);
    EXPECT_TRUE(l.print_forward_graph);
    EXPECT_TRUE(l.print_backward_graph);
    EXPECT_EQ(l.n_gradient_accumulation, 1);
    EXPECT_EQ(l.adam.n_iter, 0);
    EXPECT_EQ(l.adam.alpha, 0.0f);
    EXPECT_EQ(l.lbfgs.m, 6);
    EXPECT_EQ(l.lbfgs.n_iter, 100);
    EXPECT_EQ(l.lbfgs.max_linesearch, 20);
    EXPECT_EQ(l.lbfgs.eps, 1e-5f);
    EXPECT_EQ(l.lbfgs.ftol, 1e-4f);
    EXPECT_EQ(l.lbfgs.wolfe, 0.9f);
    EXPECT_EQ(l.lbfgs.min_step, 1e-20f);
    EXPECT_EQ(l.lbfgs.max_step, 1e20f);
    EXPECT_EQ(l.lbfgs.linesearch, GGML_LS_WOLFE);
}

TEST_F(Opt, StateInAContextOfItsOwn) {
    for (ggml_opt_kind kind : {GGML_OPT_KIND_ADAM, GGML_OPT_KIND_LBFGS}) {
        for (int past : {0, 3}) {
            SCOPED_TRACE(std::to_string(kind) + " past " + std::to_string(past));
            ggml_opt_settings s = quiet(kind);
            s.past = past;
            ggml_opt_state opt;
            testing::internal::CaptureStdout();
            // With no context given, init makes one sized for its own tensors and keeps it in
            // opt.ctx, which the caller must free. ggml prints a message to stdout when a pool
            // runs out, so an empty capture means the size was enough.
            ggml_opt_init(nullptr, &opt, s, 10);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the exact size holds every tensor";
            ASSERT_NE(opt.ctx, nullptr);
            EXPECT_EQ(opt.iter, 0);
            EXPECT_EQ(opt.nx, 10);
            EXPECT_TRUE(opt.just_initialized);
            if (kind == GGML_OPT_KIND_ADAM) {
                for (ggml_tensor* t : {opt.adam.g, opt.adam.m, opt.adam.v}) {
                    ASSERT_NE(t, nullptr);
                    EXPECT_EQ(ggml_nelements(t), 10);
                }
                EXPECT_EQ(opt.adam.pf != nullptr, past > 0);
                EXPECT_EQ(value(opt.adam.v, 9), 0.0f);
            } else {
                for (ggml_tensor* t : {opt.lbfgs.x, opt.lbfgs.xp, opt.lbfgs.g, opt.lbfgs.gp, opt.lbfgs.d}) {
                    ASSERT_NE(t, nullptr);
                    EXPECT_EQ(ggml_nelements(t), 10);
                }
                ASSERT_NE(opt.lbfgs.lms, nullptr);
                EXPECT_EQ(ggml_nelements(opt.lbfgs.lms), 60);
                EXPECT_EQ(ggml_nelements(opt.lbfgs.lmys), 6);
                EXPECT_EQ(opt.lbfgs.pf != nullptr, past > 0);
                EXPECT_EQ(value(opt.lbfgs.lmy, 59), 0.0f);
            }
            ggml_free(opt.ctx);
        }
    }
}

TEST_F(Opt, BothMethodsFindTheMinimumOfAParabola) {
    struct Case {
        const char* what;
        ggml_opt_kind kind;
        float offset;
    } cases[] = {
        {"Adam", GGML_OPT_KIND_ADAM, 0.0f},
        // the relative change is taken by |f|: with eps_f 0 only the
        // no-improvement rule may stop a negative loss, not the first step
        {"Adam on a negative loss", GGML_OPT_KIND_ADAM, -10.0f},
        {"L-BFGS", GGML_OPT_KIND_LBFGS, 0.0f},
        {"L-BFGS on a negative loss", GGML_OPT_KIND_LBFGS, -10.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_tensor* x = scalar_param(0.0f);
        ggml_tensor* f = parabola(x, c.offset);
        ggml_opt_settings s = quiet(c.kind);
        // Adam moves x by roughly alpha per step whatever the gradient's size. The default 0.001
        // would need about 3000 steps to cover the distance of 3; 0.1 needs some 30.
        s.adam.alpha = 0.1f;
        // With f near -10, a relative limit of 1e-5 accepts changes of about 1e-4. At that scale x
        // can still be sqrt(1e-4) = 0.01 away from 3, ten times the tolerance below.
        if (c.offset < 0) s.adam.eps_f = 0.0f;
        EXPECT_EQ(ggml_opt(ctx_, s, f), GGML_OPT_STATUS_OK);
        EXPECT_LT(std::fabs(value(x) - 3.0f), 1e-3f);
    }
}

TEST_F(Opt, WithoutAContextOneIsMadeAndFreed) {
    ggml_tensor* x = scalar_param(0.0f);
    ggml_tensor* f = parabola(x);
    const size_t used = ggml_used_mem(ctx_);
    ggml_opt_settings s = quiet(GGML_OPT_KIND_LBFGS);
    EXPECT_EQ(ggml_opt(nullptr, s, f), GGML_OPT_STATUS_OK);
    EXPECT_LT(std::fabs(value(x) - 3.0f), 1e-3f);
    EXPECT_EQ(ggml_used_mem(ctx_), used) << "the graphs went into the optimizer's own context";
}

// Records every callback call, and cancels or changes things on request.
struct Probe {
    int calls = 0;
    int cancel_at = -1;           // call index that cancels
    ggml_tensor* watch = nullptr; // parameter whose value is recorded
    std::vector<float> seen;
    ggml_tensor* offset = nullptr; // a constant the callback sets per call
    std::vector<float> offsets;
    std::vector<int> steps;
    std::vector<float> scheds;

    // Static, so it fits a plain function pointer; the Probe itself travels through data. The
    // optimizers call it before each evaluation of the loss, so seen holds the point about to be
    // evaluated, and a new offset already takes effect in that evaluation.
    static void callback(void* data, int accum_step, float* sched, bool* cancel) {
        Probe* p = (Probe*)data;
        p->steps.push_back(accum_step);
        p->scheds.push_back(*sched);
        if (p->watch) p->seen.push_back(value(p->watch));
        // After the list runs out its last value is repeated, so {5} means a constant loss of 5.
        // offsets must not be empty when offset is set, or size() - 1 wraps around.
        if (p->offset) ggml_set_f32(p->offset, p->offsets[std::min((size_t)p->calls, p->offsets.size() - 1)]);
        // Compared before the increment, so cancelling at index n leaves calls at n + 1.
        if (p->calls == p->cancel_at) *cancel = true;
        ++p->calls;
    }
};

TEST_F(Opt, CancellingLeavesTheParameters) {
    for (ggml_opt_kind kind : {GGML_OPT_KIND_ADAM, GGML_OPT_KIND_LBFGS}) {
        for (int at : {0, 1}) {
            SCOPED_TRACE(std::string(kind == GGML_OPT_KIND_ADAM ? "Adam" : "L-BFGS") + " cancelled at call " +
                         std::to_string(at));
            ggml_tensor* x = scalar_param(0.0f);
            ggml_tensor* f = parabola(x);
            graphs(f);
            ggml_opt_state opt;
            ggml_opt_init(ctx_, &opt, quiet(kind), 0);
            Probe probe;
            probe.cancel_at = at;
            probe.watch = x;
            EXPECT_EQ(ggml_opt_resume_g(ctx_, &opt, f, gf_.get(), gb_.get(), Probe::callback, &probe),
                      GGML_OPT_STATUS_CANCELLED);
            EXPECT_EQ(probe.calls, at + 1);
            if (at == 0) {
                EXPECT_EQ(value(x), 0.0f) << "cancelled before any update";
            } else {
                // Adam: after its first update; L-BFGS: in the first trial
                EXPECT_NE(value(x), 0.0f);
            }
        }
    }
}

TEST_F(Opt, AdamStoppingRules) {
    // x starts at the minimum of x^2, so its gradient is 0 and it never
    // moves: the loss is exactly the offset the callback sets per call
    struct Case {
        const char* what;
        int past;
        int max_no_improvement;
        // offsets[n] belongs to step n. For {10, 20, 5, 30, 40} with a limit of 2, step 1 counts
        // one miss, the 5 in step 2 resets the count, and steps 3 and 4 make two, so the run ends
        // at 4.
        std::vector<float> offsets; // the initial evaluation, then one per step
        ggml_opt_status want;
        int iterations;
        // Given a default so that rows can leave it out; the past 3 row sets 0. Its step losses
        // are 50, 200, 300 and 50, so the fourth differs from the first by 0, which is within
        // delta.
        float eps_f = 1e-5f;
    } cases[] = {
        {"a loss that does not change converges in the first step", 0, 0, {5}, GGML_OPT_STATUS_OK, 1},
        {"two steps without a new best loss", 0, 2, {10, 20, 30, 40}, GGML_OPT_STATUS_OK, 2},
        {"three steps without a new best loss", 0, 3, {10, 20, 30, 40, 50}, GGML_OPT_STATUS_OK, 3},
        {"a new best resets the count", 0, 2, {10, 20, 5, 30, 40}, GGML_OPT_STATUS_OK, 4},
        // first applied in the fourth step, against the loss of the first;
        // applied in the first step it would have stopped there (eps_f 0
        // keeps the unchanged loss from converging)
        {"delta test over past 3", 3, 0, {50, 50, 200, 300, 50}, GGML_OPT_STATUS_OK, 4, 0.0f},
        {"the iteration limit", 0, 0, {1, 2, 3, 4, 5, 6, 7}, GGML_OPT_STATUS_NOT_CONVERGED, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_tensor* x = scalar_param(0.0f);
        // Not a parameter and not given a value: the callback fills it before the first evaluation
        // reads it.
        ggml_tensor* offset = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, 1);
        ggml_tensor* f = ggml_add(ctx_, ggml_sqr(ctx_, x), offset);
        graphs(f);
        ggml_opt_settings s = quiet(GGML_OPT_KIND_ADAM);
        s.past = c.past;
        s.max_no_improvement = c.max_no_improvement;
        s.adam.n_iter = 5;
        s.adam.eps_f = c.eps_f;
        ggml_opt_state opt;
        ggml_opt_init(ctx_, &opt, s, 1);

        Probe probe;
        probe.offset = offset;
        probe.offsets = c.offsets;
        EXPECT_EQ(ggml_opt_resume_g(ctx_, &opt, f, gf_.get(), gb_.get(), Probe::callback, &probe), c.want);
        EXPECT_EQ(opt.iter, c.iterations);
        EXPECT_EQ(probe.calls, c.iterations + 1);
        EXPECT_EQ(value(x), 0.0f);
        EXPECT_EQ(opt.loss_before, c.offsets[0]);
    }
}

TEST_F(Opt, AdamClipsTheGradientNorm) {
    // f = x . w with |w| = 4: the gradient is w
    for (float gclip : {0.0f, 1.0f, 8.0f}) {
        SCOPED_TRACE(gclip);
        ggml_tensor* x = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, 2);
        ggml_set_zero(x);
        ggml_set_param(ctx_, x);
        ggml_tensor* w = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, 2);
        // sqrt(2.4^2 + 3.2^2) = sqrt(5.76 + 10.24) = 4.
        ggml_set_f32_1d(w, 0, 2.4f);
        ggml_set_f32_1d(w, 1, 3.2f);
        ggml_tensor* f = ggml_sum(ctx_, ggml_mul(ctx_, x, w));
        ggml_opt_settings s = quiet(GGML_OPT_KIND_ADAM);
        // 0 switches clipping off, 1 scales the gradient by 1/4, and 8 is above the norm and
        // changes nothing.
        s.adam.gclip = gclip;
        s.adam.n_iter = 1;
        ggml_opt_state opt;
        ggml_opt_init(ctx_, &opt, s, 2);
        ggml_opt_resume(ctx_, &opt, f);
        const float k = gclip == 1.0f ? 0.25f : 1.0f; // a norm below the clip stays
        // after one step the first moment is (1 - beta1) times the gradient
        EXPECT_NEAR(value(opt.adam.m, 0), 0.1f * 2.4f * k, sum_tolerance(1, FLT_EPSILON));
        EXPECT_NEAR(value(opt.adam.m, 1), 0.1f * 3.2f * k, sum_tolerance(1, FLT_EPSILON));
        // v takes the square of the clipped gradient: with clip 1 it is 0.001 * (3.2 * 0.25)^2 =
        // 0.00064.
        EXPECT_NEAR(value(opt.adam.v, 1), 0.001f * (3.2f * k) * (3.2f * k), sum_tolerance(1, FLT_EPSILON));
    }
}

TEST_F(Opt, AdamDecaysOnlyParametersWithEnoughDimensions) {
    // the loss does not depend on the values, so only the decay moves them
    ggml_tensor* mat = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 2, 2);
    ggml_tensor* vec = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, 3);
    ggml_set_f32(mat, 2.0f);
    ggml_set_f32(vec, 2.0f);
    ggml_set_param(ctx_, mat);
    ggml_set_param(ctx_, vec);
    // The gradient of each product is its zero factor, so Adam's own update is 0 while mat and vec
    // remain parameters of the loss.
    ggml_tensor* zm = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 2, 2);
    ggml_tensor* zv = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, 3);
    ggml_set_zero(zm);
    ggml_set_zero(zv);
    ggml_tensor* f = ggml_add(ctx_, ggml_sum(ctx_, ggml_mul(ctx_, mat, zm)), ggml_sum(ctx_, ggml_mul(ctx_, vec, zv)));
    ggml_opt_settings s = quiet(GGML_OPT_KIND_ADAM);
    s.adam.alpha = 0.5f;
    s.adam.decay = 0.2f; // times alpha: 10% per step
    s.adam.n_iter = 1;
    ggml_opt_state opt;
    ggml_opt_init(ctx_, &opt, s, 7);
    ggml_opt_resume(ctx_, &opt, f);
    // 2 * (1 - 0.5 * 0.2) = 1.8. mat has the 2 dimensions decay_min_ndim asks for by default; vec
    // has 1 and must stay exactly 2.
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(value(mat, i), 1.8f) << i;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(value(vec, i), 2.0f) << i;
}

TEST_F(Opt, AdamAccumulatesGradientsAndPassesTheSchedule) {
    ggml_tensor* x = scalar_param(0.0f);
    ggml_tensor* f = parabola(x);
    graphs(f);
    ggml_opt_settings s = quiet(GGML_OPT_KIND_ADAM);
    // Three evaluations each for the starting point and the 2 steps give the 9 callbacks counted
    // below.
    s.n_gradient_accumulation = 3;
    s.adam.n_iter = 2;
    s.adam.sched = 0.5f;
    ggml_opt_state opt;
    ggml_opt_init(ctx_, &opt, s, 1);
    Probe probe;
    // A step updates x first and evaluates afterwards, so g ends up belonging to the final x,
    // which the check on g below relies on.
    ggml_opt_resume_g(ctx_, &opt, f, gf_.get(), gb_.get(), Probe::callback, &probe);
    EXPECT_EQ(probe.steps, (std::vector<int>{0, 1, 2, 0, 1, 2, 0, 1, 2}));
    EXPECT_EQ(probe.scheds, std::vector<float>(9, 0.5f));
    // the average of three equal gradients of (x - 3)^2
    EXPECT_NEAR(value(opt.adam.g), 2 * (value(x) - 3), sum_tolerance(6, FLT_EPSILON));
    // The loss is averaged as well: (0 - 3)^2 = 9, where a plain sum would give 27.
    EXPECT_FLOAT_EQ(opt.loss_before, 9.0f);
}

TEST_F(Opt, LbfgsWolfeCheckAndLineSearchSteps) {
    struct Case {
        const char* what;
        ggml_ls_kind linesearch;
        float wolfe;
        ggml_opt_status want;
    } cases[] = {
        {"defaults pass", GGML_LS_WOLFE, 0.9f, GGML_OPT_STATUS_OK},
        {"wolfe 1 is refused", GGML_LS_WOLFE, 1.0f, GGML_OPT_STATUS_BAD_WOLFE},
        {"wolfe equal to ftol is refused", GGML_LS_STRONG_WOLFE, 1e-4f, GGML_OPT_STATUS_BAD_WOLFE},
        {"Armijo does not look at wolfe", GGML_LS_ARMIJO, 1.0f, GGML_OPT_STATUS_OK},
        {"strong Wolfe", GGML_LS_STRONG_WOLFE, 0.9f, GGML_OPT_STATUS_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_tensor* x = scalar_param(0.0f);
        ggml_tensor* f = parabola(x);
        graphs(f);
        ggml_opt_settings s = quiet(GGML_OPT_KIND_LBFGS);
        s.lbfgs.linesearch = c.linesearch;
        // The Wolfe searches need ftol < wolfe < 1, so 1 and the ftol default of 1e-4 are both
        // refused. Armijo tests the decrease of the loss alone, which is why its row passes with
        // wolfe 1.
        s.lbfgs.wolfe = c.wolfe;
        ggml_opt_state opt;
        ggml_opt_init(ctx_, &opt, s, 1);
        Probe probe;
        probe.watch = x;
        EXPECT_EQ(ggml_opt_resume_g(ctx_, &opt, f, gf_.get(), gb_.get(), Probe::callback, &probe), c.want);
        if (c.want == GGML_OPT_STATUS_BAD_WOLFE) {
            EXPECT_EQ(probe.calls, 0) << "refused before any work";
            continue;
        }
        EXPECT_LT(std::fabs(value(x) - 3.0f), 1e-3f);
        // the start, then the first trial a unit step along -g (step 1/|g|),
        // then the second line search's step 1: exact for a parabola
        ASSERT_GE(probe.seen.size(), 3u);
        EXPECT_EQ(probe.seen[0], 0.0f);
        // The gradient at 0 is 2 (0 - 3) = -6, so the direction is 6 and the step 1/6 lands on 1.
        EXPECT_EQ(probe.seen[1], 1.0f);
        // The first pair has s = 1 - 0 = 1 and y = -4 - (-6) = 2, so the inverse curvature is 1/2.
        // With a gradient of -4 at 1, the new direction is 4 / 2 = 2, and a full step goes from 1
        // to 3.
        EXPECT_EQ(probe.seen[2], 3.0f);
    }
}

TEST_F(Opt, LbfgsStopsAtAStationaryPoint) {
    // At x = 3 the gradient is 0, so the convergence test after the first evaluation ends the run.
    ggml_tensor* x = scalar_param(3.0f);
    ggml_tensor* f = parabola(x);
    graphs(f);
    ggml_opt_state opt;
    ggml_opt_init(ctx_, &opt, quiet(GGML_OPT_KIND_LBFGS), 1);
    Probe probe;
    EXPECT_EQ(ggml_opt_resume_g(ctx_, &opt, f, gf_.get(), gb_.get(), Probe::callback, &probe),
              GGML_OPT_STATUS_OK);
    EXPECT_EQ(probe.calls, 1) << "no line search";
    EXPECT_TRUE(opt.just_initialized);
}

// sum over i of (i + 1) (x_i - 1)^4: a slow valley, so L-BFGS needs many steps
ggml_tensor* quartic(ggml_context* ctx, ggml_tensor* x) {
    const int64_t n = ggml_nelements(x);
    ggml_tensor* one = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
    ggml_tensor* w = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
    ggml_set_f32(one, 1.0f);
    for (int i = 0; i < n; ++i) ggml_set_f32_1d(w, i, (float)(i + 1));
    ggml_tensor* d = ggml_sqr(ctx, ggml_sub(ctx, x, one));
    return ggml_sum(ctx, ggml_mul(ctx, ggml_sqr(ctx, d), w));
}

TEST_F(Opt, LbfgsIterationLimitAndCorrectionRing) {
    struct Case {
        int n_iter;
        int corrections; // stored pairs when the limit ends the run
    } cases[] = {{1, 1}, {7, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n_iter);
        ggml_tensor* x = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, 4);
        ggml_set_f32(x, -2.0f);
        ggml_set_param(ctx_, x);
        ggml_tensor* f = quartic(ctx_, x);
        ggml_opt_settings s = quiet(GGML_OPT_KIND_LBFGS);
        s.lbfgs.n_iter = c.n_iter;
        // Tightened from 1e-5 so that the gradient test doesn't end the run before the limit does.
        s.lbfgs.eps = 1e-9f;
        ggml_opt_state opt;
        ggml_opt_init(ctx_, &opt, s, 4);
        EXPECT_EQ(ggml_opt_resume(ctx_, &opt, f), GGML_OPT_STATUS_NOT_CONVERGED);
        // n_iter + 1 line searches, one pair stored after each but the last
        EXPECT_EQ(opt.lbfgs.k, c.corrections + 1);
        // k starts at 1 and end at 0, and both advance with each stored pair. After 7 pairs k is
        // 8, while end wraps at the default m of 6 to 7 % 6 = 1.
        EXPECT_EQ(opt.lbfgs.end, c.corrections % 6) << "the seventh pair overwrites column 0";
        EXPECT_LT(opt.loss_after, opt.loss_before);
    }
}

TEST_F(Opt, CancelInsideALineSearch) {
    ggml_tensor* x = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, 4);
    ggml_set_f32(x, -2.0f);
    ggml_set_param(ctx_, x);
    ggml_tensor* f = quartic(ctx_, x);
    graphs(f);
    ggml_opt_state opt;
    ggml_opt_init(ctx_, &opt, quiet(GGML_OPT_KIND_LBFGS), 4);
    Probe probe;
    // Call 0 is the evaluation at the start, so calls 1 to 3 are line search trials and the last
    // of them cancels.
    probe.cancel_at = 3;
    EXPECT_EQ(ggml_opt_resume_g(ctx_, &opt, f, gf_.get(), gb_.get(), Probe::callback, &probe),
              GGML_OPT_STATUS_CANCELLED);
    EXPECT_EQ(probe.calls, 4);
    EXPECT_EQ(probe.scheds, std::vector<float>(4, 0.0f)) << "L-BFGS has no schedule";
}

TEST_F(Opt, ALossThatIsNotFiniteFails) {
    struct Case {
        const char* what;
        ggml_opt_kind kind;
        float start;
        float alpha;
    } cases[] = {
        // sqrt(x) minimised: the first Adam step jumps below 0
        {"Adam stepping into NaN", GGML_OPT_KIND_ADAM, 0.5f, 1.0f},
        {"Adam starting at NaN", GGML_OPT_KIND_ADAM, -1.0f, 0.001f},
        // log(x) minimised: the line search runs to 0 and past it
        {"L-BFGS accepting a NaN trial", GGML_OPT_KIND_LBFGS, 1.0f, 0.0f},
        {"L-BFGS starting at NaN", GGML_OPT_KIND_LBFGS, -1.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_tensor* x = scalar_param(c.start);
        // sqrt and log of a negative number are NaN, so a start of -1 fails in the first
        // evaluation. From 0.5, Adam's first step has a size of about alpha = 1 and ends near
        // -0.5. For log, the unit step from 1 leads to 0.
        ggml_tensor* f = c.kind == GGML_OPT_KIND_ADAM ? ggml_sqrt(ctx_, x) : ggml_log(ctx_, x);
        ggml_opt_settings s = quiet(c.kind);
        s.adam.alpha = c.alpha;
        EXPECT_EQ(ggml_opt(ctx_, s, f), GGML_OPT_STATUS_FAILED);
    }
}

TEST_F(Opt, NoRoomForTheWorkBufferIsReported) {
    ggml_tensor* x = scalar_param(0.0f);
    ggml_tensor* f = parabola(x);
    graphs(f);
    for (ggml_opt_kind kind : {GGML_OPT_KIND_ADAM, GGML_OPT_KIND_LBFGS}) {
        ggml_opt_state opt;
        ggml_opt_init(ctx_, &opt, quiet(kind), 1);
        // a pool already full
        Context full(ggml_tensor_overhead());
        // A tensor without elements needs just its header, the exact size of this pool, so no
        // allocation after it can succeed. The graphs were built in ctx_, which leaves the
        // optimizer's work buffer as the thing refused.
        ASSERT_NE(ggml_new_tensor_1d(full, GGML_TYPE_I8, 0), nullptr);
        testing::internal::CaptureStdout();
        const ggml_opt_status r = ggml_opt_resume_g(full, &opt, f, gf_.get(), gb_.get(), nullptr, nullptr);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, GGML_OPT_STATUS_NO_CONTEXT);
        EXPECT_NE(out.find("not enough space in the context's memory pool"), std::string::npos) << out;
        EXPECT_EQ(value(x), 0.0f);
    }

    // ggml_opt with a context too small for its graph records
    Context tiny(1024);
    ggml_tensor* y = scalar_param(0.0f, "y");
    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_opt(tiny, quiet(GGML_OPT_KIND_ADAM), parabola(y)), GGML_OPT_STATUS_NO_CONTEXT);
    // The text isn't checked, but the capture must be ended to give stdout back.
    testing::internal::GetCapturedStdout();
}

TEST_F(Opt, GradientsCountedAsZeroHoldZeros) {
    // a pool full of NaN bytes: the gradients the backward pass counts as
    // zero are zeroed before they are read
    std::vector<uint8_t> pool(16 << 20, 0xff);
    // ctx works inside pool and doesn't own it, so pool is declared first and outlives it. Four
    // 0xff bytes read as a float NaN, so a gradient used before it is written would spoil the loss
    // or a parameter.
    Context ctx(pool.size(), pool.data());
    for (ggml_opt_kind kind : {GGML_OPT_KIND_ADAM, GGML_OPT_KIND_LBFGS}) {
        SCOPED_TRACE(kind);
        // y reaches f only through STEP, which passes no gradient on; x is
        // read through a view, whose rule reads its untouched gradient
        ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
        ggml_tensor* y = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
        ggml_set_f32(x, 0.0f);
        ggml_set_f32(y, 0.5f);
        ggml_set_param(ctx, x);
        ggml_set_param(ctx, y);
        ggml_tensor* three = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
        ggml_set_f32(three, 3.0f);
        // Covers x[1] and x[2], as the offset is one float. x[0] and x[3] get a gradient of 0 and
        // have to stay exactly 0, a check that also fails if a NaN leaks in.
        ggml_tensor* v = ggml_view_1d(ctx, x, 2, sizeof(float));
        ggml_tensor* f = ggml_add(ctx, ggml_sum(ctx, ggml_sqr(ctx, ggml_sub(ctx, v, three))),
                                  ggml_sum(ctx, ggml_step(ctx, y)));
        ggml_opt_settings s = quiet(kind);
        s.adam.alpha = 0.1f;
        EXPECT_EQ(ggml_opt(ctx, s, f), GGML_OPT_STATUS_OK);
        EXPECT_EQ(value(x, 0), 0.0f);
        // the constant 2 from STEP lets Adam stop a little earlier
        EXPECT_LT(std::fabs(value(x, 1) - 3.0f), 1e-2f);
        EXPECT_LT(std::fabs(value(x, 2) - 3.0f), 1e-2f);
        EXPECT_EQ(value(x, 3), 0.0f);
        EXPECT_EQ(value(y, 0), 0.5f);
        EXPECT_EQ(value(y, 1), 0.5f);
    }
}

TEST_F(Opt, ResumingKeepsTheIterationCount) {
    ggml_tensor* x = scalar_param(0.0f);
    ggml_tensor* f = parabola(x);
    graphs(f);
    ggml_opt_settings s = quiet(GGML_OPT_KIND_ADAM);
    s.adam.alpha = 0.1f;
    // Ten steps of about 0.1 bring x to around 1, short of 3, so both runs end at the limit.
    s.adam.n_iter = 10;
    ggml_opt_state opt;
    ggml_opt_init(ctx_, &opt, s, 1);
    EXPECT_EQ(ggml_opt_resume_g(ctx_, &opt, f, gf_.get(), gb_.get(), nullptr, nullptr),
              GGML_OPT_STATUS_NOT_CONVERGED);
    EXPECT_EQ(opt.iter, 10);
    EXPECT_FALSE(opt.just_initialized);
    const float m = value(opt.adam.m);
    EXPECT_NE(m, 0.0f);
    const float after = value(x);
    // The same opt goes in again: n_iter counts the steps of this call, while opt.iter runs on to
    // 20.
    EXPECT_EQ(ggml_opt_resume_g(ctx_, &opt, f, gf_.get(), gb_.get(), nullptr, nullptr),
              GGML_OPT_STATUS_NOT_CONVERGED);
    EXPECT_EQ(opt.iter, 20);
    EXPECT_GT(value(x), after);
    // The second run evaluates afresh at the x it was given, so its loss_before is the loss at the
    // point where the first run ended.
    EXPECT_NEAR(opt.loss_before, (after - 3) * (after - 3), sum_tolerance(9, FLT_EPSILON));
}

TEST_F(Opt, DefaultRunLeavesTheGraphDumps) {
    ggml_tensor* x = scalar_param(0.0f);
    ggml_tensor* f = parabola(x);
    ggml_opt_settings s = ggml_opt_default_params(GGML_OPT_KIND_LBFGS);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_opt(ctx_, s, f), GGML_OPT_STATUS_OK);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("=== GRAPH ==="), std::string::npos);
    EXPECT_NE(out.find("ggml_graph_dump_dot: dot -Tpng opt-forward.dot -o opt-forward.dot.png"), std::string::npos);
    EXPECT_NE(out.find("ggml_graph_dump_dot: dot -Tpng opt-backward.dot -o opt-backward.dot.png"), std::string::npos);
    for (const char* name : {"opt-forward.dot", "opt-backward.dot"}) {
        std::ifstream in(cwd_.dir().file(name));
        std::string first;
        ASSERT_TRUE(std::getline(in, first)) << name;
        EXPECT_EQ(first, "digraph G {");
    }
}

TEST_F(Opt, AnUnwritableDirectoryOnlySkipsTheDumps) {
    ASSERT_EQ(chdir("/proc"), 0); // no files can be made here
    ggml_tensor* x = scalar_param(0.0f);
    ggml_tensor* f = parabola(x);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // A dump that can't be opened is reported on stderr and skipped; status and result stay those
    // of a normal run.
    EXPECT_EQ(ggml_opt(ctx_, ggml_opt_default_params(GGML_OPT_KIND_LBFGS), f), GGML_OPT_STATUS_OK);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ggml_graph_dump_dot: cannot open opt-forward.dot for writing"), std::string::npos) << err;
    EXPECT_NE(err.find("ggml_graph_dump_dot: cannot open opt-backward.dot for writing"), std::string::npos) << err;
    EXPECT_LT(std::fabs(value(x) - 3.0f), 1e-3f);
}

TEST_F(Opt, AdamRequiresAScalarLoss) {
    ggml_tensor* x = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, 2);
    ggml_set_param(ctx_, x);
    ggml_tensor* f = ggml_sqr(ctx_, x);
    // sqr works per element, so f has two values. The assertion aborts in the child process that
    // EXPECT_DEATH starts.
    EXPECT_DEATH(ggml_opt(ctx_, quiet(GGML_OPT_KIND_ADAM), f), assert_regex("ggml_is_scalar(f)"));
}

} // namespace
