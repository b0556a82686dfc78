// AVX2 pieces shared by the row dot products and the blocked products of the
// 32-value block formats: codes in value order, exact integer group sums and
// the fixed lane reduction. Both files must use these same steps, so that a
// blocked result has the bits of the row dot product.
#pragma once

#include "quant/quants.h"

#if defined(HOSTLM_AVX2)

#include <immintrin.h>

namespace q32_avx2 {

// Block scales go through the half-precision table: two loads, where the F16C
// conversion costs more vector work per block than the products themselves.
inline float fp16(ggml_fp16_t h) { return GGML_FP16_TO_FP32(h); }

// Codes of a 4-bit block in value order: byte j low nibble j, byte 16 + j
// the high nibble of qs[j].
inline __m256i nibbles(const uint8_t* qs) {
    const __m256i both = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i*)qs));
    const __m256i shifted = _mm256_srlv_epi64(both, _mm256_setr_epi64x(0, 0, 4, 4));
    return _mm256_and_si256(shifted, _mm256_set1_epi8(0x0F));
}

// The 5-bit codes: nibbles plus 16 where bit j of the word qh is set.
inline __m256i codes5(const uint8_t* qs, const uint8_t* qh) {
    const __m256i word = _mm256_set1_epi32((int)ggml_quant_load_qh(qh));
    const __m256i spread = _mm256_shuffle_epi8(
        word, _mm256_set_epi64x(0x0303030303030303, 0x0202020202020202, 0x0101010101010101, 0));
    const __m256i bit = _mm256_set1_epi64x((int64_t)0x8040201008040201);
    const __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit);
    return _mm256_or_si256(nibbles(qs), _mm256_and_si256(set, _mm256_set1_epi8(0x10)));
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

} // namespace q32_avx2

#endif
