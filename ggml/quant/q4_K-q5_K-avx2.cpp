// The AVX2 dot products of Q4_K and Q5_K rows with a Q8_K row, one row or
// several at a time. Float accumulation order differs from the scalar forms;
// the integer sums are exact.
#include "quant/k-quants.h"

#if defined(HOSTLM_AVX2)

namespace {

// m_s * (bsums[2s] + bsums[2s+1]) for s = 0..7, as four 32-bit pair sums.
inline __m128i min_products(__m256i scales_mins, __m128i pairs) {
    // The min codes are the upper eight words. Each 32-bit result joins two neighbours, so lane 0
    // is m[0] * pairs[0] + m[1] * pairs[1].
    return _mm_madd_epi16(_mm256_extracti128_si256(scales_mins, 1), pairs);
}

// The dot products of R weight rows (bx bytes apart) with one Q8_K row.
// Each row keeps its own accumulators and float order, so every row gives
// the float of the one-row form; the activation codes and group sums are
// loaded once for all R rows.
template <int R> struct dot_q4_K {
    // Writes R floats to s. Only whole super-blocks are used, so n should be a multiple of QK_K; a
    // remainder is dropped by the division.
    static void run(int n, float* s, const char* vx, size_t bx, const void* vy, bool ahead) {
        const block_q8_K* y = (const block_q8_K*)vy;
        const int nb = n / QK_K;
        const __m256i m4 = _mm256_set1_epi8(0xF);
        __m256 acc[R];
        __m128 acc_m[R];
        for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps(), acc_m[r] = _mm_setzero_ps();

        for (int b = 0; b < nb; ++b) {
            kq_prefetch_rows<R, block_q4_K>(vx, bx, b, ahead);
            // Depends on the activation block alone, so it is computed once and shared by the R
            // rows.
            const __m128i pairs = kq_bsum_pairs(y[b].bsums);
            const block_q4_K* x[R];
            float D[R];
            __m256i scales[R], sumi[R];
            for (int r = 0; r < R; ++r) {
                x[r] = (const block_q4_K*)(vx + r * bx) + b;
                D[r] = y[b].d * GGML_FP16_TO_FP32(x[r]->d);
                // A weight is d * sc * q - dmin * m, so the min part of the product is subtracted.
                // The minus sign is put in the factor here, which lets both parts be added at the
                // end.
                const float Dm = -y[b].d * GGML_FP16_TO_FP32(x[r]->dmin);
                const __m256i sm = kq_scales_mins(x[r]->scales);
                acc_m[r] = _mm_fmadd_ps(_mm_set1_ps(Dm), _mm_cvtepi32_ps(min_products(sm, pairs)), acc_m[r]);
                const __m128i sc128 = _mm256_castsi256_si128(sm);
                // The byte shuffle works within each 128-bit lane, so both lanes need all eight
                // scale codes for either to pick any of them.
                scales[r] = _mm256_set_m128i(sc128, sc128);
                sumi[r] = _mm256_setzero_si256();
            }
            const int8_t* q8 = y[b].qs;
            for (int g = 0; g < 4; ++g) {
                const __m256i q8l = _mm256_loadu_si256((const __m256i*)(q8 + 64 * g));
                const __m256i q8h = _mm256_loadu_si256((const __m256i*)(q8 + 64 * g + 32));
                // Rows are the inner loop so that the two activation vectors loaded above serve
                // every row.
                for (int r = 0; r < R; ++r) {
                    // Both indices are the same because all 32 values of a sub-block share one
                    // scale; the next shuffle takes the scale of the odd sub-block.
                    const __m256i scale_l = _mm256_shuffle_epi8(scales[r], kq_word_pair_shuffle(2 * g, 2 * g));
                    const __m256i scale_h =
                        _mm256_shuffle_epi8(scales[r], kq_word_pair_shuffle(2 * g + 1, 2 * g + 1));
                    const __m256i q4bits = _mm256_loadu_si256((const __m256i*)(x[r]->qs + 32 * g));
                    const __m256i q4l = _mm256_and_si256(q4bits, m4);
                    // The shift acts on 16-bit words and drags bits across the byte border; the
                    // mask removes them. A byte 0xB7 gives 7 in q4l and 11 here.
                    const __m256i q4h = _mm256_and_si256(_mm256_srli_epi16(q4bits, 4), m4);
                    // maddubs needs the unsigned operand first, so the codes precede the signed
                    // activations. A pair sum is at most 2 * 15 * 128 = 3840 in magnitude, far
                    // from the saturation limit of 16 bits.
                    const __m256i pl = _mm256_madd_epi16(scale_l, _mm256_maddubs_epi16(q4l, q8l));
                    const __m256i ph = _mm256_madd_epi16(scale_h, _mm256_maddubs_epi16(q4h, q8h));
                    sumi[r] = _mm256_add_epi32(sumi[r], _mm256_add_epi32(pl, ph));
                }
            }
            for (int r = 0; r < R; ++r) {
                // A lane of sumi stays within 8 * 2 * 63 * 3840 = 3870720, below 2^24, so its
                // conversion to float is exact and the only rounding is in the multiply-add.
                acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(D[r]), _mm256_cvtepi32_ps(sumi[r]), acc[r]);
            }
        }

        for (int r = 0; r < R; ++r) {
            // The four min lanes are added as (m0 + m2) + (m1 + m3). This order is part of the
            // result, since float addition is not associative.
            __m128 m = _mm_add_ps(acc_m[r], _mm_movehl_ps(acc_m[r], acc_m[r]));
            m = _mm_add_ss(m, _mm_movehdup_ps(m));
            s[r] = kq_hsum_ps(acc[r]) + _mm_cvtss_f32(m);
        }
    }
};

