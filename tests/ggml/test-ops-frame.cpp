// What every constructor shares: the gradient policies, where the gradient
// record goes, and how missing operands, full pools and partial blocks stop.
#include "ops-fixture.h"

namespace {

using namespace ops_test;

// Operands for the policy table: t tracks a gradient, u does not.
struct Operands {
    // A row of 8 floats is 32 bytes and the whole tensor 128. The strides and offsets given to acc
    // and set in the table rest on this, so a new shape here means new numbers there.
    ggml_tensor* t;   // F32 {8, 4}, with gradient
    ggml_tensor* u;   // F32 {8, 4}
    ggml_tensor* one; // F32 {1}
    // One position for each of the 4 planes in the {8, 2, 4} tensors that the rope rows make.
    ggml_tensor* pos; // I32 {4}, with gradient (positions never carry one in practice)
};

// One constructor call and whether its result must carry a gradient. build is a plain function
// pointer, so the lambdas can't capture and reach their operands through o.
struct PolicyCase {
    const char* what;
    ggml_tensor* (*build)(ggml_context* ctx, const Operands& o);
    bool gradient;
};

// The rows are grouped by whose gradient counts: any operand's, the first one's alone, or none.
// What separates the first two groups is a row where only a later operand is tracked: true means
// any, false means a only. The table fixes just whether grad is null; the loop checks the shape
// and type of those that exist.
TEST(GradientPolicy, Table) {
    const PolicyCase cases[] = {
        // any: out of place yes, in place never
        {"add of a tracked a",
         [](ggml_context* c, const Operands& o) { return ggml_add(c, o.t, o.u); }, true},
        {"add where only b is tracked",
         [](ggml_context* c, const Operands& o) { return ggml_add(c, o.u, o.t); }, true},
        {"add of untracked operands",
         [](ggml_context* c, const Operands& o) { return ggml_add(c, o.u, o.u); }, false},
        {"add in place",
         [](ggml_context* c, const Operands& o) { return ggml_add_inplace(c, o.t, o.u); }, false},
        {"unary in place",
         [](ggml_context* c, const Operands& o) { return ggml_silu_inplace(c, o.t); }, false},
        {"acc in place (policy none)",
         [](ggml_context* c, const Operands& o) {
             return ggml_acc_inplace(c, o.t, o.u, 32, 128, 128, 0);
         },
         false},
        {"cpy where only the destination is tracked",
         [](ggml_context* c, const Operands& o) { return ggml_cpy(c, o.u, o.t); }, true},
        {"cpy in place (policy none)",
         [](ggml_context* c, const Operands& o) { return ggml_cpy_inplace(c, o.t, o.u); }, false},
        {"map_custom1 out of place",
         [](ggml_context* c, const Operands& o) {
             // A null function will do, because the node is only built and no graph is run.
             return ggml_map_custom1(c, o.t, nullptr, GGML_N_TASKS_MAX, nullptr);
         },
         true},
        {"map_custom1 in place",
         [](ggml_context* c, const Operands& o) {
             return ggml_map_custom1_inplace(c, o.t, nullptr, 1, nullptr);
         },
         false},
        {"add_rel_pos in place",
         [](ggml_context* c, const Operands&) {
             // pw fills both table arguments. Its extents fit the {4, 4, 1} operand: 2 * 2 = 4 for
             // each of the first two extents, and its last extent 1 equals the operand's third.
             ggml_tensor* pw = f32(c, {2, 2, 2, 1});
             return ggml_add_rel_pos_inplace(c, param(c, f32(c, {4, 4, 1})), pw, pw);
         },
         false},
        // any, also in place
        {"add1 in place",
         [](ggml_context* c, const Operands& o) { return ggml_add1_inplace(c, o.t, o.one); }, true},
        {"scale in place",
         [](ggml_context* c, const Operands& o) { return ggml_scale_inplace(c, o.t, o.one); },
         true},
        {"set in place",
         [](ggml_context* c, const Operands& o) {
             return ggml_set_inplace(c, o.t, o.u, 32, 128, 128, 0);
         },
         true},
        {"set_2d in place where only b is tracked",
         [](ggml_context* c, const Operands& o) { return ggml_set_2d_inplace(c, o.u, o.t, 32, 0); },
         true},
        {"diag_mask_inf in place",
         [](ggml_context* c, const Operands& o) { return ggml_diag_mask_inf_inplace(c, o.t, 0); },
         true},
        {"soft_max in place",
         [](ggml_context* c, const Operands& o) { return ggml_soft_max_inplace(c, o.t); }, true},
        {"rope in place of a tracked a",
         [](ggml_context* c, const Operands& o) {
             // The positions are tracked too, so this row alone doesn't show which operand counts.
             // The later rope row, with the same positions and an untracked a, gives false and
             // settles it.
             ggml_tensor* a = param(c, f32(c, {8, 2, 4}));
             return ggml_rope_inplace(c, a, o.pos, 8, 0, 0);
         },
         true},
        // a only
        {"repeat where only b is tracked",
         [](ggml_context* c, const Operands& o) { return ggml_repeat(c, o.one, o.t); }, false},
        {"reshape where only b is tracked",
         [](ggml_context* c, const Operands& o) { return ggml_reshape(c, o.u, o.t); }, false},
        {"rms_norm_back where only b is tracked",
         [](ggml_context* c, const Operands& o) { return ggml_rms_norm_back(c, o.u, o.t, 1e-5f); },
         false},
        {"rope where only the positions are tracked",
         [](ggml_context* c, const Operands& o) {
             return ggml_rope(c, f32(c, {8, 2, 4}), o.pos, 8, 0, 0);
         },
         false},
        {"view of a tracked a",
         [](ggml_context* c, const Operands& o) { return ggml_view_1d(c, o.t, 4, 0); }, true},
        // none
        {"cont_4d",
         [](ggml_context* c, const Operands& o) { return ggml_cont_4d(c, o.t, 32, 1, 1, 1); },
         false},
        {"cont in place",
         [](ggml_context* c, const Operands& o) { return ggml_cont_inplace(c, o.t); }, false},
        {"rope_back",
         [](ggml_context* c, const Operands& o) {
             // Both a and the positions are tracked, and still no gradient is made.
             return ggml_rope_back(c, param(c, f32(c, {8, 2, 4})), o.pos, 8, 0, 0, 1e4f, 1.0f,
                                   0.0f, false);
         },
         false},
        {"cross_entropy_loss_back",
         [](ggml_context* c, const Operands& o) {
             return ggml_cross_entropy_loss_back(c, o.t, o.t, o.one);
         },
         false},
        {"flash_attn_back",
         [](ggml_context* c, const Operands&) {
             // The {4, 8} operand is q's shape turned round: rows as long as the number of keys,
             // 4, and as many as a key has values, 8. q fills the other three places.
             ggml_tensor* q = param(c, f32(c, {8, 4}));
             return ggml_flash_attn_back(c, q, q, f32(c, {4, 8}), q, true);
         },
         false},
        // refused operations accept untracked operands; norm in place accepts any
        {"norm in place of a tracked a",
         [](ggml_context* c, const Operands& o) { return ggml_norm_inplace(c, o.t, 1e-5f); },
         false},
        {"group_norm in place of a tracked a",
         [](ggml_context* c, const Operands& o) { return ggml_group_norm_inplace(c, o.t, 2); },
         false},
        {"mean of an untracked a",
         [](ggml_context* c, const Operands& o) { return ggml_mean(c, o.u); }, false},
    };
    for (const PolicyCase& pc : cases) {
        SCOPED_TRACE(pc.what);
        // A fresh context for each row gives every builder new operands and a pool not yet filled
        // by earlier rows.
        hostlm_test::Context ctx(kPoolSize, nullptr, true);
        const Operands o = {param(ctx, f32(ctx, {8, 4}, "t")), f32(ctx, {8, 4}, "u"),
                            f32(ctx, {1}), param(ctx, tensor(ctx, GGML_TYPE_I32, {4}))};
        ggml_tensor* r = pc.build(ctx, o);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->grad != nullptr, pc.gradient);
        if (r->grad != nullptr) {
            EXPECT_TRUE(ggml_are_same_shape(r->grad, r));
            // This holds for the table's constructors. add_cast, whose gradient is F32 under an
            // F16 result, is left to its own test.
            EXPECT_EQ(r->grad->type, r->type);
            EXPECT_EQ(r->grad->n_dims, r->n_dims);
            EXPECT_STREQ(r->grad->name, "") << "the gradient gets no name";
            EXPECT_EQ(r->grad->view_src, nullptr) << "a fresh tensor, even for views";
        }
    }
}

