// Network constructors of tensor library v2: the matrix product, masks,
// softmax, rotary embedding, ALiBi, convolutions, the fused blocks and the
// mapped functions, and their checks.
#include "v2-fixture.h"

using namespace v2_test;

namespace {

// Empty bodies are enough, because the map cases expect an op, a type, a shape and operands, never
// element values. The parameter lists must keep matching the callback types of the map
// constructors.
void unary(int, float*, const float*) {}
void binary(int, float*, const float*, const float*) {}

// An entry pairs a lambda, which makes the inputs and calls one constructor, with the op, type,
// dimension count and four sizes expected of the result. The operands in Built go by slot: src0,
// src1, then opt. made_params() marks a slot filled with a tensor that the constructor makes
// itself, so the lambda has no pointer to name there.
TEST(V2NnOps, Results) {
    const ResultCase cases[] = {
        {"mul_mat: F32 of the smaller dimension count",
         [](ggml_v2_context* c) -> Built {
             // Both have rows of 4096, and the result takes one size from each row count: 32 from
             // a, 7 from b. b is made with three dimensions and a with two, so the expected count
             // of 2 comes from a.
             ggml_v2_tensor* a = tensor(c, GGML_V2_TYPE_Q4_0, {4096, 32});
             ggml_v2_tensor* b = f32(c, {4096, 7, 1});
             return {ggml_v2_mul_mat(c, a, b), {a, b}};
         },
         {GGML_V2_OP_MUL_MAT, GGML_V2_TYPE_F32, 2, {32, 7, 1, 1}}},
        {"mul_mat over planes: a's planes, b's volumes",
         [](ggml_v2_context* c) -> Built {
             // The row length 64 is summed away, leaving 8 from a and 5 from b for each of the 4
             // planes, which both operands must have in equal number.
             ggml_v2_tensor* a = tensor(c, GGML_V2_TYPE_F16, {64, 8, 4});
             ggml_v2_tensor* b = f32(c, {64, 5, 4});
             return {ggml_v2_mul_mat(c, a, b), {a, b}};
         },
         {GGML_V2_OP_MUL_MAT, GGML_V2_TYPE_F32, 3, {8, 5, 4, 1}}},
        {"diag_mask_inf: parameters in src1",
         [](ggml_v2_context* c) -> Built {
             ggml_v2_tensor* a = f32(c, {5, 3});
             return {ggml_v2_diag_mask_inf(c, a, 2), {a, made_params()}};
         },
         {GGML_V2_OP_DIAG_MASK_INF, GGML_V2_TYPE_F32, 2, {5, 3, 1, 1}}},
        {"soft_max",
         [](ggml_v2_context* c) -> Built {
             ggml_v2_tensor* a = f32(c, {5, 3, 2});
             return {ggml_v2_soft_max(c, a), {a}};
         },
         {GGML_V2_OP_SOFT_MAX, GGML_V2_TYPE_F32, 3, {5, 3, 2, 1}}},
        {"rope keeps a's type",
         [](ggml_v2_context* c) -> Built {
             ggml_v2_tensor* a = tensor(c, GGML_V2_TYPE_F16, {128, 32, 7});
             return {ggml_v2_rope(c, a, 3, 128, 0), {a, made_params()}};
         },
         {GGML_V2_OP_ROPE, GGML_V2_TYPE_F16, 3, {128, 32, 7, 1}}},
        {"rope_back",
         [](ggml_v2_context* c) -> Built {
             ggml_v2_tensor* a = f32(c, {8, 2});
             return {ggml_v2_rope_back(c, a, 0, 8, 1), {a, made_params()}};
         },
         {GGML_V2_OP_ROPE_BACK, GGML_V2_TYPE_F32, 2, {8, 2, 1, 1}}},
        {"alibi is always in place",
         [](ggml_v2_context* c) -> Built {
             ggml_v2_tensor* a = f32(c, {8, 4, 12});
             return {ggml_v2_alibi(c, a, 0, 12), {a, made_params()}};
         },
         {GGML_V2_OP_ALIBI, GGML_V2_TYPE_F32, 3, {8, 4, 12, 1}}},
        {"conv_1d_1s: the signal's columns, the kernel's outputs",
         [](ggml_v2_context* c) -> Built {
             // The kernel is 3 wide, with 80 input channels and 384 outputs. Its 80 must equal the
             // signal's second size, and the width doesn't shorten the result: 3000 columns go in
             // and 3000 come out.
             ggml_v2_tensor* a = tensor(c, GGML_V2_TYPE_F16, {3, 80, 384});
             ggml_v2_tensor* b = f32(c, {3000, 80});
             return {ggml_v2_conv_1d_1s(c, a, b), {a, b}};
         },
         {GGML_V2_OP_CONV_1D_1S, GGML_V2_TYPE_F32, 2, {3000, 384, 1, 1}}},
        {"conv_1d_2s halves the columns, rounding down",
         [](ggml_v2_context* c) -> Built {
             // An odd column count shows the rounding: 31 / 2 gives 15, where an even count would
             // pass with either rounding.
             ggml_v2_tensor* a = tensor(c, GGML_V2_TYPE_F16, {3, 4, 6});
             ggml_v2_tensor* b = f32(c, {31, 4});
             return {ggml_v2_conv_1d_2s(c, a, b), {a, b}};
         },
         {GGML_V2_OP_CONV_1D_2S, GGML_V2_TYPE_F32, 2, {15, 6, 1, 1}}},
        {"flash_attn: q's shape, v and the flag in opt",
         [](ggml_v2_context* c) -> Built {
             // v is laid out the other way round from k: its rows are 20 long, one element for
             // each of k's 20 rows. The result is expected with 4 dimensions although q is made
             // with 3.
             ggml_v2_tensor* q = f32(c, {64, 7, 8});
             ggml_v2_tensor* k = tensor(c, GGML_V2_TYPE_F16, {64, 20, 8});
             ggml_v2_tensor* v = tensor(c, GGML_V2_TYPE_F16, {20, 64, 8});
             return {ggml_v2_flash_attn(c, q, k, v, false), {q, k, v, made_params()}};
         },
         {GGML_V2_OP_FLASH_ATTN, GGML_V2_TYPE_F32, 4, {64, 7, 8, 1}}},
        {"flash_ff: a's shape, five operands",
         [](ggml_v2_context* c) -> Built {
             // The sizes chain through the block: rows of 64 meet b0 and become 256, b1 matches
             // that 256, c0 brings it back to 64 and c1 matches the 64. That is why the result can
             // have a's shape.
             ggml_v2_tensor* a  = tensor(c, GGML_V2_TYPE_F16, {64, 7});
             ggml_v2_tensor* b0 = tensor(c, GGML_V2_TYPE_F16, {64, 256});
             ggml_v2_tensor* b1 = f32(c, {256});
             ggml_v2_tensor* c0 = tensor(c, GGML_V2_TYPE_F16, {256, 64});
             ggml_v2_tensor* c1 = f32(c, {64});
             return {ggml_v2_flash_ff(c, a, b0, b1, c0, c1), {a, b0, b1, c0, c1}};
         },
         {GGML_V2_OP_FLASH_FF, GGML_V2_TYPE_F32, 4, {64, 7, 1, 1}}},
        {"map_unary: the function in opt[0]",
         [](ggml_v2_context* c) -> Built {
             ggml_v2_tensor* a = f32(c, {8, 2});
             // The nullptr holds the place of src1, which a one-operand map leaves empty. Without
             // it the made tensor would be expected in src1 instead of opt[0].
             return {ggml_v2_map_unary_inplace_f32(c, a, unary), {a, nullptr, made_params()}};
         },
         {GGML_V2_OP_MAP_UNARY, GGML_V2_TYPE_F32, 2, {8, 2, 1, 1}}},
        {"map_binary",
         [](ggml_v2_context* c) -> Built {
             ggml_v2_tensor* a = f32(c, {8, 2});
             ggml_v2_tensor* b = f32(c, {8, 2});
             return {ggml_v2_map_binary_f32(c, a, b, binary), {a, b, made_params()}};
         },
         {GGML_V2_OP_MAP_BINARY, GGML_V2_TYPE_F32, 2, {8, 2, 1, 1}}},
    };
    run_result_cases(cases);
}

// The last string of an entry is the text of the assertion that must stop the call. Inputs are
// chosen to satisfy the other checks, so that the named one is what fires. Where the text is just
// "false", the constructor refuses a tensor with a gradient through an assertion on that constant.
TEST(V2NnOpsDeath, Checks) {
    const DeathCase cases[] = {
        {"mul_mat of rows of two lengths",
         [](ggml_v2_context* c) {
             // Both hold 32 elements, so only the row lengths, 8 against 4, can be at fault.
             ggml_v2_mul_mat(c, f32(c, {8, 4}), f32(c, {4, 8}));
         },
         "ggml_v2_can_mul_mat(a, b)"},
        {"mul_mat over unequal planes (no broadcast in this generation)",
         [](ggml_v2_context* c) {
             ggml_v2_mul_mat(c, f32(c, {8, 4, 1}), f32(c, {8, 4, 2}));
         },
         "ggml_v2_can_mul_mat(a, b)"},
        {"mul_mat of a transposed a",
         [](ggml_v2_context* c) {
             // The square shape matters: transposed, a still has rows of 8 and passes the size
             // check, which leaves its swapped strides as the only reason to stop.
             ggml_v2_mul_mat(c, ggml_v2_transpose(c, f32(c, {8, 8})), f32(c, {8, 2}));
         },
         "!ggml_v2_is_transposed(a)"},
        {"rope before the first position",
         [](ggml_v2_context* c) { ggml_v2_rope(c, f32(c, {8}), -1, 8, 0); }, "n_past >= 0"},
        {"rope_back of a gradient tensor",
         [](ggml_v2_context* c) { ggml_v2_rope_back(c, param(c, f32(c, {8})), 0, 8, 0); }, "false"},
        {"alibi before the first position",
         [](ggml_v2_context* c) { ggml_v2_alibi(c, f32(c, {8}), -2, 1); }, "n_past >= 0"},
        {"conv_1d_1s of a 3-D signal",
         [](ggml_v2_context* c) {
             // The 4 channels agree with the kernel's, so the third dimension of 2 is the only
             // thing wrong with the signal.
             ggml_v2_conv_1d_1s(c, f32(c, {3, 4, 6}), f32(c, {31, 4, 2}));
         },
         "ggml_v2_is_matrix(b)"},
        {"conv_1d_2s of channels that differ",
         [](ggml_v2_context* c) {
             ggml_v2_conv_1d_2s(c, f32(c, {3, 4, 6}), f32(c, {31, 5}));
         },
         "a->ne[1] == b->ne[1]"},
        {"conv_1d_1s of a 4-D kernel",
         [](ggml_v2_context* c) {
             ggml_v2_conv_1d_1s(c, f32(c, {3, 4, 6, 2}), f32(c, {31, 4}));
         },
         "a->ne[3] == 1"},
        {"conv_1d_2s of a gradient kernel",
         [](ggml_v2_context* c) {
             ggml_v2_conv_1d_2s(c, param(c, f32(c, {3, 4, 6})), f32(c, {31, 4}));
         },
         "false"},
        {"flash_attn of q and k rows of two lengths",
         [](ggml_v2_context* c) {
             ggml_v2_flash_attn(c, f32(c, {64, 7}), f32(c, {32, 7}), f32(c, {7, 64}), true);
         },
         "ggml_v2_can_mul_mat(k, q)"},
        {"flash_attn of a gradient v",
         [](ggml_v2_context* c) {
             // The shapes are legal, with v's rows of 3 matching k's 3 rows, so the refusal can
             // come only from the gradient on v.
             ggml_v2_flash_attn(c, f32(c, {8, 2}), f32(c, {8, 3}), param(c, f32(c, {3, 8})), false);
         },
         "false"},
        {"flash_ff of mismatched rows",
         [](ggml_v2_context* c) {
             ggml_v2_flash_ff(c, f32(c, {64, 7}), f32(c, {32, 8}), f32(c, {8}), f32(c, {8, 64}),
                              f32(c, {64}));
         },
         "ggml_v2_can_mul_mat(b0, a)"},
        {"map_binary of two shapes",
         [](ggml_v2_context* c) { ggml_v2_map_binary_f32(c, f32(c, {8}), f32(c, {4}), binary); },
         "ggml_v2_are_same_shape(a, b)"},
    };
    run_death_cases(cases);
}

} // namespace
