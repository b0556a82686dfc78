// AVX2/FMA/F16C forms of the vector primitives: 32 elements per step in four
// 8-lane accumulators, which hide the fused multiply-add latency.
#include "cpu/vec.h"
#include "cpu/cpu-impl.h"

#if defined(HOSTLM_AVX2)

namespace {

float reduce(__m256 a0, __m256 a1, __m256 a2, __m256 a3) {
    const __m256 v = _mm256_add_ps(_mm256_add_ps(a0, a2), _mm256_add_ps(a1, a3));
    const __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 p = _mm_add_ps(h, _mm_movehl_ps(h, h));                // (0+2), (1+3)
    return _mm_cvtss_f32(_mm_add_ss(p, _mm_shuffle_ps(p, p, 0x1)));     // (0+2)+(1+3)
}

inline __m256 load_f16(const ggml_fp16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i*)p));
}

} // namespace

void ggml_vec_dot_f32_f32_avx2(int n, float* s, const float* x, const float* y) {
    const int np = n & ~31;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (int i = 0; i < np; i += 32) {
        a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i), a0);
        a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8), _mm256_loadu_ps(y + i + 8), a1);
        a2 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 16), _mm256_loadu_ps(y + i + 16), a2);
        a3 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 24), _mm256_loadu_ps(y + i + 24), a3);
    }
    float sum = reduce(a0, a1, a2, a3);
    for (int i = np; i < n; ++i) {
        sum = fmaf(x[i], y[i], sum);
    }
    *s = sum;
}

namespace {

// The F16 dot products of R rows of x (bx bytes apart) with one row y: each
// row keeps its four accumulators and its order, so every row gives the
// float of the one-row form; the halves of y are widened once for all rows.
template <int R>
void dot_f16_rows(int n, float* s, const char* vx, size_t bx, const ggml_fp16_t* y) {
    const int np = n & ~31;
    __m256 a[R][4];
    for (int r = 0; r < R; ++r) a[r][0] = a[r][1] = a[r][2] = a[r][3] = _mm256_setzero_ps();
    for (int i = 0; i < np; i += 32) {
        __m256 yv[4];
        for (int j = 0; j < 4; ++j) yv[j] = load_f16(y + i + 8 * j);
        for (int r = 0; r < R; ++r) {
            const ggml_fp16_t* x = (const ggml_fp16_t*)(vx + r * bx);
            for (int j = 0; j < 4; ++j) a[r][j] = _mm256_fmadd_ps(load_f16(x + i + 8 * j), yv[j], a[r][j]);
        }
    }
    for (int r = 0; r < R; ++r) {
        const ggml_fp16_t* x = (const ggml_fp16_t*)(vx + r * bx);
        double sum = reduce(a[r][0], a[r][1], a[r][2], a[r][3]);
        for (int i = np; i < n; ++i) {
            sum += (double)(GGML_FP16_TO_FP32(x[i]) * GGML_FP16_TO_FP32(y[i]));
        }
        s[r] = (float)sum;
    }
}

// The start of rows [r0, r1): the rows of a slice of the attention's key and
// value caches are short and far apart (a whole cache row between them),
// which the hardware prefetchers do not follow; long rows they follow once
// started.
void prefetch_row_starts(const char* x, size_t bx, size_t row_bytes, int r0, int r1) {
    const size_t head = row_bytes < 1024 ? row_bytes : 1024;
    for (int r = r0; r < r1; ++r) {
        for (size_t o = 0; o < head; o += 64) _mm_prefetch(x + r * bx + o, _MM_HINT_T0);
    }
}

} // namespace

void ggml_vec_dot_f16_f16_avx2(int n, float* s, const ggml_fp16_t* x, const ggml_fp16_t* y) {
    dot_f16_rows<1>(n, s, (const char*)x, 0, y);
}

void ggml_vec_dot_f16_rows_avx2(int n, float* s, const void* vx, size_t bx, const void* vy, int nr) {
    const char* x = (const char*)vx;
    const ggml_fp16_t* y = (const ggml_fp16_t*)vy;
    const size_t row_bytes = (size_t)n * sizeof(ggml_fp16_t);
    // AHEAD rows ahead, and never past the nr rows (another task's, perhaps)
    const int AHEAD = 16;
    prefetch_row_starts(x, bx, row_bytes, 0, nr < AHEAD ? nr : AHEAD);
    int r = 0;
    for (; r + 2 <= nr; r += 2) {
        prefetch_row_starts(x, bx, row_bytes, r + AHEAD, r + AHEAD + 2 < nr ? r + AHEAD + 2 : nr);
        dot_f16_rows<2>(n, s + r, x + r * bx, bx, y);
    }
    for (; r < nr; ++r) dot_f16_rows<1>(n, s + r, x + r * bx, bx, y);
}

void ggml_vec_mad_f32_unroll_avx2(int n, int xs, int vs, float* y, const float* xv,
                                  const float* vv) {
    const float* x[GGML_VEC_MAD_UNROLL];
    __m256 v[GGML_VEC_MAD_UNROLL];
    float vs_[GGML_VEC_MAD_UNROLL];
    for (int k = 0; k < GGML_VEC_MAD_UNROLL; ++k) {
        x[k]   = (const float*)((const char*)xv + (size_t)k * xs);
        vs_[k] = *(const float*)((const char*)vv + (size_t)k * vs);
        v[k]   = _mm256_set1_ps(vs_[k]);
    }
    const int np = n & ~31;
    for (int i = 0; i < np; i += 32) {
        for (int j = 0; j < 4; ++j) {
            __m256 acc = _mm256_loadu_ps(y + i + 8 * j);
            for (int k = 0; k < GGML_VEC_MAD_UNROLL; ++k) {
                acc = _mm256_fmadd_ps(_mm256_loadu_ps(x[k] + i + 8 * j), v[k], acc);
            }
            _mm256_storeu_ps(y + i + 8 * j, acc);
        }
    }
    for (int i = np; i < n; ++i) {
        for (int k = 0; k < GGML_VEC_MAD_UNROLL; ++k) y[i] += x[k][i] * vs_[k];
    }
}

#endif
