// The AVX2 dot product of Q3_K rows with a Q8_K row, one row or several at a
// time. Its eight 32-bit lanes
// are the fixed accumulation frame, so it agrees bit for bit with the scalar
// form.
#include "quant/k-quants.h"

#if defined(HOSTLM_AVX2)

namespace {

// The sixteen signed scales of a Q3_K block as words, each half of the
// super-block in both lanes; unpacked from the 12 bytes with 32-bit word masks.
inline void unpack_scales(const uint8_t* scales, __m256i out[2]) {
    const uint32_t kmask_lo = 0x0f0f0f0f, kmask_hi = 0x03030303;
    uint32_t w[3];
    memcpy(w, scales, 12);
    const uint32_t s0 = (w[0] & kmask_lo) | (((w[2] >> 0) & kmask_hi) << 4);        // sc[0..3]
    const uint32_t s1 = (w[1] & kmask_lo) | (((w[2] >> 2) & kmask_hi) << 4);        // sc[4..7]
    const uint32_t s2 = ((w[0] >> 4) & kmask_lo) | (((w[2] >> 4) & kmask_hi) << 4); // sc[8..11]
    const uint32_t s3 = ((w[1] >> 4) & kmask_lo) | (((w[2] >> 6) & kmask_hi) << 4); // sc[12..15]
    const __m128i sc8 = _mm_sub_epi8(_mm_set_epi32((int)s3, (int)s2, (int)s1, (int)s0), _mm_set1_epi8(32));
    const __m256i sc16 = _mm256_cvtepi8_epi16(sc8);
    const __m128i sc_lo = _mm256_castsi256_si128(sc16);
    const __m128i sc_hi = _mm256_extracti128_si256(sc16, 1);
    out[0] = _mm256_set_m128i(sc_lo, sc_lo);
    out[1] = _mm256_set_m128i(sc_hi, sc_hi);
}

// The dot products of R weight rows (bx bytes apart) with one Q8_K row; each
// row keeps its own lane accumulators, so every row gives the float of the
// one-row form, while the activation codes are loaded once for all R rows.
template <int R> struct dot_q3_K {
    static void run(int n, float* s, const char* vx, size_t bx, const void* vy, bool ahead) {
        const block_q8_K* y = (const block_q8_K*)vy;
        const int nb = n / QK_K;
        const __m256i m3 = _mm256_set1_epi8(3);
        const __m256i four = _mm256_set1_epi8(4);
        __m256 acc[R];
        for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();

        for (int b = 0; b < nb; ++b) {
            kq_prefetch_rows<R, block_q3_K>(vx, bx, b, ahead);
            const block_q3_K* x[R];
            __m256i scales[R][2], sumi[R];
            for (int r = 0; r < R; ++r) {
                x[r] = (const block_q3_K*)(vx + r * bx) + b;
                unpack_scales(x[r]->scales, scales[r]);
                sumi[r] = _mm256_setzero_si256();
            }
            const int8_t* q8 = y[b].qs;
            for (int h = 0; h < 2; ++h) {
                for (int g = 0; g < 4; ++g) {
                    const __m256i q8v = _mm256_loadu_si256((const __m256i*)(q8 + 128 * h + 32 * g));
                    const __m256i bit = _mm256_set1_epi8((char)(1 << (4 * h + g)));
                    const __m256i scv_shuffle = kq_word_pair_shuffle(2 * g, 2 * g + 1);
                    for (int r = 0; r < R; ++r) {
                        // values 128h + 32g .. +31: code = low2 - 4 * (high bit clear)
                        const __m256i q3bits = _mm256_loadu_si256((const __m256i*)(x[r]->qs + 32 * h));
                        const __m256i hbits = _mm256_loadu_si256((const __m256i*)x[r]->hmask);
                        const __m256i low2 = _mm256_and_si256(_mm256_srli_epi16(q3bits, 2 * g), m3);
                        const __m256i clear =
                            _mm256_cmpeq_epi8(_mm256_and_si256(hbits, bit), _mm256_setzero_si256());
                        const __m256i corr = _mm256_and_si256(clear, four);
                        const __m256i p16 = _mm256_sub_epi16(_mm256_maddubs_epi16(low2, q8v),
                                                             _mm256_maddubs_epi16(corr, q8v));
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

void ggml_vec_dot_q3_K_q8_K_avx2(int n, float* s, const void* vx, const void* vy) {
    dot_q3_K<1>::run(n, s, (const char*)vx, 0, vy, false);
}

void ggml_vec_dot_q3_K_q8_K_rows_avx2(int n, float* s, const void* vx, size_t bx, const void* vy, int nr) {
    kq_dot_rows<dot_q3_K>(n, s, vx, bx, vy, nr);
}

#endif
