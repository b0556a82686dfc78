// The AVX2 dot product of a Q6_K row with a Q8_K row. Its eight 32-bit lanes
// are the fixed accumulation frame, so it agrees bit for bit with the scalar
// form.
#include "quant/k-quants.h"

#if defined(HOSTLM_AVX2)

void ggml_vec_dot_q6_K_q8_K_avx2(int n, float* s, const void* vx, const void* vy) {
    const block_q6_K* x = (const block_q6_K*)vx;
    const block_q8_K* y = (const block_q8_K*)vy;
    const int nb = n / QK_K;

    const __m256i m4 = _mm256_set1_epi8(0xF);
    const __m256i m2 = _mm256_set1_epi8(3);
    const __m256i off = _mm256_set1_epi8(32);
    __m256 acc = _mm256_setzero_ps();

    for (int b = 0; b < nb; ++b) {
        const float D = GGML_FP16_TO_FP32(x[b].d) * y[b].d;

        const __m256i sc16 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i*)x[b].scales));
        const __m128i sc_lo = _mm256_castsi256_si128(sc16);
        const __m128i sc_hi = _mm256_extracti128_si256(sc16, 1);
        const __m256i scales[2] = {_mm256_set_m128i(sc_lo, sc_lo), _mm256_set_m128i(sc_hi, sc_hi)};

        const int8_t* q8 = y[b].qs;
        __m256i sumi = _mm256_setzero_si256();
        for (int h = 0; h < 2; ++h) {
            const __m256i ql0 = _mm256_loadu_si256((const __m256i*)(x[b].ql + 64 * h));
            const __m256i ql1 = _mm256_loadu_si256((const __m256i*)(x[b].ql + 64 * h + 32));
            const __m256i qh = _mm256_loadu_si256((const __m256i*)(x[b].qh + 32 * h));
            // the four runs of 32 values of this half: low nibbles from ql0,
            // ql1, then their high nibbles; high bit pairs from qh
            const __m256i lows[4] = {
                _mm256_and_si256(ql0, m4), _mm256_and_si256(ql1, m4),
                _mm256_and_si256(_mm256_srli_epi16(ql0, 4), m4),
                _mm256_and_si256(_mm256_srli_epi16(ql1, 4), m4)};
            for (int g = 0; g < 4; ++g) {
                const __m256i high = _mm256_and_si256(_mm256_srli_epi16(qh, 2 * g), m2);
                const __m256i q = _mm256_or_si256(lows[g], _mm256_slli_epi16(high, 4));
                const __m256i q8v = _mm256_loadu_si256((const __m256i*)(q8 + 128 * h + 32 * g));
                const __m256i p16 = _mm256_sub_epi16(_mm256_maddubs_epi16(q, q8v),
                                                     _mm256_maddubs_epi16(off, q8v));
                const __m256i scv = _mm256_shuffle_epi8(scales[h], kq_word_pair_shuffle(2 * g, 2 * g + 1));
                sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(scv, p16));
            }
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(D), _mm256_cvtepi32_ps(sumi), acc);
    }
    *s = kq_reduce_lanes8(acc);
}

#endif
