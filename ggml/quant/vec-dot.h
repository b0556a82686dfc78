// What the type-traits table and the matrix kernels take from the quantized
// formats: every family's row functions, and the dot product of each weight
// type in the form this build picks, expanded from vec-dot-variants.inc.
#pragma once

#include "quant/quants.h"
// The k-quant family's header joins here, ahead of the list that names its
// dot products.

// ggml_vec_dot_q4_0_q8_0 and its siblings: the AVX2 form in an AVX2 build,
// the scalar form otherwise.
#define GGML_VEC_DOT_VARIANT(type, dot_type, name, scalar, avx2) \
    inline constexpr ggml_vec_dot_t name = GGML_QUANT_PICK(scalar, avx2);
#include "quant/vec-dot-variants.inc"
#undef GGML_VEC_DOT_VARIANT

// The list as a table, for the tests and the benchmarks.
struct ggml_vec_dot_variant {
    enum ggml_type type;         // weight type
    enum ggml_type vec_dot_type; // activation type
    const char* name;
    ggml_vec_dot_t picked; // what the traits table holds
    ggml_vec_dot_t scalar;
    ggml_vec_dot_t avx2; // NULL in a scalar-only build
};

inline constexpr ggml_vec_dot_variant ggml_vec_dot_variants[] = {
#define GGML_VEC_DOT_VARIANT(type, dot_type, name, scalar, avx2) \
    {type, dot_type, #name, name, scalar, GGML_QUANT_AVX2_OR_NULL(avx2)},
#include "quant/vec-dot-variants.inc"
#undef GGML_VEC_DOT_VARIANT
};
