// Element access for the plain types (I8, I16, I32, F16, F32): filling whole
// tensors, reading and writing single elements, and scalar tensors.
#include "ggml-impl.h"
#include "cpu/cpu-impl.h"

namespace {

// Converts a value once to the element type, then copies it to every
// element, found through all four strides: a permuted or transposed view
// is filled where its elements are, not past its source.
template <typename T>
void fill_rows(struct ggml_tensor* t, T value) {
    // `n` and the three loops run over the tensor's own extents, so an extent of 0 writes nothing.
    const int64_t n      = t->ne[0];
    // The innermost stride decides the path. A transposed F32 view with ne {2, 3} and nb {12, 4}
    // is not packed: its row 1 starts at byte 4 and its elements lie at bytes 4 and 16, which
    // plain array indexing would miss.
    const bool    packed = t->nb[0] == sizeof(T);
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3)
    for (int64_t i2 = 0; i2 < t->ne[2]; ++i2)
    for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
        char* row = (char*)t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
        if (packed) {
            for (int64_t i = 0; i < n; ++i) ((T*)row)[i] = value;
        } else {
            for (int64_t i = 0; i < n; ++i) *(T*)(row + i * t->nb[0]) = value;
        }
    }
}

// Works from the strides alone, so it serves views as well as packed tensors: with nb {4, 12},
// element (2, 1, 0, 0) is at byte 2*4 + 1*12 = 20. The indexes are not checked against the
// extents; the caller must keep them in range. They are widened first, so large offsets do not
// wrap in 32 bits.
void* element_ptr(const struct ggml_tensor* t, int i0, int i1, int i2, int i3) {
    return (char*)t->data + (int64_t)i0 * t->nb[0] + (int64_t)i1 * t->nb[1] +
           (int64_t)i2 * t->nb[2] + (int64_t)i3 * t->nb[3];
}

// `type` must be the type the bytes at `p` were written in. Floating-point elements are cut toward
// zero, so -2.7 reads as -2, and a value outside the int32_t range has no defined result.
// Block-quantized types have no single element to point at and end in the assertion.
int32_t read_i32(enum ggml_type type, const void* p) {
    switch (type) {
        case GGML_TYPE_I8:  return *(const int8_t*)p;
        case GGML_TYPE_I16: return *(const int16_t*)p;
        case GGML_TYPE_I32: return *(const int32_t*)p;
        case GGML_TYPE_F16: return (int32_t)GGML_FP16_TO_FP32(*(const ggml_fp16_t*)p);
        case GGML_TYPE_F32: return (int32_t)*(const float*)p;
        default: GGML_ASSERT(false);
    }
    return 0;
}

float read_f32(enum ggml_type type, const void* p) {
    switch (type) {
        case GGML_TYPE_I8:  return *(const int8_t*)p;
        case GGML_TYPE_I16: return *(const int16_t*)p;
        // A float holds integers exactly only up to 2^24, so 16777217 reads back as 16777216.
        case GGML_TYPE_I32: return (float)*(const int32_t*)p;
        case GGML_TYPE_F16: return GGML_FP16_TO_FP32(*(const ggml_fp16_t*)p);
        case GGML_TYPE_F32: return *(const float*)p;
        default: GGML_ASSERT(false);
    }
    return 0.0f;
}

// The narrow integer types keep the low bits instead of saturating: 300 stored as I8 becomes 300 -
// 256 = 44.
void write_i32(enum ggml_type type, void* p, int32_t v) {
    switch (type) {
        case GGML_TYPE_I8:  *(int8_t*)p = (int8_t)v; break;
        case GGML_TYPE_I16: *(int16_t*)p = (int16_t)v; break;
        case GGML_TYPE_I32: *(int32_t*)p = v; break;
        case GGML_TYPE_F16: *(ggml_fp16_t*)p = GGML_FP32_TO_FP16((float)v); break;
        case GGML_TYPE_F32: *(float*)p = (float)v; break;
        default: GGML_ASSERT(false);
    }
}

