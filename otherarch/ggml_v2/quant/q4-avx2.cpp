// AVX2/FMA/F16C forms of tensor library v2's 4-bit kernels: the shuffled
// order's run-time quantizers of q4_0 and q4_1 and the six dot products.
// Each gives the bytes or the float of its scalar form in q4.cpp.
#include "quant/ggml_v2-quants-avx2.h"

#if defined(HOSTLM_AVX2)

#include "ggml/quant/quant-rules.h"

using namespace v2_avx2;
using O = ggml_v2_order;

namespace {

// Codes are stored with a bias of 8, which groups_offset removes in integers before anything is
// scaled: code 3 against activation 10 adds 30 - 80 = -50, the product of -5 and 10.
template <O order> void dot_q4_0(int n, float* s, const void* vx, const void* vy) {
    const block_v2_q4_0* x = static_cast<const block_v2_q4_0*>(vx);
    const block_v2_q8_0* y = static_cast<const block_v2_q8_0*>(vy);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < n / QK8_0; ++i) {
        const __m256 p = groups_offset(codes4<order>(x[i].qs), load_i8(y[i].qs), 8);
        acc = _mm256_fmadd_ps(p, _mm256_set1_ps(x[i].d * y[i].d), acc);
    }
    *s = reduce_lanes(acc);
}

// A weight is code * d + m, so the dot product splits in two: the lanes gather the code products,
// and t gathers each m times the scaled activation sum held in y. t joins after the lanes are
// reduced, as in the scalar form; another order could round differently.
template <O order, typename Y> void dot_q4_1(int n, float* s, const void* vx, const void* vy) {
    const block_v2_q4_1* x = static_cast<const block_v2_q4_1*>(vx);
    const Y* y = static_cast<const Y*>(vy);
    __m256 acc = _mm256_setzero_ps();
    float t = 0.0f;
    for (int i = 0; i < n / QK8_1; ++i) {
        const __m256 p = groups_unsigned(codes4<order>(x[i].qs), load_i8(y[i].qs));
        acc = _mm256_fmadd_ps(p, _mm256_set1_ps(x[i].d * y[i].d), acc);
        t = ggml_v2_offset_term(y[i], x[i].m, t);
    }
    *s = reduce_lanes(acc) + t;
}

// Scales of a pair of 16-value blocks times the activation scale: lanes 0-3
// the first, lanes 4-7 the second.
inline __m256 pair_scales(float d0, float d1, float dy) {
    const float a = d0 * dy, b = d1 * dy;
    return _mm256_setr_ps(a, a, a, a, b, b, b, b);
}

} // namespace

// The extreme e lands on code 0, since e * (-8 / e) + 8 = 0. For a range of -4 to 4, the tie gives
// e = 4, id = -2 and d = -0.5: 4 becomes code 0, while -4 reaches 16, is capped at 15 and decodes
// to 7 * -0.5 = -3.5.
void ggml_v2_quantize_row_q4_0_shuffled_avx2(const float* x, void* vy, int k) {
    block_v2_q4_0* y = static_cast<block_v2_q4_0*>(vy);
    for (int i = 0; i < k / QK4_0; ++i, x += QK4_0) {
        __m256 v[4];
        load32(x, v);
        float lo, hi;
        min_max32(x, v, &lo, &hi);
        const float e = ggml_v2_q4_0_extreme(lo, hi);
        // An all-zero block takes id = 0, so its codes are all 8 and decode to zero. The sign of a
        // zero e still reaches the stored d, so it matters which zero min_max32 returns.
        const float id = e != 0.0f ? -8.0f / e : 0.0f;
        y[i].d = e * -0.125f;
        store_shuffled(round_codes4(v, _mm256_set1_ps(id), 8), y[i].qs);
    }
}

void ggml_v2_quantize_row_q4_1_shuffled_avx2(const float* x, void* vy, int k) {
    block_v2_q4_1* y = static_cast<block_v2_q4_1*>(vy);
    for (int i = 0; i < k / QK4_1; ++i, x += QK4_1) {
        __m256 v[4];
        load32(x, v);
        float lo, hi;
        min_max32(x, v, &lo, &hi);
        const float d = (hi - lo) * ggml_quant::kInv15;
        // A constant block has d = 0: its codes are all 0 and decode to m. With lo = -1 and hi =
        // 2, d is about 0.2 and id about 5, so the value 1 gets code 10.
        const float id = d != 0.0f ? ggml_quant::kBelow15 / (hi - lo) : 0.0f;
        y[i].d = d;
        y[i].m = lo;
        const __m256 vlo = _mm256_set1_ps(lo);
        // Subtracting first and multiplying later keeps the two roundings of the scalar (x - lo) *
        // id; a fused form could change a code.
        for (__m256& r : v) r = _mm256_sub_ps(r, vlo);
        store_shuffled(round_codes4(v, _mm256_set1_ps(id), 0), y[i].qs);
    }
}

void ggml_v2_vec_dot_q4_0_q8_0_unshuffled_avx2(int n, float* s, const void* x, const void* y) {
    dot_q4_0<O::unshuffled>(n, s, x, y);
}
void ggml_v2_vec_dot_q4_0_q8_0_shuffled_avx2(int n, float* s, const void* x, const void* y) {
    dot_q4_0<O::shuffled>(n, s, x, y);
}

void ggml_v2_vec_dot_q4_1_q8_1_avx2(int n, float* s, const void* x, const void* y) {
    dot_q4_1<O::unshuffled, block_v2_q8_1>(n, s, x, y);
}
void ggml_v2_vec_dot_q4_1_q8_1b_avx2(int n, float* s, const void* x, const void* y) {
    dot_q4_1<O::shuffled, block_v2_q8_1b>(n, s, x, y);
}

void ggml_v2_vec_dot_q4_2_q8_0_avx2(int n, float* s, const void* vx, const void* vy) {
    const block_v2_q4_2* x = static_cast<const block_v2_q4_2*>(vx);
    const block_v2_q8_0* y = static_cast<const block_v2_q8_0*>(vy);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < n / QK8_0; ++i) {
        // For n = 64 there are two activation blocks and four weight blocks.
        const block_v2_q4_2* pair = x + 2 * i;
        const __m256 p = groups_offset(codes4_pair(pair[0].qs, pair[1].qs), load_i8(y[i].qs), 8);
        acc = _mm256_fmadd_ps(p, pair_scales(widen(pair[0].d), widen(pair[1].d), y[i].d), acc);
    }
    *s = reduce_lanes(acc);
}

void ggml_v2_vec_dot_q4_3_q8_1b_avx2(int n, float* s, const void* vx, const void* vy) {
    const block_v2_q4_3* x = static_cast<const block_v2_q4_3*>(vx);
    const block_v2_q8_1b* y = static_cast<const block_v2_q8_1b*>(vy);
    __m256 acc = _mm256_setzero_ps();
    float t = 0.0f;
    for (int i = 0; i < n / QK8_1; ++i) {
        const block_v2_q4_3* pair = x + 2 * i;
        const __m256 p = groups_unsigned(codes4_pair(pair[0].qs, pair[1].qs), load_i8(y[i].qs));
        acc = _mm256_fmadd_ps(p, pair_scales(widen(pair[0].d), widen(pair[1].d), y[i].d), acc);
        // Each half of the activation block has its own sum, because the two weight blocks have
        // different minimums.
        t = ggml_v2_offset_term(y[i], widen(pair[0].m), widen(pair[1].m), t);
    }
    *s = reduce_lanes(acc) + t;
}

#endif // HOSTLM_AVX2
