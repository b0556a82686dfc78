// GGUF writer and editing: setters, copying key/values, tensor offsets, the
// meta part and whole files read back by the reader, and write failures.
#include "gguf-fixture.h"

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

using gguf_test::Bytes;
using gguf_test::GgufPtr;
using gguf_test::Mode;
using gguf_test::read_file;
using gguf_test::read_gguf;
using gguf_test::write_file;
using hostlm_test::assert_regex;
using hostlm_test::Context;
using hostlm_test::TempDir;

namespace {

// The size has to be asked for first, because the fill call receives only a pointer and cannot
// know how much room there is. The context must not change between the two calls, or the buffer no
// longer fits the meta part.
std::vector<uint8_t> meta_of(const gguf_context* ctx) {
    std::vector<uint8_t> meta(gguf_get_meta_size(ctx));
    gguf_get_meta_data(ctx, meta.data());
    return meta;
}

// Three tensors of 10, 40 and 32 bytes with recognisable data.
struct ThreeTensors {
    // This context holds the tensors and their data, so the pointers in t are usable only while
    // the struct lives. The 16 KiB cover three small tensors, and a bigger one needs this figure
    // raised.
    Context ctx{16 * 1024};
    ggml_tensor* t[3];

    ThreeTensors() {
        // The sizes are chosen around the default alignment of 32: 10 bytes pad to 32, 5 x 2
        // floats make 40 bytes and pad to 64, and 4 x 2 x 2 values of two bytes make exactly 32
        // and need no padding.
        t[0] = ggml_new_tensor_1d(ctx, GGML_TYPE_I8, 10);
        t[1] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 5, 2);
        t[2] = ggml_new_tensor_3d(ctx, GGML_TYPE_I16, 4, 2, 2);
        const char* names[3] = {"a", "b.weight", "c"};
        for (int i = 0; i < 3; ++i) {
            ggml_set_name(t[i], names[i]);
            uint8_t* d = static_cast<uint8_t*>(t[i]->data);
            // The first bytes are 1, 18 and 35 for the three tensors, so data read from the wrong
            // tensor is noticed. The largest value is 34 + 31 + 1 = 66, so nothing wraps and no
            // data byte is 0, which keeps data distinct from the zero padding.
            for (size_t j = 0; j < ggml_nbytes(t[i]); ++j) d[j] = static_cast<uint8_t>(17 * i + j + 1);
        }
    }
    // The order of adding fixes both the tensor indices and the offsets that the tests expect, so
    // t must stay in the order a, b.weight, c.
    void add_to(gguf_context* g) const {
        for (ggml_tensor* x : t) gguf_add_tensor(g, x);
    }
};

// Every setter, with the edge values that matter.
void set_all_types(gguf_context* ctx) {
    // The order of these calls is part of the contract: expect_all_types compares the keys by
    // position. A new key here needs an entry at the same place there, and a new total in both the
    // count and the array.
    gguf_set_val_u8(ctx, "u8", 255);
    gguf_set_val_i8(ctx, "i8", -128);
    gguf_set_val_u16(ctx, "u16", 65535);
    gguf_set_val_i16(ctx, "i16", -32768);
    gguf_set_val_u32(ctx, "u32", 0xdeadbeefu);
    gguf_set_val_i32(ctx, "i32", INT32_MIN);
    gguf_set_val_f32(ctx, "f32", -0.25f);
    gguf_set_val_bool(ctx, "bool.false", false);
    gguf_set_val_bool(ctx, "bool.true", true);
    gguf_set_val_str(ctx, "str", "text with spaces");
    gguf_set_val_str(ctx, "str.empty", "");
    gguf_set_val_u64(ctx, "u64", UINT64_MAX);
    gguf_set_val_i64(ctx, "i64", INT64_MIN);
    gguf_set_val_f64(ctx, "f64", 1e300);
    // The array mixes a negative value, zero and the largest int32, so a wrong element width or a
    // lost sign shows in the elements checked at both ends.
    const int32_t ints[4] = {-1, 0, 1, INT32_MAX};
    gguf_set_arr_data(ctx, "arr.i32", GGUF_TYPE_INT32, ints, 4);
    const double dbl[2] = {0.5, -2.0};
    gguf_set_arr_data(ctx, "arr.f64", GGUF_TYPE_FLOAT64, dbl, 2);
    const bool flags[3] = {true, false, true};
    gguf_set_arr_data(ctx, "arr.bool", GGUF_TYPE_BOOL, flags, 3);
    // An array without elements still carries its element type. The null pointer is acceptable
    // here because a count of 0 leaves nothing to read.
    gguf_set_arr_data(ctx, "arr.empty", GGUF_TYPE_UINT8, nullptr, 0);
    // The empty string stands in the middle so that a reader or copier that skips zero-length
    // entries would shift "gamma" to index 1 and be caught.
    const char* words[3] = {"alpha", "", "gamma"};
    gguf_set_arr_str(ctx, "arr.str", words, 3);
}

