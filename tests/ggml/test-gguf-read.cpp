// GGUF reader: the byte layouts of versions 1 to 3, the accessors, the two
// data modes, and malformed or hostile files failing with one message.
#include "gguf-fixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using gguf_test::Bytes;
using gguf_test::Mode;
using gguf_test::read_gguf;
using gguf_test::write_file;
using hostlm_test::assert_regex;
using hostlm_test::TempDir;

namespace {

// Each message the reader prints starts with this prefix, and the tests compare the whole error
// text, not a part of it.
const std::string kFn = "gguf_init_from_file: ";
const std::string kV1Warning = kFn + "GGUFv1 is deprecated. please update if possible.\n";

// Key/values of every value type; n_kv() of them.
struct SampleKeys {
    // This count goes into the file header before the keys are written, so it must equal the
    // number of records that add() writes. If it were too small, the reader would take the
    // remaining keys for tensor infos.
    static int n_kv() { return 16; }
    static void add(Bytes& b) {
        // The unsigned values lie above the signed maximum of their width (200 > 127, 60000 >
        // 32767), and the 64-bit ones do not fit in 32 bits. A read with the wrong sign or width
        // therefore gives a different number and cannot pass by luck.
        b.kv<uint8_t>("k.u8", GGUF_TYPE_UINT8, 200);
        b.kv<int8_t>("k.i8", GGUF_TYPE_INT8, -5);
        b.kv<uint16_t>("k.u16", GGUF_TYPE_UINT16, 60000);
        b.kv<int16_t>("k.i16", GGUF_TYPE_INT16, -30000);
        b.kv<uint32_t>("k.u32", GGUF_TYPE_UINT32, 4000000000u);
        b.kv<int32_t>("k.i32", GGUF_TYPE_INT32, -2000000000);
        b.kv<float>("k.f32", GGUF_TYPE_FLOAT32, 1.5f);
        b.kv<uint8_t>("k.bool", GGUF_TYPE_BOOL, 1);
        b.kv_str("k.str", "hello");
        b.kv_str("k.empty", "");
        // An array value is its element type, its count and then the bare elements. The count goes
        // through count() and not a fixed-width call, so that the same code can write the narrower
        // version 1 layout.
        b.key("k.arr_u32", GGUF_TYPE_ARRAY).u32(GGUF_TYPE_UINT32).count(3).u32(1).u32(2).u32(3);
        b.key("k.arr_str", GGUF_TYPE_ARRAY).u32(GGUF_TYPE_STRING).count(3).str("a").str("").str("ccc");
        // An empty array still records its element type, which the accessor must report.
        b.key("k.arr_empty", GGUF_TYPE_ARRAY).u32(GGUF_TYPE_FLOAT64).count(0);
        b.kv<uint64_t>("k.u64", GGUF_TYPE_UINT64, (1ull << 40) + 7);
        b.kv<int64_t>("k.i64", GGUF_TYPE_INT64, -(1ll << 40));
        // 0.1 has no exact binary form, so passing it through a float on the way would change it.
        b.kv<double>("k.f64", GGUF_TYPE_FLOAT64, 0.1);
    }
};

// Three tensors: f32 {3} (12 bytes), q4_0 {32, 2} (36 bytes), i16 {2, 2, 2}
// (16 bytes), with data bytes i & 0xff at data-section offset i.
struct SampleTensors {
    // Offsets are relative to the data section. With alignment 32 they are 0, 32 and 32 + 64 = 96,
    // since the 36 bytes of t.q4_0 take two units. The second offset is simply the alignment,
    // which is right only while the 12 bytes of t.f32 fit in one unit, so the alignment must be at
    // least 12.
    static void add_infos(Bytes& b, size_t alignment) {
        b.info("t.f32", {3}, GGML_TYPE_F32, 0);
        b.info("t.q4_0", {32, 2}, GGML_TYPE_Q4_0, alignment);
        b.info("t.i16", {2, 2, 2}, GGML_TYPE_I16, alignment + ((36 + alignment - 1) / alignment) * alignment);
    }
    // The last tensor is padded too: 32 + 64 + 32 = 128 bytes for alignment 32, and 3 * 64 = 192
    // for alignment 64.
    static size_t data_size(size_t alignment) {
        auto pad = [&](size_t x) { return (x + alignment - 1) / alignment * alignment; };
        return pad(12) + pad(36) + pad(16);
    }
    static void add_data(Bytes& b, size_t alignment) {
        for (size_t i = 0; i < data_size(alignment); ++i) b.val<uint8_t>(static_cast<uint8_t>(i));
    }
};

// A complete file of the given version and alignment.
Bytes sample_file(uint32_t version, size_t alignment = 32) {
    Bytes b(version);
    // The reader assumes 32 when the key is absent, so the key is written only for other values.
    // It then comes first and moves every sample key up by one, which is what the `first` argument
    // of expect_sample_keys is for.
    const bool custom = alignment != 32;
    b.header(version, 3, SampleKeys::n_kv() + (custom ? 1 : 0));
    if (custom) b.kv<uint32_t>("general.alignment", GGUF_TYPE_UINT32, static_cast<uint32_t>(alignment));
    SampleKeys::add(b);
    SampleTensors::add_infos(b, alignment);
    // The data section begins at the next multiple of the alignment counted from the start of the
    // file, so the metadata has to be padded before the first data byte.
    b.pad(alignment);
    SampleTensors::add_data(b, alignment);
    return b;
}

// Every accessor agrees with SampleKeys, from key index `first` on.
void expect_sample_keys(const gguf_context* ctx, int first) {
    // A failed ASSERT in a helper leaves only the helper, and the calling test goes on. Here it
    // stops the loop from asking for key indices that do not exist.
    ASSERT_EQ(gguf_get_n_kv(ctx), first + SampleKeys::n_kv());
    const struct {
        const char* key;
        gguf_type type;
    } expected[] = {
        {"k.u8", GGUF_TYPE_UINT8},       {"k.i8", GGUF_TYPE_INT8},
        {"k.u16", GGUF_TYPE_UINT16},     {"k.i16", GGUF_TYPE_INT16},
        {"k.u32", GGUF_TYPE_UINT32},     {"k.i32", GGUF_TYPE_INT32},
        {"k.f32", GGUF_TYPE_FLOAT32},    {"k.bool", GGUF_TYPE_BOOL},
        {"k.str", GGUF_TYPE_STRING},     {"k.empty", GGUF_TYPE_STRING},
        {"k.arr_u32", GGUF_TYPE_ARRAY},  {"k.arr_str", GGUF_TYPE_ARRAY},
        {"k.arr_empty", GGUF_TYPE_ARRAY}, {"k.u64", GGUF_TYPE_UINT64},
        {"k.i64", GGUF_TYPE_INT64},      {"k.f64", GGUF_TYPE_FLOAT64},
    };
    // The table is in the order in which SampleKeys::add writes, so this checks three things at
    // once: the keys keep their file order, lookup by name returns that index, and the type is the
    // stored one.
    for (int i = 0; i < SampleKeys::n_kv(); ++i) {
        SCOPED_TRACE(expected[i].key);
        EXPECT_STREQ(gguf_get_key(ctx, first + i), expected[i].key);
        EXPECT_EQ(gguf_find_key(ctx, expected[i].key), first + i);
        EXPECT_EQ(gguf_get_kv_type(ctx, first + i), expected[i].type);
    }
    EXPECT_EQ(gguf_get_val_u8(ctx, gguf_find_key(ctx, "k.u8")), 200);
    EXPECT_EQ(gguf_get_val_i8(ctx, gguf_find_key(ctx, "k.i8")), -5);
    EXPECT_EQ(gguf_get_val_u16(ctx, gguf_find_key(ctx, "k.u16")), 60000);
    EXPECT_EQ(gguf_get_val_i16(ctx, gguf_find_key(ctx, "k.i16")), -30000);
    EXPECT_EQ(gguf_get_val_u32(ctx, gguf_find_key(ctx, "k.u32")), 4000000000u);
    EXPECT_EQ(gguf_get_val_i32(ctx, gguf_find_key(ctx, "k.i32")), -2000000000);
    EXPECT_EQ(gguf_get_val_f32(ctx, gguf_find_key(ctx, "k.f32")), 1.5f);
    EXPECT_TRUE(gguf_get_val_bool(ctx, gguf_find_key(ctx, "k.bool")));
    EXPECT_STREQ(gguf_get_val_str(ctx, gguf_find_key(ctx, "k.str")), "hello");
    EXPECT_STREQ(gguf_get_val_str(ctx, gguf_find_key(ctx, "k.empty")), "");
    EXPECT_EQ(gguf_get_val_u64(ctx, gguf_find_key(ctx, "k.u64")), (1ull << 40) + 7);
    EXPECT_EQ(gguf_get_val_i64(ctx, gguf_find_key(ctx, "k.i64")), -(1ll << 40));
    EXPECT_EQ(gguf_get_val_f64(ctx, gguf_find_key(ctx, "k.f64")), 0.1);

    const int arr = gguf_find_key(ctx, "k.arr_u32");
    EXPECT_EQ(gguf_get_arr_type(ctx, arr), GGUF_TYPE_UINT32);
    ASSERT_EQ(gguf_get_arr_n(ctx, arr), 3);
    // Numeric arrays are handed out as one pointer to the packed elements. String arrays are read
    // one element at a time through gguf_get_arr_str, as below.
    const uint32_t* u = static_cast<const uint32_t*>(gguf_get_arr_data(ctx, arr));
    EXPECT_EQ(u[0], 1u);
    EXPECT_EQ(u[1], 2u);
    EXPECT_EQ(u[2], 3u);

    const int strs = gguf_find_key(ctx, "k.arr_str");
    EXPECT_EQ(gguf_get_arr_type(ctx, strs), GGUF_TYPE_STRING);
    ASSERT_EQ(gguf_get_arr_n(ctx, strs), 3);
    EXPECT_STREQ(gguf_get_arr_str(ctx, strs, 0), "a");
    EXPECT_STREQ(gguf_get_arr_str(ctx, strs, 1), "");
    EXPECT_STREQ(gguf_get_arr_str(ctx, strs, 2), "ccc");

    const int empty = gguf_find_key(ctx, "k.arr_empty");
    EXPECT_EQ(gguf_get_arr_type(ctx, empty), GGUF_TYPE_FLOAT64);
    EXPECT_EQ(gguf_get_arr_n(ctx, empty), 0);
    EXPECT_NE(gguf_get_arr_data(ctx, empty), nullptr) << "empty arrays still have storage";
}

// Checks the tensor infos as the file states them, so it works in each mode, with or without a
// tensor context. The alignment must be the one given to sample_file, because the expected offsets
// derive from it.
void expect_sample_tensors(const gguf_context* ctx, size_t alignment) {
    ASSERT_EQ(gguf_get_n_tensors(ctx), 3);
    EXPECT_STREQ(gguf_get_tensor_name(ctx, 0), "t.f32");
    EXPECT_STREQ(gguf_get_tensor_name(ctx, 1), "t.q4_0");
    EXPECT_STREQ(gguf_get_tensor_name(ctx, 2), "t.i16");
    EXPECT_EQ(gguf_find_tensor(ctx, "t.i16"), 2);
    // Lookups report a missing name as -1, since 0 is a valid index.
    EXPECT_EQ(gguf_find_tensor(ctx, "missing"), -1);
    EXPECT_EQ(gguf_get_tensor_offset(ctx, 0), 0u);
    EXPECT_EQ(gguf_get_tensor_offset(ctx, 1), alignment);
    EXPECT_EQ(gguf_get_tensor_offset(ctx, 2) % alignment, 0u);
}

TEST(GgufRead, EmptyFileHasDataOffset32) {
    TempDir dir;
    // The header is 4 bytes of magic, 4 of version and two 8-byte counts. The file ends at byte
    // 24, before the data offset of 32, and load mode still accepts it because there is no data to
    // read.
    const std::string path = write_file(dir, "empty.gguf", Bytes().header(3, 0, 0).data);
    for (Mode mode : {Mode::kMetaOnly, Mode::kNoAlloc, Mode::kLoad}) {
        SCOPED_TRACE(static_cast<int>(mode));
        gguf_test::Read r = read_gguf(path, mode);
        ASSERT_NE(r.ctx, nullptr) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(gguf_get_version(r.ctx.get()), 3u);
        EXPECT_EQ(gguf_get_n_kv(r.ctx.get()), 0);
        EXPECT_EQ(gguf_get_n_tensors(r.ctx.get()), 0);
        EXPECT_EQ(gguf_get_alignment(r.ctx.get()), 32u);
        EXPECT_EQ(gguf_get_data_offset(r.ctx.get()), 32u) << "24 header bytes padded to 32";
        EXPECT_EQ(gguf_get_data(r.ctx.get()), nullptr);
        EXPECT_EQ(gguf_find_key(r.ctx.get(), "general.alignment"), -1);
        EXPECT_EQ(gguf_find_tensor(r.ctx.get(), "x"), -1);
        // A tensor context is made in the two modes that ask for one, even when it has no tensors
        // to hold.
        EXPECT_EQ(r.data_ctx != nullptr, mode != Mode::kMetaOnly);
        // Load mode puts one tensor for the whole data section in front of the others. Code that
        // walks the context must expect it there, and must not expect it in no-alloc mode.
        if (mode == Mode::kLoad) {
            ggml_tensor* blob = ggml_get_first_tensor(r.data_ctx);
            ASSERT_NE(blob, nullptr) << "an empty blob all the same";
            EXPECT_EQ(ggml_nelements(blob), 0);
            EXPECT_EQ(ggml_get_next_tensor(r.data_ctx, blob), nullptr);
        } else if (mode == Mode::kNoAlloc) {
            EXPECT_EQ(ggml_get_first_tensor(r.data_ctx), nullptr);
        }
    }
}

TEST(GgufRead, RejectsBadMagicPrintingOnlyWhatWasRead) {
    // The input is a std::string and not a C string because some cases contain zero bytes. Those
    // are built with an explicit length, without which they would end at the first zero.
    struct Case {
        std::string bytes;
        std::string shown;
        const char* what;
    };
    const Case cases[] = {
        {"", "", "an empty file"},
        {"GG", "GG", "fewer than four bytes: nothing past them is printed"},
        {std::string("GGML\x03\x00\x00\x00", 8), "GGML", "another container's magic"},
        {std::string("\x01GU\xff", 4), "\\x01GU\\xff", "unprintable bytes are escaped"},
        {std::string("GGU\0", 4), "GGU\\x00", "a zero byte does not cut the text short"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path =
            write_file(dir, "magic.gguf", std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()));
        gguf_test::Read r = read_gguf(path, Mode::kLoad);
        EXPECT_EQ(r.ctx, nullptr);
        EXPECT_EQ(r.data_ctx, nullptr);
        // Exact comparison shows that the text stops at the bytes really read: for the two-byte
        // file nothing may follow "GG" but the full stop.
        EXPECT_EQ(r.err, kFn + "invalid magic characters " + c.shown + ".\n");
    }

    // A null context with no message means that the file could not be opened. The caller has to
    // report that itself.
    gguf_test::Read missing = read_gguf(dir.file("does-not-exist.gguf"), Mode::kLoad);
    EXPECT_EQ(missing.ctx, nullptr);
    EXPECT_EQ(missing.err, "") << "a file that cannot be opened is not reported";
}

TEST(GgufRead, ReadsEveryValueTypeAndTensorInfo) {
    TempDir dir;
    const std::string path = write_file(dir, "sample.gguf", sample_file(3).data);
    gguf_test::Read r = read_gguf(path, Mode::kMetaOnly);
    ASSERT_NE(r.ctx, nullptr) << r.err;
    EXPECT_EQ(r.err, "");
    expect_sample_keys(r.ctx.get(), 0);
    expect_sample_tensors(r.ctx.get(), 32);
    EXPECT_EQ(r.data_ctx, nullptr) << "no tensor context without params.ctx";
    EXPECT_EQ(gguf_get_data(r.ctx.get()), nullptr);

    // The names are in the order of the type codes, so the 64-bit types come after the array type.
    // If a type were added without a name here, its entry would be null and the comparison would
    // fail.
    const char* names[GGUF_TYPE_COUNT] = {"u8", "i8", "u16", "i16", "u32", "i32", "f32",
                                          "bool", "str", "arr", "u64", "i64", "f64"};
    for (int t = 0; t < GGUF_TYPE_COUNT; ++t) {
        EXPECT_STREQ(gguf_type_name(static_cast<gguf_type>(t)), names[t]);
    }
}

// Both files come from the same sample code and differ only in the width of their length and count
// fields, so whatever the reader returns for one must hold for the other.
TEST(GgufRead, Version1ReadsLikeItsVersion3Twin) {
    TempDir dir;
    const Bytes v1 = sample_file(1);
    const Bytes v3 = sample_file(3);
    // If the fixture ignored the version, both files would have one layout and the comparison
    // would prove nothing.
    ASSERT_LT(v1.size(), v3.size()) << "the v1 fixture really uses the narrow fields";

    gguf_test::Read r1 = read_gguf(write_file(dir, "v1.gguf", v1.data), Mode::kLoad);
    gguf_test::Read r3 = read_gguf(write_file(dir, "v3.gguf", v3.data), Mode::kLoad);
    ASSERT_NE(r1.ctx, nullptr) << r1.err;
    ASSERT_NE(r3.ctx, nullptr) << r3.err;
    EXPECT_EQ(r1.err, kV1Warning) << "the deprecation line, once";
    EXPECT_EQ(r3.err, "");
    EXPECT_EQ(gguf_get_version(r1.ctx.get()), 1u);
    expect_sample_keys(r1.ctx.get(), 0);
    expect_sample_tensors(r1.ctx.get(), 32);

    const size_t size = SampleTensors::data_size(32);
    // The metadata lengths differ, so the data sections start at different file offsets, yet their
    // contents must be equal byte for byte.
    EXPECT_EQ(memcmp(gguf_get_data(r1.ctx.get()), gguf_get_data(r3.ctx.get()), size), 0);
    EXPECT_EQ(gguf_get_data_offset(r1.ctx.get()) % 32, 0u);
    EXPECT_LT(gguf_get_data_offset(r1.ctx.get()), gguf_get_data_offset(r3.ctx.get()));
}

TEST(GgufRead, OtherVersionsUseTheVersion3Layout) {
    TempDir dir;
    for (uint32_t version : {0u, 2u, 4u, 0xffffffffu}) {
        SCOPED_TRACE("version " + std::to_string(version));
        Bytes b = sample_file(3);
        // The version is the four bytes behind the magic. Only they are patched, so the rest stays
        // in the version 3 layout.
        memcpy(&b.data[4], &version, sizeof(version));
        gguf_test::Read r = read_gguf(write_file(dir, "v.gguf", b.data), Mode::kMetaOnly);
        ASSERT_NE(r.ctx, nullptr) << r.err;
        // No version is refused and none of these gives a warning. Version 1 alone is treated
        // differently, and the number is reported as it was stored.
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(gguf_get_version(r.ctx.get()), version);
        expect_sample_keys(r.ctx.get(), 0);
    }
}

TEST(GgufRead, DuplicateKeysKeepBothAndFindTheFirst) {
    TempDir dir;
    Bytes b;
    // The two records with the same key have different types. If the reader merged them or let the
    // second replace the first, the u32 read at index 0 would fail.
    b.header(3, 0, 3).kv<uint32_t>("dup", GGUF_TYPE_UINT32, 1).kv_str("other", "x")
        .kv_str("dup", "second");
    gguf_test::Read r = read_gguf(write_file(dir, "dup.gguf", b.data), Mode::kMetaOnly);
    ASSERT_NE(r.ctx, nullptr) << r.err;
    EXPECT_EQ(gguf_get_n_kv(r.ctx.get()), 3);
    EXPECT_EQ(gguf_find_key(r.ctx.get(), "dup"), 0);
    EXPECT_EQ(gguf_get_val_u32(r.ctx.get(), 0), 1u);
    // The second record cannot be found by name, but it can still be read by its index.
    EXPECT_STREQ(gguf_get_val_str(r.ctx.get(), 2), "second");
}

TEST(GgufRead, Alignment64PadsMetaAndTensors) {
    TempDir dir;
    const Bytes b = sample_file(3, 64);
    gguf_test::Read r = read_gguf(write_file(dir, "a64.gguf", b.data), Mode::kLoad);
    ASSERT_NE(r.ctx, nullptr) << r.err;
    EXPECT_EQ(gguf_get_alignment(r.ctx.get()), 64u);
    const size_t offset = gguf_get_data_offset(r.ctx.get());
    EXPECT_EQ(offset % 64, 0u);
    // The offset plus the padded data gives exactly the file size, so the reader's idea of the
    // layout leaves no bytes over and misses none.
    EXPECT_EQ(offset + SampleTensors::data_size(64), b.size());
    expect_sample_tensors(r.ctx.get(), 64);
    // general.alignment is key 0 in this file, so the sample keys begin at 1.
    expect_sample_keys(r.ctx.get(), 1);
    // the blob holds the three tensors each padded to 64: 64 + 64 + 64
    ggml_tensor* blob = ggml_get_first_tensor(r.data_ctx);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(ggml_nelements(blob), 192);
}

TEST(GgufRead, SmallAlignmentsLoad) {
    // alignments below the pool's 16 leave the data section unpadded for it
    TempDir dir;
    for (uint32_t alignment : {1u, 2u, 8u}) {
        SCOPED_TRACE("alignment " + std::to_string(alignment));
        Bytes b;
        b.header(3, 2, 1).kv<uint32_t>("general.alignment", GGUF_TYPE_UINT32, alignment);
        // The second tensor starts at 3 rounded up to the alignment: offset 3 for 1, 4 for 2 and 8
        // for 8.
        b.info("a", {3}, GGML_TYPE_I8, 0).info("b", {1}, GGML_TYPE_I8, (3 + alignment - 1) / alignment * alignment);
        // pad() counts from the start of the file while the offsets count from the data section.
        // The two agree because the section itself starts on a multiple of the alignment.
        b.pad(alignment).raw("xyz", 3).pad(alignment).raw("w", 1).pad(alignment);
        gguf_test::Read r = read_gguf(write_file(dir, "small.gguf", b.data), Mode::kLoad);
        ASSERT_NE(r.ctx, nullptr) << r.err;
        EXPECT_EQ(gguf_get_data_offset(r.ctx.get()) % alignment, 0u);
        // The 'w' is found only if the offset from the file is used as it stands. Rounding it to
        // the pool's own 16 would point at another byte.
        EXPECT_EQ(*static_cast<char*>(ggml_get_tensor(r.data_ctx, "b")->data), 'w');
    }
}

TEST(GgufRead, LoadModeMakesTheBlobAndPointsTensorsIntoIt) {
    TempDir dir;
    const Bytes b = sample_file(3);
    const std::string path = write_file(dir, "load.gguf", b.data);
    gguf_test::Read r = read_gguf(path, Mode::kLoad);
    ASSERT_NE(r.ctx, nullptr) << r.err;
    ASSERT_NE(r.data_ctx, nullptr);
    EXPECT_FALSE(ggml_get_no_alloc(r.data_ctx)) << "no_alloc restored to the caller's";

    ggml_tensor* blob = ggml_get_first_tensor(r.data_ctx);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blob->type, GGML_TYPE_I8);
    EXPECT_EQ(blob->n_dims, 1);
    EXPECT_STREQ(blob->name, "");
    const size_t size = SampleTensors::data_size(32);
    EXPECT_EQ(ggml_nbytes(blob), size);
    // The pointer given by the GGUF context is the blob's own storage, which lives in the tensor
    // context. It is valid only as long as that context is.
    EXPECT_EQ(gguf_get_data(r.ctx.get()), blob->data);
    const size_t offset = gguf_get_data_offset(r.ctx.get());
    EXPECT_EQ(memcmp(blob->data, b.data.data() + offset, size), 0);

