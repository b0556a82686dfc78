// AVX2/F16C forms of the row primitives: sixteen double lanes in four
// accumulators for the sums, four 8-lane maxima, and the exponential table
// read at sixteen half-precision differences converted at once.
#include "cpu/vec-rows.h"
#include "cpu/cpu-impl.h"

#if defined(HOSTLM_AVX2)

namespace {

// The grouping of these additions is part of the result: double addition is not associative, and
// reduce_16 in the scalar form adds the lanes in the same order. Regrouping here alone would make
// the two forms differ in their last bits.
double reduce(__m256d a0, __m256d a1, __m256d a2, __m256d a3) {
    const __m256d v = _mm256_add_pd(_mm256_add_pd(a0, a2), _mm256_add_pd(a1, a3));
    const __m128d lo = _mm256_castpd256_pd128(v);
    const __m128d hi = _mm256_extractf128_pd(v, 1);
    const __m128d h = _mm_add_pd(lo, hi);                       // (0+2), (1+3)
    return _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h))); // (0+2)+(1+3)
}

// Adds the eight floats of v to lanes (lo, hi) in double precision.
inline void add_wide(__m256 v, __m256d* lo, __m256d* hi) {
    *lo = _mm256_add_pd(*lo, _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
    *hi = _mm256_add_pd(*hi, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
}

} // namespace

// Whole blocks of sixteen go through the lanes and the rest is added one by one to the reduced
// sum: n = 20 gives np = 16, one block, then x[16] to x[19]. With n below 16 the lanes stay zero
// and the tail does all the work; n = 0 returns 0.
double ggml_vec_sum_f64_avx2(int n, const float* x) {
    const int np = n & ~15;
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    for (int i = 0; i < np; i += 16) {
        add_wide(_mm256_loadu_ps(x + i), &a0, &a1);
        add_wide(_mm256_loadu_ps(x + i + 8), &a2, &a3);
    }
    double sum = reduce(a0, a1, a2, a3);
    for (int i = np; i < n; ++i) sum += (double)x[i];
    return sum;
}

double ggml_vec_sum_sq_f64_avx2(int n, const float* x) {
    const int np = n & ~15;
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    for (int i = 0; i < np; i += 16) {
        const __m256 v0 = _mm256_loadu_ps(x + i);
        const __m256 v1 = _mm256_loadu_ps(x + i + 8);
        // The square is rounded to single precision before it is widened, as in the tail below and
        // the scalar form. Widening first would keep more bits and change the sum.
        add_wide(_mm256_mul_ps(v0, v0), &a0, &a1);
        add_wide(_mm256_mul_ps(v1, v1), &a2, &a3);
    }
    double sum = reduce(a0, a1, a2, a3);
    for (int i = np; i < n; ++i) sum += (double)(x[i] * x[i]);
    return sum;
}

float ggml_vec_max_f32_avx2(int n, const float* x) {
    const int np = n & ~31;
    __m256 a0 = _mm256_set1_ps(-INFINITY), a1 = a0, a2 = a0, a3 = a0;
    for (int i = 0; i < np; i += 32) {
        // The accumulator must stay the first operand: this instruction returns its second operand
        // when the two are equal or one is NaN, just as max_of does with a > b ? a : b. Swapped
        // operands could give another zero sign or NaN result than the scalar form.
        a0 = _mm256_max_ps(a0, _mm256_loadu_ps(x + i));
        a1 = _mm256_max_ps(a1, _mm256_loadu_ps(x + i + 8));
        a2 = _mm256_max_ps(a2, _mm256_loadu_ps(x + i + 16));
        a3 = _mm256_max_ps(a3, _mm256_loadu_ps(x + i + 24));
    }
    const __m256 v = _mm256_max_ps(_mm256_max_ps(a0, a2), _mm256_max_ps(a1, a3));
    const __m128 h = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 p = _mm_max_ps(h, _mm_movehl_ps(h, h));
    __m128 m = _mm_max_ss(p, _mm_shuffle_ps(p, p, 0x1));
    for (int i = np; i < n; ++i) m = _mm_max_ss(m, _mm_set_ss(x[i]));
    return _mm_cvtss_f32(m);
}

// y may be the same array as x, since each block reads all sixteen inputs before it stores any
// output and the tail reads x[i] before writing y[i]. The values are not normalized here; the
// returned sum is what a caller would divide by.
double ggml_vec_soft_max_f32_avx2(int n, float* y, const float* x, float max,
                                  const ggml_fp16_t* exp_table) {
    const int np = n & ~15;
    const __m256 vmax = _mm256_set1_ps(max);
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    // plain loads from the table beat gathers of 16-bit entries
    alignas(32) ggml_fp16_t h[16];
    alignas(32) ggml_fp16_t e[16];
    for (int i = 0; i < np; i += 16) {
        _mm_store_si128((__m128i*)h, _mm256_cvtps_ph(_mm256_sub_ps(_mm256_loadu_ps(x + i), vmax), _MM_FROUND_TO_NEAREST_INT));
        _mm_store_si128((__m128i*)(h + 8), _mm256_cvtps_ph(_mm256_sub_ps(_mm256_loadu_ps(x + i + 8), vmax), _MM_FROUND_TO_NEAREST_INT));
        // The bits of the half serve as an unsigned index, so the table needs an entry for each of
        // the 65536 patterns. For x = 1 and max = 3 the difference -2 is the half 0xC000, which
        // reads entry 49152.
        for (int l = 0; l < 16; ++l) e[l] = exp_table[h[l]];
        const __m256 e0 = _mm256_cvtph_ps(_mm_load_si128((const __m128i*)e));
        const __m256 e1 = _mm256_cvtph_ps(_mm_load_si128((const __m128i*)(e + 8)));
        _mm256_storeu_ps(y + i, e0);
        _mm256_storeu_ps(y + i + 8, e1);
        // The sum takes the widened table values, the very floats stored in y, so it matches the
        // row as written.
        add_wide(e0, &a0, &a1);
        add_wide(e1, &a2, &a3);
    }
    double sum = reduce(a0, a1, a2, a3);
    for (int i = np; i < n; ++i) {
        const ggml_fp16_t hh = GGML_FP32_TO_FP16(x[i] - max);
        y[i] = _cvtsh_ss(exp_table[hh]);
        sum += (double)y[i];
    }
    return sum;
}

#endif
