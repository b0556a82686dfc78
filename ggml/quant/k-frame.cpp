// What the k-quant formats share: the scale/min packing, the scale searches
// of their reference quantizers, and the Q8_K activation format.
#include "quant/k-quants.h"
#include "quant/quant-rules.h"

// Turns groups of floats into small integer codes with a scale, in one search also a minimum, and
// packs six-bit scale and min codes into twelve bytes. The searches start from codes rounded with
// a simple scale, derive the least-squares scale for a set of codes, and replace a fit only by one
// that scores better, so the returned codes and scale belong together. fit_scale_min uses codes
// from zero upwards, while the refine and grid searches weight by x squared and add an offset to
// signed codes. The Q8_K conversion is a single pass that also stores group sums.
void kq_pack_scale_min(const uint8_t sc[8], const uint8_t m[8], uint8_t out[K_SCALE_SIZE]) {
    // Plain stores overwrite whatever out held, so they must come before the ORs below. Codes must
    // be under 64, because bits 6 and 7 of these bytes are still to be filled.
    for (int j = 0; j < 4; ++j) {
        out[j]     = sc[j];
        out[j + 4] = m[j];
    }
    // The last four pairs are split: low nibbles share bytes 8 to 11, top two bits go into bytes 0
    // to 7. For sc[4] = 45 and m[4] = 19, out[8] is 13 + 3 * 16 = 61, out[0] gains 128 and out[4]
    // gains 64.
    for (int j = 4; j < 8; ++j) {
        out[j + 4] = (uint8_t)((sc[j] & 0xF) | ((m[j] & 0xF) << 4));
        out[j - 4] |= (uint8_t)((sc[j] >> 4) << 6);
        out[j]     |= (uint8_t)((m[j] >> 4) << 6);
    }
}

// ---------------------------------------------------------------------------
// fit_scale_min

namespace {

// Weighted error of codes L against x for the line scale*L + min.
float fit_error(int n, const float* x, const float* w, const uint8_t* L, float scale, float min,
                enum kq_error_kind kind) {
    float err = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float t = fmaf((float)L[i], scale, min - x[i]);
        const float e = kind == KQ_ERROR_SQUARED ? t * t : fabsf(t);
        err += w[i] * e;
    }
    return err;
}

void fit_codes(int n, int nmax, const float* x, float iscale, float min, uint8_t* L) {
    for (int i = 0; i < n; ++i) {
        // The clamp matters when a trial scale overshoots: with nmax = 15, a range of 3 and iscale
        // = 15.6 / 3, the largest value gives 15.6, rounds to 16 and is cut to 15.
        L[i] = (uint8_t)kq_clamp(round_half_even_mul(iscale, x[i] - min), 0, nmax);
    }
}

} // namespace

// Fits x to scale * L + min and returns min negated, so *the_min is not negative for ordinary
// input. It needs 1 <= n <= 32, the size of Laux.
float fit_scale_min(int n, int nmax, const float* x, const float* w, float c0, int nsteps,
                    enum kq_error_kind kind, uint8_t* L, float* the_min) {
    float min = x[0];
    float max = x[0];
    float sum_w = w[0];
    float sum_x = w[0] * x[0];
    for (int i = 1; i < n; ++i) {
        if (x[i] < min) min = x[i];
        if (x[i] > max) max = x[i];
        sum_w += w[i];
        sum_x += w[i] * x[i];
    }
    // A min above zero cannot be expressed, so values from 2 to 5 are coded over the range 0 to 5.
    if (min > 0.0f) min = 0.0f;
    // Equal values of -2 end here with codes 0 and *the_min = 2, which is exact. Equal values of 3
    // do not, since min was just lowered to 0.
    if (!(max > min)) { // all equal, or a NaN in the way
        for (int i = 0; i < n; ++i) L[i] = 0;
        *the_min = -min;
        return 0.0f;
    }

    float iscale = (float)nmax / (max - min);
    float scale  = (max - min) * (1.0f / (float)nmax); // the float nearest 1/nmax
    fit_codes(n, nmax, x, iscale, min, L);
    float best = fit_error(n, x, w, L, scale, min, kind);

    uint8_t Laux[32];
    for (int is = 0; is <= nsteps; ++is) {
        // Each trial stretches the range over c0 + is / 10 code steps instead of nmax.
        iscale = fmaf((float)is, 0.1f, c0) / (max - min);
        fit_codes(n, nmax, x, iscale, min, Laux);
        float sum_l = 0.0f, sum_l2 = 0.0f, sum_xl = 0.0f;
        for (int i = 0; i < n; ++i) {
            const float wl = w[i] * Laux[i];
            sum_l += wl;
            sum_l2 += wl * Laux[i];
            sum_xl += wl * x[i];
        }
        // Determinant of the weighted least-squares line through the codes; it is zero when all
        // codes are equal, which fixes no line. With unit weights, codes 0 and 1 for x = -1 and 1
        // give D = 1, min = -1 and scale = 2.
        const float D = fmaf(sum_w, sum_l2, -(sum_l * sum_l));
        if (!(D > 0.0f)) continue;
        float this_min   = fmaf(sum_l2, sum_x, -(sum_l * sum_xl)) / D;
        float this_scale = fmaf(-sum_l, sum_x, sum_w * sum_xl) / D;
        // With min held at 0 the best slope changes, so it is recomputed for a line through the
        // origin.
        if (this_min > 0.0f) {
            this_min   = 0.0f;
            this_scale = sum_xl / sum_l2;
        }
        // The line above minimises squared error for either kind; kind only decides how candidates
        // are compared.
        const float err = fit_error(n, x, w, Laux, this_scale, this_min, kind);
        if (err < best) {
            memcpy(L, Laux, (size_t)n);
            best  = err;
            scale = this_scale;
            min   = this_min;
        }
    }
    *the_min = -min;
    return scale;
}

