// Types, element access, names, sizes, half precision, the nibble-order
// flag, timers and feature flags of tensor library v2.
#include "v2-fixture.h"

#include <cmath>
#include <cstring>

using namespace v2_test;

namespace {

// Checks the parts of the library that need no graph: type tables, element setters and getters,
// names, size formulas, half-precision conversion, the nibble-order flag and the timers. Most
// tests build small tensors in a local arena, write through one accessor and read back through
// another or straight from the raw data. Expected values pin down truncation, wrapping and
// rounding. The half-precision tests use a fixture that opens a context of both library
// generations first, because those contexts fill the lookup tables being compared. Unsupported
// types and strides must end in an assertion.
TEST(V2Types, Table) {
    const struct {
        ggml_v2_type type;
        const char* name;
        int blck_size;
        size_t type_size;
        bool quantized;
    } rows[] = {
        {GGML_V2_TYPE_F32, "f32", 1, 4, false},    {GGML_V2_TYPE_F16, "f16", 1, 2, false},
        {GGML_V2_TYPE_Q4_0, "q4_0", 32, 20, true}, {GGML_V2_TYPE_Q4_1, "q4_1", 32, 24, true},
        {GGML_V2_TYPE_Q4_2, "q4_2", 16, 10, true}, {GGML_V2_TYPE_Q4_3, "q4_3", 16, 12, true},
        {GGML_V2_TYPE_Q5_0, "q5_0", 32, 22, true}, {GGML_V2_TYPE_Q5_1, "q5_1", 32, 24, true},
        {GGML_V2_TYPE_Q8_0, "q8_0", 32, 36, true}, {GGML_V2_TYPE_Q8_1, "q8_1", 32, 40, true},
        {GGML_V2_TYPE_I8, "i8", 1, 1, false},      {GGML_V2_TYPE_I16, "i16", 1, 2, false},
        {GGML_V2_TYPE_I32, "i32", 1, 4, false},    {GGML_V2_TYPE_Q8_1B, "q8_1b", 32, 44, true},
    };
    static_assert(sizeof(rows) / sizeof(rows[0]) == GGML_V2_TYPE_COUNT, "every type");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(ggml_v2_type_name(r.type), r.name);
        EXPECT_EQ(ggml_v2_blck_size(r.type), r.blck_size);
        EXPECT_EQ(ggml_v2_type_size(r.type), r.type_size);
        EXPECT_EQ(ggml_v2_is_quantized(r.type), r.quantized);
        EXPECT_FLOAT_EQ(ggml_v2_type_sizef(r.type), (float)r.type_size / (float)r.blck_size);
    }
}

TEST(V2Types, FileTypeCodes) {
    // The codes run parallel to the types but are not the enum values, and code 4 is missing from
    // the list.
    const struct {
        int code;
        ggml_v2_type type;
    } rows[] = {
        {0, GGML_V2_TYPE_F32},  {1, GGML_V2_TYPE_F16},  {2, GGML_V2_TYPE_Q4_0},
        {3, GGML_V2_TYPE_Q4_1}, {5, GGML_V2_TYPE_Q4_2}, {6, GGML_V2_TYPE_Q4_3},
        {7, GGML_V2_TYPE_Q8_0}, {8, GGML_V2_TYPE_Q5_0}, {9, GGML_V2_TYPE_Q5_1},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(ggml_v2_ftype_to_ggml_v2_type(r.code), r.type) << "code " << r.code;
    }
    // 4 (some F16 beside Q4_1), the later codes and negatives have no type
    for (int code : {4, 10, -1}) {
        // A code without a type ends up as GGML_V2_TYPE_COUNT, which the assertion refuses, so the
        // caller never receives it as a type.
        EXPECT_DEATH(ggml_v2_ftype_to_ggml_v2_type(code),
                     assert_regex("wtype != GGML_V2_TYPE_COUNT"))
            << "code " << code;
    }
}

TEST(V2Sizes, CountsAndBytes) {
    // The last argument makes a no_alloc context: the tensors get a shape and strides but no data,
    // which is enough for size formulas.
    Context ctx(kArenaSize, nullptr, true);
    // 64 * 3 * 2 = 384 elements in 3 * 2 = 6 rows; in blocks of 32 that makes 12 blocks.
    ggml_v2_tensor* q = tensor(ctx, GGML_V2_TYPE_Q4_1, {64, 3, 2});
    EXPECT_EQ(ggml_v2_nelements(q), 384);
    EXPECT_EQ(ggml_v2_nrows(q), 6);
    EXPECT_EQ(ggml_v2_nbytes(q), 288u) << "12 blocks of 24 bytes";
    EXPECT_EQ(ggml_v2_element_size(q), 24u) << "bytes per block";
    // 5 * 7 floats of 4 bytes make 140, and transposing changes the strides but not the element
    // count.
    ggml_v2_tensor* t = ggml_v2_transpose(ctx, f32(ctx, {5, 7}));
    EXPECT_EQ(ggml_v2_nbytes(t), 140u) << "by the element count, whatever the strides";
}

