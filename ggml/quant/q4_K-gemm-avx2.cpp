// AVX2 blocked product of Q4_K weight rows with Q8_K activation rows: tiles
// of 2 weight rows by 4 activation rows; each weight super-block is unpacked
// once (codes, scale and min codes) for four activation rows and the pair sums
// of each activation super-block once for two weight rows. Every result takes
// the steps of ggml_vec_dot_q4_K_q8_K_avx2 in its order (exact integer sums
// per super-block, one fused multiply-add into eight lanes and one into four
// min lanes, the same final sums), so it has that function's bits.
#include "cpu/gemm.h"
#include "quant/k-quants.h"

#if defined(HOSTLM_AVX2)

namespace {

const int MR = 2;
const int NR = 4;
const size_t X_BLOCK_BYTES = 192 * 1024;

// One weight super-block, ready for any number of activation super-blocks.
struct x_prep {
    __m256i lo[4], hi[4];      // codes of sub-blocks 2g and 2g + 1
    __m256i sc_lo[4], sc_hi[4]; // their scale codes, spread over every word
    __m128i mins;              // the eight min codes as words
    float d, dmin;
};

inline void prep_x(const block_q4_K& b, x_prep* p) {
    const uint32_t kmask1 = 0x3f3f3f3f, kmask2 = 0x0f0f0f0f, kmask3 = 0x30303030;
    uint32_t w[3];
    memcpy(w, b.scales, 12);
    const uint32_t sc_lo = w[0] & kmask1;                                  // sc[0..3]
    const uint32_t sc_hi = (w[2] & kmask2) | ((w[0] >> 2) & kmask3);       // sc[4..7]
    const uint32_t m_lo = w[1] & kmask1;                                   // m[0..3]
    const uint32_t m_hi = ((w[2] >> 4) & kmask2) | ((w[1] >> 2) & kmask3); // m[4..7]
    const __m256i sm = _mm256_cvtepu8_epi16(_mm_set_epi32((int)m_hi, (int)m_lo, (int)sc_hi, (int)sc_lo));
    p->mins = _mm256_extracti128_si256(sm, 1);
    const __m128i sc128 = _mm256_castsi256_si128(sm);
    const __m256i scales = _mm256_set_m128i(sc128, sc128);
    const __m256i m4 = _mm256_set1_epi8(0xF);
    for (int g = 0; g < 4; ++g) {
        p->sc_lo[g] = _mm256_shuffle_epi8(scales, kq_word_pair_shuffle(2 * g, 2 * g));
        p->sc_hi[g] = _mm256_shuffle_epi8(scales, kq_word_pair_shuffle(2 * g + 1, 2 * g + 1));
        const __m256i bits = _mm256_loadu_si256((const __m256i*)(b.qs + 32 * g));
        p->lo[g] = _mm256_and_si256(bits, m4);
        p->hi[g] = _mm256_and_si256(_mm256_srli_epi16(bits, 4), m4);
    }
    p->d = GGML_FP16_TO_FP32(b.d);
    p->dmin = GGML_FP16_TO_FP32(b.dmin);
}

// bsums[2s] + bsums[2s + 1] for s = 0..7, as words.
inline __m128i pair_sums(const block_q8_K& y) {
    const __m256i q8sums = _mm256_loadu_si256((const __m256i*)y.bsums);
    return _mm_hadd_epi16(_mm256_castsi256_si128(q8sums), _mm256_extracti128_si256(q8sums, 1));
}

template <int mr, int nr>
void tile(int nb, const char* x, size_t xs, const char* y, size_t ys, float* d, size_t ds) {
    const block_q4_K* xr[mr];
    const block_q8_K* yr[nr];
    for (int i = 0; i < mr; ++i) xr[i] = (const block_q4_K*)(x + i * xs);
    for (int j = 0; j < nr; ++j) yr[j] = (const block_q8_K*)(y + j * ys);
    __m256 acc[mr][nr];
    __m128 acc_m[mr][nr];
    for (int i = 0; i < mr; ++i)
        for (int j = 0; j < nr; ++j) acc[i][j] = _mm256_setzero_ps(), acc_m[i][j] = _mm_setzero_ps();

    x_prep xp[mr];
    for (int b = 0; b < nb; ++b) {
        for (int i = 0; i < mr; ++i) prep_x(xr[i][b], &xp[i]);
        // the integer sums of every pair, sub-block pair by sub-block pair,
        // with one weight row's codes in registers at a time
        __m256i sumi[mr][nr];
        for (int i = 0; i < mr; ++i)
            for (int j = 0; j < nr; ++j) sumi[i][j] = _mm256_setzero_si256();
        for (int g = 0; g < 4; ++g) {
            for (int i = 0; i < mr; ++i) {
                const __m256i lo = xp[i].lo[g], hi = xp[i].hi[g], sl = xp[i].sc_lo[g], sh = xp[i].sc_hi[g];
                for (int j = 0; j < nr; ++j) {
                    const int8_t* q8 = yr[j][b].qs + 64 * g;
                    const __m256i pl = _mm256_madd_epi16(sl, _mm256_maddubs_epi16(lo, _mm256_loadu_si256((const __m256i*)q8)));
                    const __m256i ph =
                        _mm256_madd_epi16(sh, _mm256_maddubs_epi16(hi, _mm256_loadu_si256((const __m256i*)(q8 + 32))));
                    sumi[i][j] = _mm256_add_epi32(sumi[i][j], _mm256_add_epi32(pl, ph));
                }
            }
        }
        for (int j = 0; j < nr; ++j) {
            const block_q8_K& yb = yr[j][b];
            const __m128i pairs = pair_sums(yb);
            for (int i = 0; i < mr; ++i) {
                const float D = yb.d * xp[i].d;
                const float Dm = -yb.d * xp[i].dmin;
                const __m128i mp = _mm_madd_epi16(xp[i].mins, pairs);
                acc_m[i][j] = _mm_fmadd_ps(_mm_set1_ps(Dm), _mm_cvtepi32_ps(mp), acc_m[i][j]);
                acc[i][j] = _mm256_fmadd_ps(_mm256_set1_ps(D), _mm256_cvtepi32_ps(sumi[i][j]), acc[i][j]);
            }
        }
    }
    for (int j = 0; j < nr; ++j) {
        float* dj = (float*)((char*)d + j * ds);
        for (int i = 0; i < mr; ++i) {
            __m128 m = acc_m[i][j];
            m = _mm_add_ps(m, _mm_movehl_ps(m, m));
            m = _mm_add_ss(m, _mm_movehdup_ps(m));
            dj[i] = kq_hsum_ps(acc[i][j]) + _mm_cvtss_f32(m);
        }
    }
}

} // namespace

