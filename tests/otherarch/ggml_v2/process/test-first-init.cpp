// The one-time set-up of the first ggml_v2_init, seen from a fresh process:
// the tables fill then, and the CUDA unit of the nibble order the flag names
// at that moment starts, whatever the flag says later.
#include "../v2-fixture.h"

namespace {

int g_unshuffled_starts = 0;
int g_shuffled_starts   = 0;

} // namespace

// The build links these in place of the two start functions.
extern "C" void __wrap_ggml_v2_init_cublas(void) { ++g_unshuffled_starts; }
extern "C" void __wrap_ggml_v2_init_cublas_legacy(void) { ++g_shuffled_starts; }

namespace {

TEST(V2FirstInit, TablesAndTheCudaUnitOfTheFlag) {
    EXPECT_EQ(ggml_v2_fp16_to_fp32(0x3C00), 0.0f)
        << "before the first context the tables are empty";
    EXPECT_EQ(ggml_v2_table_exp_f16[0x3C00], 0);

    SetQuantsUnshuffled(1);
    {
        v2_test::Context ctx(16);
        ASSERT_NE(ctx.get(), nullptr);
    }
    EXPECT_EQ(ggml_v2_fp16_to_fp32(0x3C00), 1.0f);
    EXPECT_EQ(ggml_v2_table_silu_f16[0], 0);
    EXPECT_EQ(ggml_v2_table_exp_f16[0], 0x3C00) << "exp(0) = 1";
    EXPECT_EQ(g_unshuffled_starts, 1);
    EXPECT_EQ(g_shuffled_starts, 0);

    // a later load's flag does not switch units
    SetQuantsUnshuffled(0);
    v2_test::Context again(16);
    EXPECT_EQ(g_unshuffled_starts, 1);
    EXPECT_EQ(g_shuffled_starts, 0);
}

} // namespace
