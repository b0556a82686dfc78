// AVX2 blocked products of Q4_0 and Q8_0 weight rows with Q8_0 activation
// rows: register tiles of 2 weight rows by 4 activation rows, each weight
// block unpacked once for four activation rows and each activation block
// prepared once for two weight rows. Every result takes the row dot
// product's steps in its order (one 8-lane sum, one fused multiply-add per
// block by the float product of the two scales, the same lane reduction), so
// it has the bits of ggml_vec_dot_q4_0_q8_0_avx2 / ggml_vec_dot_q8_0_q8_0_avx2.
#include "cpu/gemm.h"
#include "quant/quants.h"

#if defined(HOSTLM_AVX2)

namespace {

const int MR = 2;
const int NR = 4;
// Weight rows whose blocks stay in the L2 cache while the activation rows
// pass by, four at a time.
const size_t X_BLOCK_BYTES = 192 * 1024;

// b(k) = a(k) + a(k + 4), then (b0 + b2) + (b1 + b3).
inline float reduce_lanes(__m256 a) {
    const __m128 b = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    const __m128 c = _mm_add_ps(b, _mm_movehl_ps(b, b));
    return _mm_cvtss_f32(_mm_add_ss(c, _mm_movehdup_ps(c)));
}

// Lane g = exact sum of the pair sums 2g and 2g + 1, as floats.
inline __m256 groups_of_pairs(__m256i pairs) {
    return _mm256_cvtepi32_ps(_mm256_madd_epi16(pairs, _mm256_set1_epi16(1)));
}

inline float fp16(ggml_fp16_t h) { return GGML_FP16_TO_FP32(h); }

// Q4_0: codes (nibble - 8) in value order; the product of a block pair is
// nibble * y - 8 * y, pair by pair, and 8 * y belongs to the activation block.
struct q4_0_format {
    typedef block_q4_0 x_block;
    struct x_prep { __m256i u; float d; };
    struct y_prep { __m256i q, off; float d; };

    static x_prep prep_x(const block_q4_0& b) {
        const __m256i both = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i*)b.qs));
        const __m256i shifted = _mm256_srlv_epi64(both, _mm256_setr_epi64x(0, 0, 4, 4));
        return {_mm256_and_si256(shifted, _mm256_set1_epi8(0x0F)), fp16(b.d)};
    }
    static y_prep prep_y(const block_q8_0& b) {
        const __m256i q = _mm256_loadu_si256((const __m256i*)b.qs);
        return {q, _mm256_maddubs_epi16(_mm256_set1_epi8(8), q), fp16(b.d)};
    }
    static __m256 groups(const x_prep& x, const y_prep& y) {
        return groups_of_pairs(_mm256_sub_epi16(_mm256_maddubs_epi16(x.u, y.q), y.off));
    }
};

// Q8_0: |x| times y with x's sign moved onto y.
struct q8_0_format {
    typedef block_q8_0 x_block;
    struct x_prep { __m256i q, abs; float d; };
    struct y_prep { __m256i q; float d; };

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

// One tile of mr <= MR weight rows by nr <= NR activation rows over all nb
// blocks.
template <typename F, int mr, int nr>
void tile(int nb, const char* x, size_t xs, const char* y, size_t ys, float* d, size_t ds) {
    const typename F::x_block* xr[mr];
    const block_q8_0* yr[nr];
    for (int i = 0; i < mr; ++i) xr[i] = (const typename F::x_block*)(x + i * xs);
    for (int j = 0; j < nr; ++j) yr[j] = (const block_q8_0*)(y + j * ys);
    __m256 acc[mr][nr];
    for (int i = 0; i < mr; ++i)
        for (int j = 0; j < nr; ++j) acc[i][j] = _mm256_setzero_ps();
    for (int b = 0; b < nb; ++b) {
        typename F::x_prep xp[mr];
        for (int i = 0; i < mr; ++i) xp[i] = F::prep_x(xr[i][b]);
        for (int j = 0; j < nr; ++j) {
            const typename F::y_prep yp = F::prep_y(yr[j][b]);
            for (int i = 0; i < mr; ++i) {
                const __m256 g = F::groups(xp[i], yp);
                acc[i][j] = _mm256_fmadd_ps(_mm256_set1_ps(xp[i].d * yp.d), g, acc[i][j]);
            }
        }
    }
    for (int j = 0; j < nr; ++j) {
        float* dj = (float*)((char*)d + j * ds);
        for (int i = 0; i < mr; ++i) dj[i] = reduce_lanes(acc[i][j]);
    }
}

template <typename F>
void gemm(int n, int nx, int ny, const void* vx, size_t xs, const void* vy, size_t ys, float* d,
          size_t ds) {
    typedef void (*tile_t)(int, const char*, size_t, const char*, size_t, float*, size_t);
    static const tile_t tiles[MR][NR] = {
        {tile<F, 1, 1>, tile<F, 1, 2>, tile<F, 1, 3>, tile<F, 1, 4>},
        {tile<F, 2, 1>, tile<F, 2, 2>, tile<F, 2, 3>, tile<F, 2, 4>},
    };
    const char* x = (const char*)vx;
    const char* y = (const char*)vy;
    const int nb = n / QK8_0;
    const size_t row_bytes = (size_t)nb * sizeof(typename F::x_block);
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

} // namespace

void ggml_gemm_q4_0_q8_0_avx2(int n, int nx, int ny, const void* x, size_t xs, const void* y,
                              size_t ys, float* d, size_t ds, void*) {
    gemm<q4_0_format>(n, nx, ny, x, xs, y, ys, d, ds);
}

void ggml_gemm_q8_0_q8_0_avx2(int n, int nx, int ny, const void* x, size_t xs, const void* y,
                              size_t ys, float* d, size_t ds, void*) {
    gemm<q8_0_format>(n, nx, ny, x, xs, y, ys, d, ds);
}

#endif
