// AVX2/FMA/F16C forms of tensor library v2's float dot products; each gives
// the float of its scalar form in vec.cpp.
#include "cpu/vec.h"

#if defined(HOSTLM_AVX2)

#include <immintrin.h>

namespace {

// Unaligned loads, so rows may start at any float; the overload for halves lets one loop serve
// both types.
inline __m256 load(const float* p) { return _mm256_loadu_ps(p); }
inline __m256 load(const ggml_v2_fp16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i*)p));
}

// np must be a multiple of 32, since each step reads 32 whole elements; np = 0 gives 0.
template <typename T> float dot_steps(int np, const T* x, const T* y) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (int i = 0; i < np; i += 32) {
        a0 = _mm256_fmadd_ps(load(x + i), load(y + i), a0);
        a1 = _mm256_fmadd_ps(load(x + i + 8), load(y + i + 8), a1);
        a2 = _mm256_fmadd_ps(load(x + i + 16), load(y + i + 16), a2);
        a3 = _mm256_fmadd_ps(load(x + i + 24), load(y + i + 24), a3);
    }
    // Float addition is not associative: regrouping these sums could break bit equality with the
    // scalar form.
    const __m256 a = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
    const __m128 t = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    const __m128 h = _mm_hadd_ps(t, t); // t0 + t1, t2 + t3
    return _mm_cvtss_f32(_mm_hadd_ps(h, h));
}

} // namespace

void ggml_v2_vec_dot_f32_avx2(int n, float* s, const float* x, const float* y) {
    // Clears the low five bits: n = 70 gives np = 64 and a tail of 6.
    const int np = n & ~31;
    float sum = dot_steps(np, x, y);
    for (int i = np; i < n; ++i) sum += x[i] * y[i];
    *s = sum;
}

void ggml_v2_vec_dot_f16_avx2(int n, float* s, const ggml_v2_fp16_t* x, const ggml_v2_fp16_t* y) {
    const int np = n & ~31;
    double sum = dot_steps(np, x, y);
    for (int i = np; i < n; ++i) {
        // The tail reads the half table, so ggml_v2_init must have run; a product of two halves is
        // exact in float.
        sum += (double)(GGML_V2_FP16_TO_FP32(x[i]) * GGML_V2_FP16_TO_FP32(y[i]));
    }
    *s = (float)sum;
}

#endif
