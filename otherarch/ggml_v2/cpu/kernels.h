// The CPU kernels of tensor library v2 behind its one dispatcher, and the
// shorthands they share. A kernel takes (params, operands in slot order,
// dst), is called for every pass, and writes only its share of dst and, where
// it says so, its own slice of the work buffer.
#pragma once

#include "ggml_v2-impl.h"

#include <math.h>

typedef const struct ggml_v2_compute_params* ggml_v2_params_t;
typedef const struct ggml_v2_tensor*         ggml_v2_src_t;

// The passes in which the short kernels do nothing, INIT and FINALIZE: bit 1
// of the pass cleared leaves zero for exactly these two.
static inline bool ggml_v2_init_or_finalize(ggml_v2_params_t params) {
    return ((int)params->type & ~2) == 0;
}

// Row r of a tensor taken as a matrix of uniformly spaced rows.
static inline char* ggml_v2_flat_row(const struct ggml_v2_tensor* t, int64_t r) {
    return (char*)t->data + r * (int64_t)t->nb[1];
}

// Row (i1, i2, i3) of a tensor, by its own strides.
static inline char* ggml_v2_row(const struct ggml_v2_tensor* t, int64_t i1, int64_t i2,
                                int64_t i3) {
    return (char*)t->data + i1 * (int64_t)t->nb[1] + i2 * (int64_t)t->nb[2] +
           i3 * (int64_t)t->nb[3];
}

// The type tables as the kernels' conditions name them:
// GGML_V2_TYPE_SIZE[type] bytes per block of GGML_V2_BLCK_SIZE[type] values.
struct ggml_v2_type_size_lookup {
    size_t operator[](enum ggml_v2_type type) const { return ggml_v2_type_size(type); }
};
struct ggml_v2_blck_size_lookup {
    int operator[](enum ggml_v2_type type) const { return ggml_v2_blck_size(type); }
};
static constexpr ggml_v2_type_size_lookup GGML_V2_TYPE_SIZE{};
static constexpr ggml_v2_blck_size_lookup GGML_V2_BLCK_SIZE{};

// Row ir of a tensor's ne1 x ne2 x ne3 rows as (i1, i2, i3).
struct ggml_v2_row_index {
    int64_t i1, i2, i3;
    ggml_v2_row_index(int64_t ir, int64_t ne1, int64_t ne2) {
        i3 = ir / (ne2 * ne1);
        i2 = (ir - i3 * ne2 * ne1) / ne1;
        i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
    }
};

// dst's strides grow with the dimension: neither transposed nor permuted.
// Compared as the 32-bit values the kernels use.
static inline void ggml_v2_assert_dst_order(const struct ggml_v2_tensor* dst) {
    const int nb0 = (int)dst->nb[0], nb1 = (int)dst->nb[1], nb2 = (int)dst->nb[2],
              nb3 = (int)dst->nb[3];
    GGML_V2_ASSERT(nb0 <= nb1);
    GGML_V2_ASSERT(nb1 <= nb2);
    GGML_V2_ASSERT(nb2 <= nb3);
}

// The blocked row split: task ith of nth takes rows [*ir0, *ir1) of nr.
static inline void ggml_v2_task_rows(ggml_v2_params_t params, int64_t nr, int64_t* ir0,
                                     int64_t* ir1) {
    ggml_task_rows(nr, params->ith, params->nth, ir0, ir1);
}

// One pass of one node: the executor's only way into the kernels. C linkage,
// so that the executor's tests can link a recorder around it.
extern "C" void ggml_v2_compute_forward(const struct ggml_v2_compute_params* params,
                                        struct ggml_v2_tensor* node);

// ---------------------------------------------------------------------------
// Element-wise operations and activations (ops-elementwise.cpp)

void ggml_v2_compute_forward_sub(ggml_v2_params_t params, ggml_v2_src_t src0, ggml_v2_src_t src1,
                                 struct ggml_v2_tensor* dst);
void ggml_v2_compute_forward_mul(ggml_v2_params_t params, ggml_v2_src_t src0, ggml_v2_src_t src1,
                                 struct ggml_v2_tensor* dst);
