// Tensor library v2's quantized formats: the block records and the code
// placement of either nibble order (ggml_v2-blocks.h), the row kernels that
// the two quantize-function tables hold, and the way kernels reach the
// active table.
#pragma once

#include "ggml_v2-impl.h"
#include "quant/ggml_v2-blocks.h"

#include "ggml/quant/quants.h" // the q8_1 quantizers, shared with the current library

#include <array>
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

// The shuffled q4_0 run-time quantizer's signed extreme: the maximum when
// |minimum| <= maximum (the positive value wins a tie of magnitudes), else
// the minimum.
inline float ggml_v2_q4_0_extreme(float lo, float hi) { return fabsf(lo) <= hi ? hi : lo; }

// The offset formats' scalar term of the dot products, per activation block:
// s, s0 and s1 carry d_y times the sums of the activation codes, so m_x
// times them is the offset's share. q8_1: T = m_x * s + T; q8_1b: T = (s0 +
// s1) * m_x + T; a q4_3 pair: T = T + (s0 * m_x0 + m_x1 * s1), the inner sum
// fused.
inline float ggml_v2_offset_term(const block_v2_q8_1& y, float m, float t) { return fmaf(m, y.s, t); }
inline float ggml_v2_offset_term(const block_v2_q8_1b& y, float m, float t) {
    return fmaf(y.s0 + y.s1, m, t);
}
inline float ggml_v2_offset_term(const block_v2_q8_1b& y, float m0, float m1, float t) {
    return t + fmaf(y.s0, m0, m1 * y.s1);
}

// ---------------------------------------------------------------------------
// Row kernels. k (or n) counts values; only whole blocks are touched, so a
// trailing partial block is neither read nor written. Half scales are read
// through ggml_v2_table_f32_f16, which the first ggml_v2_init fills. Rows
// need only their blocks' alignment (2 bytes; 4 where a block has an f32).
// A name without an order serves both.

// Reference quantizers: they define the bytes of model files.
void ggml_v2_quantize_row_q4_0_unshuffled_reference(const float* x, void* y, int k);
void ggml_v2_quantize_row_q4_0_shuffled_reference(const float* x, void* y, int k);
void ggml_v2_quantize_row_q4_1_unshuffled_reference(const float* x, void* y, int k);
void ggml_v2_quantize_row_q4_1_shuffled_reference(const float* x, void* y, int k);
void ggml_v2_quantize_row_q4_2_reference(const float* x, void* y, int k);
void ggml_v2_quantize_row_q4_3_reference(const float* x, void* y, int k);
void ggml_v2_quantize_row_q5_0_unshuffled_reference(const float* x, void* y, int k);
void ggml_v2_quantize_row_q5_0_shuffled_reference(const float* x, void* y, int k);
void ggml_v2_quantize_row_q5_1_unshuffled_reference(const float* x, void* y, int k);
void ggml_v2_quantize_row_q5_1_shuffled_reference(const float* x, void* y, int k);
void ggml_v2_quantize_row_q8_0_reference(const float* x, void* y, int k);
void ggml_v2_quantize_row_q8_1b_reference(const float* x, void* y, int k);
// The q8_1 block is the current library's block_q8_1, byte for byte: its
// quantizers (quantize_row_q8_1_reference and the _scalar and _avx2 forms
// of quantize_row_q8_1, quant/quants.h) serve this generation too.

// Run-time quantizers where they differ from the reference: codes rounded
// to nearest with ties to even; the shuffled q4_0 takes the positive value
// where the two extremes have equal magnitude.
void ggml_v2_quantize_row_q4_0_shuffled_scalar(const float* x, void* y, int k);
void ggml_v2_quantize_row_q4_1_shuffled_scalar(const float* x, void* y, int k);
void ggml_v2_quantize_row_q8_0_scalar(const float* x, void* y, int k);
void ggml_v2_quantize_row_q8_1b_scalar(const float* x, void* y, int k);

