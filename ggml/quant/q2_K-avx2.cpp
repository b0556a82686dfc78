// The AVX2 dot product of a Q2_K row with a Q8_K row. Float accumulation
// order differs from the scalar form; the integer sums are exact in both.
#include "quant/k-quants.h"

#if defined(HOSTLM_AVX2)

void ggml_vec_dot_q2_K_q8_K_avx2(int n, float* s, const void* vx, const void* vy) {
    const block_q2_K* x = (const block_q2_K*)vx;
    const block_q8_K* y = (const block_q8_K*)vy;
    const int nb = n / QK_K;

    const __m128i m4 = _mm_set1_epi8(0xF);
    const __m256i m3 = _mm256_set1_epi8(3);
    __m256 acc = _mm256_setzero_ps();

    for (int b = 0; b < nb; ++b) {
        const float D = y[b].d * GGML_FP16_TO_FP32(x[b].d);
        const float Dm = -y[b].d * GGML_FP16_TO_FP32(x[b].dmin);

        const __m128i sm = _mm_loadu_si128((const __m128i*)x[b].scales);
        const __m128i sc8 = _mm_and_si128(sm, m4);
        const __m128i mn8 = _mm_and_si128(_mm_srli_epi16(sm, 4), m4);

        // min term: the sixteen min codes against the sixteen group sums
        const __m256i mins = _mm256_cvtepu8_epi16(mn8);
        const __m256i bsums = _mm256_loadu_si256((const __m256i*)y[b].bsums);
        const __m256i prod = _mm256_madd_epi16(mins, bsums);
        acc = _mm256_fmadd_ps(_mm256_set1_ps(Dm), _mm256_cvtepi32_ps(prod), acc);

        // scale codes as words, each half of the super-block in both lanes
        const __m256i sc16 = _mm256_cvtepu8_epi16(sc8);
        const __m128i sc_lo = _mm256_castsi256_si128(sc16);
        const __m128i sc_hi = _mm256_extracti128_si256(sc16, 1);
        const __m256i scales[2] = {_mm256_set_m128i(sc_lo, sc_lo), _mm256_set_m128i(sc_hi, sc_hi)};

        const uint8_t* q2 = x[b].qs;
        const int8_t* q8 = y[b].qs;
        __m256i sumi = _mm256_setzero_si256();
        for (int h = 0; h < 2; ++h) {
            const __m256i q2bits = _mm256_loadu_si256((const __m256i*)(q2 + 32 * h));
            for (int k = 0; k < 4; ++k) {
                // values 128h + 32k .. +31: sub-blocks 8h + 2k and 8h + 2k + 1
                const __m256i q = _mm256_and_si256(_mm256_srli_epi16(q2bits, 2 * k), m3);
                const __m256i q8v = _mm256_loadu_si256((const __m256i*)(q8 + 128 * h + 32 * k));
                const __m256i p16 = _mm256_maddubs_epi16(q, q8v);
                const __m256i sc = _mm256_shuffle_epi8(scales[h], kq_word_pair_shuffle(2 * k, 2 * k + 1));
                sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(sc, p16));
            }
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(D), _mm256_cvtepi32_ps(sumi), acc);
    }
    *s = kq_hsum_ps(acc);
}

#endif
