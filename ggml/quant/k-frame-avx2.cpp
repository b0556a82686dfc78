// The AVX2 form of the Q8_K activation quantizer, which runs on every
// activation row of a matrix product with a k-quant weight. It gives the
// bytes of quantize_row_q8_K_reference.
#include "quant/k-quants.h"

#if defined(HOSTLM_AVX2)

void quantize_row_q8_K_avx2(const float* x, void* vy, int k) {
    block_q8_K* y = (block_q8_K*)vy;
    const int nb = k / QK_K;
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 magic = _mm256_set1_ps(12582912.0f);
    const __m256i mant = _mm256_set1_epi32(0x7fffff);
    const __m256i bias = _mm256_set1_epi32(0x400000);
    const __m256i cap = _mm256_set1_epi32(127);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);

    for (int b = 0; b < nb; ++b, x += QK_K) {
        // largest magnitude; a NaN lane never wins because max_ps returns its
        // second operand when the first is NaN
        __m256 vmax = _mm256_setzero_ps();
        for (int i = 0; i < QK_K; i += 8) {
            vmax = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(x + i), abs_mask), vmax);
        }
        __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(vmax), _mm256_extractf128_ps(vmax, 1));
        m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
        m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
        const float amax = _mm_cvtss_f32(m4);
        if (amax == 0.0f) {
            memset(&y[b], 0, sizeof(block_q8_K));
            continue;
        }
        // the first value of that magnitude sets the sign
        const __m256 vamax = _mm256_set1_ps(amax);
        float max = 0.0f;
        for (int i = 0; i < QK_K; i += 8) {
            const __m256 a = _mm256_and_ps(_mm256_loadu_ps(x + i), abs_mask);
            const int hit = _mm256_movemask_ps(_mm256_cmp_ps(a, vamax, _CMP_EQ_OQ));
            if (hit) {
                max = x[i + __builtin_ctz((unsigned)hit)];
                break;
            }
        }

        const __m256 iscale = _mm256_set1_ps(-128.0f / max);
        for (int j = 0; j < QK_K; j += 32) {
            __m256i q[4];
            for (int t = 0; t < 4; ++t) {
                const __m256 r = _mm256_fmadd_ps(iscale, _mm256_loadu_ps(x + j + 8 * t), magic);
                const __m256i v = _mm256_sub_epi32(_mm256_and_si256(_mm256_castps_si256(r), mant), bias);
                q[t] = _mm256_min_epi32(v, cap);
            }
            // group sums of codes j..j+15 and j+16..j+31
            const __m256i s01 = _mm256_add_epi32(q[0], q[1]);
            const __m256i s23 = _mm256_add_epi32(q[2], q[3]);
            __m256i h = _mm256_hadd_epi32(s01, s23);
            h = _mm256_hadd_epi32(h, h);
            const __m128i hs = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
            y[b].bsums[j / 16]     = (int16_t)_mm_cvtsi128_si32(hs);
            y[b].bsums[j / 16 + 1] = (int16_t)_mm_extract_epi32(hs, 1);

            const __m256i p01 = _mm256_packs_epi32(q[0], q[1]);
            const __m256i p23 = _mm256_packs_epi32(q[2], q[3]);
            const __m256i p = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(p01, p23), order);
            _mm256_storeu_si256((__m256i*)(y[b].qs + j), p);
        }
        y[b].d = max * -0.0078125f;
    }
}

#endif
