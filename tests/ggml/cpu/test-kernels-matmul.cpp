// Matrix product, outer product and the row-gather gradient: results against
// double-precision references for every weight type the traits table can
// multiply, broadcasting, strided operands and results, thread invariance,
// work-buffer sizes and the checks.
#include "transformer-fixture.h"

#include <cfloat>

using namespace hostlm_test;

namespace {

// Nothing is released from the pool while a test runs, and the largest test builds weights,
// activations and results for every weight type times every shape. The pool has to hold their sum.
class MatMul : public testing::Test {
protected:
    Context ctx_{256 << 20};
};

// ne12 must be a multiple of ne02 and ne13 of ne03, because the reference divides them to find how
// many activation slices share a weight slice.
struct Shape {
    const char* what;
    int64_t ne00, ne01, ne02, ne03; // weight
    int64_t ne11, ne12, ne13;       // activations (ne10 = ne00)
};

// Rows of the weight's dot partner as the kernel sees them: F16 weights
// take activations rounded to half precision, quantized ones 8-bit codes.
std::vector<float> as_partner(ggml_type weight, const std::vector<float>& x) {
    // Quantized types get the activations back unrounded; the error of their 8-bit codes is
    // covered by the tolerance in reference_mul_mat() instead.
    return weight == GGML_TYPE_F16 ? rounded_f16(x) : x;
}

// dst = W x with W's slices shared by consecutive groups of activation slices.
void reference_mul_mat(const Shape& s, const std::vector<float>& w, const std::vector<float>& x, bool quantized,
                       std::vector<double>* want, std::vector<double>* tol) {
    // With 2 weight slices and 8 activation slices r2 is 4: activation slices 0 to 3 use weight
    // slice 0, and 4 to 7 use slice 1.
    const int64_t r2 = s.ne12 / s.ne02, r3 = s.ne13 / s.ne03;
    const int64_t k = s.ne00;
    want->clear();
    tol->clear();
    for (int64_t i3 = 0; i3 < s.ne13; ++i3)
    for (int64_t i2 = 0; i2 < s.ne12; ++i2)
    for (int64_t i1 = 0; i1 < s.ne11; ++i1)
    for (int64_t i0 = 0; i0 < s.ne01; ++i0) {
        // Both vectors are packed, whatever the tensors' strides. For weights of 48 x 4 x 1 x 2
        // and activations with ne12 = 3 and ne13 = 4, r2 is 3 and r3 is 2, so i3 = 3, i2 = 2, i0 =
        // 1 selects weight row 1 * 4 + 1 = 5, at float 240.
        const float* wr = &w[((i3 / r3 * s.ne02 + i2 / r2) * s.ne01 + i0) * k];
        const float* xr = &x[((i3 * s.ne12 + i2) * s.ne11 + i1) * k];
        double sum = 0, abs_terms = 0, abs_w = 0, amax_x = 0;
        for (int64_t j = 0; j < k; ++j) {
            sum += (double)wr[j] * xr[j];
            abs_terms += std::fabs((double)wr[j] * xr[j]);
            abs_w += std::fabs(wr[j]);
            amax_x = std::fmax(amax_x, std::fabs(xr[j]));
        }
        // Results are appended with i0 running fastest, the order in which they are compared with
        // values(y).
        want->push_back(sum);
        // blocked float sums: depth about k/32 plus the lane reduction
        double t = sum_tolerance(abs_terms, FLT_EPSILON, 8.0 + k / 32.0);
        // 8-bit activation codes are off by at most half a step of amax/127
        if (quantized) t += abs_w * amax_x / 127.0;
        // The quantized share allows a whole step per weight, twice the half-step bound. For 64
        // weights of size 0.5 and a largest activation of 1 it comes to 32 / 127, about 0.25.
        tol->push_back(t);
    }
}

// Weight types the product can take in this build: a dot product and, for
// making test data, conversions both ways and the partner's from_float.
std::vector<ggml_type> weight_types() {
    std::vector<ggml_type> types;
    for (int t = 0; t < GGML_TYPE_COUNT; ++t) {
        const ggml_type type = (ggml_type)t;
        // Skipping these ids also protects the caller, which takes row lengths modulo the block
        // size and would divide by zero.
        if (ggml_blck_size(type) == 0) continue; // retired ids
        const ggml_type_traits_t tr = ggml_internal_get_type_traits(type);
        if (tr.vec_dot == nullptr || !has_conversions(type)) continue;
        // An F32 partner needs no conversion. Any other partner type must offer from_float, since
        // the activation rows start out as F32.
        if (tr.vec_dot_type != GGML_TYPE_F32 && ggml_internal_get_type_traits(tr.vec_dot_type).from_float == nullptr) {
            continue;
        }
        types.push_back(type);
    }
    return types;
}

TEST_F(MatMul, MatchesDoublePrecisionForEveryWeightType) {
    ggml_context* ctx = ctx_;
    Rng rng(7);
    SCOPED_TRACE(rng.seed_text());
    const Shape shapes[] = {
        {"one activation row: the weight rows are divided", 64, 70, 1, 1, 1, 1, 1},
        {"few weight rows, many activations: the activations are divided", 33, 8, 1, 1, 40, 1, 1},
        {"equal row counts divide the activations", 31, 20, 1, 1, 20, 1, 1},
        {"broadcast: 2 weight slices over 8 activation slices, in groups of 4", 32, 5, 2, 1, 3, 8, 1},
        {"broadcast over dimension 3", 48, 4, 1, 2, 2, 3, 4},
        {"more tasks than rows: idle tasks write nothing", 16, 3, 1, 1, 1, 1, 1},
        {"partial 16 x 16 tiles on both edges", 100, 37, 1, 1, 19, 1, 1},
    };
    const std::vector<ggml_type> types = weight_types();
    // Without this a build whose traits list came out empty would pass by looping over nothing.
    ASSERT_GE(types.size(), 2u) << "F32 and F16 always multiply";
    for (ggml_type type : types) {
        const int64_t blck = ggml_blck_size(type);
        const bool quantized = ggml_is_quantized(type);
        for (const Shape& base : shapes) {
            Shape s = base;
            // Rounds the row length up: with blocks of 32 a length of 33 becomes (33 + 31) / 32 *
            // 32 = 64, and with blocks of 256 a length of 100 becomes 256. Types with a block size
            // of 1 keep the length as listed.
            if (s.ne00 % blck != 0) s.ne00 = (s.ne00 + blck - 1) / blck * blck; // whole blocks
            SCOPED_TRACE(std::string(ggml_type_name(type)) + ": " + s.what);
            ggml_tensor* w = tensor_of(ctx, type, {s.ne00, s.ne01, s.ne02, s.ne03},
                                       rng.uniform_vector(s.ne00 * s.ne01 * s.ne02 * s.ne03));
            ggml_tensor* x = random_f32(ctx, rng, {s.ne00, s.ne11, s.ne12, s.ne13}, -1, 1);
            ggml_tensor* y = ggml_mul_mat(ctx, w, x);
            // This also computes y, which the comparison below reads. Both thread counts exceed
            // the three weight rows of the idle-task shape.
            ASSERT_NO_FATAL_FAILURE(expect_thread_invariant(y, {4, 15}));

            std::vector<double> want, tol;
            // The reference multiplies the weights as stored, read back through floats_of(), so
            // the error of quantizing the weights themselves needs no tolerance.
            reference_mul_mat(s, floats_of(w), as_partner(type, values(x)), quantized, &want, &tol);
            expect_near_each(values(y), want, tol, "product");
        }
    }
}

TEST_F(MatMul, ReadsPermutedActivationsThroughTheirStrides) {
    ggml_context* ctx = ctx_;
    Rng rng(11);
    SCOPED_TRACE(rng.seed_text());
    // [64, 5 tokens, 3 heads] seen as [64, 3, 5]: rows packed, rows and slices strided
    ggml_tensor* x0 = random_f32(ctx, rng, {64, 5, 3}, -1, 1);
    // The view has rows 64 * 5 floats apart and slices 64 floats apart, so a slice step is smaller
    // than a row step. Code that assumed packed rows would read the wrong tokens.
    ggml_tensor* x = ggml_permute(ctx, x0, 0, 2, 1, 3);
    ASSERT_FALSE(ggml_is_contiguous(x));
    const Shape s = {"permuted", 64, 7, 5, 1, 3, 5, 1};
    // F32 weights read the activations in place, while F16 weights need them converted first, so
    // the strides are followed on both routes.
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        SCOPED_TRACE(ggml_type_name(type));
        ggml_tensor* w = tensor_of(ctx, type, {64, 7, 5}, rng.uniform_vector(64 * 7 * 5));
        ggml_tensor* y = ggml_mul_mat(ctx, w, x);
        ASSERT_NO_FATAL_FAILURE(expect_thread_invariant(y, {4, 15}));
        std::vector<double> want, tol;
        // values(x) has to list the permuted tensor in its logical order, because the reference
        // indexes it as packed [64, 3, 5] data.
        reference_mul_mat(s, floats_of(w), as_partner(type, values(x)), false, &want, &tol);
        expect_near_each(values(y), want, tol, "product of a permuted operand");
    }
}

