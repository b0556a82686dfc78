// AVX2 blocked products of Q4_K, Q5_K and Q6_K weight rows with Q8_K
// activation rows: tiles of 2 weight rows by 4 activation rows. Each weight
// super-block is unpacked once (codes and scale codes of its eight 32-value
// runs) for four activation rows, each activation super-block prepared once
// for two weight rows. Every result takes the steps of the format's
// ggml_vec_dot_*_q8_K_avx2 in its order (exact integer sums per super-block,
// one fused multiply-add per super-block into the same lanes, the same min
// term and final sums), so it has that function's bits.
#include "cpu/gemm.h"
#include "quant/k-quants.h"

#if defined(HOSTLM_AVX2)

namespace {

const int MR = 2;
const int NR = 4;
// Weight rows whose super-blocks stay in the L2 cache while the activation
// rows pass by, four at a time.
const size_t X_BLOCK_BYTES = 192 * 1024;

// Run c (values 32c .. 32c + 31) of a weight super-block: codes as unsigned
// bytes in value order, and the scale code of each of its 16-bit pairs.
struct x_runs {
    __m256i code[8], scale[8];
};

// Spreads scale code s of the eight words of both lanes over every word.
inline void spread_scales(__m128i sc8, x_runs* r) {
    const __m256i scales = _mm256_set_m128i(sc8, sc8);
    for (int c = 0; c < 8; ++c) r->scale[c] = _mm256_shuffle_epi8(scales, kq_word_pair_shuffle(c, c));
}

// Q4_K: codes of runs 2g and 2g + 1 in the low and high nibbles of qs[32g..];
// the min term goes into four lanes.
struct q4_K_format {
    typedef block_q4_K x_block;
    struct x_prep : x_runs { __m128i mins; float d, dmin; };
    struct y_prep { __m128i pairs; };
    struct acc_t { __m256 acc; __m128 acc_m; };

    static void prep_x(const block_q4_K& b, x_prep* p) {
        const __m256i sm = kq_scales_mins(b.scales);
        p->mins = _mm256_extracti128_si256(sm, 1);
        spread_scales(_mm256_castsi256_si128(sm), p);
        const __m256i m4 = _mm256_set1_epi8(0xF);
        for (int g = 0; g < 4; ++g) {
            const __m256i bits = _mm256_loadu_si256((const __m256i*)(b.qs + 32 * g));
            p->code[2 * g] = _mm256_and_si256(bits, m4);
            p->code[2 * g + 1] = _mm256_and_si256(_mm256_srli_epi16(bits, 4), m4);
        }
        p->d = GGML_FP16_TO_FP32(b.d);
        p->dmin = GGML_FP16_TO_FP32(b.dmin);
    }
    static void prep_y(const block_q8_K& b, y_prep* p) { p->pairs = kq_bsum_pairs(b.bsums); }
    static __m256i pairs(const x_prep& x, int c, __m256i q8, const y_prep&) {
        return _mm256_maddubs_epi16(x.code[c], q8);
    }
    static void zero(acc_t* a) { a->acc = _mm256_setzero_ps(), a->acc_m = _mm_setzero_ps(); }
    static void add(acc_t* a, const x_prep& x, const block_q8_K& yb, const y_prep& y, __m256i sumi) {
        const float D = yb.d * x.d;
        const float Dm = -yb.d * x.dmin;
        a->acc_m = _mm_fmadd_ps(_mm_set1_ps(Dm), _mm_cvtepi32_ps(_mm_madd_epi16(x.mins, y.pairs)), a->acc_m);
        a->acc = _mm256_fmadd_ps(_mm256_set1_ps(D), _mm256_cvtepi32_ps(sumi), a->acc);
    }
    static float result(const acc_t& a) {
        __m128 m = a.acc_m;
        m = _mm_add_ps(m, _mm_movehl_ps(m, m));
        m = _mm_add_ss(m, _mm_movehdup_ps(m));
        return kq_hsum_ps(a.acc) + _mm_cvtss_f32(m);
    }
};

// Q5_K: the Q4_K codes plus 16 for the bits of qh; the min term is summed
// over its four lanes in integers and kept in one float.
struct q5_K_format {
    typedef block_q5_K x_block;
    typedef q4_K_format::y_prep y_prep;
    struct x_prep : x_runs { __m128i mins; float d, dmin; };
    struct acc_t { __m256 acc; float summ; };

