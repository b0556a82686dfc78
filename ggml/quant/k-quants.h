// The 256-value super-block formats (Q2_K .. Q6_K) and the Q8_K activation
// format (records in quant/blocks.h): the rounding and scale-packing
// helpers, the scale searches the quantizers share, and every row function
// with its variants.
#pragma once

#include "cpu/cpu-impl.h"
#include "quant/blocks.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

// ---------------------------------------------------------------------------
// Rounding

// v rounded to the nearest integer, ties to even, for |v| < 2^22: adding
// 1.5 * 2^23 leaves the integer in the low mantissa bits.
static inline int32_t round_half_even(float v) {
    const float t = v + 12582912.0f;
    return (int32_t)(ggml_fp32_bits(t) & 0x7fffff) - 0x400000;
}

// round_half_even(a * b) with the exact product rounded once.
static inline int32_t round_half_even_mul(float a, float b) {
    const float t = fmaf(a, b, 12582912.0f);
    return (int32_t)(ggml_fp32_bits(t) & 0x7fffff) - 0x400000;
}

static inline int32_t kq_clamp(int32_t v, int32_t lo, int32_t hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

// True for 0 and NaN: a sub-block whose stored unit is such keeps its codes.
static inline bool kq_zero_or_nan(float v) { return !(v < 0.0f || v > 0.0f); }

// ---------------------------------------------------------------------------
// The 12-byte encoding of eight 6-bit scale codes and eight 6-bit min codes
// (Q4_K and Q5_K).

// Unpacking: unpack_scale_min in quant/blocks.h.

// Packs codes already limited to 0..63.
void kq_pack_scale_min(const uint8_t sc[8], const uint8_t m[8], uint8_t out[K_SCALE_SIZE]);

// ---------------------------------------------------------------------------
// Scale searches

enum kq_error_kind { KQ_ERROR_SQUARED, KQ_ERROR_ABSOLUTE };

// Weighted fit of a scale and a min to n <= 32 values (Q2_K, Q4_K, Q5_K).
// Writes codes 0..nmax to L and the min (>= 0; values are scale*L - min) to
// *the_min; returns the scale. Candidates is = 0..nsteps.
float fit_scale_min(int n, int nmax, const float* x, const float* w, float c0, int nsteps,
                    enum kq_error_kind kind, uint8_t* L, float* the_min);

// Sums over 16 values in 4-lane order: *sumlx ~ sum x^3 l, *suml2 ~ sum x^2 l^2,
// with w = x*x, c = w*x and integer codes l (Q3_K, Q6_K).
void weighted_sums16(const float w[16], const float c[16], const float l[16], float* sumlx,
                     float* suml2);

// Q3_K search of one 16-value sub-block: codes 0..7 in L, returns the scale.
float fit_scale_refine(const float x[16], int8_t L[16]);

// Q6_K search of one 16-value sub-block: codes 0..63 in L, returns the scale.
float fit_scale_grid(const float x[16], int8_t L[16]);

// ---------------------------------------------------------------------------
// Row functions. Counts are elements; only whole super-blocks are processed.
// Half-precision fields are read through ggml_table_f32_f16, which the first
// ggml_init of the process fills. Rows need only their blocks' alignment
// (2 bytes; 4 for block_q8_K).

#ifdef __cplusplus
extern "C" {
#endif

GGML_API void quantize_row_q8_K_reference(const float* x, block_q8_K* y, int k);
GGML_API void quantize_row_q8_K(const float* x, void* y, int k);
GGML_API void dequantize_row_q8_K(const block_q8_K* x, float* y, int k);

GGML_API void quantize_row_q2_K_reference(const float* x, block_q2_K* y, int k);
GGML_API void quantize_row_q3_K_reference(const float* x, block_q3_K* y, int k);
GGML_API void quantize_row_q4_K_reference(const float* x, block_q4_K* y, int k);
GGML_API void quantize_row_q5_K_reference(const float* x, block_q5_K* y, int k);
GGML_API void quantize_row_q6_K_reference(const float* x, block_q6_K* y, int k);

GGML_API void quantize_row_q2_K(const float* x, void* y, int k);
GGML_API void quantize_row_q3_K(const float* x, void* y, int k);
GGML_API void quantize_row_q4_K(const float* x, void* y, int k);
GGML_API void quantize_row_q5_K(const float* x, void* y, int k);
GGML_API void quantize_row_q6_K(const float* x, void* y, int k);

GGML_API void dequantize_row_q2_K(const block_q2_K* x, float* y, int k);
GGML_API void dequantize_row_q3_K(const block_q3_K* x, float* y, int k);
GGML_API void dequantize_row_q4_K(const block_q4_K* x, float* y, int k);
GGML_API void dequantize_row_q5_K(const block_q5_K* x, float* y, int k);
GGML_API void dequantize_row_q6_K(const block_q6_K* x, float* y, int k);

// Dot product of a weight row with a Q8_K row; the build's best variant.
GGML_API void ggml_vec_dot_q2_K_q8_K(int n, float* s, const void* vx, const void* vy);
GGML_API void ggml_vec_dot_q3_K_q8_K(int n, float* s, const void* vx, const void* vy);
GGML_API void ggml_vec_dot_q4_K_q8_K(int n, float* s, const void* vx, const void* vy);
GGML_API void ggml_vec_dot_q5_K_q8_K(int n, float* s, const void* vx, const void* vy);
GGML_API void ggml_vec_dot_q6_K_q8_K(int n, float* s, const void* vx, const void* vy);

// Variants, one per instruction set; both are compiled into the AVX2 build.
void quantize_row_q8_K_scalar(const float* x, void* y, int k);
void ggml_vec_dot_q2_K_q8_K_scalar(int n, float* s, const void* vx, const void* vy);
void ggml_vec_dot_q3_K_q8_K_scalar(int n, float* s, const void* vx, const void* vy);
void ggml_vec_dot_q4_K_q8_K_scalar(int n, float* s, const void* vx, const void* vy);
void ggml_vec_dot_q5_K_q8_K_scalar(int n, float* s, const void* vx, const void* vy);
void ggml_vec_dot_q6_K_q8_K_scalar(int n, float* s, const void* vx, const void* vy);
#if defined(HOSTLM_AVX2)
void quantize_row_q8_K_avx2(const float* x, void* y, int k);
void ggml_vec_dot_q2_K_q8_K_avx2(int n, float* s, const void* vx, const void* vy);
void ggml_vec_dot_q3_K_q8_K_avx2(int n, float* s, const void* vx, const void* vy);
void ggml_vec_dot_q4_K_q8_K_avx2(int n, float* s, const void* vx, const void* vy);
void ggml_vec_dot_q5_K_q8_K_avx2(int n, float* s, const void* vx, const void* vy);
void ggml_vec_dot_q6_K_q8_K_avx2(int n, float* s, const void* vx, const void* vy);
// Several weight rows bx bytes apart against one activation row
// (ggml_vec_dot_rows_t).
void ggml_vec_dot_q2_K_q8_K_rows_avx2(int n, float* s, const void* vx, size_t bx, const void* vy, int nr);
void ggml_vec_dot_q3_K_q8_K_rows_avx2(int n, float* s, const void* vx, size_t bx, const void* vy, int nr);
void ggml_vec_dot_q4_K_q8_K_rows_avx2(int n, float* s, const void* vx, size_t bx, const void* vy, int nr);
void ggml_vec_dot_q5_K_q8_K_rows_avx2(int n, float* s, const void* vx, size_t bx, const void* vy, int nr);
void ggml_vec_dot_q6_K_q8_K_rows_avx2(int n, float* s, const void* vx, size_t bx, const void* vy, int nr);
#endif

#ifdef __cplusplus
}
#endif


// ---------------------------------------------------------------------------
// Shared pieces of the AVX2 kernels.

#if defined(HOSTLM_AVX2)
// Sum of the eight lanes; the order is free where this is used.
static inline float kq_hsum_ps(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// The fixed lane frame of the Q3_K and Q6_K dot products:
// b(k) = a(k) + a(k + 4); result = (b0 + b2) + (b1 + b3).
static inline float kq_reduce_lanes8(__m256 a) {
    const __m128 b = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    const __m128 c = _mm_add_ps(b, _mm_movehl_ps(b, b));
    return _mm_cvtss_f32(_mm_add_ss(c, _mm_movehdup_ps(c)));
}

// Byte-shuffle control that spreads 16-bit word lo over the low 128-bit lane
// and word hi over the high lane (both lanes holding the same eight words).
static inline __m256i kq_word_pair_shuffle(int lo, int hi) {
    const short wl = (short)(((2 * lo + 1) << 8) | (2 * lo));
    const short wh = (short)(((2 * hi + 1) << 8) | (2 * hi));
    return _mm256_set_m128i(_mm_set1_epi16(wh), _mm_set1_epi16(wl));
}

// The sixteen 6-bit scale and min codes of the 12-byte Q4_K/Q5_K encoding as
// words: the low lane holds sc[0..7], the high lane m[0..7].
static inline __m256i kq_scales_mins(const uint8_t* scales) {
    const uint32_t kmask1 = 0x3f3f3f3f, kmask2 = 0x0f0f0f0f, kmask3 = 0x30303030;
    uint32_t w[3];
    memcpy(w, scales, 12);
    const uint32_t sc_lo = w[0] & kmask1;                                 // sc[0..3]
    const uint32_t sc_hi = (w[2] & kmask2) | ((w[0] >> 2) & kmask3);      // sc[4..7]
    const uint32_t m_lo = w[1] & kmask1;                                  // m[0..3]
    const uint32_t m_hi = ((w[2] >> 4) & kmask2) | ((w[1] >> 2) & kmask3); // m[4..7]
    // built in registers: a vector load of freshly stored words would stall
    return _mm256_cvtepu8_epi16(_mm_set_epi32((int)m_hi, (int)m_lo, (int)sc_hi, (int)sc_lo));
}

// Pair sums bsums[2s] + bsums[2s + 1], s = 0..7, as words.
static inline __m128i kq_bsum_pairs(const int16_t* bsums) {
    const __m256i q8sums = _mm256_loadu_si256((const __m256i*)bsums);
    return _mm_hadd_epi16(_mm256_castsi256_si128(q8sums), _mm256_extracti128_si256(q8sums, 1));
}

// Prefetching for R rows of super-blocks B processed super-block by
// super-block. One row streams 768 bytes ahead of its block (a thread's rows
// follow each other, so the stream runs on across rows). R > 1 rows, which
// the hardware sees as R short streams, fetch the R rows that follow them, a
// share per super-block, when the call goes on to them (`ahead`).
template <int R, typename B>
static inline void kq_prefetch_rows(const char* vx, size_t bx, int b, bool ahead) {
    if (R == 1) {
        const char* p = vx + (size_t)b * sizeof(B) + 768;
        for (size_t o = 0; o < sizeof(B); o += 64) _mm_prefetch(p + o, _MM_HINT_T0);
    } else if (ahead) {
        const char* p = vx + R * bx + (size_t)b * R * sizeof(B);
        for (size_t o = 0; o <= R * sizeof(B); o += 64) _mm_prefetch(p + o, _MM_HINT_T0);
    }
}

// Runs of KQ_ROWS rows through kernel K<KQ_ROWS>, then the rest one at a
// time; each later run's lines are asked for during the run before it, the
// first run's first 2 KiB at the start (asking for all of it at once slowed
// the streaming), and nothing past the nr rows (another task's, perhaps).
#define KQ_ROWS 4
template <template <int> class K>
static inline void kq_dot_rows(int n, float* s, const void* vx, size_t bx, const void* vy, int nr) {
    const char* x = (const char*)vx;
    if (nr >= KQ_ROWS) {
        const size_t first = KQ_ROWS * bx < 2048 ? KQ_ROWS * bx : 2048;
        for (size_t o = 0; o < first; o += 64) _mm_prefetch(x + o, _MM_HINT_T0);
    }
    int r = 0;
    for (; r + KQ_ROWS <= nr; r += KQ_ROWS) K<KQ_ROWS>::run(n, s + r, x + r * bx, bx, vy, r + 2 * KQ_ROWS <= nr);
    for (; r < nr; ++r) K<1>::run(n, s + r, x + r * bx, bx, vy, false);
}
#endif

// Scalar form of the same frame, in the same order.
static inline float kq_reduce_lanes8_scalar(const float a[8]) {
    const float b0 = a[0] + a[4], b1 = a[1] + a[5], b2 = a[2] + a[6], b3 = a[3] + a[7];
    return (b0 + b2) + (b1 + b3);
}
