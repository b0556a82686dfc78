// Q4_K and Q5_K: 4- and 5-bit codes in eight 32-value sub-blocks with 6-bit
// scale and min codes; the reference quantizers, dequantizers, histogram
// entries and scalar dot products with Q8_K.
#include "quant/k-quants.h"
#include "quant/quant-rules.h"

namespace {

// Codes, scales and units of one super-block; the part both formats share.
// Writes d, dmin and scales of the block and the final codes 0..nmax to L.
template <typename Block>
void quantize_super_block(const float* x, Block* y, int nmax, float c0, int nsteps, uint8_t* L) {
    float weights[32], mins[QK_K / 32], scales[QK_K / 32];

    float max_scale = 0.0f, max_min = 0.0f;
    for (int s = 0; s < QK_K / 32; ++s) {
        const float* xs = x + 32 * s;
        float sum_x2 = 0.0f;
        for (int i = 0; i < 32; ++i) sum_x2 += xs[i] * xs[i];
        // 0.03125 is 1/32, so av is the root mean square of the sub-block. As part of each weight
        // it keeps values near zero from being ignored: with av = 2, a value of 0 weighs 2 and a
        // value of -5 weighs 7.
        const float av = sqrtf(sum_x2 * 0.03125f);
        for (int i = 0; i < 32; ++i) weights[i] = av + fabsf(xs[i]);
        scales[s] = fit_scale_min(32, nmax, xs, weights, c0, nsteps, KQ_ERROR_SQUARED, L + 32 * s,
                                  &mins[s]);
        // Both maxima start at zero, so only positive scales and mins can set the units.
        if (scales[s] > max_scale) max_scale = scales[s];
        if (mins[s] > max_min) max_min = mins[s];
    }

    // Without a positive maximum the inverse is zero, which avoids a division by zero and turns
    // the codes into 0.
    const float inv_scale = max_scale > 0.0f ? 63.0f / max_scale : 0.0f;
    const float inv_min = max_min > 0.0f ? 63.0f / max_min : 0.0f;
    uint8_t sc[8], m[8];
    for (int s = 0; s < QK_K / 32; ++s) {
        // The largest scale maps to 63 and the others in proportion: with max_scale 1.0, a scale
        // of 0.25 gives 15.75, rounded to 16, which stands for about 0.254.
        const uint8_t ls = (uint8_t)round_half_even_mul(inv_scale, scales[s]);
        const uint8_t lm = (uint8_t)round_half_even_mul(inv_min, mins[s]);
        // The codes have six bits each, so anything above 63 is cut before packing.
        sc[s] = ls > 63 ? 63 : ls;
        m[s] = lm > 63 ? 63 : lm;
    }
    kq_pack_scale_min(sc, m, y->scales);
    y->d = GGML_FP32_TO_FP16(max_scale * (1.0f / 63.0f));
    y->dmin = GGML_FP32_TO_FP16(max_min * (1.0f / 63.0f));

    // final codes against the stored (rounded) units
    const float d = GGML_FP16_TO_FP32(y->d);
    const float dmin = GGML_FP16_TO_FP32(y->dmin);
    for (int s = 0; s < QK_K / 32; ++s) {
        uint8_t scs, ms;
        // The codes are unpacked from the block just written, so the final fit uses the same scale
        // and min as the dequantizer.
        unpack_scale_min(s, y->scales, &scs, &ms);
        const float ds = d * (float)scs;
        // A zero scale cannot be inverted. The codes from the first fit stay in L, and every value
        // of the sub-block then decodes to minus its min.
        if (kq_zero_or_nan(ds)) continue;
        const float dms = dmin * (float)ms;
        const float inv = 1.0f / ds;
        for (int i = 0; i < 32; ++i) {
            // This inverts the decoding ds * q - dms. With ds = 0.5 and dms = 1, x = 2 gives code
            // 6, while x = -1.5 gives -1 and is clamped to 0.
            L[32 * s + i] = (uint8_t)kq_clamp(round_half_even_mul(x[32 * s + i] + dms, inv), 0, nmax);
        }
    }
}

} // namespace

