// The forward dispatch of tensor library v1: operations without work touch
// no data, and every type no kernel serves stops the process with "false"
// already in the first pass.
#include "kernel-fixture.h"

#include <sys/mman.h>

using namespace v1_test;

namespace {

// Running views, reshapes and permutes over an unreadable page proves their claim by survival: one
// load or store through any of these tensors would end the process with a fault, so the test needs
// no value checks.
TEST(V1Dispatch, ViewsTouchNoData) {
    Context ctx(kPoolSize);
    // data the process may not read or write: any access is a fault
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, not as a null pointer, so a null check would let a
    // failed mapping through.
    ASSERT_NE(page, MAP_FAILED);
    // 8 * 16 floats take 512 bytes, well inside the 4096 mapped.
    const int32_t ne[2] = {8, 16};
    ggml_v1_tensor* a = ggml_v1_new_tensor_impl(ctx, GGML_V1_TYPE_F32, 2, ne, page);
    // The view skips 32 floats, 128 bytes, and covers the other 96, ending exactly at element 128
    // of a. The reshape below keeps that count: 4 * 6 * 4 = 96.
    ggml_v1_tensor* v = ggml_v1_view_1d(ctx, a, 96, 32 * sizeof(float));
    ggml_v1_tensor* r = ggml_v1_reshape_3d(ctx, v, 4, 6, 4);
    ggml_v1_tensor* p = ggml_v1_permute(ctx, r, 2, 0, 1, 3);
    ggml_v1_tensor* t = ggml_v1_transpose(ctx, p);
    auto g = graph_of(t, 1);
    // View, reshape, permute and transpose are the nodes. The tensor a is a leaf and not among
    // them, which is why it gets a call of its own after the loop.
    ASSERT_EQ(g->n_nodes, 4);
    for (int i = 0; i < g->n_nodes; ++i) compute_node(g->nodes[i]);
    // NONE, the leaf's operation, has no work either
    compute_node(a);
    // Unmapped only after the last operation, since every tensor above still points into the page.
    munmap(page, 4096);
}

TEST(V1DispatchDeathTest, TypesNoKernelServes) {
    // An entry holds a title, a body that builds one node and runs a single pass on it, and the
    // text expected when the process stops. Most bodies ask for the INIT pass, so the stop has to
    // come before any computing.
    const DeathCase cases[] = {
        {"dup of an I32 tensor",
         [](ggml_v1_context* ctx) { run_pass(ggml_v1_dup(ctx, tensor(ctx, GGML_V1_TYPE_I32, {4})), GGML_V1_TASK_INIT); },
         "false"},
        {"cpy from an I16 tensor",
         [](ggml_v1_context* ctx) {
             // The destination is F32, so the I16 source alone is what no kernel takes.
             run_pass(ggml_v1_cpy(ctx, tensor(ctx, GGML_V1_TYPE_I16, {4}), f32(ctx, {4})), GGML_V1_TASK_INIT);
         },
         "false"},
        {"add of F16 operands",
         [](ggml_v1_context* ctx) {
             ggml_v1_tensor* a = tensor(ctx, GGML_V1_TYPE_F16, {4});
             run_pass(ggml_v1_add(ctx, a, tensor(ctx, GGML_V1_TYPE_F16, {4})), GGML_V1_TASK_INIT);
         },
         "false"},
        {"gelu of an F16 tensor",
         [](ggml_v1_context* ctx) { run_pass(ggml_v1_gelu(ctx, tensor(ctx, GGML_V1_TYPE_F16, {4})), GGML_V1_TASK_INIT); },
         "false"},
        {"soft-max of an F16 tensor",
         [](ggml_v1_context* ctx) {
             run_pass(ggml_v1_soft_max(ctx, tensor(ctx, GGML_V1_TYPE_F16, {4})), GGML_V1_TASK_INIT);
         },
         "false"},
        {"rope of an I32 tensor",
         [](ggml_v1_context* ctx) {
             // The shape and the arguments are ordinary: position 0, two of the four elements to
             // turn, mode 0. Only the element type is out of place.
             run_pass(ggml_v1_rope(ctx, tensor(ctx, GGML_V1_TYPE_I32, {4}), 0, 2, 0), GGML_V1_TASK_INIT);
         },
         "false"},
        {"rows gathered from an I8 table",
         [](ggml_v1_context* ctx) {
             // Index 0 lies inside the two-row table, so the stop cannot come from a bad index.
             ggml_v1_tensor* node = ggml_v1_get_rows(ctx, tensor(ctx, GGML_V1_TYPE_I8, {4, 2}), i32_of(ctx, {0}));
             run_pass(node, GGML_V1_TASK_INIT);
         },
         "false"},
        {"fused feed-forward with F32 weights",
         [](ggml_v1_context* ctx) {
             // The shapes fit together, 4 to 2 and back to 4, and the second weights are F16,
             // leaving the F32 first weights as the odd type.
             ggml_v1_tensor* node =
                 ggml_v1_flash_ff(ctx, tensor(ctx, GGML_V1_TYPE_F16, {4}), f32(ctx, {4, 2}), f32(ctx, {2}),
                                  tensor(ctx, GGML_V1_TYPE_F16, {2, 4}), f32(ctx, {4}));
             run_pass(node, GGML_V1_TASK_INIT);
         },
         "false"},
        {"fused attention with an I8 query",
         [](ggml_v1_context* ctx) {
             // With the flag given as true the flag check passes, and the I8 type is reached.
             ggml_v1_tensor* q = tensor(ctx, GGML_V1_TYPE_I8, {4, 2});
             ggml_v1_tensor* node = ggml_v1_flash_attn(ctx, q, f32(ctx, {4, 2}), f32(ctx, {2, 4}), true);
             run_pass(node, GGML_V1_TASK_INIT);
         },
         "false"},
        // the flag is read before any type is looked at
        {"fused attention whose flag holds 2",
         [](ggml_v1_context* ctx) {
             // The same I8 query as in the case above. Seeing the flag's message here instead of
             // "false" is what shows the order of the two checks.
             ggml_v1_tensor* q = tensor(ctx, GGML_V1_TYPE_I8, {4, 2});
             ggml_v1_tensor* node = ggml_v1_flash_attn(ctx, q, f32(ctx, {4, 2}), f32(ctx, {2, 4}), false);
             // The builder takes a bool, which can yield only 0 or 1, so the 2 is written into the
             // flag tensor afterwards.
             ggml_v1_set_i32_1d(node->opt[1], 0, 2);
             run_pass(node, GGML_V1_TASK_INIT);
         },
         "t == 0 || t == 1"},
        {"the operation COUNT",
         [](ggml_v1_context* ctx) {
             ggml_v1_tensor* node = ggml_v1_neg(ctx, f32(ctx, {4}));
             // No builder makes this operation, so a valid node is relabelled. The pass is
             // FINALIZE, showing that the stop is not tied to INIT.
             node->op = GGML_V1_OP_COUNT;
             run_pass(node, GGML_V1_TASK_FINALIZE);
         },
         "false"},
    };
    run_death_cases(cases);
}

} // namespace
