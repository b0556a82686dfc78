// Element access of tensor library v1 for the plain types (I8, I16, I32,
// F16, F32): filling whole tensors and reading or writing one element.
#include "ggml_v1-impl.h"

namespace {

// Every element through all four strides, so that a permuted or transposed
// view is filled where its elements are and nowhere else.
template <typename T>
void fill(struct ggml_v1_tensor* t, T value) {
    // The strides in nb count bytes, so offsets are added to a char pointer and the sum is cast to
    // T only at the store. Take F32 with ne {3,2}, nb {4,12}: element (2,1) lies at 12 + 8 = 20.
    // Its transposed view has ne {2,3}, nb {12,4}, and element (1,2) lies at 2*4 + 12 = 20, the
    // same place. A zero extent leaves its loop without a pass, so nothing is written.
    char* const data = (char*)t->data;
    for (int i3 = 0; i3 < t->ne[3]; ++i3) {
        for (int i2 = 0; i2 < t->ne[2]; ++i2) {
            for (int i1 = 0; i1 < t->ne[1]; ++i1) {
                char* row = data + i3 * t->nb[3] + i2 * t->nb[2] + i1 * t->nb[1];
                for (int i0 = 0; i0 < t->ne[0]; ++i0) {
                    *(T*)(row + i0 * t->nb[0]) = value;
                }
            }
        }
    }
}

// Element i counted from data in steps of the element size; only nb[0] is
// checked, against the type's element size.
void* element(const struct ggml_v1_tensor* tensor, int i) {
    // A transposed view, whose nb[0] is a row stride, stops here unless that stride happens to
    // equal the element size. Block types stop in the default branch, which lets the callers below
    // treat their own default as F32.
    switch (tensor->type) {
        case GGML_V1_TYPE_I8:  GGML_V1_ASSERT(tensor->nb[0] == sizeof(int8_t)); break;
        case GGML_V1_TYPE_I16: GGML_V1_ASSERT(tensor->nb[0] == sizeof(int16_t)); break;
        case GGML_V1_TYPE_I32: GGML_V1_ASSERT(tensor->nb[0] == sizeof(int32_t)); break;
        case GGML_V1_TYPE_F16: GGML_V1_ASSERT(tensor->nb[0] == sizeof(ggml_v1_fp16_t)); break;
        case GGML_V1_TYPE_F32: GGML_V1_ASSERT(tensor->nb[0] == sizeof(float)); break;
        default: GGML_V1_ASSERT(false);
    }
    // Both factors are widened first: element 600000000 of an F32 tensor lies 2400000000 bytes in,
    // past the range of int32. The index is not compared with the extents, so the caller must keep
    // it in range.
    return (char*)tensor->data + (int64_t)i * (int64_t)tensor->nb[0];
}

} // namespace

struct ggml_v1_tensor* ggml_v1_set_zero(struct ggml_v1_tensor* tensor) {
    // Clears one contiguous run from data without consulting the strides, unlike fill, and takes
    // block types too because no element is interpreted.
    memset(tensor->data, 0, ggml_v1_nbytes(tensor));
    return tensor;
}

struct ggml_v1_tensor* ggml_v1_set_i32(struct ggml_v1_tensor* tensor, int32_t value) {
    switch (tensor->type) {
        // Narrowing keeps the low 8 bits, so 300 is stored as 44.
        case GGML_V1_TYPE_I8:  fill<int8_t>(tensor, (int8_t)value); break;
        case GGML_V1_TYPE_I16: fill<int16_t>(tensor, (int16_t)value); break;
        case GGML_V1_TYPE_I32: fill<int32_t>(tensor, value); break;
        // The value passes through float and then half precision, which holds 11 significant bits:
        // 2049 has no exact half.
        case GGML_V1_TYPE_F16: fill<ggml_v1_fp16_t>(tensor, ggml_v1_fp32_to_fp16((float)value)); break;
        case GGML_V1_TYPE_F32: fill<float>(tensor, (float)value); break;
        default: GGML_V1_ASSERT(false);
    }
    return tensor;
}

