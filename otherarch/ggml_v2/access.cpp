// Element access of tensor library v2 for its plain types (I8, I16, I32,
// F16, F32), scalar tensors, names, sizes and the shape predicates.
#include "ggml_v2-impl.h"

namespace {

// The value converted once to the element type, then stored at every
// element, found through all four strides (a permuted view has gaps, and
// its rows are not nb[1] apart).
template <typename T>
void fill(struct ggml_v2_tensor* t, T value) {
    // Addresses are built from bytes because the strides are byte counts; the gaps a view leaves
    // between its elements are never written.
    char* const data = (char*)t->data;
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
                char* row = data + i3 * t->nb[3] + i2 * t->nb[2] + i1 * t->nb[1];
                for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
                    memcpy(row + i0 * t->nb[0], &value, sizeof(value));
                }
            }
        }
    }
}

// Truncation toward zero, then the low bits for the narrow integer types.
int8_t  to_i8(float f) { return (int8_t)(int32_t)f; }
// With 70000.9f the first cast gives 70000 and the second keeps the low 16 bits, 4464. Going
// through int32_t matters because a float outside the range of the narrow type has no defined
// direct conversion.
int16_t to_i16(float f) { return (int16_t)(int32_t)f; }

// Element i of the data as a flat array of the tensor's elements, after the
// check that its elements lie side by side.
void* element(const struct ggml_v2_tensor* tensor, int i) {
    // Only nb[0] is checked, so gaps between rows go unnoticed here, and block-quantized types
    // stop at the default case because one element has no address of its own.
    switch (tensor->type) {
        case GGML_V2_TYPE_I8:  GGML_V2_ASSERT(tensor->nb[0] == sizeof(int8_t)); break;
        case GGML_V2_TYPE_I16: GGML_V2_ASSERT(tensor->nb[0] == sizeof(int16_t)); break;
        case GGML_V2_TYPE_I32: GGML_V2_ASSERT(tensor->nb[0] == sizeof(int32_t)); break;
        case GGML_V2_TYPE_F16: GGML_V2_ASSERT(tensor->nb[0] == sizeof(ggml_v2_fp16_t)); break;
        case GGML_V2_TYPE_F32: GGML_V2_ASSERT(tensor->nb[0] == sizeof(float)); break;
        default: GGML_V2_ASSERT(false);
    }
    // The row strides play no part: in an F32 tensor with ne[0] = 4, index 5 is byte 20, which is
    // element 1 of row 1 only if nb[1] is 16.
    return (char*)tensor->data + (int64_t)i * tensor->nb[0];
}

} // namespace

struct ggml_v2_tensor* ggml_v2_set_zero(struct ggml_v2_tensor* tensor) {
    // Unlike fill, this clears one run of bytes starting at data, with a length taken from the
    // extents and not from the strides.
    memset(tensor->data, 0, ggml_v2_nbytes(tensor));
    return tensor;
}

// The value is narrowed before the fill, so 300 stored into I8 becomes 44, while the half type is
// reached through float. Types without single elements hit the assertion.
struct ggml_v2_tensor* ggml_v2_set_i32(struct ggml_v2_tensor* tensor, int32_t value) {
    switch (tensor->type) {
        case GGML_V2_TYPE_I8:  fill<int8_t>(tensor, (int8_t)value); break;
        case GGML_V2_TYPE_I16: fill<int16_t>(tensor, (int16_t)value); break;
        case GGML_V2_TYPE_I32: fill<int32_t>(tensor, value); break;
        case GGML_V2_TYPE_F16:
            fill<ggml_v2_fp16_t>(tensor, GGML_V2_FP32_TO_FP16((float)value));
            break;
        case GGML_V2_TYPE_F32: fill<float>(tensor, (float)value); break;
        default: GGML_V2_ASSERT(false);
    }
    return tensor;
}

struct ggml_v2_tensor* ggml_v2_set_f32(struct ggml_v2_tensor* tensor, float value) {
    switch (tensor->type) {
        case GGML_V2_TYPE_I8:  fill<int8_t>(tensor, to_i8(value)); break;
        case GGML_V2_TYPE_I16: fill<int16_t>(tensor, to_i16(value)); break;
        // Fractions are cut toward zero, so -2.7f is stored as -2.
        case GGML_V2_TYPE_I32: fill<int32_t>(tensor, (int32_t)value); break;
        case GGML_V2_TYPE_F16: fill<ggml_v2_fp16_t>(tensor, GGML_V2_FP32_TO_FP16(value)); break;
        case GGML_V2_TYPE_F32: fill<float>(tensor, value); break;
        default: GGML_V2_ASSERT(false);
    }
    return tensor;
}

