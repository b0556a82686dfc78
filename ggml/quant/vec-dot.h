// Every quantized weight type's dot-product variants in one table, joined
// from the lists of the two block-format families, for the tests and the
// benchmarks that cover them all.
#pragma once

#include "quant/k-quants.h"
#include "quant/quants.h"

#if defined(HOSTLM_AVX2)
#define GGML_VEC_DOT_AVX2_OR_NULL(fn) fn
#else
#define GGML_VEC_DOT_AVX2_OR_NULL(fn) nullptr
#endif

struct ggml_vec_dot_variant {
    enum ggml_type type;         // weight type
    enum ggml_type vec_dot_type; // activation type
    const char* scalar_name;
    ggml_vec_dot_t scalar;
    ggml_vec_dot_t avx2; // NULL in a scalar-only build
};

inline constexpr ggml_vec_dot_variant ggml_vec_dot_variants[] = {
#define VEC_DOT_VARIANT(type, dot_type, scalar, avx2) \
    {type, dot_type, #scalar, scalar, GGML_VEC_DOT_AVX2_OR_NULL(avx2)},
#include "quant/vec-dot-variants.inc"
#include "quant/k-vec-dot-variants.inc"
#undef VEC_DOT_VARIANT
};

// The variant this build's type-traits table holds.
inline ggml_vec_dot_t ggml_vec_dot_picked(const ggml_vec_dot_variant& v) {
    return v.avx2 != nullptr ? v.avx2 : v.scalar;
}
