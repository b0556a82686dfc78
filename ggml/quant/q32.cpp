// The 32-value block formats in plain C++: the reference quantizers that
// define the stored bytes, the scalar activation quantizers and dot products
// (which follow the AVX2 lane order bit for bit), the dequantizers and the
// histogram quantizers.
#include "quant/quants.h"

#include <algorithm>
#include <float.h>

namespace {

// The float nearest to 1/n, as the formats state it.
constexpr float kInv15 = 0.06666667f;
constexpr float kInv31 = 0.032258064f;
constexpr float kInv127 = 0.007874016f;
static_assert(kInv15 == 1.0f / 15.0f && kInv31 == 1.0f / 31.0f && kInv127 == 1.0f / 127.0f,
              "scale constants are the floats nearest to 1/15, 1/31 and 1/127");
// q4_1 scales its codes by this over the range: the largest float below 15.
constexpr float kBelow15 = 14.999999f;
static_assert(kBelow15 == 15.0f - 0x1p-20f, "largest float below 15");

// Truncates t toward zero and caps it at top. Finite input gives t >= 0; a
// NaN (from non-finite input) gives 0 instead of an undefined conversion.
inline uint8_t trunc_capped(float t, int top) {
    if (t >= (float)top) return (uint8_t)top;
    return t > 0.0f ? (uint8_t)(int)t : 0;
}

// Rounds to nearest with ties away from zero. Finite blocks keep |v| <= 127;
// the clamp and the NaN test only give non-finite input (or a block whose
// 127 / amax overflows, where 0 * id is NaN) a code.
inline int8_t round_away_i8(float v) {
    if (v != v) return 0;
    v = fminf(fmaxf(v, -127.0f), 127.0f);
    return (int8_t)roundf(v);
}

// Rounds to nearest with ties to even and saturates to -128..127, exactly as
// the vector conversion and packs of the AVX2 form do: NaN and |v| >= 2^31
// become INT32_MIN there, hence -128.
inline int8_t round_even_saturate(float v) {
    if (!(v >= -2147483648.0f && v < 2147483648.0f)) return INT8_MIN;
    if (v >= 127.5f) return INT8_MAX;
    if (v <= -128.5f) return INT8_MIN;
    const float r = (v + 12582912.0f) - 12582912.0f; // 1.5 * 2^23: ties to even for |v| < 2^22
    return (int8_t)(int)r;
}

inline void pack_nibbles(const uint8_t* q, uint8_t* qs) {
    for (int j = 0; j < 16; ++j) qs[j] = (uint8_t)((q[j] & 15) | ((q[j + 16] & 15) << 4));
}

inline uint32_t fifth_bits(const uint8_t* q) {
    uint32_t qh = 0;
    for (int j = 0; j < 32; ++j) qh |= (uint32_t)((q[j] >> 4) & 1) << j;
    return qh;
}

// The first value of largest magnitude, with its sign.
inline float signed_absmax(const float* x) {
    float amax = 0.0f, max = 0.0f;
    for (int j = 0; j < 32; ++j) {
        const float a = fabsf(x[j]);
        if (a > amax) {
            amax = a;
            max = x[j];
        }
    }
    return max;
}

inline float absmax(const float* x) {
    float amax = 0.0f;
    for (int j = 0; j < 32; ++j) amax = std::max(amax, fabsf(x[j]));
    return amax;
}

inline void min_max(const float* x, float* lo, float* hi) {
    float mn = FLT_MAX, mx = -FLT_MAX;
    for (int j = 0; j < 32; ++j) {
        if (x[j] < mn) mn = x[j];
        if (x[j] > mx) mx = x[j];
    }
    *lo = mn;
    *hi = mx;
}

} // namespace

// ---------------------------------------------------------------------------
// Reference quantizers

void quantize_row_q4_0_reference(const float* x, void* vy, int k) {
    block_q4_0* y = static_cast<block_q4_0*>(vy);
    const int nb = k / QK4_0;
    for (int i = 0; i < nb; ++i, x += QK4_0) {
        const float max = signed_absmax(x);
        const float d = max * -0.125f;
        const float id = d != 0.0f ? -8.0f / max : 0.0f;
        y[i].d = GGML_FP32_TO_FP16(d);
        uint8_t q[QK4_0];
        for (int j = 0; j < QK4_0; ++j) q[j] = trunc_capped(fmaf(x[j], id, 8.5f), 15);
        pack_nibbles(q, y[i].qs);
    }
}

