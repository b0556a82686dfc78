// The compile gate: every kernel unit's saved report (ptxas resource usage,
// PTX parameter lists) is read back; no kernel spills or oversteps the
// shared memory of a block, and each kernel's registers and parameter block
// are what its launches need.
#include "compile-report.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using cuda_test::kernel_report;

std::vector<std::string> kernel_objects() {
    std::vector<std::string> objects;
    std::stringstream        list(HOSTLM_CUDA_KERNEL_OBJECTS);
    for (std::string object; std::getline(list, object, '|');) {
        if (!object.empty()) objects.push_back(object);
    }
    return objects;
}

const std::map<std::string, kernel_report>& reports() {
    static const std::map<std::string, kernel_report> all = [] {
        std::vector<std::string> errors;
        auto                     r = cuda_test::read_reports(kernel_objects(), errors);
        for (const std::string& e : errors) ADD_FAILURE() << e;
        return r;
    }();
    return all;
}

// The one kernel whose demangled name starts with `prefix`.
const kernel_report* kernel(const std::string& prefix) {
    const kernel_report* found = nullptr;
    for (const auto& [name, k] : reports()) {
        if (name.rfind(prefix, 0) != 0) continue;
        EXPECT_EQ(found, nullptr) << "two kernels start with " << prefix;
        found = &k;
    }
    EXPECT_NE(found, nullptr) << "no kernel starts with " << prefix;
    return found;
}

TEST(CompileReport, ParsesPtxasLines) {
    const std::string text =
        "ptxas info    : 0 bytes gmem\n"
        "ptxas info    : Compiling entry function '_Z1kPKfPfi' for 'sm_75'\n"
        "ptxas info    : Function properties for _Z1kPKfPfi\n"
        "    8 bytes stack frame, 4 bytes spill stores, 12 bytes spill loads\n"
        "ptxas info    : Used 40 registers, used 1 barriers, 30336 bytes smem, 400 bytes cmem[0]\n"
        "ptxas info    : Function properties for _Z6helperv\n" // a device function: not a kernel
        "    0 bytes stack frame, 0 bytes spill stores, 0 bytes spill loads\n"
        "ptxas info    : Compiling entry function '_Z1gv' for 'sm_75'\n"
        "ptxas info    : Function properties for _Z1gv\n"
        "    0 bytes stack frame, 0 bytes spill stores, 0 bytes spill loads\n"
        "ptxas info    : Used 2 registers, 352 bytes cmem[0]\n";
    const auto k = cuda_test::parse_resource_usage(text);
    ASSERT_EQ(k.size(), 2u);
    const kernel_report& a = k.at("_Z1kPKfPfi");
    EXPECT_EQ(a.registers, 40);
    EXPECT_EQ(a.barriers, 1);
    EXPECT_EQ(a.stack_frame, 8);
    EXPECT_EQ(a.spill_stores, 4);
    EXPECT_EQ(a.spill_loads, 12);
    EXPECT_EQ(a.shared_bytes, 30336);
    EXPECT_EQ(a.constant0, 400);
    const kernel_report& b = k.at("_Z1gv");
    EXPECT_EQ(b.registers, 2);
    EXPECT_EQ(b.barriers, 0);
    EXPECT_EQ(b.shared_bytes, 0);
    EXPECT_EQ(cuda_test::demangle("_Z1kPKfPfi"), "k(float const*, float*, int)");
}

TEST(CompileReport, ParsesParameterBlocks) {
    const std::string ptx =
        ".visible .entry _Z1kPKfPfi(\n"
        "\t.param .u64 _Z1kPKfPfi_param_0,\n"
        "\t.param .u64 _Z1kPKfPfi_param_1,\n"
        "\t.param .u32 _Z1kPKfPfi_param_2\n"
        ")\n"
        "{\n"
        "\t.param .b32 retval0;\n" // a call inside the body: not a parameter
        "}\n"
        ".visible .entry _Z1sis(\n"
        "\t.param .u16 _Z1sis_param_0,\n"
        "\t.param .align 8 .b8 _Z1sis_param_1[24],\n" // a struct by value, aligned
        "\t.param .u8 _Z1sis_param_2\n"
        ")\n"
        ".visible .entry _Z1vv()\n";
    std::map<std::string, kernel_report> k;
    cuda_test::parse_ptx_params(ptx, k);
    EXPECT_EQ(k.at("_Z1kPKfPfi").param_bytes, 20u);
    EXPECT_EQ(k.at("_Z1kPKfPfi").param_sizes, (std::vector<size_t>{8, 8, 4}));
    EXPECT_EQ(k.at("_Z1sis").param_bytes, 33u); // 2, padding to 8, 24, then 1
    EXPECT_EQ(k.at("_Z1vv").param_bytes, 0u);
    EXPECT_TRUE(k.at("_Z1vv").in_ptx);
}