void ggml_v2_dequantize_row_q4_0_unshuffled(const void* x, float* y, int k);
void ggml_v2_dequantize_row_q4_0_shuffled(const void* x, float* y, int k);
void ggml_v2_dequantize_row_q4_1_unshuffled(const void* x, float* y, int k);
void ggml_v2_dequantize_row_q4_1_shuffled(const void* x, float* y, int k);
void ggml_v2_dequantize_row_q4_2(const void* x, float* y, int k);
void ggml_v2_dequantize_row_q4_3(const void* x, float* y, int k);
void ggml_v2_dequantize_row_q5_0_unshuffled(const void* x, float* y, int k);
void ggml_v2_dequantize_row_q5_0_shuffled(const void* x, float* y, int k);
void ggml_v2_dequantize_row_q5_1_unshuffled(const void* x, float* y, int k);
void ggml_v2_dequantize_row_q5_1_shuffled(const void* x, float* y, int k);
void ggml_v2_dequantize_row_q8_0(const void* x, float* y, int k);

// Dot products of a weight row with an activation row of n values (n / 32
// activation blocks), stored into *s. Every form of a kernel gives the same
// float: exact integer sums of four products per lane, one fused multiply-
// add per lane and block, the lanes summed in one fixed order.
void ggml_v2_vec_dot_q4_0_q8_0_unshuffled_scalar(int n, float* s, const void* x, const void* y);
void ggml_v2_vec_dot_q4_0_q8_0_shuffled_scalar(int n, float* s, const void* x, const void* y);
void ggml_v2_vec_dot_q4_1_q8_1_scalar(int n, float* s, const void* x, const void* y);
void ggml_v2_vec_dot_q4_1_q8_1b_scalar(int n, float* s, const void* x, const void* y);
void ggml_v2_vec_dot_q4_2_q8_0_scalar(int n, float* s, const void* x, const void* y);
void ggml_v2_vec_dot_q4_3_q8_1b_scalar(int n, float* s, const void* x, const void* y);
void ggml_v2_vec_dot_q5_0_q8_0_unshuffled_scalar(int n, float* s, const void* x, const void* y);
void ggml_v2_vec_dot_q5_0_q8_0_shuffled_scalar(int n, float* s, const void* x, const void* y);
void ggml_v2_vec_dot_q5_1_q8_1_scalar(int n, float* s, const void* x, const void* y);
void ggml_v2_vec_dot_q5_1_q8_1b_scalar(int n, float* s, const void* x, const void* y);
void ggml_v2_vec_dot_q8_0_q8_0_scalar(int n, float* s, const void* x, const void* y);

#if defined(HOSTLM_AVX2)
void ggml_v2_quantize_row_q4_0_shuffled_avx2(const float* x, void* y, int k);
void ggml_v2_quantize_row_q4_1_shuffled_avx2(const float* x, void* y, int k);
void ggml_v2_quantize_row_q8_0_avx2(const float* x, void* y, int k);
void ggml_v2_quantize_row_q8_1b_avx2(const float* x, void* y, int k);

void ggml_v2_vec_dot_q4_0_q8_0_unshuffled_avx2(int n, float* s, const void* x, const void* y);
void ggml_v2_vec_dot_q4_0_q8_0_shuffled_avx2(int n, float* s, const void* x, const void* y);
void ggml_v2_vec_dot_q4_1_q8_1_avx2(int n, float* s, const void* x, const void* y);
void ggml_v2_vec_dot_q4_1_q8_1b_avx2(int n, float* s, const void* x, const void* y);
void ggml_v2_vec_dot_q4_2_q8_0_avx2(int n, float* s, const void* x, const void* y);
void ggml_v2_vec_dot_q4_3_q8_1b_avx2(int n, float* s, const void* x, const void* y);
void ggml_v2_vec_dot_q5_0_q8_0_unshuffled_avx2(int n, float* s, const void* x, const void* y);
void ggml_v2_vec_dot_q5_0_q8_0_shuffled_avx2(int n, float* s, const void* x, const void* y);
void ggml_v2_vec_dot_q5_1_q8_1_avx2(int n, float* s, const void* x, const void* y);
void ggml_v2_vec_dot_q5_1_q8_1b_avx2(int n, float* s, const void* x, const void* y);
void ggml_v2_vec_dot_q8_0_q8_0_avx2(int n, float* s, const void* x, const void* y);
#endif