void quantize_row_q4_K_reference(const float* x, block_q4_K* y, int k) {
    const int nb = k / QK_K;
    for (int b = 0; b < nb; ++b, x += QK_K) {
        uint8_t L[QK_K];
        quantize_super_block(x, &y[b], 15, 14.0f, 20, L);
        for (int g = 0; g < 4; ++g) {
            for (int l = 0; l < 32; ++l) {
                // Each group of 64 values fills 32 bytes, the even sub-block in the low nibbles
                // and the odd one in the high nibbles. Value 100 (g = 1, l = 4, second half) is
                // the high nibble of qs[36]. Codes above 15 would corrupt the neighbour, which is
                // why nmax is 15 above.
                y[b].qs[32 * g + l] = (uint8_t)(L[64 * g + l] | (L[64 * g + 32 + l] << 4));
            }
        }
    }
}

void quantize_row_q5_K_reference(const float* x, block_q5_K* y, int k) {
    const int nb = k / QK_K;
    for (int b = 0; b < nb; ++b, x += QK_K) {
        uint8_t L[QK_K];
        quantize_super_block(x, &y[b], 31, 30.5f, 15, L);
        // The fifth bits are ORed in one at a time, so the bytes must be cleared first.
        memset(y[b].qh, 0, sizeof(y[b].qh));
        for (int g = 0; g < 4; ++g) {
            for (int l = 0; l < 32; ++l) {
                int lo = L[64 * g + l];
                const int hi = L[64 * g + 32 + l];
                // A code of 22 sets bit 2g of qh[l] and leaves 6 for the nibble. The odd sub-block
                // uses bit 2g + 1, so the bit number equals the sub-block number.
                if (lo > 15) {
                    y[b].qh[l] |= (uint8_t)(1 << (2 * g));
                    lo -= 16;
                }
                if (hi > 15) y[b].qh[l] |= (uint8_t)(1 << (2 * g + 1));
                y[b].qs[32 * g + l] = (uint8_t)(lo | ((hi & 15) << 4));
            }
        }
    }
}

void quantize_row_q4_K(const float* x, void* y, int k) {
    quantize_row_q4_K_reference(x, (block_q4_K*)y, k);
}

void quantize_row_q5_K(const float* x, void* y, int k) {
    quantize_row_q5_K_reference(x, (block_q5_K*)y, k);
}

void dequantize_row_q4_K(const block_q4_K* x, float* y, int k) {
    const int nb = k / QK_K;
    for (int b = 0; b < nb; ++b) {
        const float d = GGML_FP16_TO_FP32(x[b].d);
        const float dmin = GGML_FP16_TO_FP32(x[b].dmin);
        for (int s = 0; s < QK_K / 32; ++s) {
            uint8_t sc, m;
            unpack_scale_min(s, x[b].scales, &sc, &m);
            const float ds = d * (float)sc, ms = dmin * (float)m;
            // Sub-blocks 2g and 2g + 1 share the same 32 bytes; the parity of s selects the
            // nibble.
            const uint8_t* q = x[b].qs + 32 * (s / 2);
            const int shift = 4 * (s % 2);
            for (int l = 0; l < 32; ++l) *y++ = ds * (float)((q[l] >> shift) & 0xF) - ms;
        }
    }
}

void dequantize_row_q5_K(const block_q5_K* x, float* y, int k) {
    const int nb = k / QK_K;
    for (int b = 0; b < nb; ++b) {
        const float d = GGML_FP16_TO_FP32(x[b].d);
        const float dmin = GGML_FP16_TO_FP32(x[b].dmin);
        for (int s = 0; s < QK_K / 32; ++s) {
            uint8_t sc, m;
            unpack_scale_min(s, x[b].scales, &sc, &m);
            const float ds = d * (float)sc, ms = dmin * (float)m;
            const uint8_t* q = x[b].qs + 32 * (s / 2);
            const int shift = 4 * (s % 2);
            for (int l = 0; l < 32; ++l) {
                // The bit number in qh is s itself, matching the 2g and 2g + 1 used by the
                // quantizer.
                const int code = ((q[l] >> shift) & 0xF) | (((x[b].qh[l] >> s) & 1) << 4);
                *y++ = ds * (float)code - ms;
            }
        }
    }
}

