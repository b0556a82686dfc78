// Device memory of the CUDA backend on fake machines: the buffer pool's best
// fit, look-ahead, eviction and overflow, the stream-ordered pool, pinned
// host memory and the scratch size.
#include "fake-machine.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>

namespace {

using cuda_test::device;
using cuda_test::GiB;

// Fixture for the tests of device, pinned and scratch memory, which reach it through the aliases
// below. cache() seeds device 0's table with buffers of known sizes and cached() counts its
// occupied slots, so a test can set up a table state and check what a pool call did to it.
class Pools : public cuda_test::FakeMachine {
protected:
    // One device without a memory pool, so that every request meets the
    // buffer pool.
    void SetUp() override {
        FakeMachine::SetUp();
        cuda_fake::device_spec d = device("Plain");
        d.memory_pool            = false;
        start({d});
    }

    // A buffer of exactly `size` bytes cached as if an operation freed it.
    void* cache(size_t size) {
        // Allocated through cuda_rt directly because the pool's own malloc rounds up, which would
        // lose the exact size: a request for 1000 bytes gives a buffer of 1280.
        void* ptr = nullptr;
        EXPECT_EQ(cuda_rt::malloc(&ptr, size), cudaSuccess);
        ggml_cuda_buffer_pool_free(ptr, size);
        return ptr;
    }

