// The one-time set-up of the first ggml_init, seen from a fresh process.
#include "cpu/cpu-impl.h"
#include "support/support.h"

namespace {

TEST(FirstInit, TablesAreFilledByTheFirstContext) {
    EXPECT_EQ(ggml_fp16_to_fp32(0x3C00), 0.0f) << "before the first ggml_init the tables are zero";
    ggml_numa_init(); // lost: the first ggml_init clears the description
    hostlm_test::Context ctx(16);
    EXPECT_EQ(ggml_fp16_to_fp32(0x3C00), 1.0f);
    EXPECT_EQ(ggml_numa_get()->n_nodes, 0u);
    EXPECT_EQ(ggml_numa_get()->total_cpus, 0u);
}

} // namespace
