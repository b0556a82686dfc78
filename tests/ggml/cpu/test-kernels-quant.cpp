// The quantized branches of the kernels: matrix products with every block
// format as weights, row gathers, additions and copies into quantized types,
// and types without a needed conversion.
#include "transformer-fixture.h"
#include "cpu/cpu-impl.h"

using namespace hostlm_test;

namespace {

// The tests on this fixture share one scheme: expected results come from calling a type's own row
// functions directly, one row at a time, and the graph's output must then match them exactly. Each
// test has its own context, which collects the tensors of all types in its loop.
class QuantKernels : public testing::Test {
protected:
    Context ctx_{64 << 20};
};

// Each type here must have a row quantizer, a way back to float and a row dot, as the tests below
// use all three. Their row lengths of 256 and 512 are whole numbers of blocks for each of these
// formats.
const ggml_type kWeightTypes[] = {GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1,
                                  GGML_TYPE_Q8_0, GGML_TYPE_Q2_K, GGML_TYPE_Q3_K, GGML_TYPE_Q4_K,
                                  GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

// Each product element is the weight type's dot of a weight row with the
// activation row converted to the dot partner: bit for bit, any thread count.
TEST_F(QuantKernels, MatMulIsTheRowDotOfConvertedActivations) {
    ggml_context* ctx = ctx_;
    Rng rng(21);
    SCOPED_TRACE(rng.seed_text());
    // Neither 37 rows nor 5 columns divide evenly among 15 threads, so the shares are unequal.
    const int64_t k = 512, rows = 37, cols = 5;
    for (ggml_type type : kWeightTypes) {
        SCOPED_TRACE(ggml_type_name(type));
        const ggml_type_traits_t tr = ggml_internal_get_type_traits(type);
        // The weight type names the type its dot product expects on the other side, and the
        // activations are quantized with that type's converter, not with the weight's.
        const ggml_type_traits_t partner = ggml_internal_get_type_traits(tr.vec_dot_type);
        ASSERT_NE(tr.vec_dot, nullptr);
        ASSERT_NE(partner.from_float, nullptr);

        ggml_tensor* w = tensor_of(ctx, type, {k, rows}, rng.normal_vector(k * rows));
        ggml_tensor* x = random_f32(ctx, rng, {k, cols}, -1, 1);
        ggml_tensor* y = ggml_mul_mat(ctx, w, x);
        for (int threads : {1, 15}) {
            ASSERT_EQ(compute_graph(y, threads), GGML_EXIT_SUCCESS);
            // Multiplying by k before dividing by the block size keeps the integer result exact; a
            // type size divided by its block size first would be truncated.
            std::vector<uint8_t> row(ggml_type_size(tr.vec_dot_type) * k / ggml_blck_size(tr.vec_dot_type));
            for (int64_t c = 0; c < cols; ++c) {
                // An activation row is converted once and then used against every weight row.
                partner.from_float((const float*)((const char*)x->data + c * x->nb[1]), row.data(), (int)k);
                for (int64_t r = 0; r < rows; ++r) {
                    float want;
                    tr.vec_dot((int)k, &want, (const char*)w->data + r * w->nb[1], row.data());
                    // The product has the weight rows along its first dimension and the activation
                    // rows along its second, hence the order r, c.
                    const float got = ggml_get_f32_nd(y, (int)r, (int)c, 0, 0);
                    // Equal bits are demanded because a tolerance could hide a different
                    // conversion or a different order of summation.
                    ASSERT_EQ(ggml_fp32_bits(got), ggml_fp32_bits(want)) << threads << " threads, (" << r << ", " << c << ")";
                }
            }
        }
    }
}

TEST_F(QuantKernels, GetRowsDequantizesTheChosenRows) {
    ggml_context* ctx = ctx_;
    Rng rng(22);
    SCOPED_TRACE(rng.seed_text());
    for (ggml_type type : kWeightTypes) {
        SCOPED_TRACE(ggml_type_name(type));
        ggml_tensor* table = tensor_of(ctx, type, {256, 3}, rng.normal_vector(256 * 3));
        // The indices are out of order and repeat row 2, so a gather that copied rows in sequence
        // or only once would fail.
        ggml_tensor* rows = ggml_get_rows(ctx, table, tensor_i32(ctx, {2, 0, 2}));
        ASSERT_EQ(compute_graph(rows, 4), GGML_EXIT_SUCCESS);
        const std::vector<float> all = floats_of(table);
        const std::vector<float> got = values(rows);
        // Row 2 of the table starts at 2 * 256 = 512; it is expected in the first and third output
        // rows, with row 0 between them.
        for (int j = 0; j < 256; ++j) {
            ASSERT_EQ(got[j], all[512 + j]);
            ASSERT_EQ(got[256 + j], all[j]);
            ASSERT_EQ(got[512 + j], all[512 + j]);
        }
    }
}

// ADD and ADD1 of a quantized tensor dequantize, add and requantize each row.
TEST_F(QuantKernels, AddRequantizesRowByRow) {
    ggml_context* ctx = ctx_;
    Rng rng(23);
    SCOPED_TRACE(rng.seed_text());
    for (ggml_type type : kWeightTypes) {
        SCOPED_TRACE(ggml_type_name(type));
        const ggml_type_traits_t tr = ggml_internal_get_type_traits(type);
        const int64_t k = 256, rows = 9;
        ggml_tensor* a = tensor_of(ctx, type, {k, rows}, rng.normal_vector(k * rows));
        ggml_tensor* b = random_f32(ctx, rng, {k, rows}, -1, 1);
        // The sums start from a read back to float, not from the normals it was made of, because
        // the kernel sees only the quantized values.
        std::vector<float> sums = floats_of(a);
        const std::vector<float> bv = values(b);
        for (size_t i = 0; i < sums.size(); ++i) sums[i] += bv[i];

        ggml_tensor* q = ggml_add(ctx, a, b);
        ASSERT_EQ(q->type, type);
        ASSERT_EQ(compute_graph(q, 4), GGML_EXIT_SUCCESS);
        std::vector<uint8_t> want(ggml_nbytes(q));
        // Each row is quantized by itself and placed at the result's row stride. The bytes can
        // match only if the kernel's sums and its quantizer calls are the same as here.
        for (int64_t r = 0; r < rows; ++r) tr.from_float(&sums[r * k], want.data() + r * q->nb[1], (int)k);
        EXPECT_EQ(bytes(q), want) << "quantized result";

        ggml_tensor* f = ggml_add_cast(ctx, a, b, GGML_TYPE_F32);
        ASSERT_EQ(compute_graph(f, 4), GGML_EXIT_SUCCESS);
        EXPECT_EQ(values(f), sums) << "float result keeps the unrounded sums";

        // The added scalar is itself a one-element tensor, and the result keeps the quantized type
        // of a.
        ggml_tensor* one = ggml_add1(ctx, a, ggml_new_f32(ctx, 0.5f));
        ASSERT_EQ(compute_graph(one, 3), GGML_EXIT_SUCCESS);
        std::vector<float> plus = floats_of(a);
        for (float& v : plus) v += 0.5f;
        std::vector<uint8_t> want1(ggml_nbytes(one));
        for (int64_t r = 0; r < rows; ++r) tr.from_float(&plus[r * k], want1.data() + r * one->nb[1], (int)k);
        EXPECT_EQ(bytes(one), want1) << "add1";
    }
}

TEST_F(QuantKernels, CopiesQuantizeWithTheDestinationsRowFunction) {
    ggml_context* ctx = ctx_;
    Rng rng(24);
    SCOPED_TRACE(rng.seed_text());
    for (ggml_type type : kWeightTypes) {
        SCOPED_TRACE(ggml_type_name(type));
        const int64_t k = 512, rows = 6;
        ggml_tensor* src = random_f32(ctx, rng, {k, rows}, -3, 3);
        ggml_tensor* dst = ggml_new_tensor_2d(ctx, type, k, rows);
        ggml_tensor* c = ggml_cpy(ctx, src, dst);
        // ggml_cpy returns a view of dst, so computing c fills dst, whose bytes are checked below.
        // Eight threads share six rows, leaving some without work.
        ASSERT_EQ(compute_graph(c, 8), GGML_EXIT_SUCCESS);
        std::vector<uint8_t> want(ggml_nbytes(dst));
        const ggml_from_float_t from_float = ggml_internal_get_type_traits(type).from_float;
        for (int64_t r = 0; r < rows; ++r) {
            // Stepping by r * k floats relies on the source rows lying one after another without
            // gaps.
            from_float((const float*)src->data + r * k, want.data() + r * dst->nb[1], (int)k);
        }
        EXPECT_EQ(bytes(dst), want);
    }
}

// GoogleTest runs suites whose names end in DeathTest before the others, so their child processes
// start before other tests have created threads.
class QuantKernelsDeathTest : public QuantKernels {};

// Q8_1 exists only as a matrix-product operand: nothing reads it back.
TEST_F(QuantKernelsDeathTest, TypesWithoutTheNeededConversion) {
    ggml_context* ctx = ctx_;
    ggml_tensor* q = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_1, 64, 2);
    memset(q->data, 0, ggml_nbytes(q));
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 2);
    ggml_set_f32(x, 1.0f);
    // Adding and gathering would both need Q8_1 as floats. In the product it stands first, in the
    // place of the weights, and not as the converted activations.
    EXPECT_DEATH(compute_graph(ggml_add1(ctx, q, ggml_new_f32(ctx, 1.0f)), 1), assert_regex("false"));
    EXPECT_DEATH(compute_graph(ggml_get_rows(ctx, q, tensor_i32(ctx, {0})), 1), assert_regex("false"));
    EXPECT_DEATH(compute_graph(ggml_mul_mat(ctx, q, x), 1), assert_regex("false"));
}

