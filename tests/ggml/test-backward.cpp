// Backward graphs: the gradient of every operation with a rule against
// central differences of the forward graph, the shape of the gradient
// graphs the rules build, the rule checks, keep and checkpointing.
#include "ops-fixture.h"

#include <cfloat>
#include <cmath>
#include <functional>

using namespace hostlm_test;
using ops_test::f32;
using ops_test::param;

namespace {

// Each Context in these tests gets its own pool of this size, which holds the tensors and their
// data. A new gradient case therefore needs to fit 32 MiB on its own, not together with the other
// cases.
constexpr size_t kPool = 32 * 1024 * 1024;

// Copies the elements out through the flat index, so the result keeps its numbers when a later
// graph computation overwrites the tensor. The gradient and checkpointing tests depend on that.
std::vector<float> values(const ggml_tensor* t) {
    std::vector<float> v((size_t)ggml_nelements(t));
    for (size_t i = 0; i < v.size(); ++i) v[i] = ggml_get_f32_1d(t, (int)i);
    return v;
}

// The length of ne sets the number of dimensions. With away_from_zero the bound lo is ignored:
// magnitudes come from 0.3 to hi and get a random sign. The data is written at once, so the
// context has to allocate tensor memory on creation.
ggml_tensor* random_tensor(ggml_context* ctx, Rng& rng, const std::vector<int64_t>& ne, float lo,
                           float hi, bool away_from_zero = false) {
    ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, (int)ne.size(), ne.data());
    float* d = (float*)t->data;
    for (int64_t i = 0; i < ggml_nelements(t); ++i) {
        if (away_from_zero) {
            // kinks at 0 stay further away than any difference step
            d[i] = rng.uniform(0.3f, hi) * (rng.uniform_int(0, 1) ? 1.0f : -1.0f);
        } else {
            d[i] = rng.uniform(lo, hi);
        }
    }
    return t;
}

// Holds row indices for GET_ROWS and positions for ROPE. The values are in place before any graph
// runs, and the tensor carries no gradient.
ggml_tensor* i32_vector(ggml_context* ctx, const std::vector<int32_t>& v) {
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, (int64_t)v.size());
    memcpy(t->data, v.data(), v.size() * sizeof(int32_t));
    return t;
}

using Build = std::function<ggml_tensor*(ggml_context*, const std::vector<ggml_tensor*>&, Rng&)>;

// One operation under test: parameters of these shapes, the node built
// from them, and the precision the forward computation has.
struct GradCase {
    // Shown through SCOPED_TRACE, so a failed comparison names its case.
    const char* what;
    std::vector<std::vector<int64_t>> shapes;
    Build build;
    // Range of the random parameters. Cases such as DIV, SQRT and LOG narrow it to 0.5 to 2, which
    // keeps the inputs clear of 0 even at the wider step of 0.02.
    float lo = -2.0f, hi = 2.0f;
    bool away_from_zero = false;
    double eps = FLT_EPSILON; // relative error of one forward rounding
    double roundings = 16;    // of each term of the loss
    // The test also uses twice this step. Rounding error in the loss is divided by the step, so
    // cases with a coarse forward computation take 0.25 instead of 0.01, which amplifies that
    // error 25 times less.
    float h = 1e-2f;          // difference step
    // Such a node must have a single element, because the test seeds its gradient with 1 and reads
    // the loss from element 0.
    bool is_loss = false;     // the node is the loss itself, not weighted and summed
};

// The half-precision tables (soft-max exponential, SiLU) round input and
// output to 11 bits: for inputs of at most 2 in magnitude, an error of 3
// units of 2^-11 in one rounding of each value.
constexpr double kHalfTable = 3.0 / 2048.0;

