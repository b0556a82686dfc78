// Neural-network constructors: products, masks, rotary and ALiBi, the
// YaRN correction dimensions, convolutions and pools, fused attention,
// windows, custom functions and the loss.
#include "ops-fixture.h"

#include <cmath>

namespace {

using namespace ops_test;

// Each row gives a builder that returns the new node with the operands it should hold as sources,
// then the expected op, type, n_dims, four sizes, parameter words and name. The sizes are picked
// so that swapping two axes or dropping a rounding step changes the expected numbers.
TEST(NnOps, Results) {
    // Parameter lists are the raw 32-bit words of op_params in stored order, so floats appear as
    // f32_word bit patterns. Moving a word in a constructor therefore breaks a row here even when
    // its value is right, which matters because the compute code reads the words by position.
    const ResultCase cases[] = {
        {"mul_mat of an F16 weight and F32 activations",
         [](ggml_context* ctx) -> Built {
             // Both operands share the row length 4096, which is summed away. The result takes
             // ne[0] from a's 11008 rows and ne[1] from b's 7, and it is F32 although the weight
             // is F16.
             ggml_tensor* a = tensor(ctx, GGML_TYPE_F16, {4096, 11008});
             ggml_tensor* b = f32(ctx, {4096, 7});
             return {ggml_mul_mat(ctx, a, b), {a, b}};
         },
         {GGML_OP_MUL_MAT, GGML_TYPE_F32, 2, {11008, 7, 1, 1}, {}, ""}},
        {"mul_mat broadcasts a's 8 planes over b's 32",
         [](ggml_context* ctx) -> Built {
             // The plane count of b must be a multiple of a's: 32 % 8 == 0, so each plane of a
             // serves four planes of b. The result follows b's 32 planes, not a's 8.
             ggml_tensor* a = f32(ctx, {64, 32, 8});
             ggml_tensor* b = f32(ctx, {64, 7, 32});
             return {ggml_mul_mat(ctx, a, b), {a, b}};
         },
         {GGML_OP_MUL_MAT, GGML_TYPE_F32, 3, {32, 7, 32, 1}, {}, ""}},
        {"mul_mat of a quantized weight and a vector keeps a's n_dims",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = tensor(ctx, GGML_TYPE_Q4_0, {64, 16});
             // A vector has n_dims 1, so the expected 2 comes from the larger of the two operands'
             // n_dims. The row length 64 is a whole number of Q4_0 blocks, which hold 32 values
             // each.
             ggml_tensor* b = f32(ctx, {64});
             return {ggml_mul_mat(ctx, a, b), {a, b}};
         },
         {GGML_OP_MUL_MAT, GGML_TYPE_F32, 2, {16, 1, 1, 1}, {}, ""}},
        {"out_prod of {5, 3} and {4, 3}",
         [](ggml_context* ctx) -> Built {
             // The axis that must agree is ne[1], 3 in both, unlike mul_mat where it is ne[0]. The
             // result pairs the two row lengths, a's 5 first and b's 4 second.
             ggml_tensor* a = f32(ctx, {5, 3});
             ggml_tensor* b = f32(ctx, {4, 3});
             return {ggml_out_prod(ctx, a, b), {a, b}};
         },
         {GGML_OP_OUT_PROD, GGML_TYPE_F32, 2, {5, 4, 1, 1}, {}, ""}},
        {"diag_mask_inf stores n_past",
         [](ggml_context* ctx) -> Built {
             // The operand is named so that the in-place form can be told apart: a view takes its
             // source's name plus " (view)", while a fresh result has an empty name.
             ggml_tensor* a = f32(ctx, {8, 8, 4}, "kq");
             return {ggml_diag_mask_inf_inplace(ctx, a, 3), {a}};
         },
         {GGML_OP_DIAG_MASK_INF, GGML_TYPE_F32, 3, {8, 8, 4, 1}, {3}, "kq (view)"}},
        {"diag_mask_zero",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {8, 8});
             return {ggml_diag_mask_zero(ctx, a, 2), {a}};
         },
         {GGML_OP_DIAG_MASK_ZERO, GGML_TYPE_F32, 2, {8, 8, 1, 1}, {2}, ""}},
        {"soft_max",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {8, 8});
             return {ggml_soft_max(ctx, a), {a}};
         },
         {GGML_OP_SOFT_MAX, GGML_TYPE_F32, 2, {8, 8, 1, 1}, {}, ""}},
        {"soft_max_back: incoming gradient, then the soft-max output",
         [](ggml_context* ctx) -> Built {
             // Both operands have the same shape, so the sizes can't reveal a swap. The source
             // order is what this row pins down.
             ggml_tensor* a = f32(ctx, {8, 8});
             ggml_tensor* b = f32(ctx, {8, 8});
             return {ggml_soft_max_back(ctx, a, b), {a, b}};
         },
         {GGML_OP_SOFT_MAX_BACK, GGML_TYPE_F32, 2, {8, 8, 1, 1}, {}, ""}},
        {"rope: base 10000, scale 1, attention factor 1, the rest zero",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {64, 8, 7}, "q");
             ggml_tensor* b = tensor(ctx, GGML_TYPE_I32, {7});
             // The arguments are the rotated dimensions 64, mode 2 and context 512, stored from
             // word 1 on because word 0 stays 0. The positions tensor has 7 entries, one for each
             // index along a's ne[2].
             return {ggml_rope(ctx, a, b, 64, 2, 512), {a, b}};
         },
         {GGML_OP_ROPE, GGML_TYPE_F32, 3, {64, 8, 7, 1},
          {0, 64, 2, 512, 0, f32_word(10000.0f), f32_word(1.0f), 0, f32_word(1.0f)}, ""}},
        {"rope_custom stores the six floats as given",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = tensor(ctx, GGML_TYPE_F16, {128, 32, 5});
             ggml_tensor* b = tensor(ctx, GGML_TYPE_I32, {5});
             // Words 1 to 4 are the integers 128, 0, 8192 and 4096, and the six floats follow in
             // words 5 to 10. The F16 type survives, as the result is a view of a. With an unnamed
             // source the view's name is just the suffix, leading space included.
             return {ggml_rope_custom_inplace(ctx, a, b, 128, 0, 8192, 4096, 500000.0f, 0.5f,
                                              1.0f, 0.9f, 32.0f, 1.0f),
                     {a, b}};
         },
         {GGML_OP_ROPE, GGML_TYPE_F16, 3, {128, 32, 5, 1},
          {0, 128, 0, 8192, 4096, f32_word(500000.0f), f32_word(0.5f), f32_word(1.0f),
           f32_word(0.9f), f32_word(32.0f), f32_word(1.0f)},
          " (view)"}},
        {"rope_xpos_inplace: mode and contexts 0, the xPos base and direction",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {64, 8, 7});
             ggml_tensor* b = tensor(ctx, GGML_TYPE_I32, {7});
             // The base 512 and the direction flag land in words 11 and 12, behind the same words
             // that the other rope constructors fill. That is why zeros must be listed for words 9
             // and 10.
             return {ggml_rope_xpos_inplace(ctx, a, b, 64, 512.0f, true), {a, b}};
         },
         {GGML_OP_ROPE, GGML_TYPE_F32, 3, {64, 8, 7, 1},
          {0, 64, 0, 0, 0, f32_word(10000.0f), f32_word(1.0f), 0, f32_word(1.0f), 0, 0,
           f32_word(512.0f), 1},
          " (view)"}},
        {"rope_back: eight words",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {64, 8, 7});
             ggml_tensor* b = tensor(ctx, GGML_TYPE_I32, {7});
             // The layout differs from the forward op: the original context size is not stored, so
             // the frequency base sits in word 4 and not in word 5. Code that reads rope words
             // can't be shared between the two ops without allowing for this shift.
             return {ggml_rope_back(ctx, a, b, 64, 2, 512, 10000.0f, 0.5f, 0.0f, false), {a, b}};
         },
         {GGML_OP_ROPE_BACK, GGML_TYPE_F32, 3, {64, 8, 7, 1},
          {0, 64, 2, 512, f32_word(10000.0f), f32_word(0.5f), 0, 0}, ""}},
        {"alibi is always a view of a",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {8, 8, 4}, "kq");
             // The name has no inplace suffix, yet the result shares a's data, so a caller that
             // still needs the unbiased values must copy them first. The words are n_past 5, the
             // head count 4 and the bias limit 8.
             return {ggml_alibi(ctx, a, 5, 4, 8.0f), {a}};
         },
         {GGML_OP_ALIBI, GGML_TYPE_F32, 3, {8, 8, 4, 1}, {5, 4, f32_word(8.0f)}, "kq (view)"}},
        {"conv_1d returns stage 1 over the kernel and stage 0",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = tensor(ctx, GGML_TYPE_F16, {3, 4, 8});
             ggml_tensor* b = f32(ctx, {10, 4, 2});
             // The length is (10 + 2*1 - 1*(3 - 1) - 1) / 1 + 1 = 10. The 8 is the kernel's ne[2],
             // its output channels, and the 2 is the batch size of b.
             ggml_tensor* r = ggml_conv_1d(ctx, a, b, 1, 1, 1);
             // The input b is not a direct source of the returned node. The intermediate is
             // fetched from r itself, and ConvolutionStageZero checks that it has the right shape
             // and points back to a and b.
             return {r, {a, r->src[1]}};
         },
         {GGML_OP_CONV_1D_STAGE_1, GGML_TYPE_F32, 4, {10, 8, 2, 1}, {}, ""}},
        {"conv_transpose_1d",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = tensor(ctx, GGML_TYPE_F16, {3, 5, 4});
             ggml_tensor* b = f32(ctx, {10, 4});
             // A transposed convolution grows the length: (10 - 1)*2 - 2*0 + 1*(3 - 1) + 1 = 21.
             // The kernel's ne[1] = 5 gives the output channels and its ne[2] = 4 must match the
             // input channels, the reverse of conv_1d.
             return {ggml_conv_transpose_1d(ctx, a, b, 2, 0, 1), {a, b}};
         },
         {GGML_OP_CONV_TRANSPOSE_1D, GGML_TYPE_F32, 4, {21, 5, 1, 1}, {2, 0, 1}, ""}},
        {"conv_2d returns stage 1",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = tensor(ctx, GGML_TYPE_F16, {3, 3, 4, 8});
             ggml_tensor* b = f32(ctx, {16, 12, 4, 2});
             // The six ones are stride, padding and dilation, each as a pair. A 3-wide kernel with
             // padding 1 keeps the size, so 16 and 12 come back unchanged, followed by the
             // kernel's 8 output channels and b's batch of 2.
             ggml_tensor* r = ggml_conv_2d(ctx, a, b, 1, 1, 1, 1, 1, 1);
             return {r, {a, r->src[1]}};
         },
         {GGML_OP_CONV_2D_STAGE_1, GGML_TYPE_F32, 4, {16, 12, 8, 2}, {}, ""}},
        {"conv_transpose_2d_p0",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = tensor(ctx, GGML_TYPE_F16, {3, 3, 8, 4});
             ggml_tensor* b = f32(ctx, {5, 5, 4, 2});
             // Each side becomes (5 - 1)*2 + 3 = 11. The kernel holds output channels in ne[2] and
             // input channels in ne[3], so 8 reaches the result and 4 is matched against b's
             // ne[2].
             return {ggml_conv_transpose_2d_p0(ctx, a, b, 2), {a, b}};
         },
         {GGML_OP_CONV_TRANSPOSE_2D, GGML_TYPE_F32, 4, {11, 11, 8, 2}, {2}, ""}},
        {"pool_1d",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = tensor(ctx, GGML_TYPE_F16, {10, 3});
             // The length is (10 + 2*1 - 3) / 2 + 1 = 5, with the division rounded down from 4.5.
             // The result is F32 whatever the F16 input suggests. The stored words start with the
             // pooling kind, then kernel, stride and padding.
             return {ggml_pool_1d(ctx, a, GGML_OP_POOL_AVG, 3, 2, 1), {a}};
         },
         {GGML_OP_POOL_1D, GGML_TYPE_F32, 2, {5, 3, 1, 1}, {GGML_OP_POOL_AVG, 3, 2, 1}, ""}},
        {"pool_2d of {7, 7, 3} with kernel 2, stride 2, no padding",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {7, 7, 3});
             // The odd size 7 shows the rounding: (7 - 2) / 2 + 1 = 3, so the last row and column
             // fall outside every window and are dropped.
             return {ggml_pool_2d(ctx, a, GGML_OP_POOL_MAX, 2, 2, 2, 2, 0, 0), {a}};
         },
         {GGML_OP_POOL_2D, GGML_TYPE_F32, 3, {3, 3, 3, 1}, {GGML_OP_POOL_MAX, 2, 2, 2, 2, 0, 0},
          ""}},
        {"upscale keeps a's type",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = tensor(ctx, GGML_TYPE_F16, {4, 3, 2});
             // The factor scales ne[0] and ne[1] alone: 4*2 = 8 and 3*2 = 6, while the 2 planes
             // stay as they are.
             return {ggml_upscale(ctx, a, 2), {a}};
         },
         {GGML_OP_UPSCALE, GGML_TYPE_F16, 4, {8, 6, 2, 1}, {2}, ""}},
        {"flash_attn has q's shape",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* q = tensor(ctx, GGML_TYPE_F16, {64, 10, 8});
             ggml_tensor* k = tensor(ctx, GGML_TYPE_F16, {64, 12, 8});
             // Values are passed transposed: ne[0] is the number of keys, 12, and ne[1] the
             // embedding length, 64. Queries and keys keep the embedding in ne[0]. The last
             // argument asks for masking and is stored as word 0.
             ggml_tensor* v = tensor(ctx, GGML_TYPE_F16, {12, 64, 8});
             return {ggml_flash_attn(ctx, q, k, v, true), {q, k, v}};
         },
         {GGML_OP_FLASH_ATTN, GGML_TYPE_F32, 3, {64, 10, 8, 1}, {1}, ""}},
        {"flash_ff has a's shape and five operands",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = tensor(ctx, GGML_TYPE_F16, {16, 5});
             ggml_tensor* b0 = tensor(ctx, GGML_TYPE_F16, {16, 32});
             ggml_tensor* b1 = f32(ctx, {32});
             ggml_tensor* c0 = tensor(ctx, GGML_TYPE_F16, {32, 16});
             ggml_tensor* c1 = f32(ctx, {16});
             // The sizes chain through two layers with a bias each: b0 takes rows of 16 to 32, b1
             // has 32 entries, c0 takes 32 back to 16 and c1 has 16. That return to 16 is why the
             // result can have a's shape.
             return {ggml_flash_ff(ctx, a, b0, b1, c0, c1), {a, b0, b1, c0, c1}};
         },
         {GGML_OP_FLASH_FF, GGML_TYPE_F32, 2, {16, 5, 1, 1}, {}, ""}},
        {"flash_attn_back: 5120 + 6144 + 6144 floats",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* q = f32(ctx, {64, 10, 8, 1});
             ggml_tensor* k = f32(ctx, {64, 12, 8, 1});
             ggml_tensor* v = f32(ctx, {12, 64, 8, 1});
             ggml_tensor* d = f32(ctx, {64, 10, 8, 1});
             // The three gradients are packed into one flat tensor in the order q, k, v. Each part
             // here is a multiple of 4 floats, so the 16-byte padding adds nothing and the total
             // is the plain sum 17408.
             return {ggml_flash_attn_back(ctx, q, k, v, d, false), {q, k, v, d}};
         },
         {GGML_OP_FLASH_ATTN_BACK, GGML_TYPE_F32, 1, {17408, 1, 1, 1}, {0}, ""}},
        {"flash_attn_back pads each part to 16 bytes",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* q = f32(ctx, {3, 1}); // 3 floats -> 16 bytes
             ggml_tensor* k = f32(ctx, {3, 2}); // 6 floats -> 32 bytes
             ggml_tensor* v = f32(ctx, {2, 3}); // 6 floats -> 32 bytes
             ggml_tensor* d = f32(ctx, {3, 1});
             // The padded parts take 16 + 32 + 32 = 80 bytes, which is 20 floats, while the
             // unpadded gradients hold only 3 + 6 + 6 = 15. Code that unpacks the result must step
             // by the padded sizes.
             return {ggml_flash_attn_back(ctx, q, k, v, d, true), {q, k, v, d}};
         },
         {GGML_OP_FLASH_ATTN_BACK, GGML_TYPE_F32, 1, {20, 1, 1, 1}, {1}, ""}},
        {"win_part of {768, 14, 14, 1} with w 8",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {768, 14, 14, 1});
             // A side of 14 is padded by 2 to reach 16, giving two windows of 8 per axis and four
             // in all, counted in ne[3]. The words hold the window counts along both axes and then
             // the window size.
             return {ggml_win_part(ctx, a, 8), {a}};
         },
         {GGML_OP_WIN_PART, GGML_TYPE_F32, 4, {768, 8, 8, 4}, {2, 2, 8}, ""}},
        {"win_part without padding",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {4, 16, 8});
             // Sides that are already multiples of 8 must get no padding: 16 / 8 = 2 and 8 / 8 =
             // 1. Using 8 - 16 % 8 without a further modulo would add a whole extra window here.
             return {ggml_win_part(ctx, a, 8), {a}};
         },
         {GGML_OP_WIN_PART, GGML_TYPE_F32, 4, {4, 8, 8, 2}, {2, 1, 8}, ""}},
        {"win_unpart",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {768, 8, 8, 4});
             // The sizes 14 and 14 have to be passed in because the padded windows no longer
             // reveal them. They live on in the result's ne, so the window size is the only stored
             // word.
             return {ggml_win_unpart(ctx, a, 14, 14, 8), {a}};
         },
         {GGML_OP_WIN_UNPART, GGML_TYPE_F32, 3, {768, 14, 14, 1}, {8}, ""}},
        {"get_rel_pos is F16",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {64, 27});
             // A table for 14 queries and 14 keys needs 2*14 - 1 = 27 rows, one per relative
             // offset from -13 to 13. The F16 result type doesn't follow the F32 table.
             return {ggml_get_rel_pos(ctx, a, 14, 14), {a}};
         },
         {GGML_OP_GET_REL_POS, GGML_TYPE_F16, 3, {64, 14, 14, 1}, {}, ""}},
        {"add_rel_pos",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {16, 6, 5});
             ggml_tensor* pw = f32(ctx, {4, 3, 2, 5});
             ggml_tensor* ph = f32(ctx, {4, 3, 2, 5});
             // The three operands are tied together: 4*4 = 16 is a's ne[0], 3*2 = 6 is its ne[1],
             // and 5 is its ne[2]. Word 0 records whether the op writes over a, so it is 0 here
             // and 1 in the in-place row.
             return {ggml_add_rel_pos(ctx, a, pw, ph), {a, pw, ph}};
         },
         {GGML_OP_ADD_REL_POS, GGML_TYPE_F32, 3, {16, 6, 5, 1}, {0}, ""}},
        {"add_rel_pos in place",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {16, 6, 5}, "attn");
             ggml_tensor* pw = f32(ctx, {4, 3, 2, 5});
             ggml_tensor* ph = f32(ctx, {4, 3, 2, 5});
             return {ggml_add_rel_pos_inplace(ctx, a, pw, ph), {a, pw, ph}};
         },
         {GGML_OP_ADD_REL_POS, GGML_TYPE_F32, 3, {16, 6, 5, 1}, {1}, "attn (view)"}},
        {"cross_entropy_loss is one element of a's type",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {10, 4});
             ggml_tensor* b = f32(ctx, {10, 4});
             return {ggml_cross_entropy_loss(ctx, a, b), {a, b}};
         },
         {GGML_OP_CROSS_ENTROPY_LOSS, GGML_TYPE_F32, 1, {1, 1, 1, 1}, {}, ""}},
        {"cross_entropy_loss_back",
         [](ggml_context* ctx) -> Built {
             ggml_tensor* a = f32(ctx, {10, 4});
             ggml_tensor* b = f32(ctx, {10, 4});
             // The incoming gradient is a single element because the loss is one. The result has
             // a's shape, as it is the gradient for a.
             ggml_tensor* c = f32(ctx, {1});
             return {ggml_cross_entropy_loss_back(ctx, a, b, c), {a, b, c}};
         },
         {GGML_OP_CROSS_ENTROPY_LOSS_BACK, GGML_TYPE_F32, 2, {10, 4, 1, 1}, {}, ""}},
    };
    run_result_cases(cases);
}

