// Tensor library v2's 5-bit formats q5_0 and q5_1 in both nibble orders, in
// plain C++: the reference quantizers (which are also the run-time ones),
// the dequantizers and the dot products, which give the bits of the AVX2
// forms. The fifth bits sit at the same qh bits in both orders.
#include "quant/ggml_v2-quants.h"

#include "ggml/quant/quant-rules.h"

using namespace ggml_quant;
using O = ggml_v2_order;

namespace {

// 32 codes (0 .. 31): the low four bits into qs by the order, bit 4 into qh.
template <O order> inline void store_codes(const uint8_t* q, uint8_t* qs, uint8_t* qh) {
    // Only the low four bits depend on the order. That is why the fifth bits below are gathered
    // from q without looking at the template argument.
    ggml_v2_place_nibbles<order>(q, QK5_0, qs);
    const uint32_t bits = fifth_bits(q);
    // qh is a plain byte array inside the block, so the word is copied in rather than stored
    // through a cast pointer, which could be misaligned.
    memcpy(qh, &bits, sizeof(bits));
}

// d = m * -0.0625 from the first value m of largest magnitude, id = -16 / m;
// code = trunc(x * id + 16.5), capped at 31.
template <O order> void quantize_q5_0(const float* x, void* vy, int k) {
    block_v2_q5_0* y = static_cast<block_v2_q5_0*>(vy);
    for (int i = 0; i < k / QK5_0; ++i, x += QK5_0) {
        // The sign of m is kept so that m itself lands on code 0, the one end of the range that
        // reaches 16 steps. With m = -8, d is 0.5 and id is 2: -8 gives 0.5, code 0; 0 gives 16.5,
        // code 16; 7.5 gives 31.5, code 31.
        const float m = signed_absmax<QK5_0>(x);
        const float d = m * -0.0625f;
        // The test is on d, not m: an m so small that d underflows to zero would make -16 / m huge
        // or infinite. With id = 0 the whole block takes code 16, which decodes to zero.
        const float id = d != 0.0f ? -16.0f / m : 0.0f;
        y[i].d = GGML_V2_FP32_TO_FP16(d);
        uint8_t q[QK5_0];
        // The cap matters for a value opposite in sign to m and about as large: with m = -8, x = 8
        // gives 32.5, and 32 would not fit in five bits. The codes come from the full-precision
        // id, not from the half-precision d that was stored.
        for (int j = 0; j < QK5_0; ++j) q[j] = trunc_capped(fmaf(x[j], id, 16.5f), 31);
        store_codes<order>(q, y[i].qs, y[i].qh);
    }
}

// d = (hi - lo) / 31, m = lo, id = 31 / (hi - lo); code = trunc((x - lo) *
// id + 0.5), which stays below 32 for finite input.
template <O order> void quantize_q5_1(const float* x, void* vy, int k) {
    block_v2_q5_1* y = static_cast<block_v2_q5_1*>(vy);
    for (int i = 0; i < k / QK5_1; ++i, x += QK5_1) {
        float lo, hi;
        min_max<QK5_1>(x, &lo, &hi);
        // With lo = -2 and hi = 13.5 the range is 15.5, so d is about 0.5 and id is 2. Then x = 0
        // gives 2 * 2 + 0.5 = 4.5, code 4, which decodes to 4 * 0.5 - 2 = 0.
        const float d = (hi - lo) * kInv31;
        // A block of equal values has d = 0, and id = 0 avoids dividing by zero. Each code is then
        // 0 and the value survives in m alone.
        const float id = d != 0.0f ? 31.0f / (hi - lo) : 0.0f;
        y[i].d = GGML_V2_FP32_TO_FP16(d);
        y[i].m = GGML_V2_FP32_TO_FP16(lo);
        uint8_t q[QK5_1];
        for (int j = 0; j < QK5_1; ++j) q[j] = trunc_capped(fmaf(x[j] - lo, id, 0.5f), 31);
        store_codes<order>(q, y[i].qs, y[i].qh);
    }
}

template <O order> void dequantize_q5_0(const void* vx, float* y, int k) {
    const block_v2_q5_0* x = static_cast<const block_v2_q5_0*>(vx);
    for (int i = 0; i < k / QK5_0; ++i, y += QK5_0) {
        const float d = GGML_V2_FP16_TO_FP32(x[i].d);
        const uint32_t qh = ggml_v2_load_qh(x[i].qh);
        // The 16 comes off while the code is still an integer, so the product with d is the one
        // step here that can round. Code 16 gives zero whatever d is.
        for (int j = 0; j < QK5_0; ++j) y[j] = (float)(ggml_v2_code5<order>(x[i].qs, qh, j) - 16) * d;
    }
}

template <O order> void dequantize_q5_1(const void* vx, float* y, int k) {
    const block_v2_q5_1* x = static_cast<const block_v2_q5_1*>(vx);
    for (int i = 0; i < k / QK5_1; ++i, y += QK5_1) {
        const float d = GGML_V2_FP16_TO_FP32(x[i].d), m = GGML_V2_FP16_TO_FP32(x[i].m);
        const uint32_t qh = ggml_v2_load_qh(x[i].qh);
        // The fused form rounds once, and code 0 gives back m, which is the block's minimum as
        // rounded to half precision.
        for (int j = 0; j < QK5_1; ++j) y[j] = fmaf((float)ggml_v2_code5<order>(x[i].qs, qh, j), d, m);
    }
}

template <O order> void dot_q5_0(int n, float* s, const void* vx, const void* vy) {
    const block_v2_q5_0* x = static_cast<const block_v2_q5_0*>(vx);
    const block_v2_q8_0* y = static_cast<const block_v2_q8_0*>(vy);
    DotLanes lanes;
    for (int i = 0; i < n / QK8_0; ++i) {
        const uint8_t* qs = x[i].qs;
        const uint32_t qh = ggml_v2_load_qh(x[i].qh);
        // Only x's scale needs widening, since the q8_0 block holds its scale as a float. The
        // codes go in as a function of the index, so one lane routine can serve formats that
        // unpack differently.
        lanes.add_block(
            GGML_V2_FP16_TO_FP32(x[i].d) * y[i].d,
            [qs, qh](int j) { return ggml_v2_code5<order>(qs, qh, j) - 16; }, y[i].qs);
    }
    *s = lanes.sum();
}

// Y is the activation block. The code sum is handled alike for both kinds; the choice of
// ggml_v2_offset_term by the type of y[i] covers how each one holds its sums.
template <O order, typename Y> void dot_q5_1(int n, float* s, const void* vx, const void* vy) {
    const block_v2_q5_1* x = static_cast<const block_v2_q5_1*>(vx);
    const Y* y = static_cast<const Y*>(vy);
    DotLanes lanes;
    float t = 0.0f;
    for (int i = 0; i < n / QK8_1; ++i) {
        const uint8_t* qs = x[i].qs;
        const uint32_t qh = ggml_v2_load_qh(x[i].qh);
        lanes.add_block(
            GGML_V2_FP16_TO_FP32(x[i].d) * y[i].d,
            [qs, qh](int j) { return ggml_v2_code5<order>(qs, qh, j); }, y[i].qs);
        // t is passed in and returned so that the offset terms add up in block order, as they do
        // in the AVX2 form. Float addition depends on order, so moving this into the lanes would
        // change the result.
        t = ggml_v2_offset_term(y[i], GGML_V2_FP16_TO_FP32(x[i].m), t);
    }
    *s = lanes.sum() + t;
}

} // namespace