// Trailing values are positional: lo, hi, away_from_zero, eps, roundings, h, is_loss. A case's
// random seed follows from its position in the table, so inserting a case in the middle changes
// the inputs of those behind it.
const GradCase kGradCases[] = {
    {"DUP passes the gradient on", {{3, 2}},
     [](ggml_context* ctx, const auto& x, Rng&) { return ggml_dup(ctx, x[0]); }},
    {"CPY gives the source the gradient of the copy", {{3, 2}},
     [](ggml_context* ctx, const auto& x, Rng&) {
         return ggml_cpy(ctx, x[0], ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2));
     }},
    {"ADD feeds both operands", {{4, 3}, {4, 3}},
     [](ggml_context* ctx, const auto& x, Rng&) { return ggml_add(ctx, x[0], x[1]); }},
    {"ADD of x with itself gives 2, not 1", {{4, 3}},
     [](ggml_context* ctx, const auto& x, Rng&) { return ggml_add(ctx, x[0], x[0]); }},
    {"ADD1: the scalar's gradient is the sum of g, not its mean", {{4, 3}, {1}},
     [](ggml_context* ctx, const auto& x, Rng&) { return ggml_add1(ctx, x[0], x[1]); }},
    {"ACC: the region's gradient goes to b", {{4, 3}, {2, 2}},
     [](ggml_context* ctx, const auto& x, Rng&) {
         // Offset 4 bytes is one float, so the 2 x 2 region covers flat elements 1, 2, 5 and 6 of
         // the 4 x 3 tensor. ACC adds b there, so x[0] still receives the full gradient.
         return ggml_acc(ctx, x[0], x[1], x[0]->nb[1], x[0]->nb[2], x[0]->nb[3], 4);
     }},
    {"SUB subtracts from the second operand", {{5}, {5}},
     [](ggml_context* ctx, const auto& x, Rng&) { return ggml_sub(ctx, x[0], x[1]); }},
    {"MUL", {{4, 2}, {4, 2}},
     [](ggml_context* ctx, const auto& x, Rng&) { return ggml_mul(ctx, x[0], x[1]); }},
    {"MUL of x with itself", {{4, 2}},
     [](ggml_context* ctx, const auto& x, Rng&) { return ggml_mul(ctx, x[0], x[0]); }},
    {"DIV", {{4, 2}, {4, 2}},
     [](ggml_context* ctx, const auto& x, Rng&) { return ggml_div(ctx, x[0], x[1]); },
     0.5f, 2.0f},
    {"SQR", {{5, 2}},
     [](ggml_context* ctx, const auto& x, Rng&) { return ggml_sqr(ctx, x[0]); }},
    {"SQRT", {{5, 2}},
     [](ggml_context* ctx, const auto& x, Rng&) { return ggml_sqrt(ctx, x[0]); }, 0.5f, 2.0f},
    {"LOG", {{5, 2}},
     [](ggml_context* ctx, const auto& x, Rng&) { return ggml_log(ctx, x[0]); }, 0.5f, 2.0f},
    {"SUM", {{4, 3}},
     [](ggml_context* ctx, const auto& x, Rng&) { return ggml_sum(ctx, x[0]); }},
    {"SUM_ROWS", {{4, 3, 2}},
     [](ggml_context* ctx, const auto& x, Rng&) { return ggml_sum_rows(ctx, x[0]); }},
    {"REPEAT sums the gradient of every copy", {{3, 1, 2}},
     [](ggml_context* ctx, const auto& x, Rng&) {
         // From 3 x 1 x 2 to 6 x 4 x 2 each source element appears 2 * 4 = 8 times, and its
         // gradient is the sum over those 8 places.
         return ggml_repeat(ctx, x[0], ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 6, 4, 2));
     }},
    {"REPEAT_BACK repeats the gradient", {{3, 4}},
     [](ggml_context* ctx, const auto& x, Rng&) {
         return ggml_repeat_back(ctx, x[0], ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 1));
     }},
    {"RMS_NORM", {{5, 3}},
     [](ggml_context* ctx, const auto& x, Rng&) { return ggml_rms_norm(ctx, x[0], 1e-5f); }},
    {"MUL_MAT feeds both factors", {{4, 3}, {4, 2}},
     [](ggml_context* ctx, const auto& x, Rng&) { return ggml_mul_mat(ctx, x[0], x[1]); }},
    {"MUL_MAT of a matrix broadcast over two planes", {{4, 3}},
     [](ggml_context* ctx, const auto& x, Rng& rng) {
         // The second factor has two planes and the first only one, so the gradient of x[0] has to
         // be summed over both planes to get back to its 4 x 3 shape. The random factor is no
         // parameter and is not checked.
         return ggml_mul_mat(ctx, x[0], random_tensor(ctx, rng, {4, 2, 2}, -2, 2));
     }},
    {"SCALE feeds the tensor and the factor", {{4, 3}, {1}},
     [](ggml_context* ctx, const auto& x, Rng&) { return ggml_scale(ctx, x[0], x[1]); }},
    {"SET: the overwritten region gets nothing, b gets it", {{4, 3}, {2, 2}},
     [](ggml_context* ctx, const auto& x, Rng&) {
         // Offset 8 bytes is two floats: flat elements 2, 3, 6 and 7 are replaced by b, so x[0]
         // must get a gradient of 0 there.
         return ggml_set(ctx, x[0], x[1], x[0]->nb[1], x[0]->nb[2], x[0]->nb[3], 8);
     }},
    {"SET_1D lays b over a flat", {{4, 3}, {5}},
     [](ggml_context* ctx, const auto& x, Rng&) { return ggml_set_1d(ctx, x[0], x[1], 12); }},
    {"CONT of a TRANSPOSE", {{3, 4}},
     [](ggml_context* ctx, const auto& x, Rng&) {
         return ggml_cont(ctx, ggml_transpose(ctx, x[0]));
     }},
    {"RESHAPE", {{6, 2}},
     [](ggml_context* ctx, const auto& x, Rng&) { return ggml_reshape_2d(ctx, x[0], 4, 3); }},
    {"RESHAPE under a TRANSPOSE gets a non-contiguous gradient", {{6, 2}},
     [](ggml_context* ctx, const auto& x, Rng&) {
         return ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, x[0], 4, 3)));
     }},
    {"VIEW accumulates into the viewed region", {{5, 4}},
     [](ggml_context* ctx, const auto& x, Rng&) {
         // Two of five elements per row, from element 1 on, over three rows: flat elements 1, 2,
         // 6, 7, 11 and 12. The rest of x[0] must end with a gradient of 0.
         return ggml_view_2d(ctx, x[0], 2, 3, x[0]->nb[1], 4);
     }},
    {"two VIEWs of one tensor add up", {{6}},
     [](ggml_context* ctx, const auto& x, Rng&) {
         // The views cover elements 0 to 2 and 2 to 4, so the products are x0*x2, x1*x3 and x2*x4.
         // Element 2 collects a share through both views, and element 5 collects none.
         return ggml_mul(ctx, ggml_view_1d(ctx, x[0], 3, 0), ggml_view_1d(ctx, x[0], 3, 8));
     }},
    {"PERMUTE gets the inverse permutation", {{2, 3, 4}},
     [](ggml_context* ctx, const auto& x, Rng&) {
         // This permutation turns 2 x 3 x 4 into 3 x 4 x 2. It is a cycle of three axes and not
         // its own inverse: applied again it would give 4 x 2 x 3, so a rule that reused it would
         // not even match the shape.
         return ggml_cont(ctx, ggml_permute(ctx, x[0], 2, 0, 1, 3));
     }},
    {"GET_ROWS adds the gradient of a repeated row twice", {{3, 5}},
     [](ggml_context* ctx, const auto& x, Rng&) {
         // Row 4 is fetched twice and must sum both shares, while rows 1, 2 and 3 are not fetched
         // and must get 0.
         return ggml_get_rows(ctx, x[0], i32_vector(ctx, {4, 0, 4}));
     }},
    {"DIAG_MASK_ZERO", {{3, 3, 2}},
     [](ggml_context* ctx, const auto& x, Rng&) { return ggml_diag_mask_zero(ctx, x[0], 0); }},
    {"SOFT_MAX", {{5, 2}},
     [](ggml_context* ctx, const auto& x, Rng&) { return ggml_soft_max(ctx, x[0]); },
     -1.0f, 1.0f, false, kHalfTable, 2, 0.25f},
    {"SOFT_MAX of DIAG_MASK_INF", {{4, 3}},
     [](ggml_context* ctx, const auto& x, Rng&) {
         // With one past column, row 0 keeps columns 0 and 1, row 1 keeps 0 to 2 and row 2 keeps
         // all four. Masked entries become minus infinity, so soft-max gives them probability 0
         // and no gradient flows back.
         return ggml_soft_max(ctx, ggml_diag_mask_inf(ctx, x[0], 1));
     },
     -1.0f, 1.0f, false, kHalfTable, 2, 0.25f},
    {"ROPE", {{4, 2, 3}},
     [](ggml_context* ctx, const auto& x, Rng&) {
         // One position is needed for each index of the third dimension, here three. Position 0 is
         // the unrotated case, and the jump to 5 shows that positions are read from the tensor and
         // not counted up.
         return ggml_rope(ctx, x[0], i32_vector(ctx, {0, 1, 5}), 4, 0, 16);
     }},
    {"ROPE of the NeoX halves with scaled frequencies", {{4, 2, 3}},
     [](ggml_context* ctx, const auto& x, Rng&) {
         return ggml_rope_custom(ctx, x[0], i32_vector(ctx, {2, 3, 7}), 4, 2, 16, 0, 1000.0f,
                                 0.5f, 0.0f, 1.0f, 0.0f, 0.0f);
     }},
    {"ABS", {{6}},
     [](ggml_context* ctx, const auto& x, Rng&) { return ggml_abs(ctx, x[0]); },
     -2.0f, 2.0f, true},
    {"SGN has no gradient", {{6}},
     [](ggml_context* ctx, const auto& x, Rng&) {
         // SGN is constant on either side of 0, so the whole gradient must come from the direct
         // x[0] operand. The inputs stay at least 0.3 from 0, so no difference step crosses the
         // jump.
         return ggml_add(ctx, ggml_sgn(ctx, x[0]), x[0]);
     },
     -2.0f, 2.0f, true},
    {"NEG", {{6}},
     [](ggml_context* ctx, const auto& x, Rng&) { return ggml_neg(ctx, x[0]); }},
    {"STEP has no gradient", {{6}},
     [](ggml_context* ctx, const auto& x, Rng&) {
         return ggml_add(ctx, ggml_step(ctx, x[0]), x[0]);
     },
     -2.0f, 2.0f, true},
    {"RELU", {{6}},
     [](ggml_context* ctx, const auto& x, Rng&) { return ggml_relu(ctx, x[0]); },
     -2.0f, 2.0f, true},
    {"SILU", {{6}},
     [](ggml_context* ctx, const auto& x, Rng&) { return ggml_silu(ctx, x[0]); },
     -1.0f, 1.0f, false, kHalfTable, 2, 0.25f},
    {"CROSS_ENTROPY_LOSS of the logits", {{5, 3}},
     [](ggml_context* ctx, const auto& x, Rng& rng) {
         // Soft-max turns the random values into rows that sum to 1, as target probabilities do.
         // They are not derived from a parameter, so only the logits are differentiated.
         ggml_tensor* t = random_tensor(ctx, rng, {5, 3}, 0.0f, 1.0f);
         return ggml_cross_entropy_loss(ctx, x[0], ggml_soft_max(ctx, t));
     }},
    {"CROSS_ENTROPY_LOSS as the loss", {{4, 2}},
     [](ggml_context* ctx, const auto& x, Rng& rng) {
         ggml_tensor* t = random_tensor(ctx, rng, {4, 2}, 0.0f, 1.0f);
         return ggml_cross_entropy_loss(ctx, x[0], ggml_soft_max(ctx, t));
     },
     -2.0f, 2.0f, false, FLT_EPSILON, 16, 1e-2f, true},
    {"the seed gradient handed on twice by the last ADD counts both times", {{5}},
     [](ggml_context* ctx, const auto& x, Rng&) {
         // The loss is 2 * sum(x^2) with gradient 4x. If the second share of the seed replaced the
         // first instead of adding to it, the result would be 2x.
         ggml_tensor* s = ggml_sum(ctx, ggml_sqr(ctx, x[0]));
         return ggml_add(ctx, s, s);
     },
     -2.0f, 2.0f, false, FLT_EPSILON, 16, 1e-2f, true},
};

