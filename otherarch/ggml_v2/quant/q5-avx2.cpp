// AVX2/FMA/F16C forms of tensor library v2's 5-bit dot products, in both
// nibble orders. Each gives the float of its scalar form in q5.cpp.
#include "quant/ggml_v2-quants-avx2.h"

#if defined(HOSTLM_AVX2)

using namespace v2_avx2;
using O = ggml_v2_order;

namespace {

// Both order variants share this loop and differ only in how codes5 puts a code together. With
// blocks of 32, n = 64 makes two passes; values past the last whole block would be left out of the
// sum.
template <O order> void dot_q5_0(int n, float* s, const void* vx, const void* vy) {
    const block_v2_q5_0* x = static_cast<const block_v2_q5_0*>(vx);
    const block_v2_q8_0* y = static_cast<const block_v2_q8_0*>(vy);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < n / QK8_0; ++i) {
        // The 16 is the bias the scalar form takes off each code, so code 0 weighs -16, code 16
        // weighs 0 and code 31 weighs 15.
        const __m256 p = groups_offset(codes5<order>(x[i].qs, x[i].qh), load_i8(y[i].qs), 16);
        // The two scales are multiplied together before the fused add, as in the scalar form.
        // Another grouping would round differently and the two forms would no longer agree bit for
        // bit.
        acc = _mm256_fmadd_ps(p, _mm256_set1_ps(widen(x[i].d) * y[i].d), acc);
    }
    *s = reduce_lanes(acc);
}

template <O order, typename Y> void dot_q5_1(int n, float* s, const void* vx, const void* vy) {
    const block_v2_q5_1* x = static_cast<const block_v2_q5_1*>(vx);
    const Y* y = static_cast<const Y*>(vy);
    __m256 acc = _mm256_setzero_ps();
    float t = 0.0f;
    for (int i = 0; i < n / QK8_1; ++i) {
        const __m256 p = groups_unsigned(codes5<order>(x[i].qs, x[i].qh), load_i8(y[i].qs));
        acc = _mm256_fmadd_ps(p, _mm256_set1_ps(widen(x[i].d) * y[i].d), acc);
        // A q5_1 value is code * d + m, so the m part of the dot product is m times the sum of y's
        // values. That part gathers in t, apart from the lanes, and joins them only after the
        // loop.
        t = ggml_v2_offset_term(y[i], widen(x[i].m), t);
    }
    *s = reduce_lanes(acc) + t;
}

} // namespace

void ggml_v2_vec_dot_q5_0_q8_0_unshuffled_avx2(int n, float* s, const void* x, const void* y) {
    dot_q5_0<O::unshuffled>(n, s, x, y);
}
void ggml_v2_vec_dot_q5_0_q8_0_shuffled_avx2(int n, float* s, const void* x, const void* y) {
    dot_q5_0<O::shuffled>(n, s, x, y);
}
void ggml_v2_vec_dot_q5_1_q8_1_avx2(int n, float* s, const void* x, const void* y) {
    dot_q5_1<O::unshuffled, block_v2_q8_1>(n, s, x, y);
}
void ggml_v2_vec_dot_q5_1_q8_1b_avx2(int n, float* s, const void* x, const void* y) {
    dot_q5_1<O::shuffled, block_v2_q8_1b>(n, s, x, y);
}

#endif // HOSTLM_AVX2
