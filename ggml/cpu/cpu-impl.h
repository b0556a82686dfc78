// What the CPU compute files share: half-precision helpers and lookup tables,
// the NUMA description and the one-time set-up of this layer.
#pragma once

#include "ggml.h"

#include <math.h>
#include <string.h>

#if defined(HOSTLM_AVX2)
#include <immintrin.h>
#endif

// The variant of a kernel that tables and entry points take: the AVX2 form
// where it is built, the scalar form otherwise. Both forms stay callable in an
// AVX2 build so that tests compare them.
#if defined(HOSTLM_AVX2)
#define GGML_BEST(fn) fn##_avx2
#else
#define GGML_BEST(fn) fn##_scalar
#endif

// ---------------------------------------------------------------------------
// Half precision

// Function tables indexed by the 16 bits of a binary16 input.
extern ggml_fp16_t ggml_table_gelu_f16[1 << 16];
extern ggml_fp16_t ggml_table_gelu_quick_f16[1 << 16];
extern ggml_fp16_t ggml_table_silu_f16[1 << 16];
extern ggml_fp16_t ggml_table_exp_f16[1 << 16];

// Fills the five tables; runs once, inside the first ggml_init.
void ggml_fp16_init_tables(void);

// The half tables of one tensor-library generation; NULL ones are not kept.
struct ggml_fp16_tables {
    float*       f32;
    ggml_fp16_t* gelu;
    ggml_fp16_t* gelu_quick;
    ggml_fp16_t* silu;
    ggml_fp16_t* exp;
};

// Fills each table for all 65,536 half values: every generation's tables
// hold the same values in storage of its own.
void ggml_fp16_fill_tables(const struct ggml_fp16_tables* tables);

static inline uint32_t ggml_fp32_bits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

static inline float ggml_fp32_from_bits(uint32_t u) {
    float f;
    memcpy(&f, &u, sizeof(f));
    return f;
}

// Exact widening, without the table (used to fill it).
static inline float ggml_compute_fp16_to_fp32(ggml_fp16_t h) {
    const uint32_t sign = (uint32_t)(h & 0x8000) << 16;
    const uint32_t exp  = (h >> 10) & 0x1f;
    const uint32_t mant = h & 0x3ff;
    if (exp == 0x1f) { // infinity, or a NaN made quiet as F16C does
        return ggml_fp32_from_bits(sign | 0x7f800000 | (mant ? 0x400000 | (mant << 13) : 0));
    }
    if (exp == 0) {
        // zero or subnormal: mant * 2^-24, exact in single precision
        const float v = (float)mant * 5.9604644775390625e-08f;
        return ggml_fp32_from_bits(sign | ggml_fp32_bits(v));
    }
    return ggml_fp32_from_bits(sign | ((exp + 112) << 23) | (mant << 13));
}

// Narrowing with rounding to nearest, ties to even; overflow gives infinity
// and a NaN stays a (quiet) NaN, as the F16C instruction does.
static inline ggml_fp16_t ggml_compute_fp32_to_fp16(float f) {
    const uint32_t x    = ggml_fp32_bits(f);
    const uint32_t sign = (x >> 16) & 0x8000;
    const uint32_t ax   = x & 0x7fffffff;
    if (ax >= 0x7f800000) {
        return (ggml_fp16_t)(sign | 0x7c00 | (ax > 0x7f800000 ? 0x200 | ((ax >> 13) & 0x3ff) : 0));
    }
    if (ax >= 0x477ff000) { // 65520 and above round to infinity
        return (ggml_fp16_t)(sign | 0x7c00);
    }
    if (ax < 0x38800000) {
        // below the smallest normal half: adding 0.5 leaves the value's
        // multiples of 2^-24 in the low mantissa bits, rounded to even
        const float t = ggml_fp32_from_bits(ax) + 0.5f;
        return (ggml_fp16_t)(sign | (ggml_fp32_bits(t) - 0x3f000000));
    }
    const uint32_t odd = (ax >> 13) & 1;
    return (ggml_fp16_t)(sign | ((ax - 0x38000000 + 0xfff + odd) >> 13));
}

static inline float ggml_lookup_fp16_to_fp32(ggml_fp16_t h) {
    return ggml_table_f32_f16[h];
}

#define GGML_FP16_TO_FP32(x) ggml_lookup_fp16_to_fp32(x)
#if defined(HOSTLM_AVX2)
#define GGML_FP32_TO_FP16(x) ((ggml_fp16_t)_cvtss_sh((x), 0))
#else
#define GGML_FP32_TO_FP16(x) ggml_compute_fp32_to_fp16(x)
#endif

// Row conversions, one function per instruction set.
void ggml_fp32_to_fp16_row_scalar(const float* x, ggml_fp16_t* y, int n);
#if defined(HOSTLM_AVX2)
void ggml_fp32_to_fp16_row_f16c(const float* x, ggml_fp16_t* y, int n);
#endif

// ---------------------------------------------------------------------------
// Shorthands and work split of the kernels, in every tensor-library generation