// The null test has to come before the fill, which reads the tensor's type at once; a failed
// allocation is passed on to the caller as NULL.
struct ggml_v2_tensor* ggml_v2_new_i32(struct ggml_v2_context* ctx, int32_t value) {
    struct ggml_v2_tensor* result = ggml_v2_new_arena_tensor_1d(ctx, GGML_V2_TYPE_I32, 1);
    return result != NULL ? ggml_v2_set_i32(result, value) : NULL;
}

struct ggml_v2_tensor* ggml_v2_new_f32(struct ggml_v2_context* ctx, float value) {
    struct ggml_v2_tensor* result = ggml_v2_new_arena_tensor_1d(ctx, GGML_V2_TYPE_F32, 1);
    return result != NULL ? ggml_v2_set_f32(result, value) : NULL;
}

int32_t ggml_v2_get_i32_1d(const struct ggml_v2_tensor* tensor, int i) {
    const void* p = element(tensor, i);
    switch (tensor->type) {
        case GGML_V2_TYPE_I8:  return *(const int8_t*)p;
        case GGML_V2_TYPE_I16: return *(const int16_t*)p;
        case GGML_V2_TYPE_I32: return *(const int32_t*)p;
        case GGML_V2_TYPE_F16: return (int32_t)GGML_V2_FP16_TO_FP32(*(const ggml_v2_fp16_t*)p);
        // element() has already stopped at every type outside the five, so the default can only be
        // F32. The cast drops the fraction.
        default:               return (int32_t)*(const float*)p;
    }
}

// The const covers the tensor's header only; the data it points to is written.
void ggml_v2_set_i32_1d(const struct ggml_v2_tensor* tensor, int i, int32_t value) {
    void* p = element(tensor, i);
    switch (tensor->type) {
        case GGML_V2_TYPE_I8:  *(int8_t*)p = (int8_t)value; break;
        case GGML_V2_TYPE_I16: *(int16_t*)p = (int16_t)value; break;
        case GGML_V2_TYPE_I32: *(int32_t*)p = value; break;
        case GGML_V2_TYPE_F16: *(ggml_v2_fp16_t*)p = GGML_V2_FP32_TO_FP16((float)value); break;
        default:               *(float*)p = (float)value; break;
    }
}

float ggml_v2_get_f32_1d(const struct ggml_v2_tensor* tensor, int i) {
    const void* p = element(tensor, i);
    switch (tensor->type) {
        case GGML_V2_TYPE_I8:  return *(const int8_t*)p;
        case GGML_V2_TYPE_I16: return *(const int16_t*)p;
        // A float holds integers exactly only up to 2^24, so 16777217 reads back as 16777216.
        case GGML_V2_TYPE_I32: return (float)*(const int32_t*)p;
        case GGML_V2_TYPE_F16: return GGML_V2_FP16_TO_FP32(*(const ggml_v2_fp16_t*)p);
        default:               return *(const float*)p;
    }
}

// Integer elements lose the fraction here, so a value written to one and read back with
// ggml_v2_get_f32_1d can differ from what was passed.
void ggml_v2_set_f32_1d(const struct ggml_v2_tensor* tensor, int i, float value) {
    void* p = element(tensor, i);
    switch (tensor->type) {
        case GGML_V2_TYPE_I8:  *(int8_t*)p = to_i8(value); break;
        case GGML_V2_TYPE_I16: *(int16_t*)p = to_i16(value); break;
        case GGML_V2_TYPE_I32: *(int32_t*)p = (int32_t)value; break;
        case GGML_V2_TYPE_F16: *(ggml_v2_fp16_t*)p = GGML_V2_FP32_TO_FP16(value); break;
        default:               *(float*)p = value; break;
    }
}

void* ggml_v2_get_data(const struct ggml_v2_tensor* tensor) { return tensor->data; }

float* ggml_v2_get_data_f32(const struct ggml_v2_tensor* tensor) { return (float*)tensor->data; }

// ---------------------------------------------------------------------------
// Names

const char* ggml_v2_get_name(const struct ggml_v2_tensor* tensor) { return tensor->name; }

void ggml_v2_set_name(struct ggml_v2_tensor* tensor, const char* name) {
    strncpy(tensor->name, name, sizeof(tensor->name) - 1);
    // strncpy writes no terminator when the name fills the space it was given, so the last byte is
    // set by hand; longer names are cut.
    tensor->name[sizeof(tensor->name) - 1] = '\0';
}

// ---------------------------------------------------------------------------
// Sizes

int64_t ggml_v2_nelements(const struct ggml_v2_tensor* tensor) {
    // One empty extent makes the whole product 0, and unused dimensions must hold 1 to leave it
    // unchanged.
    return tensor->ne[0] * tensor->ne[1] * tensor->ne[2] * tensor->ne[3];
}

int ggml_v2_nrows(const struct ggml_v2_tensor* tensor) {
    return (int)(tensor->ne[1] * tensor->ne[2] * tensor->ne[3]);
}

