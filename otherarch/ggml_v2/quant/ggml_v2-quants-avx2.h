// AVX2 pieces of tensor library v2's kernels: the codes of a block in value
// order in either nibble order, and the block range and code packing of the
// run-time 4-bit quantizers. The integer sums and the lane reduction are the
// current library's (q32-avx2.h), so that every form keeps one order.
#pragma once

#include "quant/ggml_v2-quants.h"

#include "ggml/quant/q32-avx2.h"

#if defined(HOSTLM_AVX2)

#include <immintrin.h>

namespace v2_avx2 {

using namespace q32_avx2;

// 16 bytes holding codes 2j (low nibble) and 2j + 1 of byte j, as 32 codes in
// value order: an interleave of the low and high nibbles.
inline __m256i nibbles_shuffled(__m128i bytes) {
    const __m128i mask = _mm_set1_epi8(15);
    const __m128i lo = _mm_and_si128(bytes, mask);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(bytes, 4), mask);
    return _mm256_set_m128i(_mm_unpackhi_epi8(lo, hi), _mm_unpacklo_epi8(lo, hi));
}

// The 32 4-bit codes of a block's 16 qs bytes.
template <ggml_v2_order O> inline __m256i codes4(const uint8_t* qs) {
    if (O == ggml_v2_order::unshuffled) return nibbles(qs);
    return nibbles_shuffled(_mm_loadu_si128((const __m128i*)qs));
}

// The 32 codes of two 16-value blocks (8 qs bytes each), first block first.
inline __m256i codes4_pair(const uint8_t* qs0, const uint8_t* qs1) {
    return nibbles_shuffled(
        _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i*)qs0), _mm_loadl_epi64((const __m128i*)qs1)));
}

template <ggml_v2_order O> inline __m256i codes5(const uint8_t* qs, const uint8_t* qh) {
    return _mm256_or_si256(codes4<O>(qs), fifth_bits(qh));
}

// Lane l = exact sum of (code - offset) * y over values 4l .. 4l + 3: the
// offset's products are taken pair by pair, within int16.
inline __m256 groups_offset(__m256i codes, __m256i y, int8_t offset) {
    const __m256i off = _mm256_maddubs_epi16(_mm256_set1_epi8(offset), y);
    return groups_of_pairs(_mm256_sub_epi16(_mm256_maddubs_epi16(codes, y), off));
}

// A half scale through this generation's table (q32_avx2::fp16 reads the
// current library's).
inline float widen(ggml_v2_fp16_t h) { return GGML_V2_FP16_TO_FP32(h); }

// The minimum and maximum of the 32 values x, loaded into v, as the scan of
// the reference finds them. Where +0 and -0 meet, the vector min and max
// return either; the scan keeps the block's first zero.
inline void min_max32(const float* x, const __m256 v[4], float* lo, float* hi) {
    __m256 mn = _mm256_min_ps(_mm256_min_ps(v[0], v[1]), _mm256_min_ps(v[2], v[3]));
    __m256 mx = _mm256_max_ps(_mm256_max_ps(v[0], v[1]), _mm256_max_ps(v[2], v[3]));
    __m128 a = _mm_min_ps(_mm256_castps256_ps128(mn), _mm256_extractf128_ps(mn, 1));
    __m128 b = _mm_max_ps(_mm256_castps256_ps128(mx), _mm256_extractf128_ps(mx, 1));
    a = _mm_min_ps(a, _mm_movehl_ps(a, a));
    b = _mm_max_ps(b, _mm_movehl_ps(b, b));
    *lo = _mm_cvtss_f32(_mm_min_ss(a, _mm_movehdup_ps(a)));
    *hi = _mm_cvtss_f32(_mm_max_ss(b, _mm_movehdup_ps(b)));
    if (*lo == 0.0f || *hi == 0.0f) {
        const float* z = x;
        while (*z != 0.0f) ++z; // a zero end of the range is one of the values
        if (*lo == 0.0f) *lo = *z;
        if (*hi == 0.0f) *hi = *z;
    }
}

// rint(v * id) + offset for 32 values, saturated to the codes 0 .. 15.
inline __m256i round_codes4(const __m256 v[4], __m256 id, int offset) {
    __m256i q[4];
    for (int r = 0; r < 4; ++r) {
        const __m256 t = _mm256_round_ps(_mm256_mul_ps(v[r], id),
                                         _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        const __m256i c = _mm256_add_epi32(_mm256_cvtps_epi32(t), _mm256_set1_epi32(offset));
        q[r] = _mm256_max_epi32(_mm256_min_epi32(c, _mm256_set1_epi32(15)), _mm256_setzero_si256());
    }
    return pack_i32_to_i8(q);
}

// 32 codes (0 .. 15, value order) into 16 bytes of the shuffled order.
inline void store_shuffled(__m256i codes, uint8_t* qs) {
    const __m256i even = _mm256_and_si256(codes, _mm256_set1_epi16(0x00FF));
    const __m256i odd = _mm256_srli_epi16(codes, 8);
    const __m256i both = _mm256_or_si256(even, _mm256_slli_epi16(odd, 4));
    const __m128i packed =
        _mm_packus_epi16(_mm256_castsi256_si128(both), _mm256_extracti128_si256(both, 1));
    _mm_storeu_si128((__m128i*)qs, packed);
}

} // namespace v2_avx2

#endif
