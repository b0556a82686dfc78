// Blocked matrix products: each call fills an nx by ny block of results,
// sharing every weight load across several activation rows and every
// activation load across several weight rows, with results that have the bits
// of the weight type's row dot product.
#pragma once

#include "ggml.h"
#include "cpu/cpu-impl.h"

#include <stddef.h>

// d[j][i] = the dot product of x_i and y_j over n elements, for i < nx and
// j < ny, where x_i is the weight row at byte offset i*xs from x, y_j the
// activation row (already in the weight type's dot partner) at j*ys from y,
// and d[j] the float row at byte offset j*ds from d.
//
// Each result has the bits that the type's row dot product (the same
// instruction-set variant) gives for the same two rows, whatever nx, ny and
// the blocking: a token computed alone and the same token inside a batch get
// the same numbers.
//
// scratch is GGML_GEMM_SCRATCH_BYTES of 64-byte aligned memory for the forms
// that ask for it (ggml_gemm_variant.scratch), NULL for the others.
typedef void (*ggml_gemm_t)(int n, int nx, int ny, const void* x, size_t xs, const void* y,
                            size_t ys, float* d, size_t ds, void* scratch);

// Blocking of the F32 and F16 forms. Weight rows go in blocks of GGML_GEMM_MC
// rows, packed block by block of GGML_GEMM_KB elements into a buffer the
// core's L2 cache keeps; activation rows in blocks of GGML_GEMM_NC, whose
// partial sums (32 per result, the lanes of the row dot product's four
// accumulators) wait in the scratch until the last element block.
#define GGML_GEMM_MR 3    // weight rows of a register tile
#define GGML_GEMM_NR 4    // activation rows of a register tile
#define GGML_GEMM_MC 48   // weight rows of a block (a multiple of MR)
#define GGML_GEMM_NC 128  // activation rows of a block (a multiple of NR)
#define GGML_GEMM_KB 1024 // elements of a block (a multiple of 32)

// Bytes of scratch: the packed weight block, one activation tile converted to
// single precision, and the partial sums of a block of results.
#define GGML_GEMM_SCRATCH_BYTES                                                    \
    ((size_t)GGML_GEMM_MC * GGML_GEMM_KB * 4 + (size_t)GGML_GEMM_NR * GGML_GEMM_KB * 4 + \
     (size_t)GGML_GEMM_MC * GGML_GEMM_NC * 32 * 4)

void ggml_gemm_f32_scalar(int n, int nx, int ny, const void* x, size_t xs, const void* y, size_t ys,
                          float* d, size_t ds, void* scratch);
void ggml_gemm_f16_scalar(int n, int nx, int ny, const void* x, size_t xs, const void* y, size_t ys,
                          float* d, size_t ds, void* scratch);
void ggml_gemm_q4_0_q8_0_scalar(int n, int nx, int ny, const void* x, size_t xs, const void* y,
                                size_t ys, float* d, size_t ds, void* scratch);
void ggml_gemm_q4_1_q8_1_scalar(int n, int nx, int ny, const void* x, size_t xs, const void* y,
                                size_t ys, float* d, size_t ds, void* scratch);
void ggml_gemm_q5_0_q8_0_scalar(int n, int nx, int ny, const void* x, size_t xs, const void* y,
                                size_t ys, float* d, size_t ds, void* scratch);
void ggml_gemm_q5_1_q8_1_scalar(int n, int nx, int ny, const void* x, size_t xs, const void* y,
                                size_t ys, float* d, size_t ds, void* scratch);
void ggml_gemm_q8_0_q8_0_scalar(int n, int nx, int ny, const void* x, size_t xs, const void* y,
                                size_t ys, float* d, size_t ds, void* scratch);
void ggml_gemm_q4_K_q8_K_scalar(int n, int nx, int ny, const void* x, size_t xs, const void* y,
                                size_t ys, float* d, size_t ds, void* scratch);
void ggml_gemm_q5_K_q8_K_scalar(int n, int nx, int ny, const void* x, size_t xs, const void* y,
                                size_t ys, float* d, size_t ds, void* scratch);
void ggml_gemm_q6_K_q8_K_scalar(int n, int nx, int ny, const void* x, size_t xs, const void* y,
                                size_t ys, float* d, size_t ds, void* scratch);

