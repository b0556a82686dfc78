// Constructors of the nodes that call the caller's functions, of the
// cross-entropy loss and its gradient, and the marking of parameters.
// Function pointers and userdata are stored in op_params, low word first.
#include "ggml-impl.h"

// ---------------------------------------------------------------------------
// Row-wise and whole-tensor functions (words 0 and 1: the function)

// The out-of-place forms track gradients; the in-place ones never do.
template <typename Fun, typename... Operands>
static struct ggml_tensor* ggml_map_impl(struct ggml_context* ctx, enum ggml_op op, Fun fun,
                                         bool inplace, struct ggml_tensor* a,
                                         Operands... others) {
    // With one operand the pack is empty and a alone decides; otherwise a single tracking operand
    // is enough.
    const bool is_node = !inplace && ggml_any_grad(a, others...);
    struct ggml_tensor* result = ggml_dup_or_view(ctx, a, inplace);
    // This copies the pointer itself, not what it points to. The function is not called here, so
    // it must still be loadable and valid when the graph runs.
    ggml_set_op_params(result, &fun, sizeof(fun));
    // The pack follows a in the source slots, so the caller's function sees its operands in the
    // order they were given.
    return ggml_finish_node(ctx, result, op, is_node, a, others...);
}

// The result takes its shape from a.
struct ggml_tensor* ggml_map_unary_f32(struct ggml_context* ctx, struct ggml_tensor* a,
                                       ggml_unary_op_f32_t fun) {
    ggml_require_tensors(a);
    return ggml_map_impl(ctx, GGML_OP_MAP_UNARY, fun, false, a);
}

// The result shares the data of a, so running the node changes what other users of a read
// afterwards. It also cuts the gradient path, even if a tracks gradients.
struct ggml_tensor* ggml_map_unary_inplace_f32(struct ggml_context* ctx, struct ggml_tensor* a,
                                               ggml_unary_op_f32_t fun) {
    ggml_require_tensors(a);
    return ggml_map_impl(ctx, GGML_OP_MAP_UNARY, fun, true, a);
}

struct ggml_tensor* ggml_map_binary_f32(struct ggml_context* ctx, struct ggml_tensor* a,
                                        struct ggml_tensor* b, ggml_binary_op_f32_t fun) {
    ggml_require_tensors(a, b);
    // A row function walks both operands in step, so neither may be repeated to fit the other.
    GGML_ASSERT(ggml_are_same_shape(a, b));
    return ggml_map_impl(ctx, GGML_OP_MAP_BINARY, fun, false, a, b);
}

struct ggml_tensor* ggml_map_binary_inplace_f32(struct ggml_context* ctx, struct ggml_tensor* a,
                                                struct ggml_tensor* b, ggml_binary_op_f32_t fun) {
    ggml_require_tensors(a, b);
    GGML_ASSERT(ggml_are_same_shape(a, b));
    return ggml_map_impl(ctx, GGML_OP_MAP_BINARY, fun, true, a, b);
}

// The function receives whole tensors instead of rows, hence an operation code of its own and no
// shape rule beyond the result's shape.
struct ggml_tensor* ggml_map_custom1_f32(struct ggml_context* ctx, struct ggml_tensor* a,
                                         ggml_custom1_op_f32_t fun) {
    ggml_require_tensors(a);
    return ggml_map_impl(ctx, GGML_OP_MAP_CUSTOM1_F32, fun, false, a);
}

struct ggml_tensor* ggml_map_custom1_inplace_f32(struct ggml_context* ctx, struct ggml_tensor* a,
                                                 ggml_custom1_op_f32_t fun) {
    ggml_require_tensors(a);
    return ggml_map_impl(ctx, GGML_OP_MAP_CUSTOM1_F32, fun, true, a);
}

// Unlike ggml_map_binary_f32 this does not compare the shapes of a and b; handling a difference is
// up to the caller's function.
struct ggml_tensor* ggml_map_custom2_f32(struct ggml_context* ctx, struct ggml_tensor* a,
                                         struct ggml_tensor* b, ggml_custom2_op_f32_t fun) {
    ggml_require_tensors(a, b);
    return ggml_map_impl(ctx, GGML_OP_MAP_CUSTOM2_F32, fun, false, a, b);
}

