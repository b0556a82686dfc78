// The 32-value block formats in plain C++: the reference quantizers that
// define the stored bytes, the scalar activation quantizers and dot products
// (which follow the AVX2 lane order bit for bit), the dequantizers and the
// histogram quantizers.
#include "quant/quants.h"

#include "quant/quant-rules.h"

using namespace ggml_quant;

namespace {

// Value j goes in the low half of byte j and value j + 16 in the high half, so codes 3 for value 0
// and 10 for value 16 give the byte 0xA3. The vector unpacking in `nibbles` and the scalar readers
// below rely on this layout. The mask drops bits above the fourth, so the 5-bit formats have to
// store theirs separately.
inline void pack_nibbles(const uint8_t* q, uint8_t* qs) {
    for (int j = 0; j < 16; ++j) qs[j] = (uint8_t)((q[j] & 15) | ((q[j + 16] & 15) << 4));
}

} // namespace

// ---------------------------------------------------------------------------
// Reference quantizers

void quantize_row_q4_0_reference(const float* x, void* vy, int k) {
    block_q4_0* y = static_cast<block_q4_0*>(vy);
    // Integer division keeps whole blocks only: values past the last full 32 are neither read nor
    // written here, so k should be a multiple of the block size.
    const int nb = k / QK4_0;
    for (int i = 0; i < nb; ++i, x += QK4_0) {
        const float max = signed_absmax<32>(x);
        // The scale carries the sign opposite to `max`, which puts the value of largest magnitude
        // at code 0, the end with one more step. With max = -4, d is 0.5 and id is 2: -4 becomes
        // 0.5, code 0, and decodes to (0 - 8) * 0.5 = -4. With max = 4 both signs flip and 4 again
        // gets code 0.
        const float d = max * -0.125f;
        // Testing d instead of max also covers a max so small that d underflows to zero. With id 0
        // the sum below is 8.5, so the codes are 8, which decode to zero.
        const float id = d != 0.0f ? -8.0f / max : 0.0f;
        y[i].d = GGML_FP32_TO_FP16(d);
        uint8_t q[QK4_0];
        // The 8.5 is the code offset 8 plus one half for rounding by truncation. The cap is needed
        // at the far end: with max = -4 a value of +4 gives 16.5, which must become 15 to fit a
        // nibble, and decodes to 3.5.
        for (int j = 0; j < QK4_0; ++j) q[j] = trunc_capped(fmaf(x[j], id, 8.5f), 15);
        pack_nibbles(q, y[i].qs);
    }
}

void quantize_row_q4_1_reference(const float* x, void* vy, int k) {
    block_q4_1* y = static_cast<block_q4_1*>(vy);
    const int nb = k / QK4_1;
    for (int i = 0; i < nb; ++i, x += QK4_1) {
        float min, max;
        min_max<32>(x, &min, &max);
        // The codes count steps up from the block's minimum. For min = -1 and max = 2, d is about
        // 0.2 and id about 5, so the value 0 gives about 5.5, code 5, which decodes to 5 * 0.2 - 1
        // = 0.
        const float d = (max - min) * kInv15;
        // A block of equal values has d = 0; id 0 then avoids the division by zero, and code 0
        // throughout decodes to the stored minimum.
        const float id = d != 0.0f ? kBelow15 / (max - min) : 0.0f;
        y[i].d = GGML_FP32_TO_FP16(d);
        y[i].m = GGML_FP32_TO_FP16(min);
        uint8_t q[QK4_1];
        // The float `min` and `id` are used here, not the half-precision scale and minimum just
        // stored. Computing from the rounded fields instead would change the reference bytes.
        for (int j = 0; j < QK4_1; ++j) q[j] = trunc_capped(fmaf(x[j] - min, id, 0.5f), 15);
        pack_nibbles(q, y[i].qs);
    }
}