// Loss of the forward graph after changing one input element.
double loss_at(ggml_cgraph* gf, ggml_tensor* f, float* x, float value) {
    // x points into the data of a parameter, so the change is seen by the graph without a rebuild.
    // The old value is put back afterwards, but the forward nodes, f included, keep the results of
    // the changed input.
    const float keep = *x;
    *x = value;
    // EXPECT and not ASSERT, because a fatal GoogleTest assertion returns without a value and
    // cannot be used in a function that returns double.
    EXPECT_EQ(compute_graph(gf, 1), GGML_EXIT_SUCCESS);
    *x = keep;
    return ggml_get_f32_1d(f, 0);
}

// Central difference at step h, over the step the floats actually took.
double central_difference(ggml_cgraph* gf, ggml_tensor* f, float* x, float h) {
    // Both ends are rounded to float. Near 1.5 floats lie about 1.2e-7 apart, so the distance is
    // not exactly 2h, and dividing by the real distance takes this error out.
    const float up = *x + h, down = *x - h;
    return (loss_at(gf, f, x, up) - loss_at(gf, f, x, down)) / ((double)up - (double)down);
}

// For each case the test builds a scalar loss, computes its gradients once with the backward
// graph, then nudges each parameter element in the forward graph and compares slopes. The
// tolerance is derived from the size of the loss terms instead of being a fixed number.
TEST(Backward, GradientsMatchCentralDifferences) {
    uint32_t seed = 300;
    for (const GradCase& c : kGradCases) {
        SCOPED_TRACE(c.what);
        Rng rng(seed++);
        SCOPED_TRACE(rng.seed_text());
        Context ctx(kPool);

        std::vector<ggml_tensor*> xs;
        for (const auto& shape : c.shapes) {
            // The parameters must be marked before the operation is built, because ggml gives a
            // node a gradient when it is created and only if one of its sources has one.
            xs.push_back(param(ctx, random_tensor(ctx, rng, shape, c.lo, c.hi, c.away_from_zero)));
        }
        ggml_tensor* y = c.build(ctx, xs, rng);
        // The strided VIEW case comes out non-contiguous. The copy packs it so that y and w can be
        // read by the same flat index below.
        if (!ggml_is_contiguous(y)) y = ggml_cont(ctx, y);
        // random weights, so that every output element matters differently
        ggml_tensor* w = random_tensor(ctx, rng, {y->ne[0], y->ne[1], y->ne[2], y->ne[3]}, -1, 1);
        // With weights of 1 the error estimate below works for both kinds of case, although w does
        // not enter the graph here.
        if (c.is_loss) ggml_set_f32(w, 1.0f);
        // With a seed of 1 on f, the weighted sum makes w itself the gradient that reaches y, so
        // the rule under test is fed uneven values.
        ggml_tensor* f = c.is_loss ? y : ggml_sum(ctx, ggml_mul(ctx, y, w));

        std::unique_ptr<ggml_cgraph> gf = new_graph();
        ggml_build_forward_expand(gf.get(), f);
        std::unique_ptr<ggml_cgraph> gb = new_graph();
        *gb = *gf;
        // gb started as a copy of the forward graph and gets the gradient nodes appended, so
        // computing gb alone runs both passes. The call also points each parameter's grad at its
        // final gradient node.
        ggml_build_backward_expand(ctx, gf.get(), gb.get(), false);

        // Reset zeroes the gradients recorded in gf, the one of f among them, so the seed has to
        // be set after it.
        ggml_graph_reset(gf.get());
        ggml_set_f32(f->grad, 1.0f);
        ASSERT_EQ(compute_graph(gb.get(), 3), GGML_EXIT_SUCCESS);

        // rounding of one loss evaluation: a few roundings of every term
        const std::vector<float> yv = values(y), wv = values(w);
        // f and y must be read here, before the differences start, since loss_at overwrites them.
        // For a case that is its own loss the estimate becomes |f| + |f|.
        double terms = std::fabs(ggml_get_f32_1d(f, 0));
        for (size_t i = 0; i < yv.size(); ++i) terms += std::fabs((double)yv[i] * wv[i]);
        const double loss_err = sum_tolerance(terms, c.eps, c.roundings);

        for (size_t p = 0; p < xs.size(); ++p) {
            ASSERT_NE(xs[p]->grad, nullptr);
            ASSERT_TRUE(ggml_are_same_shape(xs[p], xs[p]->grad));
            // The backward graph is not run again after this point: only the forward graph is
            // recomputed for the differences.
            const std::vector<float> grad = values(xs[p]->grad);
            float* xd = (float*)xs[p]->data;
            for (size_t i = 0; i < grad.size(); ++i) {
                // Two loss values, each off by up to loss_err, are divided by 2h, which leaves an
                // error of up to loss_err / h.
                const double d1 = central_difference(gf.get(), f, &xd[i], c.h);
                // The truncation error of a central difference grows with the square of the step:
                // about e for d1 and 4e for d2. Their distance is then about 3e, which covers the
                // error of d1.
                const double d2 = central_difference(gf.get(), f, &xd[i], 2 * c.h);
                // rounding over the step, the truncation error (bounded by
                // the change between the two steps) and the gradient's own
                // rounding
                const double tol = loss_err / c.h + std::fabs(d1 - d2) +
                                   sum_tolerance(std::fabs(d1) + std::fabs(grad[i]), c.eps, c.roundings);
                EXPECT_NEAR(grad[i], d1, tol) << "parameter " << p << " element " << i;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The graphs the rules build

class BackwardGraph : public testing::Test {
protected:
    // Declared before the graphs, so it is destroyed after them. The graphs hold pointers to
    // tensors that live in this context.
    Context ctx_{kPool};

    // The backward graph of f built from a fresh forward graph.
    void build(ggml_tensor* f, bool keep = false) {
        // A second call replaces both graphs. Building also changes the grad pointers of the
        // tensors, so a test that wants the original gradient has to save it before calling.
        gf_ = new_graph();
        ggml_build_forward_expand(gf_.get(), f);
        gb_ = new_graph();
        *gb_ = *gf_;
        ggml_build_backward_expand(ctx_, gf_.get(), gb_.get(), keep);
    }

    std::unique_ptr<ggml_cgraph> gf_, gb_;
};

TEST_F(BackwardGraph, SquareIsTheSumOfTwoProducts) {
    ggml_context* ctx = ctx_;
    ggml_tensor* x = param(ctx, f32(ctx, {4}, "x"));
    // The gradient tensor from before the build, kept to show that it does not turn up as an
    // operand of the sum.
    ggml_tensor* x_grad0 = x->grad;
    ggml_tensor* y = ggml_mul(ctx, x, x);
    build(y);
    // the first contribution replaced the zero gradient, the second added
    ASSERT_EQ(x->grad->op, GGML_OP_ADD);
    for (int i = 0; i < 2; ++i) {
        const ggml_tensor* m = x->grad->src[i];
        EXPECT_EQ(m->op, GGML_OP_MUL) << i;
        EXPECT_EQ(m->src[0], x) << i;
        EXPECT_EQ(m->src[1], y->grad) << i;
    }
    EXPECT_NE(x->grad->src[0], x_grad0);
    // The parameter's gradient depends on all the other gradient nodes here, so it comes last in
    // the computing order.
    EXPECT_EQ(gb_->nodes[gb_->n_nodes - 1], x->grad);
}

TEST_F(BackwardGraph, OneContributionIsTheGradientItself) {
    ggml_context* ctx = ctx_;
    ggml_tensor* x = param(ctx, f32(ctx, {4}));
    ggml_tensor* y = ggml_sqr(ctx, x);
    build(y);
    // 2 * x * g, with no addition and no copy
    ASSERT_EQ(x->grad->op, GGML_OP_SCALE);
    EXPECT_EQ(x->grad->src[0]->op, GGML_OP_MUL);
    // The factor is a constant filled in when the graph is built, so it can be read without
    // computing anything.
    EXPECT_EQ(ggml_get_f32_1d(x->grad->src[1], 0), 2.0f);
    // the forward nodes come first, the gradient nodes behind them
    EXPECT_EQ(gb_->nodes[0], gf_->nodes[0]);
    // A parameter counts as a node and not as a leaf because it has a gradient. So x is node 0 and
    // y is node 1.
    EXPECT_EQ(gb_->nodes[1], y);
    EXPECT_GT(gb_->n_nodes, gf_->n_nodes);
}

TEST_F(BackwardGraph, PassedOnGradientIsNotZeroAnyMore) {
    ggml_context* ctx = ctx_;
    ggml_tensor* x = param(ctx, f32(ctx, {4}));
    ggml_tensor* y = ggml_add(ctx, x, x);
    build(y);
    // x's gradient first became y's gradient, then the second share was
    // added to it instead of replacing it
    ASSERT_EQ(x->grad->op, GGML_OP_ADD);
    // Both operands are the same tensor, giving 2g. Had the handed-on gradient still counted as
    // zero, the second share would have replaced it and left g.
    EXPECT_EQ(x->grad->src[0], y->grad);
    EXPECT_EQ(x->grad->src[1], y->grad);
}

TEST_F(BackwardGraph, SumOfAParameterRepeatsThenAddsOne) {
    ggml_context* ctx = ctx_;
    ggml_tensor* p = param(ctx, f32(ctx, {3, 2}));
    ggml_tensor* p_grad0 = p->grad;
    ggml_tensor* s1 = ggml_sum(ctx, p);
    ggml_tensor* s2 = ggml_sum(ctx, p);
    // The sum visits s1 before s2, and the backward pass walks the nodes in reverse, so s2
    // contributes first. Swapping the operands would swap the roles checked below.
    build(ggml_add(ctx, s1, s2));
    // s2 (the later node) gave the repeat, s1 added its share with ADD1
    ASSERT_EQ(p->grad->op, GGML_OP_ADD1);
    const ggml_tensor* rep = p->grad->src[0];
    ASSERT_EQ(rep->op, GGML_OP_REPEAT);
    EXPECT_TRUE(ggml_are_same_shape(rep, p));
    EXPECT_EQ(rep->src[0], s2->grad);
    EXPECT_EQ(p->grad->src[1], s1->grad);
    EXPECT_NE(rep, p_grad0);
}

TEST_F(BackwardGraph, KeepGivesFreshGradients) {
    ggml_context* ctx = ctx_;
    ggml_tensor* x = param(ctx, f32(ctx, {4}));
    ggml_tensor* y = ggml_sqr(ctx, x);
    ggml_tensor* f = ggml_sum(ctx, y);
    build(f);
    // These pointers must be saved now, because the second build moves x->grad and f->grad to new
    // tensors.
    ggml_tensor* first_x = x->grad;
    ggml_tensor* first_f = f->grad;
    const int first_nodes = gb_->n_nodes;

    // a second backward graph from the same forward graph
    std::unique_ptr<ggml_cgraph> gb2 = new_graph();
    *gb2 = *gf_;
    // With keep the gradients are replaced by new tensors, both in the forward nodes and in gf's
    // own list. Otherwise the second graph would extend the nodes of the first.
    ggml_build_backward_expand(ctx, gf_.get(), gb2.get(), true);
    EXPECT_NE(f->grad, first_f);
    EXPECT_EQ(gf_->grads[gf_->n_nodes - 1], f->grad);
    EXPECT_NE(x->grad, first_x);
    EXPECT_EQ(gb2->n_nodes, first_nodes);
    for (int i = 0; i < gb2->n_nodes; ++i) {
        EXPECT_NE(gb2->nodes[i], first_x) << i;
        EXPECT_NE(gb2->nodes[i], first_f) << i;
    }
    // The seed has no operation behind it, so it appears among the leafs and has to be looked for
    // there as well.
    for (int i = 0; i < gb2->n_leafs; ++i) {
        EXPECT_NE(gb2->leafs[i], first_f) << i;
    }
    // the first graph still computes its own gradients
    ggml_set_f32(x, 3.0f);
    // The seed goes to the saved first_f, since f->grad now belongs to the second graph. With x =
    // 3 the gradient is 2 * 3 * 1 = 6.
    ggml_set_f32(first_f, 1.0f);
    ASSERT_EQ(compute_graph(gb_.get(), 1), GGML_EXIT_SUCCESS);
    EXPECT_EQ(values(first_x), std::vector<float>(4, 6.0f));
}

TEST_F(BackwardGraph, ViewOfHalvesMovesItsLayoutToTheGradientType) {
    ggml_context* ctx = ctx_;
    // an F16 tensor whose gradient is F32
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 32, 4);
    ggml_set_param(ctx, t);
    // Replaces the gradient that ggml_set_param made in the tensor's own type, so that element
    // sizes differ: 2 bytes in the data and 4 in the gradient.
    t->grad = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 4);
    ggml_tensor* v = ggml_view_2d(ctx, t, 8, 2, 64, 6);
    v->grad = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 2);
    build(v);

    // offset 6 and stride 64 in halves are 12 and 128 in floats
    ggml_tensor* acc = t->grad;
    ASSERT_EQ(acc->op, GGML_OP_ACC);
    // The words are the strides nb1, nb2, nb3 and then the offset. The view has nb1 = 64 and nb2 =
    // nb3 = 2 * 64 = 128, and each doubles with the element size.
    EXPECT_EQ(acc->op_params[0], 128);
    EXPECT_EQ(acc->op_params[1], 256);
    EXPECT_EQ(acc->op_params[2], 256);
    EXPECT_EQ(acc->op_params[3], 12);
    EXPECT_EQ(acc->src[1], v->grad);
    // the untouched gradient is read only multiplied by 0
    EXPECT_EQ(acc->src[0]->op, GGML_OP_SCALE);
    EXPECT_EQ(ggml_get_f32_1d(acc->src[0]->src[1], 0), 0.0f);

    ggml_tensor* t3 = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 32, 4);
    ggml_set_param(ctx, t3);
    t3->grad = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 4);
    // Byte offset 3 falls inside a 2-byte element, so it has no counterpart in floats and the rule
    // must refuse it.
    ggml_tensor* v3 = ggml_view_2d(ctx, t3, 8, 2, 64, 3);
    v3->grad = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 2);
    EXPECT_DEATH(build(v3), assert_regex("offset % n0 == 0"));
}