size_t ggml_v2_nbytes(const struct ggml_v2_tensor* tensor) {
    // The type size is the size of a whole block, so the multiplication comes first: 64 elements
    // in blocks of 32 that take 20 bytes give 64 * 20 / 32 = 40, whereas 20 / 32 would already be
    // 0.
    return (size_t)ggml_v2_nelements(tensor) * ggml_v2_type_size(tensor->type) /
           ggml_v2_blck_size(tensor->type);
}

// For a block-quantized type this is the size of a block, not of one element.
size_t ggml_v2_element_size(const struct ggml_v2_tensor* tensor) {
    return ggml_v2_type_size(tensor->type);
}

// The distance from the first byte to just past the last one as the strides lay them out, which
// exceeds ggml_v2_nbytes when there are gaps.
size_t ggml_v2_span(enum ggml_v2_type type, const int64_t* ne, const size_t* nb) {
    for (int i = 0; i < GGML_V2_MAX_DIMS; ++i) {
        // Empty tensors leave early, since ne[i] - 1 would be -1 below and wrap to a huge size_t.
        if (ne[i] == 0) return 0;
    }
    const int blck = ggml_v2_blck_size(type);
    // Plain types start from one element and add the steps to the last one in all four dimensions.
    // An F32 view with ne = 3, 2 and nb = 16, 4 gives 4 + 2 * 16 + 1 * 4 = 40 bytes for 24 bytes
    // of elements. Block types start from a full row instead, so their loop begins at dimension 1.
    size_t bytes = blck == 1 ? ggml_v2_type_size(type) : (size_t)ne[0] * nb[0] / blck;
    for (int i = blck == 1 ? 0 : 1; i < GGML_V2_MAX_DIMS; ++i) {
        bytes += (size_t)(ne[i] - 1) * nb[i];
    }
    return bytes;
}

// ---------------------------------------------------------------------------
// Shape predicates

bool ggml_v2_is_contiguous(const struct ggml_v2_tensor* t) {
    // Each stride must follow exactly from the one before it, even where an extent is 1 and the
    // stride would never be stepped.
    return t->nb[0] == ggml_v2_type_size(t->type) &&
           t->nb[1] == (t->nb[0] * t->ne[0]) / ggml_v2_blck_size(t->type) &&
           t->nb[2] == t->nb[1] * t->ne[1] && t->nb[3] == t->nb[2] * t->ne[2];
}

bool ggml_v2_is_padded_1d(const struct ggml_v2_tensor* t) {
    // nb[1] is left unchecked, so rows may have padding after them, but the higher strides must
    // still be built on that padded row.
    return t->nb[0] == ggml_v2_type_size(t->type) && t->nb[2] == t->nb[1] * t->ne[1] &&
           t->nb[3] == t->nb[2] * t->ne[2];
}

// Judged by strides alone: transposing a packed F32 tensor with rows of 4 gives nb[0] = 16 and
// nb[1] = 4.
bool ggml_v2_is_transposed(const struct ggml_v2_tensor* t) { return t->nb[0] > t->nb[1]; }

bool ggml_v2_are_same_shape(const struct ggml_v2_tensor* t0, const struct ggml_v2_tensor* t1) {
    // Types and strides are not compared, so an F16 view can match a packed F32 tensor.
    return t0->ne[0] == t1->ne[0] && t0->ne[1] == t1->ne[1] && t0->ne[2] == t1->ne[2] &&
           t0->ne[3] == t1->ne[3];
}

bool ggml_v2_is_scalar(const struct ggml_v2_tensor* t) {
    return t->ne[0] == 1 && t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1;
}

bool ggml_v2_is_vector(const struct ggml_v2_tensor* t) {
    // A scalar passes this test too, as it does the matrix test below.
    return t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1;
}

bool ggml_v2_is_matrix(const struct ggml_v2_tensor* t) { return t->ne[2] == 1 && t->ne[3] == 1; }

// An empty extent of t0 tiles nothing (and is never divided by).
bool ggml_v2_can_repeat(const struct ggml_v2_tensor* t0, const struct ggml_v2_tensor* t1) {
    for (int i = 0; i < GGML_V2_MAX_DIMS; ++i) {
        // Each extent of t1 must be a whole multiple: 3 fits into 6 but not into 7. The test for
        // zero stands first so that the remainder is not evaluated with it.
        if (t0->ne[i] <= 0 || t1->ne[i] % t0->ne[i] != 0) return false;
    }
    return true;
}

bool ggml_v2_can_mul_mat(const struct ggml_v2_tensor* t0, const struct ggml_v2_tensor* t1) {
    // ne[0] is the dimension summed over, so it must agree, while ne[1] of each operand is free
    // and becomes an extent of the product.
    return t0->ne[0] == t1->ne[0] && t0->ne[2] == t1->ne[2] && t0->ne[3] == t1->ne[3];
}
