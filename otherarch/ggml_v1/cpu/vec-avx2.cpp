// AVX2/FMA/F16C form of v1's half-precision dot product: 32 halves per step,
// widened in registers, into four 8-lane accumulators.
#include "cpu/ggml_v1-cpu.h"

#if defined(HOSTLM_AVX2)

namespace {

inline __m256 load_f16(const ggml_v1_fp16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i*)p));
}

} // namespace

void ggml_v1_vec_dot_f16_avx2(int n, float* s, const ggml_v1_fp16_t* x, const ggml_v1_fp16_t* y) {
    const int np = n & ~31;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (int k = 0; k < np; k += 32) {
        a0 = _mm256_fmadd_ps(load_f16(x + k), load_f16(y + k), a0);
        a1 = _mm256_fmadd_ps(load_f16(x + k + 8), load_f16(y + k + 8), a1);
        a2 = _mm256_fmadd_ps(load_f16(x + k + 16), load_f16(y + k + 16), a2);
        a3 = _mm256_fmadd_ps(load_f16(x + k + 24), load_f16(y + k + 24), a3);
    }
    // (A0 + A1) + (A2 + A3), then lanes l + (l + 4), then (0+1) + (2+3)
    const __m256 t = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
    const __m128 u = _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
    const __m128 v = _mm_hadd_ps(u, u);
    double sum = _mm_cvtss_f32(_mm_hadd_ps(v, v));

    for (int i = np; i < n; ++i) {
        sum += (double)(ggml_v1_lookup_fp16_to_fp32(x[i]) * ggml_v1_lookup_fp16_to_fp32(y[i]));
    }
    *s = (float)sum;
}

#endif