    struct Want {
        const char* name;
        ggml_type type;
        int n_dims;
        int64_t ne[4];
    } const want[] = {
        {"t.f32", GGML_TYPE_F32, 1, {3, 1, 1, 1}},
        {"t.q4_0", GGML_TYPE_Q4_0, 2, {32, 2, 1, 1}},
        {"t.i16", GGML_TYPE_I16, 3, {2, 2, 2, 1}},
    };
    ggml_tensor* t = blob;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(want[i].name);
        // The walk goes on from the blob, so the tensors must follow it in the order of the file.
        t = ggml_get_next_tensor(r.data_ctx, t);
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(t->name, want[i].name);
        EXPECT_EQ(t->type, want[i].type);
        EXPECT_EQ(t->n_dims, want[i].n_dims);
        for (int j = 0; j < 4; ++j) EXPECT_EQ(t->ne[j], want[i].ne[j]);
        // Tensors own no data of their own: each pointer is the blob's start plus the offset
        // stored in the file.
        EXPECT_EQ(t->data, static_cast<char*>(blob->data) + gguf_get_tensor_offset(r.ctx.get(), i));
    }
    EXPECT_EQ(ggml_get_next_tensor(r.data_ctx, t), nullptr);
    // With the pool full to the last byte, the caller cannot create further tensors in this
    // context.
    EXPECT_EQ(ggml_used_mem(r.data_ctx), ggml_get_mem_size(r.data_ctx)) << "the pool is exact";

    // The same file without its data: the tensors keep their names and shapes but have no address,
    // and the caller may assign one later.
    gguf_test::Read meta = read_gguf(path, Mode::kNoAlloc);
    ASSERT_NE(meta.ctx, nullptr) << meta.err;
    EXPECT_TRUE(ggml_get_no_alloc(meta.data_ctx));
    EXPECT_EQ(gguf_get_data(meta.ctx.get()), nullptr);
    int n = 0;
    for (ggml_tensor* m = ggml_get_first_tensor(meta.data_ctx); m;
         m = ggml_get_next_tensor(meta.data_ctx, m), ++n) {
        EXPECT_STREQ(m->name, want[n].name) << "no blob in front without data";
        EXPECT_EQ(m->data, nullptr);
    }
    EXPECT_EQ(n, 3);
    EXPECT_EQ(ggml_get_tensor(meta.data_ctx, "t.q4_0")->ne[1], 2);
}