// ---------------------------------------------------------------------------
// The quantize-function tables

#if defined(HOSTLM_AVX2)
#define GGML_V2_AVX2_OR_NULL(fn) fn
#else
#define GGML_V2_AVX2_OR_NULL(fn) NULL
#endif

// One row of quantize-fns.inc: a type's kernels in one order, with both
// forms of the run-time quantizer and of the dot product.
struct ggml_v2_quantize_variant {
    ggml_v2_order order;
    enum ggml_v2_type type;
    ggml_v2_dequantize_row_t dequantize_row;
    ggml_v2_quantize_row_t quantize_row_scalar;
    ggml_v2_quantize_row_t quantize_row_avx2; // NULL in a scalar-only build
    ggml_v2_quantize_row_t quantize_row_reference;
    enum ggml_v2_type vec_dot_type;
    ggml_v2_vec_dot_t vec_dot_scalar;
    ggml_v2_vec_dot_t vec_dot_avx2; // NULL in a scalar-only build
    const char* name;               // "GGML_V2_TYPE_Q4_0 unshuffled"
};

// Feeds the tables, the tests and the benchmarks.
inline constexpr ggml_v2_quantize_variant ggml_v2_quantize_variants[] = {
#define V2_QUANTIZE_FNS(order, type, dequantize, q_scalar, q_avx2, q_reference, dot_type,     \
                        dot_scalar, dot_avx2)                                                 \
    {ggml_v2_order::order, type,       dequantize,                                            \
     q_scalar,             GGML_V2_AVX2_OR_NULL(q_avx2), q_reference, dot_type, dot_scalar,   \
     GGML_V2_AVX2_OR_NULL(dot_avx2), #type " " #order},
#include "quant/quantize-fns.inc"
#undef V2_QUANTIZE_FNS
};

// The form this build's tables hold.
template <typename Fn> constexpr Fn ggml_v2_picked(Fn scalar, Fn avx2) {
    return avx2 != NULL ? avx2 : scalar;
}

// One row per type, indexed by the type value; the types a table has no row
// for are empty (vec_dot_type 0).
using ggml_v2_quantize_fns_table = std::array<ggml_v2_quantize_fns, GGML_V2_TYPE_COUNT>;
extern const ggml_v2_quantize_fns_table quantize_fns_unshuffled;
extern const ggml_v2_quantize_fns_table quantize_fns_shuffled;

// Row `type` of the table that quants_unshuffled selects, read when called:
// kernels fetch it each time they run. type must be a valid type value.
ggml_v2_quantize_fns ggml_v2_active_quantize_fns(enum ggml_v2_type type);

// What a kernel calls through: `entry` of type's row in the active table. An
// empty entry (a q4_2 tensor under the unshuffled order, a q8_1 dequantizer)
// is never called: the kernel stops here with an assertion naming the type
// and the order.
#define GGML_V2_QUANTIZE_FN(type, entry)                                                 \
    ggml_v2_quantize_fn_present(ggml_v2_active_quantize_fns(type).entry, (type), #entry, \
                                GGML_V2_SOURCE, __LINE__)

[[noreturn]] void ggml_v2_quantize_fn_missing(enum ggml_v2_type type, const char* entry,
                                              const char* file, int line);

template <typename Fn>
inline Fn ggml_v2_quantize_fn_present(Fn fn, enum ggml_v2_type type, const char* entry,
                                      const char* file, int line) {
    if (fn == nullptr) ggml_v2_quantize_fn_missing(type, entry, file, line);
    return fn;
}