TEST_F(BackwardGraph, RopeBackCarriesFrequenciesButNotYarn) {
    ggml_context* ctx = ctx_;
    ggml_tensor* x = param(ctx, f32(ctx, {8, 2, 3}));
    ggml_tensor* pos = i32_vector(ctx, {0, 1, 2});
    // The original context length, extrapolation factor and betas are deliberately not 0, so
    // carrying any of them into the gradient node would show up in the words compared below.
    build(ggml_rope_custom(ctx, x, pos, 8, 0, 512, 4096, 10000.0f, 0.5f, 1.0f, 1.0f, 32.0f, 1.0f));
    ASSERT_EQ(x->grad->op, GGML_OP_ROPE_BACK);
    EXPECT_EQ(x->grad->src[1], pos);
    const std::vector<int32_t> want = {0, 8, 0, 512, ops_test::f32_word(10000.0f),
                                       ops_test::f32_word(0.5f), ops_test::f32_word(0.0f), 0};
    // Goes over the whole parameter area, so the words behind the eight expected ones must be 0
    // too.
    for (int i = 0; i < GGML_MAX_OP_PARAMS / 4; ++i) {
        EXPECT_EQ(x->grad->op_params[i], i < (int)want.size() ? want[i] : 0) << "word " << i;
    }
}

