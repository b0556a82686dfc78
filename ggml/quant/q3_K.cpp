// Q3_K: 3-bit codes in sixteen 16-value sub-blocks with signed 6-bit scales;
// the reference quantizer, the dequantizer, the histogram entry and the scalar
// dot product with Q8_K in the fixed eight-lane frame.
#include "quant/k-quants.h"
#include "quant/quant-rules.h"

namespace {

// The sixteen 6-bit scale codes, 0..63 (the signed scale is code - 32).
void unpack_scales_q3(const uint8_t* b, int sc[16]) {
    for (int j = 0; j < 16; ++j) sc[j] = unpack_scale_q3_K(b, j);
}

void pack_scales_q3(const int sc[16], uint8_t* b) {
    // The fields are ORed in below, so the bytes must start at zero.
    memset(b, 0, K_SCALE_SIZE);
    for (int j = 0; j < 16; ++j) {
        const int v = sc[j];
        if (j < 8) {
            b[j] |= (uint8_t)(v & 0xF);
        } else {
            b[j - 8] |= (uint8_t)((v & 0xF) << 4);
        }
        b[8 + j % 4] |= (uint8_t)((v >> 4) << (2 * (j / 4)));
    }
}

// All 256 codes of a block, -4..3, in value order.
void decode_codes_q3(const block_q3_K& x, int8_t c[QK_K]) {
    for (int h = 0; h < 2; ++h) {
        for (int g = 0; g < 4; ++g) {
            // Bit v / 32 of hmask[v % 32] is the high bit of value v. Value 200 has h = 1, g = 2,
            // l = 8, so it is read from bits 4..5 of qs[40] and bit 6 of hmask[8].
            const int bit = 4 * h + g;
            for (int l = 0; l < 32; ++l) {
                const int low2 = (x.qs[32 * h + l] >> (2 * g)) & 3;
                const int high = (x.hmask[l] >> bit) & 1;
                // Low bits 3 give -1 with the high bit clear and 3 with it set.
                c[128 * h + 32 * g + l] = (int8_t)(low2 + 4 * high - 4);
            }
        }
    }
}

} // namespace

void quantize_row_q3_K_reference(const float* x, block_q3_K* y, int k) {
    const int nb = k / QK_K;
    for (int b = 0; b < nb; ++b, x += QK_K) {
        int8_t L[QK_K];
        float scales[QK_K / 16];

        float max_scale = 0.0f, amax = 0.0f;
        for (int s = 0; s < QK_K / 16; ++s) {
            scales[s] = fit_scale_refine(x + 16 * s, L + 16 * s);
            // The largest scale is found by magnitude but kept with its sign, since the unit d
            // takes its sign from it.
            const float a = fabsf(scales[s]);
            if (a > amax) {
                amax = a;
                max_scale = scales[s];
            }
        }

        int sc[QK_K / 16] = {0};
        if (max_scale != 0.0f) {
            // The signed range -32..31 reaches further on the negative side, so the largest scale
            // is mapped to -32. With max_scale 0.5, iscale is -64: a scale of 0.5 becomes -32
            // (stored as 0), while -0.5 becomes 32 and is clamped to 31 (stored as 63).
            const float iscale = -32.0f / max_scale;
            for (int s = 0; s < QK_K / 16; ++s) {
                const int8_t q = (int8_t)round_half_even_mul(iscale, scales[s]);
                sc[s] = kq_clamp(q, -32, 31) + 32;
            }
            pack_scales_q3(sc, y[b].scales);
            y[b].d = GGML_FP32_TO_FP16(max_scale * -0.03125f);
        } else {
            memset(y[b].scales, 0, K_SCALE_SIZE);
            y[b].d = GGML_FP32_TO_FP16(0.0f);
        }

        // The unit is read back after its rounding to half precision, so the codes below are
        // fitted to the scales the decoder will see.
        const float d = GGML_FP16_TO_FP32(y[b].d);
        for (int s = 0; s < QK_K / 16; ++s) {
            const float dl = d * (float)(sc[s] - 32);
            // A zero scale has no inverse. Such a sub-block keeps the codes of the first fit,
            // which a zero scale decodes to zero whatever they are.
            if (kq_zero_or_nan(dl)) continue;
            const float id = 1.0f / dl;
            for (int i = 0; i < 16; ++i) {
                // The offset of 4 makes the code unsigned, 0..7, ready to be split. With dl =
                // 0.25, x = 0.5 gives 2, stored as 6.
                L[16 * s + i] = (int8_t)(kq_clamp(round_half_even_mul(x[16 * s + i], id), -4, 3) + 4);
            }
        }

        memset(y[b].hmask, 0, sizeof(y[b].hmask));
        for (int v = 0; v < QK_K; ++v) {
            // A code of 6 sets its high bit in hmask and leaves 2, so the packing below can rely
            // on two bits per value.
            if (L[v] > 3) {
                y[b].hmask[v % 32] |= (uint8_t)(1 << (v / 32));
                L[v] -= 4;
            }
        }
        for (int h = 0; h < 2; ++h) {
            for (int l = 0; l < 32; ++l) {
                // Four values 32 apart share one byte, which lets a vector load of 32 bytes yield
                // 32 consecutive values per shift.
                const int8_t* q = L + 128 * h + l;
                y[b].qs[32 * h + l] = (uint8_t)(q[0] | (q[32] << 2) | (q[64] << 4) | (q[96] << 6));
            }
        }
    }
}