// ne00..ne03 / nb00..nb03 of src0, ne10.. of src1, ne0.. / nb0.. of dst (any
// generation's tensor record).
#define GGML_TENSOR_LOCALS_1(type, prefix, pointer, array) \
    const type prefix##0 = (pointer)->array[0];            \
    GGML_UNUSED(prefix##0);
#define GGML_TENSOR_LOCALS_2(type, prefix, pointer, array) \
    GGML_TENSOR_LOCALS_1(type, prefix, pointer, array)     \
    const type prefix##1 = (pointer)->array[1];            \
    GGML_UNUSED(prefix##1);
#define GGML_TENSOR_LOCALS_3(type, prefix, pointer, array) \
    GGML_TENSOR_LOCALS_2(type, prefix, pointer, array)     \
    const type prefix##2 = (pointer)->array[2];            \
    GGML_UNUSED(prefix##2);
#define GGML_TENSOR_LOCALS(type, prefix, pointer, array) \
    GGML_TENSOR_LOCALS_3(type, prefix, pointer, array)   \
    const type prefix##3 = (pointer)->array[3];          \
    GGML_UNUSED(prefix##3);

#define GGML_TENSOR_UNARY_OP_LOCALS           \
    GGML_TENSOR_LOCALS(int64_t, ne0, src0, ne) \
    GGML_TENSOR_LOCALS(size_t, nb0, src0, nb)  \
    GGML_TENSOR_LOCALS(int64_t, ne, dst, ne)   \
    GGML_TENSOR_LOCALS(size_t, nb, dst, nb)

#define GGML_TENSOR_BINARY_OP_LOCALS           \
    GGML_TENSOR_UNARY_OP_LOCALS                \
    GGML_TENSOR_LOCALS(int64_t, ne1, src1, ne) \
    GGML_TENSOR_LOCALS(size_t, nb1, src1, nb)

// Block of rows [*ir0, *ir1) of task ith out of nth over nr rows.
static inline void ggml_task_rows(int64_t nr, int ith, int nth, int64_t* ir0, int64_t* ir1) {
    const int64_t dr = (nr + nth - 1) / nth;
    *ir0 = dr * ith;
    *ir1 = *ir0 + dr < nr ? *ir0 + dr : nr;
}

// ---------------------------------------------------------------------------
// NUMA

#define GGML_NUMA_MAX_NODES 8
#define GGML_NUMA_MAX_CPUS  512

struct ggml_numa_node {
    uint32_t cpus[GGML_NUMA_MAX_CPUS]; // ascending
    uint32_t n_cpus;
};

struct ggml_numa_nodes {
    struct ggml_numa_node nodes[GGML_NUMA_MAX_NODES];
    uint32_t n_nodes;
    uint32_t total_cpus;
};

// The process's NUMA description; empty until ggml_numa_init.
const struct ggml_numa_nodes* ggml_numa_get(void);
// Clears it; part of the one-time set-up of the first ggml_init.
void ggml_numa_reset(void);
// Discovery below a root folder ("" for the real /sys and /proc).
void ggml_numa_init_at(const char* root);

// ---------------------------------------------------------------------------
// Dot products of several weight rows with one activation row

// s[r] = the type's vec_dot of the weight row at vx + r * bx bytes with vy,
// for r < nr; every s[r] is the float the one-row vec_dot gives.
typedef void (*ggml_vec_dot_rows_t)(int n, float* s, const void* vx, size_t bx, const void* vy,
                                    int nr);

// The several-row form of type's vec_dot in this build, NULL when it has none.
ggml_vec_dot_rows_t ggml_get_vec_dot_rows(enum ggml_type type);

// Whether the mat-vec side reads type's rows four streams apart (see
// ops-matvec.cpp) rather than four neighbouring rows at a time.
bool ggml_vec_dot_rows_apart(enum ggml_type type);

// ---------------------------------------------------------------------------
// Executor timing, for benchmarks and profiling. Off unless a profile is set;
// then every graph run fills it and hands it to graph_done before returning.
// Times are nanoseconds of CLOCK_MONOTONIC.

struct ggml_cpu_node_time {
    int64_t released;  // the thread group was released onto the node (0: one thread ran it)
    int64_t done;      // the last of its tasks arrived at the barrier
    int64_t start_sum; // sum over its tasks of (start of the COMPUTE pass - released)
    int64_t busy_sum;  // sum over its tasks of the COMPUTE pass's duration
    int64_t serial;    // its serial passes: INIT, FINALIZE, and COMPUTE on one thread
};

struct ggml_cpu_profile {
    struct ggml_cpu_node_time nodes[GGML_MAX_NODES]; // cleared at the start of each run
    int64_t call_start; // ggml_graph_compute entered
    int64_t spawned;    // the worker threads were taken (created when none were parked)
    int64_t computed;   // thread 0 finished the graph
    int64_t joined;     // every worker had finished and was parked again
    void (*graph_done)(const struct ggml_cgraph* graph, const struct ggml_cplan* plan,
                       const struct ggml_cpu_profile* profile, void* user);
    void* user;
};

// Sets the profile every later ggml_graph_compute fills (NULL turns it off).
// The caller keeps it alive while set and sets it between computations only.
void ggml_cpu_set_profile(struct ggml_cpu_profile* profile);
int64_t ggml_cpu_profile_now(void);
