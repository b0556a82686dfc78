// AVX2/FMA/F16C forms of the 32-value block formats: the activation
// quantizers for Q8_0 and Q8_1 and the five dot products. Each gives the same
// bytes or the same float as its scalar form in q32.cpp.
#include "quant/q32-avx2.h"

#if defined(HOSTLM_AVX2)

namespace {

using namespace q32_avx2;

// Weight rows stream from memory while the activation row stays in cache: a
// hint 768 bytes down the weight row keeps its lines arriving ahead of the
// products (a few percent of the streaming rate, most for Q8_0). The address
// may lie past the row; a prefetch never faults.
inline void prefetch_ahead(const void* block) {
    _mm_prefetch((const char*)((uintptr_t)block + 768), _MM_HINT_T0);
}

// The lines of `bytes` bytes from p on, and the line after: called once per
// block position with consecutive spans, it touches every line once or twice.
inline void prefetch_span(const char* p, size_t bytes) {
    for (size_t o = 0; o <= bytes; o += 64) _mm_prefetch(p + o, _MM_HINT_T0);
}

// Prefetching for R rows of B blocks processed block position by block
// position. One row streams through its own lines 768 bytes ahead (the rows
// of a thread follow each other, so the stream runs on across rows). R > 1
// rows, which the hardware sees as R short streams, fetch the group of R rows
// that follows them, a share per block position, when the call goes on to
// that group (`ahead`).
template <int R, typename B> inline void prefetch_rows(const char* vx, size_t bx, int i, int r, bool ahead) {
    if (R == 1) {
        prefetch_ahead(reinterpret_cast<const B*>(vx) + i);
    } else if (r == 0 && ahead) {
        prefetch_span(vx + R * bx + (size_t)i * R * sizeof(B), R * sizeof(B));
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Activation quantizers

void quantize_row_q8_0_avx2(const float* x, void* vy, int k) {
    block_q8_0* y = static_cast<block_q8_0*>(vy);
    const int nb = k / QK8_0;
    for (int i = 0; i < nb; ++i, x += QK8_0) {
        __m256 v[4];
        load32(x, v);
        const float amax = absmax32(v);
        const float id = amax != 0.0f ? 127.0f / amax : 0.0f;
        y[i].d = (ggml_fp16_t)_cvtss_sh(amax * 0.007874016f, _MM_FROUND_TO_NEAREST_INT); // 1/127
        _mm256_storeu_si256((__m256i*)y[i].qs, round_pack32(v, id));
    }
}

void quantize_row_q8_1_avx2(const float* x, void* vy, int k) {
    block_q8_1* y = static_cast<block_q8_1*>(vy);
    const int nb = k / QK8_1;
    for (int i = 0; i < nb; ++i, x += QK8_1) {
        __m256 v[4];
        load32(x, v);
        const float amax = absmax32(v);
        const float id = amax != 0.0f ? 127.0f / amax : 0.0f;
        const float d = amax * 0.007874016f;
        const __m256i q = round_pack32(v, id);
        _mm256_storeu_si256((__m256i*)y[i].qs, q);
        y[i].d = d;
        y[i].s = (float)sum_i8(q) * d;
    }
}

// ---------------------------------------------------------------------------
// Dot products: one vector of eight lane accumulators per weight row, one
// fused multiply-add per block. The row kernels below take R weight rows
// against one activation row at once: each row keeps its own accumulator
// and order (so every row gives the float of the one-row form), while the
// activation block is loaded once for all R and the R independent chains
// hide the multiply-add latency that bounds a single row.

namespace {

// Runs of 4 rows, then the remaining 1-3 one at a time, all with kernel K;
// each later run's lines are asked for during the run before it, the first
// run's first 2 KiB at the start (asking for all of it at once slowed the
// streaming). Nothing past the nr rows is fetched: the rows behind them may
// be another task's.
template <template <int> class K>
void dot_rows(int n, float* s, const void* vx, size_t bx, const void* vy, int nr) {
    const char* x = static_cast<const char*>(vx);
    if (nr >= 4) prefetch_span(x, 4 * bx < 2048 ? 4 * bx : 2048);
    int r = 0;
    for (; r + 4 <= nr; r += 4) K<4>::run(n, s + r, x + r * bx, bx, vy, r + 8 <= nr);
    for (; r < nr; ++r) K<1>::run(n, s + r, x + r * bx, bx, vy, false);
}

// The 4-bit and 5-bit codes of a block in value order.
struct codes_q4 {
    template <typename B> static __m256i of(const B* x) { return nibbles(x->qs); }
};
struct codes_q5 {
    template <typename B> static __m256i of(const B* x) { return codes5(x->qs, x->qh); }
};

// Q4_0 and Q5_0: codes offset by OFFSET (8 or 16) against Q8_0 codes.
template <int R, typename B, typename Codes, int OFFSET> struct dot_offset {
    static void run(int n, float* s, const char* vx, size_t bx, const void* vy, bool ahead) {
        const block_q8_0* y = static_cast<const block_q8_0*>(vy);
        const int nb = n / QK8_0;
        const __m256i off = _mm256_set1_epi8(OFFSET);
        __m256 acc[R];
        for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
        for (int i = 0; i < nb; ++i) {
            const __m256i q8 = load_i8(y[i].qs);
            // OFFSET * y pair by pair, subtracted from code * y: the pair sums
            // stay within 2 * 31 * 128 in magnitude, exact in int16
            const __m256i offset = _mm256_maddubs_epi16(off, q8);
            // d(x) * d(y) in every lane: the product of the scalar form
            const __m256 dy = fp16_x8(y[i].d);
            for (int r = 0; r < R; ++r) {
                const B* x = reinterpret_cast<const B*>(vx + r * bx) + i;
                prefetch_rows<R, B>(vx, bx, i, r, ahead);
                const __m256 g =
                    groups_of_pairs(_mm256_sub_epi16(_mm256_maddubs_epi16(Codes::of(x), q8), offset));
                acc[r] = _mm256_fmadd_ps(_mm256_mul_ps(fp16_x8(x->d), dy), g, acc[r]);
            }
        }
        for (int r = 0; r < R; ++r) s[r] = reduce_lanes(acc[r]);
    }
};

// Q4_1 and Q5_1: unsigned codes against Q8_1 codes, plus the minimum times
// the activation block's sum.
template <int R, typename B, typename Codes> struct dot_min {
    static void run(int n, float* s, const char* vx, size_t bx, const void* vy, bool ahead) {
        const block_q8_1* y = static_cast<const block_q8_1*>(vy);
        const int nb = n / QK8_1;
        __m256 acc[R];
        float sum_min[R];
        for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps(), sum_min[r] = 0.0f;
        for (int i = 0; i < nb; ++i) {
            const __m256i q8 = load_i8(y[i].qs);
            const __m256 dy = _mm256_broadcast_ss(&y[i].d);
            for (int r = 0; r < R; ++r) {
                const B* x = reinterpret_cast<const B*>(vx + r * bx) + i;
                prefetch_rows<R, B>(vx, bx, i, r, ahead);
                const __m256 g = groups_unsigned(Codes::of(x), q8);
                acc[r] = _mm256_fmadd_ps(_mm256_mul_ps(fp16_x8(x->d), dy), g, acc[r]);
                sum_min[r] = fmaf(y[i].s, fp16(x->m), sum_min[r]);
            }
        }
        for (int r = 0; r < R; ++r) s[r] = reduce_lanes(acc[r]) + sum_min[r];
    }
};

template <int R> using dot_q4_0 = dot_offset<R, block_q4_0, codes_q4, 8>;
template <int R> using dot_q5_0 = dot_offset<R, block_q5_0, codes_q5, 16>;
template <int R> using dot_q4_1 = dot_min<R, block_q4_1, codes_q4>;
template <int R> using dot_q5_1 = dot_min<R, block_q5_1, codes_q5>;

template <int R> struct dot_q8_0 {
    static void run(int n, float* s, const char* vx, size_t bx, const void* vy, bool ahead) {
        const block_q8_0* y = static_cast<const block_q8_0*>(vy);
        const int nb = n / QK8_0;
        __m256 acc[R];
        for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
        for (int i = 0; i < nb; ++i) {
            const __m256i q8 = load_i8(y[i].qs);
            const __m256 dy = fp16_x8(y[i].d);
            for (int r = 0; r < R; ++r) {
                const block_q8_0* x = reinterpret_cast<const block_q8_0*>(vx + r * bx) + i;
                prefetch_rows<R, block_q8_0>(vx, bx, i, r, ahead);
                const __m256 g = groups_signed(load_i8(x->qs), q8);
                acc[r] = _mm256_fmadd_ps(_mm256_mul_ps(fp16_x8(x->d), dy), g, acc[r]);
            }
        }
        for (int r = 0; r < R; ++r) s[r] = reduce_lanes(acc[r]);
    }
};

} // namespace

void ggml_vec_dot_q4_0_q8_0_avx2(int n, float* s, const void* vx, const void* vy) {
    dot_q4_0<1>::run(n, s, static_cast<const char*>(vx), 0, vy, false);
}
void ggml_vec_dot_q4_1_q8_1_avx2(int n, float* s, const void* vx, const void* vy) {
    dot_q4_1<1>::run(n, s, static_cast<const char*>(vx), 0, vy, false);
}
void ggml_vec_dot_q5_0_q8_0_avx2(int n, float* s, const void* vx, const void* vy) {
    dot_q5_0<1>::run(n, s, static_cast<const char*>(vx), 0, vy, false);
}
void ggml_vec_dot_q5_1_q8_1_avx2(int n, float* s, const void* vx, const void* vy) {
    dot_q5_1<1>::run(n, s, static_cast<const char*>(vx), 0, vy, false);
}
void ggml_vec_dot_q8_0_q8_0_avx2(int n, float* s, const void* vx, const void* vy) {
    dot_q8_0<1>::run(n, s, static_cast<const char*>(vx), 0, vy, false);
}

void ggml_vec_dot_q4_0_q8_0_rows_avx2(int n, float* s, const void* vx, size_t bx, const void* vy, int nr) {
    dot_rows<dot_q4_0>(n, s, vx, bx, vy, nr);
}
void ggml_vec_dot_q4_1_q8_1_rows_avx2(int n, float* s, const void* vx, size_t bx, const void* vy, int nr) {
    dot_rows<dot_q4_1>(n, s, vx, bx, vy, nr);
}
void ggml_vec_dot_q5_0_q8_0_rows_avx2(int n, float* s, const void* vx, size_t bx, const void* vy, int nr) {
    dot_rows<dot_q5_0>(n, s, vx, bx, vy, nr);
}
void ggml_vec_dot_q5_1_q8_1_rows_avx2(int n, float* s, const void* vx, size_t bx, const void* vy, int nr) {
    dot_rows<dot_q5_1>(n, s, vx, bx, vy, nr);
}
void ggml_vec_dot_q8_0_q8_0_rows_avx2(int n, float* s, const void* vx, size_t bx, const void* vy, int nr) {
    dot_rows<dot_q8_0>(n, s, vx, bx, vy, nr);
}

#endif // HOSTLM_AVX2
