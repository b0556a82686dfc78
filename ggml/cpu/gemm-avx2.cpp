// AVX2/FMA/F16C forms of the blocked F32 and F16 products.
// The row dot products keep four 8-lane sums per result, one for each 8-element
// quarter of every 32-element step, and combine them at the end; each lane is
// an element position, so a tile shares loads as a tile of dot products does.
// A register tile of 3 weight rows by 4 activation rows runs one quarter at a
// time (twelve sums, seven loads for twelve fused multiply-adds) over element
// blocks of GGML_GEMM_KB: the packed weight block streams from the L2 cache
// while the tile's activation rows stay in L1, and the sums wait in the
// scratch between element blocks. The combination and the tail elements then
// follow the row dot product's order exactly.
#include "cpu/gemm.h"

#if defined(HOSTLM_AVX2)

namespace {

const int MR = GGML_GEMM_MR;
const int NR = GGML_GEMM_NR;
const int MC = GGML_GEMM_MC;
const int NC = GGML_GEMM_NC;
const int KB = GGML_GEMM_KB;
const int TILE = MR * NR * 8; // floats of one quarter's sums of a register tile

static_assert(MR == 3 && NR == 4, "the kernel is written for 3 x 4 tiles");
static_assert(MC % MR == 0 && NC % NR == 0 && KB % 32 == 0, "blocks hold whole tiles and steps");

// The row dot products' combination: (a0+a2)+(a1+a3), then the two halves,
// then lanes (0+2)+(1+3).
inline float combine(__m256 a0, __m256 a1, __m256 a2, __m256 a3) {
    const __m256 v = _mm256_add_ps(_mm256_add_ps(a0, a2), _mm256_add_ps(a1, a3));
    const __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 p = _mm_add_ps(h, _mm_movehl_ps(h, h));
    return _mm_cvtss_f32(_mm_add_ss(p, _mm_shuffle_ps(p, p, 0x1)));
}

inline float finish(float sum, int np, int n, const float* x, const float* y) {
    for (int k = np; k < n; ++k) sum = fmaf(x[k], y[k], sum);
    return sum;
}

inline float finish(float sum, int np, int n, const ggml_fp16_t* x, const ggml_fp16_t* y) {
    double s = sum;
    for (int k = np; k < n; ++k) s += (double)(GGML_FP16_TO_FP32(x[k]) * GGML_FP16_TO_FP32(y[k]));
    return (float)s;
}

inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
inline __m256 load8(const ggml_fp16_t* p) { return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i*)p)); }

// One register tile over one element block of S steps. x is the packed tile,
// quarter-major ([q][s][row][8]); the activation vector of quarter q, step s
// and row j is at y[j] + q*yq + 32*s (natural rows: yq = 8; a converted tile:
// yq = 32*S). acc holds the four quarters' sums ([q][row i][row j][8]); the
// first block starts them from zero.
void kernel(int S, const float* __restrict x, const float* const y[NR], ptrdiff_t yq,
            float* __restrict acc, bool first) {
    for (int q = 0; q < 4; ++q) {
        float* aq = acc + q * TILE;
        const float* xq = x + q * S * MR * 8;
        const float* y0 = y[0] + q * yq;
        const float* y1 = y[1] + q * yq;
        const float* y2 = y[2] + q * yq;
        const float* y3 = y[3] + q * yq;
        __m256 a00, a01, a02, a03, a10, a11, a12, a13, a20, a21, a22, a23;
        if (first) {
            a00 = a01 = a02 = a03 = a10 = a11 = a12 = a13 = a20 = a21 = a22 = a23 = _mm256_setzero_ps();
        } else {
            a00 = _mm256_load_ps(aq + 0 * 8), a01 = _mm256_load_ps(aq + 1 * 8);
            a02 = _mm256_load_ps(aq + 2 * 8), a03 = _mm256_load_ps(aq + 3 * 8);
            a10 = _mm256_load_ps(aq + 4 * 8), a11 = _mm256_load_ps(aq + 5 * 8);
            a12 = _mm256_load_ps(aq + 6 * 8), a13 = _mm256_load_ps(aq + 7 * 8);
            a20 = _mm256_load_ps(aq + 8 * 8), a21 = _mm256_load_ps(aq + 9 * 8);
            a22 = _mm256_load_ps(aq + 10 * 8), a23 = _mm256_load_ps(aq + 11 * 8);
        }
        for (int s = 0; s < S; ++s, xq += MR * 8) {
            const __m256 x0 = _mm256_load_ps(xq), x1 = _mm256_load_ps(xq + 8), x2 = _mm256_load_ps(xq + 16);
            __m256 v = _mm256_loadu_ps(y0 + 32 * s);
            a00 = _mm256_fmadd_ps(x0, v, a00), a10 = _mm256_fmadd_ps(x1, v, a10), a20 = _mm256_fmadd_ps(x2, v, a20);
            v = _mm256_loadu_ps(y1 + 32 * s);
            a01 = _mm256_fmadd_ps(x0, v, a01), a11 = _mm256_fmadd_ps(x1, v, a11), a21 = _mm256_fmadd_ps(x2, v, a21);
            v = _mm256_loadu_ps(y2 + 32 * s);
            a02 = _mm256_fmadd_ps(x0, v, a02), a12 = _mm256_fmadd_ps(x1, v, a12), a22 = _mm256_fmadd_ps(x2, v, a22);
            v = _mm256_loadu_ps(y3 + 32 * s);
            a03 = _mm256_fmadd_ps(x0, v, a03), a13 = _mm256_fmadd_ps(x1, v, a13), a23 = _mm256_fmadd_ps(x2, v, a23);
        }
        _mm256_store_ps(aq + 0 * 8, a00), _mm256_store_ps(aq + 1 * 8, a01);
        _mm256_store_ps(aq + 2 * 8, a02), _mm256_store_ps(aq + 3 * 8, a03);
        _mm256_store_ps(aq + 4 * 8, a10), _mm256_store_ps(aq + 5 * 8, a11);
        _mm256_store_ps(aq + 6 * 8, a12), _mm256_store_ps(aq + 7 * 8, a13);
        _mm256_store_ps(aq + 8 * 8, a20), _mm256_store_ps(aq + 9 * 8, a21);
        _mm256_store_ps(aq + 10 * 8, a22), _mm256_store_ps(aq + 11 * 8, a23);
    }
}

