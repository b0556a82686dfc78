// The element types of tensor library v2: block sizes in elements and
// bytes, the quantized flag and the printable names, and the weight type
// codes of model files.
#include "ggml_v2-impl.h"

namespace {

struct type_row {
    const char* name;
    int         blck_size;
    size_t      type_size;
    bool        is_quantized;
};

// The byte sizes are those of the block records stored in model files.
const type_row k_types[GGML_V2_TYPE_COUNT] = {
    /* F32   */ {"f32", 1, 4, false},
    /* F16   */ {"f16", 1, 2, false},
    /* Q4_0  */ {"q4_0", 32, 20, true},
    /* Q4_1  */ {"q4_1", 32, 24, true},
    /* Q4_2  */ {"q4_2", 16, 10, true},
    /* Q4_3  */ {"q4_3", 16, 12, true},
    /* Q5_0  */ {"q5_0", 32, 22, true},
    /* Q5_1  */ {"q5_1", 32, 24, true},
    /* Q8_0  */ {"q8_0", 32, 36, true},
    /* Q8_1  */ {"q8_1", 32, 40, true},
    /* I8    */ {"i8", 1, 1, false},
    /* I16   */ {"i16", 1, 2, false},
    /* I32   */ {"i32", 1, 4, false},
    /* Q8_1B */ {"q8_1b", 32, 44, true},
};

} // namespace

int ggml_v2_blck_size(enum ggml_v2_type type) { return k_types[type].blck_size; }

size_t ggml_v2_type_size(enum ggml_v2_type type) { return k_types[type].type_size; }

float ggml_v2_type_sizef(enum ggml_v2_type type) {
    return (float)k_types[type].type_size / (float)k_types[type].blck_size;
}

const char* ggml_v2_type_name(enum ggml_v2_type type) { return k_types[type].name; }

bool ggml_v2_is_quantized(enum ggml_v2_type type) { return k_types[type].is_quantized; }

enum ggml_v2_type ggml_v2_ftype_to_ggml_v2_type(int ftype) {
    enum ggml_v2_type wtype = GGML_V2_TYPE_COUNT;
    switch (ftype) {
        case 0: wtype = GGML_V2_TYPE_F32; break;
        case 1: wtype = GGML_V2_TYPE_F16; break;
        case 2: wtype = GGML_V2_TYPE_Q4_0; break;
        case 3: wtype = GGML_V2_TYPE_Q4_1; break;
        case 5: wtype = GGML_V2_TYPE_Q4_2; break;
        case 6: wtype = GGML_V2_TYPE_Q4_3; break;
        case 7: wtype = GGML_V2_TYPE_Q8_0; break;
        case 8: wtype = GGML_V2_TYPE_Q5_0; break;
        case 9: wtype = GGML_V2_TYPE_Q5_1; break;
        default: break; // 4 (some F16 beside Q4_1) has no single type
    }
    GGML_V2_ASSERT(wtype != GGML_V2_TYPE_COUNT);
    return wtype;
}