TEST_F(MatMul, WritesAResultViewAtItsOwnStrides) {
    ggml_context* ctx = ctx_;
    Rng rng(13);
    SCOPED_TRACE(rng.seed_text());
    const Shape s = {"wide rows", 40, 9, 1, 1, 6, 2, 1};
    ggml_tensor* w = random_f32(ctx, rng, {40, 9}, -1, 1);
    ggml_tensor* x = random_f32(ctx, rng, {40, 6, 2}, -1, 1);
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);

    // the result lives inside a larger matrix: rows 12 floats apart, slices 80
    const float canary = 12345.0f;
    // The last float of the view is 8 + 12 * 5 + 80 = 148, inside the 156 allocated. A product
    // here sums 40 terms of at most 1 in size, so a stray result cannot pass for the canary.
    ggml_tensor* big = tensor_f32(ctx, {12, 6 * 2 + 1}, std::vector<float>(12 * 13, canary));
    // The node is redirected after it is built and before it is computed. Slice 1 starts at float
    // 80, past the 72 floats that six rows take up, so there are gaps between rows and between
    // slices.
    y->data = big->data;
    y->nb[1] = 12 * sizeof(float);
    y->nb[2] = 80 * sizeof(float);
    y->nb[3] = y->nb[2] * 2;
    ASSERT_EQ(compute_graph(y, 4), GGML_EXIT_SUCCESS);

    std::vector<double> want, tol;
    reference_mul_mat(s, values(w), values(x), false, &want, &tol);
    expect_near_each(values(y), want, tol, "strided result");
    std::vector<bool> inside(12 * 13, false);
    // Marks the 9 * 6 * 2 = 108 floats the view covers; the remaining 48 must still hold the
    // canary.
    for (int i2 = 0; i2 < 2; ++i2)
    for (int i1 = 0; i1 < 6; ++i1)
    for (int i0 = 0; i0 < 9; ++i0) inside[i0 + 12 * i1 + 80 * i2] = true;
    const float* b = (const float*)big->data;
    int touched = 0;
    for (int i = 0; i < 12 * 13; ++i) touched += !inside[i] && b[i] != canary;
    EXPECT_EQ(touched, 0) << "floats outside the view were written";
}