// Packs the element block [k0, k0 + 32*S) of rows x_0 .. x_{rows-1} into
// tiles of MR rows ([tile][q][s][row][8], single precision); a short last
// tile repeats its last row, whose results are never stored.
template <typename T>
void pack_rows(const char* x, size_t xs, int rows, int k0, int S, float* dst) {
    for (int t = 0; t < rows; t += MR) {
        float* tile = dst + (size_t)t * S * 32;
        for (int r = 0; r < MR; ++r) {
            const T* src = (const T*)(x + (size_t)(t + r < rows ? t + r : rows - 1) * xs) + k0;
            for (int s = 0; s < S; ++s, src += 32) {
                for (int q = 0; q < 4; ++q) {
                    _mm256_store_ps(tile + ((size_t)(q * S + s) * MR + r) * 8, load8(src + 8 * q));
                }
            }
        }
    }
}

// The activation tile of rows y_0 .. y_{rows-1} (rows <= NR) of one element
// block in single precision, quarter-major ([q][s][row][8]); missing rows
// repeat the last one.
void convert_tile(const char* y, size_t ys, int rows, int k0, int S, float* dst) {
    for (int r = 0; r < NR; ++r) {
        const ggml_fp16_t* src = (const ggml_fp16_t*)(y + (size_t)(r < rows ? r : rows - 1) * ys) + k0;
        for (int s = 0; s < S; ++s, src += 32) {
            for (int q = 0; q < 4; ++q) _mm256_store_ps(dst + ((size_t)(q * S + s) * NR + r) * 8, load8(src + 8 * q));
        }
    }
}

// Asks for the element block [k0, k0 + 32*S) of rows y_0 .. y_{rows-1}, a
// slice of it per call: part of parts.
template <typename T>
inline void prefetch_rows(const char* y, size_t ys, int rows, int k0, int S, int part, int parts) {
    const int lines = (int)((size_t)S * 32 * sizeof(T) / 64);
    for (int j = 0; j < rows; ++j) {
        const char* row = y + (size_t)j * ys + (size_t)k0 * sizeof(T);
        for (int l = part * lines / parts; l < (part + 1) * lines / parts; ++l) _mm_prefetch(row + 64 * l, _MM_HINT_T0);
    }
}

