// Element-wise kernels of tensor library v2: exact values, the rows each
// thread writes, the half-table activations, and the checks they make.
#include "cpu-fixture.h"

using namespace v2_test;

namespace {

// GoogleTest builds a new fixture for each test, so every test starts with its own context, and no
// tensor outlives the test that made it.
class V2Elementwise : public testing::Test {
  protected:
    Context ctx_{16 << 20};
};

// Each case builds its node right in the table, and the loop below then runs them one by one. The
// operands a and b are shared by several nodes, so a kernel that wrote into its source would spoil
// the cases after it.
TEST_F(V2Elementwise, ExactValues) {
    ggml_v2_context* ctx = ctx_;
    auto T = [&](std::initializer_list<int64_t> ne, std::vector<float> v) {
        return values_f32(ctx, ne, v);
    };
    ggml_v2_tensor* a = T({2, 2}, {1, -2, 3, 4});
    ggml_v2_tensor* b = T({2, 2}, {4, 2, -1, 8});
    // 0x3C00 is the bit pattern of 1.0 as a half float, and the table is indexed by such patterns.
    // The wanted values are thus read from the same entry that an input of 1 leads to. The context
    // must exist before this line, since creating it fills the half tables.
    const float kHalfGelu1 = ggml_v2_fp16_to_fp32(ggml_v2_table_gelu_f16[0x3C00]);
    const float kHalfSilu1 = ggml_v2_fp16_to_fp32(ggml_v2_table_silu_f16[0x3C00]);

    struct Case {
        const char* what;
        ggml_v2_tensor* node;
        std::vector<float> want;
    };
    const Case cases[] = {
        {"sub", ggml_v2_sub(ctx, a, b), {-3, -4, 4, -4}},
        {"mul", ggml_v2_mul(ctx, a, b), {4, -4, -3, 32}},
        {"div", ggml_v2_div(ctx, a, b), {0.25f, -1, -3, 0.5f}},
        {"sqr", ggml_v2_sqr(ctx, a), {1, 4, 9, 16}},
        {"sqrt", ggml_v2_sqrt(ctx, T({2}, {4, 2.25f})), {2, 1.5f}},
        {"log", ggml_v2_log(ctx, T({2}, {1, 1})), {0, 0}},
        {"abs clears the sign, also of -0", ggml_v2_abs(ctx, T({3}, {-1.5f, -0.0f, 2})), {1.5f, 0, 2}},
        {"sgn of 0 and of -0 is 0", ggml_v2_sgn(ctx, T({4}, {-2, -0.0f, 0, 3})), {-1, 0, 0, 1}},
        {"step is 1 above 0 only", ggml_v2_step(ctx, T({3}, {-1, 0, 2})), {0, 0, 1}},
        {"relu", ggml_v2_relu(ctx, T({2}, {-1, 2})), {0, 2}},
        {"gelu of 1 is the half table's entry", ggml_v2_gelu(ctx, T({2}, {1, 0})), {kHalfGelu1, 0}},
        {"silu of 1 is the half table's entry", ggml_v2_silu(ctx, T({1}, {1})), {kHalfSilu1}},
        {"gelu beyond the half range looks up infinity", ggml_v2_gelu(ctx, T({1}, {1e6f})), {kInf}},
        {"scale", ggml_v2_scale(ctx, a, ggml_v2_new_f32(ctx, -0.5f)), {-0.5f, 1, -1.5f, -2}},
    };
    for (const Case& c : cases) {
        // This is an exact comparison with no tolerance. Because -0 == 0 for floats, it can't tell
        // the two zeros apart, which is why NEG has a test of its own that looks at the sign bit.
        EXPECT_EQ(computed(ctx, c.node, 3), c.want) << c.what;
    }
    EXPECT_NEAR(kHalfGelu1, 0.8413f, 1e-3f);
    // The formula is worked out in float at x = 1. The table entry went through a half, whose
    // steps between 0.5 and 1 are 1/2048, so the two agree to about three digits but not bit for
    // bit.
    EXPECT_NE(kHalfGelu1, 0.5f * (1.0f + tanhf(0.7978846f * 1.044715f))) << "not the exact GELU";
}

// NEG flips the sign bit: 0 becomes -0.
TEST_F(V2Elementwise, NegOfZeroIsNegativeZero) {
    std::vector<float> y = computed(ctx_, ggml_v2_neg(ctx_, values_f32(ctx_, {2}, {0, -1})));
    EXPECT_TRUE(std::signbit(y[0]));
    EXPECT_EQ(y[1], 1.0f);
}

TEST_F(V2Elementwise, SubReadsASpacedOutSecondOperand) {
    ggml_v2_tensor* a = values_f32(ctx_, {3, 2}, {1, 2, 3, 4, 5, 6});
    // In memory the values lie as 10, 40, 20, 50, 30, 60. Transposed, they read as the rows 10,
    // 20, 30 and 40, 50, 60, so the second result is 2 - 20 = -18. A kernel that ignored the
    // stride would take 40 there and give -38.
    ggml_v2_tensor* m = values_f32(ctx_, {2, 3}, {10, 40, 20, 50, 30, 60});
    ggml_v2_tensor* t = ggml_v2_transpose(ctx_, m); // element stride 8 bytes
    ASSERT_NE(t->nb[0], sizeof(float));
    EXPECT_EQ(computed(ctx_, ggml_v2_sub(ctx_, a, t)),
              (std::vector<float>{-9, -18, -27, -36, -45, -54}));
}

// MUL interleaves rows over the threads; GELU (like SILU and SCALE) gives
// each thread a block of (7 + 2) / 3 = 3 rows.
TEST_F(V2Elementwise, RowsOfEachThread) {
    ggml_v2_tensor* a = values_f32(ctx_, {2, 7}, std::vector<float>(14, 1.0f));
    ggml_v2_tensor* mul  = ggml_v2_mul(ctx_, a, a);
    ggml_v2_tensor* gelu = ggml_v2_gelu(ctx_, a);
    ggml_v2_tensor* scale = ggml_v2_scale(ctx_, a, ggml_v2_new_f32(ctx_, 2.0f));
    // Seven rows don't divide evenly by three. Interleaved, row r belongs to thread r % 3. In
    // blocks, thread 2 would cover rows 6 to 8 and is cut off at the last row, so it writes row 6
    // alone.
    const std::vector<std::vector<int>> interleaved = {{0, 3, 6}, {1, 4}, {2, 5}};
    const std::vector<std::vector<int>> blocked     = {{0, 1, 2}, {3, 4, 5}, {6}};
    for (int ith = 0; ith < 3; ++ith) {
        EXPECT_EQ(rows_written(mul, ith, 3), interleaved[ith]) << "mul, thread " << ith;
        EXPECT_EQ(rows_written(gelu, ith, 3), blocked[ith]) << "gelu, thread " << ith;
        EXPECT_EQ(rows_written(scale, ith, 3), blocked[ith]) << "scale, thread " << ith;
    }
}

TEST_F(V2Elementwise, EmptyTensorsWriteNothing) {
    // The two shapes are empty in different ways: a has three rows of no elements, b has no rows
    // at all. Row loops and element loops must each cope with a count of zero.
    ggml_v2_tensor* a = f32(ctx_, {0, 3});
    ggml_v2_tensor* b = f32(ctx_, {4, 0});
    for (ggml_v2_tensor* node : {ggml_v2_sub(ctx_, a, a), ggml_v2_mul(ctx_, b, b),
                                 ggml_v2_sqr(ctx_, b), ggml_v2_gelu(ctx_, a)}) {
        compute(ctx_, node, 3);
    }
}

// SCALE in place multiplies the data where it lies.
TEST_F(V2Elementwise, ScaleInPlace) {
    ggml_v2_tensor* a = values_f32(ctx_, {3}, {1, 2, 3});
    compute(ctx_, ggml_v2_scale_inplace(ctx_, a, ggml_v2_new_f32(ctx_, 2.0f)), 2);
    // The values are read from a, not from the returned node, which shows that the result was
    // written into a's own data.
    EXPECT_EQ(values(a), (std::vector<float>{2, 4, 6}));
}

TEST_F(V2Elementwise, Checks) {
    const DeathCase cases[] = {
        // the type test comes first, in every pass
        {"an F16 operand",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* h = tensor(c, GGML_V2_TYPE_F16, {4});
             run_pass(ggml_v2_sqr(c, h), GGML_V2_TASK_INIT);
         },
         "false"},
        {"log on a second thread, before the pass is looked at",
         [](ggml_v2_context* c) { run_pass(ggml_v2_log(c, f32(c, {4})), GGML_V2_TASK_INIT, 1, 2); },
         "params->ith == 0"},
        {"mul into a dst with spaced-out elements",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* a = f32(c, {2, 2});
             ggml_v2_tensor* m = ggml_v2_mul(c, a, a);
             // The stride is changed after the node is built, because the builder lays out dst
             // with floats 4 bytes apart. The kernel is then the one that meets the bad layout.
             m->nb[0] = 8;
             run_pass(m, GGML_V2_TASK_COMPUTE);
         },
         "nb0 == sizeof(float)"},
        {"gelu of a transposed view",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* t = ggml_v2_transpose(c, f32(c, {2, 3}));
             run_pass(ggml_v2_gelu(c, t), GGML_V2_TASK_INIT);
         },
         "ggml_v2_is_contiguous(src0)"},
        {"scale by two values",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* a = f32(c, {4});
             ggml_v2_tensor* s = ggml_v2_scale(c, a, ggml_v2_new_f32(c, 1.0f));
             // The node is built with a proper scalar and gets the two values afterwards, so the
             // stop comes from the kernel's own check.
             s->src1 = f32(c, {2});
             run_pass(s, GGML_V2_TASK_INIT);
         },
         "ggml_v2_is_scalar(src1)"},
    };
    expect_deaths(cases);
}

} // namespace