    static void prep_x(const block_q5_K& b, x_prep* p) {
        const __m256i sm = kq_scales_mins(b.scales);
        p->mins = _mm256_extracti128_si256(sm, 1);
        spread_scales(_mm256_castsi256_si128(sm), p);
        const __m256i m4 = _mm256_set1_epi8(0xF);
        const __m256i one = _mm256_set1_epi8(1);
        const __m256i hbits = _mm256_loadu_si256((const __m256i*)b.qh);
        for (int g = 0; g < 4; ++g) {
            const __m256i bits = _mm256_loadu_si256((const __m256i*)(b.qs + 32 * g));
            const __m256i h_l = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hbits, 2 * g), one), 4);
            const __m256i h_h = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hbits, 2 * g + 1), one), 4);
            p->code[2 * g] = _mm256_or_si256(_mm256_and_si256(bits, m4), h_l);
            p->code[2 * g + 1] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(bits, 4), m4), h_h);
        }
        p->d = GGML_FP16_TO_FP32(b.d);
        p->dmin = GGML_FP16_TO_FP32(b.dmin);
    }
    static void prep_y(const block_q8_K& b, y_prep* p) { p->pairs = kq_bsum_pairs(b.bsums); }
    static __m256i pairs(const x_prep& x, int c, __m256i q8, const y_prep&) {
        return _mm256_maddubs_epi16(x.code[c], q8);
    }
    static void zero(acc_t* a) { a->acc = _mm256_setzero_ps(), a->summ = 0.0f; }
    static void add(acc_t* a, const x_prep& x, const block_q8_K& yb, const y_prep& y, __m256i sumi) {
        const float D = yb.d * x.d;
        const float Dm = -yb.d * x.dmin;
        __m128i mp = _mm_madd_epi16(x.mins, y.pairs);
        mp = _mm_add_epi32(mp, _mm_unpackhi_epi64(mp, mp));
        mp = _mm_add_epi32(mp, _mm_shuffle_epi32(mp, 1));
        a->summ = fmaf(Dm, (float)_mm_cvtsi128_si32(mp), a->summ);
        a->acc = _mm256_fmadd_ps(_mm256_set1_ps(D), _mm256_cvtepi32_ps(sumi), a->acc);
    }
    static float result(const acc_t& a) { return kq_hsum_ps(a.acc) + a.summ; }
};

// Q6_K: codes 0..63 of runs 4h + g from ql and qh, taken as code - 32 by
// subtracting 32 * q8 pair by pair; the scale codes are signed and belong to
// 16-value halves, so a run's pairs take two of them.
struct q6_K_format {
    typedef block_q6_K x_block;
    struct x_prep : x_runs { float d; };
    struct y_prep { __m256i off[8]; };
    struct acc_t { __m256 acc; };

    static void prep_x(const block_q6_K& b, x_prep* p) {
        const __m256i m4 = _mm256_set1_epi8(0xF);
        const __m256i m2 = _mm256_set1_epi8(3);
        const __m256i sc16 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i*)b.scales));
        const __m128i sc_lo = _mm256_castsi256_si128(sc16);
        const __m128i sc_hi = _mm256_extracti128_si256(sc16, 1);
        const __m256i scales[2] = {_mm256_set_m128i(sc_lo, sc_lo), _mm256_set_m128i(sc_hi, sc_hi)};
        for (int h = 0; h < 2; ++h) {
            const __m256i ql0 = _mm256_loadu_si256((const __m256i*)(b.ql + 64 * h));
            const __m256i ql1 = _mm256_loadu_si256((const __m256i*)(b.ql + 64 * h + 32));
            const __m256i qh = _mm256_loadu_si256((const __m256i*)(b.qh + 32 * h));
            const __m256i lows[4] = {_mm256_and_si256(ql0, m4), _mm256_and_si256(ql1, m4),
                                     _mm256_and_si256(_mm256_srli_epi16(ql0, 4), m4),
                                     _mm256_and_si256(_mm256_srli_epi16(ql1, 4), m4)};
            for (int g = 0; g < 4; ++g) {
                const __m256i high = _mm256_and_si256(_mm256_srli_epi16(qh, 2 * g), m2);
                p->code[4 * h + g] = _mm256_or_si256(lows[g], _mm256_slli_epi16(high, 4));
                p->scale[4 * h + g] = _mm256_shuffle_epi8(scales[h], kq_word_pair_shuffle(2 * g, 2 * g + 1));
            }
        }
        p->d = GGML_FP16_TO_FP32(b.d);
    }
    static void prep_y(const block_q8_K& b, y_prep* p) {
        for (int c = 0; c < 8; ++c) {
            p->off[c] = _mm256_maddubs_epi16(_mm256_set1_epi8(32), _mm256_loadu_si256((const __m256i*)(b.qs + 32 * c)));
        }
    }
    static __m256i pairs(const x_prep& x, int c, __m256i q8, const y_prep& y) {
        return _mm256_sub_epi16(_mm256_maddubs_epi16(x.code[c], q8), y.off[c]);
    }
    static void zero(acc_t* a) { a->acc = _mm256_setzero_ps(); }
    static void add(acc_t* a, const x_prep& x, const block_q8_K& yb, const y_prep&, __m256i sumi) {
        const float D = x.d * yb.d;
        a->acc = _mm256_fmadd_ps(_mm256_set1_ps(D), _mm256_cvtepi32_ps(sumi), a->acc);
    }
    static float result(const acc_t& a) { return kq_reduce_lanes8(a.acc); }
};

