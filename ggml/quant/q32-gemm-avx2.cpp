// AVX2 blocked products of Q4_0 and Q8_0 weight rows with Q8_0 activation
// rows: register tiles of 2 weight rows by 4 activation rows, each weight
// block unpacked once for four activation rows and each activation block
// prepared once for two weight rows. Every result takes the row dot
// product's steps in its order (one 8-lane sum, one fused multiply-add per
// block by the float product of the two scales, the same lane reduction), so
// it has the bits of ggml_vec_dot_q4_0_q8_0_avx2 / ggml_vec_dot_q8_0_q8_0_avx2.
#include "cpu/gemm.h"
#include "quant/q32-avx2.h"

#if defined(HOSTLM_AVX2)

namespace {

using namespace q32_avx2;

const int MR = 2;
const int NR = 4;
// Weight rows whose blocks stay in the L2 cache while the activation rows
// pass by, four at a time.
const size_t X_BLOCK_BYTES = 192 * 1024;

// A scale broadcast over all lanes, kept a vector: the pair's scale is then
// one vector product of two broadcasts instead of a scalar product and its
// broadcast (which a compiler would otherwise fold it back into).
inline __m256 broadcast(float v) {
    __m256 b = _mm256_set1_ps(v);
    __asm__("" : "+x"(b));
    return b;
}

// A format's steps per block pair, as the row dot product takes them:
// prep_x and prep_y once per block, groups (the eight exact group sums as
// floats) and scale (the float product of the two scales) per pair, and for
// the formats with a minimum the term fmaf(s_y, m_x, sum) per pair.

// Unsigned codes u of x against the Q8_0 codes of y, offset by K:
// u * y - K * y pair by pair, where K * y belongs to the activation block.
template <int K>
struct offset_q8_0 {
    typedef block_q8_0 y_block;
    struct y_prep { __m256i q, off; float d; };
    static const bool has_min = false;
    static y_prep prep_y(const block_q8_0& b) {
        const __m256i q = _mm256_loadu_si256((const __m256i*)b.qs);
        return {q, _mm256_maddubs_epi16(_mm256_set1_epi8(K), q), fp16(b.d)};
    }
    template <typename XP>
    static __m256 groups(const XP& x, const y_prep& y) {
        return groups_of_pairs(_mm256_sub_epi16(_mm256_maddubs_epi16(x.u, y.q), y.off));
    }
};

// Unsigned codes u of x against the Q8_1 codes of y, with the minimum term.
struct unsigned_q8_1 {
    typedef block_q8_1 y_block;
    struct y_prep { __m256i q; float d, s; };
    static const bool has_min = true;
    static y_prep prep_y(const block_q8_1& b) {
        return {_mm256_loadu_si256((const __m256i*)b.qs), b.d, b.s};
    }
    template <typename XP>
    static __m256 groups(const XP& x, const y_prep& y) {
        return groups_of_pairs(_mm256_maddubs_epi16(x.u, y.q));
    }
};

struct q4_0_format : offset_q8_0<8> {
    typedef block_q4_0 x_block;
    struct x_prep { __m256i u; float d; };
    static x_prep prep_x(const block_q4_0& b) { return {nibbles(b.qs), fp16(b.d)}; }
};

struct q5_0_format : offset_q8_0<16> {
    typedef block_q5_0 x_block;
    struct x_prep { __m256i u; float d; };
    static x_prep prep_x(const block_q5_0& b) { return {codes5(b.qs, b.qh), fp16(b.d)}; }
};

struct q4_1_format : unsigned_q8_1 {
    typedef block_q4_1 x_block;
    struct x_prep { __m256i u; float d, m; };
    static x_prep prep_x(const block_q4_1& b) { return {nibbles(b.qs), fp16(b.d), fp16(b.m)}; }
};

struct q5_1_format : unsigned_q8_1 {
    typedef block_q5_1 x_block;
    struct x_prep { __m256i u; float d, m; };
    static x_prep prep_x(const block_q5_1& b) { return {codes5(b.qs, b.qh), fp16(b.d), fp16(b.m)}; }
};

// Q8_0: |x| times y with x's sign moved onto y (exact while y is never -128
// where x is negative, which the quantizer keeps).
struct q8_0_format {
    typedef block_q8_0 x_block;
    typedef block_q8_0 y_block;
    struct x_prep { __m256i q, abs; float d; };
    struct y_prep { __m256i q; float d; };
    static const bool has_min = false;
    static x_prep prep_x(const block_q8_0& b) {
        const __m256i q = _mm256_loadu_si256((const __m256i*)b.qs);
        return {q, _mm256_sign_epi8(q, q), fp16(b.d)};
    }
    static y_prep prep_y(const block_q8_0& b) {
        return {_mm256_loadu_si256((const __m256i*)b.qs), fp16(b.d)};
    }
    static __m256 groups(const x_prep& x, const y_prep& y) {
        return groups_of_pairs(_mm256_maddubs_epi16(x.abs, _mm256_sign_epi8(y.q, x.q)));
    }
};

template <typename F>
inline void add_min(const typename F::x_prep& x, const typename F::y_prep& y, float* sum) {
    if constexpr (F::has_min) *sum = fmaf(y.s, x.m, *sum);
}

// One tile of mr <= MR weight rows by nr <= NR activation rows over all nb
// blocks.
template <typename F, int mr, int nr>
void tile(int nb, const char* x, size_t xs, const char* y, size_t ys, float* d, size_t ds) {
    const typename F::x_block* xr[mr];
    const typename F::y_block* yr[nr];
    for (int i = 0; i < mr; ++i) xr[i] = (const typename F::x_block*)(x + i * xs);
    for (int j = 0; j < nr; ++j) yr[j] = (const typename F::y_block*)(y + j * ys);
    __m256 acc[mr][nr];
    float sum_min[mr][nr];
    for (int i = 0; i < mr; ++i)
        for (int j = 0; j < nr; ++j) acc[i][j] = _mm256_setzero_ps(), sum_min[i][j] = 0.0f;
    for (int b = 0; b < nb; ++b) {
        typename F::x_prep xp[mr];
        __m256 dx[mr];
        for (int i = 0; i < mr; ++i) xp[i] = F::prep_x(xr[i][b]), dx[i] = broadcast(xp[i].d);
        for (int j = 0; j < nr; ++j) {
            const typename F::y_prep yp = F::prep_y(yr[j][b]);
            const __m256 dy = broadcast(yp.d);
            for (int i = 0; i < mr; ++i) {
                // the lanes of dx * dy are the float product of the two scales
                acc[i][j] = _mm256_fmadd_ps(_mm256_mul_ps(dx[i], dy), F::groups(xp[i], yp), acc[i][j]);
                add_min<F>(xp[i], yp, &sum_min[i][j]);
            }
        }
    }
    for (int j = 0; j < nr; ++j) {
        float* dj = (float*)((char*)d + j * ds);
        for (int i = 0; i < mr; ++i) {
            dj[i] = F::has_min ? reduce_lanes(acc[i][j]) + sum_min[i][j] : reduce_lanes(acc[i][j]);
        }
    }
}

template <typename F>
void gemm(int n, int nx, int ny, const void* vx, size_t xs, const void* vy, size_t ys, float* d,
          size_t ds) {
    static const ggml_gemm_tile_t tiles[MR][NR] = {
        {tile<F, 1, 1>, tile<F, 1, 2>, tile<F, 1, 3>, tile<F, 1, 4>},
        {tile<F, 2, 1>, tile<F, 2, 2>, tile<F, 2, 3>, tile<F, 2, 4>},
    };
    const int nb = n / 32;
    ggml_gemm_walk(tiles, nb, (size_t)nb * sizeof(typename F::x_block), X_BLOCK_BYTES, nx, ny,
                   (const char*)vx, xs, (const char*)vy, ys, d, ds);
}

} // namespace