void quantize_row_q4_1_reference(const float* x, void* vy, int k) {
    block_q4_1* y = static_cast<block_q4_1*>(vy);
    const int nb = k / QK4_1;
    for (int i = 0; i < nb; ++i, x += QK4_1) {
        float min, max;
        min_max(x, &min, &max);
        const float d = (max - min) * kInv15;
        const float id = d != 0.0f ? kBelow15 / (max - min) : 0.0f;
        y[i].d = GGML_FP32_TO_FP16(d);
        y[i].m = GGML_FP32_TO_FP16(min);
        uint8_t q[QK4_1];
        for (int j = 0; j < QK4_1; ++j) q[j] = trunc_capped(fmaf(x[j] - min, id, 0.5f), 15);
        pack_nibbles(q, y[i].qs);
    }
}

void quantize_row_q5_0_reference(const float* x, void* vy, int k) {
    block_q5_0* y = static_cast<block_q5_0*>(vy);
    const int nb = k / QK5_0;
    for (int i = 0; i < nb; ++i, x += QK5_0) {
        const float max = signed_absmax(x);
        const float d = max * -0.0625f;
        const float id = d != 0.0f ? -16.0f / max : 0.0f;
        y[i].d = GGML_FP32_TO_FP16(d);
        uint8_t q[QK5_0];
        for (int j = 0; j < QK5_0; ++j) q[j] = trunc_capped(fmaf(x[j], id, 16.5f), 31);
        pack_nibbles(q, y[i].qs);
        ggml_quant_store_qh(y[i].qh, fifth_bits(q));
    }
}

void quantize_row_q5_1_reference(const float* x, void* vy, int k) {
    block_q5_1* y = static_cast<block_q5_1*>(vy);
    const int nb = k / QK5_1;
    for (int i = 0; i < nb; ++i, x += QK5_1) {
        float min, max;
        min_max(x, &min, &max);
        const float d = (max - min) * kInv31;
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
        const float amax = absmax(x);
        const float d = amax * kInv127;
        const float id = d != 0.0f ? 127.0f / amax : 0.0f;
        y[i].d = GGML_FP32_TO_FP16(d);
        for (int j = 0; j < QK8_0; ++j) y[i].qs[j] = round_away_i8(x[j] * id);
    }
}

void quantize_row_q8_1_reference(const float* x, void* vy, int k) {
    block_q8_1* y = static_cast<block_q8_1*>(vy);
    const int nb = k / QK8_1;
    for (int i = 0; i < nb; ++i, x += QK8_1) {
        const float amax = absmax(x);
        const float d = amax * kInv127;
        const float id = d != 0.0f ? 127.0f / amax : 0.0f;
        y[i].d = d;
        int sum = 0;
        for (int j = 0; j < QK8_1; ++j) {
            y[i].qs[j] = round_away_i8(x[j] * id);
            sum += y[i].qs[j];
        }
        y[i].s = (float)sum * d;
    }
}

// ---------------------------------------------------------------------------
// Row quantizers of the kernels

void quantize_row_q4_0(const float* x, void* y, int k) { quantize_row_q4_0_reference(x, y, k); }
void quantize_row_q4_1(const float* x, void* y, int k) { quantize_row_q4_1_reference(x, y, k); }
void quantize_row_q5_0(const float* x, void* y, int k) { quantize_row_q5_0_reference(x, y, k); }
void quantize_row_q5_1(const float* x, void* y, int k) { quantize_row_q5_1_reference(x, y, k); }

void quantize_row_q8_0_scalar(const float* x, void* vy, int k) {
    block_q8_0* y = static_cast<block_q8_0*>(vy);
    const int nb = k / QK8_0;
    for (int i = 0; i < nb; ++i, x += QK8_0) {
        const float amax = absmax(x);
        const float id = amax != 0.0f ? 127.0f / amax : 0.0f;
        y[i].d = GGML_FP32_TO_FP16(amax * kInv127);
        for (int j = 0; j < QK8_0; ++j) y[i].qs[j] = round_even_saturate(x[j] * id);
    }
}