// ---------------------------------------------------------------------------
// Q3_K and Q6_K searches

void weighted_sums16(const float w[16], const float c[16], const float l[16], float* sumlx,
                     float* suml2) {
    // Computes the sums of l * c and l * l * w in four lanes. Float addition is not associative,
    // so another grouping can change the last bits and with them the codes chosen.
    float P[4], Q[4];
    for (int k = 0; k < 4; ++k) {
        const int a = k, b = k + 4, e = k + 8, f = k + 12;
        P[k] = fmaf(l[a], c[a], l[b] * c[b]) + fmaf(l[e], c[e], l[f] * c[f]);
        Q[k] = fmaf(l[a] * l[a], w[a], (l[b] * l[b]) * w[b]) +
               fmaf(l[e] * l[e], w[e], (l[f] * l[f]) * w[f]);
    }
    *sumlx = (P[1] + P[3]) + (P[0] + P[2]);
    *suml2 = (Q[1] + Q[3]) + (Q[0] + Q[2]);
}

namespace {

// The first value of largest magnitude, with its sign.
float signed_absmax16(const float x[16]) {
    float amax = 0.0f, max = 0.0f;
    for (int i = 0; i < 16; ++i) {
        const float ax = fabsf(x[i]);
        // The strict comparison keeps the first of equal magnitudes and passes over NaN: 1, -3, 3
        // gives -3.
        if (ax > amax) {
            amax = ax;
            max  = x[i];
        }
    }
    return max;
}

} // namespace

float fit_scale_refine(const float x[16], int8_t L[16]) {
    const float max = signed_absmax16(x);
    if (fabsf(max) == 0.0f) {
        for (int i = 0; i < 16; ++i) L[i] = 0;
        return 0.0f;
    }
    // The largest value maps to -4, the longer end of the range. With max = -2, iscale is 2, so -2
    // becomes -4 while +2 becomes 4 and is clamped to 3.
    const float iscale = -4.0f / max;
    float l[16], w[16], c[16];
    for (int i = 0; i < 16; ++i) {
        l[i] = (float)kq_clamp(round_half_even_mul(iscale, x[i]), -4, 3);
        w[i] = x[i] * x[i];
        c[i] = w[i] * x[i];
    }
    float sumlx, suml2;
    weighted_sums16(w, c, l, &sumlx, &suml2);

    for (int pass = 0; pass < 5; ++pass) {
        int changed = 0;
        for (int i = 0; i < 16; ++i) {
            const float slx = fmaf(-c[i], l[i], sumlx);
            if (!(slx > 0.0f)) continue;
            // With value i taken out of both sums, slx / sl2 is the best scale for the other
            // fifteen, and q is x[i] in units of that scale.
            const float sl2 = fmaf(-l[i], w[i] * l[i], suml2);
            const float q   = (x[i] * sl2) / slx;
            const float n   = (float)kq_clamp(round_half_even(q), -4, 3);
            if (n == l[i]) continue;
            const float sl2n = fmaf(w[i], n * n, sl2);
            if (!(sl2n > 0.0f)) continue;
            const float slxn = fmaf(c[i], n, slx);
            // Compares sumlx squared over suml2, the part of the weighted energy the fit explains,
            // before and after the change. Cross-multiplying avoids two divisions.
            if ((slxn * slxn) * suml2 > (sumlx * sumlx) * sl2n) {
                l[i]  = n;
                sumlx = slxn;
                suml2 = sl2n;
                ++changed;
            }
        }
        if (changed == 0) break;
    }
    // Codes leave as 0 to 7, so a value is rebuilt as scale * (L - 4).
    for (int i = 0; i < 16; ++i) L[i] = (int8_t)(l[i] + 4.0f);
    return sumlx / suml2;
}

