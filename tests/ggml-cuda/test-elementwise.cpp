// Element-wise and normalisation operations through the CUDA backend's
// dispatch against the CPU backend on the same tensors. Built for the host
// walker on a fake device and for a real device (backend-fixture.h).
#include "op-parity.h"

#include <string>

namespace {

#ifdef HOSTLM_CUDA_EMU
#define OPS ElementwiseOps
#else
#define OPS GpuElementwiseOps
#endif

class OPS : public cuda_test::OpParity {};

constexpr double float_eps = FLT_EPSILON;

TEST_F(OPS, AdditionsAndProductsRepeatTheSecondOperand) {
    const struct {
        const char*          what;
        std::vector<int64_t> ne0, ne1;
        cuda_test::placement where;
    } cases[] = {
        {"a vector added to every row", {4096, 7}, {4096}, {}},
        // read as its first plane before: ne10 × ne11 only
        {"a same-shape 3-D operand", {8, 3, 2}, {8, 3, 2}, {}},
        {"a matrix added to every plane", {8, 3, 2, 2}, {8, 3}, {}},
        {"two rows repeated down each plane", {8, 4, 3}, {8, 2}, {}},
        {"the vector staged from the host", {300, 3}, {300}, {0b01, true}},
        {"the vector on the device, the result copied back", {300, 3}, {300}, {0b10, false}},
    };
    hostlm_test::Rng rng(21);
    SCOPED_TRACE(rng.seed_text());
    for (const auto& c : cases) {
        for (ggml_op op : {GGML_OP_ADD, GGML_OP_MUL}) {
            SCOPED_TRACE(std::string(c.what) + ", " + ggml_op_name(op));
            const inputs in = {random(GGML_TYPE_F32, c.ne0, rng), random(GGML_TYPE_F32, c.ne1, rng)};
            const results r = both(in, [op](ggml_context* ctx, const inputs& t) {
                return op == GGML_OP_ADD ? ggml_add(ctx, t[0], t[1]) : ggml_mul(ctx, t[0], t[1]);
            }, c.where);
            expect_equal(r);
        }
    }
}

TEST_F(OPS, ASecondOperandIndexRepetitionCannotExpressAborts) {
    hostlm_test::Rng rng(22);
    // one row per plane, repeated down each plane: the CPU's repetition, not
    // y[i mod ky]
    ggml_tensor* x = random(GGML_TYPE_F32, {8, 4, 3}, rng);
    ggml_tensor* y = random(GGML_TYPE_F32, {8, 1, 3}, rng);
    upload(x);
    upload(y);
    for (ggml_op op : {GGML_OP_ADD, GGML_OP_MUL}) {
        ggml_tensor* node = op == GGML_OP_ADD ? ggml_add(context(), x, y) : ggml_mul(context(), x, y);
        place(node);
        EXPECT_DEATH(compute(node), hostlm_test::assert_regex("repeats_by_index(src0, src1)"))
            << ggml_op_name(op);
    }
}

TEST_F(OPS, HalfAdditions) {
    hostlm_test::Rng rng(23);
    SCOPED_TRACE(rng.seed_text());
    // values whose float sums have bits below half precision
    const inputs in = {random(GGML_TYPE_F16, {257, 3}, rng, 30.0f), random(GGML_TYPE_F32, {257, 3}, rng)};
    // into half: the float sum rounded to the nearest half
    expect_equal(both(in, [](ggml_context* ctx, const inputs& t) { return ggml_add(ctx, t[0], t[1]); }));
    // into float: the half value plus the float
    expect_equal(both(in, [](ggml_context* ctx, const inputs& t) {
        return ggml_add_cast(ctx, t[0], t[1], GGML_TYPE_F32);
    }));
}

TEST_F(OPS, AdditionsOfOtherTypesAbort) {
    hostlm_test::Rng rng(24);
    ggml_context*    ctx = context();

    // a half sum pairs elements: src1 needs one for every element of src0
    ggml_tensor* h = random(GGML_TYPE_F16, {64, 2}, rng);
    ggml_tensor* v = random(GGML_TYPE_F32, {64}, rng);
    upload(h);
    upload(v);
    ggml_tensor* short_sum = ggml_add(ctx, h, v);
    place(short_sum);
    EXPECT_DEATH(compute(short_sum),
                 hostlm_test::assert_regex("ggml_nelements(src1) >= ggml_nelements(src0)"));

    ggml_tensor* q = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, 64, 2);
    memset(q->data, 0, ggml_nbytes(q));
    upload(q);
    ggml_tensor* quantized_sum = ggml_add(ctx, q, v);
    place(quantized_sum);
    EXPECT_DEATH(compute(quantized_sum), hostlm_test::regex_escape("src0->type: 2  dst->type: 2\n") +
                                             ".*" + hostlm_test::assert_regex("false"));
}

