// Cross-entropy loss and its gradient: double-precision references, the
// squeezed soft-max at its edges (underflow, -inf logits, one class), task
// counts that leave tasks idle, and the kernels' checks.
#include "kernel-fixture.h"

#include <cfloat>
#include <cmath>

using namespace hostlm_test;

namespace {

// Each test gets a fresh fixture and so a fresh 16 MiB pool. Tensors made in a loop stay in it
// until the test ends, so added cases have to fit beside the existing ones.
class Loss : public testing::Test {
protected:
    Context ctx_{16 << 20};
};

const double kEps = 1e-9;

// (1 - eps) * soft-max + eps of one row, in double.
std::vector<double> squeezed(const float* x, int64_t nc) {
    // Subtracting the row maximum makes the largest exponential exp(0) = 1, so nothing overflows
    // and the sum is at least 1. This needs at least one finite logit in the row.
    double mx = -INFINITY;
    for (int64_t i = 0; i < nc; ++i) mx = std::max(mx, (double)x[i]);
    std::vector<double> p(nc);
    double sum = 0;
    for (int64_t i = 0; i < nc; ++i) sum += p[i] = x[i] == -INFINITY ? 0.0 : std::exp(x[i] - mx);
    // Every entry ends up at eps or more, which keeps the log in reference() finite even for a
    // class of probability 0. The row then sums to 1 + (nc - 1) eps, not to exactly 1.
    for (int64_t i = 0; i < nc; ++i) p[i] = (1 - kEps) * p[i] / sum + kEps;
    return p;
}

// The gradient vectors are flat and row after row, in the element order of the tensors, so element
// i of a computed gradient is compared with grad[i] within grad_tol[i].
struct Reference {
    double loss;
    double tol;
    std::vector<double> grad; // for an incoming gradient d
    std::vector<double> grad_tol;
};

// The loss is the mean over rows of -sum(t log q), with the row count taken from x.size() / nc.
// The gradient is (q - t) d / nr: it uses the squeezed value in place of the plain probability and
// does not differentiate the squeeze itself.
Reference reference(const std::vector<float>& x, const std::vector<float>& t, int64_t nc, double d) {
    const int64_t nr = (int64_t)x.size() / nc;
    Reference r{0, 0, {}, {}};
    double sum_abs = 0;
    for (int64_t row = 0; row < nr; ++row) {
        const std::vector<double> q = squeezed(&x[row * nc], nc);
        for (int64_t i = 0; i < nc; ++i) {
            const double term = t[row * nc + i] * std::log(q[i]);
            r.loss -= term / nr;
            // a float log of a value with a few roundings: |t| eps each
            sum_abs += std::fabs(term) + std::fabs(t[row * nc + i]) * 8;
            // With q = 0.5, t = 0.25, d = -1.5 and three rows this gives 0.25 * -1.5 / 3 = -0.125.
            const double g = (q[i] - t[row * nc + i]) * d / nr;
            r.grad.push_back(g);
            // The tolerance scales with q + |t| and not with |q - t|: where the two nearly cancel,
            // the difference is tiny but still carries the rounding error of q at its full size.
            r.grad_tol.push_back(sum_tolerance((q[i] + std::fabs(t[row * nc + i])) * std::fabs(d) / nr, FLT_EPSILON, 8));
        }
    }
    r.tol = sum_tolerance(sum_abs / nr, FLT_EPSILON, 8);
    return r;
}

// The function returns a value, so it can only use EXPECT; a failed run is reported and the float
// is still read. Each call computes into the same tensor, hence the result is handed back by
// value.
float computed_loss(ggml_tensor* loss, int n_threads) {
    EXPECT_EQ(compute_graph(loss, n_threads), GGML_EXIT_SUCCESS);
    return ggml_get_f32_1d(loss, 0);
}

// A random target distribution per row.
std::vector<float> distributions(Rng& rng, int64_t nc, int64_t nr) {
    std::vector<float> t(nc * nr);
    for (int64_t r = 0; r < nr; ++r) {
        double s = 0;
        // s adds up the floats as stored, since the inner assignment yields the rounded value.
        // Dividing by it makes each row sum to 1 up to float rounding.
        for (int64_t i = 0; i < nc; ++i) s += t[r * nc + i] = rng.uniform(0, 1);
        for (int64_t i = 0; i < nc; ++i) t[r * nc + i] = (float)(t[r * nc + i] / s);
    }
    return t;
}

TEST_F(Loss, MatchesDoublePrecisionReference) {
    ggml_context* ctx = ctx_;
    Rng rng(71);
    SCOPED_TRACE(rng.seed_text());
    struct Case {
        const char* what;
        int64_t nc, nr;
        bool one_hot;
    } cases[] = {
        {"one class per row", 1, 3, false},
        {"short rows, one-hot targets", 5, 7, true},
        {"rows of 33 with distributions", 33, 4, false},
        {"fewer rows than tasks", 16, 2, false},
        {"one long row", 1000, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> x = rng.uniform_vector(c.nc * c.nr, -4, 4);
        std::vector<float> t = distributions(rng, c.nc, c.nr);
        if (c.one_hot) {
            std::fill(t.begin(), t.end(), 0.0f);
            for (int64_t r = 0; r < c.nr; ++r) t[r * c.nc + rng.uniform_int(0, (int)c.nc - 1)] = 1;
        }
        ggml_tensor* xt = tensor_f32(ctx, {c.nc, c.nr}, x);
        ggml_tensor* tt = tensor_f32(ctx, {c.nc, c.nr}, t);
        // A negative incoming gradient other than 1 shows whether the kernel multiplies by d with
        // its sign.
        ggml_tensor* d  = tensor_f32(ctx, {1}, {-1.5f});
        const Reference ref = reference(x, t, c.nc, -1.5);

        ggml_tensor* loss = ggml_cross_entropy_loss(ctx, xt, tt);
        // No case has as many as eight rows, so eight threads always outnumber the rows. The loss
        // is held to a tolerance here because grouping the rows differently among tasks can change
        // how their sum rounds.
        for (int n : {1, 3, 8}) {
            EXPECT_NEAR(computed_loss(loss, n), ref.loss, ref.tol) << n << " threads";
        }
        // Exact equality holds only while no task adds up two rows. With seven rows on three tasks
        // some partial sums cover several rows, and their rounding may differ from the eight-task
        // run.
        if (c.nr <= 3) {
            // one row per busy task, the idle ones add their cleared 0
            EXPECT_EQ(computed_loss(loss, 3), computed_loss(loss, 8));
        }

        ggml_tensor* back = ggml_cross_entropy_loss_back(ctx, xt, tt, d);
        // A gradient element depends on its own row alone, so unlike the loss it can be compared
        // across thread counts. The values read next are those this helper leaves in the tensor.
        ASSERT_NO_FATAL_FAILURE(expect_thread_invariant(back, {3, 8}));
        const std::vector<float> g = values(back);
        for (size_t i = 0; i < g.size(); ++i) {
            EXPECT_NEAR(g[i], ref.grad[i], ref.grad_tol[i]) << "element " << i;
        }
    }
}

TEST_F(Loss, SqueezedSoftMaxAtItsEdges) {
    ggml_context* ctx = ctx_;
    const float inf = INFINITY;
    // -log(1e-9) in single precision arithmetic: the loss of a target whose
    // probability underflowed
    const double floor_loss = -std::log((double)1e-9f);
    // exp(-200) is about 1e-87, far below the smallest float, so that class keeps only eps and
    // costs about 20.723. In the two-row case the other row costs -log(0.5) = 0.693, and the mean
    // is about 10.708.
    struct Case {
        const char* what;
        std::vector<int64_t> ne;
        std::vector<float> x, t;
        double want;
    } cases[] = {
        {"one class: the squeezed value rounds to 1 and the loss is 0", {1, 2}, {3, -7}, {1, 1}, 0.0},
        {"an underflowed target probability costs -log(1e-9)", {2}, {0, -200}, {0, 1}, floor_loss},
        {"a -inf logit gets probability eps without exp", {2}, {-inf, 5}, {1, 0}, floor_loss},
        {"two rows average their losses", {2, 2}, {0, -200, 0, 0}, {0, 1, 1, 0},
         (floor_loss - std::log((1 - kEps) * 0.5 + kEps)) / 2},
    };
    for (const Case& c : cases) {
        ggml_tensor* loss = ggml_cross_entropy_loss(ctx, tensor_f32(ctx, c.ne, c.x), tensor_f32(ctx, c.ne, c.t));
        // The added 1 keeps the tolerance above zero for the one-class case, whose expected loss
        // is 0.
        EXPECT_NEAR(computed_loss(loss, 4), c.want, sum_tolerance(std::fabs(c.want) + 1, FLT_EPSILON)) << c.what;
    }

    // the gradient of a -inf logit is eps - target; its row still sums to
    // (nc - 1) eps for a distribution target
    ggml_tensor* x = tensor_f32(ctx, {3}, {-inf, 1, 1});
    // The soft-max of this row is {0, 0.5, 0.5}, so the expected gradient is {eps, 0.25, -0.25}.
    ggml_tensor* t = tensor_f32(ctx, {3}, {0, 0.25f, 0.75f});
    ggml_tensor* back = ggml_cross_entropy_loss_back(ctx, x, t, tensor_f32(ctx, {1}, {1}));
    ASSERT_EQ(compute_graph(back, 2), GGML_EXIT_SUCCESS);
    const std::vector<float> g = values(back);
    // This can be exact: a zero probability leaves eps alone, and subtracting 0, multiplying by 1
    // and averaging over one row round nothing.
    EXPECT_EQ(g[0], 1e-9f);
    EXPECT_NEAR(g[1], 0.5 - 0.25, sum_tolerance(1, FLT_EPSILON));
    EXPECT_NEAR(g[2], 0.5 - 0.75, sum_tolerance(1, FLT_EPSILON));
    EXPECT_NEAR(g[0] + g[1] + g[2], 2e-9, sum_tolerance(2, FLT_EPSILON));
}

// Calls one pass of a node by hand with the given work buffer.
void run_pass(ggml_tensor* node, ggml_task_type type, int nth, std::vector<float>& work) {
    // The pass runs as task 0. The size passed is that of the vector in bytes, so a test controls
    // what the kernel sees as its work size by the vector's length.
    ggml_compute_params params = {type, 0, nth, work.size() * sizeof(float), work.data()};
    ggml_compute_forward(&params, node);
}

TEST_F(Loss, PassesUseTheirPartOfTheWorkBuffer) {
    ggml_context* ctx = ctx_;
    Rng rng(72);
    const int64_t nc = 6, nr = 5;
    const int nth = 3;
    ggml_tensor* x = tensor_f32(ctx, {nc, nr}, rng.uniform_vector(nc * nr, -2, 2));
    ggml_tensor* t = tensor_f32(ctx, {nc, nr}, distributions(rng, nc, nr));
    ggml_tensor* loss = ggml_cross_entropy_loss(ctx, x, t);
    ASSERT_EQ(compute_graph(loss, nth), GGML_EXIT_SUCCESS);
    // The value is copied out now because the passes below overwrite the same tensor. The graph
    // run uses the same nth, so the rows are grouped alike and the two results can be compared
    // exactly.
    const float want = ggml_get_f32_1d(loss, 0);

    // exactly the floats the kernel needs; INIT clears them all
    std::vector<float> work(nth + nth * nc, NAN);
    // The buffer holds 3 + 3 * 6 = 21 floats, all NaN beforehand, so a float that INIT leaves
    // alone fails the comparison with 0.
    run_pass(loss, GGML_TASK_INIT, nth, work);
    for (float w : work) EXPECT_EQ(w, 0.0f);
    for (int ith = 0; ith < nth; ++ith) {
        ggml_compute_params params = {GGML_TASK_COMPUTE, ith, nth, work.size() * sizeof(float), work.data()};
        ggml_compute_forward(&params, loss);
    }
    run_pass(loss, GGML_TASK_FINALIZE, nth, work);
    EXPECT_EQ(ggml_get_f32_1d(loss, 0), want);

    // 20 floats, one short of the 21 needed. Each pass is tried on its own, since each has to make
    // the check itself.
    std::vector<float> small(nth + nth * nc - 1);
    for (ggml_task_type type : {GGML_TASK_INIT, GGML_TASK_COMPUTE, GGML_TASK_FINALIZE}) {
        EXPECT_DEATH(run_pass(loss, type, nth, small),
                     assert_regex("params->wsize >= sizeof(float) * (nth + nth * nc)"));
    }
}

TEST_F(Loss, ChecksItsOperands) {
    ggml_context* ctx = ctx_;
    ggml_tensor* h = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4, 2);
    ggml_tensor* f = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 2);
    // Four entries of 0.25 make every row a proper distribution, so f serves as logits and as
    // targets.
    ggml_set_f32(f, 0.25f);
    ggml_tensor* d = tensor_f32(ctx, {1}, {1});
    EXPECT_DEATH(compute_graph(ggml_cross_entropy_loss(ctx, h, h), 1), assert_regex("false"));
    EXPECT_DEATH(compute_graph(ggml_cross_entropy_loss_back(ctx, h, h, d), 1), assert_regex("false"));

    // Transposing a 2 x 4 tensor gives the 4 x 2 shape of f with swapped strides. The shapes
    // therefore match and only contiguity is left to object to.
    ggml_tensor* ft = ggml_transpose(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 4));
    EXPECT_DEATH(compute_graph(ggml_cross_entropy_loss(ctx, ft, f), 1), assert_regex("ggml_is_contiguous(src0)"));
    EXPECT_DEATH(compute_graph(ggml_cross_entropy_loss(ctx, f, ft), 1), assert_regex("ggml_is_contiguous(src1)"));
    EXPECT_DEATH(compute_graph(ggml_cross_entropy_loss_back(ctx, f, ft, d), 1),
                 assert_regex("ggml_is_contiguous(src1)"));
}

} // namespace
