// AVX2/FMA/F16C forms of v1's float and half-precision vector primitives:
// 32 values per step into four 8-lane accumulators.
#include "cpu/ggml_v1-cpu.h"

#if defined(HOSTLM_AVX2)

#include <math.h>

namespace {

// Unaligned loads, so rows may start at any float or half; the half overload widens 16 bytes to
// eight floats.
inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
inline __m256 load8(const ggml_v1_fp16_t* p) { return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i*)p)); }

inline float widen(float x) { return x; }
// Needs the table that the first ggml_v1_init fills, whereas load8 converts in hardware.
inline float widen(ggml_v1_fp16_t x) { return ggml_v1_lookup_fp16_to_fp32(x); }

template <typename T>
float dot(int n, const T* x, const T* y) {
    // Rounds down to a multiple of 32: n = 70 gives np = 64, two steps and a tail of six.
    const int np = n & ~31;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (int k = 0; k < np; k += 32) {
        a0 = _mm256_fmadd_ps(load8(x + k), load8(y + k), a0);
        a1 = _mm256_fmadd_ps(load8(x + k + 8), load8(y + k + 8), a1);
        a2 = _mm256_fmadd_ps(load8(x + k + 16), load8(y + k + 16), a2);
        a3 = _mm256_fmadd_ps(load8(x + k + 24), load8(y + k + 24), a3);
    }
    double sum = ggml_v1_reduce_lanes_avx2(a0, a1, a2, a3);
    // The product is rounded to float before widening, as in the scalar form; widening a factor
    // first would change the bits.
    for (int i = np; i < n; ++i) sum += (double)(widen(x[i]) * widen(y[i]));
    return (float)sum;
}

} // namespace

void ggml_v1_vec_dot_f32_avx2(int n, float* s, const float* x, const float* y) { *s = dot(n, x, y); }

void ggml_v1_vec_dot_f16_avx2(int n, float* s, const ggml_v1_fp16_t* x, const ggml_v1_fp16_t* y) {
    *s = dot(n, x, y);
}

void ggml_v1_vec_mad_f32_avx2(int n, float* y, const float* x, float v) {
    const int np = n & ~7;
    const __m256 vv = _mm256_set1_ps(v);
    for (int i = 0; i < np; i += 8) {
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(_mm256_loadu_ps(x + i), vv, _mm256_loadu_ps(y + i)));
    }
    // fmaf rounds once, like the vector step, so results don't depend on where the tail begins.
    for (int i = np; i < n; ++i) y[i] = fmaf(x[i], v, y[i]);
}

#endif