// The bits every element holds after a whole-tensor setter.
TEST(V2Access, WholeTensorSetters) {
    // Narrow integers keep the low bits: 300 - 256 = 44 and 70000 - 65536 = 4464. A float is cut
    // to an integer first, so 300.9 becomes 300 and then 44.
    const struct {
        ggml_v2_type type;
        bool as_float;
        double value;
        uint32_t bits;
        const char* what;
    } cases[] = {
        {GGML_V2_TYPE_F16, false, 1, 0x3C00, "an integer 1 as half goes by way of float"},
        {GGML_V2_TYPE_I8, false, 300, 44, "the low 8 bits"},
        {GGML_V2_TYPE_I16, false, 70000, 4464, "the low 16 bits"},
        {GGML_V2_TYPE_I32, true, -2.7, (uint32_t)-2, "truncation toward zero"},
        {GGML_V2_TYPE_I8, true, 300.9, 44, "truncated, then the low 8 bits"},
        {GGML_V2_TYPE_F16, true, 0.1, 0x2E66, "rounded to the nearest half"},
        {GGML_V2_TYPE_F32, true, 0.1, 0x3DCCCCCD, "the float itself"},
    };
    Context ctx(4096);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_v2_tensor* t = tensor(ctx, c.type, {3, 2});
        // Stops here if the arena gave no tensor, since the lines below write through the pointer.
        ASSERT_NE(t, nullptr);
        // The setters return the tensor they were given, which is checked along with the stored
        // bits.
        EXPECT_EQ(c.as_float ? ggml_v2_set_f32(t, (float)c.value)
                             : ggml_v2_set_i32(t, (int32_t)c.value),
                  t);
        const size_t size = ggml_v2_type_size(c.type);
        for (int i = 0; i < 6; ++i) {
            uint32_t bits = 0;
            // The word is zeroed first and only size bytes are copied, so for the narrow types the
            // upper bytes stay 0. The low bytes land first, as on a little-endian machine.
            std::memcpy(&bits, static_cast<char*>(t->data) + i * size, size);
            // The expected bits are cut to the element width: 1 byte gives the mask 0xFF, 2 bytes
            // 0xFFFF. Four bytes need their own branch because shifting a 32-bit value by 32 is
            // undefined.
            EXPECT_EQ(bits, size < 4 ? c.bits & ((1u << (8 * size)) - 1) : c.bits)
                << "element " << i;
        }
    }
}

// A permuted view has gaps and rows that are not nb[1] apart: the setter
// writes exactly its elements and nothing behind the source.
TEST(V2Access, SetterOnAPermutedViewStaysInside) {
    Context ctx(4096);
    ggml_v2_tensor* a     = f32(ctx, {2, 3, 4});
    // Allocated right after a, so a write past the end of a would hit this tensor's record or its
    // values.
    ggml_v2_tensor* after = f32(ctx, {8});
    ggml_v2_set_f32(a, 0.0f);
    ggml_v2_set_f32(after, 7.0f);
    // A byte copy of the neighbour's record, taken before the permuted write and compared after
    // it.
    unsigned char record[sizeof(ggml_v2_tensor)];
    std::memcpy(record, after, sizeof(record));

    // Dimensions 1 and 2 change places, giving shape 2 x 4 x 3 with strides of 4, 24 and 8 bytes.
    // Stepping through its 12 rows by nb[1] alone would put the last at byte 264, far beyond the
    // 96 bytes of a.
    ggml_v2_tensor* p = ggml_v2_permute(ctx, a, 0, 2, 1, 3);
    ggml_v2_set_f32(p, 1.0f);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(ggml_v2_get_f32_1d(a, i), 1.0f) << "element " << i;
    EXPECT_EQ(std::memcmp(record, after, sizeof(record)), 0) << "the next record is intact";
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ggml_v2_get_f32_1d(after, i), 7.0f);

    // a view with gaps: every other element of a row
    ggml_v2_tensor* every_other = ggml_v2_view_2d(ctx, a, 1, 12, 8, 0);
    // The view is 1 wide and 12 high with rows 8 bytes apart, so it names floats 0, 2, 4 and so on
    // up to 22. The odd ones must keep the 1.0 written before.
    ggml_v2_set_i32(every_other, 5);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(ggml_v2_get_f32_1d(a, i), i % 2 == 0 ? 5.0f : 1.0f);
}