// Truncation toward zero, then the low bits for the narrow integer types.
void write_f32(enum ggml_type type, void* p, float f) {
    switch (type) {
        // The step through int32_t matters: converting 300.7f straight to int8_t is undefined,
        // while 300.7 -> 300 -> 44 is not. The truncated value must still fit an int32_t.
        case GGML_TYPE_I8:  *(int8_t*)p = (int8_t)(int32_t)f; break;
        case GGML_TYPE_I16: *(int16_t*)p = (int16_t)(int32_t)f; break;
        case GGML_TYPE_I32: *(int32_t*)p = (int32_t)f; break;
        case GGML_TYPE_F16: *(ggml_fp16_t*)p = GGML_FP32_TO_FP16(f); break;
        case GGML_TYPE_F32: *(float*)p = f; break;
        default: GGML_ASSERT(false);
    }
}

// Contiguous tensors are indexed as flat arrays of their element type.
void* flat_ptr(const struct ggml_tensor* t, int i) {
    // The index is scaled by nb[0], so each case first asserts that nb[0] is exactly one element
    // of the type.
    switch (t->type) {
        case GGML_TYPE_I8:  GGML_ASSERT(t->nb[0] == sizeof(int8_t)); break;
        case GGML_TYPE_I16: GGML_ASSERT(t->nb[0] == sizeof(int16_t)); break;
        case GGML_TYPE_I32: GGML_ASSERT(t->nb[0] == sizeof(int32_t)); break;
        case GGML_TYPE_F16: GGML_ASSERT(t->nb[0] == sizeof(ggml_fp16_t)); break;
        case GGML_TYPE_F32: GGML_ASSERT(t->nb[0] == sizeof(float)); break;
        default: GGML_ASSERT(false);
    }
    return (char*)t->data + (int64_t)i * t->nb[0];
}

// Maps a logical index, counted with dimension 0 fastest, to an address. For ne {2, 3} and nb {12,
// 4}, index 3 unravels to (1, 1) and byte 12 + 4 = 16; the flat formula would give 3*12 = 36,
// beyond the 24 bytes of data. The index itself is not range-checked.
void* any_ptr(const struct ggml_tensor* t, int i) {
    if (ggml_is_contiguous(t)) {
        return flat_ptr(t, i);
    }
    int64_t id[4];
    ggml_unravel_index(t, i, &id[0], &id[1], &id[2], &id[3]);
    return element_ptr(t, (int)id[0], (int)id[1], (int)id[2], (int)id[3]);
}

} // namespace

struct ggml_tensor* ggml_set_zero(struct ggml_tensor* tensor) {
    // Zero bytes mean 0 in each of the plain types, so no switch over the type is needed.
    memset(tensor->data, 0, ggml_nbytes(tensor));
    return tensor;
}

// Narrows the value as write_i32 does, but once for the whole tensor. Returning the tensor lets
// ggml_new_i32 create and fill in one expression.
struct ggml_tensor* ggml_set_i32(struct ggml_tensor* tensor, int32_t value) {
    switch (tensor->type) {
        case GGML_TYPE_I8:  fill_rows<int8_t>(tensor, (int8_t)value); break;
        case GGML_TYPE_I16: fill_rows<int16_t>(tensor, (int16_t)value); break;
        case GGML_TYPE_I32: fill_rows<int32_t>(tensor, value); break;
        case GGML_TYPE_F16: fill_rows<ggml_fp16_t>(tensor, GGML_FP32_TO_FP16((float)value)); break;
        case GGML_TYPE_F32: fill_rows<float>(tensor, (float)value); break;
        default: GGML_ASSERT(false);
    }
    return tensor;
}

// The integer cases must convert as write_f32 does, by way of int32_t, so that filling a tensor
// and setting its elements one by one store the same values.
struct ggml_tensor* ggml_set_f32(struct ggml_tensor* tensor, float value) {
    switch (tensor->type) {
        case GGML_TYPE_I8:  fill_rows<int8_t>(tensor, (int8_t)(int32_t)value); break;
        case GGML_TYPE_I16: fill_rows<int16_t>(tensor, (int16_t)(int32_t)value); break;
        case GGML_TYPE_I32: fill_rows<int32_t>(tensor, (int32_t)value); break;
        case GGML_TYPE_F16: fill_rows<ggml_fp16_t>(tensor, GGML_FP32_TO_FP16(value)); break;
        case GGML_TYPE_F32: fill_rows<float>(tensor, value); break;
        default: GGML_ASSERT(false);
    }
    return tensor;
}

