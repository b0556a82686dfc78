// v1's 4-bit rows. A row of n elements holds n / 32 blocks stored as
// separate arrays: the scales (and, for Q4_1, first the minimums) as floats,
// then 16 code bytes per block, byte j holding element 2j in its low and
// element 2j + 1 in its high nibble. Quantizers, dequantizers and the
// scalar dot products.
#include "cpu/ggml_v1-cpu.h"

#include <math.h>

namespace {

constexpr int kBlock = 32;

void store_f32(void* p, float v) { memcpy(p, &v, sizeof(v)); }

// A rounded value as a nibble. Finite input already lies in lo .. hi; the
// clamp keeps a NaN or an infinity from spilling into the other nibble.
inline uint8_t nibble(float v, float lo, float hi) {
    return (uint8_t)(int)fminf(fmaxf(v, lo), hi);
}

} // namespace

void ggml_v1_quantize_row_q4_0(const float* x, void* y, int n) {
    const int nb = n / kBlock;
    uint8_t* const ds = (uint8_t*)y;
    uint8_t* const qs = ds + sizeof(float) * (size_t)nb;
    for (int b = 0; b < nb; ++b) {
        const float* v = x + kBlock * b;
        float amax = 0.0f;
        for (int i = 0; i < kBlock; ++i) amax = fmaxf(amax, fabsf(v[i]));
        const float d = amax / 7.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        store_f32(ds + sizeof(float) * b, d);
        for (int j = 0; j < kBlock / 2; ++j) {
            const uint8_t lo = nibble(roundf(v[2 * j] * id) + 8.0f, 0.0f, 15.0f);
            const uint8_t hi = nibble(roundf(v[2 * j + 1] * id) + 8.0f, 0.0f, 15.0f);
            qs[16 * b + j] = (uint8_t)(lo | (hi << 4));
        }
    }
}

void ggml_v1_quantize_row_q4_1(const float* x, void* y, int n) {
    const int nb = n / kBlock;
    uint8_t* const ms = (uint8_t*)y;
    uint8_t* const ds = ms + sizeof(float) * (size_t)nb;
    uint8_t* const qs = ds + sizeof(float) * (size_t)nb;
    for (int b = 0; b < nb; ++b) {
        const float* v = x + kBlock * b;
        float mn = v[0], mx = v[0];
        for (int i = 1; i < kBlock; ++i) {
            mn = v[i] < mn ? v[i] : mn;
            mx = v[i] > mx ? v[i] : mx;
        }
        const float d = (mx - mn) / 15.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        store_f32(ms + sizeof(float) * b, mn);
        store_f32(ds + sizeof(float) * b, d);
        for (int j = 0; j < kBlock / 2; ++j) {
            const uint8_t lo = nibble(roundf((v[2 * j] - mn) * id), 0.0f, 15.0f);
            const uint8_t hi = nibble(roundf((v[2 * j + 1] - mn) * id), 0.0f, 15.0f);
            qs[16 * b + j] = (uint8_t)(lo | (hi << 4));
        }
    }
}

void ggml_v1_dequantize_block(enum ggml_v1_type type, const void* row, int nb, int b, float* y) {
    const ggml_v1_q4_row r(type, row, nb);
    const uint8_t* qs = r.block(b);
    const float d = r.d(b);
    if (type == GGML_V1_TYPE_Q4_0) {
        for (int j = 0; j < 16; ++j) {
            y[2 * j]     = (float)((qs[j] & 0xf) - 8) * d;
            y[2 * j + 1] = (float)((qs[j] >> 4) - 8) * d;
        }
    } else {
        const float m = r.m(b);
        for (int j = 0; j < 16; ++j) {
            y[2 * j]     = fmaf((float)(qs[j] & 0xf), d, m);
            y[2 * j + 1] = fmaf((float)(qs[j] >> 4), d, m);
        }
    }
}

void ggml_v1_dequantize_row_q4_0(const void* x, float* y, int n) {
    const int nb = n / kBlock;
    for (int b = 0; b < nb; ++b) ggml_v1_dequantize_block(GGML_V1_TYPE_Q4_0, x, nb, b, y + kBlock * b);
}

void ggml_v1_dequantize_row_q4_1(const void* x, float* y, int n) {
    const int nb = n / kBlock;
    for (int b = 0; b < nb; ++b) ggml_v1_dequantize_block(GGML_V1_TYPE_Q4_1, x, nb, b, y + kBlock * b);
}

void ggml_v1_vec_dot_q4_0_scalar(int n, float* s, const void* vx, const void* vy) {
    const int nb = n / kBlock;
    const ggml_v1_q4_row x(GGML_V1_TYPE_Q4_0, vx, nb), y(GGML_V1_TYPE_Q4_0, vy, nb);

    float sum = 0.0f;
    for (int b = 0; b < nb; ++b) {
        // at most 32 * 64 in magnitude: exact, whatever the order
        int isum = 0;
        for (int j = 0; j < 16; ++j) {
            const int cx = x.block(b)[j], cy = y.block(b)[j];
            isum += ((cx & 0xf) - 8) * ((cy & 0xf) - 8) + ((cx >> 4) - 8) * ((cy >> 4) - 8);
        }
        sum += x.d(b) * y.d(b) * (float)isum;
    }
    *s = sum;
}

void ggml_v1_vec_dot_q4_1_scalar(int n, float* s, const void* vx, const void* vy) {
    const int nb = n / kBlock;
    const ggml_v1_q4_row x(GGML_V1_TYPE_Q4_1, vx, nb), y(GGML_V1_TYPE_Q4_1, vy, nb);

    float acc[4][8] = {};
    for (int b = 0; b < nb; ++b) {
        for (int g = 0; g < 4; ++g) {
            for (int l = 0; l < 8; ++l) {
                const int e = 8 * g + l;
                const int cx = (x.block(b)[e / 2] >> (4 * (e & 1))) & 0xf;
                const int cy = (y.block(b)[e / 2] >> (4 * (e & 1))) & 0xf;
                acc[g][l] = fmaf(fmaf((float)cx, x.d(b), x.m(b)), fmaf((float)cy, y.d(b), y.m(b)), acc[g][l]);
            }
        }
    }
    *s = ggml_v1_reduce_lanes(acc);
}
