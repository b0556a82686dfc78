// What the CPU side of tensor library v1 shares: the pass record every
// kernel receives, the dispatcher and the kernels behind it, the executor's
// planning step and the half-precision dot product the kernels build on.
#pragma once

#include "ggml_v1-impl.h"
#include "ggml/cpu/kernels.h" // ggml_task_rows, GGML_BEST, fast half narrowing
#include "ggml/cpu/thread-group.h"

// Bytes kept between the work-buffer slices of two threads.
#define GGML_V1_CACHE_LINE_SIZE 64

enum ggml_v1_task_type {
    GGML_V1_TASK_INIT = 0,
    GGML_V1_TASK_COMPUTE,
    GGML_V1_TASK_FINALIZE,
};

// One pass of one node on one thread. INIT runs on thread 0 alone and may
// use the whole work buffer; in COMPUTE and FINALIZE thread ith of nth
// touches only its own share.
struct ggml_v1_compute_params {
    enum ggml_v1_task_type type;
    int    ith; // 0 for the calling thread of ggml_v1_graph_compute
    int    nth; // the node's n_tasks
    size_t wsize;
    void*  wdata; // NULL when the graph has no work buffer
};

typedef const struct ggml_v1_compute_params* ggml_v1_params_t;
typedef const struct ggml_v1_tensor*         ggml_v1_src_t;

// ---------------------------------------------------------------------------
// Executor and dispatch

// What the walk on the calling thread of one ggml_v1_graph_compute call
// hands the threads that run a pass's tasks: the pass under way, on the
// caller's stack.
struct ggml_v1_compute_state_shared {
    struct ggml_v1_cgraph* cgraph;
    struct ggml_v1_tensor* node;
    struct ggml_v1_compute_params params; // each task takes its own ith
};

// Settles the graph's thread count (0 or less: 8, written back), every
// node's n_tasks and the work buffer: created in ctx when a node needs one
// and the graph has none, else kept, which fails "false" when it is too
// small for this thread count.
void ggml_v1_graph_prepare(struct ggml_v1_context* ctx, struct ggml_v1_cgraph* cgraph);

// The first steps of ggml_v1_graph_prepare: settles the thread count and
// every node's n_tasks, and returns the largest work need of the nodes.
size_t ggml_v1_graph_work_need(struct ggml_v1_cgraph* cgraph);

// Bytes of the work buffer for that need: the need and a cache line
// between the slices of two threads.
size_t ggml_v1_work_buffer_size(size_t need, int n_threads);

// Task ith of the pass that arg, the call's ggml_v1_compute_state_shared,
// hands out: the pass with that ith when it is below the node's task count.
void ggml_v1_graph_compute_thread(void* arg, int ith);

// Runs one pass of node through its kernel; a type no kernel serves ends
// the process with "false".
void ggml_v1_compute_forward(ggml_v1_params_t params, struct ggml_v1_tensor* node);

// ---------------------------------------------------------------------------
// Kernels. Each is called for every pass and works in COMPUTE only (the
// matrix product and the convolutions also in INIT and FINALIZE); its checks
// come before the pass test, so they fail already in INIT.

// element-wise, unary, scaling, tiling
void ggml_v1_compute_forward_add(ggml_v1_params_t params, ggml_v1_src_t src0, ggml_v1_src_t src1,
                                 struct ggml_v1_tensor* dst);
void ggml_v1_compute_forward_sub(ggml_v1_params_t params, ggml_v1_src_t src0, ggml_v1_src_t src1,
                                 struct ggml_v1_tensor* dst);
void ggml_v1_compute_forward_mul(ggml_v1_params_t params, ggml_v1_src_t src0, ggml_v1_src_t src1,
                                 struct ggml_v1_tensor* dst);
void ggml_v1_compute_forward_div(ggml_v1_params_t params, ggml_v1_src_t src0, ggml_v1_src_t src1,
                                 struct ggml_v1_tensor* dst);