TEST(GgufRead, MetadataModesNeverTouchTheDataSection) {
    // a 4 TiB tensor declared in a file of a few dozen bytes
    TempDir dir;
    Bytes b;
    // 2^40 floats of 4 bytes are 2^42 bytes. That size is valid in itself, so only a comparison
    // with the real length of the file can refuse it.
    b.header(3, 1, 0).info("huge", {1ull << 40}, GGML_TYPE_F32, 0);
    const std::string path = write_file(dir, "huge.gguf", b.data);

    // Neither mode reads tensor data, so a file that holds nothing but metadata is acceptable to
    // both.
    for (Mode mode : {Mode::kMetaOnly, Mode::kNoAlloc}) {
        gguf_test::Read r = read_gguf(path, mode);
        ASSERT_NE(r.ctx, nullptr) << r.err;
        EXPECT_EQ(r.err, "");
    }
    gguf_test::Read load = read_gguf(path, Mode::kLoad);
    EXPECT_EQ(load.ctx, nullptr);
    EXPECT_EQ(load.data_ctx, nullptr);
    EXPECT_EQ(load.err, kFn + "failed to read tensor data\n") << "refused before any allocation";
}

TEST(GgufRead, LongNamesAreCutInTheTensorContextOnly) {
    TempDir dir;
    const std::string name(100, 'n');
    Bytes b;
    b.header(3, 1, 0).info(name, {4}, GGML_TYPE_F32, 0).pad(32).zeros(32);
    gguf_test::Read r = read_gguf(write_file(dir, "name.gguf", b.data), Mode::kNoAlloc);
    ASSERT_NE(r.ctx, nullptr) << r.err;
    // The GGUF context keeps all 100 characters, but a tensor record has room for 63 and the
    // terminator. For longer names the two contexts give different spellings of the same tensor,
    // which matters to code that matches them by name.
    EXPECT_EQ(gguf_get_tensor_name(r.ctx.get(), 0), name);
    EXPECT_EQ(std::string(ggml_get_first_tensor(r.data_ctx)->name), name.substr(0, 63));
}