TEST_F(MatMul, WorkBufferHoldsTheConvertedActivations) {
    ggml_context* ctx = ctx_;
    // The operands are left unfilled because this test only plans the graphs and never computes
    // them.
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 8);
    struct Case {
        const char* what;
        ggml_type weight;
        ggml_tensor* src1;
        size_t want; // before the per-thread padding
    } cases[] = {
        {"F32 weights read F32 activations in place", GGML_TYPE_F32, x, 0},
        {"F16 weights: every activation row in half precision", GGML_TYPE_F16, x, 2 * 64 * 8},
        {"a permuted operand takes no buffer with F32 weights", GGML_TYPE_F32,
         ggml_permute(ctx, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 2, 4), 0, 2, 1, 3), 0},
    };
    for (const Case& c : cases) {
        ggml_tensor* w = ggml_new_tensor_2d(ctx, c.weight, 64, 16);
        std::unique_ptr<ggml_cgraph> g = new_graph();
        ggml_build_forward_expand(g.get(), ggml_mul_mat(ctx, w, c.src1));
        const ggml_cplan plan = ggml_graph_plan(g.get(), 4);
        // With four threads the padding is 64 bytes for each thread but one. The F16 case thus
        // wants 2 * 64 * 8 + 64 * 3 = 1216 bytes, while a product that converts nothing gets no
        // padding either.
        EXPECT_EQ(plan.work_size, c.want == 0 ? 0 : c.want + 64 * 3) << c.what;
        // The product is the last node; in the permuted case the permute comes before it as a node
        // of its own.
        EXPECT_EQ(plan.n_tasks[g->n_nodes - 1], 4) << c.what;
    }
}