// The gradient record is made right after the result's.
TEST(GradientPolicy, GradientFollowsTheResultInThePool) {
    hostlm_test::Context ctx(kPoolSize, nullptr, true);
    ggml_tensor* a = param(ctx, f32(ctx, {8, 4}));
    ggml_tensor* r = ggml_sqr(ctx, a);
    // ggml_tensor_overhead() covers a record with its pool header, the distance between
    // neighbours. This works only while data stays out of the pool: r's 8 * 4 * 4 = 128 bytes
    // would otherwise lie between the two records.
    EXPECT_EQ(reinterpret_cast<char*>(r->grad), reinterpret_cast<char*>(r) + ggml_tensor_overhead());
}

// Views and permutations get a contiguous gradient of their own shape.
TEST(GradientPolicy, ViewGradientsHaveTheViewsShape) {
    hostlm_test::Context ctx(kPoolSize, nullptr, true);
    ggml_tensor* a = param(ctx, f32(ctx, {3, 5, 7}));
    // Each argument names the place an axis of a moves to: 3 goes to place 2, 5 to place 0 and 7
    // to place 1, hence {5, 7, 3}. p reorders a's strides as well, so p itself isn't contiguous.
    ggml_tensor* p = ggml_permute(ctx, a, 2, 0, 1, 3);
    ASSERT_NE(p->grad, nullptr);
    EXPECT_EQ(p->grad->ne[0], 5);
    EXPECT_EQ(p->grad->ne[1], 7);
    EXPECT_EQ(p->grad->ne[2], 3);
    EXPECT_TRUE(ggml_is_contiguous(p->grad));

    // a's rows are 3 floats, 12 bytes. The view starts at the second float and takes 2 floats from
    // each of 4 rows, so its row stride is 12, against 2 * 4 = 8 in the packed gradient.
    ggml_tensor* v = ggml_view_2d(ctx, a, 2, 4, 12, 4);
    ASSERT_NE(v->grad, nullptr);
    EXPECT_EQ(v->grad->ne[0], 2);
    EXPECT_EQ(v->grad->ne[1], 4);
    EXPECT_EQ(v->grad->nb[1], 8u) << "contiguous, not the view's strides";
}