// A file that fails: its bytes, the mode, the exact text on stderr.
struct Malformed {
    const char* what;
    Bytes bytes;
    Mode mode;
    std::string err;
};

std::vector<Malformed> malformed_cases() {
    // The prefixes carry no newline: a case adds either a newline alone or a colon with the
    // detail.
    const std::string kv_fail = kFn + "failed to read key-value pairs";
    const std::string info_fail = kFn + "failed to read tensor info";
    std::vector<Malformed> cases;
    // The mode defaults to load. Cases that pass kMetaOnly show that their check is made while the
    // metadata is parsed and does not depend on the data being read.
    auto add = [&](const char* what, Bytes b, std::string err, Mode mode = Mode::kLoad) {
        cases.push_back({what, std::move(b), mode, std::move(err)});
    };
    // This one is reused for files that take several steps to build. add() takes its bytes by
    // value, so clearing b afterwards does not change a stored case.
    Bytes b;

    // header
    add("version cut short", Bytes().raw("GGUF", 4).raw("\x03\x00", 2), kFn + "failed to read header\n");
    // The second 8-byte count has only four bytes.
    add("counts cut short", Bytes().raw("GGUF", 4).u32(3).u64(0).u32(0), kFn + "failed to read header\n");
    // Version 1 counts are 4 bytes each, so one is whole and the other is missing. The warning
    // comes first because the version has been read by then.
    add("version-1 counts cut short: the warning, then the failure",
        Bytes(1).raw("GGUF", 4).u32(1).u32(0), kV1Warning + kFn + "failed to read header\n");

    // key/value section
    add("key cut short", Bytes().header(3, 0, 1).u64(10).raw("gene", 4).u8(0),
        kv_fail + ": string of 10 bytes, but only 5 bytes are left in the file\n");
    // Fourteen bytes are enough for one record as far as the n_kv check can tell, so the failure
    // comes later, when the type code is read.
    add("type code missing", Bytes().header(3, 0, 1).str("abcdef"), kv_fail + "\n");
    // Here the check of n_kv against the bytes left fires before any record is parsed: 8 bytes of
    // length and one character are too few for even the smallest record.
    add("a record cannot fit in what is left", Bytes().header(3, 0, 1).str("k"),
        kv_fail + ": n_kv 1 is more than the 9 bytes left in the file can hold (at most 0)\n");
    // The u64 needs eight bytes and finds four.
    add("value cut short", Bytes().header(3, 0, 1).key("k", GGUF_TYPE_UINT64).u32(7), kv_fail + "\n");
    add("string value cut short", Bytes().header(3, 0, 1).key("k", GGUF_TYPE_STRING).u64(5).raw("ab", 2),
        kv_fail + ": string of 5 bytes, but only 2 bytes are left in the file\n");
    // The valid codes are 0 to 12, so 13 is the first one past the end. A value follows it, which
    // makes the code itself the only possible cause of the failure.
    add("value type 13 is invalid", Bytes().header(3, 0, 1).key("k", 13).u32(0), kv_fail + "\n");
    add("value type 0xffffffff", Bytes().header(3, 0, 1).key("k", 0xffffffffu).u32(0), kv_fail + "\n");
    // The count is 0, so nothing would have to be read for the elements. The nested type alone is
    // enough to refuse the key.
    add("array of arrays", Bytes().header(3, 0, 1).key("k", GGUF_TYPE_ARRAY).u32(GGUF_TYPE_ARRAY).u64(0),
        kv_fail + "\n");
    add("array element type 13", Bytes().header(3, 0, 1).key("k", GGUF_TYPE_ARRAY).u32(13).u64(0),
        kv_fail + "\n");
    // Two u16 need 4 bytes and 3 are left: one whole element and one stray byte.
    add("array elements cut short",
        Bytes().header(3, 0, 1).key("k", GGUF_TYPE_ARRAY).u32(GGUF_TYPE_UINT16).u64(2).val<uint16_t>(1).raw("x", 1),
        kv_fail + ": key 'k': array of 2 u16 elements, but only 3 bytes are left in the file\n");
    // The 18 bytes left could hold two 8-byte lengths, so the count passes its check. The failure
    // comes when the second string is read, and so the message has no detail.
    add("string array cut short",
        Bytes().header(3, 0, 1).key("k", GGUF_TYPE_ARRAY).u32(GGUF_TYPE_STRING).u64(2).str("0123456789"),
        kv_fail + "\n");
    // The record is 9 bytes of key, 4 of type and 9 of string, 22 in all. The count has to be
    // compared with that before it is used to size an allocation.
    add("n_kv 2^60: no allocation of 2^60 records", Bytes().header(3, 0, 1ull << 60).kv_str("k", "v"),
        kv_fail + ": n_kv 1152921504606846976 is more than the 22 bytes left in the file can hold (at most 1)\n");
    // The five bytes behind the length make the record long enough to pass the n_kv check, so it
    // is the string length that gets refused.
    add("key length 2^62", Bytes().header(3, 0, 1).u64(1ull << 62).raw("kkkkk", 5),
        kv_fail + ": string of 4611686018427387904 bytes, but only 5 bytes are left in the file\n");
    add("key length 2^64 - 1: length + 1 must not wrap to an empty allocation",
        Bytes().header(3, 0, 1).u64(~0ull).raw("keykey", 6),
        kv_fail + ": string of 18446744073709551615 bytes, but only 6 bytes are left in the file\n");
    // 2^61 elements of 8 bytes are 2^64, which wraps to 0 and would seem to fit in the 8 bytes
    // that follow. Limiting the count to the largest 32-bit int first rules out the wrap.
    add("array count times element size overflows",
        Bytes().header(3, 0, 1).key("k", GGUF_TYPE_ARRAY).u32(GGUF_TYPE_UINT64).u64(1ull << 61).u64(0),
        kv_fail + ": key 'k': array of 2305843009213693952 elements (at most 2147483647)\n");
    // 1000 elements need 4000 bytes. The check compares that with the file before storage is
    // allocated.
    add("array larger than the file",
        Bytes().header(3, 0, 1).key("k", GGUF_TYPE_ARRAY).u32(GGUF_TYPE_UINT32).u64(1000).u32(0),
        kv_fail + ": key 'k': array of 1000 u32 elements, but only 4 bytes are left in the file\n");
    // Each string takes at least its 8-byte length field, so 100000 strings cannot be held in 8
    // bytes even if all of them are empty.
    add("string array count larger than the file can hold",
        Bytes().header(3, 0, 1).key("k", GGUF_TYPE_ARRAY).u32(GGUF_TYPE_STRING).u64(100000).u64(0),
        kv_fail + ": key 'k': array of 100000 strings, but only 8 bytes are left in the file\n");

    // tensor infos
    b = Bytes();
    // The first info is whole and the second has only half of its 8-byte offset, so the failure
    // comes after one tensor was already read.
    b.header(3, 2, 0).info("a", {4}, GGML_TYPE_F32, 0).str("b").u32(1).u64(4).u32(GGML_TYPE_F32).u32(0);
    add("last tensor info cut short", b, info_fail + "\n");
    // All five extents are present, so the file is not short. The count is refused because a
    // tensor has room for four.
    add("n_dims 5", Bytes().header(3, 1, 0).str("t").u32(5).u64(1).u64(1).u64(1).u64(1).u64(1).u32(0).u64(0),
        info_fail + "\n");
    // Zero dimensions would leave a tensor with no extents of its own, so the lower bound is
    // checked as well as the upper one.
    add("n_dims 0", Bytes().header(3, 1, 0).str("t").u32(0).u32(GGML_TYPE_F32).u64(0),
        info_fail + ": tensor 't': n_dims 0 (1 to 4)\n");
    // Extents are stored unsigned but held as int64_t, where 2^63 would turn negative.
    add("ne above 2^63", Bytes().header(3, 1, 0).info("t", {1ull << 63}, GGML_TYPE_F32, 0),
        info_fail + ": tensor 't': ne[0] = 9223372036854775808 (at most 9223372036854775807)\n");
    add("tensor type 19", Bytes().header(3, 1, 0).info("t", {4}, 19, 0),
        info_fail + ": tensor 't': type 19 (0 to 18, except the retired 4 and 5)\n");
    // Retired codes lie inside the valid range, so a plain range check would let them through.
    // Their block size is 0, and the row length check divides by it.
    add("retired tensor type 4", Bytes().header(3, 1, 0).info("t", {4}, 4, 0),
        info_fail + ": tensor 't': type 4 (0 to 18, except the retired 4 and 5)\n");
    add("retired tensor type 5", Bytes().header(3, 1, 0).info("t", {4}, 5, 0),
        info_fail + ": tensor 't': type 5 (0 to 18, except the retired 4 and 5)\n");
    // One info with a one-letter name and one extent is 9 + 4 + 8 + 4 + 8 = 33 bytes, so at most
    // one fits.
    add("n_tensors 2^60", Bytes().header(3, 1ull << 60, 0).info("t", {4}, GGML_TYPE_F32, 0),
        info_fail + ": n_tensors 1152921504606846976 is more than the 33 bytes left in the file can hold (at most 1)\n");

    // shapes and sizes
    add("element count overflows 64 bits", Bytes().header(3, 1, 0).info("t", {1ull << 32, 1ull << 32}, GGML_TYPE_F32, 0),
        kFn + "tensor 't' is too large: 4294967296 x 4294967296 x 1 x 1 elements of f32 (at most 9223372036854775807 bytes)\n");
    // The element count fits in 64 bits here, but at 4 bytes each the size is 2^64. Elements and
    // bytes therefore need separate checks.
    add("bytes overflow 63 bits", Bytes().header(3, 1, 0).info("t", {1ull << 62}, GGML_TYPE_F32, 0),
        kFn + "tensor 't' is too large: 4611686018427387904 x 1 x 1 x 1 elements of f32 (at most 9223372036854775807 bytes)\n",
        Mode::kMetaOnly);
    // A q4_0 block always holds 32 elements, so 33 would leave a block incomplete.
    add("q4_0 with 33 elements", Bytes().header(3, 1, 0).info("w", {33}, GGML_TYPE_Q4_0, 0),
        kFn + "tensor 'w' number of elements (33) is not a multiple of block size (32)\n", Mode::kMetaOnly);
    // 48 * 2 = 96 is three whole blocks, so the check on the total passes. Rows must be whole
    // blocks as well, and only the second check sees that.
    add("q4_0 {48, 2}: 96 elements, but rows of 1.5 blocks", Bytes().header(3, 1, 0).info("w", {48, 2}, GGML_TYPE_Q4_0, 0),
        kFn + "tensor 'w' row length ne[0] (48) is not a multiple of block size (32)\n", Mode::kMetaOnly);

    // alignment
    auto aligned = [](Bytes key) {
        Bytes b;
        b.header(3, 0, 1);
        // The key was built in a separate buffer with no header, so its bytes are appended behind
        // a header that announces one key.
        b.data.insert(b.data.end(), key.data.begin(), key.data.end());
        return b;
    };
    // Padding rounds by dividing by the alignment, so 0 must be refused before any offset is
    // computed.
    add("alignment 0", aligned(Bytes().kv<uint32_t>("general.alignment", GGUF_TYPE_UINT32, 0)),
        kFn + "invalid alignment: general.alignment is 0 (must be a non-zero power of two)\n", Mode::kMetaOnly);
    add("alignment 3", aligned(Bytes().kv<uint32_t>("general.alignment", GGUF_TYPE_UINT32, 3)),
        kFn + "invalid alignment: general.alignment is 3 (must be a non-zero power of two)\n", Mode::kMetaOnly);
    // The value 32 would be fine. It is the stored type that is refused, so the getter's type
    // assertion is never reached.
    add("alignment stored as u64", aligned(Bytes().kv<uint64_t>("general.alignment", GGUF_TYPE_UINT64, 32)),
        kFn + "invalid alignment: general.alignment is of type u64 (must be u32)\n", Mode::kMetaOnly);

    // data section
    b = Bytes();
    // Eight floats are 32 bytes, and from offset 16 they would end at 48 in a section of 32.
    b.header(3, 1, 0).info("t", {8}, GGML_TYPE_F32, 16).pad(32).zeros(32);
    add("tensor bytes past the end of the data section", b,
        kFn + "tensor 't' data (32 bytes at offset 16) lies outside the data section (32 bytes)\n");
    b = Bytes();
    // 2^64 - 1 + 32 wraps to 31, which is less than 32. A check that adds offset and size without
    // guarding against the wrap would accept this tensor.
    b.header(3, 1, 0).info("t", {8}, GGML_TYPE_F32, ~0ull).pad(32).zeros(32);
    add("tensor offset 2^64 - 1", b,
        kFn + "tensor 't' data (32 bytes at offset 18446744073709551615) lies outside the data section (32 bytes)\n");
    b = Bytes();
    // The tensor itself lies within the declared section, but the file holds 31 of its 32 bytes,
    // so reading the data is what fails.
    b.header(3, 1, 0).info("t", {8}, GGML_TYPE_F32, 0).pad(32).zeros(31);
    add("data section one byte short", b, kFn + "failed to read tensor data\n");
    return cases;
}