TEST(V2Access, ElementAccessors) {
    Context ctx(4096);
    ggml_v2_tensor* f   = f32(ctx, {4});
    ggml_v2_tensor* h   = tensor(ctx, GGML_V2_TYPE_F16, {4});
    ggml_v2_tensor* i8  = tensor(ctx, GGML_V2_TYPE_I8, {4});
    ggml_v2_tensor* i16 = tensor(ctx, GGML_V2_TYPE_I16, {4});
    ggml_v2_tensor* i32 = tensor(ctx, GGML_V2_TYPE_I32, {4});

    // The fraction survives in the F32 tensor, and the integer getter truncates it on reading.
    ggml_v2_set_f32_1d(f, 2, -2.7f);
    EXPECT_EQ(ggml_v2_get_i32_1d(f, 2), -2) << "truncation toward zero";
    EXPECT_FLOAT_EQ(ggml_v2_get_f32_1d(f, 2), -2.7f);

    ggml_v2_set_f32_1d(i8, 1, 300.0f);
    EXPECT_EQ(static_cast<int8_t*>(i8->data)[1], 44) << "the low 8 bits of 300";
    EXPECT_EQ(ggml_v2_get_f32_1d(i8, 1), 44.0f);

    // The float becomes -70000 first, and adding 65536 brings it into the 16-bit range as -4464.
    ggml_v2_set_f32_1d(i16, 3, -70000.9f);
    EXPECT_EQ(ggml_v2_get_i32_1d(i16, 3), -4464) << "the low 16 bits of -70000";

    ggml_v2_set_i32_1d(h, 0, 2);
    EXPECT_EQ(static_cast<ggml_v2_fp16_t*>(h->data)[0], 0x4000);
    ggml_v2_set_f32_1d(h, 1, 0.1f);
    EXPECT_EQ(static_cast<ggml_v2_fp16_t*>(h->data)[1], 0x2E66);
    EXPECT_EQ(ggml_v2_get_f32_1d(h, 0), 2.0f) << "widened through the table";
    // Element 1 holds about 0.1, which truncates to 0.
    EXPECT_EQ(ggml_v2_get_i32_1d(h, 1), 0);

    // 2^24 + 1 fits an int32 but lies halfway between two floats, so the float getter returns the
    // even neighbour 2^24.
    ggml_v2_set_i32_1d(i32, 0, 16777217);
    EXPECT_EQ(ggml_v2_get_i32_1d(i32, 0), 16777217);
    EXPECT_EQ(ggml_v2_get_f32_1d(i32, 0), 16777216.0f) << "exact up to 2^24 only";
    // The typed and untyped getters return the data pointer itself, not a copy.
    EXPECT_EQ(ggml_v2_get_data_f32(f), static_cast<float*>(f->data));
    EXPECT_EQ(ggml_v2_get_data(h), h->data);
}

TEST(V2AccessDeath, AccessorsCheckTheirType) {
    // Transposing a 2 x 2 tensor makes nb[0] the old row size: 8 bytes for F32, 4 for F16 and 2
    // for I8. The one-dimensional accessors index side by side and so must refuse it.
    const DeathCase cases[] = {
        {"F32 elements not side by side",
         [](ggml_v2_context* ctx) {
             ggml_v2_get_f32_1d(ggml_v2_transpose(ctx, f32(ctx, {2, 2})), 0);
         },
         "tensor->nb[0] == sizeof(float)"},
        {"F16 elements not side by side",
         [](ggml_v2_context* ctx) {
             ggml_v2_set_i32_1d(ggml_v2_transpose(ctx, tensor(ctx, GGML_V2_TYPE_F16, {2, 2})), 0,
                                1);
         },
         "tensor->nb[0] == sizeof(ggml_v2_fp16_t)"},
        {"I8 elements not side by side",
         [](ggml_v2_context* ctx) {
             ggml_v2_get_i32_1d(ggml_v2_transpose(ctx, tensor(ctx, GGML_V2_TYPE_I8, {2, 2})), 0);
         },
         "tensor->nb[0] == sizeof(int8_t)"},
        {"a block type has no elements",
         [](ggml_v2_context* ctx) { ggml_v2_get_f32_1d(tensor(ctx, GGML_V2_TYPE_Q4_0, {32}), 0); },
         "false"},
        {"nor a whole-tensor setter",
         [](ggml_v2_context* ctx) { ggml_v2_set_f32(tensor(ctx, GGML_V2_TYPE_Q8_0, {32}), 1.0f); },
         "false"},
    };
    run_death_cases(cases);
}

