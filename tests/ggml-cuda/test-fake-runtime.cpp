// The fake machine keeps a device's rules: fresh memory reads as NaN, guard
// pages and the bytes after an allocation catch overruns, copies keep their
// kind and bounds, the order between streams is checked, launches keep the
// device's limits, and injected errors arrive where they were asked for.
#include "fake-machine.h"
#include "probe-kernels.h"

#include <cmath>
#include <cstring>

namespace {

using cuda_test::device;
using cuda_test::GiB;

class FakeRuntime : public cuda_test::FakeMachine {
protected:
    void SetUp() override {
        FakeMachine::SetUp();
        cuda_fake::install({device("A", 1 * GiB, 7, 5, {1}), device("B", 1 * GiB, 7, 5, {0})});
        for (int d = 0; d < 2; ++d) {
            ASSERT_EQ(cuda_rt::set_device(d), cudaSuccess);
            for (cudaStream_t& s : streams_[d]) {
                ASSERT_EQ(cuda_rt::stream_create_with_flags(&s, cudaStreamNonBlocking), cudaSuccess);
            }
        }
        ASSERT_EQ(cuda_rt::set_device(0), cudaSuccess);
    }

    template <class T> T* alloc(size_t n) {
        void* p = nullptr;
        EXPECT_EQ(cuda_rt::malloc(&p, n * sizeof(T)), cudaSuccess);
        return (T*)p;
    }

    // Everything the machine found wrong since the last call, joined.
    static std::string violations() {
        std::string text;
        for (const std::string& v : cuda_fake::take_violations()) text += v + "\n";
        return text;
    }

