// The block records of the current quantized formats, byte for byte: model
// files, the CPU kernels and the GPU kernels read the same bytes. Only the
// records and their sizes live here, so that CUDA units can include them.
#pragma once

#include "ggml.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// Helpers of the records are for the GPU kernels too.
#ifdef __CUDACC__
#define GGML_BLOCK_FN __host__ __device__ static inline
#else
#define GGML_BLOCK_FN static inline
#endif

// ---------------------------------------------------------------------------
// The 32-value formats. Multi-byte fields are little-endian; a row of k
// values is k/32 blocks end to end. Values j and j + 16 share a byte of `qs`
// in the 4- and 5-bit formats (low nibble j, high nibble j + 16).

#define QK4_0 32
#define QK4_1 32
#define QK5_0 32
#define QK5_1 32
#define QK8_0 32
#define QK8_1 32

struct block_q4_0 {
    ggml_fp16_t d;         // scale; value = (code - 8) * d
    uint8_t qs[QK4_0 / 2]; // 4-bit codes
};

struct block_q4_1 {
    ggml_fp16_t d;         // scale
    ggml_fp16_t m;         // minimum; value = code * d + m
    uint8_t qs[QK4_1 / 2]; // 4-bit codes
};

struct block_q5_0 {
    ggml_fp16_t d;         // scale; value = (code - 16) * d
    uint8_t qh[4];         // bit j of this little-endian word: bit 4 of code j
    uint8_t qs[QK5_0 / 2]; // low four bits of the codes
};

struct block_q5_1 {
    ggml_fp16_t d;         // scale
    ggml_fp16_t m;         // minimum; value = code * d + m
    uint8_t qh[4];         // fifth bits, as in block_q5_0
    uint8_t qs[QK5_1 / 2]; // low four bits of the codes
};

struct block_q8_0 {
    ggml_fp16_t d; // scale; value = qs[j] * d
    int8_t qs[QK8_0];
};

// Only ever an activation row in memory, never stored in a file.
struct block_q8_1 {
    float d; // scale
    float s; // d * (sum of the 32 codes)
    int8_t qs[QK8_1];
};

// The fifth bits of a Q5 block as one word (bit j: value j).
GGML_BLOCK_FN uint32_t ggml_quant_load_qh(const uint8_t qh[4]) {
    uint32_t v;
    memcpy(&v, qh, sizeof(v)); // little-endian host
    return v;
}

static_assert(sizeof(block_q4_0) == 18 && offsetof(block_q4_0, qs) == 2, "block_q4_0 layout");
static_assert(sizeof(block_q4_1) == 20 && offsetof(block_q4_1, qs) == 4, "block_q4_1 layout");
static_assert(sizeof(block_q5_0) == 22 && offsetof(block_q5_0, qh) == 2 &&
                  offsetof(block_q5_0, qs) == 6,
              "block_q5_0 layout");
static_assert(sizeof(block_q5_1) == 24 && offsetof(block_q5_1, qh) == 4 &&
                  offsetof(block_q5_1, qs) == 8,
              "block_q5_1 layout");
static_assert(sizeof(block_q8_0) == 34 && offsetof(block_q8_0, qs) == 2, "block_q8_0 layout");
static_assert(sizeof(block_q8_1) == 40 && offsetof(block_q8_1, s) == 4 &&
                  offsetof(block_q8_1, qs) == 8,
              "block_q8_1 layout");

// ---------------------------------------------------------------------------
// The 256-value super-block formats. All multi-byte fields are little-endian.

#define QK_K 256
#define K_SCALE_SIZE 12

// 2-bit codes, 16 sub-blocks of 16 with a 4-bit scale and a 4-bit min each.
typedef struct {
    uint8_t     scales[QK_K / 16]; // low nibble scale code, high nibble min code
    uint8_t     qs[QK_K / 4];      // 2-bit codes, four values 32 apart per byte
    ggml_fp16_t d;                 // unit of the scale codes
    ggml_fp16_t dmin;              // unit of the min codes
} block_q2_K;
static_assert(sizeof(block_q2_K) == 84, "block_q2_K is 84 bytes");

