// Timer, feature flags and NUMA discovery (against a fake sysfs tree).
#include "cpu/cpu-impl.h"
#include "support/support.h"

#include <filesystem>
#include <fstream>

using hostlm_test::Context;
using hostlm_test::TempDir;

namespace {

TEST(System, TimerIsMonotonic) {
    ggml_time_init();
    int64_t last = ggml_time_us();
    for (int i = 0; i < 1000; ++i) {
        const int64_t now = ggml_time_us();
        // Equal readings are allowed, because two calls can fall within the same microsecond.
        ASSERT_GE(now, last);
        last = now;
    }
    // The two clocks may be read in either order. With 5999 us read first and 6 ms just after, 5 +
    // 1 still covers the step.
    EXPECT_LE(ggml_time_ms(), ggml_time_us() / 1000 + 1);
    // A thousand ticks per millisecond makes one tick a microsecond, not a processor cycle.
    EXPECT_EQ(ggml_cycles_per_ms(), 1000);
    EXPECT_GE(ggml_cycles(), 0);
}

TEST(System, FeatureFlagsDescribeThisBuild) {
#if defined(HOSTLM_AVX2)
    // One constant serves AVX2, FMA and F16C, since the three flags must change together.
    const int simd = 1;
#else
    const int simd = 0;
#endif
    EXPECT_EQ(ggml_cpu_has_avx2(), simd);
    EXPECT_EQ(ggml_cpu_has_fma(), simd);
    EXPECT_EQ(ggml_cpu_has_f16c(), simd);
    EXPECT_EQ(ggml_cpu_has_avx512(), 0);
    EXPECT_EQ(ggml_cpu_has_neon(), 0);
    EXPECT_EQ(ggml_cpu_has_metal(), 0);
    EXPECT_EQ(ggml_cpu_has_clblast(), 0);
    // blas and gpublas are read together by callers: they move with cublas
    EXPECT_EQ(ggml_cpu_has_blas(), ggml_cpu_has_cublas());
    EXPECT_EQ(ggml_cpu_has_gpublas(), ggml_cpu_has_cublas());
#if !defined(GGML_USE_CUBLAS)
    // With GGML_USE_CUBLAS defined, only the agreement of the three flags is checked.
    EXPECT_EQ(ggml_cpu_has_cublas(), 0);
#endif
}

// A fake machine under a temporary root: node and cpu folders as sysfs has them.
class Numa : public testing::Test {
protected:
    void SetUp() override {
        Context init(16); // the first ggml_init would clear a discovery
        ggml_numa_reset();
    }
    // The discovery is global to the process, so it would otherwise leak into later tests.
    void TearDown() override { ggml_numa_reset(); }

    // rel must start with a slash, as it is appended directly to the root path.
    void make_dir(const std::string& rel) {
        std::filesystem::create_directories(root_.path() + rel);
    }
    // Deals the cpus out to the nodes in turn: with 2 nodes and 6 cpus, node 0 gets 0, 2, 4 and
    // node 1 gets 1, 3, 5. A null balancing leaves the file out.
    void machine(int nodes, int cpus, const char* balancing) {
        for (int n = 0; n < nodes; ++n) make_dir("/sys/devices/system/node/node" + std::to_string(n));
        for (int c = 0; c < cpus; ++c) {
            make_dir("/sys/devices/system/cpu/cpu" + std::to_string(c));
            // Without nodes the modulo would divide by zero.
            const int n = nodes > 0 ? c % nodes : 0;
            if (nodes > 0)
                make_dir("/sys/devices/system/node/node" + std::to_string(n) + "/cpu" +
                         std::to_string(c));
        }
        if (balancing) {
            make_dir("/proc/sys/kernel");
            // The temporary stream closes at the end of the statement, so the text is on disk
            // before discovery reads it.
            std::ofstream(root_.path() + "/proc/sys/kernel/numa_balancing") << balancing;
        }
    }
    // Joins both streams, stdout first, so the tests need not know which one carries a message.
    std::string discover() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ggml_numa_init_at(root_.path().c_str());
        return testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    }

    TempDir root_;
};

TEST_F(Numa, NoNodeFolderMeansOneNode) {
    machine(0, 4, nullptr);
    EXPECT_EQ(discover(), "");
    EXPECT_FALSE(ggml_is_numa());
    EXPECT_EQ(ggml_numa_get()->n_nodes, 0u);
}

TEST_F(Numa, NodesAndTheirCpus) {
    machine(2, 6, "0\n");
    EXPECT_EQ(discover(), "") << "balancing off prints nothing";
    const ggml_numa_nodes* numa = ggml_numa_get();
    EXPECT_TRUE(ggml_is_numa());
    EXPECT_EQ(numa->total_cpus, 6u);
    // Asserted before the cpu entries are read, since those mean nothing if the count is wrong.
    ASSERT_EQ(numa->nodes[0].n_cpus, 3u);
    EXPECT_EQ(numa->nodes[0].cpus[0], 0u);
    EXPECT_EQ(numa->nodes[0].cpus[1], 2u);
    EXPECT_EQ(numa->nodes[0].cpus[2], 4u);
    EXPECT_EQ(numa->nodes[1].cpus[0], 1u);
    // No reset happens between the two calls, so the second one only reports the earlier
    // discovery.
    EXPECT_EQ(discover(), "ggml_numa_init: NUMA already initialized\n");
}

TEST_F(Numa, NineNodesAreDescribedByEightAndBalancingWarns) {
    machine(9, 18, "1\n");
    EXPECT_EQ(discover(), "WARNING: /proc/sys/kernel/numa_balancing is enabled, this has been "
                          "observed to impair performance\n");
    EXPECT_EQ(ggml_numa_get()->n_nodes, 8u);
}

// The host's own layout is unknown, so its output is discarded and only the limit of 8 nodes is
// checked.
TEST_F(Numa, RealMachineDoesNotCrash) {
    testing::internal::CaptureStdout();
    ggml_numa_init();
    testing::internal::GetCapturedStdout();
    EXPECT_LE(ggml_numa_get()->n_nodes, 8u);
}

} // namespace