    cudaStream_t streams_[2][2] = {};
};

TEST_F(FakeRuntime, FreshMemoryReadsAsNaN) {
    float* p = alloc<float>(100);
    EXPECT_EQ((uintptr_t)p % 256, 0u);
    float host[100];
    ASSERT_EQ(cuda_rt::memcpy(host, p, sizeof host, cudaMemcpyDeviceToHost), cudaSuccess);
    for (float v : host) EXPECT_TRUE(std::isnan(v));
    EXPECT_EQ(cuda_fake::bytes_in_use(0), sizeof host);
    EXPECT_EQ(cuda_rt::free(p), cudaSuccess);
    EXPECT_EQ(cuda_fake::bytes_in_use(0), 0u);
}

TEST_F(FakeRuntime, OverrunsAreCaught) {
    // within the 256-byte rounding: found when the allocation is freed
    char* p = alloc<char>(100);
    p[100]  = 0;
    cuda_rt::free(p);
    EXPECT_NE(violations().find("was written past its end"), std::string::npos);
    // past it: the guard page
    char* q = alloc<char>(256);
    EXPECT_DEATH(q[256] = 0, "");
    // and after the free the memory is gone
    cuda_rt::free(q);
    EXPECT_DEATH(q[0] = 0, "");
}

TEST_F(FakeRuntime, CopiesKeepTheirKindAndBounds) {
    float* dev = alloc<float>(16);
    float  host[32];
    const struct {
        void*          dst;
        const void*    src;
        size_t         bytes;
        cudaMemcpyKind kind;
        bool           ok;
    } cases[] = {
        {dev, host, 64, cudaMemcpyHostToDevice, true},
        {host, dev, 64, cudaMemcpyDeviceToHost, true},
        {dev, host, 64, cudaMemcpyDeviceToHost, false},   // the kind says the other way round
        {host, host + 16, 64, cudaMemcpyDeviceToDevice, false}, // host memory called device memory
        {dev, host, 65, cudaMemcpyHostToDevice, false},   // one byte past the allocation
        {dev + 1, host, 64, cudaMemcpyDefault, false},    // from inside, still past the end
        {dev, host, 64, cudaMemcpyDefault, true},
    };
    for (const auto& c : cases) {
        const cudaError_t err = cuda_rt::memcpy_async(c.dst, c.src, c.bytes, c.kind, streams_[0][0]);
        EXPECT_EQ(err == cudaSuccess, c.ok) << c.bytes << " bytes, kind " << c.kind;
        EXPECT_EQ(violations().empty(), c.ok);
        EXPECT_EQ(cuda_rt::get_last_error(), c.ok ? cudaSuccess : cudaErrorInvalidValue);
    }
}

TEST_F(FakeRuntime, StreamsAreOrderedOnlyByEventsAndWaits) {
    float*      dev = alloc<float>(16);
    float       host[16];
    cudaEvent_t written;
    ASSERT_EQ(cuda_rt::event_create_with_flags(&written, cudaEventDisableTiming), cudaSuccess);

    // written on one stream, read on another with nothing between
    cuda_rt::memset_async(dev, 0, 64, streams_[0][0]);
    cuda_rt::memcpy_async(host, dev, 64, cudaMemcpyDeviceToHost, streams_[0][1]);
    EXPECT_NE(violations().find("no event or synchronisation"), std::string::npos);

    // an event between them
    cuda_rt::memset_async(dev, 0, 64, streams_[0][0]);
    cuda_rt::event_record(written, streams_[0][0]);
    cuda_rt::stream_wait_event(streams_[0][1], written, 0);
    cuda_rt::memcpy_async(host, dev, 64, cudaMemcpyDeviceToHost, streams_[0][1]);
    EXPECT_EQ(violations(), "");

    // the host waited for the writer before queueing the reader
    cuda_rt::memset_async(dev, 0, 64, streams_[0][0]);
    cuda_rt::stream_synchronize(streams_[0][0]);
    cuda_rt::memcpy_async(host, dev, 64, cudaMemcpyDeviceToHost, streams_[0][1]);
    EXPECT_EQ(violations(), "");

    // the default stream does not wait for non-blocking streams
    cuda_rt::memset_async(dev, 0, 64, streams_[0][0]);
    cuda_rt::memcpy(host, dev, 64, cudaMemcpyDeviceToHost);
    EXPECT_NE(violations().find("stream -1 of device 0 reads"), std::string::npos);
    cuda_rt::event_destroy(written);
}

// Two streams writing one buffer meet only where their bytes do: strided
// copies touch their rows alone, a kernel the bytes it changes.
TEST_F(FakeRuntime, StreamsMeetOnlyWhereTheirBytesDo) {
    float* dev = alloc<float>(64);
    float  host[64] = {};
    // rows of `width` floats, `pitch` apart, from `offset`
    struct rows {
        size_t offset, width, pitch, count;
    };
    const struct {
        const char* what;
        rows        first, second;
        bool        meet;
    } cases[] = {
        {"the two halves of a buffer", {0, 32, 32, 1}, {32, 32, 32, 1}, false},
        {"one float in common", {0, 33, 33, 1}, {32, 32, 32, 1}, true},
        // a split product's rows: the top of every column, then the bottom
        {"interleaved rows", {0, 8, 16, 4}, {8, 8, 16, 4}, false},
        {"a run across the last row", {0, 8, 16, 4}, {52, 8, 8, 1}, true},
        {"a run in a gap", {0, 8, 16, 4}, {40, 8, 8, 1}, false},
        {"rows over a plain write", {0, 64, 64, 1}, {8, 8, 16, 4}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const rows both[] = {c.first, c.second};
        for (int i = 0; i < 2; ++i) {
            const rows&        r = both[i];
            const cudaStream_t s = streams_[0][i];
            ASSERT_EQ(cuda_rt::memcpy_2d_async(dev + r.offset, r.pitch * sizeof(float), host,
                                               r.pitch * sizeof(float), r.width * sizeof(float),
                                               r.count, cudaMemcpyHostToDevice, s),
                      cudaSuccess);
        }
        EXPECT_EQ(violations().find("no event or synchronisation") != std::string::npos, c.meet);
        ASSERT_EQ(cuda_rt::device_synchronize(), cudaSuccess);
    }
    // a kernel writes what it changes: 32 values from its argument on
    cuda_rt::memset_async(dev, 0, 16 * sizeof(float), streams_[0][0]);
    cuda_probe::launch_probe_fill({dim3(1), dim3(32), 0, streams_[0][1]}, (int*)(dev + 16), 1);
    EXPECT_EQ(violations(), "");
    cuda_rt::memset_async(dev + 48, 0, 16 * sizeof(float), streams_[0][0]);
    EXPECT_EQ(violations(), "") << "past the kernel's last value";
    cuda_rt::memset_async(dev + 47, 0, sizeof(float), streams_[0][0]);
    EXPECT_NE(violations().find("no event or synchronisation"), std::string::npos);
    ASSERT_EQ(cuda_rt::device_synchronize(), cudaSuccess);

    // values already there split its writes into rows: 8 written, 8 kept, 8
    // written (a write of the value a byte held cannot be seen)
    int ones[64];
    for (int i = 0; i < 64; ++i) ones[i] = i % 16 >= 8 ? 1 : 0;
    ASSERT_EQ(cuda_rt::memcpy(dev, ones, sizeof ones, cudaMemcpyHostToDevice), cudaSuccess);
    cuda_probe::launch_probe_fill({dim3(1), dim3(24), 0, streams_[0][1]}, (int*)dev, 1);
    cuda_rt::memset_async(dev + 8, 0, 8 * sizeof(float), streams_[0][0]);
    EXPECT_EQ(violations(), "") << "in the gap between its rows";
    cuda_rt::memset_async(dev + 23, 0, 2 * sizeof(float), streams_[0][0]);
    EXPECT_NE(violations().find("no event or synchronisation"), std::string::npos) << "its last row";
}

TEST_F(FakeRuntime, LaunchesKeepTheDeviceLimits) {
    int* y = alloc<int>(2048);
    const struct {
        dim3        grid, block;
        size_t      shared;
        cudaError_t want;
    } cases[] = {
        {dim3(2), dim3(1024), 0, cudaSuccess},
        {dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},        // threads per block
        {dim3(1), dim3(32, 1, 65), 0, cudaErrorInvalidConfiguration},   // block z
        {dim3(1, 65536), dim3(1), 0, cudaErrorInvalidConfiguration},    // grid y
        {dim3(0), dim3(32), 0, cudaErrorInvalidConfiguration},          // an empty grid
        {dim3(1), dim3(32), 48 * 1024, cudaSuccess},                    // all the shared memory
        {dim3(1), dim3(32), 48 * 1024 + 1, cudaErrorInvalidConfiguration},
    };
    for (const auto& c : cases) {
        const cudaError_t err =
            cuda_probe::launch_probe_fill({c.grid, c.block, c.shared, streams_[0][0]}, y, 7);
        EXPECT_EQ(err, c.want) << c.block.x << " x " << c.block.y << " x " << c.block.z;
    }
    EXPECT_EQ(cuda_fake::take_ops().size(), 2u); // the launches that ran
}

TEST_F(FakeRuntime, LaunchesReachOnlyTheirDevicesMemory) {
    int* on0  = alloc<int>(32);
    int  host[32];
    // a stream of the other device
    EXPECT_EQ(cuda_probe::launch_probe_fill({dim3(1), dim3(32), 0, streams_[1][0]}, on0, 1),
              cudaErrorInvalidResourceHandle);
    EXPECT_NE(violations().find("while device 0 is current"), std::string::npos);
    // host memory as an argument
    EXPECT_EQ(cuda_probe::launch_probe_fill({dim3(1), dim3(32), 0, streams_[0][0]}, host, 1), cudaSuccess);
    EXPECT_NE(violations().find("is not in device memory"), std::string::npos);
    // memory of device 0 from device 1, before and after peer access
    ASSERT_EQ(cuda_rt::set_device(1), cudaSuccess);
    cuda_probe::launch_probe_fill({dim3(1), dim3(32), 0, streams_[1][0]}, on0, 2);
    EXPECT_NE(violations().find("without peer access"), std::string::npos);
    ASSERT_EQ(cuda_rt::device_enable_peer_access(0, 0), cudaSuccess);
    cuda_rt::stream_synchronize(streams_[1][0]);
    cuda_probe::launch_probe_fill({dim3(1), dim3(32), 0, streams_[1][0]}, on0, 3);
    EXPECT_EQ(violations(), "");
    EXPECT_EQ(cuda_rt::device_enable_peer_access(0, 0), cudaErrorPeerAccessAlreadyEnabled);
    cuda_rt::get_last_error();
}

TEST_F(FakeRuntime, ErrorsArriveWhereAsked) {
    cuda_fake::fail("malloc", cudaErrorMemoryAllocation, 2);
    void* p = nullptr;
    EXPECT_EQ(cuda_rt::malloc(&p, 16), cudaSuccess);
    EXPECT_EQ(cuda_rt::malloc(&p, 16), cudaErrorMemoryAllocation);
    EXPECT_EQ(cuda_rt::peek_at_last_error(), cudaErrorMemoryAllocation);
    EXPECT_EQ(cuda_rt::get_last_error(), cudaErrorMemoryAllocation);
    EXPECT_EQ(cuda_rt::get_last_error(), cudaSuccess); // read once
    EXPECT_EQ(cuda_rt::malloc(&p, 16), cudaSuccess);

    // more than the device holds
    EXPECT_EQ(cuda_rt::malloc(&p, 2 * GiB), cudaErrorMemoryAllocation);
    cuda_rt::get_last_error();

    cuda_fake::install_without_driver();
    int count = -1;
    EXPECT_EQ(cuda_rt::get_device_count(&count), cudaErrorInsufficientDriver);
    EXPECT_STREQ(cuda_rt::get_error_string(cudaErrorInsufficientDriver),
                 "CUDA driver version is insufficient for CUDA runtime version");
    cuda_rt::get_last_error();
}

} // namespace