void ggml_v2_compute_forward_div(ggml_v2_params_t params, ggml_v2_src_t src0, ggml_v2_src_t src1,
                                 struct ggml_v2_tensor* dst);
// SQR, SQRT, LOG, ABS, SGN, NEG, STEP and RELU, by dst->op.
void ggml_v2_compute_forward_unary(ggml_v2_params_t params, ggml_v2_src_t src0,
                                   struct ggml_v2_tensor* dst);
// GELU and SILU, by dst->op.
void ggml_v2_compute_forward_activation(ggml_v2_params_t params, ggml_v2_src_t src0,
                                        struct ggml_v2_tensor* dst);
void ggml_v2_compute_forward_scale(ggml_v2_params_t params, ggml_v2_src_t src0,
                                   ggml_v2_src_t src1, struct ggml_v2_tensor* dst);

// ---------------------------------------------------------------------------
// Reductions and normalisations (ops-reduce.cpp)

void ggml_v2_compute_forward_sum(ggml_v2_params_t params, ggml_v2_src_t src0,
                                 struct ggml_v2_tensor* dst);
void ggml_v2_compute_forward_sum_rows(ggml_v2_params_t params, ggml_v2_src_t src0,
                                      struct ggml_v2_tensor* dst);
void ggml_v2_compute_forward_mean(ggml_v2_params_t params, ggml_v2_src_t src0,
                                  struct ggml_v2_tensor* dst);
void ggml_v2_compute_forward_norm(ggml_v2_params_t params, ggml_v2_src_t src0,
                                  struct ggml_v2_tensor* dst);
void ggml_v2_compute_forward_rms_norm(ggml_v2_params_t params, ggml_v2_src_t src0,
                                      struct ggml_v2_tensor* dst);

// ---------------------------------------------------------------------------
// Softmax, row gathering, ALiBi and mapped functions (ops-softmax.cpp)

void ggml_v2_compute_forward_soft_max(ggml_v2_params_t params, ggml_v2_src_t src0,
                                      struct ggml_v2_tensor* dst);
void ggml_v2_compute_forward_get_rows(ggml_v2_params_t params, ggml_v2_src_t src0,
                                      ggml_v2_src_t src1, struct ggml_v2_tensor* dst);
void ggml_v2_compute_forward_alibi(ggml_v2_params_t params, ggml_v2_src_t src0,
                                   ggml_v2_src_t src1, struct ggml_v2_tensor* dst);
void ggml_v2_compute_forward_map_unary(ggml_v2_params_t params, ggml_v2_src_t src0,
                                       struct ggml_v2_tensor* dst, ggml_v2_map_unary_fn fun);
void ggml_v2_compute_forward_map_binary(ggml_v2_params_t params, ggml_v2_src_t src0,
                                        ggml_v2_src_t src1, struct ggml_v2_tensor* dst,
                                        ggml_v2_map_binary_fn fun);

// ---------------------------------------------------------------------------
// Rotary position embedding (ops-rope.cpp)

void ggml_v2_compute_forward_rope(ggml_v2_params_t params, ggml_v2_src_t src0,
                                  ggml_v2_src_t src1, struct ggml_v2_tensor* dst);
void ggml_v2_compute_forward_rope_back(ggml_v2_params_t params, ggml_v2_src_t src0,
                                       ggml_v2_src_t src1, struct ggml_v2_tensor* dst);

// ---------------------------------------------------------------------------
// Structural and backward kernels (ops-structure.cpp)

void ggml_v2_compute_forward_repeat(ggml_v2_params_t params, ggml_v2_src_t src0,
                                    struct ggml_v2_tensor* dst);
void ggml_v2_compute_forward_diag(ggml_v2_params_t params, ggml_v2_src_t src0,
                                  struct ggml_v2_tensor* dst);
// mask: the parameter tensor's data, {n_past, inplace}.
void ggml_v2_compute_forward_diag_mask_f32(ggml_v2_params_t params, ggml_v2_src_t src0,
                                           const int32_t* mask, struct ggml_v2_tensor* dst,
                                           float value);
