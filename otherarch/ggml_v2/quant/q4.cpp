// Tensor library v2's 4-bit formats in plain C++: q4_0 and q4_1 in both
// nibble orders, and the 16-value q4_2 and q4_3 (shuffled order only). The
// reference quantizers define the bytes of model files; the scalar forms of
// the run-time quantizers and dot products give the bits of the AVX2 forms.
#include "quant/ggml_v2-quants.h"

#include "ggml/quant/quant-rules.h"

#include <algorithm>

using namespace ggml_quant;
using O = ggml_v2_order;

namespace {

// ---------------------------------------------------------------------------
// Scales as each block stores them: f32 in the 32-value blocks, half in the
// 16-value ones.

inline void store_scale(block_v2_q4_0& b, float d) { b.d = d; }
inline void store_scale(block_v2_q4_2& b, float d) { b.d = GGML_V2_FP32_TO_FP16(d); }

inline void store_scale(block_v2_q4_1& b, float d, float m) {
    b.d = d;
    b.m = m;
}
inline void store_scale(block_v2_q4_3& b, float d, float m) {
    b.d = GGML_V2_FP32_TO_FP16(d);
    b.m = GGML_V2_FP32_TO_FP16(m);
}

inline float scale_of(const block_v2_q4_0& b) { return b.d; }
inline float scale_of(const block_v2_q4_2& b) { return GGML_V2_FP16_TO_FP32(b.d); }
inline float min_of(const block_v2_q4_1& b) { return b.m; }
inline float min_of(const block_v2_q4_3& b) { return GGML_V2_FP16_TO_FP32(b.m); }
inline float scale_of(const block_v2_q4_1& b) { return b.d; }
inline float scale_of(const block_v2_q4_3& b) { return GGML_V2_FP16_TO_FP32(b.d); }

// ---------------------------------------------------------------------------
// Code rules: x is the value, id the inverse scale, lo the block minimum.

// trunc(x * id + 8.5), capped at 15
uint8_t code_trunc8(float x, float id) { return trunc_capped(fmaf(x, id, 8.5f), 15); }

// rhaway(x * id), capped at 7, plus 8
uint8_t code_away8(float x, float id) {
    return (uint8_t)(std::max(-8, std::min<int>(7, round_away_i8(x * id))) + 8);
}

// rint(x * id) + 8, capped at 15 (and at 0 for NaN)
uint8_t code_even8(float x, float id) {
    return (uint8_t)std::max(0, std::min(15, round_even_i32(x * id) + 8));
}

// trunc((x - lo) * id + 0.5), capped at 15
uint8_t code_trunc(float x, float lo, float id) { return trunc_capped(fmaf(x - lo, id, 0.5f), 15); }

// rhaway((x - lo) * id); finite values stay within 0 .. 15
uint8_t code_away(float x, float lo, float id) { return (uint8_t)round_away_i8((x - lo) * id); }

// rint((x - lo) * id), saturated to 0 .. 15
uint8_t code_even(float x, float lo, float id) {
    return (uint8_t)std::max(0, std::min(15, round_even_i32((x - lo) * id)));
}

// ---------------------------------------------------------------------------
// Quantizers

// q4_0 and q4_2 reference: d = m * -0.125 from the first value m of largest
// magnitude, id = -8 / m.
template <typename Block, int QK, O order, uint8_t (*code)(float, float)>
void quantize_signed(const float* x, void* vy, int k) {
    Block* y = static_cast<Block*>(vy);
    for (int i = 0; i < k / QK; ++i, x += QK) {
        const float m = signed_absmax<QK>(x);
        const float d = m * -0.125f;
        const float id = d != 0.0f ? -8.0f / m : 0.0f;
        store_scale(y[i], d);
        uint8_t q[QK];
        for (int j = 0; j < QK; ++j) q[j] = code(x[j], id);
        ggml_v2_place_nibbles<order>(q, QK, y[i].qs);
    }
}

// q4_1 and q4_3: d = (hi - lo) / 15, m = lo, id = 14.999999 / (hi - lo).
template <typename Block, int QK, O order, uint8_t (*code)(float, float, float)>
void quantize_min(const float* x, void* vy, int k) {
    Block* y = static_cast<Block*>(vy);
    for (int i = 0; i < k / QK; ++i, x += QK) {
        float lo, hi;
        min_max<QK>(x, &lo, &hi);
        const float d = (hi - lo) * kInv15;
        const float id = d != 0.0f ? kBelow15 / (hi - lo) : 0.0f;
        store_scale(y[i], d, lo);
        uint8_t q[QK];
        for (int j = 0; j < QK; ++j) q[j] = code(x[j], lo, id);
        ggml_v2_place_nibbles<order>(q, QK, y[i].qs);
    }
}

// ---------------------------------------------------------------------------
// Dequantizers

template <typename Block, int QK, O order> void dequantize_signed(const void* vx, float* y, int k) {
    const Block* x = static_cast<const Block*>(vx);
    for (int i = 0; i < k / QK; ++i, y += QK) {
        const float d = scale_of(x[i]);
        for (int j = 0; j < QK; ++j) y[j] = (float)(ggml_v2_nibble<order>(x[i].qs, j) - 8) * d;
    }
}

template <typename Block, int QK, O order> void dequantize_min(const void* vx, float* y, int k) {
    const Block* x = static_cast<const Block*>(vx);
    for (int i = 0; i < k / QK; ++i, y += QK) {
        const float d = scale_of(x[i]), m = min_of(x[i]);
        for (int j = 0; j < QK; ++j) y[j] = fmaf((float)ggml_v2_nibble<order>(x[i].qs, j), d, m);
    }
}

// ---------------------------------------------------------------------------
// Dot products: lane l of an activation block takes the exact sum of the
// products of values 4l .. 4l + 3 (DotLanes).

template <O order> void dot_q4_0(int n, float* s, const void* vx, const void* vy) {
    const block_v2_q4_0* x = static_cast<const block_v2_q4_0*>(vx);
    const block_v2_q8_0* y = static_cast<const block_v2_q8_0*>(vy);
    DotLanes lanes;
    for (int i = 0; i < n / QK8_0; ++i) {
        const uint8_t* qs = x[i].qs;
        lanes.add_block(
            x[i].d * y[i].d, [qs](int j) { return ggml_v2_nibble<order>(qs, j) - 8; }, y[i].qs);
    }
    *s = lanes.sum();
}

// Against q8_1 (unshuffled) or q8_1b (shuffled), with the offset term.
template <O order, typename Y> void dot_q4_1(int n, float* s, const void* vx, const void* vy) {
    const block_v2_q4_1* x = static_cast<const block_v2_q4_1*>(vx);
    const Y* y = static_cast<const Y*>(vy);
    DotLanes lanes;
    float t = 0.0f;
    for (int i = 0; i < n / QK8_1; ++i) {
        const uint8_t* qs = x[i].qs;
        lanes.add_block(
            x[i].d * y[i].d, [qs](int j) { return ggml_v2_nibble<order>(qs, j); }, y[i].qs);
        t = ggml_v2_offset_term(y[i], x[i].m, t);
    }
    *s = lanes.sum() + t;
}

// The codes of a pair of 16-value blocks against one activation block.
template <typename Block> struct pair_codes {
    const uint8_t* lo;
    const uint8_t* hi;
    explicit pair_codes(const Block* x) : lo(x[0].qs), hi(x[1].qs) {}
    int operator()(int j) const {
        return j < 16 ? ggml_v2_nibble<O::shuffled>(lo, j) : ggml_v2_nibble<O::shuffled>(hi, j - 16);
    }
};

} // namespace

