// The forward dispatcher of tensor library v2: the branches that compute
// nothing, values past the last operation, and the checks it makes itself
// before any kernel runs, in the INIT pass already.
#include "cpu-fixture.h"

using namespace v2_test;

namespace {

// Feeds single nodes straight to the dispatcher with run_pass, one pass and one thread index at a
// time, with no graph around them. The first test takes byte snapshots of a node and its source
// and expects them unchanged after the three passes. The second builds a node, in most cases
// spoils one field or operand by hand, and runs INIT alone, so a stop there comes before any
// COMPUTE pass. The list below holds the passes in the order a node goes through them.
const ggml_v2_task_type kPasses[] = {GGML_V2_TASK_INIT, GGML_V2_TASK_COMPUTE,
                                     GGML_V2_TASK_FINALIZE};

// Nodes of the view operations and NONE leave every byte alone in every
// pass; so does a node whose operation value is past the last one.
TEST(V2Dispatch, NodesThatComputeNothing) {
    Context ctx(1 << 20);
    ggml_v2_tensor* a = values_f32(ctx, {4, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    ggml_v2_tensor* past_the_end = ggml_v2_dup_tensor(ctx, a);
    // No enumerator has this value, hence the cast. GGML_V2_OP_COUNT behaves differently: the
    // second test expects it to stop.
    past_the_end->op  = (ggml_v2_op)51;
    past_the_end->src0 = a;
    // The first and last nodes own their data, while the four between them look into a's buffer;
    // the view of 5 values at byte 4 covers 2 to 6.
    ggml_v2_tensor* nodes[] = {
        ggml_v2_dup_tensor(ctx, a),      ggml_v2_reshape_2d(ctx, a, 6, 2),
        ggml_v2_view_1d(ctx, a, 5, 4),   ggml_v2_permute(ctx, a, 1, 0, 2, 3),
        ggml_v2_transpose(ctx, a),       past_the_end,
    };
    // Gives the node's own buffer a known pattern, so that a copy from a or a clearing to zero
    // would show.
    memset(past_the_end->data, 0x5A, ggml_v2_nbytes(past_the_end));
    for (ggml_v2_tensor* node : nodes) {
        const std::vector<uint8_t> before_a = bytes(a), before_node = bytes(node);
        for (ggml_v2_task_type pass : kPasses) {
            // Both shares of a two-thread split run, one after the other, so work done only by
            // thread 1 would be noticed too.
            for (int ith = 0; ith < 2; ++ith) run_pass(node, pass, ith, 2);
        }
        EXPECT_EQ(bytes(a), before_a) << "operation " << (int)node->op;
        EXPECT_EQ(bytes(node), before_node) << "operation " << (int)node->op;
    }
}

TEST(V2Dispatch, ChecksBeforeTheKernel) {
    const DeathCase cases[] = {
        {"a product of I32 weights",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* m = ggml_v2_mul_mat(c, f32(c, {4, 2}), f32(c, {4, 3}));
             // Swapped after building and with the same shape, so only the type is wrong when the
             // node is dispatched.
             m->src0 = tensor(c, GGML_V2_TYPE_I32, {4, 2});
             run_pass(m, GGML_V2_TASK_INIT);
         },
         "false"},
        // the flag is looked at before q's type
        {"attention with the masked flag 2, F16 q",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* q = tensor(c, GGML_V2_TYPE_F16, {8, 2});
             ggml_v2_tensor* k = tensor(c, GGML_V2_TYPE_F16, {8, 4});
             ggml_v2_tensor* v = tensor(c, GGML_V2_TYPE_F16, {4, 8});
             ggml_v2_tensor* fa = ggml_v2_flash_attn(c, q, k, v, true);
             // The builder takes the flag as a bool, so a 2 has to be written over the stored
             // value.
             ggml_v2_set_i32_1d(fa->opt[1], 0, 2);
             run_pass(fa, GGML_V2_TASK_INIT);
         },
         "t == 0 || t == 1"},
        {"attention with an I32 q",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* q = f32(c, {8, 2});
             ggml_v2_tensor* fa = ggml_v2_flash_attn(c, q, f32(c, {8, 4}), f32(c, {4, 8}), false);
             fa->src0 = tensor(c, GGML_V2_TYPE_I32, {8, 2});
             run_pass(fa, GGML_V2_TASK_INIT);
         },
         "false"},
        // b0, not a, decides
        {"a fused feed-forward block with an F32 b0 and an F16 a",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* a  = tensor(c, GGML_V2_TYPE_F16, {8, 2});
             ggml_v2_tensor* b0 = f32(c, {8, 16});
             // Nothing is swapped here: the builder accepts the mixed types, and the stop comes
             // from the dispatcher.
             ggml_v2_tensor* ff = ggml_v2_flash_ff(c, a, b0, f32(c, {16}),
                                                   tensor(c, GGML_V2_TYPE_F16, {16, 8}), f32(c, {8}));
             run_pass(ff, GGML_V2_TASK_INIT);
         },
         "false"},
        {"a causal mask on F16 scores",
         [](ggml_v2_context* c) {
             run_pass(ggml_v2_diag_mask_zero(c, tensor(c, GGML_V2_TYPE_F16, {4, 4}), 0),
                      GGML_V2_TASK_INIT);
         },
         "false"},
        {"accumulation into F16",
         [](ggml_v2_context* c) {
             // The window of 2 floats at offset 0 fits into the 4, which leaves the type swapped
             // in below as the only reason to stop.
             ggml_v2_tensor* acc = ggml_v2_acc(c, f32(c, {4}), f32(c, {2}), 16, 16, 16, 0);
             acc->src0 = tensor(c, GGML_V2_TYPE_F16, {4});
             run_pass(acc, GGML_V2_TASK_INIT);
         },
         "false"},
        {"the operation count itself",
         [](ggml_v2_context* c) {
             ggml_v2_tensor* t = f32(c, {4});
             t->op = GGML_V2_OP_COUNT;
             run_pass(t, GGML_V2_TASK_INIT);
         },
         "false"},
    };
    expect_deaths(cases);
}

} // namespace