struct ggml_tensor* ggml_map_custom2_inplace_f32(struct ggml_context* ctx, struct ggml_tensor* a,
                                                 struct ggml_tensor* b,
                                                 ggml_custom2_op_f32_t fun) {
    ggml_require_tensors(a, b);
    return ggml_map_impl(ctx, GGML_OP_MAP_CUSTOM2_F32, fun, true, a, b);
}

// As with two operands, b and c may have shapes of their own, while the result is shaped like a.
struct ggml_tensor* ggml_map_custom3_f32(struct ggml_context* ctx, struct ggml_tensor* a,
                                         struct ggml_tensor* b, struct ggml_tensor* c,
                                         ggml_custom3_op_f32_t fun) {
    ggml_require_tensors(a, b, c);
    return ggml_map_impl(ctx, GGML_OP_MAP_CUSTOM3_F32, fun, false, a, b, c);
}

struct ggml_tensor* ggml_map_custom3_inplace_f32(struct ggml_context* ctx, struct ggml_tensor* a,
                                                 struct ggml_tensor* b, struct ggml_tensor* c,
                                                 ggml_custom3_op_f32_t fun) {
    ggml_require_tensors(a, b, c);
    return ggml_map_impl(ctx, GGML_OP_MAP_CUSTOM3_F32, fun, true, a, b, c);
}

// ---------------------------------------------------------------------------
// Threaded functions: words 0-1 the function, 2 n_tasks, 3 zero, 4-5 userdata

template <typename Fun, typename... Operands>
static struct ggml_tensor* ggml_map_custom_impl(struct ggml_context* ctx, enum ggml_op op,
                                                Fun fun, int n_tasks, void* userdata,
                                                bool inplace, struct ggml_tensor* a,
                                                Operands... others) {
    // The named constant has a test of its own, so it need not be a positive number; any other
    // count must be at least 1, and 0 fails.
    GGML_ASSERT(n_tasks == GGML_N_TASKS_MAX || n_tasks > 0);
    const bool is_node = !inplace && ggml_any_grad(a, others...);
    struct ggml_tensor* result = ggml_dup_or_view(ctx, a, inplace);

    // Clearing the array gives word 3 its zero. That padding puts userdata at byte 16, a multiple
    // of the pointer size.
    int32_t words[6] = {0};
    // The word layout holds just for 8-byte pointers; on a target with another pointer size the
    // build stops here instead of letting the two pointers land in the wrong words.
    static_assert(sizeof(fun) == 2 * sizeof(int32_t) && sizeof(userdata) == 2 * sizeof(int32_t),
                  "pointers take two words");
    // Copying bytes avoids casting a function pointer to an integer or writing through a
    // misaligned pointer; readers must copy it back the same way.
    memcpy(&words[0], &fun, sizeof(fun));
    words[2] = n_tasks;
    // Just the address is kept. What it points to stays the caller's and must live until the last
    // run of the graph.
    memcpy(&words[4], &userdata, sizeof(userdata));
    // All six words, 24 bytes, are written in one go, so op_params must have room for them.
    ggml_set_op_params(result, words, sizeof(words));

    return ggml_finish_node(ctx, result, op, is_node, a, others...);
}

// The threaded counterpart of ggml_map_custom1_f32: it adds a task count and a userdata pointer,
// and is told apart by its operation code.
struct ggml_tensor* ggml_map_custom1(struct ggml_context* ctx, struct ggml_tensor* a,
                                     ggml_custom1_op_t fun, int n_tasks, void* userdata) {
    ggml_require_tensors(a);
    return ggml_map_custom_impl(ctx, GGML_OP_MAP_CUSTOM1, fun, n_tasks, userdata, false, a);
}

// With several tasks, the function writes into the data of a while other tasks may still read it,
// so it has to keep their ranges apart itself.
struct ggml_tensor* ggml_map_custom1_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                             ggml_custom1_op_t fun, int n_tasks,
                                             void* userdata) {
    ggml_require_tensors(a);
    return ggml_map_custom_impl(ctx, GGML_OP_MAP_CUSTOM1, fun, n_tasks, userdata, true, a);
}