TEST_F(BackwardGraph, RopeBackOfAGradientNodeRotatesForward) {
    ggml_context* ctx = ctx_;
    ggml_tensor* x = param(ctx, f32(ctx, {8, 2, 3}));
    ggml_tensor* pos = i32_vector(ctx, {0, 1, 2});
    ggml_tensor* rb = ggml_rope_back(ctx, x, pos, 8, 2, 512, 10000.0f, 0.5f, 1.5f, true);
    rb->grad = ggml_dup_tensor(ctx, rb); // no constructor makes ROPE_BACK a gradient node
    build(rb);
    ASSERT_EQ(x->grad->op, GGML_OP_ROPE);
    // the context length lands in the n_orig_ctx word; xPos is carried over
    const std::vector<int32_t> want = {0, 8, 2, 0, 512, ops_test::f32_word(10000.0f),
                                       ops_test::f32_word(0.5f), 0, ops_test::f32_word(1.0f), 0,
                                       0, ops_test::f32_word(1.5f), 1};
    for (int i = 0; i < GGML_MAX_OP_PARAMS / 4; ++i) {
        EXPECT_EQ(x->grad->op_params[i], i < (int)want.size() ? want[i] : 0) << "word " << i;
    }
}

TEST_F(BackwardGraph, FlashAttentionSplitsOneGradientVector) {
    ggml_context* ctx = ctx_;
    // q and k of 5 x 3 and 5 x 7 floats: the views start at multiples of 16 bytes
    ggml_tensor* q = param(ctx, f32(ctx, {5, 3, 1}));
    ggml_tensor* k = param(ctx, f32(ctx, {5, 7, 1}));
    ggml_tensor* v = param(ctx, f32(ctx, {7, 5, 1}));
    build(ggml_flash_attn(ctx, q, k, v, true));
    ggml_tensor* back = nullptr;
    // q takes 15 floats or 60 bytes, rounded up to 64. k takes 35 floats or 140 bytes, rounded up
    // to 144, so v starts at 208.
    const size_t want_offs[3] = {0, 64, 64 + 144};
    ggml_tensor* const srcs[3] = {q, k, v};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const ggml_tensor* g = srcs[i]->grad;
        ASSERT_EQ(g->op, GGML_OP_RESHAPE);
        EXPECT_TRUE(ggml_are_same_shape(g, srcs[i]));
        const ggml_tensor* view = g->src[0];
        ASSERT_EQ(view->op, GGML_OP_VIEW);
        EXPECT_EQ(view->view_offs, want_offs[i]);
        EXPECT_EQ(ggml_nelements(view), ggml_nelements(srcs[i]));
        // The first source fixes which node is the shared result, and the other two must view that
        // same node. Three separate backward nodes would repeat the work.
        if (back == nullptr) back = view->src[0];
        EXPECT_EQ(view->src[0], back);
    }
    ASSERT_EQ(back->op, GGML_OP_FLASH_ATTN_BACK);
    // The masked flag of the forward call has to reach the backward operation.
    EXPECT_EQ(back->op_params[0], 1);
}

