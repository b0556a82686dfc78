// The legacy runtimes' toolbox: formatting, tensor shapes and sizes, the
// file object's v3 forms, the mapping, host buffers, the v3 logger, and the
// units the assertions name.
#include "v3-fixture.h"

#include "llama_v2-util.h"

#include <cstdlib>
#include <cstring>

using hostlm_test::exception_text;
using hostlm_test::TempDir;

namespace {

// Hands back the full path, because the file objects and mappings below open by path and not by
// content.
std::string write_bytes(const TempDir& dir, const std::string& name, const std::string& bytes) {
    const std::string path = dir.file(name);
    hostlm_test::write_file(path, bytes);
    return path;
}

TEST(LlamaV3Util, Format) {
    EXPECT_EQ(llama_v3_format("%s=%d", "n", 7), "n=7");
    const std::string long_text(1000, 'x'); // past any fixed buffer
    EXPECT_EQ(llama_v3_format("<%s>", long_text.c_str()), "<" + long_text + ">");
    // An empty result must come back as an empty string, so a formatted length of 0 is not to be
    // taken for a failure.
    EXPECT_EQ(llama_v3_format("%s", ""), "");
}

TEST(LlamaV3Util, TensorShape) {
    // Each extent is padded to at least five characters, so 7 becomes four spaces and the digit,
    // while 123456 needs six and keeps them all.
    const struct {
        std::vector<uint32_t> ne;
        const char*           text;
        const char*           what;
    } cases[] = {
        {{4096}, " 4096", "one extent, right-aligned in five"},
        {{4096, 32000}, " 4096 x 32000", "the separator between extents"},
        {{7, 123456}, "    7 x 123456", "wider numbers are not cut"},
    };
    for (const auto& c : cases) EXPECT_EQ(llama_v3_format_tensor_shape(c.ne), c.text) << c.what;
    // An empty shape has no first extent to print, and callers get an exception for it instead of
    // an empty text.
    EXPECT_THROW(llama_v3_format_tensor_shape({}), std::out_of_range);
}

TEST(LlamaV3Util, TensorSize) {
    // For the first row, 4096 * 32000 is 131072000 elements, or 4096000 blocks of 32, and 18 bytes
    // for each gives 73728000.
    const struct {
        std::vector<uint32_t> ne;
        ggml_type             type;
        size_t                size;
        const char*           what;
    } cases[] = {
        {{4096, 32000}, GGML_TYPE_Q4_0, 73728000, "18 bytes per block of 32"},
        {{3, 5}, GGML_TYPE_F32, 60, "4 bytes per element"},
        {{256, 2}, GGML_TYPE_Q6_K, 420, "one 210-byte block per row"},
        {{64}, GGML_TYPE_F16, 128, "one dimension"},
    };
    for (const auto& c : cases) EXPECT_EQ(llama_v3_calc_tensor_size(c.ne, c.type), c.size) << c.what;
    // 4 * 0xffffffff fits; times 0xffffffff again does not
    EXPECT_EQ(exception_text([] { llama_v3_calc_tensor_size({0xffffffffu, 0xffffffffu, 2}, GGML_TYPE_F32); }),
              "overflow multiplying 17179869180 * 4294967295");
}

TEST(LlamaV3Util, FileForms) {
    TempDir dir;
    // The literal is split because "\x00ab" would be read as one long hex escape. The explicit
    // length 6 keeps the zero bytes, at which a plain C string would end.
    const std::string path = write_bytes(dir, "six", std::string("\x03\x00\x00\x00" "ab", 6));
    llama_v3_file f(path.c_str(), "rb");
    EXPECT_EQ(f.size, 6u);
    EXPECT_EQ(f.read_u32(), 3u);
    EXPECT_EQ(f.tell(), 4u);
    EXPECT_EQ(f.left(), 2u);
    EXPECT_EQ(f.read_string(0), "") << "no read for an empty string";
    EXPECT_EQ(f.tell(), 4u);
    EXPECT_EQ(f.read_string(2), "ab");
    // The bytes from offset 2 are 00 00 61 62, which a little-endian machine reads as 0x62610000.
    f.seek(2, SEEK_SET);
    // 4 bytes with 4 left, then 4 with 0 left
    EXPECT_EQ(f.read_u32(), 0x62610000u);
    EXPECT_EQ(exception_text([&] { f.read_u32(); }), "unexpectedly reached end of file");

    // The position stood at the end of the file after the last reads. Without this seek the string
    // read would have 0 bytes left and repeat the case above.
    f.seek(4, SEEK_SET);
    EXPECT_EQ(exception_text([&] { f.read_string(3); }), "unexpectedly reached end of file")
        << "3 bytes with 2 left";

    const std::string out = dir.file("out");
    {
        // The inner scope ends the writer's life before the reader opens the same path, so the
        // four bytes are in the file when its size is taken.
        llama_v3_file w(out.c_str(), "wb");
        w.write_u32(0x67676a74u);
        // A write of zero bytes must accept a null pointer and add nothing, which the size of 4
        // below confirms.
        w.write_raw(nullptr, 0);
    }
    llama_v3_file r(out.c_str(), "rb");
    EXPECT_EQ(r.size, 4u);
    EXPECT_EQ(r.read_string(4), "tjgg") << "the magic word's bytes in machine order";
}

TEST(LlamaV3Util, MappingHoldsTheFile) {
    TempDir dir;
    std::string bytes(10000, '\0');
    // As 7 is odd, the pattern takes all 256 byte values before it repeats, so a mapping shifted
    // by a few bytes would not compare equal. The length of 10000 is no whole number of 4096-byte
    // pages.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (char)(i * 7);
    const std::string path = write_bytes(dir, "data", bytes);
    llama_v3_file f(path.c_str(), "rb");
    const struct {
        size_t      prefetch;
        bool        numa;
        const char* what;
    } cases[] = {
        {bytes.size(), false, "the whole file populated at once"},
        {100, false, "a prefix read ahead"},
        {0, false, "no read-ahead"},
        {bytes.size(), true, "NUMA: no prefetch whatever was asked"},
    };
    for (const auto& c : cases) {
        llama_v3_mmap map(&f, c.prefetch, c.numa);
        ASSERT_NE(map.addr, nullptr) << c.what;
        EXPECT_EQ(map.size, bytes.size()) << c.what;
        EXPECT_EQ(memcmp(map.addr, bytes.data(), bytes.size()), 0) << c.what;
    }
}

TEST(LlamaV3Util, HostBufferFallsBackToTheHeap) {
    llama_v3_host_buffer buf;
    buf.resize(1000);
    EXPECT_EQ(buf.size, 1000u);
    EXPECT_FALSE(buf.is_pinned()) << "no device, so no pinned memory";
    ASSERT_NE(buf.addr(), nullptr);
    // Writing the full size shows that the memory behind addr() is usable to its end, at least
    // under a memory checker.
    memset(buf.addr(), 1, buf.size);

    // The variable is set only around this resize and removed right after it, since the
    // environment is shared by all tests in the process. The buffer already holds 1000 bytes, so
    // this also covers growing one in use.
    setenv("GGML_CUDA_NO_PINNED", "1", 1);
    buf.resize(2000);
    unsetenv("GGML_CUDA_NO_PINNED");
    EXPECT_EQ(buf.size, 2000u);
    EXPECT_FALSE(buf.is_pinned());
    ASSERT_NE(buf.addr(), nullptr);
    memset(buf.addr(), 2, buf.size);
}

TEST(LlamaV3Util, LogMessagesArriveWhole) {
    v3_test::LogCapture log;
    // 127 characters fit the stack buffer with the terminator; 128 do not
    for (size_t n : {1u, 127u, 128u, 5000u}) {
        log.messages.clear();
        const std::string text(n, 'm');
        llama_v3_log_info("%s", text.c_str());
        // A long text must come as one call with nothing cut off, not as a truncated piece
        // followed by the rest.
        ASSERT_EQ(log.messages.size(), 1u) << n;
        EXPECT_EQ(log.messages[0].first, LLAMA_V3_LOG_LEVEL_INFO) << n;
        EXPECT_EQ(log.messages[0].second, text) << n;
    }
    log.messages.clear();
    llama_v3_log_warn("w%d", 1);
    llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "e%d", 2);
    ASSERT_EQ(log.messages.size(), 2u);
    EXPECT_EQ(log.messages[0], std::make_pair(LLAMA_V3_LOG_LEVEL_WARN, std::string("w1")));
    EXPECT_EQ(log.messages[1], std::make_pair(LLAMA_V3_LOG_LEVEL_ERROR, std::string("e2")));
}