// The CPU's result of NORM: the row error of a float reduction of
// `terms_per_lane` terms per lane, then a tree over a block.
double norm_tolerance(const std::vector<float>& row, float y, int terms_per_lane) {
    double sum_abs = 0.0, sum_sq = 0.0, mean = 0.0;
    for (float x : row) {
        sum_abs += std::fabs(x);
        sum_sq += (double)x * x;
        mean += x;
    }
    const double n     = (double)row.size();
    mean /= n;
    const double var   = sum_sq / n - mean * mean;
    const double depth = (terms_per_lane + 16) * float_eps;
    // the scale's relative error from the variance's, and the mean's error
    return depth * (std::fabs(y) * (sum_sq / n) / var + sum_abs / n / std::sqrt(var)) + 4 * float_eps * std::fabs(y);
}

TEST_F(OPS, RowNormalisations) {
    const struct {
        int64_t ncols, nrows;
        int     threads; // per block
    } shapes[] = {
        {32, 3, 32},     // one value per lane
        {512, 4, 32},    // one warp below 1024 values
        {992, 2, 32},
        {1024, 2, 1024}, // 32 warps from 1024 on
        {4096, 3, 1024},
    };
    hostlm_test::Rng rng(25);
    SCOPED_TRACE(rng.seed_text());
    for (const auto& s : shapes) {
        for (ggml_op op : {GGML_OP_NORM, GGML_OP_RMS_NORM}) {
            SCOPED_TRACE(std::string(ggml_op_name(op)) + " of " + std::to_string(s.ncols));
            const inputs in = {random(GGML_TYPE_F32, {s.ncols, s.nrows}, rng, 3.0f)};
#ifdef HOSTLM_CUDA_EMU
            cuda_fake::take_ops();
#endif
            const results r = both(in, [op](ggml_context* ctx, const inputs& t) {
                return op == GGML_OP_NORM ? ggml_norm(ctx, t[0], 1e-5f) : ggml_rms_norm(ctx, t[0], 1e-6f);
            });
#ifdef HOSTLM_CUDA_EMU
            int launches = 0;
            for (const cuda_fake::op& o : cuda_fake::take_ops()) {
                if (o.name.find("norm_f32") == std::string::npos) continue;
                ++launches;
                EXPECT_EQ(o.block.x, (unsigned)s.threads);
                EXPECT_EQ(o.grid.x, (unsigned)s.nrows);
            }
            EXPECT_EQ(launches, 1);
#endif
            const float* x = (const float*)in[0]->data;
            expect_close(r, [&](size_t i, float y) {
                const size_t       row = i / (size_t)s.ncols;
                std::vector<float> v(x + row * s.ncols, x + (row + 1) * s.ncols);
                if (op == GGML_OP_RMS_NORM) {
                    // the scale's relative error from the sum of squares
                    return ((double)s.ncols / s.threads + 16) * float_eps * std::fabs(y) + 1e-30;
                }
                return norm_tolerance(v, y, (int)(s.ncols / s.threads));
            });
        }
    }
}

TEST_F(OPS, EpsilonOfTheNormalisations) {
    hostlm_test::Rng rng(26);
    SCOPED_TRACE(rng.seed_text());
    // a variance of 1e-6, where 1e-5 and 1e-6 give plainly different scales
    ggml_tensor*       x = random(GGML_TYPE_F32, {256, 1}, rng, 1e-3f);
    const float*       v = (const float*)x->data;
    std::vector<float> row(v, v + 256);

    // RMS_NORM uses the node's eps
    expect_close(both({x}, [](ggml_context* ctx, const inputs& t) { return ggml_rms_norm(ctx, t[0], 1e-6f); }),
                 [](size_t, float y) { return 24 * float_eps * std::fabs(y) + 1e-30; });

    // NORM keeps 1e-5 whatever the node holds: the GPU's result of a node
    // with 1e-6 is the CPU's with 1e-5
    results       r        = both({x}, [](ggml_context* ctx, const inputs& t) { return ggml_norm(ctx, t[0], 1e-6f); });
    const results with_1e5 = both({x}, [](ggml_context* ctx, const inputs& t) { return ggml_norm(ctx, t[0], 1e-5f); });
    EXPECT_GT(std::fabs(r.cpu[0] - with_1e5.cpu[0]), 0.1 * std::fabs(with_1e5.cpu[0])) << "eps should matter";
    r.cpu = with_1e5.cpu;
    expect_close(r, [&](size_t, float y) { return norm_tolerance(row, y, 256 / 32); });
}