// The same checks run on a context just filled by the setters and on one read back from disk, so a
// difference between the two points at writing or reading. A failed ASSERT leaves only this
// function, and the calling test goes on.
void expect_all_types(const gguf_context* ctx) {
    ASSERT_EQ(gguf_get_n_kv(ctx), 19);
    const char* keys[19] = {"u8",  "i8",       "u16",       "i16",     "u32",     "i32",
                            "f32", "bool.false", "bool.true", "str",   "str.empty", "u64",
                            "i64", "f64",      "arr.i32",   "arr.f64", "arr.bool", "arr.empty",
                            "arr.str"};
    // Comparing by index rather than by lookup is what proves the order. The checks after this
    // loop find their keys by name and would pass in any order.
    for (int i = 0; i < 19; ++i) EXPECT_STREQ(gguf_get_key(ctx, i), keys[i]) << "order kept";

    EXPECT_EQ(gguf_get_val_u8(ctx, gguf_find_key(ctx, "u8")), 255);
    EXPECT_EQ(gguf_get_val_i8(ctx, gguf_find_key(ctx, "i8")), -128);
    EXPECT_EQ(gguf_get_val_u16(ctx, gguf_find_key(ctx, "u16")), 65535);
    EXPECT_EQ(gguf_get_val_i16(ctx, gguf_find_key(ctx, "i16")), -32768);
    EXPECT_EQ(gguf_get_val_u32(ctx, gguf_find_key(ctx, "u32")), 0xdeadbeefu);
    EXPECT_EQ(gguf_get_val_i32(ctx, gguf_find_key(ctx, "i32")), INT32_MIN);
    // Exact comparison is right here, because -0.25 has an exact float form and storing a value
    // must not change its bits. The same holds for the double further down, which has to come back
    // as the identical bit pattern.
    EXPECT_EQ(gguf_get_val_f32(ctx, gguf_find_key(ctx, "f32")), -0.25f);
    EXPECT_FALSE(gguf_get_val_bool(ctx, gguf_find_key(ctx, "bool.false")));
    EXPECT_TRUE(gguf_get_val_bool(ctx, gguf_find_key(ctx, "bool.true")));
    EXPECT_STREQ(gguf_get_val_str(ctx, gguf_find_key(ctx, "str")), "text with spaces");
    EXPECT_STREQ(gguf_get_val_str(ctx, gguf_find_key(ctx, "str.empty")), "");
    EXPECT_EQ(gguf_get_val_u64(ctx, gguf_find_key(ctx, "u64")), UINT64_MAX);
    EXPECT_EQ(gguf_get_val_i64(ctx, gguf_find_key(ctx, "i64")), INT64_MIN);
    EXPECT_EQ(gguf_get_val_f64(ctx, gguf_find_key(ctx, "f64")), 1e300);

    const int i32 = gguf_find_key(ctx, "arr.i32");
    EXPECT_EQ(gguf_get_arr_type(ctx, i32), GGUF_TYPE_INT32);
    // The count has to be an ASSERT, since the lines after it read up to ints[3] and would run off
    // a shorter array.
    ASSERT_EQ(gguf_get_arr_n(ctx, i32), 4);
    const int32_t* ints = static_cast<const int32_t*>(gguf_get_arr_data(ctx, i32));
    EXPECT_EQ(ints[0], -1);
    EXPECT_EQ(ints[3], INT32_MAX);
    const int f64 = gguf_find_key(ctx, "arr.f64");
    ASSERT_EQ(gguf_get_arr_n(ctx, f64), 2);
    EXPECT_EQ(static_cast<const double*>(gguf_get_arr_data(ctx, f64))[1], -2.0);
    const int flags = gguf_find_key(ctx, "arr.bool");
    EXPECT_EQ(gguf_get_arr_type(ctx, flags), GGUF_TYPE_BOOL);
    ASSERT_EQ(gguf_get_arr_n(ctx, flags), 3);
    // Booleans are examined as raw bytes, which pins the storage to one byte per element with the
    // values 1 and 0. Reading them as bool would hide any other non-zero value.
    const uint8_t* b = static_cast<const uint8_t*>(gguf_get_arr_data(ctx, flags));
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(b[2], 1);
    const int empty = gguf_find_key(ctx, "arr.empty");
    EXPECT_EQ(gguf_get_arr_type(ctx, empty), GGUF_TYPE_UINT8);
    EXPECT_EQ(gguf_get_arr_n(ctx, empty), 0);
    const int strs = gguf_find_key(ctx, "arr.str");
    EXPECT_EQ(gguf_get_arr_type(ctx, strs), GGUF_TYPE_STRING);
    ASSERT_EQ(gguf_get_arr_n(ctx, strs), 3);
    EXPECT_STREQ(gguf_get_arr_str(ctx, strs, 0), "alpha");
    EXPECT_STREQ(gguf_get_arr_str(ctx, strs, 1), "");
    EXPECT_STREQ(gguf_get_arr_str(ctx, strs, 2), "gamma");
}

