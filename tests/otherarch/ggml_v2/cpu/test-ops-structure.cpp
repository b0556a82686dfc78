// Structural and gradient kernels of tensor library v2: tiling, the
// diagonal, the causal masks, the row scatter, the SiLU and RMS_NORM
// gradients, and the contiguous copy they start from.
#include "cpu-fixture.h"

using namespace v2_test;

namespace {

// Checks kernels that rearrange, mask or scatter values, along with two gradient kernels, against
// small results worked out by hand. The mask tests look at the result and the source, which must
// change only in place, and run single passes to see one thread's rows. INIT has to come before
// COMPUTE there, since it makes the copy that is then masked. A view behind a guard element shows
// that a negative n_past writes nothing before its row. The last test expects assertions on
// damaged nodes.
class V2Structure : public testing::Test {
  protected:
    Context ctx_{16 << 20};
};

TEST_F(V2Structure, ExactValues) {
    ggml_v2_context* ctx = ctx_;
    auto T = [&](std::initializer_list<int64_t> ne, std::vector<float> v) {
        return values_f32(ctx, ne, v);
    };
    // The rows hold 1, 2 and 4, so a sum reveals which rows were added. Rows 0 and 1 give 3, and
    // all three on top of a one give 8.
    ggml_v2_tensor* grad_rows = T({2, 3}, {1, 1, 2, 2, 4, 4});
    ggml_v2_tensor* zeros42   = T({2, 4}, std::vector<float>(8, 0.0f));
    ggml_v2_tensor* ones42    = T({2, 4}, std::vector<float>(8, 1.0f));

    struct Case {
        const char* what;
        ggml_v2_tensor* node;
        std::vector<float> want;
    };
    // The second tensor of repeat supplies only the target shape. The SiLU case follows from the
    // derivative, which is 1/2 at 0, so dy of 3 and -1 give 1.5 and -0.5.
    const Case cases[] = {
        {"repeat of 2 x 1 into 4 x 3", ggml_v2_repeat(ctx, T({2, 1}, {7, 8}), f32(ctx, {4, 3})),
         {7, 8, 7, 8, 7, 8, 7, 8, 7, 8, 7, 8}},
        {"diag of (1, 2, 3)", ggml_v2_diag(ctx, T({3, 1}, {1, 2, 3})), {1, 0, 0, 0, 2, 0, 0, 0, 3}},
        {"row scatter (3, 3, 0) adds rows 0 and 1 into row 3, row 2 into row 0",
         ggml_v2_get_rows_back(ctx, grad_rows, values_i32(ctx, {3, 3, 0}), zeros42),
         {4, 4, 0, 0, 0, 0, 3, 3}},
        {"row scatter lands on top of opt0",
         ggml_v2_get_rows_back(ctx, grad_rows, values_i32(ctx, {1, 1, 1}), ones42),
         {1, 1, 8, 8, 1, 1, 1, 1}},
        {"silu gradient at 0 is dy / 2", ggml_v2_silu_back(ctx, T({2}, {0, 0}), T({2}, {3, -1})),
         {1.5f, -0.5f}},
        {"rms_norm gradient of dz = 0 is 0", ggml_v2_rms_norm_back(ctx, T({3}, {1, -2, 5}), T({3}, {0, 0, 0})),
         {0, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(computed(ctx, c.node, 3), c.want) << c.what;
    }
}

TEST_F(V2Structure, RowScatterOfHalfGradients) {
    ggml_v2_tensor* g = values_f16(ctx_, {2, 2}, {0.5f, 1, 1.5f, 2});
    // Both rows name target row 0 and must accumulate there: 0.5 + 1.5 = 2 and 1 + 2 = 3, on an
    // F32 destination.
    ggml_v2_tensor* s = ggml_v2_get_rows_back(ctx_, g, values_i32(ctx_, {0, 0}),
                                              values_f32(ctx_, {2, 1}, {0, 0}));
    EXPECT_EQ(computed(ctx_, s), (std::vector<float>{2, 3}));
}

// n_past 2 on a 5 x 3 score matrix: row j keeps columns 0 .. 2 + j.
TEST_F(V2Structure, CausalMasks) {
    const std::vector<float> scores(15, 1.0f);
    const float N = -kInf;
    struct Case {
        const char* what;
        bool inf;
        bool inplace;
        int n_past;
        std::vector<float> want;
    };
    // Row j is masked from column n_past + j + 1. With n_past 2, row 0 loses columns 3 and 4, row
    // 1 loses column 4 and row 2 nothing. With n_past 5 the first masked column would be 6, past
    // the end of the row.
    const Case cases[] = {
        {"inf", true, false, 2, {1, 1, 1, N, N, 1, 1, 1, 1, N, 1, 1, 1, 1, 1}},
        {"zero", false, false, 2, {1, 1, 1, 0, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1}},
        {"inf, in place", true, true, 2, {1, 1, 1, N, N, 1, 1, 1, 1, N, 1, 1, 1, 1, 1}},
        {"n_past at the row length changes nothing", true, false, 5, scores},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh source, because the in-place variant overwrites it.
        ggml_v2_tensor* a = values_f32(ctx_, {5, 3}, scores);
        ggml_v2_tensor* m = c.inf ? ggml_v2_diag_mask_inf_impl(ctx_, a, c.n_past, c.inplace)
                                  : ggml_v2_diag_mask_zero_impl(ctx_, a, c.n_past, c.inplace);
        EXPECT_EQ(computed(ctx_, m, 3), c.want) << c.what;
        // The copying variant must leave its source untouched, while the in-place one shows the
        // mask in the source too.
        EXPECT_EQ(values(a), c.inplace ? c.want : scores) << c.what << ": the source";
    }
}

// DIAG_MASK_INF interleaves its rows: thread 1 of 2 masks rows 1 and 3 of
// each matrix, on a copy made in INIT.
TEST_F(V2Structure, MaskRowsOfEachThread) {
    ggml_v2_tensor* a = values_f32(ctx_, {4, 4, 2}, std::vector<float>(32, 1.0f));
    ggml_v2_tensor* m = ggml_v2_diag_mask_inf(ctx_, a, 0);
    // INIT copies the source into m and has to run first, or thread 1 would mask rows that do not
    // hold the source values yet.
    run_pass(m, GGML_V2_TASK_INIT, 0, 2);
    // Thread 0's COMPUTE is left out on purpose of the check: rows 0 and 2 must still hold ones,
    // although a full run would mask part of them.
    run_pass(m, GGML_V2_TASK_COMPUTE, 1, 2);
    const std::vector<float> v = values(m);
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i) {
                // Row 3 has no column beyond its diagonal, so in each matrix the visible change is
                // row 1, columns 2 and 3.
                const bool masked = j % 2 == 1 && i > j;
                EXPECT_EQ(v[k * 16 + j * 4 + i], masked ? -kInf : 1.0f) << k << ", " << j << ", " << i;
            }
}

// A negative n_past masks from column 0 on; nothing before a row is
// written (the mask's row here is preceded by a guard in the same buffer).
TEST_F(V2Structure, NegativeNPastStaysInsideTheRows) {
    ggml_v2_tensor* buffer = values_f32(ctx_, {10}, std::vector<float>(10, 1.0f));
    // The view starts one float into the buffer, so element 0 of the buffer is the guard just
    // before row 0.
    ggml_v2_tensor* a = ggml_v2_view_2d(ctx_, buffer, 3, 3, 3 * sizeof(float), sizeof(float));
    // Row 0 would start masking at column -2 + 0 + 1 = -1, which is the guard, so the start must
    // be held at 0. Row 1 starts at 0, and row 2 at 1 and keeps its first value.
    compute(ctx_, ggml_v2_diag_mask_inf_inplace(ctx_, a, -2));
    const float N = -kInf;
    EXPECT_EQ(values(buffer), (std::vector<float>{1, N, N, N, N, N, N, 1, N, N}));
}

TEST_F(V2Structure, Checks) {
    const DeathCase cases[] = {
        {"repeat on a second thread",
         [](ggml_v2_context* c) {
             run_pass(ggml_v2_repeat(c, f32(c, {2}), f32(c, {4})), GGML_V2_TASK_INIT, 1, 2);
         },
         "params->ith == 0"},
        {"repeat into a shape that is no multiple",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* r = ggml_v2_repeat(c, f32(c, {2}), f32(c, {4}));
             // Five is not a multiple of the source length 2, so whole copies cannot fill the row.
             r->ne[0] = 5;
             run_pass(r, GGML_V2_TASK_INIT);
         },
         "ggml_v2_can_repeat(src0, dst)"},
        {"diag of a matrix",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* d = ggml_v2_diag(c, f32(c, {3, 1}));
             // The constructor is given a single row, and the two-row source is put in afterwards
             // for the kernel to refuse.
             d->src0 = f32(c, {3, 2});
             run_pass(d, GGML_V2_TASK_COMPUTE);
         },
         "ne01 == 1"},
        {"a mask copy into a transposed view",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* m = ggml_v2_diag_mask_zero(c, f32(c, {4, 4}), 0);
             // Strides of 16 and 4 bytes are those of a transposed 4 x 4 float matrix. The shape
             // still matches, so contiguity is what fails when INIT wants to copy.
             m->nb[0] = 16;
             m->nb[1] = 4;
             run_pass(m, GGML_V2_TASK_INIT);
         },
         "ggml_v2_is_contiguous(dst) && ggml_v2_is_contiguous(src0)"},
        // indices must name rows of dst: no write outside it
        {"row scatter past dst's last row",
         [](ggml_v2_context* c) {
             // Index 0 is valid and 4 is the first one past the four target rows.
             run_node(ggml_v2_get_rows_back(c, f32(c, {2, 2}), values_i32(c, {0, 4}), f32(c, {2, 4})));
         },
         "r >= 0 && r < dst->ne[1]"},
        {"row scatter of a negative index",
         [](ggml_v2_context* c) {
             run_node(ggml_v2_get_rows_back(c, f32(c, {2, 1}), values_i32(c, {-1}), f32(c, {2, 4})));
         },
         "r >= 0 && r < dst->ne[1]"},
        {"row scatter of I32 rows",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* s = ggml_v2_get_rows_back(c, f32(c, {2, 1}), values_i32(c, {0}), f32(c, {2, 4}));
             s->src0 = tensor(c, GGML_V2_TYPE_I32, {2, 1});
             run_pass(s, GGML_V2_TASK_INIT);
         },
         "false"},
        {"silu gradient of another shape",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* s = ggml_v2_silu_back(c, f32(c, {4}), f32(c, {4}));
             // Both shapes hold four elements, so comparing element counts would not notice the
             // difference; the shapes themselves must be compared.
             s->src1 = f32(c, {2, 2});
             run_pass(s, GGML_V2_TASK_INIT);
         },
         "ggml_v2_are_same_shape(src0, grad)"},
        {"rms_norm gradient of another shape",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* s = ggml_v2_rms_norm_back(c, f32(c, {4}), f32(c, {4}));
             s->src1 = f32(c, {2, 2});
             run_pass(s, GGML_V2_TASK_INIT);
         },
         "ggml_v2_are_same_shape(src0, dst) && ggml_v2_are_same_shape(src0, src1)"},
    };
    expect_deaths(cases);
}

} // namespace
