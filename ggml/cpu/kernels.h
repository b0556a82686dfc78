// The CPU kernels behind the dispatcher, and the shorthands they share. A
// kernel takes (params, sources in slot order, dst); it writes only dst and,
// where it says so, its own slice of the work buffer.
#pragma once

#include "ggml-impl.h"
#include "cpu/cpu-impl.h"

// The kernels' name for rows that may be spaced apart (nb1 free).
static inline bool ggml_is_contiguous_except_dim_1(const struct ggml_tensor* t) {
    return ggml_is_padded_1d(t);
}

// Task ith's share of nr rows of n elements each, for kernels whose every
// element is computed on its own: rows [ir0, ir1), and of each of them the
// elements [i0, i1). With at least as many rows as tasks the share is whole
// rows (as ggml_task_rows gives them); with fewer (one token's activations)
// every task takes a piece of each row, whole cache lines of floats.
struct ggml_task_share {
    int64_t ir0, ir1; // rows
    int64_t i0, i1;   // elements of each row
};

static inline struct ggml_task_share ggml_task_elements(int64_t nr, int64_t n, int ith, int nth) {
    struct ggml_task_share s = {0, nr, 0, n};
    if (nr >= nth) {
        ggml_task_rows(nr, ith, nth, &s.ir0, &s.ir1);
        return s;
    }
    const int64_t per = ((n + nth - 1) / nth + 15) / 16 * 16;
    s.i0 = per * ith < n ? per * ith : n;
    s.i1 = s.i0 + per < n ? s.i0 + per : n;
    return s;
}

// The counters through which the tasks of a node claim items of work, so
// that a task held up by other load on the machine takes fewer items
// instead of holding up the node: n int64 side by side from a cache line of
// their own in the work buffer's slack behind the first `used` bytes (the
// plan leaves 64 bytes per extra task there). NULL when there is no room for
// n. The node's INIT pass sets them to 0.
static inline int64_t* ggml_task_claim_counters(const struct ggml_compute_params* params, size_t used, int n) {
    if (params->wdata == NULL) return NULL;
    const uintptr_t base = (uintptr_t)params->wdata;
    const uintptr_t p = (base + used + 63) & ~(uintptr_t)63;
    if (p + (size_t)n * sizeof(int64_t) > base + params->wsize) return NULL;
    return (int64_t*)p;
}

static inline int64_t* ggml_task_claim_counter(const struct ggml_compute_params* params, size_t used) {
    return ggml_task_claim_counters(params, used, 1);
}

// One counter per task where they fit (*n = nth), else the one counter of
// all items (*n = 1); NULL when there is no room for that either. The
// product's INIT pass zeroes them, its COMPUTE pass claims through them.
static inline int64_t* ggml_task_claim_counters_of_tasks(const struct ggml_compute_params* params, size_t used,
                                                         int* n) {
    *n = params->nth > 1 ? params->nth : 1;
    int64_t* counters = ggml_task_claim_counters(params, used, *n);
    if (counters == NULL && *n > 1) {
        *n = 1;
        counters = ggml_task_claim_counter(params, used);
    }
    return counters;
}

// Private scratch of task ith: n floats, spaced by a cache line.
static inline float* ggml_task_scratch(const struct ggml_compute_params* params, int64_t n) {
    return (float*)params->wdata + (n + 16) * params->ith;
}

// The strided window of ACC and SET: op_params words 0-4.
struct ggml_window_params {
    size_t nb1, nb2, nb3; // byte strides of the window
    size_t offset;        // byte offset of the window in dst
    bool   inplace;       // dst is a view of src0
};

static inline struct ggml_window_params ggml_get_window_params(const struct ggml_tensor* dst) {
    struct ggml_window_params w;
    w.nb1     = (size_t)ggml_get_op_params_i32(dst, 0);
    w.nb2     = (size_t)ggml_get_op_params_i32(dst, 1);
    w.nb3     = (size_t)ggml_get_op_params_i32(dst, 2);
    w.offset  = (size_t)ggml_get_op_params_i32(dst, 3);
    w.inplace = ggml_get_op_params_i32(dst, 4) != 0;
    return w;
}

// INIT of ACC and SET: dst starts as a whole copy of src0 (unless it is
// src0's view), complete before any task writes the window.
static inline void ggml_window_init(const struct ggml_compute_params* params,
                                    const struct ggml_tensor* src0, struct ggml_tensor* dst,
                                    bool inplace) {
    if (!inplace && params->type == GGML_TASK_INIT) {
        memcpy(dst->data, src0->data, ggml_nbytes(dst));
    }
}

typedef const struct ggml_compute_params* ggml_params_t;
typedef const struct ggml_tensor* ggml_src_t;

// element-wise binary
void ggml_compute_add(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst);
void ggml_compute_add1(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst);
void ggml_compute_acc(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst);
void ggml_compute_sub(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst);
void ggml_compute_mul(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst);
void ggml_compute_div(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst);

