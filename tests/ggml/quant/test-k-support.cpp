// Decoders of the k-quant byte layouts and the table of formats under test.
#include "test-k-support.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kq_test {

namespace {

// The field must lie within one byte, since nothing is carried over from the next. For a byte
// 0xD1, shift 6 and count 2 give 3.
int bits(const uint8_t* b, int byte, int shift, int count) { return (b[byte] >> shift) & ((1 << count) - 1); }

// 6-bit (scale, min) codes of Q4_K/Q5_K sub-block j from the 12 bytes at p.
void q4_scale_min(const uint8_t* p, int j, int* sc, int* m) {
    // Sub-blocks 0..3 have their codes whole in the low six bits of bytes 0..7. The spare top two
    // bits of those bytes complete sub-blocks 4..7, whose low nibbles share bytes 8..11. With byte
    // 0 = 0xff, byte 4 = 0x40 and byte 8 = 0, sub-block 4 reads scale 48 and min 16.
    if (j < 4) {
        *sc = bits(p, j, 0, 6);
        *m  = bits(p, 4 + j, 0, 6);
    } else {
        *sc = bits(p, 8 + (j - 4), 0, 4) | (bits(p, j - 4, 6, 2) << 4);
        *m  = bits(p, 8 + (j - 4), 4, 4) | (bits(p, j, 6, 2) << 4);
    }
}

// 6-bit scale code of Q3_K sub-block j from the 12 bytes at p.
int q3_scale(const uint8_t* p, int j) {
    const int lo = j < 8 ? bits(p, j, 0, 4) : bits(p, j - 8, 4, 4);
    // The two high bits sit four to a byte in bytes 8..11. Sub-block 13 takes byte 9, bits 6 and
    // 7. The result is 0..63, and the caller subtracts the bias of 32.
    return lo | (bits(p, 8 + j % 4, 2 * (j / 4), 2) << 4);
}

} // namespace

namespace {

// Value code * unit - offset with codes 0..nmax (the formats with mins).
ValueInfo with_min(double unit, double offset, int code, int nmax) {
    const double v = unit * code - offset;
    // Either factor can be negative, so the ends for code 0 and code nmax may come in either
    // order.
    const float a = (float)-offset, b = (float)(unit * nmax - offset);
    // The magnitudes are added separately because the two terms can nearly cancel, leaving a small
    // v that hides how large they were.
    return {(float)v, (float)std::fabs(unit), std::min(a, b), std::max(a, b), v,
            std::fabs(unit * code) + std::fabs(offset)};
}

// Value code * unit with signed codes lo..hi.
ValueInfo symmetric(double unit, int code, int lo, int hi) {
    // A negative unit swaps the ends: unit -0.5 with codes -4..3 gives the range [-1.5, 2].
    const float a = (float)(unit * lo), b = (float)(unit * hi);
    const double v = unit * code;
    return {(float)v, (float)std::fabs(unit), std::min(a, b), std::max(a, b), v, std::fabs(v)};
}

} // namespace

SignedCode signed_code(ggml_type type, const uint8_t* b, int i) {
    // Splits i as 128h + 32g + l, so i = 200 gives h = 1, g = 2, l = 8.
    const int h = i / 128, g = (i % 128) / 32, l = i % 32;
    switch (type) {
        case GGML_TYPE_Q3_K: {
            const int high = bits(b, i % 32, i / 32, 1);
            // Four values 32 apart share a byte of low bits. For i = 200 that is byte 72, bits 4
            // and 5, with the high bit in byte 8, bit 6. Subtracting 4 maps 0..7 to -4..3.
            const int c = bits(b, 32 + 32 * h + l, 2 * g, 2) + 4 * high - 4;
            return {half(b + 108), q3_scale(b + 96, i / 16) - 32, c};
        }
        case GGML_TYPE_Q6_K: {
            // ql byte 64h + l for g = 0, 2 and 64h + 32 + l for g = 1, 3
            const int low4 = bits(b, 64 * h + 32 * (g % 2) + l, 4 * (g / 2), 4);
            const int high2 = bits(b, 128 + 32 * h + l, 2 * g, 2);
            // The scale is a signed byte, so the cast must come before widening: 0xF0 is -16, not
            // 240.
            return {half(b + 208), (int8_t)b[192 + i / 16], (low4 | (high2 << 4)) - 32};
        }
        default:
            throw std::invalid_argument("not a format of signed codes");
    }
}