void ggml_v2_quantize_row_q4_0_unshuffled_reference(const float* x, void* y, int k) {
    quantize_signed<block_v2_q4_0, QK4_0, O::unshuffled, code_trunc8>(x, y, k);
}
void ggml_v2_quantize_row_q4_0_shuffled_reference(const float* x, void* y, int k) {
    quantize_signed<block_v2_q4_0, QK4_0, O::shuffled, code_away8>(x, y, k);
}
void ggml_v2_quantize_row_q4_1_unshuffled_reference(const float* x, void* y, int k) {
    quantize_min<block_v2_q4_1, QK4_1, O::unshuffled, code_trunc>(x, y, k);
}
void ggml_v2_quantize_row_q4_1_shuffled_reference(const float* x, void* y, int k) {
    quantize_min<block_v2_q4_1, QK4_1, O::shuffled, code_away>(x, y, k);
}

// A block whose scale is zero keeps d = +0 and every code 8.
void ggml_v2_quantize_row_q4_2_reference(const float* x, void* vy, int k) {
    block_v2_q4_2* y = static_cast<block_v2_q4_2*>(vy);
    for (int i = 0; i < k / QK4_2; ++i) {
        const float* xb = x + i * QK4_2;
        if (signed_absmax<QK4_2>(xb) * -0.125f == 0.0f) {
            y[i].d = GGML_V2_FP32_TO_FP16(0.0f);
            memset(y[i].qs, 0x88, sizeof(y[i].qs));
        } else {
            quantize_signed<block_v2_q4_2, QK4_2, O::shuffled, code_trunc8>(xb, &y[i], QK4_2);
        }
    }
}

void ggml_v2_quantize_row_q4_3_reference(const float* x, void* y, int k) {
    quantize_min<block_v2_q4_3, QK4_3, O::shuffled, code_trunc>(x, y, k);
}

