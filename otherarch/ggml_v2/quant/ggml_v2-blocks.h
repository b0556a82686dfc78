// The block records of tensor library v2, byte for byte (model files store
// them), and where each code sits in either nibble order. Only the records
// and their code placement live here, so that the v2 CUDA units can include
// them.
#pragma once

#include "ggml_v2.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// The placement helpers serve the GPU kernels too.
#ifdef __CUDACC__
#define GGML_V2_BLOCK_FN __host__ __device__ static inline
#else
#define GGML_V2_BLOCK_FN static inline
#endif

// ---------------------------------------------------------------------------
// Block records. Multi-byte fields are little-endian; a row of k values is
// k / QK blocks end to end. The scales of q4_0, q4_1 and the q8 formats are
// f32, the others half precision.

#define QK4_0 32
#define QK4_1 32
#define QK4_2 16
#define QK4_3 16
#define QK5_0 32
#define QK5_1 32
#define QK8_0 32
#define QK8_1 32

struct block_v2_q4_0 {
    float d;               // value = (code - 8) * d
    uint8_t qs[QK4_0 / 2]; // 4-bit codes, placed by the nibble order
};

struct block_v2_q4_1 {
    float d;               // value = code * d + m
    float m;
    uint8_t qs[QK4_1 / 2];
};

// The 16-value formats exist in the shuffled order only.
struct block_v2_q4_2 {
    ggml_v2_fp16_t d;      // value = (code - 8) * d
    uint8_t qs[QK4_2 / 2]; // byte j: codes 2j (low nibble) and 2j + 1
};

struct block_v2_q4_3 {
    ggml_v2_fp16_t d;      // value = code * d + m
    ggml_v2_fp16_t m;
    uint8_t qs[QK4_3 / 2];
};

struct block_v2_q5_0 {
    ggml_v2_fp16_t d;      // value = (code - 16) * d
    uint8_t qh[4];         // bit i of this little-endian word: bit 4 of code i
    uint8_t qs[QK5_0 / 2]; // low four bits, placed by the nibble order
};

struct block_v2_q5_1 {
    ggml_v2_fp16_t d;      // value = code * d + m
    ggml_v2_fp16_t m;
    uint8_t qh[4];
    uint8_t qs[QK5_1 / 2];
};

struct block_v2_q8_0 {
    float d; // value = qs[i] * d
    int8_t qs[QK8_0];
};

// The activation blocks of the dot products, never stored in files.
struct block_v2_q8_1 {
    float d;
    float s; // d * (sum of the 32 codes)
    int8_t qs[QK8_1];
};

struct block_v2_q8_1b {
    float d;
    float s0; // d * (sum of codes 0-15)
    float s1; // d * (sum of codes 16-31)
    int8_t qs[QK8_1];
};

static_assert(sizeof(block_v2_q4_0) == 20 && offsetof(block_v2_q4_0, qs) == 4, "q4_0 layout");
static_assert(sizeof(block_v2_q4_1) == 24 && offsetof(block_v2_q4_1, qs) == 8, "q4_1 layout");
static_assert(sizeof(block_v2_q4_2) == 10 && offsetof(block_v2_q4_2, qs) == 2, "q4_2 layout");
static_assert(sizeof(block_v2_q4_3) == 12 && offsetof(block_v2_q4_3, qs) == 4, "q4_3 layout");
static_assert(sizeof(block_v2_q5_0) == 22 && offsetof(block_v2_q5_0, qh) == 2 &&
                  offsetof(block_v2_q5_0, qs) == 6,
              "q5_0 layout");
static_assert(sizeof(block_v2_q5_1) == 24 && offsetof(block_v2_q5_1, qh) == 4 &&
                  offsetof(block_v2_q5_1, qs) == 8,
              "q5_1 layout");
static_assert(sizeof(block_v2_q8_0) == 36 && offsetof(block_v2_q8_0, qs) == 4, "q8_0 layout");
static_assert(sizeof(block_v2_q8_1) == 40 && offsetof(block_v2_q8_1, qs) == 8, "q8_1 layout");
static_assert(sizeof(block_v2_q8_1b) == 44 && offsetof(block_v2_q8_1b, qs) == 12, "q8_1b layout");

// ---------------------------------------------------------------------------
// Code placement. Unshuffled (newer files): byte j holds codes j (low
// nibble) and j + 16. Shuffled (older files): byte j holds codes 2j and
// 2j + 1. Fifth bits sit at qh bit i in both.

enum class ggml_v2_order { unshuffled, shuffled };

// The 4-bit code i of a 32-value block (a 16-value one in the shuffled order).
template <ggml_v2_order O> GGML_V2_BLOCK_FN int ggml_v2_nibble(const uint8_t* qs, int i) {
    if (O == ggml_v2_order::unshuffled) return i < 16 ? qs[i] & 15 : qs[i - 16] >> 4;
    return (qs[i / 2] >> (4 * (i & 1))) & 15;
}

// Stores n codes (0 .. 15) into n / 2 bytes.
template <ggml_v2_order O>
GGML_V2_BLOCK_FN void ggml_v2_place_nibbles(const uint8_t* q, int n, uint8_t* qs) {
    for (int j = 0; j < n / 2; ++j) {
        qs[j] = O == ggml_v2_order::unshuffled
                    ? (uint8_t)((q[j] & 15) | ((q[j + n / 2] & 15) << 4))
                    : (uint8_t)((q[2 * j] & 15) | ((q[2 * j + 1] & 15) << 4));
    }
}

GGML_V2_BLOCK_FN uint32_t ggml_v2_load_qh(const uint8_t qh[4]) {
    uint32_t v;
    memcpy(&v, qh, sizeof(v)); // little-endian host
    return v;
}

// The 5-bit code i: its nibble and qh bit i.
template <ggml_v2_order O>
GGML_V2_BLOCK_FN int ggml_v2_code5(const uint8_t* qs, uint32_t qh, int i) {
    return ggml_v2_nibble<O>(qs, i) | (int)(((qh >> i) & 1) << 4);
}