void quantize_row_q5_0_reference(const float* x, void* vy, int k) {
    block_q5_0* y = static_cast<block_q5_0*>(vy);
    const int nb = k / QK5_0;
    for (int i = 0; i < nb; ++i, x += QK5_0) {
        const float max = signed_absmax<32>(x);
        // The same sign rule as Q4_0 with 16 steps on the long side: max = -8 gives d = 0.5 and id
        // = 2, so -8 gets code 0 while +8 reaches 32.5 and is capped at 31, decoding to 7.5.
        const float d = max * -0.0625f;
        const float id = d != 0.0f ? -16.0f / max : 0.0f;
        y[i].d = GGML_FP32_TO_FP16(d);
        uint8_t q[QK5_0];
        for (int j = 0; j < QK5_0; ++j) q[j] = trunc_capped(fmaf(x[j], id, 16.5f), 31);
        pack_nibbles(q, y[i].qs);
        // `pack_nibbles` has kept only the low four bits, so the fifth bits go into one 32-bit
        // word, bit j for value j. Both steps must read the same unpacked q.
        ggml_quant_store_qh(y[i].qh, fifth_bits(q));
    }
}

void quantize_row_q5_1_reference(const float* x, void* vy, int k) {
    block_q5_1* y = static_cast<block_q5_1*>(vy);
    const int nb = k / QK5_1;
    for (int i = 0; i < nb; ++i, x += QK5_1) {
        float min, max;
        min_max<32>(x, &min, &max);
        const float d = (max - min) * kInv31;
        // With min = -1 and max = 30 the range is 31 and id is 1, so the maximum gives 31.5 and
        // code 31, the top of the range.
        const float id = d != 0.0f ? 31.0f / (max - min) : 0.0f;
        y[i].d = GGML_FP32_TO_FP16(d);
        y[i].m = GGML_FP32_TO_FP16(min);
        uint8_t q[QK5_1];
        // t stays below 32 for finite input, so the cap never bites there
        for (int j = 0; j < QK5_1; ++j) q[j] = trunc_capped(fmaf(x[j] - min, id, 0.5f), 31);
        pack_nibbles(q, y[i].qs);
        ggml_quant_store_qh(y[i].qh, fifth_bits(q));
    }
}

void quantize_row_q8_0_reference(const float* x, void* vy, int k) {
    block_q8_0* y = static_cast<block_q8_0*>(vy);
    const int nb = k / QK8_0;
    for (int i = 0; i < nb; ++i, x += QK8_0) {
        const float amax = absmax<32>(x);
        const float d = amax * kInv127;
        // The inverse comes from amax itself, not from 1 / d, so the rounding of d does not enter
        // the codes.
        const float id = d != 0.0f ? 127.0f / amax : 0.0f;
        y[i].d = GGML_FP32_TO_FP16(d);
        // This rounding helper differs from the one in `quantize_row_q8_0_scalar`, so the two may
        // disagree on ties: with amax = 127, id is 1 and 2.5 becomes 3 here but 2 there. They
        // cannot stand in for each other where stored bytes must match.
        for (int j = 0; j < QK8_0; ++j) y[i].qs[j] = round_away_i8(x[j] * id);
    }
}

void quantize_row_q8_1_reference(const float* x, void* vy, int k) {
    block_q8_1* y = static_cast<block_q8_1*>(vy);
    const int nb = k / QK8_1;
    for (int i = 0; i < nb; ++i, x += QK8_1) {
        const float amax = absmax<32>(x);
        const float d = amax * kInv127;
        const float id = d != 0.0f ? 127.0f / amax : 0.0f;
        // Unlike Q8_0, this format holds the scale as a full float, and the dot products read it
        // without a table lookup.
        y[i].d = d;
        int sum = 0;
        for (int j = 0; j < QK8_1; ++j) {
            y[i].qs[j] = round_away_i8(x[j] * id);
            sum += y[i].qs[j];
        }
        // The sum is taken over the rounded codes, not over x, because the dot products multiply
        // the weight minimum by the sum of what the codes represent. It is at most 32 * 128 = 4096
        // in magnitude, so the conversion to float is exact.
        y[i].s = (float)sum * d;
    }
}