void ggml_v1_compute_forward_sqr(ggml_v1_params_t params, ggml_v1_src_t src0, struct ggml_v1_tensor* dst);
void ggml_v1_compute_forward_sqrt(ggml_v1_params_t params, ggml_v1_src_t src0, struct ggml_v1_tensor* dst);
void ggml_v1_compute_forward_abs(ggml_v1_params_t params, ggml_v1_src_t src0, struct ggml_v1_tensor* dst);
void ggml_v1_compute_forward_sgn(ggml_v1_params_t params, ggml_v1_src_t src0, struct ggml_v1_tensor* dst);
void ggml_v1_compute_forward_neg(ggml_v1_params_t params, ggml_v1_src_t src0, struct ggml_v1_tensor* dst);
void ggml_v1_compute_forward_step(ggml_v1_params_t params, ggml_v1_src_t src0, struct ggml_v1_tensor* dst);
void ggml_v1_compute_forward_relu(ggml_v1_params_t params, ggml_v1_src_t src0, struct ggml_v1_tensor* dst);
void ggml_v1_compute_forward_gelu(ggml_v1_params_t params, ggml_v1_src_t src0, struct ggml_v1_tensor* dst);
void ggml_v1_compute_forward_scale(ggml_v1_params_t params, ggml_v1_src_t src0, ggml_v1_src_t src1,
                                   struct ggml_v1_tensor* dst);
void ggml_v1_compute_forward_repeat(ggml_v1_params_t params, ggml_v1_src_t src0, struct ggml_v1_tensor* dst);

// sums, means, row normalisation (double-precision accumulation)
void ggml_v1_compute_forward_sum(ggml_v1_params_t params, ggml_v1_src_t src0, struct ggml_v1_tensor* dst);
void ggml_v1_compute_forward_mean(ggml_v1_params_t params, ggml_v1_src_t src0, struct ggml_v1_tensor* dst);
void ggml_v1_compute_forward_norm(ggml_v1_params_t params, ggml_v1_src_t src0, struct ggml_v1_tensor* dst);

// soft-max, causal mask, rotary embedding (F16 and F32 rows), row gathering
void ggml_v1_compute_forward_soft_max(ggml_v1_params_t params, ggml_v1_src_t src0, struct ggml_v1_tensor* dst);
void ggml_v1_compute_forward_diag_mask_inf(ggml_v1_params_t params, ggml_v1_src_t src0, ggml_v1_src_t src1,
                                           struct ggml_v1_tensor* dst);
void ggml_v1_compute_forward_rope(ggml_v1_params_t params, ggml_v1_src_t src0, ggml_v1_src_t src1,
                                  struct ggml_v1_tensor* dst);
void ggml_v1_compute_forward_get_rows(ggml_v1_params_t params, ggml_v1_src_t src0, ggml_v1_src_t src1,
                                      struct ggml_v1_tensor* dst);

// fused feed-forward: dst = c1 + c0 . GELU(b1 + b0 . a), per row of a
void ggml_v1_compute_forward_flash_ff_f16(ggml_v1_params_t params, ggml_v1_src_t a, ggml_v1_src_t b0,
                                          ggml_v1_src_t b1, ggml_v1_src_t c0, ggml_v1_src_t c1,
                                          struct ggml_v1_tensor* dst);

// copies with conversion, matrix product, convolutions, fused attention
void ggml_v1_compute_forward_dup_f16(ggml_v1_params_t params, ggml_v1_src_t src0, struct ggml_v1_tensor* dst);
void ggml_v1_compute_forward_dup_f32(ggml_v1_params_t params, ggml_v1_src_t src0, struct ggml_v1_tensor* dst);
void ggml_v1_compute_forward_mul_mat(ggml_v1_params_t params, ggml_v1_src_t src0, ggml_v1_src_t src1,
                                     struct ggml_v1_tensor* dst);
