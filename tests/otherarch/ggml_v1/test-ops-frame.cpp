// What every constructor of tensor library v1 shares: the operation names
// and symbols, the "refused" gradient rule, and a node that cannot be made
// or an operand that is missing.
#include "v1-fixture.h"

#include <functional>

using namespace v1_test;

namespace {

// The names and symbols are looked up by the operation's number, so a forgotten or misplaced entry
// shifts those behind it. Checking the first, the last and several in between exposes such a shift
// without repeating the whole list.
TEST(V1OpsFrame, NamesAndSymbols) {
    struct Case {
        ggml_v1_op op;
        const char* name;
        const char* symbol;
    };
    const Case cases[] = {
        {GGML_V1_OP_NONE, "NONE", "none"},           // the first entry
        {GGML_V1_OP_ADD, "ADD", "x+y"},
        {GGML_V1_OP_SQRT, "SQRT", "√x"},             // UTF-8 in the drawing
        {GGML_V1_OP_MEAN, "MEAN", "Σx/n"},
        {GGML_V1_OP_MUL_MAT, "MUL_MAT", "X*Y"},
        {GGML_V1_OP_CPY, "CPY", "x-\\>y"},           // ">" escaped for Graphviz records
        {GGML_V1_OP_DIAG_MASK_INF, "DIAG_MASK_INF", "diag_mask_inf(x)"},
        {GGML_V1_OP_FLASH_FF, "FLASH_FF", "flash_ff(x)"}, // the last entry
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(ggml_v1_op_name(c.op), c.name);
        EXPECT_STREQ(ggml_v1_op_symbol(c.op), c.symbol);
    }
    // The count is pinned so that adding or removing an operation fails here and draws attention
    // to the name and symbol lists.
    EXPECT_EQ(GGML_V1_OP_COUNT, 33);
    // The symbol really holds one backslash: x, -, \, > and y make five characters. The doubled
    // backslash exists only in the source text.
    EXPECT_EQ(strlen(ggml_v1_op_symbol(GGML_V1_OP_CPY)), 5u);
}

// A constructor whose operands are built fresh; `with_grad` names the
// operand (by position) that is made a parameter, -1 for none.
struct Refused {
    const char* what;
    // Must equal the number of operand() calls in build. If it is larger, the last runs place no
    // gradient and nothing dies; if it is smaller, an operand goes untested without notice.
    int n_operands;
    // Called with -1 to build a valid node and with each position in turn to provoke the stop. It
    // makes new operands on each call, so a gradient from one run cannot reach the next.
    std::function<ggml_v1_tensor*(ggml_v1_context*, int with_grad)> build;
};

// Turns the tensor into a parameter only at the chosen position. Since the position is passed
// explicitly, the order in which the compiler evaluates the constructor's arguments does not
// matter.
ggml_v1_tensor* operand(ggml_v1_context* ctx, ggml_v1_tensor* t, int index, int with_grad) {
    return index == with_grad ? param(ctx, t) : t;
}

// The operands in every row must satisfy the other checks of the constructor, because the run
// without gradients has to succeed. Otherwise a row could die for an unrelated reason.
const Refused kRefused[] = {
    {"mean", 1, [](ggml_v1_context* ctx, int g) { return ggml_v1_mean(ctx, operand(ctx, f32(ctx, {4, 2}), 0, g)); }},
    {"norm", 1, [](ggml_v1_context* ctx, int g) { return ggml_v1_norm(ctx, operand(ctx, f32(ctx, {4, 2}), 0, g)); }},
    {"scale", 2,
     [](ggml_v1_context* ctx, int g) {
         return ggml_v1_scale(ctx, operand(ctx, f32(ctx, {4}), 0, g), operand(ctx, f32(ctx, {1}), 1, g));
     }},
    {"cpy", 2,
     [](ggml_v1_context* ctx, int g) {
         // Four elements are copied into a 2 x 2 destination: only the element counts have to
         // agree, not the shapes.
         return ggml_v1_cpy(ctx, operand(ctx, f32(ctx, {4}), 0, g), operand(ctx, f32(ctx, {2, 2}), 1, g));
     }},
    {"reshape", 2,
     [](ggml_v1_context* ctx, int g) {
         // The second tensor only lends its shape and is not recorded as an operand of the node,
         // yet a gradient on it is refused as well.
         return ggml_v1_reshape(ctx, operand(ctx, f32(ctx, {4}), 0, g), operand(ctx, f32(ctx, {2, 2}), 1, g));
     }},
    {"reshape_2d", 1,
     [](ggml_v1_context* ctx, int g) { return ggml_v1_reshape_2d(ctx, operand(ctx, f32(ctx, {4}), 0, g), 2, 2); }},
    {"reshape_3d", 1,
     [](ggml_v1_context* ctx, int g) { return ggml_v1_reshape_3d(ctx, operand(ctx, f32(ctx, {8}), 0, g), 2, 2, 2); }},
    {"view_1d", 1,
     [](ggml_v1_context* ctx, int g) { return ggml_v1_view_1d(ctx, operand(ctx, f32(ctx, {8}), 0, g), 2, 8); }},
    {"view_2d", 1,
     [](ggml_v1_context* ctx, int g) { return ggml_v1_view_2d(ctx, operand(ctx, f32(ctx, {8}), 0, g), 2, 2, 16, 0); }},
    {"permute", 1,
     [](ggml_v1_context* ctx, int g) { return ggml_v1_permute(ctx, operand(ctx, f32(ctx, {4, 2}), 0, g), 1, 0, 2, 3); }},
    {"transpose", 1,
     [](ggml_v1_context* ctx, int g) { return ggml_v1_transpose(ctx, operand(ctx, f32(ctx, {4, 2}), 0, g)); }},
    {"get_rows", 2,
     [](ggml_v1_context* ctx, int g) {
         // The row numbers have to be I32 even when that operand is the one made a parameter, or
         // the type check would be what stops the call.
         return ggml_v1_get_rows(ctx, operand(ctx, f32(ctx, {4, 3}), 0, g),
                                 operand(ctx, tensor(ctx, GGML_V1_TYPE_I32, {2}), 1, g));
     }},
    {"diag_mask_inf", 1,
     [](ggml_v1_context* ctx, int g) { return ggml_v1_diag_mask_inf(ctx, operand(ctx, f32(ctx, {4, 4}), 0, g), 1); }},
    {"soft_max", 1,
     [](ggml_v1_context* ctx, int g) { return ggml_v1_soft_max(ctx, operand(ctx, f32(ctx, {4, 4}), 0, g)); }},
    {"rope", 1,
     [](ggml_v1_context* ctx, int g) { return ggml_v1_rope(ctx, operand(ctx, f32(ctx, {4, 4}), 0, g), 0, 4, 0); }},
    {"conv_1d_1s", 2,
     [](ggml_v1_context* ctx, int g) {
         // The second extent of the kernel and of the signal is the channel count and must match,
         // here 2 and 2.
         return ggml_v1_conv_1d_1s(ctx, operand(ctx, f32(ctx, {3, 2, 4}), 0, g),
                                   operand(ctx, f32(ctx, {10, 2}), 1, g));
     }},
    {"conv_1d_2s", 2,
     [](ggml_v1_context* ctx, int g) {
         return ggml_v1_conv_1d_2s(ctx, operand(ctx, f32(ctx, {3, 2, 4}), 0, g),
                                   operand(ctx, f32(ctx, {10, 2}), 1, g));
     }},
    {"flash_attn", 3,
     [](ggml_v1_context* ctx, int g) {
         // q and k share the row length 8, while v has its extents the other way round from k, 6 x
         // 8 against 8 x 6. The masked flag is no tensor argument, so it does not count in
         // n_operands.
         return ggml_v1_flash_attn(ctx, operand(ctx, f32(ctx, {8, 4}), 0, g), operand(ctx, f32(ctx, {8, 6}), 1, g),
                                   operand(ctx, f32(ctx, {6, 8}), 2, g), true);
     }},
    {"flash_ff", 5,
     [](ggml_v1_context* ctx, int g) {
         // The extents chain through two products: 16 x 4 with b0 gives rows of 8, matching b1,
         // and c0 brings them back to rows of 16, matching c1.
         return ggml_v1_flash_ff(ctx, operand(ctx, f32(ctx, {16, 4}), 0, g), operand(ctx, f32(ctx, {16, 8}), 1, g),
                                 operand(ctx, f32(ctx, {8}), 2, g), operand(ctx, f32(ctx, {8, 16}), 3, g),
                                 operand(ctx, f32(ctx, {16}), 4, g));
     }},
};

// Operands without gradients are accepted; a gradient on any one of them
// stops the constructor.
TEST(V1OpsFrameDeathTest, RefusedOperationsStopOnlyOnAGradient) {
    for (const Refused& r : kRefused) {
        SCOPED_TRACE(r.what);
        {
            Context ctx(kPoolSize);
            // This run is the control. The expected text further down is just "false", which does
            // not say which check fired, so it must first be shown that the same operands pass
            // without a gradient.
            ggml_v1_tensor* t = r.build(ctx, -1);
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->grad, nullptr);
        }
        // One gradient at a time, so that a check which covers only some of the operands leaves at
        // least one run alive and fails the test.
        for (int k = 0; k < r.n_operands; ++k) {
            SCOPED_TRACE("gradient on operand " + std::to_string(k));
            // The statement runs in a child process, so the context is created inside it and the
            // death leaves the test's own process untouched.
            EXPECT_DEATH(
                {
                    Context ctx(kPoolSize);
                    r.build(ctx, k);
                },
                assert_regex("false"));
        }
    }
}

