// Operation codes: their printable names and symbols (the symbols label the
// Graphviz drawings, hence the escaped ">"), and the public shape predicates.
#include "ggml-impl.h"

// Turns an operation code into text for printing and for graph drawings, and classifies tensors by
// shape. Both lookups index a constant table directly with the code, so the entries must stand in
// exactly the order of the enumeration, and a new operation goes in at the same position in both
// tables. The assertion pins the size of the enumeration, not the length of the lists: a list with
// too few strings still compiles and leaves null pointers at its end. The shape predicates use no
// table and read just the four extents.
static_assert(GGML_OP_COUNT == 73, "one name and one symbol per operation");

// The position is the key: slot 0 answers for code 0 and slot 72 for the last one, so reordering
// lines silently renames operations.
static const char* const GGML_OP_NAME[GGML_OP_COUNT] = {
    "NONE",
    "DUP",
    "ADD",
    "ADD1",
    "ACC",
    "SUB",
    "MUL",
    "DIV",
    "SQR",
    "SQRT",
    "LOG",
    "SUM",
    "SUM_ROWS",
    "MEAN",
    "ARGMAX",
    "REPEAT",
    "REPEAT_BACK",
    "CONCAT",
    "SILU_BACK",
    "NORM",
    "RMS_NORM",
    "RMS_NORM_BACK",
    "GROUP_NORM",
    "MUL_MAT",
    "OUT_PROD",
    "SCALE",
    "SET",
    "CPY",
    "CONT",
    "RESHAPE",
    "VIEW",
    "PERMUTE",
    "TRANSPOSE",
    "GET_ROWS",
    "GET_ROWS_BACK",
    "DIAG",
    "DIAG_MASK_INF",
    "DIAG_MASK_ZERO",
    "SOFT_MAX",
    "SOFT_MAX_BACK",
    "ROPE",
    "ROPE_BACK",
    "ALIBI",
    "CLAMP",
    "CONV_1D",
    "CONV_1D_STAGE_0",
    "CONV_1D_STAGE_1",
    "CONV_TRANSPOSE_1D",
    "CONV_2D",
    "CONV_2D_STAGE_0",
    "CONV_2D_STAGE_1",
    "CONV_TRANSPOSE_2D",
    "POOL_1D",
    "POOL_2D",
    "UPSCALE",
    "FLASH_ATTN",
    "FLASH_FF",
    "FLASH_ATTN_BACK",
    "WIN_PART",
    "WIN_UNPART",
    "GET_REL_POS",
    "ADD_REL_POS",
    "UNARY",
    "MAP_UNARY",
    "MAP_BINARY",
    "MAP_CUSTOM1_F32",
    "MAP_CUSTOM2_F32",
    "MAP_CUSTOM3_F32",
    "MAP_CUSTOM1",
    "MAP_CUSTOM2",
    "MAP_CUSTOM3",
    "CROSS_ENTROPY_LOSS",
    "CROSS_ENTROPY_LOSS_BACK",
};

// UTF-8 text; "\\>" keeps the backslash that escapes ">" in Graphviz labels.
static const char* const GGML_OP_SYMBOL[GGML_OP_COUNT] = {
    "none",
    "x",
    "x+y",
    "x+y",
    "view(x,nb,offset)+=y->x",
    "x-y",
    "x*y",
    "x/y",
    "x^2",
    "\xe2\x88\x9ax", // √x
    "log(x)",
    "\xce\xa3x",     // Σx
    "\xce\xa3x_k",   // Σx_k
    "\xce\xa3x/n",   // Σx/n
    "argmax(x)",
    "repeat(x)",
    "repeat_back(x)",
    "concat(x, y)",
    "silu_back(x)",
    "norm(x)",
    "rms_norm(x)",
    "rms_norm_back(x)",
    "group_norm(x)",
    "X*Y",
    "X*Y",
    "x*v",
    "y-\\>view(x)",
    "x-\\>y",
    "cont(x)",
    "reshape(x)",
    "view(x)",
    "permute(x)",
    "transpose(x)",
    "get_rows(x)",
    "get_rows_back(x)",
    "diag(x)",
    "diag_mask_inf(x)",
    "diag_mask_zero(x)",
    "soft_max(x)",
    "soft_max_back(x)",
    "rope(x)",
    "rope_back(x)",
    "alibi(x)",
    "clamp(x)",
    "conv_1d(x)",
    "conv_1d_stage_0(x)",
    "conv_1d_stage_1(x)",
    "conv_transpose_1d(x)",
    "conv_2d(x)",
    "conv_2d_stage_0(x)",
    "conv_2d_stage_1(x)",
    "conv_transpose_2d(x)",
    "pool_1d(x)",
    "pool_2d(x)",
    "upscale(x)",
    "flash_attn(x)",
    "flash_ff(x)",
    "flash_attn_back(x)",
    "win_part(x)",
    "win_unpart(x)",
    "get_rel_pos(x)",
    "add_rel_pos(x)",
    "unary(x)",
    "f(x)",
    "f(x,y)",
    "custom_f32(x)",
    "custom_f32(x,y)",
    "custom_f32(x,y,z)",
    "custom(x)",
    "custom(x,y)",
    "custom(x,y,z)",
    "cross_entropy_loss(x,y)",
    "cross_entropy_loss_back(x,y)",
};

// No caller passes a code outside the enumeration; a fixed text keeps a
// stray one printable.
const char* ggml_op_name(enum ggml_op op) {
    // The cast turns a negative code into a huge unsigned value, so one comparison rejects both
    // ends: -1 becomes 4294967295, and GGML_OP_COUNT itself (73) gets the fallback too.
    return (unsigned)op < GGML_OP_COUNT ? GGML_OP_NAME[op] : "UNKNOWN";
}

// Symbols are not unique: ADD and ADD1 share one, as do MUL_MAT and OUT_PROD. Use ggml_op_name to
// tell operations apart.
const char* ggml_op_symbol(enum ggml_op op) {
    return (unsigned)op < GGML_OP_COUNT ? GGML_OP_SYMBOL[op] : "unknown";
}

bool ggml_is_scalar(const struct ggml_tensor* tensor) {
    return tensor->ne[0] == 1 && tensor->ne[1] == 1 && tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

// The length lies in ne[0], which is not tested: {5,1,1,1} passes, {1,5,1,1} does not.
bool ggml_is_vector(const struct ggml_tensor* tensor) {
    return tensor->ne[1] == 1 && tensor->ne[2] == 1 && tensor->ne[3] == 1;
}

// The three tests nest: a scalar is also a vector and a vector also a matrix, so test for the
// narrowest first.
bool ggml_is_matrix(const struct ggml_tensor* tensor) {
    return tensor->ne[2] == 1 && tensor->ne[3] == 1;
}