// No shape check here either: the function must split and index b by b's own dimensions.
struct ggml_tensor* ggml_map_custom2(struct ggml_context* ctx, struct ggml_tensor* a,
                                     struct ggml_tensor* b, ggml_custom2_op_t fun, int n_tasks,
                                     void* userdata) {
    ggml_require_tensors(a, b);
    return ggml_map_custom_impl(ctx, GGML_OP_MAP_CUSTOM2, fun, n_tasks, userdata, false, a, b);
}

struct ggml_tensor* ggml_map_custom2_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                             struct ggml_tensor* b, ggml_custom2_op_t fun,
                                             int n_tasks, void* userdata) {
    ggml_require_tensors(a, b);
    return ggml_map_custom_impl(ctx, GGML_OP_MAP_CUSTOM2, fun, n_tasks, userdata, true, a, b);
}

struct ggml_tensor* ggml_map_custom3(struct ggml_context* ctx, struct ggml_tensor* a,
                                     struct ggml_tensor* b, struct ggml_tensor* c,
                                     ggml_custom3_op_t fun, int n_tasks, void* userdata) {
    ggml_require_tensors(a, b, c);
    return ggml_map_custom_impl(ctx, GGML_OP_MAP_CUSTOM3, fun, n_tasks, userdata, false, a, b,
                                c);
}

// Only a is written through the shared result; b and c remain plain inputs.
struct ggml_tensor* ggml_map_custom3_inplace(struct ggml_context* ctx, struct ggml_tensor* a,
                                             struct ggml_tensor* b, struct ggml_tensor* c,
                                             ggml_custom3_op_t fun, int n_tasks,
                                             void* userdata) {
    ggml_require_tensors(a, b, c);
    return ggml_map_custom_impl(ctx, GGML_OP_MAP_CUSTOM3, fun, n_tasks, userdata, true, a, b,
                                c);
}

// ---------------------------------------------------------------------------
// Loss

struct ggml_tensor* ggml_cross_entropy_loss(struct ggml_context* ctx, struct ggml_tensor* a,
                                            struct ggml_tensor* b) {
    ggml_require_tensors(a, b);
    GGML_ASSERT(ggml_are_same_shape(a, b));
    const bool is_node = ggml_any_grad(a, b);
    // The loss is one element in the type of a, whatever the shape of the operands, so a backward
    // pass can start from it.
    struct ggml_tensor* result = ggml_made(ggml_new_tensor_1d(ctx, a->type, 1));
    return ggml_finish_node(ctx, result, GGML_OP_CROSS_ENTROPY_LOSS, is_node, a, b);
}

// Used inside backward graphs only: never a gradient node.
struct ggml_tensor* ggml_cross_entropy_loss_back(struct ggml_context* ctx, struct ggml_tensor* a,
                                                 struct ggml_tensor* b, struct ggml_tensor* c) {
    ggml_require_tensors(a, b, c);
    GGML_ASSERT(ggml_are_same_shape(a, b));
    // c has one element, matching the single element that ggml_cross_entropy_loss returns; the
    // result has the shape of a, as a gradient for a must.
    GGML_ASSERT(ggml_is_scalar(c));
    struct ggml_tensor* result = ggml_made(ggml_dup_tensor(ctx, a));
    return ggml_finish_node(ctx, result, GGML_OP_CROSS_ENTROPY_LOSS_BACK, false, a, b, c);
}

// ---------------------------------------------------------------------------
// Parameters

void ggml_set_param(struct ggml_context* ctx, struct ggml_tensor* tensor) {
    ggml_require_tensors(tensor);
    tensor->is_param = true;
    // A tensor that already has a gradient is refused, so calling this twice on one tensor fails,
    // as does calling it on a result that tracks gradients.
    GGML_ASSERT(tensor->grad == NULL);
    // This gradient is what marks the tensor as tracking: operations built on it afterwards become
    // gradient nodes, while those built earlier do not. Call this before building the computation.
    tensor->grad = ggml_made(ggml_dup_tensor(ctx, tensor));
    // The name is copied now, so renaming the tensor later leaves the gradient under the old name.
    ggml_format_name(tensor->grad, "%s (grad)", tensor->name);
}