// The header is 24 bytes: 4 for the magic, 4 for the version and 8 for each of the two counts.
// Padding to the default alignment of 32 gives the 32 bytes expected even with no keys and no
// tensors.
TEST(GgufWrite, EmptyContextMetaIs32Bytes) {
    GgufPtr ctx(gguf_init_empty());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(gguf_get_version(ctx.get()), 3u);
    EXPECT_EQ(gguf_get_alignment(ctx.get()), 32u);
    EXPECT_EQ(gguf_get_data_offset(ctx.get()), 0u);
    EXPECT_EQ(gguf_get_data(ctx.get()), nullptr);
    EXPECT_EQ(gguf_get_n_kv(ctx.get()), 0);
    EXPECT_EQ(gguf_get_n_tensors(ctx.get()), 0);

    ASSERT_EQ(gguf_get_meta_size(ctx.get()), 32u);
    // Only the first 8 bytes are spelled out, with version 3 stored low byte first. The resize
    // supplies zeros for both counts and for the 8 bytes of padding.
    std::vector<uint8_t> expected = {0x47, 0x47, 0x55, 0x46, 0x03, 0x00, 0x00, 0x00};
    expected.resize(32, 0);
    // a canary right behind the meta part catches a write past its size
    std::vector<uint8_t> meta(33, 0xa5);
    gguf_get_meta_data(ctx.get(), meta.data());
    EXPECT_EQ(meta[32], 0xa5);
    // The canary byte is dropped before the comparison, because vectors of different length are
    // never equal.
    meta.resize(32);
    EXPECT_EQ(meta, expected);
}