    // A slot is free when its ptr is null. The table is read without the pool's lock, so call this
    // only while no other thread uses the pool.
    static int cached() {
        int n = 0;
        for (const cuda_pool_entry& e : g_cuda_buffer_pool[0]) n += e.ptr != nullptr;
        return n;
    }
};

TEST_F(Pools, LookAheadThenReuse) {
    size_t actual = 0;
    void*  first  = ggml_cuda_pool_malloc(1000, &actual, 0, g_cuda_streams[0][0]);
    EXPECT_EQ(actual, 1280u); // 1050 in 256-byte granules
    ggml_cuda_pool_free(first, actual, 0, g_cuda_streams[0][0]);
    // The 1280-byte buffer has room for 1200. A fresh buffer would also report 1280 (1260 rounded
    // up to 256-byte granules), so only the pointer and the malloc count prove reuse.
    void* again = ggml_cuda_pool_malloc(1200, &actual, 0, g_cuda_streams[0][0]);
    EXPECT_EQ(again, first);
    EXPECT_EQ(actual, 1280u);
    EXPECT_EQ(cached(), 0); // a buffer handed out is not in the table
    ggml_cuda_pool_free(again, actual, 0, g_cuda_streams[0][0]);
    EXPECT_EQ(cuda_fake::calls("malloc"), 1);
}

TEST_F(Pools, BestFitTakesTheFirstOfEqualSizes) {
    // The largest goes in first, so a search that stopped at the first buffer that fits would
    // return it instead of a 2048-byte one.
    void* big    = cache(4096);
    void* first  = cache(2048);
    void* second = cache(2048);
    size_t actual = 0;
    EXPECT_EQ(ggml_cuda_buffer_pool_malloc(1500, &actual), first);
    EXPECT_EQ(actual, 2048u); // the cached size, not the request
    EXPECT_EQ(ggml_cuda_buffer_pool_malloc(1500, &actual), second);
    EXPECT_EQ(ggml_cuda_buffer_pool_malloc(1500, &actual), big);
    EXPECT_EQ(actual, 4096u);
}

TEST_F(Pools, MissDropsTheFirstLargest) {
    for (bool mmq : {false, true}) {
        SCOPED_TRACE(mmq ? "mul_mat_q" : "no mul_mat_q");
        // Started again so that the second pass does not find the first pass's buffers in the
        // table, which would upset the counts below.
        SetUp();
        ggml_cuda_set_mul_mat_q(mmq);
        void* small  = cache(1024);
        void* large  = cache(4096);
        void* twin   = cache(4096);
        size_t actual = 0;
        // None of the cached buffers holds 8000 bytes, so this is a miss. The new size is 8000
        // plus 5%, 8400, rounded up to 33 granules of 256, or 8448.
        void*  fresh  = ggml_cuda_buffer_pool_malloc(8000, &actual);
        EXPECT_EQ(actual, 8448u);
        EXPECT_TRUE(cuda_fake::is_allocation(fresh));
        EXPECT_TRUE(cuda_fake::is_allocation(small));
        EXPECT_TRUE(cuda_fake::is_allocation(twin));
        // with the quantized kernels preferred nothing is dropped
        EXPECT_EQ(cuda_fake::is_allocation(large), mmq);
        // The fresh buffer is in use and not counted: small and twin remain after a drop, all
        // three without one.
        EXPECT_EQ(cached(), mmq ? 3 : 2);
    }
}

TEST_F(Pools, FullTableWarnsAndFrees) {
    for (int i = 0; i < MAX_CUDA_BUFFERS; ++i) cache(256);
    void* extra = nullptr;
    // Taken from cuda_rt, since a pool request could be served from the table and open a slot in
    // it.
    ASSERT_EQ(cuda_rt::malloc(&extra, 256), cudaSuccess);
    testing::internal::CaptureStderr();
    ggml_cuda_buffer_pool_free(extra, 256);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING: cuda buffer pool full, increase MAX_CUDA_BUFFERS\n");
    EXPECT_FALSE(cuda_fake::is_allocation(extra));
    EXPECT_EQ(cached(), MAX_CUDA_BUFFERS);
}

// A free whose failure is ignored must not leave its error for the next
// launch check to find.
TEST_F(Pools, IgnoredFreeFailuresAreForgotten) {
    cache(4096);
    cuda_fake::fail("free", cudaErrorInvalidValue);
    size_t actual = 0;
    EXPECT_NE(ggml_cuda_buffer_pool_malloc(8192, &actual), nullptr); // the eviction fails
    EXPECT_EQ(cuda_rt::get_last_error(), cudaSuccess);

    // This many frees fill the table whatever the failed eviction left in it.
    for (int i = 0; i < MAX_CUDA_BUFFERS; ++i) cache(256);
    void* extra = nullptr;
    ASSERT_EQ(cuda_rt::malloc(&extra, 256), cudaSuccess);
    cuda_fake::fail("free", cudaErrorInvalidValue);
    testing::internal::CaptureStderr();
    ggml_cuda_buffer_pool_free(extra, 256); // the overflow's free fails
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(cuda_rt::get_last_error(), cudaSuccess);
    // The failed free left the buffer allocated and the full table had no slot for it, so the test
    // releases it itself.
    cuda_rt::free(extra);
}

TEST_F(Pools, EachDeviceHasItsOwn) {
    cuda_fake::device_spec d = device("Plain");
    d.memory_pool            = false;
    start({d, d});
    ASSERT_EQ(ggml_cuda_set_device(0), cudaSuccess);
    size_t actual = 0;
    void*  on0    = ggml_cuda_buffer_pool_malloc(1000, &actual);
    ggml_cuda_buffer_pool_free(on0, actual);
    ASSERT_EQ(ggml_cuda_set_device(1), cudaSuccess);
    // The pool goes by the current device, not an argument. With one shared table this request
    // would get on0 back, as it fits.
    void* on1 = ggml_cuda_buffer_pool_malloc(1000, &actual);
    EXPECT_NE(on1, on0);
    EXPECT_EQ(cuda_fake::bytes_in_use(1), 1280u);
    EXPECT_EQ(g_cuda_buffer_pool[0][0].ptr, on0);
}

TEST_F(Pools, ManyThreadsShareTheLock) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // A failed ASSERT returns from this lambda only, so the thread still ends and can be
        // joined.
        threads.emplace_back([t] {
            ASSERT_EQ(ggml_cuda_set_device(0), cudaSuccess); // each host thread has its own
            for (int i = 0; i < 200; ++i) {
                size_t actual = 0;
                // Requests run from 256 to 1280 bytes, shifted by the thread number, so that
                // threads ask for different sizes at the same step and hits mix with misses.
                void*  ptr    = ggml_cuda_buffer_pool_malloc((size_t)(256 * (1 + (i + t) % 5)), &actual);
                ggml_cuda_buffer_pool_free(ptr, actual);
            }
        });
    }
    // The table is read below without the lock, so every thread must have finished.
    for (std::thread& th : threads) th.join();
    // every buffer made is either cached once or was dropped by a miss
    std::set<void*> seen;
    size_t          cached_bytes = 0;
    for (const cuda_pool_entry& e : g_cuda_buffer_pool[0]) {
        if (e.ptr == nullptr) continue;
        EXPECT_TRUE(seen.insert(e.ptr).second) << "cached twice";
        EXPECT_TRUE(cuda_fake::is_allocation(e.ptr));
        cached_bytes += e.size;
    }
    // A buffer lost by a race would make the bytes in use exceed the cached sum; so would an entry
    // recording less than its allocated size.
    EXPECT_EQ(cuda_fake::bytes_in_use(0), cached_bytes);
}

