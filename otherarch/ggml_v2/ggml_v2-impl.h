// What the files of tensor library v2 share: the context record, the half
// tables, the shape predicates, the operation tables and the frame of the
// operation constructors.
#pragma once

#include "ggml_v2.h"

// The conversions between half and single precision are the current
// library's; this generation keeps only tables of its own.
#include "ggml/cpu/cpu-impl.h"

#include <string.h>

struct ggml_v2_context {
    size_t mem_size;
    void*  mem_buffer;
    bool   mem_buffer_owned;
    bool   no_alloc;

    int n_objects;

    struct ggml_v2_object* objects_begin;
    struct ggml_v2_object* objects_end;

    struct ggml_v2_scratch scratch;
    struct ggml_v2_scratch scratch_save;
};

#define GGML_V2_TENSOR_SIZE sizeof(struct ggml_v2_tensor)

// A 1-D tensor whose data lies in the arena whatever the scratch and
// no_alloc say: small values that must outlive scratch reuse.
struct ggml_v2_tensor* ggml_v2_new_arena_tensor_1d(struct ggml_v2_context* ctx,
                                                   enum ggml_v2_type type, int64_t ne0);

// ---------------------------------------------------------------------------
// Half precision

// Indexed by the 16 bits of a half value; filled by the first ggml_v2_init.
extern float          ggml_v2_table_f32_f16[1 << 16];
extern ggml_v2_fp16_t ggml_v2_table_gelu_f16[1 << 16];
extern ggml_v2_fp16_t ggml_v2_table_silu_f16[1 << 16];
extern ggml_v2_fp16_t ggml_v2_table_exp_f16[1 << 16];

void ggml_v2_fp16_init_tables(void);

#define GGML_V2_FP16_TO_FP32(x) (ggml_v2_table_f32_f16[(ggml_v2_fp16_t)(x)])
#define GGML_V2_FP32_TO_FP16(x) GGML_FP32_TO_FP16(x)

// A float or half value as a float, for kernels written once for both.
inline float ggml_v2_widen(float v) { return v; }
inline float ggml_v2_widen(ggml_v2_fp16_t v) { return GGML_V2_FP16_TO_FP32(v); }

// ---------------------------------------------------------------------------
// Shape predicates of the constructors (and the kernels)

bool ggml_v2_is_contiguous(const struct ggml_v2_tensor* t);
bool ggml_v2_is_padded_1d(const struct ggml_v2_tensor* t);
bool ggml_v2_is_transposed(const struct ggml_v2_tensor* t);
bool ggml_v2_are_same_shape(const struct ggml_v2_tensor* t0, const struct ggml_v2_tensor* t1);
bool ggml_v2_is_scalar(const struct ggml_v2_tensor* t);
bool ggml_v2_is_vector(const struct ggml_v2_tensor* t);
bool ggml_v2_is_matrix(const struct ggml_v2_tensor* t);
// Each extent of t1 is a multiple of the same extent of t0.
bool ggml_v2_can_repeat(const struct ggml_v2_tensor* t0, const struct ggml_v2_tensor* t1);
// Rows of equal length, equal planes and volumes.
bool ggml_v2_can_mul_mat(const struct ggml_v2_tensor* t0, const struct ggml_v2_tensor* t1);

// The bytes from a tensor's data to one past its last element, by its
// extents and strides; 0 when an extent is 0. A view must not reach past
// its source.
size_t ggml_v2_span(enum ggml_v2_type type, const int64_t* ne, const size_t* nb);

// ---------------------------------------------------------------------------
// Operations

// Printed names ("ADD") for the graph listing, symbols ("x+y") for the dot
// drawing, indexed by ggml_v2_op.
extern const char* const ggml_v2_op_names[GGML_V2_OP_COUNT];
extern const char* const ggml_v2_op_symbols[GGML_V2_OP_COUNT];

// ---------------------------------------------------------------------------
// The constructor frame (ops-*.cpp): checks, gradient decision, result,
// parameter tensor, operation, gradient tensor, operands.

// What a constructor could not make; stops the process with a message
// naming the operation.
enum class ggml_v2_part { operand, result, parameters, gradient };
[[noreturn]] void ggml_v2_missing(enum ggml_v2_op op, ggml_v2_part part);

// A tensor a constructor needs, never written through when NULL.
inline struct ggml_v2_tensor* ggml_v2_made(struct ggml_v2_tensor* t, enum ggml_v2_op op,
                                           ggml_v2_part part) {
    if (t == NULL) ggml_v2_missing(op, part);
    return t;
}

// Operands the caller made themselves: a NULL one stops here.
template <typename... Tensors>
inline void ggml_v2_require(enum ggml_v2_op op, Tensors... tensors) {
    const struct ggml_v2_tensor* const list[] = {tensors...};
    for (const struct ggml_v2_tensor* t : list) {
        if (t == NULL) ggml_v2_missing(op, ggml_v2_part::operand);
    }
}

template <typename... Tensors>
inline bool ggml_v2_any_grad(Tensors... tensors) {
    const struct ggml_v2_tensor* const list[] = {tensors...};
    for (const struct ggml_v2_tensor* t : list) {
        if (t->grad != NULL) return true;
    }
    return false;
}

// Operations without a backward rule refuse operands with a gradient.
template <typename... Tensors>
inline void ggml_v2_refuse_grad(Tensors... tensors) {
    if (ggml_v2_any_grad(tensors...)) {
        GGML_V2_ASSERT(false);
    }
}

// A new tensor (type, n_dims extents) or, in place, a view of a.
struct ggml_v2_tensor* ggml_v2_new_result(struct ggml_v2_context* ctx, enum ggml_v2_op op,
                                          enum ggml_v2_type type, int n_dims, const int64_t* ne);
struct ggml_v2_tensor* ggml_v2_dup_or_view(struct ggml_v2_context* ctx, enum ggml_v2_op op,
                                           struct ggml_v2_tensor* a, bool inplace);

// An I32 parameter tensor holding n values (a function pointer takes two),
// always in the arena and always with data, so that neither scratch reuse
// nor a no_alloc context loses them.
struct ggml_v2_tensor* ggml_v2_new_params(struct ggml_v2_context* ctx, enum ggml_v2_op op,
                                          const int32_t* values, int n);

// The operands of a node, in slot order.
struct ggml_v2_operands {
    struct ggml_v2_tensor* src0;
    struct ggml_v2_tensor* src1;
    struct ggml_v2_tensor* opt[GGML_V2_MAX_OPT];
};

// The last steps of every constructor: the operation code, for a gradient
// node a gradient of the result's shape (made after the result and its
// parameters), and the operands.
struct ggml_v2_tensor* ggml_v2_finish_node(struct ggml_v2_context* ctx,
                                           struct ggml_v2_tensor* result, enum ggml_v2_op op,
                                           bool is_node, const struct ggml_v2_operands& operands);

// ---------------------------------------------------------------------------
// Graph computation

// The bytes of the work buffer ggml_v2_graph_compute would make for cgraph
// on its n_threads (0: none). Settles every node's task count on the way.
size_t ggml_v2_graph_work_size(struct ggml_v2_cgraph* cgraph);
