// Q2_K: 2-bit codes in sixteen 16-value sub-blocks with 4-bit scale and min
// codes; the reference quantizer, the dequantizer, the histogram entry and the
// scalar dot product with Q8_K.
#include "quant/k-quants.h"
#include "quant/quant-rules.h"

// Works in two stages for each super-block: every sub-block first gets its own float scale and
// min, then these become 4-bit codes in units of the super-block's largest scale and largest min.
// That second rounding shifts the grid, so the value codes are computed again before packing.
void quantize_row_q2_K_reference(const float* x, block_q2_K* y, int k) {
    const int nb = k / QK_K;
    const float q4scale = 15.0f;
    for (int b = 0; b < nb; ++b, x += QK_K) {
        uint8_t L[QK_K];
        float weights[16], mins[QK_K / 16], scales[QK_K / 16];

        float max_scale = 0.0f, max_min = 0.0f;
        for (int s = 0; s < QK_K / 16; ++s) {
            // Weighting by magnitude makes errors on large values cost more in the fit.
            for (int i = 0; i < 16; ++i) weights[i] = fabsf(x[16 * s + i]);
            scales[s] = fit_scale_min(16, 3, x + 16 * s, weights, 2.5f, 15, KQ_ERROR_ABSOLUTE,
                                      L + 16 * s, &mins[s]);
            if (scales[s] > max_scale) max_scale = scales[s];
            if (mins[s] > max_min) max_min = mins[s];
        }

        if (max_scale > 0.0f) {
            const float iscale = q4scale / max_scale;
            for (int s = 0; s < QK_K / 16; ++s) {
                // The largest scale gets code 15 and the others their share: with max_scale 0.30,
                // a scale of 0.10 gives 50 * 0.10 = 5. This plain assignment also clears the high
                // nibble, which the min step relies on.
                y[b].scales[s] = (uint8_t)round_half_even_mul(iscale, scales[s]);
            }
            y[b].d = GGML_FP32_TO_FP16(max_scale * (1.0f / q4scale));
        } else {
            for (int s = 0; s < QK_K / 16; ++s) y[b].scales[s] = 0;
            y[b].d = GGML_FP32_TO_FP16(0.0f);
        }
        if (max_min > 0.0f) {
            const float iscale = q4scale / max_min;
            for (int s = 0; s < QK_K / 16; ++s) {
                const int32_t lm = round_half_even_mul(iscale, mins[s]);
                // Scale codes must already be in place, since the min code is only ORed into the
                // high nibble.
                y[b].scales[s] = (uint8_t)(y[b].scales[s] | (lm << 4));
            }
            y[b].dmin = GGML_FP32_TO_FP16(max_min * (1.0f / q4scale));
        } else {
            y[b].dmin = GGML_FP32_TO_FP16(0.0f);
        }

        // final codes against the stored (rounded) units
        const float d = GGML_FP16_TO_FP32(y[b].d);
        const float dmin = GGML_FP16_TO_FP32(y[b].dmin);
        for (int s = 0; s < QK_K / 16; ++s) {
            const float ds = d * (float)(y[b].scales[s] & 0xF);
            // With a zero unit every code decodes to -dm, so the codes from the fit can stay, and
            // the division below is avoided.
            if (kq_zero_or_nan(ds)) continue;
            const float dm = dmin * (float)(y[b].scales[s] >> 4);
            const float inv = 1.0f / ds;
            for (int i = 0; i < 16; ++i) {
                // Inverts value = ds * q - dm. With ds 0.5 and dm 0.25, x = 0.6 gives 0.85 * 2 =
                // 1.7, so code 2, which decodes to 0.75. Values off the grid take the nearest end
                // code.
                L[16 * s + i] = (uint8_t)kq_clamp(round_half_even_mul(x[16 * s + i] + dm, inv), 0, 3);
            }
        }

        for (int h = 0; h < 2; ++h) {
            for (int l = 0; l < 32; ++l) {
                const uint8_t* q = L + 128 * h + l;
                // Values 32 apart share a byte, so one shift and mask of 32 bytes yields 32
                // consecutive codes.
                y[b].qs[32 * h + l] = (uint8_t)(q[0] | (q[32] << 2) | (q[64] << 4) | (q[96] << 6));
            }
        }
    }
}

void quantize_row_q2_K(const float* x, void* y, int k) {
    quantize_row_q2_K_reference(x, (block_q2_K*)y, k);
}

void dequantize_row_q2_K(const block_q2_K* x, float* y, int k) {
    const int nb = k / QK_K;
    for (int b = 0; b < nb; ++b) {
        const float d = GGML_FP16_TO_FP32(x[b].d);
        const float dmin = GGML_FP16_TO_FP32(x[b].dmin);
        for (int i = 0; i < QK_K; ++i) {
            const uint8_t sc = x[b].scales[i / 16];
            // For i = 200 this reads byte 32 + 8 = 40 and shifts by 4, as 72 / 32 = 2.
            const int q = (x[b].qs[32 * (i / 128) + i % 32] >> (2 * ((i % 128) / 32))) & 3;
            const float dl = d * (float)(sc & 0xF);
            const float ml = dmin * (float)(sc >> 4);
            *y++ = dl * (float)q - ml;
        }
    }
}

// The histogram is left untouched.
size_t ggml_quantize_q2_K(const float* src, void* dst, int n, int k, int64_t* hist) {
    (void)hist;
    return ggml_quant::quantize_rows<block_q2_K, QK_K>(quantize_row_q2_K_reference, src, dst, n, k);
}

// Expands the sum of (scale * q - min) * y into D * S - Dm * M, so the min part needs just the
// group sums in bsums, not the single activation codes.
void ggml_vec_dot_q2_K_q8_K_scalar(int n, float* s, const void* vx, const void* vy) {
    const block_q2_K* x = (const block_q2_K*)vx;
    const block_q8_K* y = (const block_q8_K*)vy;
    const int nb = n / QK_K;
    float sumf = 0.0f;
    for (int b = 0; b < nb; ++b) {
        uint8_t q[QK_K];
        for (int h = 0; h < 2; ++h) {
            for (int k = 0; k < 4; ++k) {
                for (int l = 0; l < 32; ++l) q[128 * h + 32 * k + l] = (x[b].qs[32 * h + l] >> (2 * k)) & 3;
            }
        }
        // S stays within 16 * 15 * 16 * 3 * 128 = 1474560 and M within 16 * 15 * 32768 = 7864320,
        // so neither overflows and both convert to float exactly.
        int32_t S = 0, M = 0;
        for (int sb = 0; sb < QK_K / 16; ++sb) {
            int32_t sum = 0;
            for (int l = 0; l < 16; ++l) sum += q[16 * sb + l] * y[b].qs[16 * sb + l];
            S += (x[b].scales[sb] & 0xF) * sum;
            M += (x[b].scales[sb] >> 4) * y[b].bsums[sb];
        }
        const float D = y[b].d * GGML_FP16_TO_FP32(x[b].d);
        const float Dm = y[b].d * GGML_FP16_TO_FP32(x[b].dmin);
        sumf += D * (float)S - Dm * (float)M;
    }
    *s = sumf;
}

void ggml_vec_dot_q2_K_q8_K(int n, float* s, const void* vx, const void* vy) {
    GGML_BEST(ggml_vec_dot_q2_K_q8_K)(n, s, vx, vy);
}