void ggml_v2_quantize_row_q5_0_unshuffled_reference(const float* x, void* y, int k) {
    quantize_q5_0<O::unshuffled>(x, y, k);
}
void ggml_v2_quantize_row_q5_0_shuffled_reference(const float* x, void* y, int k) {
    quantize_q5_0<O::shuffled>(x, y, k);
}
void ggml_v2_quantize_row_q5_1_unshuffled_reference(const float* x, void* y, int k) {
    quantize_q5_1<O::unshuffled>(x, y, k);
}
void ggml_v2_quantize_row_q5_1_shuffled_reference(const float* x, void* y, int k) {
    quantize_q5_1<O::shuffled>(x, y, k);
}

void ggml_v2_dequantize_row_q5_0_unshuffled(const void* x, float* y, int k) {
    dequantize_q5_0<O::unshuffled>(x, y, k);
}
void ggml_v2_dequantize_row_q5_0_shuffled(const void* x, float* y, int k) {
    dequantize_q5_0<O::shuffled>(x, y, k);
}
void ggml_v2_dequantize_row_q5_1_unshuffled(const void* x, float* y, int k) {
    dequantize_q5_1<O::unshuffled>(x, y, k);
}
void ggml_v2_dequantize_row_q5_1_shuffled(const void* x, float* y, int k) {
    dequantize_q5_1<O::shuffled>(x, y, k);
}

void ggml_v2_vec_dot_q5_0_q8_0_unshuffled_scalar(int n, float* s, const void* x, const void* y) {
    dot_q5_0<O::unshuffled>(n, s, x, y);
}
void ggml_v2_vec_dot_q5_0_q8_0_shuffled_scalar(int n, float* s, const void* x, const void* y) {
    dot_q5_0<O::shuffled>(n, s, x, y);
}
void ggml_v2_vec_dot_q5_1_q8_1_scalar(int n, float* s, const void* x, const void* y) {
    dot_q5_1<O::unshuffled, block_v2_q8_1>(n, s, x, y);
}
// Shuffled weights go with q8_1b and unshuffled ones with q8_1. The arguments are void pointers,
// so the compiler cannot catch activations quantized for the other order.
void ggml_v2_vec_dot_q5_1_q8_1b_scalar(int n, float* s, const void* x, const void* y) {
    dot_q5_1<O::shuffled, block_v2_q8_1b>(n, s, x, y);
}