template <typename F, int mr, int nr>
void tile(int nb, const char* x, size_t xs, const char* y, size_t ys, float* d, size_t ds) {
    const typename F::x_block* xr[mr];
    const block_q8_K* yr[nr];
    for (int i = 0; i < mr; ++i) xr[i] = (const typename F::x_block*)(x + i * xs);
    for (int j = 0; j < nr; ++j) yr[j] = (const block_q8_K*)(y + j * ys);
    typename F::acc_t acc[mr][nr];
    for (int i = 0; i < mr; ++i)
        for (int j = 0; j < nr; ++j) F::zero(&acc[i][j]);

    typename F::x_prep xp[mr];
    typename F::y_prep yp[nr];
    for (int b = 0; b < nb; ++b) {
        for (int i = 0; i < mr; ++i) F::prep_x(xr[i][b], &xp[i]);
        for (int j = 0; j < nr; ++j) F::prep_y(yr[j][b], &yp[j]);
        // the integer sums of every pair, run by run, with one weight row's
        // codes in registers at a time; exact, so their order is free
        __m256i sumi[mr][nr];
        for (int i = 0; i < mr; ++i)
            for (int j = 0; j < nr; ++j) sumi[i][j] = _mm256_setzero_si256();
        for (int c = 0; c < 8; ++c) {
            for (int i = 0; i < mr; ++i) {
                for (int j = 0; j < nr; ++j) {
                    const __m256i q8 = _mm256_loadu_si256((const __m256i*)(yr[j][b].qs + 32 * c));
                    const __m256i p = F::pairs(xp[i], c, q8, yp[j]);
                    sumi[i][j] = _mm256_add_epi32(sumi[i][j], _mm256_madd_epi16(xp[i].scale[c], p));
                }
            }
        }
        for (int j = 0; j < nr; ++j)
            for (int i = 0; i < mr; ++i) F::add(&acc[i][j], xp[i], yr[j][b], yp[j], sumi[i][j]);
    }
    for (int j = 0; j < nr; ++j) {
        float* dj = (float*)((char*)d + j * ds);
        for (int i = 0; i < mr; ++i) dj[i] = F::result(acc[i][j]);
    }
}

template <typename F>
void gemm(int n, int nx, int ny, const void* vx, size_t xs, const void* vy, size_t ys, float* d, size_t ds) {
    static const ggml_gemm_tile_t tiles[MR][NR] = {
        {tile<F, 1, 1>, tile<F, 1, 2>, tile<F, 1, 3>, tile<F, 1, 4>},
        {tile<F, 2, 1>, tile<F, 2, 2>, tile<F, 2, 3>, tile<F, 2, 4>},
    };
    const int nb = n / QK_K;
    ggml_gemm_walk(tiles, nb, (size_t)nb * sizeof(typename F::x_block), X_BLOCK_BYTES, nx, ny,
                   (const char*)vx, xs, (const char*)vy, ys, d, ds);
}

} // namespace

void ggml_gemm_q4_K_q8_K_avx2(int n, int nx, int ny, const void* x, size_t xs, const void* y, size_t ys,
                              float* d, size_t ds, void*) {
    gemm<q4_K_format>(n, nx, ny, x, xs, y, ys, d, ds);
}

void ggml_gemm_q5_K_q8_K_avx2(int n, int nx, int ny, const void* x, size_t xs, const void* y, size_t ys,
                              float* d, size_t ds, void*) {
    gemm<q5_K_format>(n, nx, ny, x, xs, y, ys, d, ds);
}

void ggml_gemm_q6_K_q8_K_avx2(int n, int nx, int ny, const void* x, size_t xs, const void* y, size_t ys,
                              float* d, size_t ds, void*) {
    gemm<q6_K_format>(n, nx, ny, x, xs, y, ys, d, ds);
}

#endif
