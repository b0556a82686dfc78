// What the files of the tensor library core share: the context record, the
// one-time set-up hooks and the operation-parameter accessors.
#pragma once

#include "ggml.h"

#include <stdio.h>
#include <string.h>

struct ggml_context {
    size_t mem_size;
    void*  mem_buffer;
    bool   mem_buffer_owned;
    bool   no_alloc;
    bool   no_alloc_save; // kept aside while ggml_new_i32/ggml_new_f32 place a value

    int n_objects; // tensors only

    struct ggml_object* objects_begin;
    struct ggml_object* objects_end;

    struct ggml_scratch scratch;
    struct ggml_scratch scratch_save;
};

// Appends an object to the pool; NULL (with the pool message) when full.
struct ggml_object* ggml_new_object(struct ggml_context* ctx, enum ggml_object_type type,
                                    size_t size);

// Tensor constructor behind every public one; a view when view_src is set.
struct ggml_tensor* ggml_new_tensor_impl(struct ggml_context* ctx, enum ggml_type type, int n_dims,
                                         const int64_t* ne, struct ggml_tensor* view_src,
                                         size_t view_offs);

// Pool allocation with the library's messages; NULL on failure.
void* ggml_aligned_malloc(size_t size);
void  ggml_aligned_free(void* ptr);

// Operation parameters: 16 int32 words, read and written only through these.
static inline void ggml_set_op_params(struct ggml_tensor* tensor, const void* params,
                                      size_t params_size) {
    GGML_ASSERT(tensor != NULL);
    GGML_ASSERT(params_size <= GGML_MAX_OP_PARAMS);
    memcpy(tensor->op_params, params, params_size);
}

static inline int32_t ggml_get_op_params_i32(const struct ggml_tensor* tensor, uint32_t i) {
    GGML_ASSERT(i < GGML_MAX_OP_PARAMS / sizeof(int32_t));
    return tensor->op_params[i];
}

static inline void ggml_set_op_params_i32(struct ggml_tensor* tensor, uint32_t i, int32_t value) {
    GGML_ASSERT(i < GGML_MAX_OP_PARAMS / sizeof(int32_t));
    tensor->op_params[i] = value;
}

static inline float ggml_get_op_params_f32(const struct ggml_tensor* tensor, uint32_t i) {
    GGML_ASSERT(i < GGML_MAX_OP_PARAMS / sizeof(float));
    float value;
    memcpy(&value, &tensor->op_params[i], sizeof(value));
    return value;
}

static inline void ggml_set_op_params_f32(struct ggml_tensor* tensor, uint32_t i, float value) {
    GGML_ASSERT(i < GGML_MAX_OP_PARAMS / sizeof(float));
    memcpy(&tensor->op_params[i], &value, sizeof(value));
}

// ---------------------------------------------------------------------------
// Shape predicates of the operation constructors, also checked by kernels.
// A remainder is only taken by a positive extent: an empty or negative extent
// of t0 makes the predicate false, so the caller's check fails instead of
// dividing by zero.

static inline bool ggml_is_multiple_of_extent(int64_t n, int64_t extent) {
    return extent > 0 && n % extent == 0;
}

// Every t1->ne[i] is a multiple of t0->ne[i]: t0 can be tiled over t1.
static inline bool ggml_can_repeat(const struct ggml_tensor* t0, const struct ggml_tensor* t1) {
    return ggml_is_multiple_of_extent(t1->ne[0], t0->ne[0]) &&
           ggml_is_multiple_of_extent(t1->ne[1], t0->ne[1]) &&
           ggml_is_multiple_of_extent(t1->ne[2], t0->ne[2]) &&
           ggml_is_multiple_of_extent(t1->ne[3], t0->ne[3]);
}

// t0's rows have t1's length and t0 can be tiled over t1.
static inline bool ggml_can_repeat_rows(const struct ggml_tensor* t0,
                                        const struct ggml_tensor* t1) {
    return t0->ne[0] == t1->ne[0] && ggml_can_repeat(t0, t1);
}

// Elements without gaps and planes right behind their (possibly padded) rows.
static inline bool ggml_is_padded_1d(const struct ggml_tensor* t) {
    return t->nb[0] == ggml_type_size(t->type) && t->nb[2] == t->nb[1] * t->ne[1] &&
           t->nb[3] == t->nb[2] * t->ne[2];
}

// Rows of equal length; t0 repeated over t1's planes and volumes.
static inline bool ggml_can_mul_mat(const struct ggml_tensor* t0, const struct ggml_tensor* t1) {
    return t0->ne[0] == t1->ne[0] && ggml_is_multiple_of_extent(t1->ne[2], t0->ne[2]) &&
           ggml_is_multiple_of_extent(t1->ne[3], t0->ne[3]);
}