// Follows the Q4_K form, with a fifth code bit merged in from qh and the min part gathered in one
// scalar per row instead of four lanes.
template <int R> struct dot_q5_K {
    static void run(int n, float* s, const char* vx, size_t bx, const void* vy, bool ahead) {
        const block_q8_K* y = (const block_q8_K*)vy;
        const int nb = n / QK_K;
        const __m256i m4 = _mm256_set1_epi8(0xF);
        const __m256i one = _mm256_set1_epi8(1);
        __m256 acc[R];
        float summ[R];
        for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps(), summ[r] = 0.0f;

        for (int b = 0; b < nb; ++b) {
            kq_prefetch_rows<R, block_q5_K>(vx, bx, b, ahead);
            const __m128i pairs = kq_bsum_pairs(y[b].bsums);
            const block_q5_K* x[R];
            float D[R];
            __m256i scales[R], hbits[R], sumi[R];
            for (int r = 0; r < R; ++r) {
                x[r] = (const block_q5_K*)(vx + r * bx) + b;
                D[r] = y[b].d * GGML_FP16_TO_FP32(x[r]->d);
                const float Dm = -y[b].d * GGML_FP16_TO_FP32(x[r]->dmin);
                const __m256i sm = kq_scales_mins(x[r]->scales);
                __m128i mp = min_products(sm, pairs);
                // The four pair sums are folded to one integer before any float step: the upper
                // two onto the lower two, then lane 1 onto lane 0. The total is at most 8 * 63 *
                // 4096 = 2064384 in magnitude, which a float holds exactly.
                mp = _mm_add_epi32(mp, _mm_unpackhi_epi64(mp, mp));
                mp = _mm_add_epi32(mp, _mm_shuffle_epi32(mp, 1));
                summ[r] = fmaf(Dm, (float)_mm_cvtsi128_si32(mp), summ[r]);
                const __m128i sc128 = _mm256_castsi256_si128(sm);
                scales[r] = _mm256_set_m128i(sc128, sc128);
                // Bit s of byte l is the fifth bit of value l in sub-block s, so this one load
                // serves all four rounds of g.
                hbits[r] = _mm256_loadu_si256((const __m256i*)x[r]->qh);
                sumi[r] = _mm256_setzero_si256();
            }
            const int8_t* q8 = y[b].qs;
            for (int g = 0; g < 4; ++g) {
                const __m256i q8l = _mm256_loadu_si256((const __m256i*)(q8 + 64 * g));
                const __m256i q8h = _mm256_loadu_si256((const __m256i*)(q8 + 64 * g + 32));
                for (int r = 0; r < R; ++r) {
                    const __m256i scale_l = _mm256_shuffle_epi8(scales[r], kq_word_pair_shuffle(2 * g, 2 * g));
                    const __m256i scale_h =
                        _mm256_shuffle_epi8(scales[r], kq_word_pair_shuffle(2 * g + 1, 2 * g + 1));
                    const __m256i q5bits = _mm256_loadu_si256((const __m256i*)(x[r]->qs + 32 * g));
                    // fifth bits of sub-blocks 2g and 2g + 1, moved to value 16
                    const __m256i h_l =
                        _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hbits[r], 2 * g), one), 4);
                    // Masking to bit 0 before the left shift clears stray bits from the
                    // neighbouring byte, and the shifted bit 4 cannot leave its own byte.
                    const __m256i h_h =
                        _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hbits[r], 2 * g + 1), one), 4);
                    // The nibble and the fifth bit do not overlap, so OR joins them: 6 with the
                    // bit set becomes 22.
                    const __m256i q5l = _mm256_or_si256(_mm256_and_si256(q5bits, m4), h_l);
                    const __m256i q5h = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(q5bits, 4), m4), h_h);
                    // With codes up to 31 a pair sum is at most 2 * 31 * 128 = 7936 in magnitude,
                    // still clear of saturation.
                    const __m256i pl = _mm256_madd_epi16(scale_l, _mm256_maddubs_epi16(q5l, q8l));
                    const __m256i ph = _mm256_madd_epi16(scale_h, _mm256_maddubs_epi16(q5h, q8h));
                    sumi[r] = _mm256_add_epi32(sumi[r], _mm256_add_epi32(pl, ph));
                }
            }
            for (int r = 0; r < R; ++r) {
                acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(D[r]), _mm256_cvtepi32_ps(sumi[r]), acc[r]);
            }
        }
        // summ already carries the minus sign from Dm, so it is added.
        for (int r = 0; r < R; ++r) s[r] = kq_hsum_ps(acc[r]) + summ[r];
    }
};

} // namespace

void ggml_vec_dot_q4_K_q8_K_avx2(int n, float* s, const void* vx, const void* vy) {
    // With one row the stride is never multiplied by anything but zero, so 0 will do.
    dot_q4_K<1>::run(n, s, (const char*)vx, 0, vy, false);
}

void ggml_vec_dot_q5_K_q8_K_avx2(int n, float* s, const void* vx, const void* vy) {
    dot_q5_K<1>::run(n, s, (const char*)vx, 0, vy, false);
}

void ggml_vec_dot_q4_K_q8_K_rows_avx2(int n, float* s, const void* vx, size_t bx, const void* vy, int nr) {
    // The template itself is passed, not an instance, so the helper can choose the number of rows
    // R per call.
    kq_dot_rows<dot_q4_K>(n, s, vx, bx, vy, nr);
}

void ggml_vec_dot_q5_K_q8_K_rows_avx2(int n, float* s, const void* vx, size_t bx, const void* vy, int nr) {
    kq_dot_rows<dot_q5_K>(n, s, vx, bx, vy, nr);
}

#endif
