// Matrix product, attention, rotary, convolution and fused constructors of
// tensor library v1: result records, parameter tensors and where they live,
// and the checks.
#include "v1-fixture.h"

using namespace v1_test;

namespace {

// These rows fix how result extents are derived from operands of different shapes, and that the
// result is F32 whether the weights are F16, F32 or 4-bit. A row whose third returned element is
// a's data expects a view, even where the plain form was called.
TEST(V1NnOps, Results) {
    const ResultCase cases[] = {
        {"mul_mat of a 4096 x 4096 weight and 7 activations",
         [](ggml_v1_context* ctx) -> Built {
             // The row length 4096 is shared and disappears; the result takes the second extent of
             // a and the second extent of b, giving 4096 x 7.
             ggml_v1_tensor* a = shape_only(ctx, GGML_V1_TYPE_Q4_0, {4096, 4096});
             ggml_v1_tensor* b = f32(ctx, {4096, 7});
             return {ggml_v1_mul_mat(ctx, a, b), {a, b}};
         },
         {GGML_V1_OP_MUL_MAT, GGML_V1_TYPE_F32, 2, {4096, 7, 1, 1}}},
        {"mul_mat: the smaller n_dims, a's planes and b's volumes",
         [](ggml_v1_context* ctx) -> Built {
             // The extents come from both sides: 8 is summed away, 5 is the row count of a, 2 that
             // of b, and 3 the common plane count. The gradient on a alone is enough to mark the
             // result.
             ggml_v1_tensor* a = param(ctx, tensor(ctx, GGML_V1_TYPE_F16, {8, 5, 3}));
             ggml_v1_tensor* b = f32(ctx, {8, 2, 3});
             return {ggml_v1_mul_mat(ctx, a, b), {a, b}};
         },
         {GGML_V1_OP_MUL_MAT, GGML_V1_TYPE_F32, 3, {5, 2, 3, 1}, true}},
        {"soft_max in place",
         [](ggml_v1_context* ctx) -> Built {
             ggml_v1_tensor* a = f32(ctx, {5, 3});
             // The plain form is called here, yet the result must share a's data, so building this
             // node means that a will be overwritten when it is computed.
             return {ggml_v1_soft_max(ctx, a), {a}, a->data};
         },
         {GGML_V1_OP_SOFT_MAX, GGML_V1_TYPE_F32, 2, {5, 3, 1, 1}}},
        {"conv_1d_1s: one column per sample, one row per kernel",
         [](ggml_v1_context* ctx) -> Built {
             // The kernel tensor reads as width 3, 80 channels and 384 kernels. The 80 channels
             // match the rows of the signal and vanish, leaving 3000 x 384.
             ggml_v1_tensor* a = tensor(ctx, GGML_V1_TYPE_F16, {3, 80, 384});
             ggml_v1_tensor* b = f32(ctx, {3000, 80});
             return {ggml_v1_conv_1d_1s(ctx, a, b), {a, b}};
         },
         {GGML_V1_OP_CONV_1D_1S, GGML_V1_TYPE_F32, 2, {3000, 384, 1, 1}}},
        {"conv_1d_2s of 3000 samples",
         [](ggml_v1_context* ctx) -> Built {
             // A step of two halves the samples: 3000 / 2 = 1500 columns, with still one row per
             // kernel.
             ggml_v1_tensor* a = tensor(ctx, GGML_V1_TYPE_F16, {3, 80, 384});
             ggml_v1_tensor* b = f32(ctx, {3000, 80});
             return {ggml_v1_conv_1d_2s(ctx, a, b), {a, b}};
         },
         {GGML_V1_OP_CONV_1D_2S, GGML_V1_TYPE_F32, 2, {1500, 384, 1, 1}}},
        {"conv_1d_2s of 3001 samples: the odd one is dropped",
         [](ggml_v1_context* ctx) -> Built {
             // Integer division gives 3001 / 2 = 1500, the same width as for 3000 samples. The
             // kernel is F32 here, so both kernel types are covered.
             ggml_v1_tensor* a = tensor(ctx, GGML_V1_TYPE_F32, {3, 80, 384});
             ggml_v1_tensor* b = f32(ctx, {3001, 80});
             return {ggml_v1_conv_1d_2s(ctx, a, b), {a, b}};
         },
         {GGML_V1_OP_CONV_1D_2S, GGML_V1_TYPE_F32, 2, {1500, 384, 1, 1}}},
        {"flash_ff: four dimensions of a, five operands",
         [](ggml_v1_context* ctx) -> Built {
             // The result repeats the 16 x 4 extents of a but reports n_dims 4, with the unused
             // extents set to 1, and it is F32 although a is F16. The operands must be recorded in
             // the order they were passed.
             ggml_v1_tensor* a  = tensor(ctx, GGML_V1_TYPE_F16, {16, 4});
             ggml_v1_tensor* b0 = tensor(ctx, GGML_V1_TYPE_F16, {16, 64});
             ggml_v1_tensor* b1 = f32(ctx, {64});
             ggml_v1_tensor* c0 = tensor(ctx, GGML_V1_TYPE_F16, {64, 16});
             ggml_v1_tensor* c1 = f32(ctx, {16});
             return {ggml_v1_flash_ff(ctx, a, b0, b1, c0, c1), {a, b0, b1, c0, c1}};
         },
         {GGML_V1_OP_FLASH_FF, GGML_V1_TYPE_F32, 4, {16, 4, 1, 1}}},
    };
    run_result_cases(cases);
}

// The small parameter tensors: scalars of DIAG_MASK_INF and FLASH_ATTN stay
// in the arena, the three ROPE values follow the scratch buffer.
TEST(V1NnOps, ParameterTensors) {
    // Both passes make the same calls, so that the only thing that may differ is where the data
    // lands. This pins down which small tensors bypass the scratch buffer.
    for (const bool scratch : {false, true}) {
        SCOPED_TRACE(scratch ? "with a scratch buffer" : "without a scratch buffer");
        Context ctx(kPoolSize);
        // What lands here is 12 bytes of rope values and two attention results of 8 * 4 * 2
        // floats, 256 bytes each, so 1024 bytes leave room to spare.
        std::vector<char> scratch_bytes(1024);
        ggml_v1_tensor* a = f32(ctx, {8, 4, 2});
        ggml_v1_tensor* q = f32(ctx, {8, 4, 2});
        ggml_v1_tensor* k = tensor(ctx, GGML_V1_TYPE_F16, {8, 6, 2});
        ggml_v1_tensor* v = tensor(ctx, GGML_V1_TYPE_F16, {6, 8, 2});
        // Set only after the four operands exist, which keeps them in the arena and the buffer
        // empty. The address check on the rope values below relies on that.
        if (scratch) ggml_v1_set_scratch(ctx, {0, scratch_bytes.size(), scratch_bytes.data()});
        // A tensor with arena data of its own has that data directly behind its header. Data in
        // the scratch buffer, or borrowed by a view, lies elsewhere.
        auto in_arena = [](const ggml_v1_tensor* t) {
            return (const char*)t->data == (const char*)t + sizeof(*t);
        };

        ggml_v1_tensor* mask = ggml_v1_diag_mask_inf(ctx, a, 3);
        // The scalar is read back from the node, so this call cannot notice that it is null; the
        // assertion after it does, before anything is dereferenced.
        expect_node({mask, {a, mask->src1}, a->data},
                    {GGML_V1_OP_DIAG_MASK_INF, GGML_V1_TYPE_F32, 3, {8, 4, 2, 1}});
        ASSERT_NE(mask->src1, nullptr);
        EXPECT_EQ(mask->src1->type, GGML_V1_TYPE_I32);
        EXPECT_EQ(ggml_v1_nelements(mask->src1), 1);
        EXPECT_EQ(ggml_v1_get_i32_1d(mask->src1, 0), 3);
        // Has to hold in both passes: the scalar stays in the arena even while a scratch buffer is
        // active.
        EXPECT_TRUE(in_arena(mask->src1));
        // The arena hands out rising addresses, so a higher one means a later creation.
        EXPECT_GT((const char*)mask->src1, (const char*)mask) << "made after the result";

        ggml_v1_tensor* rope = ggml_v1_rope(ctx, a, 5, 4, 1);
        expect_node({rope, {a, rope->src1}, a->data},
                    {GGML_V1_OP_ROPE, GGML_V1_TYPE_F32, 3, {8, 4, 2, 1}});
        ASSERT_NE(rope->src1, nullptr);
        EXPECT_EQ(rope->src1->type, GGML_V1_TYPE_I32);
        EXPECT_EQ(rope->src1->ne[0], 3);
        const int32_t values[3] = {5, 4, 1}; // n_past, n_dims, mode
        // The order of the three values is part of the contract with whoever reads the tensor, so
        // the arguments 5, 4 and 1 are all different and a swap cannot go unseen.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(ggml_v1_get_i32_1d(rope->src1, i), values[i]) << i;
        EXPECT_EQ(in_arena(rope->src1), !scratch);
        if (scratch) {
            // Rope is the first call here to take scratch memory, so its values must start at the
            // very beginning. Moving a call that uses the buffer ahead of it would break this
            // line.
            EXPECT_EQ(rope->src1->data, (void*)scratch_bytes.data());
        }

        // Both flag values are tried, since a constructor that stored a constant would pass with
        // just one of them.
        for (const bool masked : {true, false}) {
            ggml_v1_tensor* attn = ggml_v1_flash_attn(ctx, q, k, v, masked);
            // the result's own data follows the scratch buffer
            const char* scratch_start = scratch_bytes.data();
            const char* data = (const char*)attn->data;
            // True exactly when the data pointer falls inside the buffer, which must agree with
            // whether this pass has one.
            EXPECT_EQ(data >= scratch_start && data < scratch_start + scratch_bytes.size(), scratch);
            // With a scratch buffer the node's own address is passed as the expected one, so it
            // proves nothing by itself; the range check above covers that case. The result takes
            // the extents of q and reports n_dims 4.
            expect_node({attn, {q, k, v, attn->opt[1]}, scratch ? attn->data : nullptr},
                        {GGML_V1_OP_FLASH_ATTN, GGML_V1_TYPE_F32, 4, {8, 4, 2, 1}});
            ASSERT_NE(attn->opt[1], nullptr);
            EXPECT_EQ(ggml_v1_get_i32_1d(attn->opt[1], 0), masked ? 1 : 0);
            EXPECT_TRUE(in_arena(attn->opt[1]));
        }
    }
}

TEST(V1NnOpsDeathTest, Checks) {
    // Operands are chosen to agree in everything but the condition named. The 3-D signal, for
    // example, has the same 4 channels as its kernel, so only the matrix check can stop it.
    const DeathCase cases[] = {
        {"mul_mat of rows 4096 against 4095",
         [](ggml_v1_context* ctx) {
             // The row lengths differ by just one, which a check on rounded or total sizes might
             // let through.
             ggml_v1_mul_mat(ctx, shape_only(ctx, GGML_V1_TYPE_F16, {4096, 4096}), f32(ctx, {4095, 7}));
         },
         "ggml_v1_can_mul_mat(a, b)"},
        {"mul_mat of other planes",
         [](ggml_v1_context* ctx) { ggml_v1_mul_mat(ctx, f32(ctx, {8, 2, 3}), f32(ctx, {8, 2, 2})); },
         "ggml_v1_can_mul_mat(a, b)"},
        {"rope with a negative n_past",
         [](ggml_v1_context* ctx) { ggml_v1_rope(ctx, f32(ctx, {8, 2}), -1, 8, 0); },
         "n_past >= 0"},
        {"conv over a 3-D signal",
         [](ggml_v1_context* ctx) { ggml_v1_conv_1d_1s(ctx, f32(ctx, {3, 4, 2}), f32(ctx, {10, 4, 2})); },
         "ggml_v1_is_matrix(b)"},
        {"conv with other channel counts",
         [](ggml_v1_context* ctx) { ggml_v1_conv_1d_2s(ctx, f32(ctx, {3, 4, 2}), f32(ctx, {10, 5})); },
         "a->ne[1] == b->ne[1]"},
        {"conv with a 4-D kernel",
         [](ggml_v1_context* ctx) { ggml_v1_conv_1d_1s(ctx, f32(ctx, {3, 4, 2, 2}), f32(ctx, {10, 4})); },
         "a->ne[3] == 1"},
        {"flash_attn with keys of another width",
         [](ggml_v1_context* ctx) {
             // Rows of k are 6 long and those of q are 8. The extents of v fit the 4 rows of k, so
             // v gives no other reason to stop.
             ggml_v1_flash_attn(ctx, f32(ctx, {8, 4}), f32(ctx, {6, 4}), f32(ctx, {4, 8}), true);
         },
         "ggml_v1_can_mul_mat(k, q)"},
        {"flash_ff with b0 of another width",
         [](ggml_v1_context* ctx) {
             // b0 has rows of 8 against 16 in a, while b1, c0 and c1 still fit one another and a.
             ggml_v1_flash_ff(ctx, f32(ctx, {16, 4}), f32(ctx, {8, 64}), f32(ctx, {64}),
                              f32(ctx, {64, 16}), f32(ctx, {16}));
         },
         "ggml_v1_can_mul_mat(b0, a)"},
    };
    run_death_cases(cases);
}

} // namespace