void ggml_gemm_q4_0_q8_0_avx2(int n, int nx, int ny, const void* x, size_t xs, const void* y,
                              size_t ys, float* d, size_t ds, void*) {
    gemm<q4_0_format>(n, nx, ny, x, xs, y, ys, d, ds);
}

void ggml_gemm_q4_1_q8_1_avx2(int n, int nx, int ny, const void* x, size_t xs, const void* y,
                              size_t ys, float* d, size_t ds, void*) {
    gemm<q4_1_format>(n, nx, ny, x, xs, y, ys, d, ds);
}

void ggml_gemm_q5_0_q8_0_avx2(int n, int nx, int ny, const void* x, size_t xs, const void* y,
                              size_t ys, float* d, size_t ds, void*) {
    gemm<q5_0_format>(n, nx, ny, x, xs, y, ys, d, ds);
}

void ggml_gemm_q5_1_q8_1_avx2(int n, int nx, int ny, const void* x, size_t xs, const void* y,
                              size_t ys, float* d, size_t ds, void*) {
    gemm<q5_1_format>(n, nx, ny, x, xs, y, ys, d, ds);
}

void ggml_gemm_q8_0_q8_0_avx2(int n, int nx, int ny, const void* x, size_t xs, const void* y,
                              size_t ys, float* d, size_t ds, void*) {
    gemm<q8_0_format>(n, nx, ny, x, xs, y, ys, d, ds);
}

#endif
