// AVX2 forms of v1's 4-bit dot products, giving the bits of the scalar
// forms: Q4_0 sums its code products exactly in integers, Q4_1 keeps the
// scalar form's lanes.
#include "cpu/ggml_v1-cpu.h"

#if defined(HOSTLM_AVX2)

namespace {

// The 32 codes of a block, element e in byte e.
inline __m256i codes(const uint8_t* q) {
    const __m128i b = _mm_loadu_si128((const __m128i*)q);
    const __m128i m = _mm_set1_epi8(0x0f);
    const __m128i lo = _mm_and_si128(b, m);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(b, 4), m);
    return _mm256_set_m128i(_mm_unpackhi_epi8(lo, hi), _mm_unpacklo_epi8(lo, hi));
}

inline int hsum_i32(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(s);
}

// Elements 8g .. 8g + 7 of a block's codes as floats.
inline __m256 code_lanes(__m256i c, int g) {
    __m128i half = g < 2 ? _mm256_castsi256_si128(c) : _mm256_extracti128_si256(c, 1);
    if (g & 1) half = _mm_srli_si128(half, 8);
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(half));
}

} // namespace

void ggml_v1_vec_dot_q4_0_avx2(int n, float* s, const void* vx, const void* vy) {
    const int nb = n / 32;
    const ggml_v1_q4_row x(GGML_V1_TYPE_Q4_0, vx, nb), y(GGML_V1_TYPE_Q4_0, vy, nb);
    const __m256i eight = _mm256_set1_epi8(8);
    const __m256i ones = _mm256_set1_epi16(1);

    float sum = 0.0f;
    for (int b = 0; b < nb; ++b) {
        const __m256i cx = _mm256_sub_epi8(codes(x.block(b)), eight);
        const __m256i cy = _mm256_sub_epi8(codes(y.block(b)), eight);
        // |cx| * (cy with cx's sign): products of signed bytes in 16 bits
        const __m256i p = _mm256_maddubs_epi16(_mm256_sign_epi8(cx, cx), _mm256_sign_epi8(cy, cx));
        const int isum = hsum_i32(_mm256_madd_epi16(p, ones));
        sum += x.d(b) * y.d(b) * (float)isum;
    }
    *s = sum;
}

void ggml_v1_vec_dot_q4_1_avx2(int n, float* s, const void* vx, const void* vy) {
    const int nb = n / 32;
    const ggml_v1_q4_row x(GGML_V1_TYPE_Q4_1, vx, nb), y(GGML_V1_TYPE_Q4_1, vy, nb);

    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    for (int b = 0; b < nb; ++b) {
        const __m256 mx = _mm256_set1_ps(x.m(b)), dx = _mm256_set1_ps(x.d(b));
        const __m256 my = _mm256_set1_ps(y.m(b)), dy = _mm256_set1_ps(y.d(b));
        const __m256i cx = codes(x.block(b));
        const __m256i cy = codes(y.block(b));
        for (int g = 0; g < 4; ++g) {
            const __m256 xv = _mm256_fmadd_ps(code_lanes(cx, g), dx, mx);
            const __m256 yv = _mm256_fmadd_ps(code_lanes(cy, g), dy, my);
            acc[g] = _mm256_fmadd_ps(xv, yv, acc[g]);
        }
    }
    *s = ggml_v1_reduce_lanes_avx2(acc[0], acc[1], acc[2], acc[3]);
}

#endif
