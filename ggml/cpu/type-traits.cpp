// The one table of element types: names, block geometry and the row functions
// that convert a type to and from floats and take dot products with it.
#include "cpu/cpu-impl.h"
#include "cpu/vec.h"
#include "quant/k-quants.h"
#include "quant/quants.h"

namespace {

// The slots take untyped rows; these call a row function with the pointer
// type it was written for (a call through a pointer cast to another function
// type is undefined).
template <typename X, void (*F)(const X*, float*, int)>
void to_float_slot(const void* x, float* y, int k) {
    F(static_cast<const X*>(x), y, k);
}
template <typename Y, void (*F)(const float*, Y*, int)>
void from_float_slot(const float* x, void* y, int k) {
    F(x, static_cast<Y*>(y), k);
}

const ggml_type_traits_t type_traits[GGML_TYPE_COUNT] = {
#define ROW(type, name, blck, size, quantized, to_f, from_f, from_f_ref, dot, dot_type) \
    {name, blck, size, quantized, to_f, from_f, from_f_ref, dot, dot_type},
#include "cpu/types.inc"
#undef ROW
};

// The rows must stand in ggml_type order.
constexpr bool rows_in_order() {
    int i = 0;
#define ROW(type, ...) \
    if ((int)(type) != i++) return false;
#include "cpu/types.inc"
#undef ROW
    return i == GGML_TYPE_COUNT;
}
static_assert(rows_in_order(), "types.inc rows out of ggml_type order");

} // namespace

ggml_type_traits_t ggml_internal_get_type_traits(enum ggml_type type) {
    GGML_ASSERT(type < GGML_TYPE_COUNT);
    return type_traits[type];
}

int ggml_blck_size(enum ggml_type type) { return type_traits[type].blck_size; }

size_t ggml_type_size(enum ggml_type type) { return type_traits[type].type_size; }

float ggml_type_sizef(enum ggml_type type) {
    return (float)type_traits[type].type_size / type_traits[type].blck_size;
}

const char* ggml_type_name(enum ggml_type type) { return type_traits[type].type_name; }

bool ggml_is_quantized(enum ggml_type type) { return type_traits[type].is_quantized; }

enum ggml_type ggml_ftype_to_ggml_type(enum ggml_ftype ftype) {
    enum ggml_type wtype = GGML_TYPE_COUNT;
    switch (ftype) {
        case GGML_FTYPE_ALL_F32:     wtype = GGML_TYPE_F32;  break;
        case GGML_FTYPE_MOSTLY_F16:  wtype = GGML_TYPE_F16;  break;
        case GGML_FTYPE_MOSTLY_Q4_0: wtype = GGML_TYPE_Q4_0; break;
        case GGML_FTYPE_MOSTLY_Q4_1: wtype = GGML_TYPE_Q4_1; break;
        case GGML_FTYPE_MOSTLY_Q5_0: wtype = GGML_TYPE_Q5_0; break;
        case GGML_FTYPE_MOSTLY_Q5_1: wtype = GGML_TYPE_Q5_1; break;
        case GGML_FTYPE_MOSTLY_Q8_0: wtype = GGML_TYPE_Q8_0; break;
        case GGML_FTYPE_MOSTLY_Q2_K: wtype = GGML_TYPE_Q2_K; break;
        case GGML_FTYPE_MOSTLY_Q3_K: wtype = GGML_TYPE_Q3_K; break;
        case GGML_FTYPE_MOSTLY_Q4_K: wtype = GGML_TYPE_Q4_K; break;
        case GGML_FTYPE_MOSTLY_Q5_K: wtype = GGML_TYPE_Q5_K; break;
        case GGML_FTYPE_MOSTLY_Q6_K: wtype = GGML_TYPE_Q6_K; break;
        default: break;
    }
    GGML_ASSERT(wtype != GGML_TYPE_COUNT);
    return wtype;
}

size_t ggml_element_size(const struct ggml_tensor* tensor) { return ggml_type_size(tensor->type); }
