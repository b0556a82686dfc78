// The AVX2 dot product of Q6_K rows with a Q8_K row, one row or several at a
// time. Its eight 32-bit lanes are the fixed accumulation frame, so it agrees
// bit for bit with the scalar form.
#include "quant/k-quants.h"

#if defined(HOSTLM_AVX2)

namespace {

// The dot products of R weight rows (bx bytes apart) with one Q8_K row; each
// row keeps its own lane accumulators, so every row gives the float of the
// one-row form, while the activation codes and their offset products are
// formed once for all R rows.
template <int R> struct dot_q6_K {
    static void run(int n, float* s, const char* vx, size_t bx, const void* vy, bool ahead) {
        const block_q8_K* y = (const block_q8_K*)vy;
        const int nb = n / QK_K;
        const __m256i m4 = _mm256_set1_epi8(0xF);
        const __m256i m2 = _mm256_set1_epi8(3);
        const __m256i off = _mm256_set1_epi8(32);
        __m256 acc[R];
        for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();

        for (int b = 0; b < nb; ++b) {
            kq_prefetch_rows<R, block_q6_K>(vx, bx, b, ahead);
            const block_q6_K* x[R];
            __m256i scales[R][2], sumi[R];
            for (int r = 0; r < R; ++r) {
                x[r] = (const block_q6_K*)(vx + r * bx) + b;
                const __m256i sc16 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i*)x[r]->scales));
                const __m128i sc_lo = _mm256_castsi256_si128(sc16);
                const __m128i sc_hi = _mm256_extracti128_si256(sc16, 1);
                scales[r][0] = _mm256_set_m128i(sc_lo, sc_lo);
                scales[r][1] = _mm256_set_m128i(sc_hi, sc_hi);
                sumi[r] = _mm256_setzero_si256();
            }
            const int8_t* q8 = y[b].qs;
            for (int h = 0; h < 2; ++h) {
                for (int g = 0; g < 4; ++g) {
                    const __m256i q8v = _mm256_loadu_si256((const __m256i*)(q8 + 128 * h + 32 * g));
                    const __m256i off8 = _mm256_maddubs_epi16(off, q8v);
                    const __m256i scv_shuffle = kq_word_pair_shuffle(2 * g, 2 * g + 1);
                    for (int r = 0; r < R; ++r) {
                        // the four runs of 32 values of this half: low nibbles of
                        // ql bytes 0..31, 32..63, then their high nibbles; the
                        // high bit pairs from qh
                        const __m256i ql =
                            _mm256_loadu_si256((const __m256i*)(x[r]->ql + 64 * h + 32 * (g & 1)));
                        const __m256i low = g < 2 ? _mm256_and_si256(ql, m4)
                                                  : _mm256_and_si256(_mm256_srli_epi16(ql, 4), m4);
                        const __m256i qh = _mm256_loadu_si256((const __m256i*)(x[r]->qh + 32 * h));
                        const __m256i high = _mm256_and_si256(_mm256_srli_epi16(qh, 2 * g), m2);
                        const __m256i q = _mm256_or_si256(low, _mm256_slli_epi16(high, 4));
                        const __m256i p16 = _mm256_sub_epi16(_mm256_maddubs_epi16(q, q8v), off8);
                        const __m256i scv = _mm256_shuffle_epi8(scales[r][h], scv_shuffle);
                        sumi[r] = _mm256_add_epi32(sumi[r], _mm256_madd_epi16(scv, p16));
                    }
                }
            }
            for (int r = 0; r < R; ++r) {
                const float D = GGML_FP16_TO_FP32(x[r]->d) * y[b].d;
                acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(D), _mm256_cvtepi32_ps(sumi[r]), acc[r]);
            }
        }
        for (int r = 0; r < R; ++r) s[r] = kq_reduce_lanes8(acc[r]);
    }
};

} // namespace

void ggml_vec_dot_q6_K_q8_K_avx2(int n, float* s, const void* vx, const void* vy) {
    dot_q6_K<1>::run(n, s, (const char*)vx, 0, vy, false);
}

void ggml_vec_dot_q6_K_q8_K_rows_avx2(int n, float* s, const void* vx, size_t bx, const void* vy, int nr) {
    kq_dot_rows<dot_q6_K>(n, s, vx, bx, vy, nr);
}

#endif
