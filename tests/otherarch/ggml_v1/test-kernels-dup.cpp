// v1's copies with conversion: every road (one block copy, row copies,
// element by element) for both source types into both result types, the
// rounding to half, and the checks.
#include "kernel-fixture.h"

using namespace v1_test;

namespace {

TEST(V1KernelsDup, TransposedMatrixIsLaidOutContiguously) {
    Context ctx(kPoolSize);
    ggml_v1_tensor* a = f32_of(ctx, {3, 2}, {1, 2, 3, 4, 5, 6});
    ggml_v1_tensor* t = ggml_v1_dup(ctx, ggml_v1_transpose(ctx, a));
    compute_node(t);
    EXPECT_EQ(values(t), (std::vector<float>{1, 4, 2, 5, 3, 6}));
    EXPECT_TRUE(ggml_v1_is_contiguous(t));
}

TEST(V1KernelsDup, EveryRoadAndConversion) {
    struct Case {
        const char* what;
        ggml_v1_type from, to;
        int view; // 0 the tensor itself, 1 rows spaced apart, 2 transposed
    };
    const Case cases[] = {
        // contiguous and of one type: one block copy
        {"F32 to F32, contiguous", GGML_V1_TYPE_F32, GGML_V1_TYPE_F32, 0},
        {"F16 to F16, contiguous", GGML_V1_TYPE_F16, GGML_V1_TYPE_F16, 0},
        // adjacent elements in rows spaced apart: a copy per row
        {"F32 to F32, spaced rows", GGML_V1_TYPE_F32, GGML_V1_TYPE_F32, 1},
        {"F16 to F16, spaced rows", GGML_V1_TYPE_F16, GGML_V1_TYPE_F16, 1},
        // adjacent elements, the other type: converted one by one
        {"F32 to F16, contiguous", GGML_V1_TYPE_F32, GGML_V1_TYPE_F16, 0},
        {"F16 to F32, spaced rows", GGML_V1_TYPE_F16, GGML_V1_TYPE_F32, 1},
        // elements spaced apart: read one by one
        {"F32 to F32, transposed", GGML_V1_TYPE_F32, GGML_V1_TYPE_F32, 2},
        {"F16 to F32, transposed", GGML_V1_TYPE_F16, GGML_V1_TYPE_F32, 2},
        {"F32 to F16, transposed", GGML_V1_TYPE_F32, GGML_V1_TYPE_F16, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Context ctx(kPoolSize);
        hostlm_test::Rng rng(12);
        std::vector<float> x = rng.uniform_vector(6 * 4 * 2, -3, 3);
        ggml_v1_tensor* src = c.from == GGML_V1_TYPE_F16 ? f16_of(ctx, {6, 4, 2}, x) : f32_of(ctx, {6, 4, 2}, x);
        x = values(src);
        // the logical elements of the view, in the order i2, i1, i0
        std::vector<float> want;
        ggml_v1_tensor* view = src;
        if (c.view == 1) {
            view = ggml_v1_view_2d(ctx, src, 4, 8, src->nb[1], ggml_v1_element_size(src));
            for (int r = 0; r < 8; ++r) {
                for (int i = 1; i < 5; ++i) want.push_back(x[r * 6 + i]);
            }
        } else if (c.view == 2) {
            view = ggml_v1_transpose(ctx, src);
            for (int p = 0; p < 2; ++p) {
                for (int i = 0; i < 6; ++i) {
                    for (int r = 0; r < 4; ++r) want.push_back(x[p * 24 + r * 6 + i]);
                }
            }
        } else {
            want = x;
        }
        if (c.to == GGML_V1_TYPE_F16) {
            for (float& w : want) w = ggml_v1_fp16_to_fp32(ggml_v1_fp32_to_fp16(w));
        }
        ggml_v1_tensor* dst = tensor(ctx, c.to, {(int32_t)want.size()});
        ggml_v1_tensor* node = ggml_v1_cpy(ctx, view, dst);
        compute_node(node);
        EXPECT_EQ(values(dst), want);
    }
}

TEST(V1KernelsDup, SingleToHalfRoundsToNearestEven) {
    Context ctx(kPoolSize);
    // 1 + 2^-11 lies halfway between 1 and 1 + 2^-10: even is 1;
    // 1 + 3 * 2^-11 halfway between 1 + 2^-10 and 1 + 2^-9: even is the latter;
    // just above a halfway point rounds up
    const float h = 1.0f / 2048;
    ggml_v1_tensor* a = f32_of(ctx, {3}, {1 + h, 1 + 3 * h, 1 + h + h / 64});
    ggml_v1_tensor* b = tensor(ctx, GGML_V1_TYPE_F16, {3});
    compute_node(ggml_v1_cpy(ctx, a, b));
    EXPECT_EQ(values(b), (std::vector<float>{1.0f, 1 + 4 * h, 1 + 2 * h}));
}

TEST(V1KernelsDupDeathTest, Checks) {
    const DeathCase cases[] = {
        {"a worker thread",
         [](ggml_v1_context* ctx) { run_pass(ggml_v1_dup(ctx, f32(ctx, {4})), GGML_V1_TASK_INIT, 1, 2); },
         "params->ith == 0"},
        {"into a result with rows spaced apart",
         [](ggml_v1_context* ctx) {
             ggml_v1_tensor* node = ggml_v1_cpy(ctx, f32(ctx, {2, 3}), f32(ctx, {2, 3}));
             node->nb[1] *= 2;
             run_pass(node, GGML_V1_TASK_INIT);
         },
         "ggml_v1_is_contiguous(dst)"},
        {"into fewer elements",
         [](ggml_v1_context* ctx) {
             ggml_v1_tensor* src = f32(ctx, {4});
             ggml_v1_tensor* node = ggml_v1_cpy(ctx, src, f32(ctx, {4}));
             src->ne[0] = 3;
             run_pass(node, GGML_V1_TASK_COMPUTE);
         },
         "ggml_v1_nelements(dst) == ggml_v1_nelements(src0)"},
        {"an F32 row into I32",
         [](ggml_v1_context* ctx) {
             run_pass(ggml_v1_cpy(ctx, f32(ctx, {4}), tensor(ctx, GGML_V1_TYPE_I32, {4})), GGML_V1_TASK_COMPUTE);
         },
         "false"},
    };
    run_death_cases(cases);
}

} // namespace