TEST_F(Pools, MemoryPoolsAreStreamOrdered) {
    start({device("Pooled")});
    // A stream other than the first, passed to both the allocation and the free.
    cudaStream_t stream = g_cuda_streams[0][3];
    size_t       actual = 0;
    void*        ptr    = ggml_cuda_pool_malloc(1000, &actual, 0, stream);
    EXPECT_EQ(actual, 1000u); // exactly what was asked
    EXPECT_EQ(cuda_fake::calls("malloc_from_pool_async"), 1);
    ggml_cuda_pool_free(ptr, actual, 0, stream);
    EXPECT_EQ(cuda_fake::calls("free_async"), 1);
    EXPECT_EQ(cuda_fake::calls("malloc"), 0);
    EXPECT_EQ(g_cuda_buffer_pool[0][0].ptr, nullptr);
}

TEST_F(Pools, FailedAllocationEndsTheProcess) {
    // The statement runs in a child process, so the injected failure goes in there and does not
    // reach this one.
    EXPECT_EXIT(
        {
            cuda_fake::fail("malloc", cudaErrorMemoryAllocation);
            size_t actual = 0;
            ggml_cuda_buffer_pool_malloc(1000, &actual);
        },
        testing::ExitedWithCode(1),
        "\nCUDA error 2 at ggml-cuda:[0-9]+: out of memory\ncurrent device: 0\n$");
}

using PinnedMemory = Pools;

TEST_F(PinnedMemory, FromTheDevice) {
    void* ptr = ggml_cuda_host_malloc(3 << 20);
    ASSERT_NE(ptr, nullptr);
    EXPECT_EQ(cuda_fake::bytes_in_use(-1), size_t(3) << 20);
    memset(ptr, 0, 3 << 20);
    ggml_cuda_host_free(ptr);
    EXPECT_EQ(cuda_fake::bytes_in_use(-1), 0u);
    // There is nothing to compare here: a free that fails ends the process, so returning at all is
    // the check.
    ggml_cuda_host_free(nullptr);
}

TEST_F(PinnedMemory, RefusedOrFailed) {
    // the variable refuses it whatever its value
    setenv("GGML_CUDA_NO_PINNED", "", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ggml_cuda_host_malloc(3 << 20), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Removed before the next part, which would otherwise be refused before reaching the injected
    // failure. The environment is also shared with later tests in this process.
    unsetenv("GGML_CUDA_NO_PINNED");

    cuda_fake::fail("malloc_host", cudaErrorMemoryAllocation);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ggml_cuda_host_malloc(3 << 20), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING: failed to allocate 3.00 MB of pinned memory: out of memory\n");
    // Unlike a failed device allocation this one is survivable: the caller gets null and no error
    // stays pending.
    EXPECT_EQ(cuda_rt::get_last_error(), cudaSuccess);
}

TEST_F(PinnedMemory, FailedFreeEndsTheProcess) {
    void* ptr = ggml_cuda_host_malloc(4096);
    ASSERT_NE(ptr, nullptr);
    EXPECT_EXIT(
        {
            cuda_fake::fail("free_host", cudaErrorInvalidValue);
            ggml_cuda_host_free(ptr);
        },
        testing::ExitedWithCode(1), "\nCUDA error 1 at ggml-cuda:[0-9]+: invalid argument\n");
    // The exit happened in the child process, so the buffer is still allocated here.
    ggml_cuda_host_free(ptr);
}

using Scratch = Pools;

TEST_F(Scratch, SizeOnlyGrows) {
    constexpr size_t MB = 1024 * 1024;
    ggml_cuda_set_scratch_size(100 * MB);
    // A smaller request is ignored and the size stays at 100 MB.
    ggml_cuda_set_scratch_size(50 * MB);
    EXPECT_EQ(g_scratch_size, 100 * MB);
    // the placement of intermediate tensors makes the buffer when it needs it
    ASSERT_EQ(cuda_rt::malloc(&g_scratch_buffer, g_scratch_size), cudaSuccess);
    void* old        = g_scratch_buffer;
    g_scratch_offset = 4096;
    // Growing frees the old buffer and clears the pointer but allocates nothing, so the next user
    // has to make the larger one. The offset is left as it was.
    ggml_cuda_set_scratch_size(200 * MB);
    EXPECT_EQ(g_scratch_size, 200 * MB);
    EXPECT_EQ(g_scratch_buffer, nullptr);
    EXPECT_FALSE(cuda_fake::is_allocation(old));
    EXPECT_EQ(g_scratch_offset, 4096u);
    ggml_cuda_free_scratch(); // nothing to free
    EXPECT_EQ(cuda_fake::bytes_in_use(0), 0u);
}

} // namespace