TEST_F(MatMul, RejectsWhatItCannotMultiply) {
    ggml_context* ctx = ctx_;
    // Rows of 256 hold exactly one Q8_K block, so the tensors can be built and the refusal comes
    // from the computation.
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, 2);
    // integer and Q8_K rows have no dot product: never a weight
    for (ggml_type type : {GGML_TYPE_I32, GGML_TYPE_Q8_K}) {
        ggml_tensor* y = ggml_mul_mat(ctx, ggml_new_tensor_2d(ctx, type, 256, 4), x);
        EXPECT_DEATH(compute_graph(y, 1), assert_regex("false")) << ggml_type_name(type);
    }
    // activations are F32 rows
    ggml_tensor* h = ggml_mul_mat(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 256, 4),
                                  ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 256, 2));
    // The F16 weight is acceptable here, so it is the F16 activations alone that trip the check.
    EXPECT_DEATH(compute_graph(h, 1), assert_regex("nb10 == sizeof(float)"));
}

// ---------------------------------------------------------------------------
// OUT_PROD

// dst[i0, i1] = sum over j of a[i0, j] * b[i1, j], per slice.
void reference_out_prod(const ggml_tensor* a, const std::vector<float>& av, const ggml_tensor* b,
                        const std::vector<float>& bv, std::vector<double>* want, std::vector<double>* tol) {
    // a is [ne00, ne01] and b is [ne10, ne01]: they share dimension 1, which is summed away, and
    // the result is [ne00, ne10].
    const int64_t ne00 = a->ne[0], ne01 = a->ne[1], ne10 = b->ne[0];
    want->clear();
    tol->clear();
    for (int64_t i3 = 0; i3 < a->ne[3]; ++i3)
    for (int64_t i2 = 0; i2 < a->ne[2]; ++i2)
    for (int64_t i1 = 0; i1 < ne10; ++i1)
    for (int64_t i0 = 0; i0 < ne00; ++i0) {
        double sum = 0, abs_terms = 0;
        for (int64_t j = 0; j < ne01; ++j) {
            // For a of 8 x 20 and b of 3 x 20 with i2 = 1, j = 3, i0 = 2 and i1 = 1, a is read at
            // (20 + 3) * 8 + 2 = 186 and b at 23 * 3 + 1 = 70.
            const double t = (double)av[((i3 * a->ne[2] + i2) * ne01 + j) * ne00 + i0] *
                             bv[((i3 * b->ne[2] + i2) * b->ne[1] + j) * ne10 + i1];
            sum += t;
            abs_terms += std::fabs(t);
        }
        want->push_back(sum);
        // The rounding depth grows with ne01 because it allows for the terms being added to an
        // element one after another, unlike the blocked sums of the matrix product.
        tol->push_back(sum_tolerance(abs_terms, FLT_EPSILON, 2.0 + ne01));
    }
}