TEST_F(BackwardGraph, CrossEntropyTargetsReceiveNothing) {
    ggml_context* ctx = ctx_;
    ggml_tensor* x = param(ctx, f32(ctx, {5, 2}));
    ggml_tensor* t = param(ctx, f32(ctx, {5, 2}));
    // t is a parameter and so owns a gradient tensor. An unchanged pointer after the build proves
    // that the rule contributed nothing to it.
    ggml_tensor* t_grad0 = t->grad;
    ggml_tensor* loss = ggml_cross_entropy_loss(ctx, x, t);
    build(loss);
    ASSERT_EQ(x->grad->op, GGML_OP_CROSS_ENTROPY_LOSS_BACK);
    EXPECT_EQ(x->grad->src[0], x);
    EXPECT_EQ(x->grad->src[1], t);
    EXPECT_EQ(x->grad->src[2], loss->grad);
    EXPECT_EQ(t->grad, t_grad0);
}

TEST_F(BackwardGraph, OperationsWithoutARuleFail) {
    ggml_context* ctx = ctx_;
    ggml_tensor* a = param(ctx, f32(ctx, {4, 5, 2}));
    ggml_tensor* m = param(ctx, f32(ctx, {4, 5}));
    ggml_tensor* idx = i32_vector(ctx, {0, 1});
    struct Case {
        const char* what;
        ggml_tensor* node;
    } cases[] = {
        {"CONCAT passes construction but has no rule", ggml_concat(ctx, a, a)},
        {"OUT_PROD", ggml_out_prod(ctx, m, m)},
        {"SILU_BACK", ggml_silu_back(ctx, m, m)},
        {"SOFT_MAX_BACK", ggml_soft_max_back(ctx, m, m)},
        {"GET_ROWS_BACK", ggml_get_rows_back(ctx, m, idx, m)},
        {"TANH", ggml_tanh(ctx, m)},
        {"GELU", ggml_gelu(ctx, m)},
    };
    for (const Case& c : cases) {
        // Without a gradient the backward pass would skip the node, and the missing rule would
        // never be reached.
        ASSERT_NE(c.node->grad, nullptr) << c.what;
        // The build dies in a child process, so the shared parameters a and m keep their gradients
        // for the next case.
        EXPECT_DEATH(build(c.node), assert_regex("false")) << c.what;
    }
}