TEST(CompileGate, EveryKernelFitsItsBlock) {
    ASSERT_FALSE(reports().empty());
    for (const auto& [name, k] : reports()) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(k.in_ptx) << "no PTX";
        EXPECT_GT(k.registers, 0) << "no resource line";
        EXPECT_EQ(k.spill_stores, 0);
        EXPECT_EQ(k.spill_loads, 0);
        EXPECT_LE(k.shared_bytes, 48 * 1024);
    }
}

// A kernel's parameter block, static shared memory and register ceiling.
struct resources {
    const char* kernel;
    size_t      param_bytes;
    int         shared_bytes;
    int         max_registers; // 65536 over the threads of its largest launch
};

void expect_resources(const std::vector<resources>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kernel);
        const kernel_report* k = kernel(c.kernel);
        if (k == nullptr) continue;
        EXPECT_EQ(k->param_bytes, c.param_bytes);
        EXPECT_EQ(k->shared_bytes, c.shared_bytes);
        EXPECT_LE(k->registers, c.max_registers);
    }
}

TEST(CompileGate, ProbeKernels) {
    expect_resources({
        {"cuda_probe::probe_block_sum(", 20, 0, 64},   // dynamic shared memory only
        {"cuda_probe::probe_warp_sum(", 20, 128, 64},  // a float per warp
        {"cuda_probe::probe_rotate(", 16, 0, 64},
        {"cuda_probe::probe_split_barrier(", 8, 0, 255},
        {"cuda_probe::probe_early_exit(", 8, 0, 255},
        {"cuda_probe::probe_fill(", 12, 0, 64},
    });
    // the barrier kernels keep their barrier
    EXPECT_EQ(kernel("cuda_probe::probe_block_sum(")->barriers, 1);
}

TEST(CompileGate, CopyKernels) {
    const struct {
        const char* kernel;
        size_t      param_bytes;
    } cases[] = {
        // two pointers and eleven ints
        {"ggml_cuda::cpy_f32_f16_f32(", 60},
        {"ggml_cuda::cpy_f32_f16_f16(", 60},
        // three pointers, the row length and the table's row count
        {"ggml_cuda::k_get_rows_f32(", 32},
        {"ggml_cuda::k_get_rows_f16(", 32},
        {"ggml_cuda::k_get_rows_q4_0(", 32},
        {"ggml_cuda::k_get_rows_q4_1(", 32},
        {"ggml_cuda::k_get_rows_q5_0(", 32},
        {"ggml_cuda::k_get_rows_q5_1(", 32},
        {"ggml_cuda::k_get_rows_q8_0(", 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kernel);
        const kernel_report* k = kernel(c.kernel);
        if (k == nullptr) continue;
        EXPECT_EQ(k->param_bytes, c.param_bytes);
        EXPECT_EQ(k->shared_bytes, 0);
        EXPECT_EQ(k->barriers, 0);
        EXPECT_LE(k->registers, 64); // blocks of 256 threads leave room for four
    }
}

TEST(CompileGate, ElementwiseNormAndAttentionKernels) {
    expect_resources({
        // three pointers, kx and ky
        {"ggml_cuda::add_f32(", 32, 0, 64},
        {"ggml_cuda::mul_f32(", 32, 0, 64},
        {"ggml_cuda::add_f16_f32_f16(", 28, 0, 64},
        {"ggml_cuda::add_f16_f32_f32(", 28, 0, 64},
        {"ggml_cuda::scale_f32(", 24, 0, 64},
        {"ggml_cuda::clamp_f32(", 28, 0, 64},
        {"ggml_cuda::gelu_f32(", 20, 0, 64},
        {"ggml_cuda::silu_f32(", 20, 0, 64},
        // 1024 threads: at most 64 registers each; the warps meet in shared memory
        {"ggml_cuda::norm_f32_32(", 20, 0, 64},
        {"ggml_cuda::norm_f32_1024(", 20, 256, 64},
        {"ggml_cuda::rms_norm_f32_32(", 24, 0, 64},
        {"ggml_cuda::rms_norm_f32_1024(", 24, 128, 64},
        {"ggml_cuda::soft_max_f32(", 20, 0, 64},
        {"ggml_cuda::diag_mask_inf_f32(", 28, 0, 64},
        {"ggml_cuda::alibi_f32(", 40, 0, 64},
        // n_dims in the padding after ncols; corr_dims 16 bytes at 52
        {"ggml_cuda::rope_f32(", 68, 0, 64},
        {"ggml_cuda::rope_f32_pos(", 68, 0, 64},
        {"ggml_cuda::rope_f16(", 68, 0, 64},
        {"ggml_cuda::rope_f16_pos(", 68, 0, 64},
        {"ggml_cuda::rope_neox_f32(", 68, 0, 64},
        {"ggml_cuda::rope_neox_f32_pos(", 68, 0, 64},
        {"ggml_cuda::rope_neox_f16(", 68, 0, 64},
        {"ggml_cuda::rope_neox_f16_pos(", 68, 0, 64},
    });
}

