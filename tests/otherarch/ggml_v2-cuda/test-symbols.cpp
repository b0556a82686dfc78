// The kernels of the three CUDA units that share names (the row
// dequantizers, the matrix-vector products) are distinct symbols, each in
// its unit's namespace, and none is exported.
#include "support/support.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// Every symbol of the library (nm -C), and the exported ones (nm -D -C).
std::string symbols(const char* options) {
    const hostlm_test::CommandResult nm = hostlm_test::run_command(
        std::string("nm ") + options + " --defined-only -C '" + HOSTLM_LIBRARY_FILE + "' 2>/dev/null");
    EXPECT_EQ(nm.status, 0);
    return nm.out;
}

bool has_line_with(const std::string& text, const std::string& what) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(what) != std::string::npos) return true;
    }
    return false;
}

TEST(V2CudaSymbols, SameNamedKernelsAreDistinctAndHidden) {
    const std::string all      = symbols("");
    const std::string exported = symbols("-D");
    const struct {
        const char* kernel; // the kernel's name in each v2 unit
        bool        legacy; // the legacy unit has one of this name too
    } cases[] = {
        {"dequantize_block_q4_0(void const*, float*", true},
        {"dequantize_block_q5_1(void const*, float*", true},
        {"dequantize_block_q8_0(void const*, float*", true},
        {"dequantize_mul_mat_vec_q4_0(void const*, float const*, float*, int)", false},
        {"dequantize_block_f16(void const*, float*, int)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kernel);
        EXPECT_TRUE(has_line_with(all, std::string(" ggml_v2_cuda::") + c.kernel));
        if (c.legacy) {
            EXPECT_TRUE(has_line_with(all, std::string(" ggml_v2_cuda_legacy::") + c.kernel));
        }
        EXPECT_FALSE(has_line_with(exported, c.kernel)) << "exported";
    }
    // the launcher of the q4_3 rows is the one kernel entry that is exported
    EXPECT_TRUE(has_line_with(exported, " dequantize_row_q4_3_cuda"));
}

} // namespace