TEST(GgufWrite, RoundTripOfEveryValueTypeAndTensor) {
    TempDir dir;
    ThreeTensors tensors;
    GgufPtr out(gguf_init_empty());
    set_all_types(out.get());
    tensors.add_to(out.get());
    expect_all_types(out.get());
    // Offsets count from the start of the data section, not of the file. With sizes padded to 32
    // and 64 they run 0, 0 + 32 = 32 and 32 + 64 = 96.
    EXPECT_EQ(gguf_get_tensor_offset(out.get(), 0), 0u);
    EXPECT_EQ(gguf_get_tensor_offset(out.get(), 1), 32u);
    EXPECT_EQ(gguf_get_tensor_offset(out.get(), 2), 96u);

    const std::string path = dir.file("all.gguf");
    // The capture proves that a successful write prints nothing. Only one stderr capture may be
    // active at a time, so it has to be ended before another one starts.
    testing::internal::CaptureStderr();
    // The last argument selects the meta part alone when true. With false the tensor data follows
    // it.
    gguf_write_to_file(out.get(), path.c_str(), false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const std::vector<uint8_t> file = read_file(path);
    const size_t meta_size = gguf_get_meta_size(out.get());
    ASSERT_EQ(file.size(), meta_size + 128) << "tensors padded to 32, 64 and 32 bytes";
    // The start of the file and the separately produced meta part must be identical, which is what
    // lets a caller write the meta part itself and append the data.
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + meta_size), meta_of(out.get()));

    gguf_test::Read in = read_gguf(path, Mode::kLoad);
    ASSERT_NE(in.ctx, nullptr) << in.err;
    EXPECT_EQ(in.err, "");
    expect_all_types(in.ctx.get());
    // The meta part already includes its padding, so its size is also the position where the data
    // section begins in the file.
    EXPECT_EQ(gguf_get_data_offset(in.ctx.get()), meta_size);
    ASSERT_EQ(gguf_get_n_tensors(in.ctx.get()), 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(tensors.t[i]->name);
        EXPECT_STREQ(gguf_get_tensor_name(in.ctx.get(), i), tensors.t[i]->name);
        EXPECT_EQ(gguf_get_tensor_offset(in.ctx.get(), i), gguf_get_tensor_offset(out.get(), i));
        // The lookup goes by name, not by position, because the loaded data context holds another
        // tensor first: the one that spans the whole data section.
        ggml_tensor* t = ggml_get_tensor(in.data_ctx, tensors.t[i]->name);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->type, tensors.t[i]->type);
        EXPECT_EQ(t->n_dims, tensors.t[i]->n_dims);
        // All four extents are compared, including those past n_dims, which ggml keeps at 1. A
        // reader that left them unset would pass a check limited to n_dims.
        for (int j = 0; j < 4; ++j) EXPECT_EQ(t->ne[j], tensors.t[i]->ne[j]);
        EXPECT_EQ(memcmp(t->data, tensors.t[i]->data, ggml_nbytes(t)), 0);
    }
    // padding is zeros
    EXPECT_EQ(file[meta_size + 10], 0);
    // The first tensor fills bytes 0 to 9 of the data section, so its padding runs from 10 to 31,
    // and this is its last byte.
    EXPECT_EQ(file[meta_size + 31], 0);
    // The second tensor starts at 32 and has 40 bytes, so byte 72 is the first one of its padding.
    EXPECT_EQ(file[meta_size + 32 + 40], 0);
}

TEST(GgufWrite, Alignment64GivesDataOffset128) {
    Context mem(4096);
    ggml_tensor* t = ggml_new_tensor_1d(mem, GGML_TYPE_F32, 3);
    ggml_set_name(t, "t");
    GgufPtr ctx(gguf_init_empty());
    // The alignment comes before the tensors so that their offsets are laid out with 64 from the
    // start.
    gguf_set_val_u32(ctx.get(), "general.alignment", 64);
    EXPECT_EQ(gguf_get_alignment(ctx.get()), 64u) << "the setter moves the context's alignment";
    // The same 12-byte tensor is added twice and gets two entries. One entry would sit at offset 0
    // under any alignment, so only the second one shows the effect of the 64.
    gguf_add_tensor(ctx.get(), t);
    gguf_add_tensor(ctx.get(), t);
    // 24 header + 33 key/value + 2 x 33 tensor info = 123 bytes, padded to 64
    EXPECT_EQ(gguf_get_meta_size(ctx.get()), 128u);
    EXPECT_EQ(gguf_get_tensor_offset(ctx.get(), 1), 64u);

    TempDir dir;
    const std::string path = dir.file("a64.gguf");
    gguf_write_to_file(ctx.get(), path.c_str(), false);
    // The last tensor is padded as well, so the file has 128 + 64 + 64 = 256 bytes although its
    // tensors hold only 24 bytes of data.
    EXPECT_EQ(read_file(path).size(), 128u + 64 + 64);
    gguf_test::Read in = read_gguf(path, Mode::kLoad);
    ASSERT_NE(in.ctx, nullptr) << in.err;
    EXPECT_EQ(gguf_get_alignment(in.ctx.get()), 64u);
    EXPECT_EQ(gguf_get_data_offset(in.ctx.get()), 128u);
}