TEST(CompileGate, MulMatKernels) {
    expect_resources({
        // the source, the destination and the value count
        {"ggml_cuda::convert_fp32_to_fp16(", 20, 0, 64},
        {"ggml_cuda::convert_fp16_to_fp32(", 20, 0, 64},
        {"ggml_cuda::dequantize_q4_0_f16(", 20, 0, 64},
        {"ggml_cuda::dequantize_q4_0_f32(", 20, 0, 64},
        {"ggml_cuda::dequantize_q4_1_f16(", 20, 0, 64},
        {"ggml_cuda::dequantize_q4_1_f32(", 20, 0, 64},
        {"ggml_cuda::dequantize_q5_0_f16(", 20, 0, 64},
        {"ggml_cuda::dequantize_q5_0_f32(", 20, 0, 64},
        {"ggml_cuda::dequantize_q5_1_f16(", 20, 0, 64},
        {"ggml_cuda::dequantize_q5_1_f32(", 20, 0, 64},
        {"ggml_cuda::dequantize_q8_0_f16(", 20, 0, 64},
        {"ggml_cuda::dequantize_q8_0_f32(", 20, 0, 64},
        // the source and the destination: the grid gives the count
        {"ggml_cuda::dequantize_q2_K_f16(", 16, 0, 64},
        {"ggml_cuda::dequantize_q2_K_f32(", 16, 0, 64},
        {"ggml_cuda::dequantize_q3_K_f16(", 16, 0, 64},
        {"ggml_cuda::dequantize_q3_K_f32(", 16, 0, 64},
        {"ggml_cuda::dequantize_q4_K_f16(", 16, 0, 64},
        {"ggml_cuda::dequantize_q4_K_f32(", 16, 0, 64},
        {"ggml_cuda::dequantize_q5_K_f16(", 16, 0, 64},
        {"ggml_cuda::dequantize_q5_K_f32(", 16, 0, 64},
        {"ggml_cuda::dequantize_q6_K_f16(", 16, 0, 64},
        {"ggml_cuda::dequantize_q6_K_f32(", 16, 0, 64},
        // three pointers and four ints
        {"ggml_cuda::mul_mat_p021_f16_f32(", 40, 0, 64},
        // three pointers and five ints
        {"ggml_cuda::mul_mat_vec_nc_f16_f32(", 44, 0, 64},
    });
}

TEST(CompileGate, MulMatVecKernels) {
    // a warp per row or per 32 values: at most 64 registers
    expect_resources({
        // two pointers, the row's values and the padded row's
        {"ggml_cuda::quantize_q8_1(", 24, 0, 64},
        // three pointers, the row's values and the slice's rows
        {"ggml_cuda::mul_mat_vec_q4_0_q8_1(", 32, 0, 64},
        {"ggml_cuda::mul_mat_vec_q4_1_q8_1(", 32, 0, 64},
        {"ggml_cuda::mul_mat_vec_q5_0_q8_1(", 32, 0, 64},
        {"ggml_cuda::mul_mat_vec_q5_1_q8_1(", 32, 0, 64},
        {"ggml_cuda::mul_mat_vec_q8_0_q8_1(", 32, 0, 64},
        {"ggml_cuda::mul_mat_vec_q2_K_q8_1(", 32, 0, 64},
        {"ggml_cuda::mul_mat_vec_q3_K_q8_1(", 32, 0, 64},
        {"ggml_cuda::mul_mat_vec_q4_K_q8_1(", 32, 0, 64},
        {"ggml_cuda::mul_mat_vec_q5_K_q8_1(", 32, 0, 64},
        {"ggml_cuda::mul_mat_vec_q6_K_q8_1(", 32, 0, 64},
        {"ggml_cuda::dequantize_mul_mat_vec_f16(", 32, 0, 64},
        {"ggml_cuda::dequantize_mul_mat_vec_q4_0(", 32, 0, 64},
        {"ggml_cuda::dequantize_mul_mat_vec_q4_1(", 32, 0, 64},
        {"ggml_cuda::dequantize_mul_mat_vec_q5_0(", 32, 0, 64},
        {"ggml_cuda::dequantize_mul_mat_vec_q5_1(", 32, 0, 64},
        {"ggml_cuda::dequantize_mul_mat_vec_q8_0(", 32, 0, 64},
        {"ggml_cuda::dequantize_mul_mat_vec_q2_k(", 32, 0, 64},
        {"ggml_cuda::dequantize_mul_mat_vec_q3_k(", 32, 0, 64},
        {"ggml_cuda::dequantize_mul_mat_vec_q4_k(", 32, 0, 64},
        // no row count: the grid holds exactly the rows
        {"ggml_cuda::dequantize_mul_mat_vec_q5_k(", 28, 0, 64},
        {"ggml_cuda::dequantize_mul_mat_vec_q6_k(", 32, 0, 64},
    });
}