TEST_F(BackwardGraph, Checks) {
    ggml_context* ctx = ctx_;
    std::unique_ptr<ggml_cgraph> empty = new_graph();
    std::unique_ptr<ggml_cgraph> gb = new_graph();
    EXPECT_DEATH(ggml_build_backward_expand(ctx, empty.get(), gb.get(), false),
                 assert_regex("gf->n_nodes > 0"));

    // a SET whose destination has another type than the result
    ggml_tensor* a = param(ctx, f32(ctx, {4, 3}));
    ggml_tensor* b = param(ctx, f32(ctx, {2}));
    ggml_tensor* s = ggml_set_1d(ctx, a, b, 0);
    // s itself stays F32. Only its gradient is swapped for an F16 one, which is enough to make the
    // two types differ.
    s->grad = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4, 3);
    EXPECT_DEATH(build(s), assert_regex("tensor->grad->type == tensor->type"));
}

// ---------------------------------------------------------------------------
// Checkpointing

struct Chain {
    ggml_tensor* x;
    // Passed as the checkpoint: its value is kept, and the nodes behind it may be recomputed from
    // it.
    ggml_tensor* h1;
    ggml_tensor* f;
};

// f = sum(sqr(h1 * w)) with h1 = sqr(x): the gradient of the outer square
// reads h1 * w, which is recomputed from the checkpoint h1.
Chain chain(ggml_context* ctx, Rng& rng) {
    Chain c;
    c.x = param(ctx, random_tensor(ctx, rng, {6}, -1, 1));
    ggml_tensor* w = random_tensor(ctx, rng, {6}, -1, 1);
    c.h1 = ggml_sqr(ctx, c.x);
    // Written out, f = sum(w^2 * x^4), so the gradient of x is 4 * w^2 * x^3.
    c.f = ggml_sum(ctx, ggml_sqr(ctx, ggml_mul(ctx, c.h1, w)));
    return c;
}

