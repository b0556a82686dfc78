// What the files of tensor library v1 share: the assertion, the type and
// half-precision tables, the arena records, the shape predicates and the
// frame every operation constructor follows.
#pragma once

#include "ggml_v1.h"

#include <stdint.h>
#include <string.h>

// ---------------------------------------------------------------------------
// Assertions

// Prints "GGML_V1_ASSERT: unit:line: condition" on standard error and
// aborts; the unit is the library's name.
[[noreturn]] void ggml_v1_abort_assert(const char* file, int line, const char* cond);

#define GGML_V1_SOURCE "otherarch/ggml_v1"

#define GGML_V1_ASSERT(x)                                              \
    do {                                                               \
        if (!(x)) ggml_v1_abort_assert(GGML_V1_SOURCE, __LINE__, #x);  \
    } while (0)

// ---------------------------------------------------------------------------
// Types and half precision

// Bytes per block and elements per block, indexed by ggml_v1_type.
extern const size_t GGML_V1_TYPE_SIZE[GGML_V1_TYPE_COUNT];
extern const int    GGML_V1_BLCK_SIZE[GGML_V1_TYPE_COUNT];

// Indexed by the 16 bits of a half; filled by the first ggml_v1_init.
extern float          ggml_v1_table_f32_f16[1 << 16];
extern ggml_v1_fp16_t ggml_v1_table_gelu_f16[1 << 16];
extern ggml_v1_fp16_t ggml_v1_table_exp_f16[1 << 16];

void ggml_v1_fp16_init_tables(void);

static inline float ggml_v1_lookup_fp16_to_fp32(ggml_v1_fp16_t h) {
    return ggml_v1_table_f32_f16[h];
}

// ---------------------------------------------------------------------------
// Arena

// The header in front of every tensor: the payload is at offs bytes from
// the arena's start and spans size bytes.
struct ggml_v1_object {
    size_t offs;
    size_t size;
    struct ggml_v1_object* next;
    char padding[8];
};

struct ggml_v1_context {
    size_t mem_size;
    void*  mem_buffer;
    bool   mem_buffer_owned;

    int n_objects;

    struct ggml_v1_object* objects_begin;
    struct ggml_v1_object* objects_end;

    struct ggml_v1_scratch scratch;
    struct ggml_v1_scratch scratch_save; // parked while new_i32/new_f32 place a scalar
};

// ---------------------------------------------------------------------------
// Operation names (ops-names.cpp)

// "NONE", "DUP", ... for the listing; "none", "x", "x+y", ... for the drawing.
const char* ggml_v1_op_name(enum ggml_v1_op op);
const char* ggml_v1_op_symbol(enum ggml_v1_op op);

// ---------------------------------------------------------------------------
// Shape predicates of the constructors, also checked by the kernels

static inline bool ggml_v1_is_scalar(const struct ggml_v1_tensor* t) {
    return t->ne[0] == 1 && t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1;
}

static inline bool ggml_v1_is_vector(const struct ggml_v1_tensor* t) {
    return t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1;
}

static inline bool ggml_v1_is_matrix(const struct ggml_v1_tensor* t) {
    return t->ne[2] == 1 && t->ne[3] == 1;
}

// Rows of equal length, and equal planes and volumes.
static inline bool ggml_v1_can_mul_mat(const struct ggml_v1_tensor* t0,
                                       const struct ggml_v1_tensor* t1) {
    return t0->ne[0] == t1->ne[0] && t0->ne[2] == t1->ne[2] && t0->ne[3] == t1->ne[3];
}

static inline bool ggml_v1_is_contiguous(const struct ggml_v1_tensor* t) {
    return t->nb[0] == GGML_V1_TYPE_SIZE[t->type] &&
           t->nb[1] == t->nb[0] * t->ne[0] / GGML_V1_BLCK_SIZE[t->type] &&
           t->nb[2] == t->nb[1] * t->ne[1] && t->nb[3] == t->nb[2] * t->ne[2];
}

// Elements without gaps; rows may be spaced apart, planes may not.
static inline bool ggml_v1_is_padded_1d(const struct ggml_v1_tensor* t) {
    return t->nb[0] == GGML_V1_TYPE_SIZE[t->type] && t->nb[2] == t->nb[1] * t->ne[1] &&
           t->nb[3] == t->nb[2] * t->ne[2];
}

static inline bool ggml_v1_are_same_shape(const struct ggml_v1_tensor* t0,
                                          const struct ggml_v1_tensor* t1) {
    return t0->ne[0] == t1->ne[0] && t0->ne[1] == t1->ne[1] && t0->ne[2] == t1->ne[2] &&
           t0->ne[3] == t1->ne[3];
}

// Every extent of t1 is a multiple of t0's. An empty or negative extent of t0
// makes it false rather than a division by zero.
static inline bool ggml_v1_can_repeat(const struct ggml_v1_tensor* t0,
                                      const struct ggml_v1_tensor* t1) {
    for (int i = 0; i < GGML_V1_MAX_DIMS; ++i) {
        if (t0->ne[i] <= 0 || t1->ne[i] % t0->ne[i] != 0) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The constructor frame (ops-*.cpp): checks, gradient decision, result,
// operation, gradient tensor, operands.

// A tensor the arena or the scratch buffer could not hold ends the process
// with a message naming the operation, instead of being written through.
// Operands are checked the same way: a caller's own tensor creation may
// have returned NULL.
struct ggml_v1_tensor* ggml_v1_made(struct ggml_v1_tensor* tensor, const char* op);
void ggml_v1_require_operand(const struct ggml_v1_tensor* tensor, const char* op);

#ifdef __cplusplus
template <typename... Tensors>
inline void ggml_v1_require(const char* op, Tensors... tensors) {
    const struct ggml_v1_tensor* const list[] = {tensors...};
    for (const struct ggml_v1_tensor* tensor : list) ggml_v1_require_operand(tensor, op);
}

// True when one of the operands tracks a gradient.
template <typename... Tensors>
inline bool ggml_v1_any_grad(Tensors... tensors) {
    const struct ggml_v1_tensor* const list[] = {tensors...};
    for (const struct ggml_v1_tensor* tensor : list) {
        if (tensor->grad != NULL) return true;
    }
    return false;
}

// The gradient rule "refused": the operation has no backward pass.
template <typename... Tensors>
inline void ggml_v1_refuse_grad(Tensors... tensors) {
    if (ggml_v1_any_grad(tensors...)) {
        GGML_V1_ASSERT(false);
    }
}

// Own result (a new tensor of a's type and shape) or, in place, a view
// result over a's data.
static inline struct ggml_v1_tensor* ggml_v1_dup_or_view(struct ggml_v1_context* ctx,
                                                         struct ggml_v1_tensor* a, bool inplace,
                                                         const char* op) {
    return ggml_v1_made(inplace ? ggml_v1_view_tensor(ctx, a) : ggml_v1_dup_tensor(ctx, a), op);
}

// The last steps of every constructor: the operation, for a marked node a
// gradient of the result's shape, and the operands (src0, src1, opt...).
template <typename... Srcs>
inline struct ggml_v1_tensor* ggml_v1_finish_node(struct ggml_v1_context* ctx,
                                                  struct ggml_v1_tensor* result,
                                                  enum ggml_v1_op op, bool is_node,
                                                  const char* name, Srcs... srcs) {
    static_assert(sizeof...(Srcs) >= 1 && sizeof...(Srcs) <= 2 + GGML_V1_MAX_OPT,
                  "src0, src1 and up to four opt slots");
    struct ggml_v1_tensor* const slots[2 + GGML_V1_MAX_OPT] = {srcs...}; // the rest NULL
    result->op   = op;
    result->grad = is_node ? ggml_v1_made(ggml_v1_dup_tensor(ctx, result), name) : NULL;
    result->src0 = slots[0];
    result->src1 = slots[1];
    for (int i = 0; i < GGML_V1_MAX_OPT; ++i) result->opt[i] = slots[2 + i];
    return result;
}
#endif