// The tiled products: the shared tiles of the 7.0+ shapes, and room for
// their sums in registers (128 threads a block).
TEST(CompileGate, MulMatQKernels) {
    const struct {
        const char* format;
        int         shared_bytes;
    } formats[] = {
        // x codes 128 × 33 words, 128 × 8 + 32 float scales; y 64 columns
        // of 32 words and 4 scale pairs
        {"q4_0", 30336},
        // the scales as (d, m) pairs
        {"q4_1", 30336},
        // 64 rows of 65 words of 5-bit codes, 64 × 8 + 16 scales; y 128 columns
        {"q5_0", 37184},
        {"q5_1", 37184},
        // 64 rows of 33 words, 64 × 4 + 8 scales; y 128 columns
        {"q8_0", 27936},
        // x codes 128 × 33, (d, dmin) 128 × 2 + 8, scale words 128 × 8 + 32; y 64 columns
        {"q2_K", 31392},
        // Q2_K's x tile and high bits 128 × 16 + 64; y 128 columns: the largest
        {"q3_K", 49056},
        // x codes 128 × 33, (d, dmin) 128 + 4, scales 128 × 4 + 16; y 64 columns
        {"q4_K", 28752},
        // codes a byte each: 128 × 65
        {"q5_K", 45136},
        // 64 rows: codes 64 × 65, d 64 + 2, scales 64 × 4 + 8
        {"q6_K", 27176},
    };
    std::vector<std::string> names;
    std::vector<resources>   cases;
    for (const auto& f : formats) {
        // none above Q3_K's, the largest
        EXPECT_LE(f.shared_bytes, 49056);
        for (const char* variant : {"(", "_need_check("}) {
            names.push_back(std::string("ggml_cuda::mul_mat_") + f.format + variant);
        }
    }
    for (size_t i = 0; i < names.size(); ++i) {
        // three pointers and five ints
        cases.push_back({names[i].c_str(), 44, formats[i / 2].shared_bytes, 255});
    }
    expect_resources(cases);
}

// The v2 units' kernels, each in its unit's namespace.
TEST(CompileGate, V2UnitKernels) {
    std::vector<std::string> dequantizers, mat_vecs;
    for (const char* format : {"q4_0", "q4_1", "q5_0", "q5_1", "q8_0", "f16"}) {
        dequantizers.push_back(std::string("ggml_v2_cuda::dequantize_block_") + format + "(");
        mat_vecs.push_back(std::string("ggml_v2_cuda::dequantize_mul_mat_vec_") + format + "(");
    }
    std::vector<resources> cases;
    // vx, y and k; blocks of 256
    for (const std::string& k : dequantizers) cases.push_back({k.c_str(), 20, 0, 64});
    // vx, y, dst and ncols; 32 threads sum in 32 floats
    for (const std::string& k : mat_vecs) cases.push_back({k.c_str(), 28, 128, 255});
    // one thread per block: vx and y
    const char* const legacy[] = {
        "ggml_v2_cuda_legacy::dequantize_block_q4_0(", "ggml_v2_cuda_legacy::dequantize_block_q4_1(",
        "ggml_v2_cuda_legacy::dequantize_block_q4_2(", "ggml_v2_cuda_legacy::dequantize_block_q4_3(",
        "ggml_v2_cuda_legacy::dequantize_block_q5_0(", "ggml_v2_cuda_legacy::dequantize_block_q5_1(",
        "ggml_v2_cuda_legacy::dequantize_block_q8_0(", "ggml_v2_cuda_legacy::convert_fp16_to_fp32(",
    };
    for (const char* kernel : legacy) cases.push_back({kernel, 16, 0, 255});
    expect_resources(cases);
}

} // namespace
