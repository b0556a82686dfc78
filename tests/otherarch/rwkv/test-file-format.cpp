// The RWKV file container: the type tables, the size rule, the header and
// record readers with their flags and messages, the writers read back, and
// the error record (read clears, printing switched off, the location line).
#include "rwkv-fixture.h"

#include <cstring>
#include <thread>

namespace {

using rwkv_test::stderr_of;

// An in-memory file holding these bytes (tmpfile: the readers stat it).
struct MemFile {
    // Owned by the struct: the destructor closes it, and tmpfile's file disappears with the close,
    // so each case leaves nothing behind.
    FILE* f;
    explicit MemFile(const std::string& bytes) : f(tmpfile()) {
        fwrite(bytes.data(), 1, bytes.size(), f);
        // The write left the position at the end. Rewinding moves it back to byte 0, and C
        // requires such a repositioning between writing and reading on one stream.
        rewind(f);
    }
    ~MemFile() { fclose(f); }
};

// Packs each value as its four bytes in the machine's own order, so 1 becomes 01 00 00 00 on a
// little-endian host. The explicit length in append keeps the zero bytes, which a C string would
// stop at.
std::string words(std::initializer_list<uint32_t> w) {
    std::string s;
    for (uint32_t v : w) s.append((const char*)&v, 4);
    return s;
}

TEST(RwkvTypes, Tables) {
    // names are exact, case and all
    EXPECT_EQ(rwkv_type_from_string("Q8_0"), 9u);
    EXPECT_EQ(rwkv_type_from_string("q8_0"), 10u);
    EXPECT_EQ(rwkv_type_from_string("unknown"), 10u);
    // Index 0 is a real type, which is why the failed lookups above give 10 and not 0.
    EXPECT_EQ(rwkv_type_from_string("FP32"), 0u);
    for (uint32_t i = 0; i < RWKV_TYPE_COUNT; ++i) EXPECT_EQ(rwkv_type_from_string(rwkv_type_to_string[i]), i);
    // removed formats and "unknown" stand for no tensor type
    for (uint32_t i : {4u, 5u, 6u, 10u}) EXPECT_EQ(rwkv_type_to_ggml[i], GGML_TYPE_COUNT) << i;
    // every loadable index comes back from its tensor type
    for (uint32_t i : {0u, 1u, 2u, 3u, 7u, 8u, 9u}) EXPECT_EQ(rwkv_type_from_ggml[rwkv_type_to_ggml[i]], i) << i;
    // The two tables are not inverses for removed formats: index 5 maps to GGML_TYPE_COUNT above,
    // yet tensor type 4 still maps back to 5.
    EXPECT_EQ(rwkv_type_from_ggml[4], 5u) << "the retired slots after q4_1 were Q4_2 and Q4_3";
    EXPECT_EQ(rwkv_type_from_ggml[5], 6u);
    EXPECT_EQ(rwkv_type_from_ggml[GGML_TYPE_Q4_K], 10u);
    // GGML_TYPE_COUNT is itself a valid index of this table, so a removed format taken there and
    // back ends at 10: 4 becomes GGML_TYPE_COUNT, then 10.
    EXPECT_EQ(rwkv_type_from_ggml[GGML_TYPE_COUNT], 10u);
}

TEST(RwkvTypes, RecordSizes) {
    const struct {
        // The fields are the number of extents, the name's length, the type index, the width and
        // the height. The name's length does not enter the size: 32 floats give 128 bytes although
        // the name has 4. Q8_0 at width 64 has two 32-value blocks a row, so two rows take 2 * 2 *
        // 34 bytes.
        rwkv_tensor_header header;
        size_t             size;
        const char*        what;
    } cases[] = {
        {{1, 4, 0, 32, 1}, 128, "1-D FP32"},
        {{2, 4, 1, 32, 3}, 192, "2-D FP16"},
        {{2, 4, 9, 64, 2}, 2 * 2 * 34, "Q8_0 blocks along the rows"},
        {{2, 4, 2, 33, 1}, 18, "a partial block rounds down"},
        {{2, 4, 0, 0xFFFFFFFF, 0xFFFFFFFF}, SIZE_MAX,
         "a size past 64 bits saturates"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.header.size(), c.size) << c.what;
}

// One header check: the bytes, the flags it leaves and what it prints.
struct HeaderCase {
    std::string bytes;
    // 0 also means that the read must succeed; the loops derive the expected return value from it.
    uint32_t    flags;
    const char* message; // "" when only the location line is printed
    const char* what;
};

// The six words are magic, version, vocabulary size, embedding width, layer count and type. The
// same type word can pass or fail by version: 7 is accepted with 101 and refused with 100.
TEST(RwkvFileHeader, Checks) {
    const HeaderCase cases[] = {
        {words({0x67676d66, 101, 40, 32, 2, 0}), 0, "", "FP32, version 101"},
        {words({0x67676d66, 100, 40, 32, 2, 1}), 0, "", "FP16, version 100"},
        {words({0x67676d66, 101, 40, 32, 2, 7}), 0, "", "Q5_0 in version 101"},
        {words({0x67676d66, 100, 40, 32, 2, 7}), 8, "created with an old version of this library",
         "Q5_0 in version 100: the old block layouts"},
        {words({0x67676d66, 101, 40, 32, 2, 4}), 8, "Models in Q4_1_O format cannot be loaded anymore", "removed 4"},
        {words({0x67676d66, 101, 40, 32, 2, 5}), 8, "Models in Q4_2 format cannot be loaded anymore", "removed 5"},
        {words({0x67676d66, 101, 40, 32, 2, 6}), 8, "Models in Q4_3 format cannot be loaded anymore", "removed 6"},
        {words({0x67676d66, 101, 40, 32, 2, 10}), 8, "Model data type out of range (10 > 9)", "index 10"},
        {words({0x67676d66, 102, 40, 32, 2, 0}), 7, "Unsupported file version 102", "version 102"},
        {words({0x67676a74, 101, 40, 32, 2, 0}), 6, "header.magic == 0x67676d66", "wrong magic"},
        {words({0x67676d66, 101, 40}), 4, "", "cut short"},
    };
    for (const auto& c : cases) {
        MemFile f(c.bytes);
        rwkv_file_header h;
        bool ok = false;
        // The call's result leaves through the captured ok, because stderr_of returns the printed
        // text.
        const std::string err = stderr_of([&] { ok = rwkv_fread_file_header(f.f, h, true); });
        EXPECT_EQ(ok, c.flags == 0) << c.what;
        // Reading the record also clears it, so it is read once per case and one case's flags
        // cannot show up in the next.
        EXPECT_EQ(rwkv_get_last_error(nullptr), c.flags) << c.what;
        // An empty message is found at position 0 of any text, so rows with "" pass here whatever
        // was printed.
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
        if (c.flags != 0) {
            // The leading newline is part of the check: the location must start a line of its own,
            // even in the case that expects no message before it.
            EXPECT_NE(err.find("\notherarch/rwkv_v3:"), std::string::npos) << err;
        }
    }
}

// The record with three extents holds just four words. A reader that went for the height first
// would run out of bytes and leave 4, as the last row does, instead of 10.
TEST(RwkvTensorHeader, Checks) {
    const HeaderCase cases[] = {
        {words({2, 4, 0, 32, 3}), 0, "", "2-D FP32"},
        {words({3, 4, 0, 32}), 10, "Tensor has an invalid shape (3 dimensions)",
         "three extents, refused before the height is read"},
        {words({1, 4, 11, 32}), 8, "Tensor data type out of range (11 > 9)", "type 11"},
        {words({1, 4, 5, 32}), 8, "Tensor data type (Q4_2) is no longer supported", "removed type"},
        {words({2, 4, 0, 32}), 4, "", "2-D without its height"},
    };
    for (const auto& c : cases) {
        MemFile f(c.bytes);
        rwkv_tensor_header h;
        bool ok = false;
        const std::string err = stderr_of([&] { ok = rwkv_fread_tensor_header(f.f, h); });
        EXPECT_EQ(ok, c.flags == 0) << c.what;
        EXPECT_EQ(rwkv_get_last_error(nullptr), c.flags) << c.what;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    }
}

TEST(RwkvTensorRecord, WrittenRecordsReadBack) {
    std::vector<float> values(32 * 3);
    // Every value differs, so a shifted or repeated row would show, and multiples of 0.5 this
    // small are exact in a float.
    for (size_t i = 0; i < values.size(); ++i) values[i] = (float)i * 0.5f;
    rwkv_tensor out;
    out.header = {2, 5, 0, 32, 3};
    out.name   = "w.two";
    // The record only points into values, which must outlive the write. How much is written
    // follows from the header: 384 bytes here, but just the first 32 floats, 128 bytes, for vec.
    out.data   = (uint8_t*)values.data();
    rwkv_tensor vec;
    vec.header = {1, 3, 0, 32, 1};
    vec.name   = "vec";
    vec.data   = (uint8_t*)values.data();

    FILE* f = tmpfile();
    ASSERT_TRUE(rwkv_fwrite_tensor(f, out));
    ASSERT_TRUE(rwkv_fwrite_tensor(f, vec));
    // 20 + key + data for 2-D, 16 + key + data for 1-D
    EXPECT_EQ(ftello(f), 20 + 5 + 384 + 16 + 3 + 128);
    rewind(f);

    rwkv_tensor in;
    std::vector<float> back(32 * 3);
    // The caller supplies the memory, which must hold the data size the header gives: 32 * 3
    // floats, 384 bytes.
    ASSERT_TRUE(rwkv_fread_tensor(f, in, back.data()));
    EXPECT_EQ(in.name, "w.two");
    EXPECT_EQ(in.header.height, 3u);
    EXPECT_EQ(back, values);
    // without a buffer the data is skipped
    rwkv_tensor skipped;
    ASSERT_TRUE(rwkv_fread_tensor(f, skipped));
    EXPECT_EQ(skipped.name, "vec");
    EXPECT_EQ(skipped.data, nullptr);
    // Skipping must still move past exactly the 128 data bytes, or a following record would be
    // read from the wrong place.
    EXPECT_EQ(ftello(f), 20 + 5 + 384 + 16 + 3 + 128);
    fclose(f);
}

TEST(RwkvTensorRecord, IntoTheTensorLibrary) {
    hostlm_test::Context ctx(1 << 20);
    // The bytes are four header words, the name, then the data. The Q8_0 row of width 33 comes
    // with the 34 bytes that its rounded-down size asks for, so the partial block is the cause of
    // the refusal and not missing data. The cut row has 15 of its 16 bytes.
    const struct {
        std::string bytes;
        uint32_t    flags;
        const char* message;
        const char* what;
    } cases[] = {
        {words({1, 1, 0, 4}) + "v" + std::string(16, '\0'), 0, "", "1-D FP32"},
        {words({1, 0, 0, 4}) + std::string(16, '\0'), 4, "Failed to read tensor name",
         "a name of zero bytes cannot be read"},
        {words({1, 0xFFFFFF00, 0, 4}) + "v", 4, "Failed to read tensor name",
         "a name longer than the file is refused before it is allocated"},
        {words({1, 1, 9, 33}) + "q" + std::string(34, '\0'), 10, "not a multiple of the Q8_0 block",
         "a row of a partial block (the tensor library would assert)"},
        {words({1, 1, 0, 4}) + "v" + std::string(15, '\0'), 4, "Failed to read tensor data from v", "cut data"},
        {words({3, 1, 0, 4}), 10, "Invalid tensor header", "the header's failure, then the record's"},
    };
    for (const auto& c : cases) {
        MemFile f(c.bytes);
        std::string  name;
        ggml_tensor* t  = nullptr;
        bool         ok = false;
        const std::string err = stderr_of([&] { ok = rwkv_fread_ggml_tensor(f.f, ctx, name, t); });
        EXPECT_EQ(ok, c.flags == 0) << c.what;
        EXPECT_EQ(rwkv_get_last_error(nullptr), c.flags) << c.what;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
        // The expected width and name belong to the one row that succeeds; another row with flags
        // 0 would need its own values here.
        if (ok) {
            EXPECT_EQ(t->ne[0], 4);
            EXPECT_STREQ(t->name, "v");
        }
    }
}

TEST(RwkvErrors, RecordAndPrinting) {
    // a second read right after a first gives nothing
    EXPECT_EQ(rwkv_init_from_file("/nonexistent/rwkv.bin", 1), nullptr);
    // The record combines the area that failed with the specific cause, so both bits are expected
    // together.
    EXPECT_EQ(rwkv_get_last_error(nullptr), (uint32_t)(RWKV_ERR_FILE | RWKV_ERR_FILE_OPEN));
    EXPECT_EQ(rwkv_get_last_error(nullptr), 0u);

    // printing off: the same flags, nothing printed
    rwkv_set_print_errors(nullptr, false);
    EXPECT_FALSE(rwkv_get_print_errors(nullptr));
    const std::string quiet = stderr_of([] { EXPECT_EQ(rwkv_init_from_file("/nonexistent/rwkv.bin", 1), nullptr); });
    // Switched back on before the loud load below, which would otherwise print nothing to compare.
    rwkv_set_print_errors(nullptr, true);
    EXPECT_EQ(quiet, "");
    // Read only after the switch was changed, so this also shows that changing it leaves the
    // recorded flags alone.
    EXPECT_EQ(rwkv_get_last_error(nullptr), (uint32_t)(RWKV_ERR_FILE | RWKV_ERR_FILE_OPEN));

    // printed: the message without a line end, then the location line of
    // every level, innermost first
    const std::string loud = stderr_of([] { EXPECT_EQ(rwkv_init_from_file("/nonexistent/rwkv.bin", 1), nullptr); });
    // Position 0 means that nothing is printed ahead of the message.
    EXPECT_EQ(loud.find("Failed to open file /nonexistent/rwkv.bin\notherarch/rwkv_v3:"), 0u) << loud;
    // A location line ends with the failed condition and a newline, and the next level's begins
    // with its own newline, hence two in a row.
    EXPECT_NE(loud.find(": file.file != nullptr\n\notherarch/rwkv_v3:"), std::string::npos) << loud;
    rwkv_get_last_error(nullptr);

    // the record is the thread's own
    std::thread([] { EXPECT_EQ(rwkv_get_last_error(nullptr), 0u); }).join();
}

} // namespace
