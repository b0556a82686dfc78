// Operation codes of tensor library v1: the names of the graph listing and
// the symbols of the Graphviz drawing (hence the escaped ">" of CPY).
#include "ggml_v1-impl.h"

// Maps an operation code to its two display strings through one table indexed by the code itself.
// The assertion stops the build when the number of operations changes, a reminder to extend the
// table with it. It cannot notice a reordering, so rows must be kept in enum order by hand.
static_assert(GGML_V1_OP_COUNT == 33, "one name and one symbol per operation");

namespace {

struct op_label {
    const char* name;
    const char* symbol;
};

// The position is the only link to the code. A missing last row would still compile and leave null
// pointers there.
const op_label OP_LABEL[GGML_V1_OP_COUNT] = {
    {"NONE",          "none"},
    {"DUP",           "x"},
    {"ADD",           "x+y"},
    {"SUB",           "x-y"},
    {"MUL",           "x*y"},
    {"DIV",           "x/y"},
    {"SQR",           "x^2"},
    {"SQRT",          "√x"},
    {"SUM",           "Σx"},
    {"MEAN",          "Σx/n"},
    {"REPEAT",        "repeat(x)"},
    {"ABS",           "abs(x)"},
    {"SGN",           "sgn(x)"},
    {"NEG",           "-x"},
    {"STEP",          "step(x)"},
    {"RELU",          "relu(x)"},
    {"GELU",          "gelu(x)"},
    {"NORM",          "norm(x)"},
    {"MUL_MAT",       "X*Y"},
    {"SCALE",         "x*v"},
    {"CPY",           "x-\\>y"},
    {"RESHAPE",       "reshape(x)"},
    {"VIEW",          "view(x)"},
    {"PERMUTE",       "permute(x)"},
    {"TRANSPOSE",     "transpose(x)"},
    {"GET_ROWS",      "get_rows(x)"},
    {"DIAG_MASK_INF", "diag_mask_inf(x)"},
    {"SOFT_MAX",      "soft_max(x)"},
    {"ROPE",          "rope(x)"},
    {"CONV_1D_1S",    "conv_1d_1s(x)"},
    {"CONV_1D_2S",    "conv_1d_2s(x)"},
    {"FLASH_ATTN",    "flash_attn(x)"},
    {"FLASH_FF",      "flash_ff(x)"},
};

} // namespace

// No range check: op must be below GGML_V1_OP_COUNT.
const char* ggml_v1_op_name(enum ggml_v1_op op) { return OP_LABEL[op].name; }

const char* ggml_v1_op_symbol(enum ggml_v1_op op) { return OP_LABEL[op].symbol; }