TEST(GgufWrite, CopiedAlignmentPadsAsTheReaderWillRead) {
    // a quantizer's road: copy a file's keys, add tensors, write the meta
    TempDir dir;
    Bytes b;
    // The meta part is 24 for the header, 33 for the alignment key and 25 for the name, 82 in all.
    // The default alignment would put the data at 96, so the 128 expected below shows that the key
    // took effect.
    b.header(3, 0, 2).kv<uint32_t>("general.alignment", GGUF_TYPE_UINT32, 64).kv_str("name", "m");
    gguf_test::Read src = read_gguf(write_file(dir, "src.gguf", b.data), Mode::kMetaOnly);
    ASSERT_NE(src.ctx, nullptr) << src.err;
    EXPECT_EQ(gguf_get_data_offset(src.ctx.get()), 128u) << "82 bytes padded to 64";

    ThreeTensors tensors;
    GgufPtr out(gguf_init_empty());
    // Copying has to move the alignment of the target context and not just add the key. Otherwise
    // the offsets would be laid out by 32 while the file announces 64, and a reader would look for
    // the data in the wrong place. The tensors follow afterwards for the same reason.
    gguf_set_kv(out.get(), src.ctx.get());
    EXPECT_EQ(gguf_get_alignment(out.get()), 64u);
    tensors.add_to(out.get());
    // With 64 the tensors of 10 and 40 bytes take one unit each, which gives 64 and 128. An
    // alignment left at 32 would give 32 and 96.
    EXPECT_EQ(gguf_get_tensor_offset(out.get(), 1), 64u);
    EXPECT_EQ(gguf_get_tensor_offset(out.get(), 2), 128u);
    // A reader rounds the end of the meta part up to the alignment stored in the file, so the
    // writer must already end on a multiple of 64.
    EXPECT_EQ(gguf_get_meta_size(out.get()) % 64, 0u);

    const std::string path = dir.file("out.gguf");
    gguf_write_to_file(out.get(), path.c_str(), false);
    gguf_test::Read in = read_gguf(path, Mode::kLoad);
    ASSERT_NE(in.ctx, nullptr) << in.err;
    EXPECT_EQ(gguf_get_data_offset(in.ctx.get()), gguf_get_meta_size(out.get()));
    // The last tensor is the one to compare, because its place depends on the meta padding and on
    // the padding of both tensors before it.
    EXPECT_EQ(memcmp(ggml_get_tensor(in.data_ctx, "c")->data, tensors.t[2]->data, 32), 0);
}

TEST(GgufWrite, SettersReplaceInPlaceAndCopyTheirValues) {
    GgufPtr ctx(gguf_init_empty());
    gguf_set_val_u32(ctx.get(), "a", 1);
    gguf_set_val_str(ctx.get(), "b", "bee");
    gguf_set_val_u8(ctx.get(), "c", 3);

    // The key changes from a number to a string while staying record 0. Callers that remember an
    // index therefore still reach the same key, but have to check its type again.
    gguf_set_val_str(ctx.get(), "a", "now a string");
    EXPECT_EQ(gguf_get_n_kv(ctx.get()), 3) << "no new record";
    EXPECT_EQ(gguf_find_key(ctx.get(), "a"), 0) << "same position";
    EXPECT_EQ(gguf_get_kv_type(ctx.get(), 0), GGUF_TYPE_STRING);
    EXPECT_STREQ(gguf_get_val_str(ctx.get(), 0), "now a string");

    // a string array replaced by a scalar, and back: old storage released
    const char* words[2] = {"x", "y"};
    gguf_set_arr_str(ctx.get(), "c", words, 2);
    gguf_set_val_f32(ctx.get(), "c", 2.0f);
    EXPECT_EQ(gguf_get_kv_type(ctx.get(), 2), GGUF_TYPE_FLOAT32);

    // a value taken from the context itself stays valid while it is copied
    gguf_set_val_str(ctx.get(), "b", gguf_get_val_str(ctx.get(), 1));
    EXPECT_STREQ(gguf_get_val_str(ctx.get(), 1), "bee");
    // Source and target are the same object here. The keys exist already, so the copy replaces
    // them in place and the count stays at 3.
    gguf_set_kv(ctx.get(), ctx.get());
    EXPECT_EQ(gguf_get_n_kv(ctx.get()), 3);
    EXPECT_STREQ(gguf_get_val_str(ctx.get(), 0), "now a string");

    // the caller's buffers are copied, not kept
    char text[8] = "temp";
    gguf_set_val_str(ctx.get(), "d", text);
    // Overwriting the buffer with a word of the same length keeps it a valid string, so a context
    // that kept the pointer would return "gone" rather than fail in some unclear way.
    strcpy(text, "gone");
    EXPECT_STREQ(gguf_get_val_str(ctx.get(), 3), "temp");
}