TEST(QuantChunk, KQuantStartsOnSuperBlocks) {
    std::vector<float> src(512, 1.0f);
    std::vector<uint8_t> dst(4096);
    int64_t hist[16] = {};
    // Nothing is allocated from this context; creating a ggml context also sets up global tables
    // that half-precision conversions may read.
    Context init(16);
    // The start of 32 is the second block. One block is written, and the result is its size: 32
    // values of 4 bits take 16 bytes and the scale takes 2.
    EXPECT_EQ(ggml_quantize_chunk(GGML_TYPE_Q4_0, src.data(), dst.data(), 32, 32, hist), 18u);
    // A start of 32 is a whole block for Q4_0 but not a whole super-block here; the next call
    // starts in the middle of even the smaller block.
    EXPECT_DEATH(ggml_quantize_chunk(GGML_TYPE_Q4_K, src.data(), dst.data(), 32, 256, hist),
                 assert_regex("start % QK_K == 0"));
    EXPECT_DEATH(ggml_quantize_chunk(GGML_TYPE_Q4_0, src.data(), dst.data(), 16, 32, hist),
                 assert_regex("start % QK4_0 == 0"));
}

// Fewer bits, larger error: over the same Gaussian rows.
TEST(QuantQuality, ErrorFallsWithBitsPerWeight) {
    Context init(16);
    Rng rng(25);
    SCOPED_TRACE(rng.seed_text());
    const int n = 256 * 64;
    const std::vector<float> x = rng.normal_vector(n);
    // The order is part of the test: each type must have a strictly smaller error than the one
    // before it, so a new type belongs at its place by precision.
    const ggml_type order[] = {GGML_TYPE_Q2_K, GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K,
                               GGML_TYPE_Q6_K, GGML_TYPE_Q8_0};
    // The huge start value lets the first type pass, whatever its error.
    double last = 1e30;
    for (ggml_type type : order) {
        const ggml_type_traits_t tr = ggml_internal_get_type_traits(type);
        std::vector<uint8_t> q(ggml_type_size(type) * n / ggml_blck_size(type));
        std::vector<float> back(n);
        tr.from_float_reference(x.data(), q.data(), n);
        tr.to_float(q.data(), back.data(), n);
        double se = 0;
        for (int i = 0; i < n; ++i) se += (double)(x[i] - back[i]) * (x[i] - back[i]);
        const double rmse = std::sqrt(se / n);
        EXPECT_LT(rmse, last) << ggml_type_name(type);
        // The value moves on even after a failure, so each type is judged against its direct
        // neighbour only.
        last = rmse;
    }
}

} // namespace