#if defined(HOSTLM_AVX2)
void ggml_gemm_f32_avx2(int n, int nx, int ny, const void* x, size_t xs, const void* y, size_t ys,
                        float* d, size_t ds, void* scratch);
void ggml_gemm_f16_avx2(int n, int nx, int ny, const void* x, size_t xs, const void* y, size_t ys,
                        float* d, size_t ds, void* scratch);
void ggml_gemm_q4_0_q8_0_avx2(int n, int nx, int ny, const void* x, size_t xs, const void* y,
                              size_t ys, float* d, size_t ds, void* scratch);
void ggml_gemm_q4_1_q8_1_avx2(int n, int nx, int ny, const void* x, size_t xs, const void* y,
                              size_t ys, float* d, size_t ds, void* scratch);
void ggml_gemm_q5_0_q8_0_avx2(int n, int nx, int ny, const void* x, size_t xs, const void* y,
                              size_t ys, float* d, size_t ds, void* scratch);
void ggml_gemm_q5_1_q8_1_avx2(int n, int nx, int ny, const void* x, size_t xs, const void* y,
                              size_t ys, float* d, size_t ds, void* scratch);
void ggml_gemm_q8_0_q8_0_avx2(int n, int nx, int ny, const void* x, size_t xs, const void* y,
                              size_t ys, float* d, size_t ds, void* scratch);
void ggml_gemm_q4_K_q8_K_avx2(int n, int nx, int ny, const void* x, size_t xs, const void* y,
                              size_t ys, float* d, size_t ds, void* scratch);
void ggml_gemm_q5_K_q8_K_avx2(int n, int nx, int ny, const void* x, size_t xs, const void* y,
                              size_t ys, float* d, size_t ds, void* scratch);
void ggml_gemm_q6_K_q8_K_avx2(int n, int nx, int ny, const void* x, size_t xs, const void* y,
                              size_t ys, float* d, size_t ds, void* scratch);
#endif

// The blocked form of a weight type in this build.
typedef struct {
    ggml_gemm_t fn;   // NULL: the type has none, products go row by row
    bool scratch;     // fn takes GGML_GEMM_SCRATCH_BYTES of scratch
    int min_rows;     // fewest activation rows per call worth the blocking
} ggml_gemm_variant;

ggml_gemm_variant ggml_gemm_for(enum ggml_type type);

// Scratch for one task, from a pool that lives as long as the process, so
// that products allocate nothing once every task count has been seen. A slot
// is held for one COMPUTE call; NULL when no slot is free or memory is short,
// and the caller multiplies row by row instead.
void* ggml_gemm_scratch_take(int* slot);
void ggml_gemm_scratch_give(int slot);

// One tile of a quantized blocked product: the mr by nr results of the
// tile's weight rows (xs bytes apart) with its activation rows, nb blocks.
typedef void (*ggml_gemm_tile_t)(int nb, const char* x, size_t xs, const char* y, size_t ys, float* d,
                                 size_t ds);

// The walk of a quantized blocked product over its tiles: weight rows in
// blocks of about block_bytes, which stay in cache while the activation rows
// stream past them NR at a time; tiles[mr - 1][nr - 1] computes a tile.
template <int MR, int NR>
inline void ggml_gemm_walk(const ggml_gemm_tile_t (&tiles)[MR][NR], int nb, size_t row_bytes,
                           size_t block_bytes, int nx, int ny, const char* x, size_t xs, const char* y,
                           size_t ys, float* d, size_t ds) {
    int mc = row_bytes > 0 ? (int)(block_bytes / row_bytes) / MR * MR : nx;
    if (mc < MR) mc = MR;
    for (int ic = 0; ic < nx; ic += mc) {
        const int ie = nx - ic < mc ? nx : ic + mc;
        for (int j = 0; j < ny; j += NR) {
            const int nr = ny - j < NR ? ny - j : NR;
            for (int i = ic; i < ie; i += MR) {
                const int mr = ie - i < MR ? ie - i : MR;
                tiles[mr - 1][nr - 1](nb, x + (size_t)i * xs, xs, y + (size_t)j * ys, ys,
                                      (float*)((char*)d + (size_t)j * ds) + i, ds);
            }
        }
    }
}
