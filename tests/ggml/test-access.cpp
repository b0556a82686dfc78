// Element access: fills, flat and indexed reads and writes, scalar tensors.
#include "ggml-impl.h"
#include "support/support.h"

#include <cstring>

using hostlm_test::assert_regex;
using hostlm_test::Context;

namespace {

// Copies element i straight from the tensor's memory, so a check doesn't lean on the accessors
// being tested. It ignores strides: i counts positions in memory, which match flat indices only
// for contiguous tensors. T must have the size of the element type, and i is not range-checked.
template <typename T>
T raw(const ggml_tensor* t, int i) {
    T v;
    memcpy(&v, static_cast<const char*>(t->data) + i * sizeof(T), sizeof(T));
    return v;
}

TEST(Access, FillsConvertOnce) {
    Context ctx(1 << 14);
    ggml_tensor* i8 = ggml_new_tensor_1d(ctx, GGML_TYPE_I8, 5);
    ggml_tensor* f16 = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 9);
    ggml_tensor* i32 = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 3, 2);
    ggml_tensor* i16 = ggml_new_tensor_1d(ctx, GGML_TYPE_I16, 2);
    ggml_tensor* f32 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 5, 2, 2);

    ggml_set_i32(i8, -1);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(raw<uint8_t>(i8, i), 0xFF);
    ggml_set_i32(f16, -1);
    // -1 as a half is sign bit 1, biased exponent 15 and an empty mantissa: 0x8000 + (15 << 10) =
    // 0xBC00.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(raw<uint16_t>(f16, i), 0xBC00);
    ggml_set_f32(i32, 2.9f);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(raw<int32_t>(i32, i), 2);
    // The negative fill tells truncation toward zero from rounding down, which would give -3.
    ggml_set_f32(i32, -2.9f);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(raw<int32_t>(i32, i), -2);
    ggml_set_i32(i16, 0x12345);
    EXPECT_EQ(raw<int16_t>(i16, 1), 0x2345) << "low 16 bits";
    // 300 is 0x12C, so the byte kept is 0x2C, or 44.
    ggml_set_f32(i8, 300.7f);
    EXPECT_EQ(raw<int8_t>(i8, 0), (int8_t)300) << "truncated, then low 8 bits";
    ggml_set_f32(f32, 0.25f);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(raw<float>(f32, i), 0.25f);
    // The tensor still holds 0.25 here, so the zeros read back can only come from this call.
    ggml_set_zero(f32);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(raw<float>(f32, i), 0.0f);
}

TEST(Access, ReadsConvertByType) {
    Context ctx(1 << 12);
    ggml_tensor* f32 = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
    ggml_set_f32_1d(f32, 0, 7.99f);
    EXPECT_EQ(ggml_get_i32_1d(f32, 0), 7);
    ggml_tensor* f16 = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 2);
    // -0.5 is exact in half precision, so the float read can be compared for equality, while the
    // integer read truncates to 0 instead of -1.
    ggml_set_f32_1d(f16, 1, -0.5f);
    EXPECT_EQ(ggml_get_i32_1d(f16, 1), 0);
    EXPECT_EQ(ggml_get_f32_1d(f16, 1), -0.5f);
    ggml_tensor* i8 = ggml_new_tensor_1d(ctx, GGML_TYPE_I8, 2);
    ggml_set_i32_1d(i8, 0, -100);
    EXPECT_EQ(ggml_get_i32_1d(i8, 0), -100) << "sign-extended";
    EXPECT_EQ(ggml_get_f32_1d(i8, 0), -100.0f);
    ggml_tensor* i16 = ggml_new_tensor_1d(ctx, GGML_TYPE_I16, 2);
    ggml_set_f32_1d(i16, 1, -1234.9f);
    EXPECT_EQ(ggml_get_i32_1d(i16, 1), -1234);
}

TEST(Access, FlatIndexFollowsViewStrides) {
    Context ctx(1 << 12);
    // 3 x 2 matrix m[i1][i0] = 10*i1 + i0, viewed transposed as 2 x 3
    ggml_tensor* m = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
    for (int i1 = 0; i1 < 2; ++i1)
        for (int i0 = 0; i0 < 3; ++i0) ggml_set_f32_nd(m, i0, i1, 0, 0, 10.0f * i1 + i0);
    ggml_tensor* t = ggml_view_tensor(ctx, m);
    // Sizes and strides must be swapped together. The view then has ne {2, 3} and nb {12, 4} over
    // m's unchanged data, so flat index 2 is (0, 1), 4 bytes in, which is m's element (1, 0).
    std::swap(t->ne[0], t->ne[1]);
    std::swap(t->nb[0], t->nb[1]);
    EXPECT_EQ(ggml_get_f32_1d(t, 1), 10.0f) << "flat index 1 is (1, 0) of the transposed view";
    EXPECT_EQ(ggml_get_f32_1d(t, 2), 1.0f);
    // Flat index 5 is (1, 2) of the view: 1 * 12 + 2 * 4 = 20 bytes, the same place as (2, 1) in
    // m.
    ggml_set_i32_1d(t, 5, 99);
    EXPECT_EQ(ggml_get_f32_nd(m, 2, 1, 0, 0), 99.0f);
    EXPECT_EQ(ggml_get_i32_nd(m, 1, 0, 0, 0), 1);
    ggml_set_i32_nd(m, 0, 0, 0, 0, -4);
    EXPECT_EQ(ggml_get_f32_1d(m, 0), -4.0f);
}

