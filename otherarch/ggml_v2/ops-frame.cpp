// Operation codes of tensor library v2 with their printable names and
// symbols (the symbols label the Graphviz drawings, hence the escaped ">"),
// and the frame every constructor is built from.
#include "ggml_v2-impl.h"

#include <stdio.h>
#include <stdlib.h>

// Both tables are sized by GGML_V2_OP_COUNT, and C++ fills missing initialisers with NULL without
// an error. When an operation is added, this line stops the build until someone has looked at the
// tables and raised the number.
static_assert(GGML_V2_OP_COUNT == 50, "one name and one symbol per operation");

// Indexed directly by operation code, so the order must follow the enum. A code inserted in the
// middle shifts the entries after it in both tables.
const char* const ggml_v2_op_names[GGML_V2_OP_COUNT] = {
    "NONE",          "DUP",           "ADD",           "ADD1",          "ACC",
    "SUB",           "MUL",           "DIV",           "SQR",           "SQRT",
    "LOG",           "SUM",           "SUM_ROWS",      "MEAN",          "REPEAT",
    "ABS",           "SGN",           "NEG",           "STEP",          "RELU",
    "GELU",          "SILU",          "SILU_BACK",     "NORM",          "RMS_NORM",
    "RMS_NORM_BACK", "MUL_MAT",       "SCALE",         "SET",           "CPY",
    "CONT",          "RESHAPE",       "VIEW",          "PERMUTE",       "TRANSPOSE",
    "GET_ROWS",      "GET_ROWS_BACK", "DIAG",          "DIAG_MASK_INF", "DIAG_MASK_ZERO",
    "SOFT_MAX",      "ROPE",          "ROPE_BACK",     "ALIBI",         "CONV_1D_1S",
    "CONV_1D_2S",    "FLASH_ATTN",    "FLASH_FF",      "MAP_UNARY",     "MAP_BINARY",
};

// Runs parallel to the names: index 28 is SET there and its symbol here, index 29 CPY. Symbols
// need not be unique; ADD and ADD1 share one.
const char* const ggml_v2_op_symbols[GGML_V2_OP_COUNT] = {
    "none",
    "x",
    "x+y",
    "x+y",
    "view(x,nb,offset)+=y->x",
    "x-y",
    "x*y",
    "x/y",
    "x^2",
    "√x",
    "log(x)",
    "Σx",
    "Σx_k",
    "Σx/n",
    "repeat(x)",
    "abs(x)",
    "sgn(x)",
    "-x",
    "step(x)",
    "relu(x)",
    "gelu(x)",
    "silu(x)",
    "silu_back(x)",
    "norm(x)",
    "rms_norm(x)",
    "rms_norm_back(x)",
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
    "rope(x)",
    "rope_back(x)",
    "alibi(x)",
    "conv_1d_1s(x)",
    "conv_1d_2s(x)",
    "flash_attn(x)",
    "flash_ff(x)",
    "f(x)",
    "f(x,y)",
};

// ---------------------------------------------------------------------------
// Constructor frame

void ggml_v2_missing(enum ggml_v2_op op, ggml_v2_part part) {
    // abort need not flush buffered streams, so pending normal output is written out first and
    // appears before the message.
    fflush(stdout);
    const char* const name = ggml_v2_op_names[op];
    if (part == ggml_v2_part::operand) {
        fprintf(stderr, "ggml_v2: an operand of operation %s is NULL: its creation failed\n", name);
    } else {
        // Whatever is neither result nor parameters is reported as the gradient, so a new part
        // needs its own case here.
        const char* const what = part == ggml_v2_part::result       ? "result"
                                 : part == ggml_v2_part::parameters ? "parameter tensor"
                                                                    : "gradient";
        fprintf(stderr,
                "ggml_v2: cannot create the %s of operation %s: the context or its scratch "
                "buffer is full\n",
                what, name);
    }
    // Control does not return to the constructor, which is why the constructors use their tensors
    // without testing for NULL.
    abort();
}

// ne must hold at least n_dims extents.
struct ggml_v2_tensor* ggml_v2_new_result(struct ggml_v2_context* ctx, enum ggml_v2_op op,
                                          enum ggml_v2_type type, int n_dims, const int64_t* ne) {
    return ggml_v2_made(ggml_v2_new_tensor(ctx, type, n_dims, ne), op, ggml_v2_part::result);
}

struct ggml_v2_tensor* ggml_v2_dup_or_view(struct ggml_v2_context* ctx, enum ggml_v2_op op,
                                           struct ggml_v2_tensor* a, bool inplace) {
    return ggml_v2_made(inplace ? ggml_v2_view_tensor(ctx, a) : ggml_v2_dup_tensor(ctx, a), op,
                        ggml_v2_part::result);
}

struct ggml_v2_tensor* ggml_v2_new_params(struct ggml_v2_context* ctx, enum ggml_v2_op op,
                                          const int32_t* values, int n) {
    // The values are copied into the tensor at once, so callers may pass a local array. n counts
    // values, not bytes.
    struct ggml_v2_tensor* params = ggml_v2_made(
        ggml_v2_new_arena_tensor_1d(ctx, GGML_V2_TYPE_I32, n), op, ggml_v2_part::parameters);
    memcpy(params->data, values, (size_t)n * sizeof(int32_t));
    return params;
}

struct ggml_v2_tensor* ggml_v2_finish_node(struct ggml_v2_context* ctx,
                                           struct ggml_v2_tensor* result, enum ggml_v2_op op,
                                           bool is_node, const struct ggml_v2_operands& operands) {
    result->op = op;
    // The gradient takes its shape from result as it stands now. A constructor that changes the
    // extents, such as ggml_v2_permute, must do so before this call.
    result->grad =
        is_node ? ggml_v2_made(ggml_v2_dup_tensor(ctx, result), op, ggml_v2_part::gradient) : NULL;
    result->src0 = operands.src0;
    result->src1 = operands.src1;
    // The loop covers the unused slots too, so nothing left over in the result can pass for an
    // operand.
    for (int i = 0; i < GGML_V2_MAX_OPT; ++i) {
        result->opt[i] = operands.opt[i];
    }
    return result;
}