// Seeds and reads through the current grad pointers of c, so it has to run before another backward
// build moves them to a different graph.
std::vector<float> gradient(ggml_cgraph* gf, ggml_cgraph* gb, const Chain& c) {
    ggml_graph_reset(gf);
    ggml_set_f32(c.f->grad, 1.0f);
    EXPECT_EQ(compute_graph(gb, 2), GGML_EXIT_SUCCESS);
    return values(c.x->grad);
}

TEST(Checkpointing, RecomputesFromCheckpointsWithTheSameGradient) {
    Rng rng(401);
    Context ctx(kPool);
    const Chain c = chain(ctx, rng);
    std::unique_ptr<ggml_cgraph> gf = new_graph();
    ggml_build_forward_expand(gf.get(), c.f);
    std::unique_ptr<ggml_cgraph> gb = new_graph(), gb_tmp = new_graph();

    ggml_tensor* checkpoints[] = {c.h1};
    ggml_build_backward_gradient_checkpointing(ctx, gf.get(), gb.get(), gb_tmp.get(), checkpoints, 1);
    const std::vector<float> with = gradient(gf.get(), gb.get(), c);
    int clones = 0;
    // The forward nodes come first in gb, so the search for clones starts behind them.
    for (int i = gf->n_nodes; i < gb->n_nodes; ++i) {
        const std::string name = gb->nodes[i]->name;
        // The suffix has 8 characters. The length test comes first so that size() - 8 cannot wrap
        // around for a short name.
        if (name.size() > 8 && name.compare(name.size() - 8, 8, " (clone)") == 0) {
            ++clones;
            EXPECT_NE(gb->nodes[i]->op, GGML_OP_NONE);
        }
        EXPECT_NE(gb->nodes[i], c.h1) << "a checkpoint is kept, not cloned";
    }
    EXPECT_GT(clones, 0);

    // the plain backward graph of the same function
    std::unique_ptr<ggml_cgraph> plain = new_graph();
    *plain = *gf;
    // Keep gives this graph its own gradient tensors. The checkpointed gradient was copied out
    // before, since c.x->grad points into the new graph from here on.
    ggml_build_backward_expand(ctx, gf.get(), plain.get(), true);
    // Compared without a tolerance: the clones repeat the same operations on the same values, so
    // the floats have to be identical.
    EXPECT_EQ(gradient(gf.get(), plain.get(), c), with);
}

TEST(Checkpointing, NoCheckpointsIsThePlainBackwardGraph) {
    Rng rng(402);
    Context ctx(kPool);
    const Chain c = chain(ctx, rng);
    std::unique_ptr<ggml_cgraph> gf = new_graph();
    ggml_build_forward_expand(gf.get(), c.f);

    std::unique_ptr<ggml_cgraph> gb = new_graph(), gb_tmp = new_graph();
    // With a count of 0 the checkpoint array may be null.
    ggml_build_backward_gradient_checkpointing(ctx, gf.get(), gb.get(), gb_tmp.get(), nullptr, 0);
    std::unique_ptr<ggml_cgraph> plain = new_graph();
    *plain = ggml_build_backward(ctx, gf.get(), true);

    ASSERT_EQ(gb->n_nodes, plain->n_nodes);
    ASSERT_EQ(gb->n_leafs, plain->n_leafs);
    for (int i = 0; i < gb->n_nodes; ++i) {
        // Gradient nodes are new tensors in each build, so only their operations can be compared.
        // The forward nodes are shared and must be the very same pointers.
        EXPECT_EQ(gb->nodes[i]->op, plain->nodes[i]->op) << i;
        if (i < gf->n_nodes) {
            EXPECT_EQ(gb->nodes[i], plain->nodes[i]) << i;
        }
    }

    // A checkpoint may be listed only once: the second entry finds its key already in the
    // replacement table and the check fails.
    ggml_tensor* twice[] = {c.h1, c.h1};
    EXPECT_DEATH(ggml_build_backward_gradient_checkpointing(ctx, gf.get(), gb.get(), gb_tmp.get(), twice, 2),
                 assert_regex("replacements->keys[k] == NULL"));
}

} // namespace