// A scalar's data always goes into the pool, whatever no_alloc and the
// scratch say.
static struct ggml_tensor* new_scalar(struct ggml_context* ctx, enum ggml_type type) {
    // The callers write the value at once, so the data has to exist even in a no_alloc context.
    // The context has one save slot for each setting, so this sequence must not be nested.
    ctx->no_alloc_save = ctx->no_alloc;
    ctx->no_alloc      = false;
    ctx->scratch_save  = ctx->scratch;
    ctx->scratch.data  = NULL;

    struct ggml_tensor* result = ggml_new_tensor_1d(ctx, type, 1);

    // Restored before the result is looked at, so a failed creation also leaves the context as it
    // was.
    ctx->no_alloc = ctx->no_alloc_save;
    ctx->scratch  = ctx->scratch_save;
    return result;
}

struct ggml_tensor* ggml_new_i32(struct ggml_context* ctx, int32_t value) {
    struct ggml_tensor* result = new_scalar(ctx, GGML_TYPE_I32);
    // A failed creation is passed on as NULL, without touching any data.
    return result ? ggml_set_i32(result, value) : NULL;
}

struct ggml_tensor* ggml_new_f32(struct ggml_context* ctx, float value) {
    struct ggml_tensor* result = new_scalar(ctx, GGML_TYPE_F32);
    return result ? ggml_set_f32(result, value) : NULL;
}

// Peels off the slowest dimension first. With ne {4, 3, 2, 1}, index 17 gives i3 = 17/24 = 0, i2 =
// 17/12 = 1, i1 = (17 - 12)/4 = 1 and i0 = 1. The strides play no part, and ne[0] to ne[2] are
// divisors, so none may be 0.
void ggml_unravel_index(const struct ggml_tensor* tensor, int64_t i, int64_t* i0, int64_t* i1,
                        int64_t* i2, int64_t* i3) {
    const int64_t ne2 = tensor->ne[2];
    const int64_t ne1 = tensor->ne[1];
    const int64_t ne0 = tensor->ne[0];

    const int64_t i3_ = i / (ne2 * ne1 * ne0);
    const int64_t i2_ = (i - i3_ * ne2 * ne1 * ne0) / (ne1 * ne0);
    const int64_t i1_ = (i - i3_ * ne2 * ne1 * ne0 - i2_ * ne1 * ne0) / ne0;
    const int64_t i0_ = i - i3_ * ne2 * ne1 * ne0 - i2_ * ne1 * ne0 - i1_ * ne0;

    // A caller may pass NULL for a coordinate it does not want.
    if (i0) *i0 = i0_;
    if (i1) *i1 = i1_;
    if (i2) *i2 = i2_;
    if (i3) *i3 = i3_;
}

// The `_1d` accessors take a logical index, so a view and a contiguous copy of it give the same
// element for the same `i`.
int32_t ggml_get_i32_1d(const struct ggml_tensor* tensor, int i) {
    return read_i32(tensor->type, any_ptr(tensor, i));
}

// `const` covers the tensor's header only; the element it points to is written.
void ggml_set_i32_1d(const struct ggml_tensor* tensor, int i, int32_t value) {
    write_i32(tensor->type, any_ptr(tensor, i), value);
}

float ggml_get_f32_1d(const struct ggml_tensor* tensor, int i) {
    return read_f32(tensor->type, any_ptr(tensor, i));
}

void ggml_set_f32_1d(const struct ggml_tensor* tensor, int i, float value) {
    write_f32(tensor->type, any_ptr(tensor, i), value);
}

// The `_nd` accessors go straight through the strides, with neither a contiguity test nor an
// unravel step.
int32_t ggml_get_i32_nd(const struct ggml_tensor* tensor, int i0, int i1, int i2, int i3) {
    return read_i32(tensor->type, element_ptr(tensor, i0, i1, i2, i3));
}

void ggml_set_i32_nd(const struct ggml_tensor* tensor, int i0, int i1, int i2, int i3,
                     int32_t value) {
    write_i32(tensor->type, element_ptr(tensor, i0, i1, i2, i3), value);
}

float ggml_get_f32_nd(const struct ggml_tensor* tensor, int i0, int i1, int i2, int i3) {
    return read_f32(tensor->type, element_ptr(tensor, i0, i1, i2, i3));
}

void ggml_set_f32_nd(const struct ggml_tensor* tensor, int i0, int i1, int i2, int i3,
                     float value) {
    write_f32(tensor->type, element_ptr(tensor, i0, i1, i2, i3), value);
}