void quantize_row_q3_K(const float* x, void* y, int k) {
    quantize_row_q3_K_reference(x, (block_q3_K*)y, k);
}

void dequantize_row_q3_K(const block_q3_K* x, float* y, int k) {
    const int nb = k / QK_K;
    for (int b = 0; b < nb; ++b) {
        const float d = GGML_FP16_TO_FP32(x[b].d);
        int sc[16];
        unpack_scales_q3(x[b].scales, sc);
        int8_t c[QK_K];
        decode_codes_q3(x[b], c);
        for (int v = 0; v < QK_K; ++v) {
            const float dl = d * (float)(sc[v / 16] - 32);
            *y++ = dl * (float)c[v];
        }
    }
}

size_t ggml_quantize_q3_K(const float* src, void* dst, int n, int k, int64_t* hist) {
    (void)hist;
    return ggml_quant::quantize_rows<block_q3_K, QK_K>(quantize_row_q3_K_reference, src, dst, n, k);
}

// Lane k collects the values v with (v mod 32) div 4 = k, as the AVX2 form's
// 32-bit lanes do.
void ggml_vec_dot_q3_K_q8_K_scalar(int n, float* s, const void* vx, const void* vy) {
    const block_q3_K* x = (const block_q3_K*)vx;
    const block_q8_K* y = (const block_q8_K*)vy;
    const int nb = n / QK_K;
    float a[8] = {0};
    for (int b = 0; b < nb; ++b) {
        int sc[16];
        unpack_scales_q3(x[b].scales, sc);
        int8_t c[QK_K];
        decode_codes_q3(x[b], c);
        // per position in the runs of 32 first; integer sums, so the order is free
        int32_t pos[32] = {0};
        for (int j = 0; j < QK_K; j += 32) {
            // A run of 32 values spans two sub-blocks of 16, hence two scales per run.
            const int sc0 = sc[j / 16] - 32, sc1 = sc[j / 16 + 1] - 32;
            for (int l = 0; l < 32; ++l) {
                pos[l] += (l < 16 ? sc0 : sc1) * c[j + l] * y[b].qs[j + l];
            }
        }
        // A product is at most 32 * 4 * 128 = 16384 in magnitude and a lane sums 32 of them, at
        // most 524288, so the conversion to float below is exact.
        int32_t S[8];
        for (int k = 0; k < 8; ++k) S[k] = pos[4 * k] + pos[4 * k + 1] + pos[4 * k + 2] + pos[4 * k + 3];
        const float D = GGML_FP16_TO_FP32(x[b].d) * y[b].d;
        // The fused form rounds once, like the vector multiply-add; a separate multiply and add
        // could change the last bit.
        for (int l = 0; l < 8; ++l) a[l] = fmaf(D, (float)S[l], a[l]);
    }
    *s = kq_reduce_lanes8_scalar(a);
}

void ggml_vec_dot_q3_K_q8_K(int n, float* s, const void* vx, const void* vy) {
    GGML_BEST(ggml_vec_dot_q3_K_q8_K)(n, s, vx, vy);
}