TEST(V2Access, NamesKeep31Characters) {
    Context ctx(4096);
    ggml_v2_tensor* t = f32(ctx, {1});
    // The name field has 32 bytes, the last of them for the terminator, so 31 of the 40 characters
    // remain.
    const std::string forty(40, 'n');
    ggml_v2_set_name(t, forty.c_str());
    EXPECT_EQ(std::string(ggml_v2_get_name(t)), forty.substr(0, 31));
    EXPECT_EQ(t->name[31], '\0');
    // A shorter name after a long one must clear the rest of the field, or old characters would
    // remain behind the terminator.
    ggml_v2_set_name(t, "kv");
    EXPECT_STREQ(t->name, "kv");
    for (int i = 2; i < 32; ++i) EXPECT_EQ(t->name[i], '\0') << "zero-filled, byte " << i;
}

TEST(V2Access, ScalarsLieInTheArena) {
    alignas(16) static char scratch[256];
    {
        Context ctx(4096);
        // The scratch starts at offset 32 rather than 0, so a value placed in it by mistake would
        // show up as a changed offset.
        ggml_v2_set_scratch(ctx, {32, sizeof(scratch), scratch});
        ggml_v2_tensor* f = ggml_v2_new_f32(ctx, 0.5f);
        ggml_v2_tensor* i = ggml_v2_new_i32(ctx, -3);
        // The value lies directly behind the tensor's own record in the arena.
        EXPECT_EQ(f->data, reinterpret_cast<char*>(f + 1)) << "not in the scratch";
        EXPECT_EQ(ggml_v2_get_f32_1d(f, 0), 0.5f);
        EXPECT_EQ(ggml_v2_get_i32_1d(i, 0), -3);
        // Setting a scratch returns the offset of the one it replaces, and the null buffer takes
        // the local scratch out of use.
        EXPECT_EQ(ggml_v2_set_scratch(ctx, {0, 0, nullptr}), 32u) << "the offset did not move";
    }
    {
        // a no_alloc context has nowhere else to keep the value
        Context ctx(4096, nullptr, true);
        ggml_v2_tensor* f = ggml_v2_new_f32(ctx, 0.25f);
        // Checked before the getter below reads through the pointer.
        ASSERT_NE(f->data, nullptr);
        EXPECT_EQ(ggml_v2_get_f32_1d(f, 0), 0.25f);
        EXPECT_EQ(f32(ctx, {4})->data, nullptr) << "other tensors still get none";
    }
}

// ---------------------------------------------------------------------------
// Half precision: this generation's tables hold what the current library's
// hold, the conversions are its conversions.

class V2Half : public testing::Test {
  protected:
    // the first context of each generation fills its tables
    V2Half() : v2_(16), current_(16) {}
    // Both contexts are opened before a test body runs and stay open through it, so neither set of
    // tables is read while still empty.
    Context v2_;
    hostlm_test::Context current_;
};

TEST_F(V2Half, TablesMatchTheCurrentLibrary) {
    // Mismatches are counted over all 65,536 half patterns and reported once, rather than with a
    // message for each entry.
    size_t differing = 0;
    for (uint32_t i = 0; i < (1u << 16); ++i) {
        // Compared as bytes, because some patterns are NaN and a NaN never equals itself under ==.
        const bool same_f32 =
            std::memcmp(&ggml_v2_table_f32_f16[i], &ggml_table_f32_f16[i], 4) == 0;
        differing += !same_f32 || ggml_v2_table_gelu_f16[i] != ggml_table_gelu_f16[i] ||
                     ggml_v2_table_silu_f16[i] != ggml_table_silu_f16[i] ||
                     ggml_v2_table_exp_f16[i] != ggml_table_exp_f16[i];
    }
    EXPECT_EQ(differing, 0u);
    // If both names meant one table, the loop above would compare it with itself and prove
    // nothing.
    EXPECT_NE(static_cast<const void*>(ggml_v2_table_gelu_f16),
              static_cast<const void*>(ggml_table_gelu_f16))
        << "storage of its own";
    EXPECT_EQ(ggml_v2_fp16_to_fp32(0x3C00), 1.0f);
    // The index 0x3C00 is the half 1.0, so the entry is e rounded to half.
    EXPECT_EQ(ggml_v2_table_exp_f16[0x3C00], ggml_compute_fp32_to_fp16(expf(1.0f)));
}