TEST(LlamaV3Util, NullCallbackRestoresStandardError) {
    int seen = 0;
    llama_v3_log_set([](llama_v3_log_level, const char*, void* p) { ++*(int*)p; }, &seen);
    llama_v3_log_info("counted\n");
    EXPECT_EQ(seen, 1);

    // The callback is process-wide and points at a local of this test, so it has to be gone before
    // the test returns. The count staying at 1 shows that the old function is no longer called.
    llama_v3_log_set(nullptr, &seen);
    testing::internal::CaptureStderr();
    llama_v3_log_info("to standard error %d\n", 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to standard error 5\n");
    EXPECT_EQ(seen, 1);
}

// Each check names its unit: the toolbox for the lock's order of use (the
// v2 lock has its own), the runtime for a check written in its files, as
// this one is (both assertion forms).
TEST(LlamaV3UtilDeathTest, AssertionsNameTheirUnit) {
    using hostlm_test::assert_regex_unit;
    int anchor = 0;
    // A fresh lock has a null address until init is called, so growing it first fails the
    // assertion. Each death check runs in a child process, and the test goes on after it.
    EXPECT_DEATH(llama_v3_mlock().grow_to(1), assert_regex_unit("addr", "LLAMA_V3_ASSERT", "./otherarch/llama-util"));
    EXPECT_DEATH(
        {
            llama_v3_mlock lock;
            lock.init(&anchor);
            lock.init(&anchor);
        },
        assert_regex_unit("addr == NULL && size == 0", "LLAMA_V3_ASSERT", "./otherarch/llama-util"));
    EXPECT_DEATH(llama_v2_mlock().grow_to(1), assert_regex_unit("addr", "LLAMA_V2_ASSERT", "otherarch/llama_v2-util"));
    EXPECT_DEATH(
        {
            llama_v2_mlock lock;
            lock.init(&anchor);
            lock.init(&anchor);
        },
        assert_regex_unit("this->addr == NULL && this->size == 0", "LLAMA_V2_ASSERT",
                          "otherarch/llama_v2-util"));

    EXPECT_DEATH(LLAMA_V3_ASSERT(1 + 1 == 3), assert_regex_unit("1 + 1 == 3", "LLAMA_V3_ASSERT", "./otherarch/llama_v3"));
    EXPECT_DEATH(GGML_ASSERT(1 + 1 == 3), assert_regex_unit("1 + 1 == 3", "GGML_ASSERT", "otherarch/llama_v3"));
}

} // namespace
