// Model file access: reads and writes with their failures, the mapping and
// its advice plan, and the growing memory lock.
#include "llama-fixture.h"

#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using hostlm_test::assert_regex;
using hostlm_test::exception_text;
using hostlm_test::TempDir;

namespace {

std::string write_bytes(const TempDir& dir, const std::string& name, const std::string& bytes) {
    const std::string path = dir.file(name);
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path;
}

TEST(File, ReadsAndPositions) {
    TempDir dir;
    const std::string path = write_bytes(dir, "seven", std::string("\x01\x02\x03\x04\x05\x06\x07", 7));
    llama_file f(path.c_str(), "rb");
    EXPECT_EQ(f.size, 7u);
    EXPECT_EQ(f.get_position(), 0u);
    // values are in the machine's byte order
    EXPECT_EQ(f.read_uint32(), 0x04030201u);
    EXPECT_EQ(f.get_position(), 4u);
    // 4 bytes with 3 left
    EXPECT_EQ(exception_text([&] { f.read_uint32(); }), "unexpectedly reached end of file");

    f.set_position(7, SEEK_SET);
    uint8_t b = 0;
    f.read_raw(&b, 0); // nothing to read at the end: no error, stream untouched
    EXPECT_EQ(f.get_position(), 7u);
    f.set_position(5, SEEK_SET);
    f.read_raw(&b, 1);
    EXPECT_EQ(b, 6);
}

TEST(File, OpenFailures) {
    TempDir dir;
    // an empty file opens with size 0
    llama_file empty(write_bytes(dir, "empty", "").c_str(), "rb");
    EXPECT_EQ(empty.size, 0u);

    const std::string missing = dir.file("missing.gguf");
    EXPECT_EQ(exception_text([&] { llama_file f(missing.c_str(), "rb"); }),
              "failed to open " + missing + ": No such file or directory");

    // a FIFO cannot be positioned, so it has no size (r+ does not block)
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(exception_text([&] { llama_file f(fifo.c_str(), "r+b"); }),
              "failed to seek to offset 0: Illegal seek");
}

TEST(File, WritesAndTheirFailures) {
    TempDir dir;
    const std::string path = dir.file("out");
    {
        llama_file f(path.c_str(), "wb");
        f.write_uint32(0x6767736eu);
        f.write_raw("ab", 2);
        f.write_raw(nullptr, 0);
    }
    llama_file r(path.c_str(), "rb");
    EXPECT_EQ(r.size, 6u);
    char bytes[6];
    r.read_raw(bytes, 6);
    EXPECT_EQ(std::string(bytes, 6), std::string("nsggab", 6));

    // larger than the stream's buffer, so the write happens at once
    llama_file full("/dev/full", "wb");
    std::vector<char> block(1 << 20, 'x');
    EXPECT_EQ(exception_text([&] { full.write_raw(block.data(), block.size()); }),
              "write error: No space left on device");
}

TEST(Mmap, MapsTheWholeFile) {
    TempDir dir;
    std::string content(10000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = (char)(i * 7);
    llama_file f(write_bytes(dir, "data", content).c_str(), "rb");
    for (bool numa : {false, true}) {
        for (size_t prefetch : {(size_t)0, (size_t)100, (size_t)1 << 30}) {
            llama_mmap m(&f, prefetch, numa);
            ASSERT_EQ(m.size, content.size());
            EXPECT_EQ(memcmp(m.addr, content.data(), content.size()), 0);
        }
    }
    // an empty file cannot be mapped
    llama_file empty(write_bytes(dir, "empty", "").c_str(), "rb");
    EXPECT_EQ(exception_text([&] { llama_mmap m(&empty, 0, false); }), "mmap failed: Invalid argument");
}

TEST(Mmap, AdvicePlan) {
    struct Row {
        size_t prefetch;
        bool   numa;
        int    flags;
        int    advice;
        size_t advice_len;
    } rows[] = {
        // NUMA: random access over the whole file, never populated
        {0, true, MAP_SHARED, POSIX_MADV_RANDOM, 5000},
        {1 << 20, true, MAP_SHARED, POSIX_MADV_RANDOM, 5000},
        // prefetch: populated, read-ahead over at most the file
        {100, false, MAP_SHARED | MAP_POPULATE, POSIX_MADV_WILLNEED, 100},
        {1 << 20, false, MAP_SHARED | MAP_POPULATE, POSIX_MADV_WILLNEED, 5000},
        // neither: plain mapping, no advice
        {0, false, MAP_SHARED, 0, 0},
    };
    for (const Row& r : rows) {
        const llama_mmap::plan p = llama_mmap::plan_for(5000, r.prefetch, r.numa);
        EXPECT_EQ(p.flags, r.flags) << r.prefetch << " " << r.numa;
        EXPECT_EQ(p.advice_len, r.advice_len) << r.prefetch << " " << r.numa;
        if (r.advice_len) {
            EXPECT_EQ(p.advice, r.advice);
        }
    }
}

// Anonymous pages that unmap themselves.
struct Pages {
    explicit Pages(size_t n) : size(n * llama_mlock::page_size()) {
        addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    ~Pages() {
        if (addr != MAP_FAILED) munmap(addr, size);
    }
    void*  addr;
    size_t size;
};

TEST(Mlock, GrowsByWholePages) {
    const size_t page = llama_mlock::page_size();
    Pages pages(4);
    ASSERT_NE(pages.addr, MAP_FAILED);
    llama_mlock lock;
    lock.attach(pages.addr);
    struct Step {
        size_t target;
        size_t locked; // after the call
    } steps[] = {
        {1, page},               // rounded up to a page
        {page - 96, page},       // inside what is locked: nothing more
        {page, page},
        {page + 1, 2 * page},    // only the next page
        {3 * page, 3 * page},
        {0, 3 * page},           // never shrinks
    };
    testing::internal::CaptureStderr();
    for (const Step& s : steps) {
        lock.lock_up_to(s.target);
        EXPECT_EQ(lock.size, s.locked) << s.target;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(lock.lock_failed);
}

TEST(Mlock, OneWarningThenNothing) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer turns mlock into a call that always succeeds";
#endif
    // nothing is ever mapped below the kernel's minimum address (64 KiB)
    void* gone = (void*)(uintptr_t)0x1000;
    llama_mlock lock;
    lock.attach(gone);
    testing::internal::CaptureStderr();
    lock.lock_up_to(1);
    const std::string first = testing::internal::GetCapturedStderr();
    // the message, then the limit hint or nothing
    EXPECT_EQ(first.find(format("warning: failed to mlock %zu-byte buffer (after previously locking 0 bytes): "
                                "Cannot allocate memory\n",
                                llama_mlock::page_size())),
              0u)
        << first;
    EXPECT_TRUE(lock.lock_failed);
    EXPECT_EQ(lock.size, 0u);

    testing::internal::CaptureStderr();
    lock.lock_up_to(8 * llama_mlock::page_size());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(lock.size, 0u);
}

TEST(MlockDeathTest, Invariants) {
    EXPECT_DEATH(
        {
            llama_mlock lock;
            lock.lock_up_to(1);
        },
        assert_regex("addr"));
    EXPECT_DEATH(
        {
            static char buf[16];
            llama_mlock lock;
            lock.attach(buf);
            lock.attach(buf);
        },
        assert_regex("addr == NULL && size == 0"));
}

} // namespace