void ggml_v2_compute_forward_get_rows_back(ggml_v2_params_t params, ggml_v2_src_t src0,
                                           ggml_v2_src_t src1, ggml_v2_src_t opt0,
                                           struct ggml_v2_tensor* dst);
void ggml_v2_compute_forward_silu_back_f32(ggml_v2_params_t params, ggml_v2_src_t src0,
                                           ggml_v2_src_t grad, struct ggml_v2_tensor* dst);
void ggml_v2_compute_forward_rms_norm_back_f32(ggml_v2_params_t params, ggml_v2_src_t src0,
                                               ggml_v2_src_t src1, struct ggml_v2_tensor* dst);

// ---------------------------------------------------------------------------
// Copies and additions (ops-copy.cpp, ops-add.cpp)

void ggml_v2_compute_forward_dup(ggml_v2_params_t params, ggml_v2_src_t src0,
                                 struct ggml_v2_tensor* dst);
// Both contiguous and of one type: the blocks shared by the blocked split.
void ggml_v2_compute_forward_dup_same_cont(ggml_v2_params_t params, ggml_v2_src_t src0,
                                           struct ggml_v2_tensor* dst);
void ggml_v2_compute_forward_add(ggml_v2_params_t params, ggml_v2_src_t src0, ggml_v2_src_t src1,
                                 struct ggml_v2_tensor* dst);
void ggml_v2_compute_forward_add1(ggml_v2_params_t params, ggml_v2_src_t src0,
                                  ggml_v2_src_t src1, struct ggml_v2_tensor* dst);
void ggml_v2_compute_forward_acc_f32(ggml_v2_params_t params, ggml_v2_src_t src0,
                                     ggml_v2_src_t src1, ggml_v2_src_t opt0,
                                     struct ggml_v2_tensor* dst);
void ggml_v2_compute_forward_set_f32(ggml_v2_params_t params, ggml_v2_src_t src0,
                                     ggml_v2_src_t src1, ggml_v2_src_t opt0,
                                     struct ggml_v2_tensor* dst);

// ---------------------------------------------------------------------------
// Products (ops-matmul.cpp), convolutions (ops-conv.cpp) and fused blocks
// (ops-flash.cpp); ACC and SET in ops-window.cpp

void ggml_v2_compute_forward_mul_mat_f32(ggml_v2_params_t params, ggml_v2_src_t src0,
                                         ggml_v2_src_t src1, struct ggml_v2_tensor* dst);
void ggml_v2_compute_forward_mul_mat_f16_f32(ggml_v2_params_t params, ggml_v2_src_t src0,
                                             ggml_v2_src_t src1, struct ggml_v2_tensor* dst);
void ggml_v2_compute_forward_mul_mat_q_f32(ggml_v2_params_t params, ggml_v2_src_t src0,
                                           ggml_v2_src_t src1, struct ggml_v2_tensor* dst);
void ggml_v2_compute_forward_conv_1d_1s(ggml_v2_params_t params, ggml_v2_src_t src0,
                                        ggml_v2_src_t src1, struct ggml_v2_tensor* dst);
void ggml_v2_compute_forward_conv_1d_2s(ggml_v2_params_t params, ggml_v2_src_t src0,
                                        ggml_v2_src_t src1, struct ggml_v2_tensor* dst);
void ggml_v2_compute_forward_flash_attn_f32(ggml_v2_params_t params, ggml_v2_src_t q,
                                            ggml_v2_src_t k, ggml_v2_src_t v, bool masked,
                                            struct ggml_v2_tensor* dst);
void ggml_v2_compute_forward_flash_attn_f16(ggml_v2_params_t params, ggml_v2_src_t q,
                                            ggml_v2_src_t k, ggml_v2_src_t v, bool masked,
                                            struct ggml_v2_tensor* dst);
void ggml_v2_compute_forward_flash_ff_f16(ggml_v2_params_t params, ggml_v2_src_t a,
                                          ggml_v2_src_t b0, ggml_v2_src_t b1, ggml_v2_src_t c0,
                                          ggml_v2_src_t c1, struct ggml_v2_tensor* dst);