TEST(GgufRead, MalformedFilesFailWithOneMessage) {
    TempDir dir;
    for (const Malformed& c : malformed_cases()) {
        SCOPED_TRACE(c.what);
        gguf_test::Read r = read_gguf(write_file(dir, "bad.gguf", c.bytes.data), c.mode);
        EXPECT_EQ(r.ctx, nullptr);
        // A failed load must leave no tensor context behind, since the caller would have no reason
        // to look for one to free.
        EXPECT_EQ(r.data_ctx, nullptr);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(GgufRead, EveryTruncationFails) {
    // cut the sample at every length: in load mode no prefix is a whole
    // file, and the metadata modes fail until the last tensor info is whole
    TempDir dir;
    for (uint32_t version : {1u, 3u}) {
        const Bytes full = sample_file(version);
        // The uncut file is read without data just to learn where its data section starts.
        gguf_test::Read whole = read_gguf(write_file(dir, "t.gguf", full.data), Mode::kNoAlloc);
        ASSERT_NE(whole.ctx, nullptr) << whole.err;
        const size_t data_offset = gguf_get_data_offset(whole.ctx.get());
        for (size_t len = 0; len < full.size(); ++len) {
            SCOPED_TRACE("version " + std::to_string(version) + ", " + std::to_string(len) + " bytes");
            const std::vector<uint8_t> cut(full.data.begin(), full.data.begin() + len);
            const std::string path = write_file(dir, "t.gguf", cut);
            gguf_test::Read load = read_gguf(path, Mode::kLoad);
            // Even losing the very last byte must fail. That byte is only padding behind the 16
            // bytes of t.i16, but the section size includes the padding.
            EXPECT_EQ(load.ctx, nullptr);
            EXPECT_EQ(load.data_ctx, nullptr);
            const size_t lines = std::count(load.err.begin(), load.err.end(), '\n');
            // A version 1 file gives its warning as soon as the 4 magic bytes and the 4 version
            // bytes have been read, so from length 8 on there are two lines. Shorter cuts fail
            // before the version is known.
            EXPECT_EQ(lines, version == 1 && len >= 8 ? 2u : 1u) << load.err;
            // Padding before the data section is at most 31 bytes, so a cut at least 32 bytes
            // before it is certain to fall inside the metadata. Cuts closer than that may lose
            // nothing but padding, which the metadata mode accepts, so nothing is asserted for
            // them.
            if (len + 32 <= data_offset) {
                gguf_test::Read meta = read_gguf(path, Mode::kMetaOnly);
                EXPECT_EQ(meta.ctx, nullptr);
            }
        }
    }
}

TEST(GgufRead, CorruptBytesNeverCrash) {
    // every byte of a small file replaced by a few hostile values: the reader
    // may accept or refuse, but under the sanitizers it must never misbehave,
    // and what it accepts must be self-consistent
    TempDir dir;
    const Bytes full = sample_file(3);
    // The ends of the byte range, 1, and the two values on either side of the sign bit. In a
    // length, count or offset field they give very small or very large numbers, depending on which
    // byte is hit.
    const uint8_t values[] = {0x00, 0x01, 0x7f, 0x80, 0xff};
    int accepted = 0;
    for (size_t pos = 0; pos < full.size(); ++pos) {
        for (uint8_t v : values) {
            Bytes b = full;
            // Writing the value already there would test the unchanged file again and count it as
            // accepted.
            if (b.data[pos] == v) continue;
            b.data[pos] = v;
            gguf_test::Read r = read_gguf(write_file(dir, "f.gguf", b.data), Mode::kLoad);
            if (r.ctx == nullptr) {
                EXPECT_EQ(r.data_ctx, nullptr);
                // A refusal has to say something: an empty message is reserved for a file that
                // cannot be opened.
                EXPECT_FALSE(r.err.empty()) << "position " << pos;
                continue;
            }
            ++accepted;
            char* begin = static_cast<char*>(gguf_get_data(r.ctx.get()));
            ggml_tensor* blob = ggml_get_first_tensor(r.data_ctx);
            ASSERT_NE(blob, nullptr);
            // The walk starts behind the blob, so only the tensors that point into it are compared
            // with its bounds.
            for (ggml_tensor* t = ggml_get_next_tensor(r.data_ctx, blob); t;
                 t = ggml_get_next_tensor(r.data_ctx, t)) {
                EXPECT_GE(static_cast<char*>(t->data), begin);
                // A tensor may end exactly where the blob does, so the upper bound is inclusive.
                // The sum includes the tensor's own size, which a corrupt extent or type changes.
                EXPECT_LE(static_cast<char*>(t->data) + ggml_nbytes(t), begin + ggml_nbytes(blob))
                    << "position " << pos << " value " << int(v);
            }
        }
    }
    EXPECT_GT(accepted, 0) << "the data bytes themselves are free to change";
}

// The typed getters have no way to return an error, so a wrong type ends the process. Callers have
// to ask gguf_get_kv_type, and gguf_get_arr_type for arrays, before reading a value they did not
// write themselves.
TEST(GgufReadDeathTest, GettersAssertTheStoredType) {
    TempDir dir;
    const std::string path = write_file(dir, "sample.gguf", sample_file(3).data);
    gguf_test::Read r = read_gguf(path, Mode::kMetaOnly);
    ASSERT_NE(r.ctx, nullptr);
    const gguf_context* ctx = r.ctx.get();
    const int str = gguf_find_key(ctx, "k.str");
    const int arr = gguf_find_key(ctx, "k.arr_u32");
    // EXPECT_DEATH runs the call in a child process, so the same context can be used again for the
    // next check.
    EXPECT_DEATH(gguf_get_val_u32(ctx, str), assert_regex("ctx->kv[key_id].type == GGUF_TYPE_UINT32"));
    EXPECT_DEATH(gguf_get_val_str(ctx, arr), assert_regex("ctx->kv[key_id].type == GGUF_TYPE_STRING"));
    EXPECT_DEATH(gguf_get_arr_n(ctx, str), assert_regex("ctx->kv[key_id].type == GGUF_TYPE_ARRAY"));
    // The key is an array, so the type of the value is right. It is the element type, u32 in place
    // of string, that stops the call.
    EXPECT_DEATH(gguf_get_arr_str(ctx, arr, 0),
                 assert_regex("ctx->kv[key_id].value.arr.type == GGUF_TYPE_STRING"));
}

} // namespace
