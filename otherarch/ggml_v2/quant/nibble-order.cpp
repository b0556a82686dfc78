// The process-wide nibble order of tensor library v2's quantized blocks and
// the two quantize-function tables it chooses between. The host sets the
// flag before every model load; every routine that touches quantized data
// reads it when it runs.
#include "quant/ggml_v2-quants.h"

#include <stdio.h>

uint8_t quants_unshuffled = 0;

void SetQuantsUnshuffled(int unshuffled) { quants_unshuffled = (uint8_t)unshuffled; }

int GetQuantsUnshuffled(void) { return quants_unshuffled; }

// ---------------------------------------------------------------------------
// The tables

namespace {

// The rows of one order by type, each entry the form this build picks.
constexpr ggml_v2_quantize_fns_table make_table(ggml_v2_order order) {
    ggml_v2_quantize_fns_table t{};
    for (const ggml_v2_quantize_variant& v : ggml_v2_quantize_variants) {
        if (v.order != order) continue;
        t[v.type] = {v.dequantize_row,
                     ggml_v2_picked(v.quantize_row_scalar, v.quantize_row_avx2),
                     v.quantize_row_reference,
                     NULL,
                     ggml_v2_picked(v.vec_dot_scalar, v.vec_dot_avx2),
                     v.vec_dot_type};
    }
    for (ggml_v2_quantize_fns& f : t) {
        if (f.quantize_row != NULL) f.quantize_row_dot = t[f.vec_dot_type].quantize_row;
    }
    return t;
}

} // namespace

const ggml_v2_quantize_fns_table quantize_fns_unshuffled = make_table(ggml_v2_order::unshuffled);
const ggml_v2_quantize_fns_table quantize_fns_shuffled = make_table(ggml_v2_order::shuffled);

ggml_v2_quantize_fns ggml_v2_active_quantize_fns(enum ggml_v2_type type) {
    return quants_unshuffled ? quantize_fns_unshuffled[type] : quantize_fns_shuffled[type];
}

ggml_v2_quantize_fns ggml_v2_internal_get_quantize_fn(size_t i) {
    GGML_V2_ASSERT(i < GGML_V2_TYPE_COUNT);
    return quantize_fns_unshuffled[i];
}

void ggml_v2_quantize_fn_missing(enum ggml_v2_type type, const char* entry, const char* file,
                                 int line) {
    char condition[128];
    snprintf(condition, sizeof(condition), "ggml_v2_active_quantize_fns(%s).%s != NULL (%s order)",
             ggml_v2_type_name(type), entry, quants_unshuffled ? "unshuffled" : "shuffled");
    ggml_v2_abort_assert(file, line, condition);
}
