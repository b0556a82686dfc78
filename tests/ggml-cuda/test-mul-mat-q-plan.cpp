// How the tiled op host shapes its launch: tiles by format and capability,
// the grid over the slice and the columns, the need_check variant for a
// partial last row tile, and the formats and devices it refuses.
#include "ggml-cuda/cuda-impl.h"
#include "ggml-cuda/mul-mat-q.h"
#include "mul-mat-q-types.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using cuda_test::tiled_types;

// The backend's assertion line: its unit's name, any line.
std::string assert_regex(const std::string& condition) {
    // The condition's text is part of the pattern, so a death test that dies of some other failure
    // does not pass.
    return hostlm_test::assert_regex_unit(condition, "GGML_ASSERT", "ggml-cuda");
}

// Both grid counts are rounded up: 4000 rows in tiles of 128 give 31.25, so 32, and 130 columns in
// tiles of 64 give 3.
TEST(MulMatQPlan, ShapesTheLaunch) {
    const struct {
        const char* what;
        ggml_type   type;
        // Major times 100 plus minor times 10, so 750 is 7.5. It picks the tile shape along with
        // the format.
        int         cc;
        int64_t     row_diff, ncols;
        unsigned    grid_x, grid_y, warps;
        // Set by the rows alone: 4000 % 128 leaves 32 and sets it, while 33 columns over whole row
        // tiles do not.
        bool        need_check;
        const char* kernel;
    } cases[] = {
        {"4000 rows of Q4_0 on 7.5: 32 row tiles, the last partial", GGML_TYPE_Q4_0, 750, 4000, 512,
         32, 8, 4, true, "mul_mat_q4_0_need_check"},
        {"4096 rows of Q4_0: whole tiles", GGML_TYPE_Q4_0, 750, 4096, 512, 32, 8, 4, false,
         "mul_mat_q4_0"},
        {"33 columns: one column tile of 64", GGML_TYPE_Q4_0, 750, 4096, 33, 32, 1, 4, false,
         "mul_mat_q4_0"},
        {"Q4_0 on 6.1: 64 x 64 tiles, 8 warps", GGML_TYPE_Q4_0, 610, 4000, 130, 63, 3, 8, true,
         "mul_mat_q4_0_need_check"},
        {"4096 rows of Q4_K x 512 columns on 7.5", GGML_TYPE_Q4_K, 750, 4096, 512, 32, 8, 4, false,
         "mul_mat_q4_K"},
        // Q3_K's columns and Q6_K's rows: 128 and 64 a tile
        {"Q3_K on 7.5: 128 x 128 tiles", GGML_TYPE_Q3_K, 750, 4096, 512, 32, 4, 4, false,
         "mul_mat_q3_K"},
        {"4000 rows of Q6_K: 63 row tiles of 64", GGML_TYPE_Q6_K, 750, 4000, 64, 63, 1, 4, true,
         "mul_mat_q6_K_need_check"},
        {"Q2_K on 6.1: 64 x 64 tiles, 8 warps", GGML_TYPE_Q2_K, 610, 4096, 65, 64, 2, 8, false,
         "mul_mat_q2_K"},
        {"8.6 takes the 7.0+ tiles", GGML_TYPE_Q4_0, 860, 128, 64, 1, 1, 4, false, "mul_mat_q4_0"},
        {"Q4_1 as Q4_0: 64 x 128", GGML_TYPE_Q4_1, 750, 4096, 512, 32, 8, 4, false, "mul_mat_q4_1"},
        // 4000 is not a multiple of 64 either
        {"Q5_0 on 7.5: 128 columns by 64 rows", GGML_TYPE_Q5_0, 750, 4000, 512, 63, 4, 4, true,
         "mul_mat_q5_0_need_check"},
        {"Q5_0 on 6.1: 64 x 64 tiles, 8 warps", GGML_TYPE_Q5_0, 610, 4096, 512, 64, 8, 8, false,
         "mul_mat_q5_0"},
        {"Q5_1 on 7.5", GGML_TYPE_Q5_1, 750, 4096, 130, 64, 2, 4, false, "mul_mat_q5_1"},
        {"Q8_0 on 7.5", GGML_TYPE_Q8_0, 750, 64, 129, 1, 2, 4, false, "mul_mat_q8_0"},
        {"Q8_0 on 6.9", GGML_TYPE_Q8_0, 690, 65, 129, 2, 3, 8, true, "mul_mat_q8_0_need_check"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The capability is an argument, so a 6.1 plan can be tested without setting the device's
        // global entry.
        const ggml_cuda_mmq_plan p = ggml_cuda_mmq_plan_of(c.type, c.cc, c.row_diff, c.ncols, nullptr);
        EXPECT_EQ(p.config.grid.x, c.grid_x);
        EXPECT_EQ(p.config.grid.y, c.grid_y);
        EXPECT_EQ(p.config.grid.z, 1u);
        EXPECT_EQ(p.config.block.x, 32u);
        // Warps of 32 threads: 4 make a block of 128 threads, 8 one of 256.
        EXPECT_EQ(p.config.block.y, c.warps);
        EXPECT_EQ(p.config.shared_bytes, 0u);
        EXPECT_EQ(p.nwarps, (int)c.warps);
        EXPECT_EQ(p.need_check, c.need_check);
        // Compares the characters; EXPECT_EQ would compare the pointers.
        EXPECT_STREQ(p.kernel, c.kernel);
    }
}

// The predicate sees only the format and answers false, while the plan also sees the capability
// and aborts. A caller has to check the capability itself before it asks for a plan.
TEST(MulMatQPlan, ServesOnlyItsFormatsFrom61) {
    // The same list instantiates the product tests, so a format added to it needs working kernels
    // as well as a plan.
    for (const ggml_type type : tiled_types) EXPECT_TRUE(ggml_cuda_mmq_serves(type));
    const struct {
        const char* what;
        ggml_type   type;
        int         cc;
    } cases[] = {
        {"6.0 has no integer dots", GGML_TYPE_Q4_0, 600},
        {"F16 has no tiled kernel", GGML_TYPE_F16, 750},
        {"nor has Q8_1", GGML_TYPE_Q8_1, 750},
        {"nor Q8_K", GGML_TYPE_Q8_K, 750},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each death runs in a child process, so the loop goes on. The condition is a bare false
        // in every case, and only the trace tells which one failed.
        EXPECT_DEATH(ggml_cuda_mmq_plan_of(c.type, c.cc, 128, 64, nullptr),
                     assert_regex("false"));
    }
    EXPECT_FALSE(ggml_cuda_mmq_serves(GGML_TYPE_F16));
    EXPECT_FALSE(ggml_cuda_mmq_serves(GGML_TYPE_Q8_K));
}

TEST(MulMatQPlan, WantsWholeQ8_1BlocksOfSrc1) {
    // 64 KiB has room for tensor headers only: the data of src1 alone would take 1 MiB.
    hostlm_test::Context ctx(1 << 16, nullptr, true);
    ggml_tensor* src0 = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, 4096, 128);
    ggml_tensor* src1 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4096, 64);
    // Built while both rows are 4096 long, because ggml_mul_mat checks that they match; the length
    // is changed only afterwards.
    ggml_tensor* dst  = ggml_mul_mat(ctx, src0, src1);
    // a row the tensor library itself would refuse
    src1->ne[0] = 4000 + 16;
    // 4016 % 32 leaves 16, half a block. The data pointers and the stream are null, so the check
    // has to come before any use of them.
    EXPECT_DEATH(ggml_cuda_op_mul_mat_q(src0, src1, dst, nullptr, nullptr, nullptr, nullptr, 0, 128,
                                        64, 4608, nullptr),
                 assert_regex("ne10 % QK8_1 == 0"));
}

} // namespace
