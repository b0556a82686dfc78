// The device form of q8_1 activations and the integer dot products of weight
// blocks with it. Each vec_dot_*_q8_1 takes vdr 32-bit words of one weight
// block's main code array, from word iqs, with the q8_1 codes of the same
// positions, and gives their scaled partial product; the partials of all
// words of a row add up to its dot product with the column.
#pragma once

#include "dequantize.cuh"
#include "ggml-cuda/kernel.cuh"
#include "ggml/quant/blocks.h"
#include "quantize-q8_1-kernels.h"

#include <cstdint>
#include <cstring>

namespace ggml_cuda {

// 32-bit words of each format's main code array (qi) and the words one
// thread takes per step of a row (vdr).
constexpr int QI4_0 = QK4_0 / 8;
constexpr int QI4_1 = QK4_1 / 8;
constexpr int QI5_0 = QK5_0 / 8;
constexpr int QI5_1 = QK5_1 / 8;
constexpr int QI8_0 = QK8_0 / 4;
constexpr int QI8_1 = QK8_1 / 4;
constexpr int QI2_K = QK_K / 16;
constexpr int QI3_K = QK_K / 16;
constexpr int QI4_K = QK_K / 8;
constexpr int QI5_K = QK_K / 8;
constexpr int QI6_K = QK_K / 8;

constexpr int VDR_Q4_0_Q8_1_MMVQ = 2;
constexpr int VDR_Q4_1_Q8_1_MMVQ = 2;
constexpr int VDR_Q5_0_Q8_1_MMVQ = 2;
constexpr int VDR_Q5_1_Q8_1_MMVQ = 2;
constexpr int VDR_Q8_0_Q8_1_MMVQ = 2;
constexpr int VDR_Q2_K_Q8_1_MMVQ = 1;
constexpr int VDR_Q3_K_Q8_1_MMVQ = 1;
constexpr int VDR_Q4_K_Q8_1_MMVQ = 2;
constexpr int VDR_Q5_K_Q8_1_MMVQ = 2;
constexpr int VDR_Q6_K_Q8_1_MMVQ = 1;

typedef float (*vec_dot_q_cuda_t)(const void* vbq, const block_q8_1* bq8_1, int iqs);

// c plus the sum of the four products of the signed bytes of a and b: one
// dp4a on a device (capability 6.1 and above).
__host__ __device__ inline int dot4_i8(int a, int b, int c) {
#ifdef __CUDA_ARCH__
    return __dp4a(a, b, c);
#else
    for (int k = 0; k < 32; k += 8) c += (int8_t)(a >> k) * (int8_t)(b >> k);
    return c;
#endif
}

// Word i of a code array whose block keeps only 2-byte alignment (blocks of
// 18, 22, 34, 110 and 210 bytes), and of one aligned to 4 bytes.
__host__ __device__ inline int load_word_a2(const uint8_t* p, int i) {
#ifdef __CUDA_ARCH__
    const uint16_t* h = reinterpret_cast<const uint16_t*>(p + 4 * i);
    return (int)(h[0] | ((uint32_t)h[1] << 16));
#else
    int v;
    memcpy(&v, p + 4 * i, sizeof(v));
    return v;
#endif
}

__host__ __device__ inline int load_word_a4(const void* p, int i) {
#ifdef __CUDA_ARCH__
    return static_cast<const int*>(p)[i];
#else
    int v;
    memcpy(&v, static_cast<const uint8_t*>(p) + 4 * i, sizeof(v));
    return v;
#endif
}

// Bits 0..3 of `bits` moved to bit 4 of bytes 0..3: the fifth bits of four
// 5-bit codes.
__host__ __device__ inline int spread_fifth_bits(uint32_t bits) {
    return (int)(((bits & 1) << 4) | ((bits & 2) << 11) | ((bits & 4) << 18) | ((bits & 8) << 25));
}

constexpr int bytes_of_ones = 0x01010101;

// ---------------------------------------------------------------------------
// The 32-value formats: word w of the codes holds values 4w .. 4w + 3 in its
// low nibbles and 16 + 4w .. in its high ones (Q8_0: values 4w .. 4w + 3).
//
// The _impl forms take vdr code words of one block (v; for the 5-bit
// formats vl and vh, its low and high nibbles merged with their fifth bits,
// a code a byte) and the q8_1 words of the same values (ul[i] those of word
// i's low nibbles, uh[i] of its high ones). The mat-vec and the tiled
// kernels both reach the integer dots through them. A call covers vdr of
// the block's qi words, so it takes vdr / qi of the offset or minimum term.

template <int vdr>
__host__ __device__ inline float vec_dot_q4_0_q8_1_impl(const int* v, const int* ul, const int* uh,
                                                        float d4, float d8, float s8) {
    int sumi = 0;
    for (int i = 0; i < vdr; ++i) {
        sumi = dot4_i8(v[i] & 0x0F0F0F0F, ul[i], sumi);
        sumi = dot4_i8((v[i] >> 4) & 0x0F0F0F0F, uh[i], sumi);
    }
    return d4 * ((float)sumi * d8 - (8.0f * vdr / QI4_0) * s8);
}

template <int vdr>
__host__ __device__ inline float vec_dot_q4_1_q8_1_impl(const int* v, const int* ul, const int* uh,
                                                        float d4, float m4, float d8, float s8) {
    int sumi = 0;
    for (int i = 0; i < vdr; ++i) {
        sumi = dot4_i8(v[i] & 0x0F0F0F0F, ul[i], sumi);
        sumi = dot4_i8((v[i] >> 4) & 0x0F0F0F0F, uh[i], sumi);
    }
    return d4 * d8 * (float)sumi + m4 * s8 * ((float)vdr / QI4_1);
}

template <int vdr>
__host__ __device__ inline float vec_dot_q5_0_q8_1_impl(const int* vl, const int* vh, const int* ul,
                                                        const int* uh, float d5, float d8, float s8) {
    int sumi = 0;
    for (int i = 0; i < vdr; ++i) {
        sumi = dot4_i8(vl[i], ul[i], sumi);
        sumi = dot4_i8(vh[i], uh[i], sumi);
    }
    return d5 * ((float)sumi * d8 - (16.0f * vdr / QI5_0) * s8);
}

template <int vdr>
__host__ __device__ inline float vec_dot_q5_1_q8_1_impl(const int* vl, const int* vh, const int* ul,
                                                        const int* uh, float d5, float m5, float d8,
                                                        float s8) {
    int sumi = 0;
    for (int i = 0; i < vdr; ++i) {
        sumi = dot4_i8(vl[i], ul[i], sumi);
        sumi = dot4_i8(vh[i], uh[i], sumi);
    }
    return d5 * d8 * (float)sumi + m5 * s8 * ((float)vdr / QI5_1);
}

// v: vdr words of codes, u the q8_1 words of the same values.
template <int vdr>
__host__ __device__ inline float vec_dot_q8_0_q8_1_impl(const int* v, const int* u, float d,
                                                        float d8) {
    int sumi = 0;
    for (int i = 0; i < vdr; ++i) sumi = dot4_i8(v[i], u[i], sumi);
    return d * d8 * (float)sumi;
}

// Word w of a Q5_0 or Q5_1 block as 5-bit codes, a code a byte: its low and
// high nibbles with their fifth bits from qh.
__host__ __device__ inline void merge_fifth_bits(int v, uint32_t qh, int w, int& lo, int& hi) {
    lo = (v & 0x0F0F0F0F) | spread_fifth_bits(qh >> (4 * w));
    hi = ((v >> 4) & 0x0F0F0F0F) | spread_fifth_bits(qh >> (4 * w + 16));
}

// The q8_1 words of the values of code words iqs .. iqs + vdr - 1 of a
// 32-value block with qi words.
template <int qi, int vdr>
__host__ __device__ inline void load_q8_1_words(const block_q8_1* bq8_1, int iqs, int* ul, int* uh) {
    for (int i = 0; i < vdr; ++i) {
        ul[i] = load_word_a4(bq8_1->qs, iqs + i);
        uh[i] = load_word_a4(bq8_1->qs, iqs + i + qi);
    }
}

__host__ __device__ inline float vec_dot_q4_0_q8_1(const void* vbq, const block_q8_1* bq8_1, int iqs) {
    const block_q4_0* bq  = static_cast<const block_q4_0*>(vbq);
    constexpr int     vdr = VDR_Q4_0_Q8_1_MMVQ;
    int               v[vdr], ul[vdr], uh[vdr];
    for (int i = 0; i < vdr; ++i) v[i] = load_word_a2(bq->qs, iqs + i);
    load_q8_1_words<QI4_0, vdr>(bq8_1, iqs, ul, uh);
    return vec_dot_q4_0_q8_1_impl<vdr>(v, ul, uh, half_to_float(bq->d), half_to_float(bq8_1->d),
                                       half_to_float(bq8_1->s));
}

__host__ __device__ inline float vec_dot_q4_1_q8_1(const void* vbq, const block_q8_1* bq8_1, int iqs) {
    const block_q4_1* bq  = static_cast<const block_q4_1*>(vbq);
    constexpr int     vdr = VDR_Q4_1_Q8_1_MMVQ;
    int               v[vdr], ul[vdr], uh[vdr];
    for (int i = 0; i < vdr; ++i) v[i] = load_word_a4(bq->qs, iqs + i);
    load_q8_1_words<QI4_1, vdr>(bq8_1, iqs, ul, uh);
    return vec_dot_q4_1_q8_1_impl<vdr>(v, ul, uh, half_to_float(bq->d), half_to_float(bq->m),
                                       half_to_float(bq8_1->d), half_to_float(bq8_1->s));
}

__host__ __device__ inline float vec_dot_q5_0_q8_1(const void* vbq, const block_q8_1* bq8_1, int iqs) {
    const block_q5_0* bq  = static_cast<const block_q5_0*>(vbq);
    const uint32_t    qh  = ggml_quant_load_qh(bq->qh);
    constexpr int     vdr = VDR_Q5_0_Q8_1_MMVQ;
    int               vl[vdr], vh[vdr], ul[vdr], uh[vdr];
    for (int i = 0; i < vdr; ++i) merge_fifth_bits(load_word_a2(bq->qs, iqs + i), qh, iqs + i, vl[i], vh[i]);
    load_q8_1_words<QI5_0, vdr>(bq8_1, iqs, ul, uh);
    return vec_dot_q5_0_q8_1_impl<vdr>(vl, vh, ul, uh, half_to_float(bq->d),
                                       half_to_float(bq8_1->d), half_to_float(bq8_1->s));
}

__host__ __device__ inline float vec_dot_q5_1_q8_1(const void* vbq, const block_q8_1* bq8_1, int iqs) {
    const block_q5_1* bq  = static_cast<const block_q5_1*>(vbq);
    const uint32_t    qh  = ggml_quant_load_qh(bq->qh);
    constexpr int     vdr = VDR_Q5_1_Q8_1_MMVQ;
    int               vl[vdr], vh[vdr], ul[vdr], uh[vdr];
    for (int i = 0; i < vdr; ++i) merge_fifth_bits(load_word_a4(bq->qs, iqs + i), qh, iqs + i, vl[i], vh[i]);
    load_q8_1_words<QI5_1, vdr>(bq8_1, iqs, ul, uh);
    return vec_dot_q5_1_q8_1_impl<vdr>(vl, vh, ul, uh, half_to_float(bq->d), half_to_float(bq->m),
                                       half_to_float(bq8_1->d), half_to_float(bq8_1->s));
}

__host__ __device__ inline float vec_dot_q8_0_q8_1(const void* vbq, const block_q8_1* bq8_1, int iqs) {
    const block_q8_0* bq  = static_cast<const block_q8_0*>(vbq);
    constexpr int     vdr = VDR_Q8_0_Q8_1_MMVQ;
    int               v[vdr], u[vdr];
    for (int i = 0; i < vdr; ++i) {
        v[i] = load_word_a2((const uint8_t*)bq->qs, iqs + i);
        u[i] = load_word_a4(bq8_1->qs, iqs + i);
    }
    return vec_dot_q8_0_q8_1_impl<vdr>(v, u, half_to_float(bq->d), half_to_float(bq8_1->d));
}

// ---------------------------------------------------------------------------
// The 256-value formats: a block pairs with the eight q8_1 blocks of its
// span, bq8_1[0 .. 7].

// Word iqs (0..15) of qs: bytes 32h + 4w .. of half h = iqs / 8, whose bit
// pair j holds values 128h + 32j + 4w .. 4w + 3, in q8_1 block 4h + j.
__host__ __device__ inline float vec_dot_q2_K_q8_1(const void* vbq, const block_q8_1* bq8_1, int iqs) {
    const block_q2_K* bq = static_cast<const block_q2_K*>(vbq);
    const int         h  = iqs / 8;
    const int         w  = iqs % 8;
    const int         v  = load_word_a4(bq->qs, iqs);
    float sumf_d = 0.0f, sumf_m = 0.0f;
    for (int j = 0; j < 4; ++j) {
        const block_q8_1& b8 = bq8_1[4 * h + j];
        const int         u  = load_word_a4(b8.qs, w);
        const int         sc = bq->scales[8 * h + 2 * j + w / 4];
        const float       d8 = half_to_float(b8.d);
        sumf_d += d8 * (float)(dot4_i8((v >> (2 * j)) & 0x03030303, u, 0) * (sc & 0xF));
        sumf_m += d8 * (float)(dot4_i8(bytes_of_ones, u, 0) * (sc >> 4));
    }
    return half_to_float(bq->d) * sumf_d - half_to_float(bq->dmin) * sumf_m;
}

// The Q2_K walk, with the high bit of value 128h + 32j + l as bit 4h + j of
// hmask[l]: code = low bits + 4 × high bit − 4.
__host__ __device__ inline float vec_dot_q3_K_q8_1(const void* vbq, const block_q8_1* bq8_1, int iqs) {
    const block_q3_K* bq = static_cast<const block_q3_K*>(vbq);
    const int         h  = iqs / 8;
    const int         w  = iqs % 8;
    const int         v  = load_word_a2(bq->qs, iqs);
    const int         hm = load_word_a2(bq->hmask, w);
    float             sumf = 0.0f;
    for (int j = 0; j < 4; ++j) {
        const block_q8_1& b8    = bq8_1[4 * h + j];
        const int         u     = load_word_a4(b8.qs, w);
        const int         code4 = ((v >> (2 * j)) & 0x03030303) | (((hm >> (4 * h + j)) & bytes_of_ones) << 2);
        const int         sumi  = dot4_i8(code4, u, 0) - 4 * dot4_i8(bytes_of_ones, u, 0);
        const int         sc    = unpack_scale_q3_K(bq->scales, 8 * h + 2 * j + w / 4) - 32;
        sumf += half_to_float(b8.d) * (float)(sumi * sc);
    }
    return half_to_float(bq->d) * sumf;
}

// Words iqs, iqs + 1 (iqs even) of qs: bytes 32i + 4w .. of chunk i = iqs / 8,
// low nibbles values 64i + 4w .. in sub-block 2i (q8_1 block 2i), high
// nibbles 64i + 32 + 4w .. in sub-block 2i + 1. Q5_K adds the fifth bits,
// bits 2i and 2i + 1 of qh[4w ..].
template <bool five_bits>
__host__ __device__ inline float vec_dot_q45_K_q8_1(const uint8_t* scales, const uint8_t* qs,
                                                    const uint8_t* qh, float d, float dmin,
                                                    const block_q8_1* bq8_1, int iqs) {
    const int i = iqs / 8;
    const int w = iqs % 8;
    uint8_t   sc[2], m[2];
    unpack_scale_min(2 * i, scales, &sc[0], &m[0]);
    unpack_scale_min(2 * i + 1, scales, &sc[1], &m[1]);
    float sumf_d = 0.0f, sumf_m = 0.0f;
    for (int half = 0; half < 2; ++half) {
        const block_q8_1& b8   = bq8_1[2 * i + half];
        int               dot  = 0;
        int               sumq = 0;
        for (int k = 0; k < 2; ++k) {
            const int u    = load_word_a4(b8.qs, w + k);
            int       code = (load_word_a4(qs, iqs + k) >> (4 * half)) & 0x0F0F0F0F;
            if (five_bits) code |= ((load_word_a4(qh, w + k) >> (2 * i + half)) & bytes_of_ones) << 4;
            dot  = dot4_i8(code, u, dot);
            sumq = dot4_i8(bytes_of_ones, u, sumq);
        }
        const float d8 = half_to_float(b8.d);
        sumf_d += d8 * (float)(dot * sc[half]);
        sumf_m += d8 * (float)(sumq * m[half]);
    }
    return d * sumf_d - dmin * sumf_m;
}

__host__ __device__ inline float vec_dot_q4_K_q8_1(const void* vbq, const block_q8_1* bq8_1, int iqs) {
    const block_q4_K* bq = static_cast<const block_q4_K*>(vbq);
    return vec_dot_q45_K_q8_1<false>(bq->scales, bq->qs, nullptr, half_to_float(bq->d),
                                     half_to_float(bq->dmin), bq8_1, iqs);
}

__host__ __device__ inline float vec_dot_q5_K_q8_1(const void* vbq, const block_q8_1* bq8_1, int iqs) {
    const block_q5_K* bq = static_cast<const block_q5_K*>(vbq);
    return vec_dot_q45_K_q8_1<true>(bq->scales, bq->qs, bq->qh, half_to_float(bq->d),
                                    half_to_float(bq->dmin), bq8_1, iqs);
}

// Word iqs (0..31) of ql: bytes 64k + 32p + 4w .. of half k = iqs / 16, p =
// iqs / 8 mod 2. Its low nibbles are values 128k + 32p + 4w .. (quarter p,
// high bits 2p, 2p + 1 of qh[32k + 4w ..]), its high nibbles the values 64
// later (quarter p + 2, bits 4 + 2p, 5 + 2p).
__host__ __device__ inline float vec_dot_q6_K_q8_1(const void* vbq, const block_q8_1* bq8_1, int iqs) {
    const block_q6_K* bq = static_cast<const block_q6_K*>(vbq);
    const int         k  = iqs / 16;
    const int         p  = iqs / 8 % 2;
    const int         w  = iqs % 8;
    const int         vl = load_word_a2(bq->ql, iqs);
    const int         vh = load_word_a2(bq->qh, 8 * k + w);
    float             sumf = 0.0f;
    for (int nibble = 0; nibble < 2; ++nibble) {
        const int         quarter = p + 2 * nibble;
        const block_q8_1& b8      = bq8_1[4 * k + quarter];
        const int         u       = load_word_a4(b8.qs, w);
        const int code = ((vl >> (4 * nibble)) & 0x0F0F0F0F) | (((vh >> (2 * quarter)) & 0x03030303) << 4);
        const int sumi = dot4_i8(code, u, 0) - 32 * dot4_i8(bytes_of_ones, u, 0);
        const int sc   = bq->scales[8 * k + w / 4 + 2 * quarter];
        sumf += half_to_float(b8.d) * (float)(sumi * sc);
    }
    return half_to_float(bq->d) * sumf;
}

} // namespace ggml_cuda