// The convolution constructors return the second of two nodes, so the first is reached through
// src[1]. Its ne[0] is the flattened kernel patch, and its words keep stride, padding and
// dilation, which the final node does not carry.
TEST(NnOps, ConvolutionStageZero) {
    hostlm_test::Context ctx(kPoolSize, nullptr, true);
    // kernel {3, 4, 8}, input {10, 4, 2}, s 1, p 1, d 1: OL = 10
    ggml_tensor* a = tensor(ctx, GGML_TYPE_F16, {3, 4, 8});
    ggml_tensor* b = f32(ctx, {10, 4, 2});
    ggml_tensor* s0 = ggml_conv_1d(ctx, a, b, 1, 1, 1)->src[1];
    // A patch is 3*4 = 12 values, kernel width times input channels, taken at 10 output positions
    // for each of 2 batches. The node is F16 even though the input is F32.
    expect_node({s0, {a, b}},
                {GGML_OP_CONV_1D_STAGE_0, GGML_TYPE_F16, 4, {12, 10, 2, 1}, {1, 1, 1}, ""});

    // half padding is a.ne[0] / 2; stride 2 and dilation 2 shorten the output
    ggml_tensor* ph = ggml_conv_1d_ph(ctx, a, b, 2, 2)->src[1];
    expect_node({ph, {a, b}},
                {GGML_OP_CONV_1D_STAGE_0, GGML_TYPE_F16, 4, {12, 4, 2, 1}, {2, 1, 2}, ""});

    // 2-d: kernel {3, 3, 4, 8}, input {16, 12, 4, 2}
    ggml_tensor* k2 = tensor(ctx, GGML_TYPE_F16, {3, 3, 4, 8});
    ggml_tensor* in2 = f32(ctx, {16, 12, 4, 2});
    ggml_tensor* c2 = ggml_conv_2d(ctx, k2, in2, 1, 1, 1, 1, 1, 1)->src[1];
    // The patch is 3*3*4 = 36 values, followed by the output width 16, height 12 and batch 2. The
    // six words run stride, padding, dilation, with the width value before the height value in
    // each pair.
    expect_node({c2, {k2, in2}}, {GGML_OP_CONV_2D_STAGE_0, GGML_TYPE_F16, 4, {36, 16, 12, 2},
                                  {1, 1, 1, 1, 1, 1}, ""});

    // stride equal to the kernel, no padding: (16 - 3 - 1) / 4 + 1 = 4
    ggml_tensor* k4 = tensor(ctx, GGML_TYPE_F16, {4, 4, 3, 8});
    ggml_tensor* in4 = f32(ctx, {16, 16, 3, 1});
    ggml_tensor* sk = ggml_conv_2d_sk_p0(ctx, k4, in4);
    EXPECT_EQ(sk->ne[0], 4);
    EXPECT_EQ(sk->ne[1], 4);
    // A patch covers 4*4*3 = 48 values. The wrapper takes its strides from the kernel's own ne[0]
    // and ne[1], so they show up as 4, 4 in the words without being passed.
    expect_node({sk->src[1], {k4, in4}}, {GGML_OP_CONV_2D_STAGE_0, GGML_TYPE_F16, 4,
                                          {48, 4, 4, 1}, {4, 4, 0, 0, 1, 1}, ""});

    ggml_tensor* s1 = ggml_conv_2d_s1_ph(ctx, k2, in2);
    EXPECT_EQ(s1->ne[0], 16) << "half padding keeps the size";
    // Words 2 and 3 are the paddings, here 3 / 2 = 1 on both axes. Keeping the size this way
    // relies on an odd kernel.
    EXPECT_EQ(s1->src[1]->op_params[2], 1);
    EXPECT_EQ(s1->src[1]->op_params[3], 1);
    // Neither the kernel nor the input is tracked, so the intermediate node must not get a
    // gradient either.
    EXPECT_EQ(s1->src[1]->grad, nullptr);
}

