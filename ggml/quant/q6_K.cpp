// Q6_K: 6-bit codes in sixteen 16-value sub-blocks with signed 8-bit scales;
// the reference quantizer, the dequantizer, the histogram entry and the scalar
// dot product with Q8_K in the fixed eight-lane frame.
#include "quant/k-quants.h"
#include "quant/quant-rules.h"

namespace {

// All 256 codes of a block, 0..63, in value order.
void decode_codes_q6(const block_q6_K& x, uint8_t q[QK_K]) {
    // Each half of 128 values owns 64 bytes of ql and 32 of qh, and one qh byte serves four values
    // 32 apart. Value 70, for example, is h 0, l 6 in the third run: the high nibble of ql[6] plus
    // bits 4-5 of qh[6].
    for (int h = 0; h < 2; ++h) {
        const uint8_t* ql = x.ql + 64 * h;
        const uint8_t* qh = x.qh + 32 * h;
        uint8_t* out = q + 128 * h;
        for (int l = 0; l < 32; ++l) {
            out[l]      = (uint8_t)((ql[l] & 0xF) | (((qh[l] >> 0) & 3) << 4));
            out[l + 32] = (uint8_t)((ql[l + 32] & 0xF) | (((qh[l] >> 2) & 3) << 4));
            out[l + 64] = (uint8_t)((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4));
            out[l + 96] = (uint8_t)((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4));
        }
    }
}

} // namespace

// Only whole blocks are written; a remainder of k below QK_K is dropped.
void quantize_row_q6_K_reference(const float* x, block_q6_K* y, int k) {
    const int nb = k / QK_K;
    for (int b = 0; b < nb; ++b, x += QK_K) {
        int8_t L[QK_K];
        float scales[QK_K / 16];

        // The largest scale keeps its sign, because the step d is derived from it.
        float max_scale = 0.0f, amax = 0.0f;
        for (int s = 0; s < QK_K / 16; ++s) {
            scales[s] = fit_scale_grid(x + 16 * s, L + 16 * s);
            const float a = fabsf(scales[s]);
            if (a > amax) {
                amax = a;
                max_scale = scales[s];
            }
        }
        // Without this exit iscale would divide by zero. A zeroed block has d and scales of 0, so
        // its codes decode to zero.
        if (amax == 0.0f) {
            memset(&y[b], 0, sizeof(block_q6_K));
            continue;
        }

        // The largest scale lands on -128, the longer end of int8. With max_scale 0.5, iscale is
        // -256 and d is -1/256, so -128 * d gives 0.5 back. A scale of -0.5 would round to +128,
        // hence the cap at 127.
        const float iscale = -128.0f / max_scale;
        y[b].d = GGML_FP32_TO_FP16(max_scale * -0.0078125f);
        for (int s = 0; s < QK_K / 16; ++s) {
            const int32_t v = round_half_even_mul(iscale, scales[s]);
            y[b].scales[s] = (int8_t)(v < 127 ? v : 127);
        }

        // The codes are refitted against the stored half-precision d and rounded scales, since
        // those are what the decoder multiplies by.
        const float d = GGML_FP16_TO_FP32(y[b].d);
        for (int s = 0; s < QK_K / 16; ++s) {
            const float dl = d * (float)y[b].scales[s];
            if (kq_zero_or_nan(dl)) continue;
            const float id = 1.0f / dl;
            for (int i = 0; i < 16; ++i) {
                // The signed code is stored with an offset of 32: x = 5 with dl = 0.5 gives 10,
                // stored as 42.
                L[16 * s + i] = (int8_t)(kq_clamp(round_half_even_mul(x[16 * s + i], id), -32, 31) + 32);
            }
        }

        // This layout must mirror decode_codes_q6. Codes stay within 0..63, so q >> 4 is at most 3
        // and needs no mask.
        for (int h = 0; h < 2; ++h) {
            const int8_t* q = L + 128 * h;
            uint8_t* ql = y[b].ql + 64 * h;
            uint8_t* qh = y[b].qh + 32 * h;
            for (int l = 0; l < 32; ++l) {
                ql[l]      = (uint8_t)((q[l] & 0xF) | ((q[l + 64] & 0xF) << 4));
                ql[l + 32] = (uint8_t)((q[l + 32] & 0xF) | ((q[l + 96] & 0xF) << 4));
                qh[l] = (uint8_t)((q[l] >> 4) | ((q[l + 32] >> 4) << 2) | ((q[l + 64] >> 4) << 4) |
                                  ((q[l + 96] >> 4) << 6));
            }
        }
    }
}

void quantize_row_q6_K(const float* x, void* y, int k) {
    quantize_row_q6_K_reference(x, (block_q6_K*)y, k);
}

void dequantize_row_q6_K(const block_q6_K* x, float* y, int k) {
    const int nb = k / QK_K;
    for (int b = 0; b < nb; ++b) {
        const float d = GGML_FP16_TO_FP32(x[b].d);
        uint8_t q[QK_K];
        decode_codes_q6(x[b], q);
        for (int v = 0; v < QK_K; ++v) {
            const float dl = d * (float)x[b].scales[v / 16];
            *y++ = dl * (float)(q[v] - 32);
        }
    }
}

size_t ggml_quantize_q6_K(const float* src, void* dst, int n, int k, int64_t* hist) {
    (void)hist;
    // The result is the bytes written, or 0 when n is not whole rows of k.
    return ggml_quant::quantize_rows<block_q6_K, QK_K>(quantize_row_q6_K_reference, src, dst, n, k);
}

// Lane k collects the values v with (v mod 32) div 4 = k, as the AVX2 form's
// 32-bit lanes do.
void ggml_vec_dot_q6_K_q8_K_scalar(int n, float* s, const void* vx, const void* vy) {
    const block_q6_K* x = (const block_q6_K*)vx;
    const block_q8_K* y = (const block_q8_K*)vy;
    const int nb = n / QK_K;
    float a[8] = {0};
    for (int b = 0; b < nb; ++b) {
        uint8_t q[QK_K];
        decode_codes_q6(x[b], q);
        // per position in the runs of 32 first; integer sums, so the order is free
        int32_t pos[32] = {0};
        // A run of 32 spans two sub-blocks, hence two scales.
        for (int j = 0; j < QK_K; j += 32) {
            const int sc0 = x[b].scales[j / 16], sc1 = x[b].scales[j / 16 + 1];
            for (int l = 0; l < 32; ++l) {
                pos[l] += (l < 16 ? sc0 : sc1) * (q[j + l] - 32) * y[b].qs[j + l];
            }
        }
        // A lane sums 32 products of at most 128 * 32 * 128, so it stays within 2^24: no int32
        // overflow, and the float conversion is exact.
        int32_t S[8];
        for (int k = 0; k < 8; ++k) S[k] = pos[4 * k] + pos[4 * k + 1] + pos[4 * k + 2] + pos[4 * k + 3];
        const float D = GGML_FP16_TO_FP32(x[b].d) * y[b].d;
        // One fused step per lane and block matches the vector form; a separate multiply and add
        // could round differently.
        for (int l = 0; l < 8; ++l) a[l] = fmaf(D, (float)S[l], a[l]);
    }
    *s = kq_reduce_lanes8_scalar(a);
}

void ggml_vec_dot_q6_K_q8_K(int n, float* s, const void* vx, const void* vy) {
    GGML_BEST(ggml_vec_dot_q6_K_q8_K)(n, s, vx, vy);
}
