// The blocked products' scalar forms, the table that picks a form per weight
// type, and the pool of per-task scratch buffers. The scalar forms run every
// result through the scalar row dot product, so they give its bits by
// construction; they exist so that the scalar build takes the same road.
#include "cpu/gemm.h"
#include "cpu/vec.h"
#include "quant/k-quants.h"
#include "quant/quants.h"

#include <atomic>
#include <stdlib.h>

namespace {

typedef void (*row_dot_t)(int n, float* s, const void* x, const void* y);

// Tiles of 16 by 16 results, as the row road walks them, so that a tile's
// rows stay in cache while it is computed.
inline void each_result(row_dot_t dot, int n, int nx, int ny, const void* x, size_t xs, const void* y,
                        size_t ys, float* d, size_t ds) {
    const int T = 16;
    for (int j0 = 0; j0 < ny; j0 += T)
        for (int i0 = 0; i0 < nx; i0 += T)
            for (int j = j0; j < j0 + T && j < ny; ++j) {
                const char* yj = (const char*)y + j * ys;
                float* dj = (float*)((char*)d + j * ds);
                for (int i = i0; i < i0 + T && i < nx; ++i) dot(n, &dj[i], (const char*)x + i * xs, yj);
            }
}

void dot_f32(int n, float* s, const void* x, const void* y) {
    ggml_vec_dot_f32_f32_scalar(n, s, (const float*)x, (const float*)y);
}

void dot_f16(int n, float* s, const void* x, const void* y) {
    ggml_vec_dot_f16_f16_scalar(n, s, (const ggml_fp16_t*)x, (const ggml_fp16_t*)y);
}

} // namespace

// One scalar form per weight type, all through each_result with the type's
// scalar row dot product.
#define GEMM_SCALAR(name, dot)                                                                       \
    void ggml_gemm_##name##_scalar(int n, int nx, int ny, const void* x, size_t xs, const void* y,  \
                                   size_t ys, float* d, size_t ds, void*) {                           \
        each_result(dot, n, nx, ny, x, xs, y, ys, d, ds);                                             \
    }

GEMM_SCALAR(f32, dot_f32)
GEMM_SCALAR(f16, dot_f16)
GEMM_SCALAR(q4_0_q8_0, ggml_vec_dot_q4_0_q8_0_scalar)
GEMM_SCALAR(q4_1_q8_1, ggml_vec_dot_q4_1_q8_1_scalar)
GEMM_SCALAR(q5_0_q8_0, ggml_vec_dot_q5_0_q8_0_scalar)
GEMM_SCALAR(q5_1_q8_1, ggml_vec_dot_q5_1_q8_1_scalar)
GEMM_SCALAR(q8_0_q8_0, ggml_vec_dot_q8_0_q8_0_scalar)
GEMM_SCALAR(q4_K_q8_K, ggml_vec_dot_q4_K_q8_K_scalar)
GEMM_SCALAR(q5_K_q8_K, ggml_vec_dot_q5_K_q8_K_scalar)
GEMM_SCALAR(q6_K_q8_K, ggml_vec_dot_q6_K_q8_K_scalar)

#undef GEMM_SCALAR

namespace {

// The AVX2 float forms pack weight blocks into scratch; the scalar ones go
// result by result.
#if defined(HOSTLM_AVX2)
const bool FLOAT_SCRATCH = true;
#else
const bool FLOAT_SCRATCH = false;
#endif

} // namespace

ggml_gemm_variant ggml_gemm_for(enum ggml_type type) {
    // Fewest activation rows where the blocked form beats the row dot products
    // (measured at 4096 x 4096): the float forms pack their weight rows, which
    // pays from about 8 rows on; the quantized ones read theirs in place, and
    // the k-quant tiles unpack a super-block for too few rows below 4.
    switch (type) {
        case GGML_TYPE_F32:  return {GGML_BEST(ggml_gemm_f32), FLOAT_SCRATCH, 8};
        case GGML_TYPE_F16:  return {GGML_BEST(ggml_gemm_f16), FLOAT_SCRATCH, 8};
        case GGML_TYPE_Q4_0: return {GGML_BEST(ggml_gemm_q4_0_q8_0), false, 2};
        case GGML_TYPE_Q4_1: return {GGML_BEST(ggml_gemm_q4_1_q8_1), false, 2};
        case GGML_TYPE_Q5_0: return {GGML_BEST(ggml_gemm_q5_0_q8_0), false, 2};
        case GGML_TYPE_Q5_1: return {GGML_BEST(ggml_gemm_q5_1_q8_1), false, 2};
        case GGML_TYPE_Q8_0: return {GGML_BEST(ggml_gemm_q8_0_q8_0), false, 2};
        case GGML_TYPE_Q4_K: return {GGML_BEST(ggml_gemm_q4_K_q8_K), false, 4};
        case GGML_TYPE_Q5_K: return {GGML_BEST(ggml_gemm_q5_K_q8_K), false, 4};
        case GGML_TYPE_Q6_K: return {GGML_BEST(ggml_gemm_q6_K_q8_K), false, 4};
        default:             return {NULL, false, 0};
    }
}

// ---------------------------------------------------------------------------
// Scratch pool

namespace {

// More slots than tasks ever run at once in practice; past them a product
// goes row by row.
const int SCRATCH_SLOTS = 64;

struct scratch_slot {
    std::atomic<bool> busy{false};
    void* mem = nullptr; // touched only by the slot's holder
};

scratch_slot g_scratch[SCRATCH_SLOTS];

} // namespace

void* ggml_gemm_scratch_take(int* slot) {
    for (int i = 0; i < SCRATCH_SLOTS; ++i) {
        scratch_slot& s = g_scratch[i];
        if (s.busy.load(std::memory_order_relaxed) || s.busy.exchange(true, std::memory_order_acquire)) {
            continue;
        }
        if (s.mem == nullptr) s.mem = aligned_alloc(64, GGML_GEMM_SCRATCH_BYTES);
        if (s.mem == nullptr) {
            s.busy.store(false, std::memory_order_release);
            return nullptr;
        }
        *slot = i;
        return s.mem;
    }
    return nullptr;
}

void ggml_gemm_scratch_give(int slot) {
    g_scratch[slot].busy.store(false, std::memory_order_release);
}
