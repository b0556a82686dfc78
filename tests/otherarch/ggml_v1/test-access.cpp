// Element access of tensor library v1: filling tensors of every plain type,
// single elements with their conversions, views filled in place, and the
// stride and type checks.
#include "v1-fixture.h"

#include <cstring>

using namespace v1_test;

namespace {

// Reads the raw 16 bits of a half, so a test can pin the stored pattern without the conversion the
// getters apply. The index counts elements from the start of data, which fits contiguous F16
// tensors only.
uint16_t half_at(const ggml_v1_tensor* t, int i) { return ((const uint16_t*)t->data)[i]; }

TEST(V1Access, FillConvertsOnceToTheElementType) {
    Context ctx(1 << 14);
    struct Case {
        ggml_v1_type type;
        float f32_value;
        // The comparison casts this back to float, so -0.1f, widened to double and narrowed again,
        // is still the same float.
        double stored; // what every element reads back as
        const char* what;
    };
    const Case cases[] = {
        {GGML_V1_TYPE_I32, 2.75f, 2, "truncated toward zero"},
        {GGML_V1_TYPE_I16, -3.9f, -3, "truncated toward zero, negative"},
        {GGML_V1_TYPE_I8, 300.0f, 44, "int32 300, then its low byte"},
        {GGML_V1_TYPE_F16, 2.75f, 2.75, "exact in half precision"},
        {GGML_V1_TYPE_F32, -0.1f, -0.1f, "as is"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_v1_tensor* t = tensor(ctx, c.type, {3, 2});
        // One fill must reach all 3 x 2 = 6 elements. For I8 the value 300 is 0x12C as an integer,
        // and its low byte 0x2C reads back as 44.
        ggml_v1_set_f32(t, c.f32_value);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(ggml_v1_get_f32_1d(t, i), (float)c.stored) << i;
    }

    ggml_v1_tensor* h = tensor(ctx, GGML_V1_TYPE_F16, {4});
    ggml_v1_set_f32(h, 2.75f);
    // 2.75 is 1.375 x 2^1: biased exponent 16 gives 0x4000 and the fraction 0.375 x 1024 = 384
    // gives 0x180.
    EXPECT_EQ(half_at(h, 3), 0x4180);
    ggml_v1_set_i32(h, 1);
    EXPECT_EQ(half_at(h, 0), 0x3C00) << "the integer converted to float, then to half";
    // 1/3 is 1.3333 x 2^-2: exponent 13 gives 0x3400, and the fraction 341.33 rounds to 341, which
    // is 0x155.
    ggml_v1_set_f32(h, 1.0f / 3.0f);
    EXPECT_EQ(half_at(h, 1), 0x3555) << "rounded to nearest";

    ggml_v1_tensor* b = tensor(ctx, GGML_V1_TYPE_I8, {4});
    // -129 is 0xFFFFFF7F in 32 bits, so the byte kept is 0x7F.
    ggml_v1_set_i32(b, -129);
    EXPECT_EQ(ggml_v1_get_i32_1d(b, 2), 127) << "the low byte of -129";
}

TEST(V1Access, SingleElements) {
    Context ctx(1 << 14);
    ggml_v1_tensor* f = f32(ctx, {4});
    ggml_v1_set_f32_1d(f, 2, -1.5f);
    // The conversion happens on reading only: the same element still gives -1.5 through the float
    // getter.
    EXPECT_EQ(ggml_v1_get_i32_1d(f, 2), -1) << "truncated toward zero";
    EXPECT_EQ(ggml_v1_get_f32_1d(f, 2), -1.5f);
    ggml_v1_set_i32_1d(f, 1, 7);
    EXPECT_EQ(ggml_v1_get_data_f32(f)[1], 7.0f);
    EXPECT_EQ(ggml_v1_get_data(f), f->data);

    ggml_v1_tensor* h = tensor(ctx, GGML_V1_TYPE_F16, {4});
    ggml_v1_set_f32_1d(h, 0, 0.5f);
    ggml_v1_set_i32_1d(h, 1, -2);
    EXPECT_EQ(half_at(h, 0), 0x3800);
    // -2 in half precision is the sign bit 0x8000 plus biased exponent 16, 0x4000, with an empty
    // fraction.
    EXPECT_EQ(half_at(h, 1), 0xC000);
    EXPECT_EQ(ggml_v1_get_f32_1d(h, 1), -2.0f);
    EXPECT_EQ(ggml_v1_get_i32_1d(h, 0), 0);

    ggml_v1_tensor* b = tensor(ctx, GGML_V1_TYPE_I8, {4});
    ggml_v1_set_f32_1d(b, 3, 300.0f);
    EXPECT_EQ(ggml_v1_get_i32_1d(b, 3), 44);
    ggml_v1_set_i32_1d(b, 0, -5);
    EXPECT_EQ(ggml_v1_get_f32_1d(b, 0), -5.0f) << "sign-extended";

    ggml_v1_tensor* s = tensor(ctx, GGML_V1_TYPE_I16, {2});
    // 70000 is 0x11170, and the low 16 bits, 0x1170, are 4464.
    ggml_v1_set_i32_1d(s, 1, 70000);
    EXPECT_EQ(ggml_v1_get_i32_1d(s, 1), 70000 - 65536);

    ggml_v1_tensor* w = tensor(ctx, GGML_V1_TYPE_I32, {2});
    ggml_v1_set_f32_1d(w, 0, -2.7f);
    EXPECT_EQ(ggml_v1_get_i32_1d(w, 0), -2);
}

TEST(V1Access, SetZeroClearsTheBytesOfTheTensor) {
    Context ctx(1 << 14);
    ggml_v1_tensor* a = f32(ctx, {5, 3});
    // Allocated right after a, so a clear that runs past the 60 data bytes of a heads for this
    // object.
    ggml_v1_tensor* after = f32(ctx, {4});
    ggml_v1_set_f32(a, 9.0f);
    ggml_v1_set_f32(after, 9.0f);
    ggml_v1_set_zero(a);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(ggml_v1_get_f32_1d(a, i), 0.0f);
    EXPECT_EQ(ggml_v1_get_f32_1d(after, 0), 9.0f);
}

// Rows of a permuted view are not nb[1] apart: walking them so wrote past
// the source into the next object of the arena.
TEST(V1Access, FillOfAViewStaysInsideItsSource) {
    Context ctx(1 << 14);
    // 24 floats fill 96 bytes, and guard is the next object in the arena. The permuted view has
    // extents 3, 4, 2 and strides 8, 24, 4, so its eighth row, if placed at 7 x nb[1], would begin
    // at byte 168, beyond the source.
    ggml_v1_tensor* a     = f32(ctx, {2, 3, 4});
    ggml_v1_tensor* guard = f32(ctx, {16});
    ggml_v1_set_f32(a, 0.0f);
    ggml_v1_set_f32(guard, 7.0f);

    struct Case {
        ggml_v1_tensor* view;
        const char* what;
    };
    const Case cases[] = {
        {ggml_v1_permute(ctx, a, 2, 0, 1, 3), "permuted: 8 rows 24 bytes apart in 96 bytes"},
        {ggml_v1_transpose(ctx, ggml_v1_reshape_2d(ctx, a, 6, 4)), "transposed"},
    };
    // Each view gets a value of its own, so an element the second fill misses still shows the 1 of
    // the first.
    float value = 1.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_v1_set_f32(c.view, value);
        // Reads through a, which is contiguous, so that indexes 0 to 23 cover every byte the view
        // shares with it.
        for (int i = 0; i < 24; ++i) EXPECT_EQ(ggml_v1_get_f32_1d(a, i), value) << i;
        for (int i = 0; i < 16; ++i) EXPECT_EQ(ggml_v1_get_f32_1d(guard, i), 7.0f) << i;
        EXPECT_EQ(guard->ne[0], 16) << "the next record is intact";
        value += 1.0f;
    }
}

TEST(V1AccessDeathTest, StrideAndTypeChecks) {
    // Each entry pairs a call with the text of the assertion it must trip. A transposed 3 x 2
    // matrix has nb[0] equal to three elements, 12 bytes for F32, so flat indexing would pick the
    // wrong element. The 4-bit types have no single-element access or fill and end in an assertion
    // on false.
    const DeathCase cases[] = {
        {"an F32 element of a transposed matrix",
         [](ggml_v1_context* ctx) { ggml_v1_get_f32_1d(ggml_v1_transpose(ctx, f32(ctx, {3, 2})), 0); },
         "tensor->nb[0] == sizeof(float)"},
        {"an I8 element of a transposed matrix",
         [](ggml_v1_context* ctx) {
             ggml_v1_set_i32_1d(ggml_v1_transpose(ctx, tensor(ctx, GGML_V1_TYPE_I8, {3, 2})), 0, 1);
         },
         "tensor->nb[0] == sizeof(int8_t)"},
        {"an I16 element",
         [](ggml_v1_context* ctx) {
             ggml_v1_get_i32_1d(ggml_v1_transpose(ctx, tensor(ctx, GGML_V1_TYPE_I16, {3, 2})), 0);
         },
         "tensor->nb[0] == sizeof(int16_t)"},
        {"an I32 element",
         [](ggml_v1_context* ctx) {
             ggml_v1_set_f32_1d(ggml_v1_transpose(ctx, tensor(ctx, GGML_V1_TYPE_I32, {3, 2})), 0, 1);
         },
         "tensor->nb[0] == sizeof(int32_t)"},
        {"an F16 element",
         [](ggml_v1_context* ctx) {
             ggml_v1_get_f32_1d(ggml_v1_transpose(ctx, tensor(ctx, GGML_V1_TYPE_F16, {3, 2})), 0);
         },
         "tensor->nb[0] == sizeof(ggml_v1_fp16_t)"},
        {"a 4-bit element", [](ggml_v1_context* ctx) { ggml_v1_get_f32_1d(tensor(ctx, GGML_V1_TYPE_Q4_0, {32}), 0); },
         "false"},
        {"filling a 4-bit tensor",
         [](ggml_v1_context* ctx) { ggml_v1_set_f32(tensor(ctx, GGML_V1_TYPE_Q4_1, {32}), 1.0f); },
         "false"},
        {"filling a 4-bit tensor with an integer",
         [](ggml_v1_context* ctx) { ggml_v1_set_i32(tensor(ctx, GGML_V1_TYPE_Q4_0, {32}), 1); },
         "false"},
    };
    run_death_cases(cases);
}

} // namespace