void ggml_v2_quantize_row_q4_0_shuffled_scalar(const float* x, void* vy, int k) {
    block_v2_q4_0* y = static_cast<block_v2_q4_0*>(vy);
    for (int i = 0; i < k / QK4_0; ++i, x += QK4_0) {
        float lo, hi;
        min_max<QK4_0>(x, &lo, &hi);
        const float e = ggml_v2_q4_0_extreme(lo, hi);
        const float id = e != 0.0f ? -8.0f / e : 0.0f;
        y[i].d = e * -0.125f;
        uint8_t q[QK4_0];
        for (int j = 0; j < QK4_0; ++j) q[j] = code_even8(x[j], id);
        ggml_v2_place_nibbles<O::shuffled>(q, QK4_0, y[i].qs);
    }
}

void ggml_v2_quantize_row_q4_1_shuffled_scalar(const float* x, void* y, int k) {
    quantize_min<block_v2_q4_1, QK4_1, O::shuffled, code_even>(x, y, k);
}

void ggml_v2_dequantize_row_q4_0_unshuffled(const void* x, float* y, int k) {
    dequantize_signed<block_v2_q4_0, QK4_0, O::unshuffled>(x, y, k);
}
void ggml_v2_dequantize_row_q4_0_shuffled(const void* x, float* y, int k) {
    dequantize_signed<block_v2_q4_0, QK4_0, O::shuffled>(x, y, k);
}
void ggml_v2_dequantize_row_q4_1_unshuffled(const void* x, float* y, int k) {
    dequantize_min<block_v2_q4_1, QK4_1, O::unshuffled>(x, y, k);
}
void ggml_v2_dequantize_row_q4_1_shuffled(const void* x, float* y, int k) {
    dequantize_min<block_v2_q4_1, QK4_1, O::shuffled>(x, y, k);
}
void ggml_v2_dequantize_row_q4_2(const void* x, float* y, int k) {
    dequantize_signed<block_v2_q4_2, QK4_2, O::shuffled>(x, y, k);
}
void ggml_v2_dequantize_row_q4_3(const void* x, float* y, int k) {
    dequantize_min<block_v2_q4_3, QK4_3, O::shuffled>(x, y, k);
}

void ggml_v2_vec_dot_q4_0_q8_0_unshuffled_scalar(int n, float* s, const void* x, const void* y) {
    dot_q4_0<O::unshuffled>(n, s, x, y);
}
void ggml_v2_vec_dot_q4_0_q8_0_shuffled_scalar(int n, float* s, const void* x, const void* y) {
    dot_q4_0<O::shuffled>(n, s, x, y);
}

void ggml_v2_vec_dot_q4_1_q8_1_scalar(int n, float* s, const void* x, const void* y) {
    dot_q4_1<O::unshuffled, block_v2_q8_1>(n, s, x, y);
}
void ggml_v2_vec_dot_q4_1_q8_1b_scalar(int n, float* s, const void* x, const void* y) {
    dot_q4_1<O::shuffled, block_v2_q8_1b>(n, s, x, y);
}

// Weight blocks 2i and 2i + 1 against activation block i: lanes 0-3 take
// the first block's scale, lanes 4-7 the second's.
void ggml_v2_vec_dot_q4_2_q8_0_scalar(int n, float* s, const void* vx, const void* vy) {
    const block_v2_q4_2* x = static_cast<const block_v2_q4_2*>(vx);
    const block_v2_q8_0* y = static_cast<const block_v2_q8_0*>(vy);
    DotLanes lanes;
    for (int i = 0; i < n / QK8_0; ++i) {
        const block_v2_q4_2* pair = x + 2 * i;
        const pair_codes<block_v2_q4_2> code(pair);
        lanes.add_halves(
            GGML_V2_FP16_TO_FP32(pair[0].d) * y[i].d, GGML_V2_FP16_TO_FP32(pair[1].d) * y[i].d,
            [code](int j) { return code(j) - 8; }, y[i].qs);
    }
    *s = lanes.sum();
}

void ggml_v2_vec_dot_q4_3_q8_1b_scalar(int n, float* s, const void* vx, const void* vy) {
    const block_v2_q4_3* x = static_cast<const block_v2_q4_3*>(vx);
    const block_v2_q8_1b* y = static_cast<const block_v2_q8_1b*>(vy);
    DotLanes lanes;
    float t = 0.0f;
    for (int i = 0; i < n / QK8_1; ++i) {
        const block_v2_q4_3* pair = x + 2 * i;
        lanes.add_halves(GGML_V2_FP16_TO_FP32(pair[0].d) * y[i].d,
                         GGML_V2_FP16_TO_FP32(pair[1].d) * y[i].d,
                         pair_codes<block_v2_q4_3>(pair), y[i].qs);
        t = ggml_v2_offset_term(y[i], GGML_V2_FP16_TO_FP32(pair[0].m),
                                GGML_V2_FP16_TO_FP32(pair[1].m), t);
    }
    *s = lanes.sum() + t;
}