// Without the check a full arena made the constructor write through NULL.
TEST(V1OpsFrameDeathTest, ANodeThatCannotBeMadeEndsWithItsName) {
    // The final 16 bytes are the data of the four floats. The pool sizes below are multiples of
    // this figure, so a change in how much a tensor occupies in the arena would move the point at
    // which each case runs out.
    constexpr size_t kSmall = 32 + sizeof(ggml_v1_tensor) + 16; // one F32[4] tensor
    struct Case {
        const char* what;
        size_t mem_size;
        // A plain function pointer, so the lambdas in the table cannot capture anything and have
        // to create their tensors from the context they are given.
        void (*call)(ggml_v1_context* ctx);
        const char* message;
    };
    // Two units hold just the two operands of add. Three hold the parameter, its gradient and the
    // result of sqr, so the result's own gradient is what fails. The diag_mask_inf case has room
    // for a and a view without data, but not for the scalar. Where the message names an _impl
    // function, the shared form behind the public call is the one that reports.
    const Case cases[] = {
        {"no room for the result", 2 * kSmall,
         [](ggml_v1_context* ctx) { ggml_v1_add(ctx, f32(ctx, {4}), f32(ctx, {4})); },
         "ggml_v1_add_impl: cannot create the node: the context's memory pool or scratch memory is full"},
        {"room for the result, not for its gradient", 3 * kSmall,
         [](ggml_v1_context* ctx) { ggml_v1_sqr(ctx, param(ctx, f32(ctx, {4}))); },
         "ggml_v1_sqr_impl: cannot create the node"},
        {"room for the view, not for the n_past scalar", kSmall + 32 + sizeof(ggml_v1_tensor),
         [](ggml_v1_context* ctx) { ggml_v1_diag_mask_inf(ctx, f32(ctx, {4}), 2); },
         "ggml_v1_diag_mask_inf: cannot create the node"},
        {"a scratch buffer too small for the rope values", 1 << 14,
         [](ggml_v1_context* ctx) {
             // Made before the scratch buffer is set, so its 16 bytes come from the arena. Made
             // afterwards it would not fit into 8 bytes, and the test would stop before reaching
             // rope.
             ggml_v1_tensor* a = f32(ctx, {4});
             static char scratch[8];
             // The three I32 values of rope need 12 bytes and the buffer has 8, although the arena
             // itself still has plenty of room.
             ggml_v1_set_scratch(ctx, {0, sizeof(scratch), scratch});
             ggml_v1_rope(ctx, a, 0, 4, 0);
         },
         "ggml_v1_rope: cannot create the node"},
        {"an operand whose own creation failed", 1 << 14,
         [](ggml_v1_context* ctx) { ggml_v1_mul_mat(ctx, nullptr, f32(ctx, {4})); },
         "ggml_v1_mul_mat: an operand is NULL"},
        {"a graph of a tensor that was never made", 1 << 14,
         [](ggml_v1_context*) {
             // Left unreleased, because the next call is expected to end the process.
             ggml_v1_cgraph* graph = new ggml_v1_cgraph();
             ggml_v1_build_forward_expand(graph, nullptr);
         },
         "ggml_v1_build_forward_expand: an operand is NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Creating the context inside the statement gives each child a pool of exactly the size
        // under test. The message is escaped first so that it is matched as literal text.
        EXPECT_DEATH(
            {
                Context ctx(c.mem_size);
                c.call(ctx);
            },
            hostlm_test::regex_escape(c.message));
    }
}

} // namespace