TEST(GradientPolicy, AddCastGradientIsF32) {
    hostlm_test::Context ctx(kPoolSize, nullptr, true);
    ggml_tensor* a = param(ctx, tensor(ctx, GGML_TYPE_F16, {8, 2}));
    // The result and a are both F16, so the F32 gradient type can't have been copied from either.
    ggml_tensor* r = ggml_add_cast(ctx, a, f32(ctx, {8, 2}), GGML_TYPE_F16);
    EXPECT_EQ(r->type, GGML_TYPE_F16);
    ASSERT_NE(r->grad, nullptr);
    EXPECT_EQ(r->grad->type, GGML_TYPE_F32);
    EXPECT_EQ(r->grad->n_dims, 2);
    EXPECT_TRUE(ggml_are_same_shape(r->grad, a));
}

TEST(GradientPolicy, SetParam) {
    hostlm_test::Context ctx(kPoolSize, nullptr, true);
    // Both the type and the name matter below: a parameter's gradient follows the parameter's type
    // and is named after it, whereas a constructor leaves its gradient unnamed.
    ggml_tensor* w = tensor(ctx, GGML_TYPE_F16, {4, 3}, "w");
    ggml_set_param(ctx, w);
    EXPECT_TRUE(w->is_param);
    ASSERT_NE(w->grad, nullptr);
    EXPECT_STREQ(w->grad->name, "w (grad)");
    EXPECT_EQ(w->grad->type, GGML_TYPE_F16);
    EXPECT_TRUE(ggml_are_same_shape(w->grad, w));
    EXPECT_FALSE(w->grad->is_param);
}

TEST(GradientPolicy, SetParamTwiceFailsAfterMarking) {
    // EXPECT_DEATH runs the block in a child process, so the context is made inside it. The first
    // call creates the gradient and the second finds it there. The block is a macro argument: a
    // comma outside parentheses would split it.
    EXPECT_DEATH(
        {
            hostlm_test::Context ctx(kPoolSize, nullptr, true);
            ggml_tensor* w = f32(ctx, {4});
            ggml_set_param(ctx, w);
            ggml_set_param(ctx, w);
        },
        hostlm_test::assert_regex("tensor->grad == NULL"));
}

// ---------------------------------------------------------------------------
// Missing tensors: a constructor stops instead of writing through NULL.

