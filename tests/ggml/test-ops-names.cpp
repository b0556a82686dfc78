// Operation names and symbols, and the public shape predicates.
#include "ops-fixture.h"

#include <string>

namespace {

// The code is stored although the row's position implies it, so that the test can tell a misplaced
// row from a wrong text.
struct OpText {
    ggml_op op;
    const char* name;
    const char* symbol;
};

// Every code, in enumeration order: a row out of place or a missing entry
// shifts every later name.
const OpText kOps[] = {
    {GGML_OP_NONE, "NONE", "none"},
    {GGML_OP_DUP, "DUP", "x"},
    {GGML_OP_ADD, "ADD", "x+y"},
    {GGML_OP_ADD1, "ADD1", "x+y"},
    {GGML_OP_ACC, "ACC", "view(x,nb,offset)+=y->x"},
    {GGML_OP_SUB, "SUB", "x-y"},
    {GGML_OP_MUL, "MUL", "x*y"},
    {GGML_OP_DIV, "DIV", "x/y"},
    {GGML_OP_SQR, "SQR", "x^2"},
    {GGML_OP_SQRT, "SQRT", "\u221Ax"},
    {GGML_OP_LOG, "LOG", "log(x)"},
    {GGML_OP_SUM, "SUM", "\u03A3x"},
    {GGML_OP_SUM_ROWS, "SUM_ROWS", "\u03A3x_k"},
    {GGML_OP_MEAN, "MEAN", "\u03A3x/n"},
    {GGML_OP_ARGMAX, "ARGMAX", "argmax(x)"},
    {GGML_OP_REPEAT, "REPEAT", "repeat(x)"},
    {GGML_OP_REPEAT_BACK, "REPEAT_BACK", "repeat_back(x)"},
    {GGML_OP_CONCAT, "CONCAT", "concat(x, y)"},
    {GGML_OP_SILU_BACK, "SILU_BACK", "silu_back(x)"},
    {GGML_OP_NORM, "NORM", "norm(x)"},
    {GGML_OP_RMS_NORM, "RMS_NORM", "rms_norm(x)"},
    {GGML_OP_RMS_NORM_BACK, "RMS_NORM_BACK", "rms_norm_back(x)"},
    {GGML_OP_GROUP_NORM, "GROUP_NORM", "group_norm(x)"},
    {GGML_OP_MUL_MAT, "MUL_MAT", "X*Y"},
    {GGML_OP_OUT_PROD, "OUT_PROD", "X*Y"},
    {GGML_OP_SCALE, "SCALE", "x*v"},
    {GGML_OP_SET, "SET", "y-\\>view(x)"},
    {GGML_OP_CPY, "CPY", "x-\\>y"},
    {GGML_OP_CONT, "CONT", "cont(x)"},
    {GGML_OP_RESHAPE, "RESHAPE", "reshape(x)"},
    {GGML_OP_VIEW, "VIEW", "view(x)"},
    {GGML_OP_PERMUTE, "PERMUTE", "permute(x)"},
    {GGML_OP_TRANSPOSE, "TRANSPOSE", "transpose(x)"},
    {GGML_OP_GET_ROWS, "GET_ROWS", "get_rows(x)"},
    {GGML_OP_GET_ROWS_BACK, "GET_ROWS_BACK", "get_rows_back(x)"},
    {GGML_OP_DIAG, "DIAG", "diag(x)"},
    {GGML_OP_DIAG_MASK_INF, "DIAG_MASK_INF", "diag_mask_inf(x)"},
    {GGML_OP_DIAG_MASK_ZERO, "DIAG_MASK_ZERO", "diag_mask_zero(x)"},
    {GGML_OP_SOFT_MAX, "SOFT_MAX", "soft_max(x)"},
    {GGML_OP_SOFT_MAX_BACK, "SOFT_MAX_BACK", "soft_max_back(x)"},
    {GGML_OP_ROPE, "ROPE", "rope(x)"},
    {GGML_OP_ROPE_BACK, "ROPE_BACK", "rope_back(x)"},
    {GGML_OP_ALIBI, "ALIBI", "alibi(x)"},
    {GGML_OP_CLAMP, "CLAMP", "clamp(x)"},
    {GGML_OP_CONV_1D, "CONV_1D", "conv_1d(x)"},
    {GGML_OP_CONV_1D_STAGE_0, "CONV_1D_STAGE_0", "conv_1d_stage_0(x)"},
    {GGML_OP_CONV_1D_STAGE_1, "CONV_1D_STAGE_1", "conv_1d_stage_1(x)"},
    {GGML_OP_CONV_TRANSPOSE_1D, "CONV_TRANSPOSE_1D", "conv_transpose_1d(x)"},
    {GGML_OP_CONV_2D, "CONV_2D", "conv_2d(x)"},
    {GGML_OP_CONV_2D_STAGE_0, "CONV_2D_STAGE_0", "conv_2d_stage_0(x)"},
    {GGML_OP_CONV_2D_STAGE_1, "CONV_2D_STAGE_1", "conv_2d_stage_1(x)"},
    {GGML_OP_CONV_TRANSPOSE_2D, "CONV_TRANSPOSE_2D", "conv_transpose_2d(x)"},
    {GGML_OP_POOL_1D, "POOL_1D", "pool_1d(x)"},
    {GGML_OP_POOL_2D, "POOL_2D", "pool_2d(x)"},
    {GGML_OP_UPSCALE, "UPSCALE", "upscale(x)"},
    {GGML_OP_FLASH_ATTN, "FLASH_ATTN", "flash_attn(x)"},
    {GGML_OP_FLASH_FF, "FLASH_FF", "flash_ff(x)"},
    {GGML_OP_FLASH_ATTN_BACK, "FLASH_ATTN_BACK", "flash_attn_back(x)"},
    {GGML_OP_WIN_PART, "WIN_PART", "win_part(x)"},
    {GGML_OP_WIN_UNPART, "WIN_UNPART", "win_unpart(x)"},
    {GGML_OP_GET_REL_POS, "GET_REL_POS", "get_rel_pos(x)"},
    {GGML_OP_ADD_REL_POS, "ADD_REL_POS", "add_rel_pos(x)"},
    {GGML_OP_UNARY, "UNARY", "unary(x)"},
    {GGML_OP_MAP_UNARY, "MAP_UNARY", "f(x)"},
    {GGML_OP_MAP_BINARY, "MAP_BINARY", "f(x,y)"},
    {GGML_OP_MAP_CUSTOM1_F32, "MAP_CUSTOM1_F32", "custom_f32(x)"},
    {GGML_OP_MAP_CUSTOM2_F32, "MAP_CUSTOM2_F32", "custom_f32(x,y)"},
    {GGML_OP_MAP_CUSTOM3_F32, "MAP_CUSTOM3_F32", "custom_f32(x,y,z)"},
    {GGML_OP_MAP_CUSTOM1, "MAP_CUSTOM1", "custom(x)"},
    {GGML_OP_MAP_CUSTOM2, "MAP_CUSTOM2", "custom(x,y)"},
    {GGML_OP_MAP_CUSTOM3, "MAP_CUSTOM3", "custom(x,y,z)"},
    {GGML_OP_CROSS_ENTROPY_LOSS, "CROSS_ENTROPY_LOSS", "cross_entropy_loss(x,y)"},
    {GGML_OP_CROSS_ENTROPY_LOSS_BACK, "CROSS_ENTROPY_LOSS_BACK", "cross_entropy_loss_back(x,y)"},
};

TEST(OpNames, EveryCodeHasItsNameAndSymbol) {
    // A code without a row, or a row too many, stops the build. The order of rows is beyond this
    // check and is left to the loop.
    static_assert(sizeof(kOps) / sizeof(kOps[0]) == GGML_OP_COUNT, "one row per code");
    // Pins the count itself: a code added together with its row passes the line above and still
    // fails here until the number is changed.
    ASSERT_EQ(GGML_OP_COUNT, 73);
    for (int i = 0; i < GGML_OP_COUNT; ++i) {
        SCOPED_TRACE(kOps[i].name);
        // The texts below are looked up by the row's own code, so two swapped rows would still
        // match them. Only this comparison notices the swap.
        EXPECT_EQ(kOps[i].op, i) << "rows follow the enumeration";
        EXPECT_STREQ(ggml_op_name(kOps[i].op), kOps[i].name);
        EXPECT_STREQ(ggml_op_symbol(kOps[i].op), kOps[i].symbol);
    }
}

TEST(OpNames, SymbolsAreUtf8WithEscapedArrows) {
    // U+221A and U+03A3 in UTF-8; the Graphviz writer relies on these bytes
    EXPECT_EQ(std::string(ggml_op_symbol(GGML_OP_SQRT)), std::string("\xE2\x88\x9A\x78"));
    // A hex escape runs up to the first character that is no hex digit. x is none, so this is CE,
    // A3 and the letter x; a letter such as a would have been taken into the escape.
    EXPECT_EQ(std::string(ggml_op_symbol(GGML_OP_SUM)), std::string("\xCE\xA3x"));
    // the backslash before '>' is part of the text
    EXPECT_EQ(std::string(ggml_op_symbol(GGML_OP_CPY)), std::string("x-") + '\\' + ">y");
    // The doubled backslash in the literal is a single one in the text, as in the CPY symbol
    // above.
    EXPECT_STREQ(ggml_op_symbol(GGML_OP_SET), "y-\\>view(x)");
}

TEST(OpNames, CodeOutsideTheEnumerationStaysPrintable) {
    // The name is asked for one past the last code and the symbol one before the first. For -1, a
    // signed check of the upper bound alone would index in front of the table.
    EXPECT_STREQ(ggml_op_name(GGML_OP_COUNT), "UNKNOWN");
    EXPECT_STREQ(ggml_op_symbol((ggml_op)-1), "unknown");
}

// A unary node keeps its function as a number in parameter word 0, so these values are data and
// not just labels. A code inserted before SILU, for instance, would move it from 9 to 10.
TEST(OpNames, UnaryCodes) {
    EXPECT_EQ(GGML_UNARY_OP_ABS, 0);
    EXPECT_EQ(GGML_UNARY_OP_TANH, 4);
    EXPECT_EQ(GGML_UNARY_OP_GELU, 7);
    EXPECT_EQ(GGML_UNARY_OP_SILU, 9);
    EXPECT_EQ(GGML_OP_POOL_MAX, 0);
    EXPECT_EQ(GGML_OP_POOL_AVG, 1);
    // Being negative, it can't clash with a real task count of 1 or more.
    EXPECT_EQ(GGML_N_TASKS_MAX, -1);
}

// ---------------------------------------------------------------------------
// Shape predicates

TEST(ShapePredicates, Table) {
    hostlm_test::Context ctx(ops_test::kPoolSize, nullptr, true);
    using ops_test::f32;
    ggml_tensor* scalar = f32(ctx, {1});
    // Extents that aren't given count as 1, so this has the shape of scalar but n_dims 4. The
    // scalar predicate has to go by extents, not by n_dims.
    ggml_tensor* scalar4 = f32(ctx, {1, 1, 1, 1});
    ggml_tensor* row = f32(ctx, {8});
    ggml_tensor* mat = f32(ctx, {8, 3});
    ggml_tensor* cube = f32(ctx, {8, 3, 2});
    ggml_tensor* col = f32(ctx, {1, 3});

    EXPECT_TRUE(ggml_is_scalar(scalar));
    EXPECT_TRUE(ggml_is_scalar(scalar4));
    EXPECT_FALSE(ggml_is_scalar(row));
    EXPECT_FALSE(ggml_is_scalar(col)) << "a column is not a scalar";

    EXPECT_TRUE(ggml_is_vector(row));
    // The predicates set an upper limit and don't name an exact rank: a scalar is also a vector,
    // and a vector is also a matrix. Code that has to tell them apart must test the narrower one
    // first.
    EXPECT_TRUE(ggml_is_vector(scalar));
    EXPECT_FALSE(ggml_is_vector(mat));

    EXPECT_TRUE(ggml_is_matrix(mat));
    EXPECT_TRUE(ggml_is_matrix(row));
    EXPECT_FALSE(ggml_is_matrix(cube));

    // The tensor to be repeated comes first, and each extent of the second must be a multiple of
    // its own: 8/8, 3/1, 2/1. The other way round, 1 % 3 leaves 1.
    EXPECT_TRUE(ggml_can_repeat(row, cube));
    EXPECT_TRUE(ggml_can_repeat(col, cube)) << "3 is a multiple of 3, 8 of 1";
    EXPECT_FALSE(ggml_can_repeat(cube, row));
    EXPECT_TRUE(ggml_can_repeat_rows(row, cube));
    EXPECT_FALSE(ggml_can_repeat_rows(col, cube)) << "rows must have the same length";

    EXPECT_TRUE(ggml_is_padded_1d(mat));
    // rows padded to 12 floats: still padded-1d; a transposed view is not
    ggml_tensor* padded = ggml_view_2d(ctx, f32(ctx, {12, 3}), 8, 3, 48, 0);
    EXPECT_TRUE(ggml_is_padded_1d(padded));
    // Transposing {8, 3} puts the stride of 32 first, so the values of a row are no longer 4 bytes
    // apart. Gaps between rows are allowed, gaps inside a row are not.
    EXPECT_FALSE(ggml_is_padded_1d(ggml_transpose(ctx, mat)));

    // Row lengths agree, 8 = 8, and cube's 2 planes are a multiple of mat's 1. col fails below on
    // 1 against 8.
    EXPECT_TRUE(ggml_can_mul_mat(mat, cube));
    EXPECT_FALSE(ggml_can_mul_mat(col, mat));
    EXPECT_TRUE(ggml_can_out_prod(col, mat)) << "out_prod shares ne[1]";
    // The equal row lengths don't help here: row has 1 in extent 1 where mat has 3.
    EXPECT_FALSE(ggml_can_out_prod(row, mat));
}

// A zero extent in the repeated operand is never divided by: the predicate
// is false, so the constructor's check fails instead of the process trapping.
TEST(ShapePredicates, EmptyExtentsAreNeverDivisors) {
    hostlm_test::Context ctx(ops_test::kPoolSize, nullptr, true);
    using ops_test::f32;
    ggml_tensor* empty = f32(ctx, {8, 0});
    // The zero sits in extent 2, where mul_mat and out_prod take a remainder. Extents 0 and 1
    // equal mat's, so a mismatch there can't be what makes the two predicates false.
    ggml_tensor* empty_plane = f32(ctx, {8, 3, 0});
    ggml_tensor* row = f32(ctx, {8});
    ggml_tensor* mat = f32(ctx, {8, 3});

    EXPECT_FALSE(ggml_can_repeat(empty, mat));
    EXPECT_FALSE(ggml_can_repeat(empty, empty)) << "0 % 0 is not taken";
    // The zero is the dividend here, 0 % 1 = 0, so only a zero in the first argument is refused.
    EXPECT_TRUE(ggml_can_repeat(row, empty)) << "tiling over an empty tensor is fine";
    EXPECT_FALSE(ggml_can_repeat_rows(empty, mat));
    EXPECT_FALSE(ggml_can_mul_mat(empty_plane, mat));
    EXPECT_FALSE(ggml_can_out_prod(empty_plane, mat));
}

} // namespace