// ---------------------------------------------------------------------------
// Row quantizers of the kernels

void quantize_row_q4_0(const float* x, void* y, int k) { quantize_row_q4_0_reference(x, y, k); }
void quantize_row_q4_1(const float* x, void* y, int k) { quantize_row_q4_1_reference(x, y, k); }
void quantize_row_q5_0(const float* x, void* y, int k) { quantize_row_q5_0_reference(x, y, k); }
void quantize_row_q5_1(const float* x, void* y, int k) { quantize_row_q5_1_reference(x, y, k); }

// Must write the same bytes as `quantize_row_q8_0_avx2`, so the zero test is on amax as it is
// there, and rounding goes to nearest with ties to even. Changing either in one form alone breaks
// the match.
void quantize_row_q8_0_scalar(const float* x, void* vy, int k) {
    block_q8_0* y = static_cast<block_q8_0*>(vy);
    const int nb = k / QK8_0;
    for (int i = 0; i < nb; ++i, x += QK8_0) {
        const float amax = absmax<32>(x);
        const float id = amax != 0.0f ? 127.0f / amax : 0.0f;
        y[i].d = GGML_FP32_TO_FP16(amax * kInv127);
        for (int j = 0; j < QK8_0; ++j) y[i].qs[j] = round_even_saturate(x[j] * id);
    }
}

void quantize_row_q8_1_scalar(const float* x, void* vy, int k) {
    block_q8_1* y = static_cast<block_q8_1*>(vy);
    const int nb = k / QK8_1;
    for (int i = 0; i < nb; ++i, x += QK8_1) {
        const float amax = absmax<32>(x);
        const float id = amax != 0.0f ? 127.0f / amax : 0.0f;
        // The unrounded float d is both stored and used for s below, the same product in the same
        // order as the AVX2 form, so that both fields match bit for bit.
        const float d = amax * kInv127;
        y[i].d = d;
        int sum = 0;
        for (int j = 0; j < QK8_1; ++j) {
            y[i].qs[j] = round_even_saturate(x[j] * id);
            sum += y[i].qs[j];
        }
        y[i].s = (float)sum * d;
    }
}

// The scalar and AVX2 forms write the same bytes, so the form that GGML_BEST resolves to does not
// affect the row.
void quantize_row_q8_0(const float* x, void* y, int k) {
    GGML_BEST(quantize_row_q8_0)(x, y, k);
}
void quantize_row_q8_1(const float* x, void* y, int k) {
    GGML_BEST(quantize_row_q8_1)(x, y, k);
}

// ---------------------------------------------------------------------------
// Dequantizers

void dequantize_row_q4_0(const void* vx, float* y, int k) {
    const block_q4_0* x = static_cast<const block_q4_0*>(vx);
    const int nb = k / QK4_0;
    for (int i = 0; i < nb; ++i, y += QK4_0) {
        const float d = GGML_FP16_TO_FP32(x[i].d);
        for (int j = 0; j < 16; ++j) {
            // One byte yields two values 16 apart. The byte 0xA3 gives (3 - 8) * d = -5d at j and
            // (10 - 8) * d = 2d at j + 16.
            y[j] = (float)((x[i].qs[j] & 15) - 8) * d;
            y[j + 16] = (float)((x[i].qs[j] >> 4) - 8) * d;
        }
    }
}

void dequantize_row_q4_1(const void* vx, float* y, int k) {
    const block_q4_1* x = static_cast<const block_q4_1*>(vx);
    const int nb = k / QK4_1;
    for (int i = 0; i < nb; ++i, y += QK4_1) {
        const float d = GGML_FP16_TO_FP32(x[i].d);
        const float m = GGML_FP16_TO_FP32(x[i].m);
        for (int j = 0; j < 16; ++j) {
            // The codes are unsigned and the minimum is added back in a single fused step, rounded
            // once; a separate multiply and add could give a different last bit.
            y[j] = fmaf((float)(x[i].qs[j] & 15), d, m);
            y[j + 16] = fmaf((float)(x[i].qs[j] >> 4), d, m);
        }
    }
}