void ggml_gemm_q4_K_q8_K_avx2(int n, int nx, int ny, const void* vx, size_t xs, const void* vy,
                              size_t ys, float* d, size_t ds, void*) {
    typedef void (*tile_t)(int, const char*, size_t, const char*, size_t, float*, size_t);
    static const tile_t tiles[MR][NR] = {
        {tile<1, 1>, tile<1, 2>, tile<1, 3>, tile<1, 4>},
        {tile<2, 1>, tile<2, 2>, tile<2, 3>, tile<2, 4>},
    };
    const char* x = (const char*)vx;
    const char* y = (const char*)vy;
    const int nb = n / QK_K;
    const size_t row_bytes = (size_t)nb * sizeof(block_q4_K);
    int mc = row_bytes > 0 ? (int)(X_BLOCK_BYTES / row_bytes) / MR * MR : nx;
    if (mc < MR) mc = MR;
    for (int ic = 0; ic < nx; ic += mc) {
        const int ie = nx - ic < mc ? nx : ic + mc;
        for (int j = 0; j < ny; j += NR) {
            const int nr = ny - j < NR ? ny - j : NR;
            for (int i = ic; i < ie; i += MR) {
                const int mr = ie - i < MR ? ie - i : MR;
                tiles[mr - 1][nr - 1](nb, x + (size_t)i * xs, xs, y + (size_t)j * ys, ys,
                                      (float*)((char*)d + (size_t)j * ds) + i, ds);
            }
        }
    }
}

#endif