TEST(GgufWrite, SetKvCopiesAFileInOrder) {
    TempDir dir;
    GgufPtr first(gguf_init_empty());
    set_all_types(first.get());
    const std::string path = dir.file("src.gguf");
    // The context holds no tensors, so the meta part alone makes a complete file.
    gguf_write_to_file(first.get(), path.c_str(), true);
    gguf_test::Read src = read_gguf(path, Mode::kMetaOnly);
    ASSERT_NE(src.ctx, nullptr) << src.err;

    GgufPtr out(gguf_init_empty());
    // The target already has "u8", and as a string, so the copy must change its type as well as
    // its value. The key "mine" is absent from the source and has to survive.
    gguf_set_val_str(out.get(), "u8", "replaced");
    gguf_set_val_str(out.get(), "mine", "kept");
    gguf_set_kv(out.get(), src.ctx.get());
    src.ctx.reset(); // the copies must not point into the freed source

    // The source brings 19 keys, one of them already present, and the target had 2: 19 + 2 - 1 =
    // 20.
    ASSERT_EQ(gguf_get_n_kv(out.get()), 20);
    EXPECT_EQ(gguf_find_key(out.get(), "u8"), 0) << "an existing key keeps its place";
    EXPECT_EQ(gguf_get_val_u8(out.get(), 0), 255);
    EXPECT_EQ(gguf_find_key(out.get(), "mine"), 1);
    EXPECT_EQ(gguf_find_key(out.get(), "i8"), 2) << "new keys follow in the source's order";
    // Arrays of strings are the deepest copy, since the list and the strings in it both have to be
    // duplicated for this to be readable after the source is gone.
    EXPECT_STREQ(gguf_get_arr_str(out.get(), gguf_find_key(out.get(), "arr.str"), 2), "gamma");
    EXPECT_EQ(static_cast<const int32_t*>(
                  gguf_get_arr_data(out.get(), gguf_find_key(out.get(), "arr.i32")))[3],
              INT32_MAX);
}

TEST(GgufWrite, TensorDataAndTypeEditing) {
    ThreeTensors tensors;
    GgufPtr ctx(gguf_init_empty());
    tensors.add_to(ctx.get());

    // a new size for the first tensor moves the second and third
    static const uint8_t bigger[70] = {};
    // The 70 bytes pad to 96, so the second tensor moves from 32 to 96 and the third, 64 further
    // on, from 96 to 160.
    gguf_set_tensor_data(ctx.get(), "a", bigger, sizeof(bigger));
    EXPECT_EQ(gguf_get_tensor_offset(ctx.get(), 0), 0u);
    EXPECT_EQ(gguf_get_tensor_offset(ctx.get(), 1), 96u);
    EXPECT_EQ(gguf_get_tensor_offset(ctx.get(), 2), 160u);

    // the type alone changes no offset, and the written size stays the old one
    const size_t meta_before = gguf_get_meta_size(ctx.get());
    // As F16 the 10 elements would need only 20 bytes, but the size recorded for the tensor
    // remains 40. A caller that converts data therefore has to set the new data and size too if
    // the tensor is to shrink.
    gguf_set_tensor_type(ctx.get(), "b.weight", GGML_TYPE_F16);
    EXPECT_EQ(gguf_get_tensor_offset(ctx.get(), 2), 160u);
    EXPECT_EQ(gguf_get_meta_size(ctx.get()), meta_before);

    TempDir dir;
    const std::string path = dir.file("edit.gguf");
    gguf_write_to_file(ctx.get(), path.c_str(), false);
    // The sum follows the recorded sizes, 70, 40 and 32 bytes padded to 96, 64 and 32, and not the
    // size that the new type would imply.
    EXPECT_EQ(read_file(path).size(), meta_before + 96 + 64 + 32);
    gguf_test::Read in = read_gguf(path, Mode::kNoAlloc);
    ASSERT_NE(in.ctx, nullptr) << in.err;
    EXPECT_EQ(gguf_get_tensor_offset(in.ctx.get(), 2), 160u);
    EXPECT_EQ(ggml_get_tensor(in.data_ctx, "b.weight")->type, GGML_TYPE_F16);
}