// A float stored into an integer type is truncated toward zero to int32
// first, then narrowed.
struct ggml_v1_tensor* ggml_v1_set_f32(struct ggml_v1_tensor* tensor, float value) {
    switch (tensor->type) {
        // The step through int32 keeps the narrowing an integer one: 300.7 becomes 300, then 44.
        // Converting 300.7 straight to int8_t would be undefined in C++.
        case GGML_V1_TYPE_I8:  fill<int8_t>(tensor, (int8_t)(int32_t)value); break;
        case GGML_V1_TYPE_I16: fill<int16_t>(tensor, (int16_t)(int32_t)value); break;
        case GGML_V1_TYPE_I32: fill<int32_t>(tensor, (int32_t)value); break;
        case GGML_V1_TYPE_F16: fill<ggml_v1_fp16_t>(tensor, ggml_v1_fp32_to_fp16(value)); break;
        case GGML_V1_TYPE_F32: fill<float>(tensor, value); break;
        default: GGML_V1_ASSERT(false);
    }
    return tensor;
}

// Integers are sign-extended; floats are truncated toward zero.
int32_t ggml_v1_get_i32_1d(const struct ggml_v1_tensor* tensor, int i) {
    const void* p = element(tensor, i);
    switch (tensor->type) {
        case GGML_V1_TYPE_I8:  return *(const int8_t*)p;
        case GGML_V1_TYPE_I16: return *(const int16_t*)p;
        case GGML_V1_TYPE_I32: return *(const int32_t*)p;
        // Drops the fraction, so -2.7 reads as -2.
        case GGML_V1_TYPE_F16: return (int32_t)ggml_v1_lookup_fp16_to_fp32(*(const ggml_v1_fp16_t*)p);
        default:               return (int32_t)*(const float*)p;
    }
}

void ggml_v1_set_i32_1d(struct ggml_v1_tensor* tensor, int i, int32_t value) {
    void* p = element(tensor, i);
    switch (tensor->type) {
        case GGML_V1_TYPE_I8:  *(int8_t*)p = (int8_t)value; break;
        case GGML_V1_TYPE_I16: *(int16_t*)p = (int16_t)value; break;
        case GGML_V1_TYPE_I32: *(int32_t*)p = value; break;
        case GGML_V1_TYPE_F16: *(ggml_v1_fp16_t*)p = ggml_v1_fp32_to_fp16((float)value); break;
        // Floats hold integers exactly only up to 2^24: 16777217 is stored as 16777216.
        default:               *(float*)p = (float)value; break;
    }
}

float ggml_v1_get_f32_1d(const struct ggml_v1_tensor* tensor, int i) {
    // Shares the stride and type checks of the integer accessors, so reads and writes of index i
    // reach the same element.
    const void* p = element(tensor, i);
    switch (tensor->type) {
        case GGML_V1_TYPE_I8:  return *(const int8_t*)p;
        case GGML_V1_TYPE_I16: return *(const int16_t*)p;
        case GGML_V1_TYPE_I32: return (float)*(const int32_t*)p;
        case GGML_V1_TYPE_F16: return ggml_v1_lookup_fp16_to_fp32(*(const ggml_v1_fp16_t*)p);
        default:               return *(const float*)p;
    }
}

void ggml_v1_set_f32_1d(struct ggml_v1_tensor* tensor, int i, float value) {
    void* p = element(tensor, i);
    switch (tensor->type) {
        case GGML_V1_TYPE_I8:  *(int8_t*)p = (int8_t)(int32_t)value; break;
        case GGML_V1_TYPE_I16: *(int16_t*)p = (int16_t)(int32_t)value; break;
        case GGML_V1_TYPE_I32: *(int32_t*)p = (int32_t)value; break;
        case GGML_V1_TYPE_F16: *(ggml_v1_fp16_t*)p = ggml_v1_fp32_to_fp16(value); break;
        default:               *(float*)p = value; break;
    }
}

void* ggml_v1_get_data(const struct ggml_v1_tensor* tensor) { return tensor->data; }

// The type is not checked and nothing is converted: the pointer means floats only for an F32
// tensor, and the caller applies the strides.
float* ggml_v1_get_data_f32(const struct ggml_v1_tensor* tensor) { return (float*)tensor->data; }