TEST_F(V2Half, Conversions) {
    // Halves just above 1 are 2^-10 apart. So 1 + 2^-11 is a tie that goes down to 0x3C00, and 1 +
    // 3 * 2^-11 is a tie that goes up to 0x3C02, the pattern with an even last bit.
    const struct {
        float f;
        ggml_v2_fp16_t h;
        const char* what;
    } cases[] = {
        {1.0f + 0x1p-11f, 0x3C00, "a tie rounds to the even 1.0"},
        {1.0f + 3 * 0x1p-11f, 0x3C02, "a tie rounds to the even 1 + 2^-9"},
        {65520.0f, 0x7C00, "past the largest half: infinity"},
        {-0x1p-25f, 0x8000, "below half the smallest subnormal: -0"},
        {0x1p-24f, 0x0001, "the smallest subnormal"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ggml_v2_fp32_to_fp16(c.f), c.h) << c.what;
    }

    // rows: 8 at a time, then 4, then one by one, as the single conversions
    hostlm_test::Rng rng(31);
    SCOPED_TRACE(rng.seed_text());
    // Nineteen values leave a remainder of three after two groups of eight, so the row functions
    // must finish what the wide steps do not cover. The range passes 65520, so a conversion to
    // infinity may also occur, and infinities still compare equal.
    const std::vector<float> x = rng.uniform_vector(19, -70000.0f, 70000.0f);
    std::vector<ggml_v2_fp16_t> h(19);
    std::vector<float> back(19);
    ggml_v2_fp32_to_fp16_row(x.data(), h.data(), x.size());
    ggml_v2_fp16_to_fp32_row(h.data(), back.data(), h.size());
    for (size_t i = 0; i < x.size(); ++i) {
        EXPECT_EQ(h[i], ggml_v2_fp32_to_fp16(x[i])) << i;
        EXPECT_EQ(back[i], ggml_v2_fp16_to_fp32(h[i])) << i;
    }
}

// ---------------------------------------------------------------------------
// The nibble-order flag, timers and build features

TEST(V2Flag, StoresTheLowByte) {
    // 256 has a zero low byte and is stored as 0, so a non-zero argument can read back as off.
    // 0x1FF and -1 both give 255, and the value never comes back negative.
    const struct {
        int value;
        int stored;
    } cases[] = {{1, 1}, {256, 0}, {0x1FF, 255}, {-1, 255}, {0, 0}};
    for (const auto& c : cases) {
        // The flag is shared by the whole process; the last row sets it to 0, which is the state
        // this test leaves behind.
        SetQuantsUnshuffled(c.value);
        EXPECT_EQ(GetQuantsUnshuffled(), c.stored) << c.value << ": zero-extended";
        EXPECT_EQ(quants_unshuffled, c.stored);
    }
}

TEST(V2System, TimersAndFeatureFlags) {
    EXPECT_EQ(ggml_v2_cycles_per_ms(), 1000);
    // Microseconds are read before milliseconds, so the later reading may only be equal or larger.
    // In the opposite order a tick between the two calls could break the comparison.
    const int64_t us = ggml_v2_time_us();
    EXPECT_LE(us / 1000, ggml_v2_time_ms());

    // the instruction sets are the build's, as the current library reports
    EXPECT_EQ(ggml_v2_cpu_has_avx2(), ggml_cpu_has_avx2());
    EXPECT_EQ(ggml_v2_cpu_has_f16c(), ggml_cpu_has_f16c());
    EXPECT_EQ(ggml_v2_cpu_has_sse3(), ggml_cpu_has_sse3());
    // Expected to be 0 whatever the build, unlike the three flags above, which follow the current
    // library.
    EXPECT_EQ(ggml_v2_cpu_has_avx512(), 0);
    // the GPU matrix flags speak for this generation's CUDA units, which the
    // CUDA build carries
#ifdef GGML_USE_CUBLAS
    const int cuda_build = 1;
#else
    const int cuda_build = 0;
#endif
    // The general BLAS flag follows the CUDA build too, so a build without it reports no BLAS at
    // all.
    EXPECT_EQ(ggml_v2_cpu_has_blas(), cuda_build);
    EXPECT_EQ(ggml_v2_cpu_has_cublas(), cuda_build);
    EXPECT_EQ(ggml_v2_cpu_has_gpublas(), cuda_build);
    EXPECT_EQ(ggml_v2_cpu_has_clblast(), 0);
}

} // namespace