void ggml_v1_compute_forward_conv_1d_1s(ggml_v1_params_t params, ggml_v1_src_t src0, ggml_v1_src_t src1,
                                        struct ggml_v1_tensor* dst);
void ggml_v1_compute_forward_conv_1d_2s(ggml_v1_params_t params, ggml_v1_src_t src0, ggml_v1_src_t src1,
                                        struct ggml_v1_tensor* dst);
void ggml_v1_compute_forward_flash_attn_f32(ggml_v1_params_t params, ggml_v1_src_t q, ggml_v1_src_t k,
                                            ggml_v1_src_t v, bool masked, struct ggml_v1_tensor* dst);
void ggml_v1_compute_forward_flash_attn_f16(ggml_v1_params_t params, ggml_v1_src_t q, ggml_v1_src_t k,
                                            ggml_v1_src_t v, bool masked, struct ggml_v1_tensor* dst);

// ---------------------------------------------------------------------------
// Rows and 4-bit rows

// Row r of t (r * nb[1] bytes from its data), the rows of all higher
// dimensions taken as one sequence.
static inline const float* ggml_v1_row_f32(ggml_v1_src_t t, int64_t r) {
    return (const float*)((const char*)t->data + r * (int64_t)t->nb[1]);
}
static inline float* ggml_v1_row_f32(struct ggml_v1_tensor* t, int64_t r) {
    return (float*)((char*)t->data + r * (int64_t)t->nb[1]);
}

// The n / 32 whole blocks of a 4-bit row (scales, then for Q4_1 the
// minimums, then 16 code bytes per block) as floats; a partial last block
// is not written.
void ggml_v1_dequantize_row_q4_0(const void* x, float* y, int n);
void ggml_v1_dequantize_row_q4_1(const void* x, float* y, int n);
// Block b of a Q4_0 or Q4_1 row of nb blocks, as 32 floats.
void ggml_v1_dequantize_block(enum ggml_v1_type type, const void* row, int nb, int b, float* y);

// Bytes of one 4-bit row of n elements, as the activations are laid out in
// the work buffer: 20 or 24 bytes per 32 elements.
static inline size_t ggml_v1_row_size(enum ggml_v1_type type, int n) {
    return GGML_V1_TYPE_SIZE[type] * (size_t)n / (size_t)GGML_V1_BLCK_SIZE[type];
}

