// The host walker runs every thread of a block up to each barrier before any
// thread goes on, completes shuffles warp by warp, counts returned threads as
// arrived, and reports a block that cannot end.
#include "fake-machine.h"
#include "probe-kernels.h"

#include <numeric>

namespace {

using cuda_test::device;

// Each test launches a probe kernel on a fake machine with one device, then checks the memory the
// kernel wrote or what the fake recorded about the launch. The fixture gives every test a
// non-blocking stream and two device arrays of 1024 ints, x_ as input and y_ as output, which
// bounds the thread counts the tests may use. Results come back through read_y, while violations
// and operations are taken from the fake after the launch.
class Walker : public cuda_test::FakeMachine {
protected:
    void SetUp() override {
        FakeMachine::SetUp();
        cuda_fake::install({device("GPU")});
        ASSERT_EQ(cuda_rt::stream_create_with_flags(&stream_, cudaStreamNonBlocking), cudaSuccess);
        ASSERT_EQ(cuda_rt::malloc((void**)&x_, 1024 * sizeof(int)), cudaSuccess);
        ASSERT_EQ(cuda_rt::malloc((void**)&y_, 1024 * sizeof(int)), cudaSuccess);
    }

    // The launches are queued on stream_, so the copy waits for it first; n must not exceed the
    // 1024 ints behind y_.
    std::vector<int> read_y(size_t n) {
        std::vector<int> out(n);
        cuda_rt::stream_synchronize(stream_);
        EXPECT_EQ(cuda_rt::memcpy(out.data(), y_, n * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
        return out;
    }

    cudaStream_t stream_ = nullptr;
    int*         x_      = nullptr;
    int*         y_      = nullptr;
};

TEST_F(Walker, EveryThreadReachesTheBarrierFirst) {
    // One thread alone, exactly one warp, three warps and four threads of a fourth, and as many
    // threads as the arrays hold.
    for (unsigned n : {1u, 32u, 100u, 1024u}) {
        SCOPED_TRACE(n);
        std::vector<int> x(n);
        std::iota(x.begin(), x.end(), 10);
        cuda_rt::memcpy(x_, x.data(), n * sizeof(int), cudaMemcpyHostToDevice);
        ASSERT_EQ(cuda_probe::launch_probe_rotate({dim3(1), dim3(n), n * sizeof(int), stream_}, x_, y_),
                  cudaSuccess);
        const std::vector<int> y = read_y(n);
        // The last thread wraps around: with n = 100, thread 99 must hold x[0] = 10, and with n =
        // 1 the thread gets its own value back.
        for (unsigned i = 0; i < n; ++i) EXPECT_EQ(y[i], x[(i + 1) % n]) << i;
    }
}

TEST_F(Walker, GridAndBlockIndices) {
    ASSERT_EQ(cuda_probe::launch_probe_fill({dim3(5), dim3(7), 0, stream_}, y_, -3), cudaSuccess);
    // Five blocks of seven threads write 35 ints; the 36th is read as well, to show that nothing
    // was written past the end.
    const std::vector<int> y = read_y(36);
    for (int i = 0; i < 35; ++i) EXPECT_EQ(y[(size_t)i], -3) << i;
    EXPECT_EQ(y[35], -1) << "untouched memory stays 0xFF";
    const std::vector<cuda_fake::op> ops = cuda_fake::take_ops();
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops[0].name, "probe_fill");
    EXPECT_EQ(ops[0].grid.x, 5u);
    EXPECT_EQ(ops[0].block.x, 7u);
}

TEST_F(Walker, ReturnedThreadsCountAsArrived) {
    ASSERT_EQ(cuda_probe::launch_probe_early_exit({dim3(1), dim3(64), 0, stream_}, y_), cudaSuccess);
    const std::vector<int> y = read_y(64);
    for (int i = 0; i < 64; i += 2) EXPECT_EQ(y[(size_t)i], 1) << i;
}

TEST_F(Walker, BlocksThatCannotEndAreReported) {
    const struct {
        unsigned threads;
        bool     ends;
    } cases[] = {
        {64, true},  // one warp at the barrier, the other shuffles within itself and returns
        {32, false}, // half a warp at the barrier, half at a shuffle it never completes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threads);
        // The launch succeeds in both cases, so a stuck block shows up just in the violations.
        ASSERT_EQ(cuda_probe::launch_probe_split_barrier({dim3(2), dim3(c.threads), 0, stream_}, y_),
                  cudaSuccess);
        const std::vector<std::string> v = cuda_fake::take_violations();
        if (c.ends) {
            EXPECT_TRUE(v.empty()) << v.front();
            const std::vector<int> y = read_y(c.threads);
            // The first two threads of the second warp have swapped their indices.
            EXPECT_EQ(y[32], 33);
            EXPECT_EQ(y[33], 32);
        } else {
            // The grid has two blocks, so a walk that went on would report twice.
            ASSERT_EQ(v.size(), 1u) << "the walk stops at the first block";
            EXPECT_EQ(v[0], "kernel probe_split_barrier block (0, 0, 0): 16 of 32 live threads wait at a "
                            "barrier, the others at a shuffle their warp never completes");
        }
    }
}

TEST_F(Walker, ShufflesNeedWholeWarps) {
    float* sums = nullptr;
    ASSERT_EQ(cuda_rt::malloc((void**)&sums, sizeof(float)), cudaSuccess);
    cuda_rt::memset(x_, 0, 1024 * sizeof(int));
    // 48 threads make one full warp of 32 and a second with 16 lanes, which is the one reported.
    // The zeroed ints read as 0.0f through the cast.
    ASSERT_EQ(cuda_probe::launch_probe_warp_sum({dim3(1), dim3(48), 0, stream_}, (const float*)x_, sums, 48),
              cudaSuccess);
    const std::vector<std::string> v = cuda_fake::take_violations();
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v[0], "kernel probe_warp_sum block (0, 0, 0): a full-warp shuffle in warp 1 with 16 live lanes");
}

} // namespace