void dequantize_row_q5_0(const void* vx, float* y, int k) {
    const block_q5_0* x = static_cast<const block_q5_0*>(vx);
    const int nb = k / QK5_0;
    for (int i = 0; i < nb; ++i, y += QK5_0) {
        const float d = GGML_FP16_TO_FP32(x[i].d);
        const uint32_t qh = ggml_quant_load_qh(x[i].qh);
        for (int j = 0; j < 16; ++j) {
            // The word's low 16 bits belong to the low nibbles and its high 16 bits to the high
            // nibbles. A nibble of 5 with its bit set is code 21, which decodes to (21 - 16) * d =
            // 5d; with the bit clear it is -11d.
            const int lo = (x[i].qs[j] & 15) | (int)(((qh >> j) & 1) << 4);
            const int hi = (x[i].qs[j] >> 4) | (int)(((qh >> (j + 16)) & 1) << 4);
            y[j] = (float)(lo - 16) * d;
            y[j + 16] = (float)(hi - 16) * d;
        }
    }
}

void dequantize_row_q5_1(const void* vx, float* y, int k) {
    const block_q5_1* x = static_cast<const block_q5_1*>(vx);
    const int nb = k / QK5_1;
    for (int i = 0; i < nb; ++i, y += QK5_1) {
        const float d = GGML_FP16_TO_FP32(x[i].d);
        const float m = GGML_FP16_TO_FP32(x[i].m);
        const uint32_t qh = ggml_quant_load_qh(x[i].qh);
        for (int j = 0; j < 16; ++j) {
            // Codes are joined as for Q5_0 but stay in 0 .. 31, since the minimum takes the place
            // of the offset of 16.
            const int lo = (x[i].qs[j] & 15) | (int)(((qh >> j) & 1) << 4);
            const int hi = (x[i].qs[j] >> 4) | (int)(((qh >> (j + 16)) & 1) << 4);
            y[j] = fmaf((float)lo, d, m);
            y[j + 16] = fmaf((float)hi, d, m);
        }
    }
}

void dequantize_row_q8_0(const void* vx, float* y, int k) {
    const block_q8_0* x = static_cast<const block_q8_0*>(vx);
    const int nb = k / QK8_0;
    for (int i = 0; i < nb; ++i, y += QK8_0) {
        const float d = GGML_FP16_TO_FP32(x[i].d);
        for (int j = 0; j < QK8_0; ++j) y[j] = (float)x[i].qs[j] * d;
    }
}

// ---------------------------------------------------------------------------
// Dot products

namespace {

// The 4-bit code of value j (0 .. 31) of a block's qs.
inline int nibble(const uint8_t* qs, int j) { return j < 16 ? qs[j] & 15 : qs[j - 16] >> 4; }

// The 5-bit code of value j.
inline int five_bit(const uint8_t* qs, uint32_t qh, int j) {
    // The nibble is at most 15, so OR with 16 adds the fifth bit without a carry. The word has to
    // be the one loaded from the same block as qs.
    return nibble(qs, j) | (int)(((qh >> j) & 1) << 4);
}

} // namespace

// The two scales are multiplied as floats first and the product is handed over with the block, as
// the AVX2 kernel does before its fused multiply-add. Folding one scale in at another point would
// change the rounding. The offset of 8 is removed per code here and per pair sum there, which is
// the same integer result.
void ggml_vec_dot_q4_0_q8_0_scalar(int n, float* s, const void* vx, const void* vy) {
    const block_q4_0* x = static_cast<const block_q4_0*>(vx);
    const block_q8_0* y = static_cast<const block_q8_0*>(vy);
    const int nb = n / QK8_0;
    DotLanes lanes;
    for (int i = 0; i < nb; ++i) {
        const uint8_t* qs = x[i].qs;
        lanes.add_block(
            GGML_FP16_TO_FP32(x[i].d) * GGML_FP16_TO_FP32(y[i].d),
            [qs](int j) { return nibble(qs, j) - 8; }, y[i].qs);
    }
    *s = lanes.sum();
}

