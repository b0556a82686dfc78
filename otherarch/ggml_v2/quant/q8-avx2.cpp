// AVX2/FMA/F16C forms of tensor library v2's 8-bit kernels: the run-time
// quantizers of q8_0 and q8_1b and the q8_0 dot product. Each gives the
// bytes or the float of its scalar form in q8.cpp.
#include "quant/ggml_v2-quants-avx2.h"

#if defined(HOSTLM_AVX2)

#include "ggml/quant/quant-rules.h"

using namespace v2_avx2;

namespace {

inline void store_sums(block_v2_q8_0&, __m256i, float) {}
inline void store_sums(block_v2_q8_1b& b, __m256i q, float d) {
    const __m256i quads = quad_sums_i8(q); // lanes 0-3: codes 0-15, lanes 4-7: codes 16-31
    b.s0 = (float)hsum_i32x4(_mm256_castsi256_si128(quads)) * d;
    b.s1 = (float)hsum_i32x4(_mm256_extracti128_si256(quads, 1)) * d;
}

template <typename Block> void quantize_q8(const float* x, void* vy, int k) {
    Block* y = static_cast<Block*>(vy);
    for (int i = 0; i < k / QK8_0; ++i, x += QK8_0) {
        __m256 v[4];
        load32(x, v);
        const float amax = absmax32(v);
        const float id = amax != 0.0f ? 127.0f / amax : 0.0f;
        const float d = amax * ggml_quant::kInv127;
        const __m256i q = round_pack32(v, id);
        _mm256_storeu_si256((__m256i*)y[i].qs, q);
        y[i].d = d;
        store_sums(y[i], q, d);
    }
}

} // namespace

void ggml_v2_quantize_row_q8_0_avx2(const float* x, void* y, int k) {
    quantize_q8<block_v2_q8_0>(x, y, k);
}
void ggml_v2_quantize_row_q8_1b_avx2(const float* x, void* y, int k) {
    quantize_q8<block_v2_q8_1b>(x, y, k);
}

void ggml_v2_vec_dot_q8_0_q8_0_avx2(int n, float* s, const void* vx, const void* vy) {
    const block_v2_q8_0* x = static_cast<const block_v2_q8_0*>(vx);
    const block_v2_q8_0* y = static_cast<const block_v2_q8_0*>(vy);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < n / QK8_0; ++i) {
        const __m256 p = groups_signed(load_i8(x[i].qs), load_i8(y[i].qs));
        acc = _mm256_fmadd_ps(p, _mm256_set1_ps(x[i].d * y[i].d), acc);
    }
    *s = reduce_lanes(acc);
}

#endif // HOSTLM_AVX2