// reductions, repeat, unary
void ggml_compute_repeat(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst);
void ggml_compute_repeat_back(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst);
void ggml_compute_sum_rows(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst);
void ggml_compute_silu_back(ggml_params_t params, ggml_src_t src0, ggml_src_t grad, struct ggml_tensor* dst);
void ggml_compute_unary(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst);

// simple math, reductions, row gathering
void ggml_compute_sqr(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst);
void ggml_compute_sqrt(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst);
void ggml_compute_log(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst);
void ggml_compute_sum(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst);
void ggml_compute_mean(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst);
void ggml_compute_argmax(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst);
void ggml_compute_concat(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst);
void ggml_compute_scale(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst);
void ggml_compute_get_rows(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst);
void ggml_compute_get_rows_back(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst);
void ggml_compute_clamp(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst);
void ggml_compute_upscale(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst);

// copies, matrix products
void ggml_compute_dup(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst);
void ggml_compute_mul_mat(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst);
void ggml_compute_out_prod(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst);
// MUL_MAT with fewer than 4 activation rows per slice. The COMPUTE pass
// reads src1's rows at wsrc, row_size apart when packed_rows, else at src1's
// strides (converted: wsrc is the work buffer, and the claim counter follows
// the converted rows).
void ggml_compute_mul_mat_vec(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst,
                              const char* wsrc, size_t row_size, bool packed_rows, bool converted);

// cross-entropy loss
void ggml_compute_cross_entropy_loss(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst);
void ggml_compute_cross_entropy_loss_back(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, ggml_src_t opt0, struct ggml_tensor* dst);

// normalizations, soft-max, masks, diagonal, set
void ggml_compute_norm(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst);
void ggml_compute_rms_norm(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst);
void ggml_compute_rms_norm_back(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst);
void ggml_compute_group_norm(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst);
void ggml_compute_soft_max(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst);
void ggml_compute_soft_max_back(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst);
void ggml_compute_diag_mask(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst, float value);
void ggml_compute_diag(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst);
void ggml_compute_set(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst);

// position encodings
void ggml_compute_rope_f32(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst);
void ggml_compute_rope_f16(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst);
void ggml_compute_rope_back(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst);
void ggml_compute_alibi(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst);

// convolutions, their stages, pools; the half-precision row product they share
// P[ii*n + jj] = A row ii . B row jj (k halves each) for this task's share
void ggml_gemm_f16_rows(int64_t m, int64_t n, int64_t k, const ggml_fp16_t* A, const ggml_fp16_t* B,
                        float* P, int ith, int nth);
void ggml_compute_conv_1d(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst);
void ggml_compute_conv_1d_stage_0(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst);
void ggml_compute_conv_1d_stage_1(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst);
void ggml_compute_conv_transpose_1d(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst);
void ggml_compute_conv_2d(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst);
void ggml_compute_conv_2d_stage_0(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst);
void ggml_compute_conv_2d_stage_1(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst);
void ggml_compute_conv_transpose_2d(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, struct ggml_tensor* dst);
void ggml_compute_pool_1d(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst);
void ggml_compute_pool_2d(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst);

// fused attention, its gradient, fused feed-forward
void ggml_compute_flash_attn_f32(ggml_params_t params, ggml_src_t q, ggml_src_t k, ggml_src_t v, bool masked,
                                 struct ggml_tensor* dst);
void ggml_compute_flash_attn_f16(ggml_params_t params, ggml_src_t q, ggml_src_t k, ggml_src_t v, bool masked,
                                 struct ggml_tensor* dst);
void ggml_compute_flash_attn_back_f32(ggml_params_t params, ggml_src_t q, ggml_src_t k, ggml_src_t v,
                                      ggml_src_t d, bool masked, struct ggml_tensor* dst);
void ggml_compute_flash_ff_f16(ggml_params_t params, ggml_src_t a, ggml_src_t b0, ggml_src_t b1, ggml_src_t c0,
                               ggml_src_t c1, struct ggml_tensor* dst);
// s[0] = x0 . y, s[1] = x1 . y over n halves, each with the bits of ggml_vec_dot_f16_f16
void ggml_vec_dot_f16_f16_x2_scalar(int n, float* s, const ggml_fp16_t* x0, const ggml_fp16_t* x1,
                                    const ggml_fp16_t* y);
#if defined(HOSTLM_AVX2)
void ggml_vec_dot_f16_f16_x2_avx2(int n, float* s, const ggml_fp16_t* x0, const ggml_fp16_t* x1,
                                  const ggml_fp16_t* y);
#endif

// windows and relative positions
void ggml_compute_win_part(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst);
void ggml_compute_win_unpart(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst);
void ggml_compute_get_rel_pos(ggml_params_t params, ggml_src_t src0, struct ggml_tensor* dst);
void ggml_compute_add_rel_pos(ggml_params_t params, ggml_src_t src0, ggml_src_t src1, ggml_src_t src2,
                              struct ggml_tensor* dst);

// pass tables of the executor
bool ggml_op_has_init(enum ggml_op op);
bool ggml_op_has_finalize(enum ggml_op op);