// 3-bit codes, 16 sub-blocks of 16 with a signed 6-bit scale each.
typedef struct {
    uint8_t     hmask[QK_K / 8];    // high bit of each code
    uint8_t     qs[QK_K / 4];       // low two bits of each code
    uint8_t     scales[K_SCALE_SIZE]; // 16 six-bit codes, offset by 32
    ggml_fp16_t d;
} block_q3_K;
static_assert(sizeof(block_q3_K) == 110, "block_q3_K is 110 bytes");

// 4-bit codes, 8 sub-blocks of 32 with 6-bit scale and min codes.
typedef struct {
    ggml_fp16_t d;
    ggml_fp16_t dmin;
    uint8_t     scales[K_SCALE_SIZE]; // see kq_pack_scale_min
    uint8_t     qs[QK_K / 2];
} block_q4_K;
static_assert(sizeof(block_q4_K) == 144, "block_q4_K is 144 bytes");

// 5-bit codes: the Q4_K layout plus one fifth bit per value.
typedef struct {
    ggml_fp16_t d;
    ggml_fp16_t dmin;
    uint8_t     scales[K_SCALE_SIZE];
    uint8_t     qh[QK_K / 8];
    uint8_t     qs[QK_K / 2];
} block_q5_K;
static_assert(sizeof(block_q5_K) == 176, "block_q5_K is 176 bytes");

// 6-bit codes, 16 sub-blocks of 16 with a signed 8-bit scale each.
typedef struct {
    uint8_t     ql[QK_K / 2];  // low four bits
    uint8_t     qh[QK_K / 4];  // high two bits
    int8_t      scales[QK_K / 16];
    ggml_fp16_t d;
} block_q6_K;
static_assert(sizeof(block_q6_K) == 210, "block_q6_K is 210 bytes");

// Activation rows converted for a dot product with a k-quant weight row;
// never stored in files.
typedef struct {
    float   d;                // value i = d * qs[i]
    int8_t  qs[QK_K];
    int16_t bsums[QK_K / 16]; // sums of 16 consecutive codes
} block_q8_K;
static_assert(sizeof(block_q8_K) == 292, "block_q8_K is 292 bytes");

// (sc, m) of sub-block j = 0..7 of a Q4_K or Q5_K block: eight 6-bit scale
// codes and eight 6-bit min codes in 12 bytes.
GGML_BLOCK_FN void unpack_scale_min(int j, const uint8_t* q, uint8_t* sc, uint8_t* m) {
    if (j < 4) {
        *sc = q[j] & 63;
        *m  = q[j + 4] & 63;
    } else {
        *sc = (uint8_t)((q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4));
        *m  = (uint8_t)((q[j + 4] >> 4) | ((q[j] >> 6) << 4));
    }
}

// The 6-bit scale code of sub-block j = 0..15 of a Q3_K block (offset by 32):
// low four bits in the nibbles of bytes 0..7, high two bits in bytes 8..11.
GGML_BLOCK_FN int unpack_scale_q3_K(const uint8_t* b, int j) {
    const int lo = j < 8 ? (b[j] & 0xF) : (b[j - 8] >> 4);
    const int hi = (b[8 + j % 4] >> (2 * (j / 4))) & 3;
    return lo | (hi << 4);
}

static_assert(offsetof(block_q2_K, d) == 80, "q2_K d at byte 80");
static_assert(offsetof(block_q3_K, d) == 108, "q3_K d at byte 108");
static_assert(offsetof(block_q4_K, qs) == 16, "q4_K qs at byte 16");
static_assert(offsetof(block_q5_K, qs) == 48, "q5_K qs at byte 48");
static_assert(offsetof(block_q6_K, d) == 208, "q6_K d at byte 208");
static_assert(offsetof(block_q8_K, bsums) == 260, "q8_K bsums at byte 260");