// The sums of the mc x nc results starting at weight row x_0 and activation
// row y_0, over all element blocks of the vector part (np elements).
template <typename T>
void block_sums(int np, int mc, int nc, const char* x, size_t xs, const char* y, size_t ys, float* xbuf,
                float* ybuf, float* sums) {
    const int mtiles = (mc + MR - 1) / MR;
    for (int k0 = 0; k0 < np; k0 += KB) {
        const int S = (np - k0 < KB ? np - k0 : KB) / 32;
        pack_rows<T>(x, xs, mc, k0, S, xbuf);
        for (int jr = 0; jr < nc; jr += NR) {
            const int nr = nc - jr < NR ? nc - jr : NR;
            const char* yt = y + (size_t)jr * ys;
            const float* yrows[NR];
            ptrdiff_t yq;
            if (sizeof(T) == sizeof(float)) {
                // in place; a short tile repeats its last row
                for (int j = 0; j < NR; ++j) yrows[j] = (const float*)(yt + (size_t)(j < nr ? j : nr - 1) * ys) + k0;
                yq = 8;
            } else {
                convert_tile(yt, ys, nr, k0, S, ybuf);
                for (int j = 0; j < NR; ++j) yrows[j] = ybuf + 8 * j;
                yq = 32 * S;
            }
            // the next activation tile comes from the L3 cache or memory
            const int next = nc - jr - NR < NR ? nc - jr - NR : NR;
            float* acc = sums + (size_t)(jr / NR) * (MC / MR) * 4 * TILE;
            for (int t = 0; t < mtiles; ++t) {
                prefetch_rows<T>(yt + NR * ys, ys, next, k0, S, t, mtiles);
                kernel(S, xbuf + (size_t)t * MR * S * 32, yrows, yq, acc + (size_t)t * 4 * TILE, k0 == 0);
            }
        }
    }
}

// The results of the block: the sums combined as the row dot products
// combine theirs, then the tail elements.
template <typename T>
void store_block(int n, int np, int mc, int nc, const char* x, size_t xs, const char* y, size_t ys,
                 const float* sums, float* d, size_t ds) {
    for (int j = 0; j < nc; ++j) {
        const float* acc = sums + (size_t)(j / NR) * (MC / MR) * 4 * TILE + (j % NR) * 8;
        const T* yr = (const T*)(y + (size_t)j * ys);
        float* dr = (float*)((char*)d + (size_t)j * ds);
        for (int i = 0; i < mc; ++i) {
            const float* a = acc + (size_t)(i / MR) * 4 * TILE + (i % MR) * NR * 8;
            float s = 0.0f; // the combination of four zero sums
            if (np > 0) {
                s = combine(_mm256_load_ps(a), _mm256_load_ps(a + TILE), _mm256_load_ps(a + 2 * TILE),
                            _mm256_load_ps(a + 3 * TILE));
            }
            dr[i] = finish(s, np, n, (const T*)(x + (size_t)i * xs), yr);
        }
    }
}

template <typename T>
void gemm(int n, int nx, int ny, const void* vx, size_t xs, const void* vy, size_t ys, float* d, size_t ds,
          void* scratch) {
    const char* x = (const char*)vx;
    const char* y = (const char*)vy;
    const int np = n & ~31;
    float* xbuf = (float*)scratch;        // MC x KB
    float* ybuf = xbuf + (size_t)MC * KB; // NR x KB, F16 activations only
    float* sums = ybuf + (size_t)NR * KB; // [NC/NR][MC/MR][4][TILE]
    for (int ic = 0; ic < nx; ic += MC) {
        const int mc = nx - ic < MC ? nx - ic : MC;
        for (int jc = 0; jc < ny; jc += NC) {
            const int nc = ny - jc < NC ? ny - jc : NC;
            const char* xb = x + (size_t)ic * xs;
            const char* yb = y + (size_t)jc * ys;
            block_sums<T>(np, mc, nc, xb, xs, yb, ys, xbuf, ybuf, sums);
            store_block<T>(n, np, mc, nc, xb, xs, yb, ys, sums, (float*)((char*)d + (size_t)jc * ds) + ic, ds);
        }
    }
}

} // namespace

void ggml_gemm_f32_avx2(int n, int nx, int ny, const void* x, size_t xs, const void* y, size_t ys,
                        float* d, size_t ds, void* scratch) {
    gemm<float>(n, nx, ny, x, xs, y, ys, d, ds, scratch);
}

void ggml_gemm_f16_avx2(int n, int nx, int ny, const void* x, size_t xs, const void* y, size_t ys,
                        float* d, size_t ds, void* scratch) {
    gemm<ggml_fp16_t>(n, nx, ny, x, xs, y, ys, d, ds, scratch);
}

#endif