// The expected numbers follow from n_dims * ln(n_orig_ctx / (beta * 2*pi)) / (2 * ln(freq_base)).
// With 128, 4096, 10000 and beta 32 that is 128 * 3.014 / 18.42 = 20.94. beta_fast yields the
// start, rounded down, and beta_slow the end, rounded up.
TEST(NnOps, RopeYarnCorrDims) {
    struct Case {
        int n_dims, n_orig_ctx;
        float freq_base, beta_fast, beta_slow;
        float dims0, dims1;
        const char* what;
    };
    // The limits are one-sided: the start is held at 0 or above, the end at n_dims - 1 or below.
    // So the third row keeps an end of -3, below its start, and in the fourth row both values meet
    // at 7.
    const Case cases[] = {
        {128, 4096, 10000.0f, 32.0f, 1.0f, 20.0f, 46.0f, "floor(20.94) and ceil(45.03)"},
        {64, 2048, 10000.0f, 32.0f, 1.0f, 8.0f, 21.0f, "floor(8.06) and ceil(20.11)"},
        {128, 4, 10000.0f, 32.0f, 1.0f, 0.0f, -3.0f, "a start below zero is clamped to 0"},
        {8, 1000000, 100.0f, 32.0f, 1.0f, 7.0f, 7.0f, "an end of ceil(10.4) is cut to n_dims - 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // No case expects -1, so a slot that the function fails to write is caught.
        float dims[2] = {-1.0f, -1.0f};
        ggml_rope_yarn_corr_dims(c.n_dims, c.n_orig_ctx, c.freq_base, c.beta_fast, c.beta_slow,
                                 dims);
        // Exact float comparison works because rounding down or up leaves whole numbers, which
        // floats of this size hold exactly.
        EXPECT_EQ(dims[0], c.dims0);
        EXPECT_EQ(dims[1], c.dims1);
    }
}

// The bodies are empty because the tests need nothing but the functions' addresses: building a
// node stores the pointer and doesn't call it. The signatures must still match the callback types
// that each constructor takes.
void row_fn(const int, float*, const float*) {}
void row2_fn(const int, float*, const float*, const float*) {}
void custom1_fn(ggml_tensor*, const ggml_tensor*, int, int, void*) {}
void custom3_fn(ggml_tensor*, const ggml_tensor*, const ggml_tensor*, const ggml_tensor*, int,
                int, void*) {}
void custom2_f32_fn(ggml_tensor*, const ggml_tensor*, const ggml_tensor*) {}

// A template lets one helper take the differently typed function pointers as well as the void
// pointer for user data. The argument word is the index of the first of the two 32-bit words that
// the pointer fills.
template <typename T>
void expect_pointer_words(const ggml_tensor* t, int word, T pointer) {
    uint64_t bits = 0;
    // Copying the bytes avoids casting a function pointer to an integer. bits starts at zero so
    // that no byte is left undefined if a pointer is narrower than 64 bits.
    std::memcpy(&bits, &pointer, sizeof(pointer));
    // op_params holds signed words, so both sides are cast to unsigned; a low half with its top
    // bit set would otherwise compare as negative. The low half comes first because the pointer is
    // stored in little-endian byte order.
    EXPECT_EQ((uint32_t)t->op_params[word], (uint32_t)bits) << "low word first";
    EXPECT_EQ((uint32_t)t->op_params[word + 1], (uint32_t)(bits >> 32));
}

TEST(NnOps, CustomFunctionsAreStoredInTheirWords) {
    hostlm_test::Context ctx(kPoolSize, nullptr, true);
    ggml_tensor* a = f32(ctx, {6, 2}, "a");
    ggml_tensor* b = f32(ctx, {6, 2});
    ggml_tensor* c = f32(ctx, {3});
    int userdata = 0;

    ggml_tensor* u = ggml_map_unary_f32(ctx, a, row_fn);
    // The node's own words are passed as the expected ones, as an address can't be written into a
    // table. This leaves expect_node to check the rest, and expect_pointer_words then compares the
    // words with the real address.
    expect_node({u, {a}}, {GGML_OP_MAP_UNARY, GGML_TYPE_F32, 2, {6, 2, 1, 1},
                           {u->op_params[0], u->op_params[1]}, ""});
    expect_pointer_words(u, 0, &row_fn);

    ggml_tensor* bi = ggml_map_binary_inplace_f32(ctx, a, b, row2_fn);
    EXPECT_EQ(bi->op, GGML_OP_MAP_BINARY);
    EXPECT_EQ(bi->view_src, a);
    EXPECT_STREQ(bi->name, "a (view)");
    expect_pointer_words(bi, 0, &row2_fn);

    // c has 3 elements and a has {6, 2}. Unlike map_binary, which demands equal shapes, the custom
    // constructors accept this and take the result's shape from a.
    ggml_tensor* c2 = ggml_map_custom2_f32(ctx, a, c, custom2_f32_fn);
    expect_node({c2, {a, c}}, {GGML_OP_MAP_CUSTOM2_F32, GGML_TYPE_F32, 2, {6, 2, 1, 1},
                               {c2->op_params[0], c2->op_params[1]}, ""});

    ggml_tensor* m1 = ggml_map_custom1(ctx, a, custom1_fn, 3, &userdata);
    // Words 0 and 1 hold the function, word 2 the task count 3 and words 4 and 5 the user data.
    // Word 3 is the gap that aligns the second pointer to 8 bytes, and it is expected to be zero.
    expect_node({m1, {a}}, {GGML_OP_MAP_CUSTOM1, GGML_TYPE_F32, 2, {6, 2, 1, 1},
                            {m1->op_params[0], m1->op_params[1], 3, 0, m1->op_params[4],
                             m1->op_params[5]},
                            ""});
    expect_pointer_words(m1, 0, &custom1_fn);
    expect_pointer_words(m1, 4, (void*)&userdata);

    // the kernels read the same words through the parameter record
    ggml_map_custom1_op_params p;
    // A copy is used and not a cast, since op_params is an array of 32-bit integers and need not
    // be read through another type. It also ties the record's field order and padding to the word
    // positions checked above.
    std::memcpy(&p, m1->op_params, sizeof(p));
    EXPECT_EQ(p.fun, &custom1_fn);
    EXPECT_EQ(p.n_tasks, 3);
    EXPECT_EQ(p.userdata, &userdata);

    ggml_tensor* m3 = ggml_map_custom3_inplace(ctx, a, b, c, custom3_fn, GGML_N_TASKS_MAX,
                                               nullptr);
    EXPECT_EQ(m3->op, GGML_OP_MAP_CUSTOM3);
    // GGML_N_TASKS_MAX is stored as the raw value -1 and is not replaced by a thread count while
    // the graph is being built.
    EXPECT_EQ(m3->op_params[2], -1);
    EXPECT_EQ(m3->src[2], c);
    EXPECT_EQ(m3->view_src, a);
}

TEST(NnOps, AlibiAndClampWriteOverTheirOperand) {
    // These checks compare data addresses, so the tensors need real memory from the pool. With
    // null data everywhere the equalities would hold for no reason and the EXPECT_NE would fail.
    hostlm_test::Context ctx(64 * 1024);
    ggml_tensor* kq = f32(ctx, {8, 8, 4});
    EXPECT_EQ(ggml_alibi(ctx, kq, 0, 4, 8.0f)->data, kq->data);
    EXPECT_EQ(ggml_clamp(ctx, kq, 0.0f, 1.0f)->data, kq->data);
    // The plain soft_max is the contrast: it gets its own buffer, and the inplace form on the next
    // line shares kq's. Nothing is computed, so the order of these calls doesn't matter.
    EXPECT_NE(ggml_soft_max(ctx, kq)->data, kq->data);
    EXPECT_EQ(ggml_soft_max_inplace(ctx, kq)->data, kq->data);
}

// Each row runs a call that must abort and gives text expected from the failed assertion. That
// text is the condition as spelled in the source, spaces included, so rewording an assertion means
// updating its row. The other operands are mostly kept valid so that the intended condition is the
// one to fail.
TEST(NnOps, Checks) {
    const DeathCase cases[] = {
        {"mul_mat with a transposed a",
         [](ggml_context* ctx) {
             // A transposed {4, 4} is still {4, 4}, so the shape test passes and the swapped
             // strides alone cause the failure.
             ggml_mul_mat(ctx, ggml_transpose(ctx, f32(ctx, {4, 4})), f32(ctx, {4, 2}));
         },
         "!ggml_is_transposed(a)"},
        {"mul_mat rows of different lengths",
         [](ggml_context* ctx) { ggml_mul_mat(ctx, f32(ctx, {4, 3}), f32(ctx, {5, 2})); },
         "ggml_can_mul_mat(a, b)"},
        {"mul_mat planes that are not multiples",
         [](ggml_context* ctx) { ggml_mul_mat(ctx, f32(ctx, {4, 3, 3}), f32(ctx, {4, 2, 4})); },
         "ggml_can_mul_mat(a, b)"},
        {"mul_mat with an empty plane of a is refused, not divided by",
         [](ggml_context* ctx) { ggml_mul_mat(ctx, f32(ctx, {4, 3, 0}), f32(ctx, {4, 2, 4})); },
         "ggml_can_mul_mat(a, b)"},
        {"out_prod of unequal ne[1]",
         [](ggml_context* ctx) { ggml_out_prod(ctx, f32(ctx, {5, 3}), f32(ctx, {4, 2})); },
         "ggml_can_out_prod(a, b)"},
        {"rope with a matrix of positions",
         [](ggml_context* ctx) {
             // ne[0] is 7 and agrees with the 7 tokens, which leaves the second dimension as the
             // reason for the refusal.
             ggml_rope(ctx, f32(ctx, {8, 2, 7}), tensor(ctx, GGML_TYPE_I32, {7, 2}), 8, 0, 0);
         },
         "ggml_is_vector(b)"},
        {"rope_custom with I16 positions",
         [](ggml_context* ctx) {
             ggml_rope_custom(ctx, f32(ctx, {8, 2, 7}), tensor(ctx, GGML_TYPE_I16, {7}), 8, 0, 0,
                              0, 1e4f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
         },
         "b->type == GGML_TYPE_I32"},
        {"rope_custom with 6 positions for 7 tokens",
         [](ggml_context* ctx) {
             ggml_rope_custom(ctx, f32(ctx, {8, 2, 7}), tensor(ctx, GGML_TYPE_I32, {6}), 8, 0, 0,
                              0, 1e4f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
         },
         "a->ne[2] == b->ne[0]"},
        {"rope_back of the ChatGLM mode",
         [](ggml_context* ctx) {
             ggml_rope_back(ctx, f32(ctx, {8, 2, 7}), tensor(ctx, GGML_TYPE_I32, {7}), 8, 4, 0,
                            1e4f, 1.0f, 0.0f, false);
         },
         "(mode & 4) == 0 && \"ggml_rope_back() for ChatGLM not implemented yet\""},
        {"rope_back of any mode with the 4 bit",
         [](ggml_context* ctx) {
             // Mode 6 is 4 + 2. A test written as mode != 4 would let it through, while the bit
             // test (6 & 4) == 0 refuses it like plain mode 4.
             ggml_rope_back(ctx, f32(ctx, {8, 2, 7}), tensor(ctx, GGML_TYPE_I32, {7}), 8, 6, 0,
                            1e4f, 1.0f, 0.0f, false);
         },
         "(mode & 4) == 0 && \"ggml_rope_back() for ChatGLM not implemented yet\""},
        {"alibi with a negative n_past, tested before the gradient",
         [](ggml_context* ctx) { ggml_alibi(ctx, param(ctx, f32(ctx, {8, 8})), -1, 4, 8.0f); },
         "n_past >= 0"},
        {"alibi has no backward rule",
         [](ggml_context* ctx) { ggml_alibi(ctx, param(ctx, f32(ctx, {8, 8})), 0, 4, 8.0f); },
         "false"},
        {"conv_1d with 5 input channels for a 4-channel kernel",
         [](ggml_context* ctx) {
             ggml_conv_1d(ctx, tensor(ctx, GGML_TYPE_F16, {3, 4, 8}), f32(ctx, {10, 5, 2}), 1, 1,
                          1);
         },
         "a->ne[1] == b->ne[1]"},
        {"conv_1d of a tracked input",
         [](ggml_context* ctx) {
             // The shapes are the valid ones from the Results table, so the tracked input is what
             // triggers the abort. The text "false" belongs to an unconditional assertion, reached
             // when an op without a backward rule meets a gradient.
             ggml_conv_1d(ctx, tensor(ctx, GGML_TYPE_F16, {3, 4, 8}),
                          param(ctx, f32(ctx, {10, 4, 2})), 1, 1, 1);
         },
         "false"},
        {"conv_1d with stride 0 would divide by zero",
         [](ggml_context* ctx) {
             ggml_conv_1d(ctx, tensor(ctx, GGML_TYPE_F16, {3, 4, 8}), f32(ctx, {10, 4, 2}), 0, 1,
                          1);
         },
         "s > 0"},
        {"conv_transpose_1d with padding",
         [](ggml_context* ctx) {
             ggml_conv_transpose_1d(ctx, tensor(ctx, GGML_TYPE_F16, {3, 5, 4}), f32(ctx, {10, 4}),
                                    1, 1, 1);
         },
         "p0 == 0"},
        {"conv_transpose_1d with dilation",
         [](ggml_context* ctx) {
             ggml_conv_transpose_1d(ctx, tensor(ctx, GGML_TYPE_F16, {3, 5, 4}), f32(ctx, {10, 4}),
                                    1, 0, 2);
         },
         "d0 == 1"},
        {"conv_transpose_1d of a 3-d input",
         [](ggml_context* ctx) {
             // The 4 channels match the kernel's ne[2], so the batch dimension of 2 is the sole
             // problem: this op takes one matrix, not a batch.
             ggml_conv_transpose_1d(ctx, tensor(ctx, GGML_TYPE_F16, {3, 5, 4}),
                                    f32(ctx, {10, 4, 2}), 1, 0, 1);
         },
         "ggml_is_matrix(b)"},
        {"conv_2d channel mismatch",
         [](ggml_context* ctx) {
             ggml_conv_2d(ctx, tensor(ctx, GGML_TYPE_F16, {3, 3, 4, 8}), f32(ctx, {16, 12, 3}), 1,
                          1, 0, 0, 1, 1);
         },
         "a->ne[2] == b->ne[2]"},
        {"conv_transpose_2d_p0 channel mismatch",
         [](ggml_context* ctx) {
             ggml_conv_transpose_2d_p0(ctx, tensor(ctx, GGML_TYPE_F16, {3, 3, 8, 4}),
                                       f32(ctx, {5, 5, 3}), 2);
         },
         "a->ne[3] == b->ne[2]"},
        {"pool_2d of a tracked tensor",
         [](ggml_context* ctx) {
             ggml_pool_2d(ctx, param(ctx, f32(ctx, {7, 7, 3})), GGML_OP_POOL_MAX, 2, 2, 2, 2, 0, 0);
         },
         "false"},
        {"pool_1d with stride 0 would divide by zero",
         [](ggml_context* ctx) { ggml_pool_1d(ctx, f32(ctx, {10}), GGML_OP_POOL_MAX, 2, 0, 0); },
         "s > 0"},
        {"upscale of a tracked tensor",
         [](ggml_context* ctx) { ggml_upscale(ctx, param(ctx, f32(ctx, {4, 4})), 2); }, "false"},
        {"flash_attn with keys of another length",
         [](ggml_context* ctx) {
             ggml_flash_attn(ctx, f32(ctx, {64, 10}), f32(ctx, {32, 12}), f32(ctx, {12, 64}),
                             false);
         },
         "ggml_can_mul_mat(k, q)"},
        {"flash_ff with b0 rows of another length",
         [](ggml_context* ctx) {
             ggml_tensor* x = f32(ctx, {16, 5});
             // x fills the remaining operands although its shape doesn't suit them. That works
             // because b0 is compared with a first, and rows of 8 against 16 stop the call there.
             ggml_flash_ff(ctx, x, f32(ctx, {8, 32}), x, x, x);
         },
         "ggml_can_mul_mat(b0, a)"},
        {"flash_attn_back with values not transposed",
         [](ggml_context* ctx) {
             ggml_tensor* q = f32(ctx, {64, 10, 8});
             // M is the number of keys, 12, but these values have ne[0] = 64 because they are laid
             // out like the keys. q doubles as the gradient d, which must have the same shape as
             // q.
             ggml_flash_attn_back(ctx, q, f32(ctx, {64, 12, 8}), f32(ctx, {64, 12, 8}), q, true);
         },
         "v->ne[0] == M"},
        {"flash_attn_back with a gradient of another shape",
         [](ggml_context* ctx) {
             ggml_tensor* q = f32(ctx, {64, 10, 8});
             // The gradient agrees with q in its first two sizes and differs in the third, 4
             // against 8, so the check on the last of these sizes is exercised.
             ggml_flash_attn_back(ctx, q, f32(ctx, {64, 12, 8}), f32(ctx, {12, 64, 8}),
                                  f32(ctx, {64, 10, 4}), true);
         },
         "d->ne[2] == ne2"},
        {"win_part of an F16 tensor",
         [](ggml_context* ctx) { ggml_win_part(ctx, tensor(ctx, GGML_TYPE_F16, {4, 14, 14}), 8); },
         "a->type == GGML_TYPE_F32"},
        {"win_part of a 4-d tensor",
         [](ggml_context* ctx) { ggml_win_part(ctx, f32(ctx, {4, 14, 14, 2}), 8); },
         "a->ne[3] == 1"},
        {"win_part with window 0 would divide by zero",
         [](ggml_context* ctx) { ggml_win_part(ctx, f32(ctx, {4, 14, 14}), 0); }, "w > 0"},
        {"win_unpart of a tracked tensor",
         [](ggml_context* ctx) { ggml_win_unpart(ctx, param(ctx, f32(ctx, {4, 8, 8, 4})), 14, 14, 8); },
         "false"},
        {"get_rel_pos with unequal sizes",
         [](ggml_context* ctx) { ggml_get_rel_pos(ctx, f32(ctx, {64, 27}), 14, 13); }, "qh == kh"},
        {"get_rel_pos with a table of the wrong length",
         [](ggml_context* ctx) { ggml_get_rel_pos(ctx, f32(ctx, {64, 26}), 14, 14); },
         "2*MAX(qh, kh) - 1 == a->ne[1]"},
        {"add_rel_pos with F16 ph",
         [](ggml_context* ctx) {
             ggml_add_rel_pos(ctx, f32(ctx, {16, 6, 5}), f32(ctx, {4, 3, 2, 5}),
                              tensor(ctx, GGML_TYPE_F16, {4, 3, 2, 5}));
         },
         "ph->type == GGML_TYPE_F32"},
        {"add_rel_pos with rows that do not match",
         [](ggml_context* ctx) {
             // The relative tables cover 3*2 = 6 positions and a has 7 rows. The other two ties
             // still hold, 4*4 = 16 and 5 = 5, which isolates this condition.
             ggml_add_rel_pos(ctx, f32(ctx, {16, 7, 5}), f32(ctx, {4, 3, 2, 5}),
                              f32(ctx, {4, 3, 2, 5}));
         },
         "pw->ne[1]*pw->ne[2] == a->ne[1]"},
        {"map_binary of different shapes",
         [](ggml_context* ctx) { ggml_map_binary_f32(ctx, f32(ctx, {4}), f32(ctx, {5}), row2_fn); },
         "ggml_are_same_shape(a, b)"},
        {"map_custom1 with 0 tasks",
         [](ggml_context* ctx) { ggml_map_custom1(ctx, f32(ctx, {4}), custom1_fn, 0, nullptr); },
         "n_tasks == GGML_N_TASKS_MAX || n_tasks > 0"},
        {"map_custom1 with -2 tasks",
         [](ggml_context* ctx) { ggml_map_custom1(ctx, f32(ctx, {4}), custom1_fn, -2, nullptr); },
         "n_tasks == GGML_N_TASKS_MAX || n_tasks > 0"},
        {"cross_entropy_loss of different shapes",
         [](ggml_context* ctx) { ggml_cross_entropy_loss(ctx, f32(ctx, {4}), f32(ctx, {5})); },
         "ggml_are_same_shape(a, b)"},
        {"cross_entropy_loss_back with a non-scalar gradient",
         [](ggml_context* ctx) {
             ggml_cross_entropy_loss_back(ctx, f32(ctx, {4}), f32(ctx, {4}), f32(ctx, {2}));
         },
         "ggml_is_scalar(c)"},
    };
    // As an assertion aborts the process, a builder never gets past its bad call, and the results
    // of the calls are left unused.
    run_death_cases(cases);
}

} // namespace