TEST(GgufWrite, MetaDataFollowedByDataReadsBack) {
    // the quantizer writes the meta part itself and then each tensor padded
    ThreeTensors tensors;
    GgufPtr ctx(gguf_init_empty());
    gguf_set_val_str(ctx.get(), "general.name", "meta test");
    tensors.add_to(ctx.get());

    Bytes file;
    const std::vector<uint8_t> meta = meta_of(ctx.get());
    file.raw(meta.data(), meta.size());
    // Padding the builder to 32 after each tensor works because the meta part itself ends on a
    // multiple of 32. Positions in the file and in the data section then agree modulo 32.
    for (ggml_tensor* t : tensors.t) file.raw(t->data, ggml_nbytes(t)).pad(32);

    TempDir dir;
    gguf_test::Read in = read_gguf(write_file(dir, "m.gguf", file.data), Mode::kLoad);
    ASSERT_NE(in.ctx, nullptr) << in.err;
    EXPECT_EQ(gguf_get_data_offset(in.ctx.get()), meta.size());
    // The first tensor of the data context covers the data section as a whole, 32 + 64 + 32 = 128
    // bytes, padding included.
    EXPECT_EQ(ggml_nbytes(ggml_get_first_tensor(in.data_ctx)), 128u) << "data size";
    EXPECT_STREQ(gguf_get_val_str(in.ctx.get(), gguf_find_key(in.ctx.get(), "general.name")),
                 "meta test");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(gguf_get_tensor_offset(in.ctx.get(), i), gguf_get_tensor_offset(ctx.get(), i));
    }
    EXPECT_EQ(memcmp(ggml_get_tensor(in.data_ctx, "b.weight")->data, tensors.t[1]->data, 40), 0);
}

TEST(GgufWrite, Version1FileIsWrittenAsVersion3) {
    TempDir dir;
    // The builder is told the version because version 1 stores counts and string lengths in 32
    // bits where later versions use 64. The header call then announces one tensor and two keys.
    Bytes v1(1);
    v1.header(1, 1, 2).kv_str("general.name", "old").key("list", GGUF_TYPE_ARRAY)
        .u32(GGUF_TYPE_STRING).count(2).str("p").str("q").info("w", {4, 2}, GGML_TYPE_F16, 0);
    gguf_test::Read old = read_gguf(write_file(dir, "v1.gguf", v1.data), Mode::kMetaOnly);
    ASSERT_NE(old.ctx, nullptr) << old.err;
    // Reading does not upgrade the context: it keeps reporting the version of its file. Only the
    // meta part produced from it carries the new number.
    EXPECT_EQ(gguf_get_version(old.ctx.get()), 1u);

    const std::vector<uint8_t> meta = meta_of(old.ctx.get());
    uint32_t version;
    // The version follows the 4 bytes of the magic. Copying it out avoids reading through a
    // pointer cast from bytes.
    memcpy(&version, meta.data() + 4, sizeof(version));
    EXPECT_EQ(version, 3u) << "the body is the version 2/3 layout";

    // Reading the result again checks more than the version field. A header that said 3 above a
    // body still using 32-bit lengths would not yield these strings.
    gguf_test::Read again = read_gguf(write_file(dir, "v3.gguf", meta), Mode::kMetaOnly);
    ASSERT_NE(again.ctx, nullptr) << again.err;
    EXPECT_EQ(again.err, "") << "no deprecation line";
    EXPECT_STREQ(gguf_get_val_str(again.ctx.get(), 0), "old");
    EXPECT_STREQ(gguf_get_arr_str(again.ctx.get(), 1, 1), "q");
    EXPECT_STREQ(gguf_get_tensor_name(again.ctx.get(), 0), "w");
    EXPECT_EQ(gguf_get_data_offset(again.ctx.get()), meta.size());
}

