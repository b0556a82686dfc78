// Element-wise, unary, scaling and tiling kernels of tensor library v1:
// values against the formulas, the rows each thread takes, and the checks.
#include "kernel-fixture.h"

using namespace v1_test;

namespace {

// Inputs that reach every branch of the formulas: signed zeros, a NaN, and
// values on both sides of 0.
const std::vector<float> kX = {-3.5f, -1.0f, -0.0f, 0.0f, 0.25f, 2.0f, 9.0f, NAN};
// Paired with kX by index. No divisor is 0, and 0 with -0.5 gives -0 for both product and
// quotient, so the sign of a zero result is tested too.
const std::vector<float> kY = {2.0f, -4.0f, 1.5f, -0.5f, 0.125f, 3.0f, -9.0f, 1.0f};

// Comparing bytes tells -0 from 0, which == would treat as equal. NaN is handled apart because its
// bits may differ; a NaN on one side only still counts as a mismatch.
bool same_float(float a, float b) {
    return std::isnan(a) ? std::isnan(b) : memcmp(&a, &b, sizeof(a)) == 0;
}

TEST(V1KernelsElementwise, ValuesFollowTheFormulas) {
    struct Case {
        const char* what;
        // One signature serves binary and unary operations; the unary cases ignore the second
        // operand here and y in the formula.
        ggml_v1_tensor* (*build)(ggml_v1_context*, ggml_v1_tensor*, ggml_v1_tensor*);
        float (*want)(float x, float y);
    };
    const Case cases[] = {
        // binary rows, one thread
        {"sub", [](ggml_v1_context* c, ggml_v1_tensor* a, ggml_v1_tensor* b) { return ggml_v1_sub(c, a, b); },
         [](float x, float y) { return x - y; }},
        {"mul", [](ggml_v1_context* c, ggml_v1_tensor* a, ggml_v1_tensor* b) { return ggml_v1_mul(c, a, b); },
         [](float x, float y) { return x * y; }},
        {"div is exact", [](ggml_v1_context* c, ggml_v1_tensor* a, ggml_v1_tensor* b) { return ggml_v1_div(c, a, b); },
         [](float x, float y) { return x / y; }},
        {"add", [](ggml_v1_context* c, ggml_v1_tensor* a, ggml_v1_tensor* b) { return ggml_v1_add(c, a, b); },
         [](float x, float y) { return x + y; }},
        // unary rows: NaN for the root of a negative number
        {"sqr", [](ggml_v1_context* c, ggml_v1_tensor* a, ggml_v1_tensor*) { return ggml_v1_sqr(c, a); },
         [](float x, float) { return x * x; }},
        {"sqrt", [](ggml_v1_context* c, ggml_v1_tensor* a, ggml_v1_tensor*) { return ggml_v1_sqrt(c, a); },
         [](float x, float) { return std::sqrt(x); }},
        // abs and neg act on the sign bit alone: -0 and NaN keep their other bits
        {"abs", [](ggml_v1_context* c, ggml_v1_tensor* a, ggml_v1_tensor*) { return ggml_v1_abs(c, a); },
         [](float x, float) { return std::fabs(x); }},
        {"neg", [](ggml_v1_context* c, ggml_v1_tensor* a, ggml_v1_tensor*) { return ggml_v1_neg(c, a); },
         [](float x, float) { return -x; }},
        // sgn of 0, -0 and NaN is 0
        {"sgn", [](ggml_v1_context* c, ggml_v1_tensor* a, ggml_v1_tensor*) { return ggml_v1_sgn(c, a); },
         [](float x, float) { return x > 0 ? 1.0f : x < 0 ? -1.0f : 0.0f; }},
        // step of 0 is 0
        {"step", [](ggml_v1_context* c, ggml_v1_tensor* a, ggml_v1_tensor*) { return ggml_v1_step(c, a); },
         [](float x, float) { return x > 0 ? 1.0f : 0.0f; }},
        // relu of a negative number is 0; -0 and NaN pass
        {"relu", [](ggml_v1_context* c, ggml_v1_tensor* a, ggml_v1_tensor*) { return ggml_v1_relu(c, a); },
         [](float x, float) { return x < 0 ? 0.0f : x; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool inplace : {false, true}) {
            SCOPED_TRACE(inplace ? "in place" : "own result");
            Context ctx(kPoolSize);
            // 8 elements in rows of 4, in two planes: all rows are one sequence
            ggml_v1_tensor* a = f32_of(ctx, {4, 1, 2}, kX);
            ggml_v1_tensor* b = f32_of(ctx, {4, 1, 2}, kY);
            ggml_v1_tensor* node = c.build(ctx, a, b);
            // Pointing the result at a's memory makes each write land on the element just read, so
            // a kernel that reads an element again after writing it would fail here.
            if (inplace) node->data = a->data;
            compute_node(node);
            const std::vector<float> got = values(node);
            for (size_t i = 0; i < kX.size(); ++i) {
                // Expected values come from kX and not from a, whose contents are gone after the
                // in-place run.
                EXPECT_TRUE(same_float(got[i], c.want(kX[i], kY[i]))) << "element " << i << ": " << got[i];
            }
        }
    }
}

TEST(V1KernelsElementwise, RowsSpacedApartAreFollowedByTheirStride) {
    Context ctx(kPoolSize);
    // rows of 3 floats, 5 floats apart, over a 5 x 2 tensor
    ggml_v1_tensor* base = f32_of(ctx, {5, 2}, {1, 2, 3, -1, -1, 4, 5, 6, -1, -1});
    // The view keeps the 20-byte row stride of base but only 12 bytes of each row. The -1 entries
    // fill the gap: a kernel that took the rows as adjacent would compute 40 * -1 where 40 * 4 =
    // 160 is expected.
    ggml_v1_tensor* a = ggml_v1_view_2d(ctx, base, 3, 2, base->nb[1], 0);
    ggml_v1_tensor* b = f32_of(ctx, {3, 2}, {10, 20, 30, 40, 50, 60});
    ggml_v1_tensor* node = ggml_v1_mul(ctx, b, a);
    compute_node(node);
    EXPECT_EQ(values(node), (std::vector<float>{10, 40, 90, 160, 250, 360}));
}

TEST(V1KernelsElementwise, AddReadsATransposedSrc1AtItsStride) {
    Context ctx(kPoolSize);
    hostlm_test::Rng rng(7);
    SCOPED_TRACE(rng.seed_text());
    ggml_v1_tensor* a = random_f32(ctx, rng, {5, 5});
    ggml_v1_tensor* m = random_f32(ctx, rng, {5, 5});
    ggml_v1_tensor* node = ggml_v1_add(ctx, a, ggml_v1_transpose(ctx, m));
    // The transposed operand must really have its elements 5 floats apart, otherwise the test
    // would exercise the dense case instead.
    ASSERT_GT(node->src1->nb[0], sizeof(float));
    for (int nth : {1, 3}) {
        // The shares run one after another on the calling thread; only together do they cover all
        // rows, so the sums are checked after the last of them.
        for (int ith = 0; ith < nth; ++ith) run_pass(node, GGML_V1_TASK_COMPUTE, ith, nth);
        const float* x = (const float*)a->data;
        const float* y = (const float*)m->data;
        const float* z = (const float*)node->data;
        for (int r = 0; r < 5; ++r) {
            // Row r of the transposed operand is column r of m, hence the swapped indices into y.
            for (int c = 0; c < 5; ++c) EXPECT_EQ(z[r * 5 + c], x[r * 5 + c] + y[c * 5 + r]);
        }
    }
}

TEST(V1KernelsElementwise, ThreadsTakeTheirRows) {
    struct Case {
        const char* what;
        ggml_v1_tensor* (*build)(ggml_v1_context*);
        int nth;
        // The sets follow two different splits. Dense add rounds the block down, so the remainder
        // piles up on the last thread; gelu and scale round it up, so the last thread gets less.
        // The interleaved case gives row r to thread r % 4.
        std::vector<std::set<int>> rows; // per thread
    };
    const Case cases[] = {
        // dense src1: blocks of 10 / 4 rows, the last thread takes the rest
        {"add, dense", [](ggml_v1_context* c) { return ggml_v1_add(c, f32(c, {4, 10}), f32(c, {4, 10})); }, 4,
         {{0, 1}, {2, 3}, {4, 5}, {6, 7, 8, 9}}},
        // more threads than rows: all but the last take none
        {"add, dense, 3 rows on 4 threads",
         [](ggml_v1_context* c) { return ggml_v1_add(c, f32(c, {4, 3}), f32(c, {4, 3})); }, 4, {{}, {}, {}, {0, 1, 2}}},
        // a transposed src1 interleaves the rows
        {"add, transposed src1",
         [](ggml_v1_context* c) { return ggml_v1_add(c, f32(c, {10, 10}), ggml_v1_transpose(c, f32(c, {10, 10}))); },
         4, {{0, 4, 8}, {1, 5, 9}, {2, 6}, {3, 7}}},
        // blocks of ceil(10 / 4) = 3 rows
        {"gelu", [](ggml_v1_context* c) { return ggml_v1_gelu(c, f32(c, {4, 10})); }, 4,
         {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {9}}},
        {"scale", [](ggml_v1_context* c) { return ggml_v1_scale(c, f32(c, {4, 10}), ggml_v1_new_f32(c, 2.0f)); }, 4,
         {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {9}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Context ctx(kPoolSize);
        ggml_v1_tensor* node = c.build(ctx);
        ggml_v1_tensor* src0 = node->src0;
        // the operands hold 1s, so that every written row differs from NaN
        auto fill = [&] {
            ggml_v1_set_f32(src0, 1.0f);
            // Only add gets its second operand filled. The scalar of scale has to keep its 2.0:
            // with a factor of 1 the rows would still hold 1 after the pass and look untouched.
            if (node->op == GGML_V1_OP_ADD) ggml_v1_set_f32(node->src1, 1.0f);
        };
        for (int ith = 0; ith < c.nth; ++ith) {
            EXPECT_EQ(rows_written(node, ith, c.nth, fill), c.rows[ith]) << "thread " << ith;
        }
    }
}

TEST(V1KernelsElementwise, GeluIsTheHalfTableOfTheHalfRoundedInput) {
    Context ctx(kPoolSize);
    // 1 + 2^-12 rounds to 1 in half precision; GELU(1) is the half 0x3ABB
    ggml_v1_tensor* a = f32_of(ctx, {4}, {1.0f, 1.000244140625f, 0.0f, -1.0f});
    ggml_v1_tensor* node = ggml_v1_gelu(ctx, a);
    compute_node(node);
    const std::vector<float> got = values(node);
    EXPECT_EQ(got[0], 0.84130859375f);
    // The input is rounded to half before the lookup, so it hits the same entry as 1.0 and the two
    // results are identical rather than merely close.
    EXPECT_EQ(got[1], 0.84130859375f);
    EXPECT_EQ(got[2], 0.0f);
    // The half 0xB115 is about -0.1588. Comparing with the exact half, and not with a computed
    // GELU, pins the table entry itself.
    EXPECT_EQ(got[3], ggml_v1_fp16_to_fp32(0xB115)); // GELU(-1)
}

TEST(V1KernelsElementwise, ScaleWorksInPlaceOnSrc0) {
    Context ctx(kPoolSize);
    ggml_v1_tensor* a = f32_of(ctx, {3, 2}, {1, 2, 3, 4, 5, 6});
    ggml_v1_tensor* node = ggml_v1_scale(ctx, a, ggml_v1_new_f32(ctx, -0.5f));
    // The result shares src0's memory, so a row handled by two threads would be scaled twice: 4
    // would end as 1 instead of -2. The exact comparison after both passes shows that each row is
    // taken once.
    ASSERT_EQ(node->data, a->data);
    for (int ith = 0; ith < 2; ++ith) run_pass(node, GGML_V1_TASK_COMPUTE, ith, 2);
    EXPECT_EQ(values(a), (std::vector<float>{-0.5f, -1, -1.5f, -2, -2.5f, -3}));
}

TEST(V1KernelsElementwise, RepeatTilesTheFirstPlane) {
    Context ctx(kPoolSize);
    ggml_v1_tensor* a = f32_of(ctx, {2, 1}, {7, 8});
    // The last argument sets the shape of the result: 6 / 2 = 3 copies along the row and 3 / 1 = 3
    // rows down.
    ggml_v1_tensor* node = ggml_v1_repeat(ctx, a, f32(ctx, {6, 3}));
    compute_node(node);
    const std::vector<float> row = {7, 8, 7, 8, 7, 8};
    std::vector<float> want;
    for (int r = 0; r < 3; ++r) want.insert(want.end(), row.begin(), row.end());
    EXPECT_EQ(values(node), want);

    // of a dst with two planes only the first is written
    ggml_v1_tensor* b = f32_of(ctx, {2, 1, 1}, {1, 2});
    ggml_v1_tensor* planes = ggml_v1_repeat(ctx, b, f32(ctx, {4, 1, 2}));
    // The marker must be written after the node is built and before it runs; the -1s left in the
    // second plane then prove that nothing was stored there.
    ggml_v1_set_f32(planes, -1.0f);
    compute_node(planes);
    EXPECT_EQ(values(planes), (std::vector<float>{1, 2, 1, 2, -1, -1, -1, -1}));
}

TEST(V1KernelsElementwise, RepeatOfAnEmptySourceWritesNothing) {
    Context ctx(kPoolSize);
    ggml_v1_tensor* a = f32_of(ctx, {2, 1}, {7, 8});
    ggml_v1_tensor* node = ggml_v1_repeat(ctx, a, f32(ctx, {4, 2}));
    ggml_v1_set_f32(node, -1.0f);
    // The extent is changed only after construction and after the result is marked. Tile counts
    // are result extent over source extent, here 2 / 0, so the kernel has to leave before such a
    // division.
    a->ne[1] = 0; // a hand-made node: the constructor refuses empty sources
    compute_node(node);
    EXPECT_EQ(values(node), std::vector<float>(8, -1.0f));
}

TEST(V1KernelsElementwise, AddsStrideChecksWaitForTheComputePass) {
    Context ctx(kPoolSize);
    // A transposed src0 is an operand the COMPUTE pass of add refuses, yet INIT and FINALIZE must
    // return normally. There is no expectation to read: the test passes by not aborting, and the
    // death case on the same node shape covers the refusal.
    ggml_v1_tensor* node = ggml_v1_add(ctx, ggml_v1_transpose(ctx, f32(ctx, {3, 3})), f32(ctx, {3, 3}));
    run_pass(node, GGML_V1_TASK_INIT);
    run_pass(node, GGML_V1_TASK_FINALIZE);
}

TEST(V1KernelsElementwiseDeathTest, ChecksStopThePass) {
    const DeathCase cases[] = {
        {"add of different shapes fails already in INIT",
         [](ggml_v1_context* ctx) {
             // The node is built from matching shapes and src1 is exchanged afterwards, so the
             // mismatch is met by the kernel's own check and not while building.
             ggml_v1_tensor* node = ggml_v1_add(ctx, f32(ctx, {4, 2}), f32(ctx, {4, 2}));
             node->src1 = f32(ctx, {4, 3});
             run_pass(node, GGML_V1_TASK_INIT);
         },
         "ggml_v1_are_same_shape(src0, src1) && ggml_v1_are_same_shape(src0, dst)"},
        {"add of a transposed src0 fails in COMPUTE",
         [](ggml_v1_context* ctx) {
             ggml_v1_tensor* node = ggml_v1_add(ctx, ggml_v1_transpose(ctx, f32(ctx, {3, 3})), f32(ctx, {3, 3}));
             // INIT has to get through, so that the expected message can come only from the
             // COMPUTE pass after it.
             run_pass(node, GGML_V1_TASK_INIT);
             run_pass(node, GGML_V1_TASK_COMPUTE);
         },
         "nb00 == sizeof(float)"},
        {"scale by two elements",
         [](ggml_v1_context* ctx) {
             ggml_v1_tensor* node = ggml_v1_scale(ctx, f32(ctx, {4}), ggml_v1_new_f32(ctx, 2.0f));
             // The valid scalar is replaced after building, for the same reason as in the add
             // case; two elements leave no single factor to scale by.
             node->src1 = f32(ctx, {2});
             run_pass(node, GGML_V1_TASK_INIT);
         },
         "ggml_v1_is_scalar(src1)"},
        {"gelu of a permuted src0",
         [](ggml_v1_context* ctx) {
             // Swapping the first two axes leaves the elements 12 bytes apart, and gelu, unlike
             // add, already rejects such a layout in INIT.
             ggml_v1_tensor* node = ggml_v1_gelu(ctx, ggml_v1_permute(ctx, f32(ctx, {3, 2}), 1, 0, 2, 3));
             run_pass(node, GGML_V1_TASK_INIT);
         },
         "ggml_v1_is_contiguous(src0)"},
    };
    run_death_cases(cases);
}

} // namespace
