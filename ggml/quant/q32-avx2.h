// AVX2 pieces of the 32-value block formats: codes in value order, exact
// integer group sums, the fixed lane reduction and the activation quantizers'
// steps. The row dot products, the blocked products and tensor library v2's
// kernels all use these same steps, so that their results agree bit for bit.
#pragma once

#include "quant/quants.h"

#if defined(HOSTLM_AVX2)

#include <immintrin.h>

namespace q32_avx2 {

// Block scales go through the half-precision table: two loads, where the F16C
// conversion costs more vector work per block than the products themselves.
inline float fp16(ggml_fp16_t h) { return GGML_FP16_TO_FP32(h); }

// The same value in all eight lanes, straight from the table: a broadcast
// load costs no vector work, where a scalar product broadcast after it does.
inline __m256 fp16_x8(ggml_fp16_t h) { return _mm256_broadcast_ss(&ggml_table_f32_f16[h]); }

// Codes of a 4-bit block in value order: byte j low nibble j, byte 16 + j
// the high nibble of qs[j].
inline __m256i nibbles(const uint8_t* qs) {
    const __m256i both = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i*)qs));
    const __m256i shifted = _mm256_srlv_epi64(both, _mm256_setr_epi64x(0, 0, 4, 4));
    return _mm256_and_si256(shifted, _mm256_set1_epi8(0x0F));
}

// 16 in byte j where bit j of the word qh is set: the fifth bits of 32
// codes in value order.
inline __m256i fifth_bits(const uint8_t* qh) {
    const __m256i word = _mm256_set1_epi32((int)ggml_quant_load_qh(qh));
    const __m256i spread = _mm256_shuffle_epi8(
        word, _mm256_set_epi64x(0x0303030303030303, 0x0202020202020202, 0x0101010101010101, 0));
    const __m256i bit = _mm256_set1_epi64x((int64_t)0x8040201008040201);
    const __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit);
    return _mm256_and_si256(set, _mm256_set1_epi8(0x10));
}

// The 5-bit codes: nibbles plus 16 where bit j of the word qh is set.
inline __m256i codes5(const uint8_t* qs, const uint8_t* qh) {
    return _mm256_or_si256(nibbles(qs), fifth_bits(qh));
}

// Lane g = exact sum of the pair sums 2g and 2g + 1, as floats.
inline __m256 groups_of_pairs(__m256i pairs) {
    return _mm256_cvtepi32_ps(_mm256_madd_epi16(pairs, _mm256_set1_epi16(1)));
}

// b(k) = a(k) + a(k + 4), then (b0 + b2) + (b1 + b3): the scalar order.
inline float reduce_lanes(__m256 a) {
    const __m128 b = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    const __m128 c = _mm_add_ps(b, _mm_movehl_ps(b, b));
    return _mm_cvtss_f32(_mm_add_ss(c, _mm_movehdup_ps(c)));
}

// Lane g = exact sum of products 4g .. 4g + 3, as floats. ux is unsigned
// (0 .. 31); the pair sums stay far inside int16.
inline __m256 groups_unsigned(__m256i ux, __m256i y) {
    return groups_of_pairs(_mm256_maddubs_epi16(ux, y));
}

// The same for a signed x: |x| times y with x's sign moved onto it. Exact as
// long as y is never -128 where x is negative, which quantizer output keeps.
inline __m256 groups_signed(__m256i x, __m256i y) {
    return groups_unsigned(_mm256_sign_epi8(x, x), _mm256_sign_epi8(y, x));
}

inline __m256i load_i8(const int8_t* p) { return _mm256_loadu_si256((const __m256i*)p); }

// ---------------------------------------------------------------------------
// Activation quantizers: 32 values in four vectors of eight.

inline void load32(const float* x, __m256 v[4]) {
    for (int r = 0; r < 4; ++r) v[r] = _mm256_loadu_ps(x + 8 * r);
}

// Largest |x| over four vectors of eight.
inline float absmax32(const __m256 v[4]) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 m =
        _mm256_max_ps(_mm256_max_ps(_mm256_andnot_ps(sign, v[0]), _mm256_andnot_ps(sign, v[1])),
                      _mm256_max_ps(_mm256_andnot_ps(sign, v[2]), _mm256_andnot_ps(sign, v[3])));
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    h = _mm_max_ss(h, _mm_movehdup_ps(h));
    return _mm_cvtss_f32(h);
}

// Four vectors of int32 narrowed with saturation to 32 int8, in value order.
inline __m256i pack_i32_to_i8(const __m256i q[4]) {
    // the packs work per 128-bit half; the permute restores value order
    const __m256i w01 = _mm256_packs_epi32(q[0], q[1]);
    const __m256i w23 = _mm256_packs_epi32(q[2], q[3]);
    const __m256i b = _mm256_packs_epi16(w01, w23);
    return _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// 32 values times id, rounded to nearest (ties to even) and saturated to int8,
// in value order.
inline __m256i round_pack32(const __m256 v[4], float id) {
    const __m256 mul = _mm256_set1_ps(id);
    __m256i q[4];
    for (int r = 0; r < 4; ++r) {
        const __m256 t = _mm256_round_ps(_mm256_mul_ps(v[r], mul),
                                         _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        q[r] = _mm256_cvtps_epi32(t);
    }
    return pack_i32_to_i8(q);
}

// The eight sums of four consecutive int8, as int32.
inline __m256i quad_sums_i8(__m256i q) {
    const __m256i pairs = _mm256_maddubs_epi16(_mm256_set1_epi8(1), q);
    return _mm256_madd_epi16(pairs, _mm256_set1_epi16(1));
}

inline int hsum_i32x4(__m128i h) {
    h = _mm_add_epi32(h, _mm_unpackhi_epi64(h, h));
    h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 1));
    return _mm_cvtsi128_si32(h);
}

inline int sum_i8(__m256i q) {
    const __m256i quads = quad_sums_i8(q);
    return hsum_i32x4(
        _mm_add_epi32(_mm256_castsi256_si128(quads), _mm256_extracti128_si256(quads, 1)));
}

} // namespace q32_avx2

#endif