size_t ggml_quantize_q4_K(const float* src, void* dst, int n, int k, int64_t* hist) {
    (void)hist;
    return ggml_quant::quantize_rows<block_q4_K, QK_K>(quantize_row_q4_K_reference, src, dst, n, k);
}

size_t ggml_quantize_q5_K(const float* src, void* dst, int n, int k, int64_t* hist) {
    (void)hist;
    return ggml_quant::quantize_rows<block_q5_K, QK_K>(quantize_row_q5_K_reference, src, dst, n, k);
}

namespace {

// sum_s sc_s * sum_l q * q8 and sum_s m_s * (bsums pair) of one super-block,
// with q the codes of sub-block s given by code(s, l).
template <typename Code>
void kq_sums(const uint8_t* scales, const block_q8_K& y, Code code, int32_t* S, int32_t* M) {
    *S = 0;
    *M = 0;
    // The min is constant within a sub-block, so its share of the product needs only the sum of
    // the activation codes, taken from two bsums entries instead of another pass over the values.
    for (int s = 0; s < QK_K / 32; ++s) {
        uint8_t sc, m;
        unpack_scale_min(s, scales, &sc, &m);
        int32_t sum = 0;
        // With 5-bit codes this is at most 32 * 31 * 128 = 126976 in magnitude. Scaled by 63 and
        // added over eight sub-blocks it stays below 64 million, well inside 32 bits.
        for (int l = 0; l < 32; ++l) sum += code(s, l) * y.qs[32 * s + l];
        *S += sc * sum;
        *M += m * (y.bsums[2 * s] + y.bsums[2 * s + 1]);
    }
}

} // namespace

void ggml_vec_dot_q4_K_q8_K_scalar(int n, float* s, const void* vx, const void* vy) {
    const block_q4_K* x = (const block_q4_K*)vx;
    const block_q8_K* y = (const block_q8_K*)vy;
    const int nb = n / QK_K;
    float sumf = 0.0f, summ = 0.0f;
    for (int b = 0; b < nb; ++b) {
        const uint8_t* qs = x[b].qs;
        int32_t S, M;
        kq_sums(x[b].scales, y[b],
                [qs](int sb, int l) { return (qs[32 * (sb / 2) + l] >> (4 * (sb % 2))) & 0xF; }, &S, &M);
        // S can exceed 2^24, so unlike the per-lane sums of the AVX2 form its conversion to float
        // may round.
        sumf += (y[b].d * GGML_FP16_TO_FP32(x[b].d)) * (float)S;
        summ += (y[b].d * GGML_FP16_TO_FP32(x[b].dmin)) * (float)M;
    }
    *s = sumf - summ;
}

void ggml_vec_dot_q5_K_q8_K_scalar(int n, float* s, const void* vx, const void* vy) {
    const block_q5_K* x = (const block_q5_K*)vx;
    const block_q8_K* y = (const block_q8_K*)vy;
    const int nb = n / QK_K;
    float sumf = 0.0f, summ = 0.0f;
    for (int b = 0; b < nb; ++b) {
        const uint8_t* qs = x[b].qs;
        const uint8_t* qh = x[b].qh;
        int32_t S, M;
        kq_sums(x[b].scales, y[b],
                [qs, qh](int sb, int l) {
                    // The same decoding as in dequantize_row_q5_K: nibble by parity of sb, fifth
                    // bit from bit sb of qh[l].
                    return ((qs[32 * (sb / 2) + l] >> (4 * (sb % 2))) & 0xF) | (((qh[l] >> sb) & 1) << 4);
                },
                &S, &M);
        sumf += (y[b].d * GGML_FP16_TO_FP32(x[b].d)) * (float)S;
        summ += (y[b].d * GGML_FP16_TO_FP32(x[b].dmin)) * (float)M;
    }
    *s = sumf - summ;
}

void ggml_vec_dot_q4_K_q8_K(int n, float* s, const void* vx, const void* vy) {
    // The scalar and AVX2 forms add their floats in different orders, so the last bits of the
    // result can depend on which one runs.
    GGML_BEST(ggml_vec_dot_q4_K_q8_K)(n, s, vx, vy);
}

void ggml_vec_dot_q5_K_q8_K(int n, float* s, const void* vx, const void* vy) {
    GGML_BEST(ggml_vec_dot_q5_K_q8_K)(n, s, vx, vy);
}
