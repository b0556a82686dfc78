// The AVX2 dot product of a Q3_K row with a Q8_K row. Its eight 32-bit lanes
// are the fixed accumulation frame, so it agrees bit for bit with the scalar
// form.
#include "quant/k-quants.h"

#if defined(HOSTLM_AVX2)

void ggml_vec_dot_q3_K_q8_K_avx2(int n, float* s, const void* vx, const void* vy) {
    const block_q3_K* x = (const block_q3_K*)vx;
    const block_q8_K* y = (const block_q8_K*)vy;
    const int nb = n / QK_K;

    const __m256i m3 = _mm256_set1_epi8(3);
    const __m256i four = _mm256_set1_epi8(4);
    const uint32_t kmask_lo = 0x0f0f0f0f, kmask_hi = 0x03030303;
    __m256 acc = _mm256_setzero_ps();

    for (int b = 0; b < nb; ++b) {
        const float D = GGML_FP16_TO_FP32(x[b].d) * y[b].d;

        // sixteen 6-bit scales from the 12 bytes, with 32-bit word masks
        uint32_t w[3];
        memcpy(w, x[b].scales, 12);
        const uint32_t s0 = (w[0] & kmask_lo) | (((w[2] >> 0) & kmask_hi) << 4);        // sc[0..3]
        const uint32_t s1 = (w[1] & kmask_lo) | (((w[2] >> 2) & kmask_hi) << 4);        // sc[4..7]
        const uint32_t s2 = ((w[0] >> 4) & kmask_lo) | (((w[2] >> 4) & kmask_hi) << 4); // sc[8..11]
        const uint32_t s3 = ((w[1] >> 4) & kmask_lo) | (((w[2] >> 6) & kmask_hi) << 4); // sc[12..15]
        const __m128i sc8 = _mm_sub_epi8(_mm_set_epi32((int)s3, (int)s2, (int)s1, (int)s0), _mm_set1_epi8(32));
        const __m256i sc16 = _mm256_cvtepi8_epi16(sc8);
        const __m128i sc_lo = _mm256_castsi256_si128(sc16);
        const __m128i sc_hi = _mm256_extracti128_si256(sc16, 1);
        const __m256i scales[2] = {_mm256_set_m128i(sc_lo, sc_lo), _mm256_set_m128i(sc_hi, sc_hi)};

        const __m256i hbits = _mm256_loadu_si256((const __m256i*)x[b].hmask);
        const int8_t* q8 = y[b].qs;
        __m256i sumi = _mm256_setzero_si256();
        for (int h = 0; h < 2; ++h) {
            const __m256i q3bits = _mm256_loadu_si256((const __m256i*)(x[b].qs + 32 * h));
            for (int g = 0; g < 4; ++g) {
                // values 128h + 32g .. +31: code = low2 - 4 * (high bit clear)
                const __m256i low2 = _mm256_and_si256(_mm256_srli_epi16(q3bits, 2 * g), m3);
                const __m256i bit = _mm256_set1_epi8((char)(1 << (4 * h + g)));
                const __m256i clear = _mm256_cmpeq_epi8(_mm256_and_si256(hbits, bit), _mm256_setzero_si256());
                const __m256i corr = _mm256_and_si256(clear, four);
                const __m256i q8v = _mm256_loadu_si256((const __m256i*)(q8 + 128 * h + 32 * g));
                const __m256i p16 = _mm256_sub_epi16(_mm256_maddubs_epi16(low2, q8v),
                                                     _mm256_maddubs_epi16(corr, q8v));
                const __m256i scv = _mm256_shuffle_epi8(scales[h], kq_word_pair_shuffle(2 * g, 2 * g + 1));
                sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(scv, p16));
            }
        }
        acc = _mm256_fmadd_ps(_mm256_set1_ps(D), _mm256_cvtepi32_ps(sumi), acc);
    }
    *s = kq_reduce_lanes8(acc);
}

#endif