ValueInfo decode_value(ggml_type type, const uint8_t* b, int i) {
    const int h = i / 128, g = (i % 128) / 32, l = i % 32;
    switch (type) {
        case GGML_TYPE_Q2_K: {
            const int s = i / 16;
            const int q = bits(b, 16 + 32 * h + l, 2 * g, 2);
            return with_min((double)half(b + 80) * bits(b, s, 0, 4), (double)half(b + 82) * bits(b, s, 4, 4), q, 3);
        }
        case GGML_TYPE_Q3_K: {
            const SignedCode c = signed_code(type, b, i);
            return symmetric((double)c.d * c.scale, c.code, -4, 3);
        }
        case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K: {
            const bool q5 = type == GGML_TYPE_Q5_K;
            int sc, m;
            q4_scale_min(b + 4, i / 32, &sc, &m);
            // Each run of 64 values shares 32 bytes, the first half in the low nibbles. In Q5_K, i
            // = 200 reads its low bits from byte 152 and its fifth bit from byte 24, bit 6.
            const int pair = i / 64, upper = (i % 64) / 32;
            int q = bits(b, (q5 ? 48 : 16) + 32 * pair + l, 4 * upper, 4);
            if (q5) q |= bits(b, 16 + l, 2 * pair + upper, 1) << 4;
            return with_min((double)half(b) * sc, (double)half(b + 2) * m, q, q5 ? 31 : 15);
        }
        case GGML_TYPE_Q6_K: {
            const SignedCode c = signed_code(type, b, i);
            return symmetric((double)c.d * c.scale, c.code, -32, 31);
        }
        default:
            throw std::invalid_argument("not a k-quant weight type");
    }
}

const std::vector<Format>& formats() {
#define KQ_FORMAT(T, t, bytes, exact)                                                            \
    Format {                                                                                     \
        GGML_TYPE_##T, #t, bytes, (void (*)(const float*, void*, int))quantize_row_##t##_reference, \
            quantize_row_##t, (void (*)(const void*, float*, int))dequantize_row_##t,            \
            ggml_quantize_##t, ggml_vec_dot_##t##_q8_K, exact                                    \
    }
    // Built once on first use and never changed, so references handed out by format() stay valid.
    static const std::vector<Format> table = {
        KQ_FORMAT(Q2_K, q2_K, 84, false),  KQ_FORMAT(Q3_K, q3_K, 110, true),
        KQ_FORMAT(Q4_K, q4_K, 144, false), KQ_FORMAT(Q5_K, q5_K, 176, false),
        KQ_FORMAT(Q6_K, q6_K, 210, true),
    };
#undef KQ_FORMAT
    return table;
}

// A random block whose half-precision units lie in [1e-3, 1].
std::vector<uint8_t> random_block(const Format& f, hostlm_test::Rng& rng) {
    std::vector<uint8_t> q(f.block_bytes);
    // Fill everything first, because put_half then overwrites the units; raw random bytes there
    // could decode to infinity or NaN.
    for (uint8_t& b : q) b = (uint8_t)rng.uniform_int(0, 255);
    auto put_half = [&](size_t off) {
        const float sign = rng.uniform_int(0, 1) ? 1.0f : -1.0f;
        // Drawing the logarithm uniformly spreads the magnitudes evenly over the three decades.
        const ggml_fp16_t h = ggml_fp32_to_fp16(sign * std::exp(rng.uniform(std::log(1e-3f), 0.0f)));
        q[off] = (uint8_t)(h & 0xff);
        q[off + 1] = (uint8_t)(h >> 8);
    };
    // These offsets must match those the decoders read.
    switch (f.type) {
        case GGML_TYPE_Q2_K: put_half(80); put_half(82); break;
        case GGML_TYPE_Q3_K: put_half(108); break;
        case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K: put_half(0); put_half(2); break;
        case GGML_TYPE_Q6_K: put_half(208); break;
        default: break;
    }
    return q;
}

const Format& format(ggml_type type) {
    for (const Format& f : formats()) {
        if (f.type == type) return f;
    }
    throw std::invalid_argument("not a k-quant weight type");
}

} // namespace kq_test
