// The 32-value block formats Q4_0, Q4_1, Q5_0, Q5_1, Q8_0 and Q8_1 (records
// in quant/blocks.h): the row quantizers, dequantizers and dot products that
// the type-traits table and the CPU kernels call.
#pragma once

#include "cpu/cpu-impl.h"
#include "quant/blocks.h"

#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------------------
// Row functions. k (or n) counts values; only the first k/32 whole blocks are
// touched, so k <= 31 writes nothing. None allocates or keeps state. Block
// scales are read through ggml_table_f32_f16, which the first ggml_init of
// the process fills. Rows need only their blocks' alignment (2 bytes; 4 for
// block_q8_1).

#ifdef __cplusplus
extern "C" {
#endif

// Reference quantizers: they define the stored bytes.
GGML_API void quantize_row_q4_0_reference(const float* x, void* y, int k);
GGML_API void quantize_row_q4_1_reference(const float* x, void* y, int k);
GGML_API void quantize_row_q5_0_reference(const float* x, void* y, int k);
GGML_API void quantize_row_q5_1_reference(const float* x, void* y, int k);
GGML_API void quantize_row_q8_0_reference(const float* x, void* y, int k);
GGML_API void quantize_row_q8_1_reference(const float* x, void* y, int k);

// Row quantizers used by the kernels. The 4- and 5-bit ones give the
// reference bytes; the activation quantizers of Q8_0 and Q8_1 round ties to
// even and saturate to -128..127 (the reference rounds ties away from zero).
GGML_API void quantize_row_q4_0(const float* x, void* y, int k);
GGML_API void quantize_row_q4_1(const float* x, void* y, int k);
GGML_API void quantize_row_q5_0(const float* x, void* y, int k);
GGML_API void quantize_row_q5_1(const float* x, void* y, int k);
GGML_API void quantize_row_q8_0(const float* x, void* y, int k);
GGML_API void quantize_row_q8_1(const float* x, void* y, int k);

// Dequantizers: write k/32 * 32 floats. Q8_1 has none.
GGML_API void dequantize_row_q4_0(const void* x, float* y, int k);
GGML_API void dequantize_row_q4_1(const void* x, float* y, int k);
GGML_API void dequantize_row_q5_0(const void* x, float* y, int k);
GGML_API void dequantize_row_q5_1(const void* x, float* y, int k);
GGML_API void dequantize_row_q8_0(const void* x, float* y, int k);

// Dot product of a weight row with an activation row in its partner format
// (Q8_0 or Q8_1), stored into *s; the build's best variant. Bit-exact: every
// variant of a pair gives the same float.
GGML_API void ggml_vec_dot_q4_0_q8_0(int n, float* s, const void* vx, const void* vy);
GGML_API void ggml_vec_dot_q4_1_q8_1(int n, float* s, const void* vx, const void* vy);
GGML_API void ggml_vec_dot_q5_0_q8_0(int n, float* s, const void* vx, const void* vy);
GGML_API void ggml_vec_dot_q5_1_q8_1(int n, float* s, const void* vx, const void* vy);
GGML_API void ggml_vec_dot_q8_0_q8_0(int n, float* s, const void* vx, const void* vy);

// Variants, one per instruction set; both are compiled into the AVX2 build.
void quantize_row_q8_0_scalar(const float* x, void* y, int k);
void quantize_row_q8_1_scalar(const float* x, void* y, int k);
void ggml_vec_dot_q4_0_q8_0_scalar(int n, float* s, const void* vx, const void* vy);
void ggml_vec_dot_q4_1_q8_1_scalar(int n, float* s, const void* vx, const void* vy);
void ggml_vec_dot_q5_0_q8_0_scalar(int n, float* s, const void* vx, const void* vy);
void ggml_vec_dot_q5_1_q8_1_scalar(int n, float* s, const void* vx, const void* vy);
void ggml_vec_dot_q8_0_q8_0_scalar(int n, float* s, const void* vx, const void* vy);
#if defined(HOSTLM_AVX2)
void quantize_row_q8_0_avx2(const float* x, void* y, int k);
void quantize_row_q8_1_avx2(const float* x, void* y, int k);
void ggml_vec_dot_q4_0_q8_0_avx2(int n, float* s, const void* vx, const void* vy);
void ggml_vec_dot_q4_1_q8_1_avx2(int n, float* s, const void* vx, const void* vy);
void ggml_vec_dot_q5_0_q8_0_avx2(int n, float* s, const void* vx, const void* vy);
void ggml_vec_dot_q5_1_q8_1_avx2(int n, float* s, const void* vx, const void* vy);
void ggml_vec_dot_q8_0_q8_0_avx2(int n, float* s, const void* vx, const void* vy);
// Several weight rows bx bytes apart against one activation row
// (ggml_vec_dot_rows_t).
void ggml_vec_dot_q4_0_q8_0_rows_avx2(int n, float* s, const void* vx, size_t bx, const void* vy, int nr);
void ggml_vec_dot_q4_1_q8_1_rows_avx2(int n, float* s, const void* vx, size_t bx, const void* vy, int nr);
void ggml_vec_dot_q5_0_q8_0_rows_avx2(int n, float* s, const void* vx, size_t bx, const void* vy, int nr);
void ggml_vec_dot_q5_1_q8_1_rows_avx2(int n, float* s, const void* vx, size_t bx, const void* vy, int nr);
void ggml_vec_dot_q8_0_q8_0_rows_avx2(int n, float* s, const void* vx, size_t bx, const void* vy, int nr);
#endif

#ifdef __cplusplus
}
#endif

// ---------------------------------------------------------------------------
// Helpers shared by the scalar and vector files of this family.

static inline void ggml_quant_store_qh(uint8_t qh[4], uint32_t v) { memcpy(qh, &v, sizeof(v)); }