float fit_scale_grid(const float x[16], int8_t L[16]) {
    const float max = signed_absmax16(x);
    if (fabsf(max) < 1e-30f) {
        for (int i = 0; i < 16; ++i) L[i] = 0;
        return 0.0f;
    }
    const float iscale = -32.0f / max;
    float l[16], w[16], c[16];
    for (int i = 0; i < 16; ++i) {
        l[i] = (float)kq_clamp(round_half_even_mul(iscale, x[i]), -32, 31);
        L[i] = (int8_t)(l[i] + 32.0f);
        w[i] = x[i] * x[i];
        c[i] = w[i] * x[i];
    }
    float sumlx, suml2;
    weighted_sums16(w, c, l, &sumlx, &suml2);
    float scale = sumlx / suml2;
    // This is sumlx squared over suml2, the score the trials below have to beat.
    float best  = sumlx * scale;
    const float r = 1.0f / max;

    for (int is = -9; is <= 9; ++is) {
        // Step 0 would repeat the scale already tried.
        if (is == 0) continue;
        // Trials map max to between -31.1 and -32.9; the latter rounds to -33 and is clamped to
        // -32.
        const float t = fmaf((float)is, 0.1f, 32.0f) * r;
        float m[16];
        for (int i = 0; i < 16; ++i) {
            m[i] = (float)kq_clamp(round_half_even_mul(-x[i], t), -32, 31);
        }
        float A[8], B[8];
        for (int p = 0; p < 8; ++p) {
            const int a = 2 * p, b = 2 * p + 1;
            A[p] = fmaf(m[a] * m[a], w[a], (m[b] * m[b]) * w[b]);
            B[p] = fmaf(m[b], c[b], m[a] * c[a]);
        }
        // The two sums are grouped differently, and regrouping either can alter a close
        // comparison.
        const float sl2 = (((A[0] + A[1]) + (A[2] + A[3])) + (A[4] + A[5])) + (A[6] + A[7]);
        const float slx = (B[0] + B[1]) + ((B[2] + B[3]) + ((B[4] + B[5]) + (B[6] + B[7])));
        if (sl2 > 0.0f && slx * slx > sl2 * best) {
            for (int i = 0; i < 16; ++i) L[i] = (int8_t)(m[i] + 32.0f);
            scale = slx / sl2;
            best  = slx * scale;
        }
    }
    return scale;
}

// ---------------------------------------------------------------------------
// Q8_K

void quantize_row_q8_K_reference(const float* x, block_q8_K* y, int k) {
    const int nb = k / QK_K;
    for (int b = 0; b < nb; ++b, x += QK_K) {
        const float max = ggml_quant::signed_absmax<QK_K>(x);
        // A zero block gets d = 0 and zero sums, and the division below is avoided.
        if (max == 0.0f) {
            memset(&y[b], 0, sizeof(block_q8_K));
            continue;
        }
        const float iscale = -128.0f / max;
        for (int i = 0; i < QK_K; ++i) {
            const int32_t v = round_half_even_mul(iscale, x[i]);
            // Only the upper end needs a clamp: for max = 4, iscale is -32, so 4 becomes -128 but
            // -4 becomes 128 and is cut to 127.
            y[b].qs[i] = (int8_t)(v < 127 ? v : 127);
        }
        for (int g = 0; g < QK_K / 16; ++g) {
            int sum = 0;
            for (int i = 0; i < 16; ++i) sum += y[b].qs[16 * g + i];
            // Sixteen codes add up to at least -2048, well within 16 bits.
            y[b].bsums[g] = (int16_t)sum;
        }
        // The factor is -1/128, the inverse of iscale: max = 4 gives d = -0.03125, and -128 * d is
        // 4 again.
        y[b].d = max * -0.0078125f;
    }
}

// Takes void* for the output so that its signature matches the AVX2 form.
void quantize_row_q8_K_scalar(const float* x, void* y, int k) {
    quantize_row_q8_K_reference(x, (block_q8_K*)y, k);
}

void quantize_row_q8_K(const float* x, void* y, int k) { GGML_BEST(quantize_row_q8_K)(x, y, k); }

void dequantize_row_q8_K(const block_q8_K* x, float* y, int k) {
    const int nb = k / QK_K;
    for (int b = 0; b < nb; ++b) {
        // A negative d restores the signs, since a positive max was stored as -128.
        for (int i = 0; i < QK_K; ++i) *y++ = x[b].d * (float)x[b].qs[i];
    }
}