TEST(GgufWrite, WriteFailuresAreReported) {
    TempDir dir;
    GgufPtr ctx(gguf_init_empty());

    // The parent directory does not exist, so opening fails before anything is written. The
    // function reports this and returns, which lets the test continue.
    const std::string missing = dir.file("no-such-dir/x.gguf");
    testing::internal::CaptureStderr();
    gguf_write_to_file(ctx.get(), missing.c_str(), true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "gguf_write_to_file: failed to open '" + missing +
                  "' for writing: No such file or directory\n");

    // This Linux device accepts an open for writing but answers writes with "no space left". The
    // skip ends the test at this point, so the open failure above is still checked on systems
    // without it.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    // 32 bytes stay in stdio's buffer until the close fails
    testing::internal::CaptureStderr();
    gguf_write_to_file(ctx.get(), "/dev/full", true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "gguf_write_to_file: failed to write '/dev/full': No space left on device\n");

    // a large write fails at once
    Context mem(1 << 20);
    // The meta part is 24 + 35 = 59 bytes, padded to 64, and the data is 262144 bytes. Together
    // they make the 262208 in the message below.
    ggml_tensor* t = ggml_new_tensor_1d(mem, GGML_TYPE_I8, 256 * 1024);
    ggml_set_name(t, "big");
    gguf_add_tensor(ctx.get(), t);
    testing::internal::CaptureStderr();
    gguf_write_to_file(ctx.get(), "/dev/full", false);
    const std::string err = testing::internal::GetCapturedStderr();
    // The number of bytes written before the failure depends on stdio's buffering, so only the
    // text before it and the text after it are compared.
    EXPECT_EQ(err.rfind("gguf_write_to_file: failed to write '/dev/full': ", 0), 0u) << err;
    EXPECT_NE(err.find(" of 262208 bytes written: No space left on device\n"), std::string::npos) << err;
}

// The statement of a death test runs in a child process. The context in this process stays empty
// throughout, and no check depends on the one before it.
TEST(GgufWriteDeathTest, EditingInvariants) {
    GgufPtr ctx(gguf_init_empty());
    const uint8_t data[4] = {};
    EXPECT_DEATH(gguf_set_tensor_type(ctx.get(), "nope", GGML_TYPE_F32), assert_regex("tensor not found"));
    EXPECT_DEATH(gguf_set_tensor_data(ctx.get(), "nope", data, 4), assert_regex("tensor not found"));
    EXPECT_DEATH(gguf_set_arr_data(ctx.get(), "k", GGUF_TYPE_ARRAY, data, 1),
                 assert_regex("nested arrays not supported"));
    EXPECT_DEATH(gguf_set_arr_data(ctx.get(), "k", GGUF_TYPE_STRING, data, 1),
                 assert_regex("invalid type"));
    // the alignment is what the reader will take: a u32 power of two
    EXPECT_DEATH(gguf_set_val_u32(ctx.get(), "general.alignment", 48),
                 assert_regex("gguf_alignment_is_valid(value.uint32)"));
    // The value 64 is valid, so only its type can stop it. The type is enforced on writing because
    // a reader expects this key as a u32.
    EXPECT_DEATH(gguf_set_val_u64(ctx.get(), "general.alignment", 64),
                 assert_regex("type == GGUF_TYPE_UINT32 && \"general.alignment must be a u32\""));
}

TEST(GgufWriteDeathTest, DataOfAReadContextBreaksTheOffsetInvariant) {
    // infos read from a file carry no data or sizes: their offsets cannot be
    // reproduced, so writing the data section is refused
    TempDir dir;
    Bytes b;
    // Two tensors are needed. The first has offset 0, which matches whatever its size is. Without
    // sizes the running offset is still 0 at the second one, whose record says 32, and that is
    // where the assertion fires.
    b.header(3, 2, 0).info("a", {8}, GGML_TYPE_F32, 0).info("b", {8}, GGML_TYPE_F32, 32)
        .pad(32).zeros(64);
    gguf_test::Read in = read_gguf(write_file(dir, "r.gguf", b.data), Mode::kMetaOnly);
    ASSERT_NE(in.ctx, nullptr) << in.err;
    const std::string out = dir.file("w.gguf");
    EXPECT_DEATH(gguf_write_to_file(in.ctx.get(), out.c_str(), false),
                 assert_regex("offset == info->offset"));
}

} // namespace