// With x = u * dx + m and y = q * dy, a block's product splits into dx * dy * sum(u * q) plus m *
// dy * sum(q). The lanes take the first part; the second needs only the sum stored in y.s.
void ggml_vec_dot_q4_1_q8_1_scalar(int n, float* s, const void* vx, const void* vy) {
    const block_q4_1* x = static_cast<const block_q4_1*>(vx);
    const block_q8_1* y = static_cast<const block_q8_1*>(vy);
    const int nb = n / QK8_1;
    DotLanes lanes;
    float sum_min = 0.0f;
    for (int i = 0; i < nb; ++i) {
        const uint8_t* qs = x[i].qs;
        lanes.add_block(
            GGML_FP16_TO_FP32(x[i].d) * y[i].d, [qs](int j) { return nibble(qs, j); }, y[i].qs);
        // The minimum terms build up in their own float and join the lane sum once at the end.
        // Adding them into the lanes would give other rounding than the AVX2 and blocked kernels.
        sum_min = fmaf(y[i].s, GGML_FP16_TO_FP32(x[i].m), sum_min);
    }
    *s = lanes.sum() + sum_min;
}

void ggml_vec_dot_q5_0_q8_0_scalar(int n, float* s, const void* vx, const void* vy) {
    const block_q5_0* x = static_cast<const block_q5_0*>(vx);
    const block_q8_0* y = static_cast<const block_q8_0*>(vy);
    const int nb = n / QK8_0;
    DotLanes lanes;
    for (int i = 0; i < nb; ++i) {
        const uint8_t* qs = x[i].qs;
        // Loaded once per block and captured by value, so the code lookup for the 32 values does
        // not reread the four bytes.
        const uint32_t qh = ggml_quant_load_qh(x[i].qh);
        lanes.add_block(
            GGML_FP16_TO_FP32(x[i].d) * GGML_FP16_TO_FP32(y[i].d),
            [qs, qh](int j) { return five_bit(qs, qh, j) - 16; }, y[i].qs);
    }
    *s = lanes.sum();
}

void ggml_vec_dot_q5_1_q8_1_scalar(int n, float* s, const void* vx, const void* vy) {
    const block_q5_1* x = static_cast<const block_q5_1*>(vx);
    const block_q8_1* y = static_cast<const block_q8_1*>(vy);
    const int nb = n / QK8_1;
    DotLanes lanes;
    float sum_min = 0.0f;
    for (int i = 0; i < nb; ++i) {
        const uint8_t* qs = x[i].qs;
        const uint32_t qh = ggml_quant_load_qh(x[i].qh);
        lanes.add_block(
            GGML_FP16_TO_FP32(x[i].d) * y[i].d, [qs, qh](int j) { return five_bit(qs, qh, j); },
            y[i].qs);
        // Same term and operand order as `dot_min` uses, with one fused step per block in block
        // order.
        sum_min = fmaf(y[i].s, GGML_FP16_TO_FP32(x[i].m), sum_min);
    }
    *s = lanes.sum() + sum_min;
}

void ggml_vec_dot_q8_0_q8_0_scalar(int n, float* s, const void* vx, const void* vy) {
    const block_q8_0* x = static_cast<const block_q8_0*>(vx);
    const block_q8_0* y = static_cast<const block_q8_0*>(vy);
    const int nb = n / QK8_0;
    DotLanes lanes;
    for (int i = 0; i < nb; ++i) {
        const int8_t* qs = x[i].qs;
        lanes.add_block(
            GGML_FP16_TO_FP32(x[i].d) * GGML_FP16_TO_FP32(y[i].d),
            [qs](int j) { return (int)qs[j]; }, y[i].qs);
    }
    *s = lanes.sum();
}