static inline bool ggml_can_out_prod(const struct ggml_tensor* t0, const struct ggml_tensor* t1) {
    return t0->ne[1] == t1->ne[1] && ggml_is_multiple_of_extent(t1->ne[2], t0->ne[2]) &&
           ggml_is_multiple_of_extent(t1->ne[3], t0->ne[3]);
}

// op_params of MAP_CUSTOM1..3: words 0-1 fun, 2 n_tasks, 3 zero, 4-5 userdata.
struct ggml_map_custom1_op_params {
    ggml_custom1_op_t fun;
    int n_tasks;
    void* userdata;
};
struct ggml_map_custom2_op_params {
    ggml_custom2_op_t fun;
    int n_tasks;
    void* userdata;
};
struct ggml_map_custom3_op_params {
    ggml_custom3_op_t fun;
    int n_tasks;
    void* userdata;
};

// ---------------------------------------------------------------------------
// The constructor frame (ops-*.cpp): checks, gradient decision, result,
// parameters, operation, gradient tensor, operands.

#ifdef __cplusplus
// A tensor constructor returns NULL when its pool or scratch is full. A
// constructor handed such a tensor stops here instead of dereferencing it.
template <typename... Tensors>
inline void ggml_require_tensors(Tensors... tensors) {
    const struct ggml_tensor* const list[] = {tensors...};
    for (const struct ggml_tensor* tensor : list) {
        GGML_ASSERT(tensor != NULL);
    }
}

// A result or gradient record that could not be made is never written through.
static inline struct ggml_tensor* ggml_made(struct ggml_tensor* tensor) {
    GGML_ASSERT(tensor != NULL);
    return tensor;
}

// Gradient policies "any" and "a only": true when one of the operands that
// count tracks a gradient.
template <typename... Tensors>
inline bool ggml_any_grad(Tensors... tensors) {
    const struct ggml_tensor* const list[] = {tensors...};
    for (const struct ggml_tensor* tensor : list) {
        if (tensor->grad != NULL) return true;
    }
    return false;
}

// Gradient policy "refused": the operation has no backward rule.
template <typename... Tensors>
inline void ggml_refuse_grad(Tensors... tensors) {
    if (ggml_any_grad(tensors...)) {
        GGML_ASSERT(false);
    }
}

// The result of an in-place form is a view of all of a; otherwise a fresh
// tensor of a's type and shape.
static inline struct ggml_tensor* ggml_dup_or_view(struct ggml_context* ctx, struct ggml_tensor* a,
                                                   bool inplace) {
    return ggml_made(inplace ? ggml_view_tensor(ctx, a) : ggml_dup_tensor(ctx, a));
}

// The last steps of every constructor: the operation code, for a gradient
// node a gradient of the result's shape (made right behind the result), and
// the operands in slot order. Parameters are written before.
template <typename... Srcs>
inline struct ggml_tensor* ggml_finish_node(struct ggml_context* ctx, struct ggml_tensor* result,
                                            enum ggml_op op, bool is_node, Srcs... srcs) {
    static_assert(sizeof...(Srcs) >= 1 && sizeof...(Srcs) <= GGML_MAX_SRC, "1 to 6 operands");
    struct ggml_tensor* const list[] = {srcs...};
    result->op   = op;
    result->grad = is_node ? ggml_made(ggml_dup_tensor(ctx, result)) : NULL;
    for (size_t i = 0; i < sizeof...(Srcs); ++i) {
        result->src[i] = list[i];
    }
    return result;
}
#endif

// ---------------------------------------------------------------------------
// Graphviz files of every generation's graphs: write fills an open file and
// answers false after reporting its own failure. A file that cannot be opened
// or written is reported on standard error with caller's name and skipped;
// one that was written gets the viewing hint on standard output.
void ggml_write_dot_file(const char* caller, const char* filename,
                         bool (*write)(FILE* fp, const void* user), const void* user);

// ---------------------------------------------------------------------------
// The visited set of graphs, also the backward builder's set of untouched
// gradients: open addressing over GGML_GRAPH_HASHTABLE_SIZE slots.

// Slot holding t, or the empty slot where it belongs;
// GGML_GRAPH_HASHTABLE_SIZE when the set is full and t is not in it.
size_t ggml_hash_find(struct ggml_tensor* const* hash_table, const struct ggml_tensor* t);
bool   ggml_hash_contains(struct ggml_tensor* const* hash_table, const struct ggml_tensor* t);
// True when t was already in the set; otherwise inserts it and returns false.
bool   ggml_hash_insert(struct ggml_tensor** hash_table, struct ggml_tensor* t);
