// The several-row dot products that the matrix-vector path of MUL_MAT takes
// in place of one vec_dot call per weight row.
#include "cpu/cpu-impl.h"
#include "cpu/vec.h"
#include "quant/k-quants.h"
#include "quant/quants.h"

#if defined(HOSTLM_AVX2)
#define GGML_ROWS_AVX2_OR_NULL(fn) fn
#else
#define GGML_ROWS_AVX2_OR_NULL(fn) NULL
#endif

ggml_vec_dot_rows_t ggml_get_vec_dot_rows(enum ggml_type type) {
    switch (type) {
#define VEC_DOT_ROWS_VARIANT(t, one, rows) \
    case t:                                \
        return GGML_ROWS_AVX2_OR_NULL(rows);
#include "cpu/vec-dot-rows.inc"
#undef VEC_DOT_ROWS_VARIANT
        default:
            return NULL;
    }
}