// A float of a 4-bit row; rows of a length that is not a multiple of 32 put
// their scales at any byte.
static inline float ggml_v1_load_f32(const void* p) {
    float v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// The arrays of a 4-bit row of nb blocks: for Q4_1 the minimums, then the
// scales, then 16 code bytes per block.
struct ggml_v1_q4_row {
    const uint8_t* mins; // NULL for Q4_0
    const uint8_t* scales;
    const uint8_t* codes;

    ggml_v1_q4_row(enum ggml_v1_type type, const void* row, int nb) {
        const uint8_t* p = (const uint8_t*)row;
        const size_t array = sizeof(float) * (size_t)nb;
        mins = type == GGML_V1_TYPE_Q4_1 ? p : NULL;
        scales = type == GGML_V1_TYPE_Q4_1 ? p + array : p;
        codes = scales + array;
    }
    float d(int b) const { return ggml_v1_load_f32(scales + sizeof(float) * b); }
    float m(int b) const { return ggml_v1_load_f32(mins + sizeof(float) * b); }
    const uint8_t* block(int b) const { return codes + 16 * (size_t)b; }
};

// *s = the dot product of two 4-bit rows of n elements (0 below 32).
// Q4_0: per block the exact integer sum of the centred code products,
// scaled by dx * dy and added to a single-precision total in block order.
// Q4_1: the dequantized values (code * d + m, fused) multiplied into four
// 8-lane fused accumulators, element 8g + l of every block in lane l of
// accumulator g, reduced as ggml_v1_reduce_lanes. Both forms of each give
// the same bits.
void ggml_v1_vec_dot_q4_0_scalar(int n, float* s, const void* x, const void* y);
void ggml_v1_vec_dot_q4_1_scalar(int n, float* s, const void* x, const void* y);
#if defined(HOSTLM_AVX2)
void ggml_v1_vec_dot_q4_0_avx2(int n, float* s, const void* x, const void* y);
void ggml_v1_vec_dot_q4_1_avx2(int n, float* s, const void* x, const void* y);
#endif

static inline void ggml_v1_vec_dot_q4_0(int n, float* s, const void* x, const void* y) {
    GGML_BEST(ggml_v1_vec_dot_q4_0)(n, s, x, y);
}
static inline void ggml_v1_vec_dot_q4_1(int n, float* s, const void* x, const void* y) {
    GGML_BEST(ggml_v1_vec_dot_q4_1)(n, s, x, y);
}

// ---------------------------------------------------------------------------
// Float and half-precision dot products

// Four 8-lane accumulators reduced lane by lane as ((A0 + A1) + (A2 + A3)),
// then the two halves of that, then (0+1) + (2+3): the order of the AVX2
// reduction, lane for lane.
static inline float ggml_v1_reduce_lanes(const float acc[4][8]) {
    float t[8];
    for (int l = 0; l < 8; ++l) t[l] = (acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l]);
    float u[4];
    for (int l = 0; l < 4; ++l) u[l] = t[l] + t[l + 4];
    return (u[0] + u[1]) + (u[2] + u[3]);
}
#if defined(HOSTLM_AVX2)
static inline float ggml_v1_reduce_lanes_avx2(__m256 a0, __m256 a1, __m256 a2, __m256 a3) {
    const __m256 t = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
    const __m128 u = _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
    const __m128 v = _mm_hadd_ps(u, u);
    return _mm_cvtss_f32(_mm_hadd_ps(v, v));
}
#endif

// *s = the dot product of n adjacent floats: groups of 32 in four 8-lane
// fused multiply-add accumulators, reduced as ggml_v1_reduce_lanes; that
// float and the products of the last n mod 32 elements are summed in double
// precision. Both forms give the same bits.
void ggml_v1_vec_dot_f32_scalar(int n, float* s, const float* x, const float* y);
#if defined(HOSTLM_AVX2)
void ggml_v1_vec_dot_f32_avx2(int n, float* s, const float* x, const float* y);
#endif

static inline void ggml_v1_vec_dot_f32(int n, float* s, const float* x, const float* y) {
    GGML_BEST(ggml_v1_vec_dot_f32)(n, s, x, y);
}

// y[i] = fmaf(x[i], v, y[i]) for i < n; both forms give the same bits.
void ggml_v1_vec_mad_f32_scalar(int n, float* y, const float* x, float v);
#if defined(HOSTLM_AVX2)
void ggml_v1_vec_mad_f32_avx2(int n, float* y, const float* x, float v);
#endif

static inline void ggml_v1_vec_mad_f32(int n, float* y, const float* x, float v) {
    GGML_BEST(ggml_v1_vec_mad_f32)(n, y, x, v);
}

// *s = the dot product of n adjacent halves, widened to single precision,
// in the order of ggml_v1_vec_dot_f32.
void ggml_v1_vec_dot_f16_scalar(int n, float* s, const ggml_v1_fp16_t* x, const ggml_v1_fp16_t* y);
#if defined(HOSTLM_AVX2)
void ggml_v1_vec_dot_f16_avx2(int n, float* s, const ggml_v1_fp16_t* x, const ggml_v1_fp16_t* y);
#endif

static inline void ggml_v1_vec_dot_f16(int n, float* s, const ggml_v1_fp16_t* x, const ggml_v1_fp16_t* y) {
    GGML_BEST(ggml_v1_vec_dot_f16)(n, s, x, y);
}