TEST_F(MatMul, OuterProductAccumulatesOverTheSharedDimension) {
    ggml_context* ctx = ctx_;
    Rng rng(17);
    SCOPED_TRACE(rng.seed_text());
    struct Case {
        const char* what;
        int64_t ne00, ne01, ne10, ne2;
        bool transposed_b;
    } cases[] = {
        {"40 inner rows: one 32-row step and eight single steps", 37, 40, 5, 1, false},
        {"20 inner rows: single steps only", 8, 20, 3, 2, false},
        {"64 inner rows: two 32-row steps", 33, 64, 18, 1, false},
        {"a transposed b is read through its strides", 12, 40, 7, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_tensor* a = random_f32(ctx, rng, {c.ne00, c.ne01, c.ne2}, -1, 1);
        // The transposed b is created as [ne01, ne10] so that it has the same logical shape as the
        // plain one. Only its strides differ, and the reference needs no special case.
        ggml_tensor* b = c.transposed_b
                             ? ggml_transpose(ctx, random_f32(ctx, rng, {c.ne01, c.ne10, c.ne2}, -1, 1))
                             : random_f32(ctx, rng, {c.ne10, c.ne01, c.ne2}, -1, 1);
        ggml_tensor* y = ggml_out_prod(ctx, a, b);
        ASSERT_NO_FATAL_FAILURE(expect_thread_invariant(y, {4, 15}));
        std::vector<double> want, tol;
        reference_out_prod(a, values(a), b, values(b), &want, &tol);
        expect_near_each(values(y), want, tol, "outer product");
    }

    // quantized first operands go through their to_float, where it exists
    for (ggml_type type : {GGML_TYPE_Q4_0, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K, GGML_TYPE_Q6_K}) {
        if (!has_conversions(type)) continue;
        SCOPED_TRACE(ggml_type_name(type));
        // A row of 256 is a whole number of blocks for each type in the list, and 40 inner rows
        // match the first case above.
        ggml_tensor* a = tensor_of(ctx, type, {256, 40}, rng.uniform_vector(256 * 40));
        ggml_tensor* b = random_f32(ctx, rng, {6, 40}, -1, 1);
        ggml_tensor* y = ggml_out_prod(ctx, a, b);
        ASSERT_NO_FATAL_FAILURE(expect_thread_invariant(y, {4, 15}));
        std::vector<double> want, tol;
        // No quantization allowance is needed: a is compared through its decoded floats and b
        // stays F32.
        reference_out_prod(a, floats_of(a), b, values(b), &want, &tol);
        expect_near_each(values(y), want, tol, "quantized outer product");
    }

    ggml_tensor* h = ggml_out_prod(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 8, 4),
                                   ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 4));
    EXPECT_DEATH(compute_graph(h, 1), assert_regex("false"));
}

// ---------------------------------------------------------------------------
// GET_ROWS_BACK

TEST_F(MatMul, RowGatherGradientScattersIntoZeroedRows) {
    ggml_context* ctx = ctx_;
    ggml_tensor* grads = tensor_f32(ctx, {2, 3}, {1, 2, 10, 20, 100, 200});
    ggml_tensor* idx = tensor_i32(ctx, {2, 0, 2});
    // Only the dimensions of this tensor matter: they give the result its four rows of two.
    ggml_tensor* shape = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 4);
    ggml_tensor* d = ggml_get_rows_back(ctx, grads, idx, shape);
    // Bytes of 0x7f make floats of about 3.4e38, so a row that was not cleared, such as the
    // untouched rows 1 and 3, would stand out. Index 2 occurs twice and its rows must add up: 1 +
    // 100 and 2 + 200.
    memset(d->data, 0x7f, ggml_nbytes(d)); // INIT clears it
    ASSERT_EQ(compute_graph(d, 4), GGML_EXIT_SUCCESS);
    // rows 0 and 2 of the gradient land in row 2, row 1 in row 0
    EXPECT_EQ(values(d), (std::vector<float>{10, 20, 0, 0, 101, 202, 0, 0}));

    // These values are small integers that half precision holds exactly, so the result can be
    // compared for equality as in the F32 case.
    ggml_tensor* half = tensor_of(ctx, GGML_TYPE_F16, {2, 3}, {1, 2, 10, 20, 100, 200});
    ggml_tensor* dh = ggml_get_rows_back(ctx, half, idx, shape);
    ASSERT_EQ(compute_graph(dh, 1), GGML_EXIT_SUCCESS);
    EXPECT_EQ(values(dh), (std::vector<float>{10, 20, 0, 0, 101, 202, 0, 0}));

    // Index 4 is one past the last of the four destination rows, the smallest index that must be
    // refused.
    ggml_tensor* bad = ggml_get_rows_back(ctx, grads, tensor_i32(ctx, {0, 4, 1}), shape);
    EXPECT_DEATH(compute_graph(bad, 1), assert_regex("r >= 0 && r < dst_rows"));
}

} // namespace
