// v1's 4-bit rows. A row of n elements holds n / 32 blocks stored as
// separate arrays: the scales (and, for Q4_1, first the minimums) as floats,
// then 16 code bytes per block, byte j holding element 2j in its low and
// element 2j + 1 in its high nibble.
#include "cpu/ggml_v1-cpu.h"

#include <math.h>

void ggml_v1_dequantize_row_q4_0(const void* x, float* y, int n) {
    const int nb = n / 32;
    const float* d = (const float*)x;
    const uint8_t* qs = (const uint8_t*)(d + nb);
    for (int b = 0; b < nb; ++b) {
        for (int j = 0; j < 16; ++j) {
            const uint8_t q = qs[16 * b + j];
            y[32 * b + 2 * j]     = (float)((q & 0xf) - 8) * d[b];
            y[32 * b + 2 * j + 1] = (float)((q >> 4) - 8) * d[b];
        }
    }
}

void ggml_v1_dequantize_row_q4_1(const void* x, float* y, int n) {
    const int nb = n / 32;
    const float* m = (const float*)x;
    const float* d = m + nb;
    const uint8_t* qs = (const uint8_t*)(d + nb);
    for (int b = 0; b < nb; ++b) {
        for (int j = 0; j < 16; ++j) {
            const uint8_t q = qs[16 * b + j];
            y[32 * b + 2 * j]     = fmaf((float)(q & 0xf), d[b], m[b]);
            y[32 * b + 2 * j + 1] = fmaf((float)(q >> 4), d[b], m[b]);
        }
    }
}