// These entry points take one weight row; the `_rows` forms run the same steps for several rows
// against one activation row.
void ggml_vec_dot_q4_0_q8_0(int n, float* s, const void* vx, const void* vy) {
    GGML_BEST(ggml_vec_dot_q4_0_q8_0)(n, s, vx, vy);
}
void ggml_vec_dot_q4_1_q8_1(int n, float* s, const void* vx, const void* vy) {
    GGML_BEST(ggml_vec_dot_q4_1_q8_1)(n, s, vx, vy);
}
void ggml_vec_dot_q5_0_q8_0(int n, float* s, const void* vx, const void* vy) {
    GGML_BEST(ggml_vec_dot_q5_0_q8_0)(n, s, vx, vy);
}
void ggml_vec_dot_q5_1_q8_1(int n, float* s, const void* vx, const void* vy) {
    GGML_BEST(ggml_vec_dot_q5_1_q8_1)(n, s, vx, vy);
}
void ggml_vec_dot_q8_0_q8_0(int n, float* s, const void* vx, const void* vy) {
    GGML_BEST(ggml_vec_dot_q8_0_q8_0)(n, s, vx, vy);
}

// ---------------------------------------------------------------------------
// Histogram quantizers

namespace {

template <typename B> void count_q4(const B& b, int64_t* hist) {
    // Counting does not depend on value order, so the packed bytes can be passed as they lie,
    // without unpacking the two halves of the block.
    count_nibbles(b.qs, (int)sizeof(b.qs), hist);
}

template <typename B> void count_q5(const B& b, int64_t* hist) {
    const uint32_t qh = ggml_quant_load_qh(b.qh);
    // Here the nibbles alone are not enough: codes 5 and 21 share a nibble, so the fifth bit is
    // joined before counting.
    for (int j = 0; j < 32; ++j) count_code5(five_bit(b.qs, qh, j), hist);
}

void count_q8(const block_q8_0& b, int64_t* hist) { count_codes8(b.qs, QK8_0, hist); }

} // namespace

// The reference quantizer makes the blocks and the counter then sees the packed result, so the
// histogram describes the stored codes. Quantizer and counter must be for the same block type.
size_t ggml_quantize_q4_0(const float* src, void* dst, int n, int k, int64_t* hist) {
    return quantize_with_hist<block_q4_0, 32>(quantize_row_q4_0_reference, src, dst, n, k, hist,
                                              count_q4<block_q4_0>);
}

size_t ggml_quantize_q4_1(const float* src, void* dst, int n, int k, int64_t* hist) {
    return quantize_with_hist<block_q4_1, 32>(quantize_row_q4_1_reference, src, dst, n, k, hist,
                                              count_q4<block_q4_1>);
}

size_t ggml_quantize_q5_0(const float* src, void* dst, int n, int k, int64_t* hist) {
    return quantize_with_hist<block_q5_0, 32>(quantize_row_q5_0_reference, src, dst, n, k, hist,
                                              count_q5<block_q5_0>);
}

size_t ggml_quantize_q5_1(const float* src, void* dst, int n, int k, int64_t* hist) {
    return quantize_with_hist<block_q5_1, 32>(quantize_row_q5_1_reference, src, dst, n, k, hist,
                                              count_q5<block_q5_1>);
}

size_t ggml_quantize_q8_0(const float* src, void* dst, int n, int k, int64_t* hist) {
    // Uses the reference form and not `quantize_row_q8_0`, whose tie rounding differs; switching
    // would change the bytes of stored Q8_0 weights.
    return quantize_with_hist<block_q8_0, 32>(quantize_row_q8_0_reference, src, dst, n, k, hist,
                                              count_q8);
}