void quantize_row_q8_1_scalar(const float* x, void* vy, int k) {
    block_q8_1* y = static_cast<block_q8_1*>(vy);
    const int nb = k / QK8_1;
    for (int i = 0; i < nb; ++i, x += QK8_1) {
        const float amax = absmax(x);
        const float id = amax != 0.0f ? 127.0f / amax : 0.0f;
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

// The fixed accumulation of every 32-value dot product, in the lane order of
// the AVX2 forms: lane g takes, per block, the exact integer sum of the
// products of values 4g .. 4g + 3 times the block's scale, in one fused
// multiply-add; the lanes are summed once at the end.
struct DotLanes {
    float a[8] = {0, 0, 0, 0, 0, 0, 0, 0};

    // code(j): the weight code of value j of the block; yq: the partner codes.
    template <typename Code>
    void add_block(float d, Code code, const int8_t* yq) {
#pragma GCC unroll 8
        for (int g = 0; g < 8; ++g) {
            const int j = 4 * g;
            const int32_t sum = code(j) * yq[j] + code(j + 1) * yq[j + 1] +
                                code(j + 2) * yq[j + 2] + code(j + 3) * yq[j + 3];
            a[g] = fmaf(d, (float)sum, a[g]);
        }
    }

    float sum() const {
        const float b0 = a[0] + a[4], b1 = a[1] + a[5], b2 = a[2] + a[6], b3 = a[3] + a[7];
        return (b0 + b2) + (b1 + b3);
    }
};

// The 4-bit code of value j (0 .. 31) of a block's qs.
inline int nibble(const uint8_t* qs, int j) { return j < 16 ? qs[j] & 15 : qs[j - 16] >> 4; }

// The 5-bit code of value j.
inline int five_bit(const uint8_t* qs, uint32_t qh, int j) {
    return nibble(qs, j) | (int)(((qh >> j) & 1) << 4);
}

} // namespace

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

inline void count_q4(const uint8_t* qs, int64_t* hist) {
    for (int j = 0; j < 16; ++j) {
        ++hist[qs[j] & 15];
        ++hist[qs[j] >> 4];
    }
}

// Counter of a 5-bit code: the code halved.
inline void count_q5(const uint8_t* qs, const uint8_t* qh_bytes, int64_t* hist) {
    const uint32_t qh = ggml_quant_load_qh(qh_bytes);
    for (int j = 0; j < 32; ++j) ++hist[five_bit(qs, qh, j) >> 1];
}

void count_block(const block_q4_0& b, int64_t* hist) { count_q4(b.qs, hist); }
void count_block(const block_q4_1& b, int64_t* hist) { count_q4(b.qs, hist); }
void count_block(const block_q5_0& b, int64_t* hist) { count_q5(b.qs, b.qh, hist); }
void count_block(const block_q5_1& b, int64_t* hist) { count_q5(b.qs, b.qh, hist); }
// Counter of an 8-bit code: code / 16 (truncating) + 8, so -127 .. 127 give 1 .. 15.
void count_block(const block_q8_0& b, int64_t* hist) {
    for (int j = 0; j < QK8_0; ++j) ++hist[b.qs[j] / 16 + 8];
}

// Quantizes n values as rows of k with the reference quantizer; row b lands
// at block b/32 of dst. A last row shorter than k (n not a multiple of k) is
// quantized only as far as its values go, so neither src nor dst is touched
// past n values or n/32 blocks.
template <typename Block>
size_t quantize_with_hist(void (*quantize)(const float*, void*, int), const float* src, void* dst,
                          int n, int k, int64_t* hist) {
    Block* y = static_cast<Block*>(dst);
    for (int64_t b = 0; b < n; b += k) {
        const int len = (int)std::min<int64_t>(k, n - b);
        Block* row = y + b / 32;
        quantize(src + b, row, len);
        for (int i = 0; i < len / 32; ++i) count_block(row[i], hist);
    }
    return (size_t)(n / 32) * sizeof(Block);
}

} // namespace

size_t ggml_quantize_q4_0(const float* src, void* dst, int n, int k, int64_t* hist) {
    return quantize_with_hist<block_q4_0>(quantize_row_q4_0_reference, src, dst, n, k, hist);
}

size_t ggml_quantize_q4_1(const float* src, void* dst, int n, int k, int64_t* hist) {
    return quantize_with_hist<block_q4_1>(quantize_row_q4_1_reference, src, dst, n, k, hist);
}

size_t ggml_quantize_q5_0(const float* src, void* dst, int n, int k, int64_t* hist) {
    return quantize_with_hist<block_q5_0>(quantize_row_q5_0_reference, src, dst, n, k, hist);
}

size_t ggml_quantize_q5_1(const float* src, void* dst, int n, int k, int64_t* hist) {
    return quantize_with_hist<block_q5_1>(quantize_row_q5_1_reference, src, dst, n, k, hist);
}

size_t ggml_quantize_q8_0(const float* src, void* dst, int n, int k, int64_t* hist) {
    return quantize_with_hist<block_q8_0>(quantize_row_q8_0_reference, src, dst, n, k, hist);
}