TEST(MissingTensors, NullOperandsAndFullPoolsStop) {
    // Every row expects the same text, because the null must be caught before anything is read
    // through it. In the map_custom3 row the null operand is the third; the null after it is the
    // function, which building a node doesn't call.
    const DeathCase cases[] = {
        {"a NULL first operand",
         [](ggml_context* ctx) { ggml_add(ctx, nullptr, f32(ctx, {4})); }, "tensor != NULL"},
        {"a NULL second operand",
         [](ggml_context* ctx) { ggml_mul_mat(ctx, f32(ctx, {4}), nullptr); }, "tensor != NULL"},
        {"a NULL operand of a wrapper that reads its strides",
         [](ggml_context* ctx) { ggml_set_1d(ctx, nullptr, f32(ctx, {4}), 0); }, "tensor != NULL"},
        {"a NULL operand of a view",
         [](ggml_context* ctx) { ggml_view_1d(ctx, nullptr, 1, 0); }, "tensor != NULL"},
        {"a NULL operand of a custom node",
         [](ggml_context* ctx) { ggml_map_custom3(ctx, f32(ctx, {4}), f32(ctx, {4}), nullptr,
                                                  nullptr, 1, nullptr); },
         "tensor != NULL"},
        {"a NULL parameter", [](ggml_context* ctx) { ggml_set_param(ctx, nullptr); },
         "tensor != NULL"},
        {"a graph built from NULL", [](ggml_context*) { ggml_build_forward(nullptr); },
         "tensor != NULL"},
    };
    run_death_cases(cases);
}

// The pool holds the operands but not the result.
TEST(MissingTensors, ResultThatDoesNotFitStops) {
    // Two records fit exactly, as no data goes into the pool. a and b use them up, so the record
    // for the sum can't be made.
    EXPECT_DEATH(
        {
            hostlm_test::Context ctx(2 * ggml_tensor_overhead(), nullptr, true);
            ggml_tensor* a = f32(ctx, {4});
            ggml_tensor* b = f32(ctx, {4});
            ggml_add(ctx, a, b);
        },
        hostlm_test::assert_regex("tensor != NULL"));
    // The third record is a's own gradient, made by ggml_set_param. The gradient of the result
    // would be the fourth.
    EXPECT_DEATH(
        {
            // room for the operand and the result, not for its gradient
            hostlm_test::Context ctx(3 * ggml_tensor_overhead(), nullptr, true);
            ggml_tensor* a = f32(ctx, {4});
            ggml_set_param(ctx, a);
            ggml_sqr(ctx, a);
        },
        hostlm_test::assert_regex("tensor != NULL"));
}

// ---------------------------------------------------------------------------
// Block formats: a row is a whole number of blocks.

TEST(BlockRows, PartialBlocksAreRefused) {
    hostlm_test::Context ctx(kPoolSize, nullptr, true);
    // A Q4_0 block packs 32 values into 18 bytes, so a row of 64 takes 2 * 18 = 36 bytes.
    ggml_tensor* ok = tensor(ctx, GGML_TYPE_Q4_0, {64, 3});
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->nb[1], 36u);

    // The remainders are 33 % 32 = 1, 128 % 256 = 128, and 16 % 32 = 16 for the last two. The
    // reshape keeps the element count, 16 * 4 = 64, so the partial block is its only fault.
    const DeathCase cases[] = {
        {"Q4_0 row of 33 values",
         [](ggml_context* ctx) { tensor(ctx, GGML_TYPE_Q4_0, {33}); },
         "ne[0] % ggml_blck_size(type) == 0"},
        {"Q6_K row of 128 values (blocks of 256)",
         [](ggml_context* ctx) { tensor(ctx, GGML_TYPE_Q6_K, {128, 2}); },
         "ne[0] % ggml_blck_size(type) == 0"},
        {"a view with a partial block",
         [](ggml_context* ctx) { ggml_view_1d(ctx, tensor(ctx, GGML_TYPE_Q8_0, {64}), 16, 0); },
         "ne[0] % ggml_blck_size(type) == 0"},
        {"a reshape into partial blocks",
         [](ggml_context* ctx) { ggml_reshape_2d(ctx, tensor(ctx, GGML_TYPE_Q8_0, {64}), 16, 4); },
         "ne[0] % ggml_blck_size(type) == 0"},
    };
    run_death_cases(cases);
}

} // namespace