TEST_F(OPS, NormalisationsOfRowsOtherThanWholeWarpsAbort) {
    hostlm_test::Rng rng(27);
    ggml_tensor*     x = random(GGML_TYPE_F32, {100, 2}, rng);
    upload(x);
    for (ggml_op op : {GGML_OP_NORM, GGML_OP_RMS_NORM}) {
        ggml_tensor* node = op == GGML_OP_NORM ? ggml_norm(context(), x, 1e-5f) : ggml_rms_norm(context(), x, 1e-5f);
        place(node);
        EXPECT_DEATH(compute(node), hostlm_test::assert_regex("ncols % WARP_SIZE == 0")) << ggml_op_name(op);
    }
}

TEST_F(OPS, Clamp) {
    ggml_tensor*  x = tensor_of(GGML_TYPE_F32, {6}, {3.0f, -0.5f, -1.0f, 1.0f, -7.0f, 0.25f});
    const results r = both({x}, [](ggml_context* ctx, const inputs& t) { return ggml_clamp(ctx, t[0], -1.0f, 1.0f); });
    EXPECT_EQ(r.gpu, (std::vector<float>{1.0f, -0.5f, -1.0f, 1.0f, -1.0f, 0.25f}));
    expect_equal(r);
}

TEST_F(OPS, ScaleByAFactorOnTheHostOrTheDevice) {
    hostlm_test::Rng rng(28);
    SCOPED_TRACE(rng.seed_text());
    ggml_tensor* x      = random(GGML_TYPE_F32, {300, 3}, rng);
    ggml_tensor* factor = tensor_of(GGML_TYPE_F32, {1}, {0.125f});

    // a host factor is read where it is: nothing of it goes to the device
#ifdef HOSTLM_CUDA_EMU
    const int copies_in = cuda_fake::calls("memcpy_async");
#endif
    const results r = both({x, factor}, [](ggml_context* ctx, const inputs& t) { return ggml_scale(ctx, t[0], t[1]); },
                           {0b01, true});
    expect_equal(r);
    for (size_t i = 0; i < r.gpu.size(); ++i) ASSERT_EQ(r.gpu[i], 0.125f * ((const float*)x->data)[i]) << i;
#ifdef HOSTLM_CUDA_EMU
    EXPECT_EQ(cuda_fake::calls("memcpy_async"), copies_in); // neither staged nor read back
#endif

    // a device factor is read from its device copy, after the work that
    // computes it: here the sum of two uploaded halves of it
    const results d = both({x, tensor_of(GGML_TYPE_F32, {1}, {0.5f}), tensor_of(GGML_TYPE_F32, {1}, {-0.25f})},
                           [](ggml_context* ctx, const inputs& t) {
                               ggml_tensor* f = ggml_add(ctx, t[1], t[2]);
                               if (t[1]->backend == GGML_BACKEND_GPU) {
                                   place(f);
                                   EXPECT_TRUE(compute(f));
                               }
                               return ggml_scale(ctx, t[0], f);
                           });
    expect_equal(d);
    EXPECT_EQ(d.gpu[0], 0.25f * ((const float*)x->data)[0]);
}

TEST_F(OPS, GeluAndSiluAgainstTheCpusHalfTables) {
    const struct {
        const char*   name;
        ggml_unary_op op;
        double        slope; // largest |f'(x)|
    } ops[] = {{"GELU", GGML_UNARY_OP_GELU, 1.13}, {"SILU", GGML_UNARY_OP_SILU, 1.1}};
    hostlm_test::Rng rng(29);
    SCOPED_TRACE(rng.seed_text());
    // 300 × 3 values: more than one block of threads, the last one partly idle
    ggml_tensor* x = random(GGML_TYPE_F32, {300, 3}, rng, 4.0f);
    for (const auto& o : ops) {
        SCOPED_TRACE(o.name);
        const results r = both({x}, [&](ggml_context* ctx, const inputs& t) { return ggml_unary(ctx, t[0], o.op); });
        const float*  v = (const float*)x->data;
        expect_close(r, [&](size_t i, float f) { return half_table_tolerance(v[i], f, o.slope); });
    }
}

} // namespace
