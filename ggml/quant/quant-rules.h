// The rules every generation's block formats share: the scale constants,
// the roundings of codes, the block scans, the fixed lane accumulation of
// the dot products and the histograms of the model quantizers. The current library's 32-value formats and tensor
// library v2's blocks (both nibble orders) are built on these one copies.
#pragma once

#include <float.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>

namespace ggml_quant {

// The float nearest to 1/n, as the formats state it.
constexpr float kInv15 = 0.06666667f;
constexpr float kInv31 = 0.032258064f;
constexpr float kInv127 = 0.007874016f;
static_assert(kInv15 == 1.0f / 15.0f && kInv31 == 1.0f / 31.0f && kInv127 == 1.0f / 127.0f,
              "scale constants are the floats nearest to 1/15, 1/31 and 1/127");
// The 4-bit formats with a minimum scale their codes by this over the range:
// the largest float below 15.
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
// the vector conversion and packs of the AVX2 forms do: NaN and |v| >= 2^31
// become INT32_MIN there, hence -128.
inline int8_t round_even_saturate(float v) {
    if (!(v >= -2147483648.0f && v < 2147483648.0f)) return INT8_MIN;
    if (v >= 127.5f) return INT8_MAX;
    if (v <= -128.5f) return INT8_MIN;
    const float r = (v + 12582912.0f) - 12582912.0f; // 1.5 * 2^23: ties to even for |v| < 2^22
    return (int8_t)(int)r;
}

// Rounds to nearest with ties to even into an int32 as the vector conversion
// does: NaN and values outside the int32 range give INT32_MIN.
inline int32_t round_even_i32(float v) {
    if (!(v >= -2147483648.0f && v < 2147483648.0f)) return INT32_MIN;
    return (int32_t)rintf(v);
}

// The fifth bits of 32 codes (0 .. 31) as one word: bit j of code j.
inline uint32_t fifth_bits(const uint8_t* q) {
    uint32_t qh = 0;
    for (int j = 0; j < 32; ++j) qh |= (uint32_t)((q[j] >> 4) & 1) << j;
    return qh;
}

// The first value of largest magnitude among n, with its sign; +0 for zeros.
template <int N> inline float signed_absmax(const float* x) {
    float amax = 0.0f, max = 0.0f;
    for (int j = 0; j < N; ++j) {
        const float a = fabsf(x[j]);
        if (a > amax) {
            amax = a;
            max = x[j];
        }
    }
    return max;
}

template <int N> inline float absmax(const float* x) {
    float amax = 0.0f;
    for (int j = 0; j < N; ++j) {
        const float a = fabsf(x[j]);
        if (amax < a) amax = a;
    }
    return amax;
}

template <int N> inline void min_max(const float* x, float* lo, float* hi) {
    float mn = FLT_MAX, mx = -FLT_MAX;
    for (int j = 0; j < N; ++j) {
        if (x[j] < mn) mn = x[j];
        if (x[j] > mx) mx = x[j];
    }
    *lo = mn;
    *hi = mx;
}

// The fixed accumulation of every 32-value dot product, in the lane order of
// the AVX2 forms: lane g takes, per activation block, the exact integer sum
// of the products of values 4g .. 4g + 3 times the block's scale, in one
// fused multiply-add; the lanes are summed once at the end.
struct DotLanes {
    float a[8] = {0, 0, 0, 0, 0, 0, 0, 0};

    // code(j): the weight code of value j of the block; yq: the partner
    // codes. Lanes 0-3 (values 0-15) take the scale d_lo, lanes 4-7 d_hi.
    template <typename Code>
    void add_halves(float d_lo, float d_hi, Code code, const int8_t* yq) {
#pragma GCC unroll 8
        for (int g = 0; g < 8; ++g) {
            const int j = 4 * g;
            const int32_t sum = code(j) * yq[j] + code(j + 1) * yq[j + 1] +
                                code(j + 2) * yq[j + 2] + code(j + 3) * yq[j + 3];
            a[g] = fmaf(g < 4 ? d_lo : d_hi, (float)sum, a[g]);
        }
    }

    template <typename Code> void add_block(float d, Code code, const int8_t* yq) {
        add_halves(d, d, code, yq);
    }

    // ((a0 + a4) + (a2 + a6)) + ((a1 + a5) + (a3 + a7))
    float sum() const {
        const float b0 = a[0] + a[4], b1 = a[1] + a[5], b2 = a[2] + a[6], b3 = a[3] + a[7];
        return (b0 + b2) + (b1 + b3);
    }
};

// ---------------------------------------------------------------------------
// Histograms of the model quantizers: 16 counters, incremented, never cleared.

// A 4-bit code counts in the bin of its value: both nibbles of each byte.
inline void count_nibbles(const uint8_t* qs, int nbytes, int64_t* hist) {
    for (int j = 0; j < nbytes; ++j) {
        ++hist[qs[j] & 15];
        ++hist[qs[j] >> 4];
    }
}

// A 5-bit code counts in the bin of its value halved.
inline void count_code5(int code, int64_t* hist) { ++hist[code >> 1]; }

// An 8-bit code c counts in bin c / 16 (truncating) + 8: -127 .. 127 give 1 .. 15.
inline void count_codes8(const int8_t* qs, int n, int64_t* hist) {
    for (int j = 0; j < n; ++j) ++hist[qs[j] / 16 + 8];
}

// The model quantizers take n values as rows of k. Values that are not whole
// rows (k <= 0, n < 0, n not a multiple of k) are refused: nothing written,
// result 0, where a row loop would never end or reach past src and dst.
inline bool whole_rows(int n, int k) { return k > 0 && n >= 0 && n % k == 0; }

// Quantizes n values as rows of k; the row at value j lands at block j / QK
// of dst, and count(block, hist) takes each block written. Returns the bytes
// of the n / QK blocks, or 0 for values that are not whole rows.
template <typename Block, int QK, typename Count>
size_t quantize_with_hist(void (*quantize)(const float*, void*, int), const float* src, void* dst,
                          int n, int k, int64_t* hist, Count count) {
    if (!whole_rows(n, k)) return 0;
    Block* y = static_cast<Block*>(dst);
    for (int j = 0; j < n; j += k) {
        Block* row = y + j / QK;
        quantize(src + j, row, k);
        for (int b = 0; b < k / QK; ++b) count(row[b], hist);
    }
    return (size_t)(n / QK) * sizeof(Block);
}

// The same without a histogram (the k-quants): row(x, y, k) quantizes one row.
template <typename Block, int QK>
size_t quantize_rows(void (*row)(const float*, Block*, int), const float* src, void* dst, int n,
                     int k) {
    if (!whole_rows(n, k)) return 0;
    Block* y = static_cast<Block*>(dst);
    for (int j = 0; j < n; j += k) row(src + j, y + j / QK, k);
    return (size_t)(n / QK) * sizeof(Block);
}

// The quantizers of the chunk entry points: the n values src[start] onward
// as one row, into the blocks from block start / QK on. start is a multiple
// of QK, checked by the caller with the condition text of its type.
template <typename Block, int QK>
size_t quantize_run(size_t (*quantize)(const float*, void*, int, int, int64_t*), const float* src,
                    void* dst, int start, int n, int64_t* hist) {
    return quantize(src + start, static_cast<Block*>(dst) + start / QK, n, n, hist);
}

} // namespace ggml_quant
