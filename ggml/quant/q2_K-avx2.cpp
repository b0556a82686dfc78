// The AVX2 dot product of Q2_K rows with a Q8_K row, one row or several at a
// time. Float accumulation
// order differs from the scalar form; the integer sums are exact in both.
#include "quant/k-quants.h"

#if defined(HOSTLM_AVX2)

namespace {

// The dot products of R weight rows (bx bytes apart) with one Q8_K row; each
// row keeps its own accumulator and float order, so every row gives the
// float of the one-row form, while the activation codes and group sums are
// loaded once for all R rows.
template <int R> struct dot_q2_K {
    static void run(int n, float* s, const char* vx, size_t bx, const void* vy, bool ahead) {
        const block_q8_K* y = (const block_q8_K*)vy;
        const int nb = n / QK_K;
        const __m128i m4 = _mm_set1_epi8(0xF);
        const __m256i m3 = _mm256_set1_epi8(3);
        __m256 acc[R];
        for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();

        for (int b = 0; b < nb; ++b) {
            kq_prefetch_rows<R, block_q2_K>(vx, bx, b, ahead);
            const __m256i bsums = _mm256_loadu_si256((const __m256i*)y[b].bsums);
            const block_q2_K* x[R];
            __m256i scales[R][2], sumi[R];
            for (int r = 0; r < R; ++r) {
                x[r] = (const block_q2_K*)(vx + r * bx) + b;
                const float Dm = -y[b].d * GGML_FP16_TO_FP32(x[r]->dmin);
                const __m128i sm = _mm_loadu_si128((const __m128i*)x[r]->scales);
                const __m128i sc8 = _mm_and_si128(sm, m4);
                const __m128i mn8 = _mm_and_si128(_mm_srli_epi16(sm, 4), m4);

                // min term: the sixteen min codes against the sixteen group sums
                const __m256i prod = _mm256_madd_epi16(_mm256_cvtepu8_epi16(mn8), bsums);
                acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(Dm), _mm256_cvtepi32_ps(prod), acc[r]);

                // scale codes as words, each half of the super-block in both lanes
                const __m256i sc16 = _mm256_cvtepu8_epi16(sc8);
                const __m128i sc_lo = _mm256_castsi256_si128(sc16);
                const __m128i sc_hi = _mm256_extracti128_si256(sc16, 1);
                scales[r][0] = _mm256_set_m128i(sc_lo, sc_lo);
                scales[r][1] = _mm256_set_m128i(sc_hi, sc_hi);
                sumi[r] = _mm256_setzero_si256();
            }
            const int8_t* q8 = y[b].qs;
            for (int h = 0; h < 2; ++h) {
                for (int k = 0; k < 4; ++k) {
                    // values 128h + 32k .. +31: sub-blocks 8h + 2k and 8h + 2k + 1
                    const __m256i q8v = _mm256_loadu_si256((const __m256i*)(q8 + 128 * h + 32 * k));
                    const __m256i sc_shuffle = kq_word_pair_shuffle(2 * k, 2 * k + 1);
                    for (int r = 0; r < R; ++r) {
                        const __m256i q2bits = _mm256_loadu_si256((const __m256i*)(x[r]->qs + 32 * h));
                        const __m256i q = _mm256_and_si256(_mm256_srli_epi16(q2bits, 2 * k), m3);
                        const __m256i p16 = _mm256_maddubs_epi16(q, q8v);
                        const __m256i sc = _mm256_shuffle_epi8(scales[r][h], sc_shuffle);
                        sumi[r] = _mm256_add_epi32(sumi[r], _mm256_madd_epi16(sc, p16));
                    }
                }
            }
            for (int r = 0; r < R; ++r) {
                const float D = y[b].d * GGML_FP16_TO_FP32(x[r]->d);
                acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(D), _mm256_cvtepi32_ps(sumi[r]), acc[r]);
            }
        }
        for (int r = 0; r < R; ++r) s[r] = kq_hsum_ps(acc[r]);
    }
};

} // namespace

void ggml_vec_dot_q2_K_q8_K_avx2(int n, float* s, const void* vx, const void* vy) {
    dot_q2_K<1>::run(n, s, (const char*)vx, 0, vy, false);
}

void ggml_vec_dot_q2_K_q8_K_rows_avx2(int n, float* s, const void* vx, size_t bx, const void* vy, int nr) {
    kq_dot_rows<dot_q2_K>(n, s, vx, bx, vy, nr);
}

#endif