TEST(Access, UnravelIndex) {
    Context ctx(1 << 12);
    ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 4, 3, 2, 1);
    int64_t i0, i1, i2, i3;
    // Dimension 0 runs fastest: 17 = 1 * 12 + 1 * 4 + 1, with 12 elements per plane and 4 per row.
    ggml_unravel_index(t, 17, &i0, &i1, &i2, &i3);
    EXPECT_EQ(i0, 1);
    EXPECT_EQ(i1, 1);
    EXPECT_EQ(i2, 1);
    EXPECT_EQ(i3, 0);
    // Null outputs are skipped. 23 = 1 * 12 + 2 * 4 + 3, so i1 is 2.
    ggml_unravel_index(t, 23, nullptr, &i1, nullptr, nullptr);
    EXPECT_EQ(i1, 2);
}

// Both settings that would keep data out of the pool are on, no_alloc and a scratch buffer. A
// scalar must still get its value directly behind its own record, and both settings must be back
// in force afterwards.
TEST(Access, ScalarsAlwaysGoIntoThePool) {
    Context ctx(1 << 12, nullptr, true);
    std::vector<char> scratch(64);
    ggml_set_scratch(ctx, {8, scratch.size(), scratch.data()});
    ggml_tensor* f = ggml_new_f32(ctx, 1.5f);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->data, f + 1);
    EXPECT_EQ(*static_cast<float*>(f->data), 1.5f);
    ggml_tensor* i = ggml_new_i32(ctx, -7);
    EXPECT_EQ(ggml_get_i32_1d(i, 0), -7);
    EXPECT_TRUE(ggml_get_no_alloc(ctx));
    // Setting a scratch buffer returns the offset of the previous one; 8 proves that neither
    // scalar took space from it.
    EXPECT_EQ(ggml_set_scratch(ctx, {0, 0, nullptr}), 8u) << "scratch offset unchanged";

    // The pool has room for one scalar but not two. The second call must return null and print its
    // message, so the capture has to start before it.
    Context tiny(400);
    testing::internal::CaptureStdout();
    EXPECT_NE(ggml_new_f32(tiny, 1.0f), nullptr);
    EXPECT_EQ(ggml_new_f32(tiny, 2.0f), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("not enough space"), std::string::npos);
}

TEST(Access, FillsWalkEveryStride) {
    // A permuted view's rows are not nb[1] apart: walking them so ran past
    // its source into the next tensor's record in the pool.
    Context ctx(1 << 14);
    ggml_tensor* a    = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 4, 3, 2);
    // Created right after a, so its record and data lie where a fill running past a's 96 bytes
    // would land. With rows taken as 48 bytes apart, the sixth row of the first view would start
    // at byte 240.
    ggml_tensor* next = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    ggml_set_f32(a, 0.0f);
    ggml_set_f32(next, 7.0f);
    const struct {
        ggml_tensor* view;
        float        value;
        const char*  what;
    } cases[] = {
        {ggml_permute(ctx, a, 0, 2, 1, 3), 1.0f, "dimensions 1 and 2 swapped: nb[1] 48, nb[2] 16"},
        {ggml_permute(ctx, a, 2, 0, 1, 3), 2.0f, "rows made of columns"},
        {ggml_transpose(ctx, a), 3.0f, "elements nb[0] = 16 apart"},
        {ggml_view_2d(ctx, a, 2, 6, 16, 4), 4.0f, "half rows: only the middle of each row"},
    };
    for (const auto& c : cases) {
        // Clearing a first means each hit comes from this case's fill. The count must equal the
        // view's size: 24 for the three rearranged views, 12 for the half rows.
        ggml_set_f32(a, 0.0f);
        ggml_set_f32(c.view, c.value);
        int hit = 0;
        for (int i = 0; i < 24; ++i) hit += raw<float>(a, i) == c.value;
        EXPECT_EQ(hit, (int)ggml_nelements(c.view)) << c.what;
        EXPECT_EQ(next->ne[0], 8) << c.what << ": the next record is intact";
        for (int i = 0; i < 8; ++i) ASSERT_EQ(raw<float>(next, i), 7.0f) << c.what;
        // No clearing is needed before the integer fill, since it must overwrite exactly the
        // elements just set. The last case leaves its 9s in a for the check after the loop, so the
        // half rows must stay last.
        ggml_set_i32(c.view, 9);
        hit = 0;
        for (int i = 0; i < 24; ++i) hit += raw<float>(a, i) == 9.0f;
        EXPECT_EQ(hit, (int)ggml_nelements(c.view)) << c.what << " (i32)";
    }
    // The half rows are the elements 1 and 2 of each row of four.
    for (int i = 0; i < 24; ++i) EXPECT_EQ(raw<float>(a, i), i % 4 == 1 || i % 4 == 2 ? 9.0f : 0.0f) << i;
}

// Q4_0 elements share a scale per block of 32, so a single one can't be written alone; the
// accessors abort instead. Each death check runs its call in a child process, which leaves q
// usable for the next one.
TEST(AccessDeathTest, QuantizedTypesAreRefused) {
    Context ctx(1 << 12);
    ggml_tensor* q = ggml_new_tensor_1d(ctx, GGML_TYPE_Q4_0, 32);
    EXPECT_DEATH(ggml_set_f32(q, 1.0f), assert_regex("false"));
    EXPECT_DEATH(ggml_get_f32_1d(q, 0), assert_regex("false"));
    EXPECT_DEATH(ggml_get_i32_nd(q, 0, 0, 0, 0), assert_regex("false"));
}

} // namespace
