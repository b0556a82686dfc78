// The probe kernels against the CPU backend on the same rows: a sum through
// shared memory between barriers, and one through warp shuffles (across the
// warps of a block through shared memory). Built twice: in the host walker on
// a fake device (cuda_emu), and on a real device (gpu), which skips itself
// without one. The rows hold small integers, so every order of summing gives
// the same floats.
#ifdef HOSTLM_CUDA_EMU
#include "fake-machine.h"
#endif
#include "ggml-cuda/runtime.h"
#include "probe-kernels.h"
#include "support/support.h"

#include <vector>

namespace {

#ifdef HOSTLM_CUDA_EMU
#define PROBES Probes
#else
#define PROBES GpuProbes
#endif

class PROBES : public testing::Test {
protected:
    void SetUp() override {
        hostlm_test::Context first(16);
#ifdef HOSTLM_CUDA_EMU
        cuda_fake::install({cuda_test::device("Walker")});
#else
        int count = 0;
        if (cuda_rt::get_device_count(&count) != cudaSuccess || count == 0) {
            cuda_rt::get_last_error();
            GTEST_SKIP() << "no CUDA device";
        }
#endif
        ASSERT_EQ(cuda_rt::set_device(0), cudaSuccess);
        ASSERT_EQ(cuda_rt::stream_create_with_flags(&stream_, cudaStreamNonBlocking), cudaSuccess);
    }
#ifdef HOSTLM_CUDA_EMU
    void TearDown() override {
        for (const std::string& v : cuda_fake::take_violations()) ADD_FAILURE() << v;
    }
#endif

    // The CPU backend's row sums of the same rows.
    static std::vector<float> cpu_row_sums(const std::vector<float>& x, int ncols, int nrows) {
        hostlm_test::Context ctx(64 * 1024 + x.size() * sizeof(float) * 2);
        ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ncols, nrows);
        memcpy(t->data, x.data(), x.size() * sizeof(float));
        ggml_tensor* sums = ggml_sum_rows(ctx, t);
        EXPECT_EQ(hostlm_test::compute_graph(sums, 2), GGML_EXIT_SUCCESS);
        const float* s = (const float*)sums->data;
        return std::vector<float>(s, s + nrows);
    }

    cudaStream_t stream_ = nullptr;
};

TEST_F(PROBES, RowSumsEqualTheCpu) {
    const struct {
        bool     warp;    // probe_warp_sum, else probe_block_sum
        unsigned threads;
        int      ncols, nrows;
    } cases[] = {
        {false, 32, 1, 3},      // a single value per row: one thread works, 31 add zeros
        {false, 256, 31, 4},    // fewer values than threads
        {false, 256, 1000, 5},  // several values per thread, a ragged last pass
        {false, 1024, 4096, 2}, // the largest block: ten halvings
        {true, 32, 31, 3},      // one warp
        {true, 32, 4096, 2},
        {true, 1024, 1000, 3},  // 32 warps meet in shared memory
        {true, 128, 257, 7},    // four warps, the others' slots unread
    };
    hostlm_test::Rng rng(29);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.warp ? "warp sum" : "block sum") + ", " + std::to_string(c.threads) +
                     " threads, " + std::to_string(c.ncols) + " columns");
        std::vector<float> x((size_t)c.ncols * c.nrows);
        for (float& v : x) v = (float)rng.uniform_int(-8, 8);
        const std::vector<float> want = cpu_row_sums(x, c.ncols, c.nrows);

        float* dx    = nullptr;
        float* dsums = nullptr;
        ASSERT_EQ(cuda_rt::malloc((void**)&dx, x.size() * sizeof(float)), cudaSuccess);
        ASSERT_EQ(cuda_rt::malloc((void**)&dsums, (size_t)c.nrows * sizeof(float)), cudaSuccess);
        ASSERT_EQ(cuda_rt::memcpy_async(dx, x.data(), x.size() * sizeof(float), cudaMemcpyHostToDevice, stream_),
                  cudaSuccess);
        const cuda_rt::launch_config shape{dim3((unsigned)c.nrows), dim3(c.threads),
                                           c.warp ? 0 : c.threads * sizeof(float), stream_};
        ASSERT_EQ(c.warp ? cuda_probe::launch_probe_warp_sum(shape, dx, dsums, c.ncols)
                         : cuda_probe::launch_probe_block_sum(shape, dx, dsums, c.ncols),
                  cudaSuccess);
        std::vector<float> got((size_t)c.nrows);
        ASSERT_EQ(cuda_rt::memcpy_async(got.data(), dsums, got.size() * sizeof(float), cudaMemcpyDeviceToHost,
                                        stream_),
                  cudaSuccess);
        ASSERT_EQ(cuda_rt::stream_synchronize(stream_), cudaSuccess);
        EXPECT_EQ(got, want);
        cuda_rt::free(dx);
        cuda_rt::free(dsums);
    }
}

} // namespace
