// The tiled quantized products: every format's kernels, both need_check
// variants and both tile shapes, against the CPU backend's product of the
// same tensors, and what they leave unwritten.
#include "backend-fixture.h"
#include "ggml-cuda/mul-mat-q.h"
#include "mul-mat-q-types.h"
#include "q8_1-reference.h"

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

namespace {

using cuda_test::BackendOps;
using cuda_test::DeviceBuffer;

using cuda_test::tiled_types;

bool unwritten(float v) {
    uint32_t bits;
    memcpy(&bits, &v, sizeof(bits));
    return bits == 0xFFFFFFFFu; // the fake machine's fill
}

class MulMatQ : public BackendOps {
protected:
    struct product {
        int64_t            ne0;        // rows of dst (and of the weights)
        int64_t            row_low;    // the slice the op host computes
        int64_t            row_diff;
        int64_t            ncols;
        bool               dst_on_device; // the main device's dst: column stride ne0
        std::vector<float> gpu;        // nrows_dst × ncols as the device left them
        int64_t            nrows_dst;
    };

    // Runs the op host over rows [row_low, row_low + row_diff) of `w` times
    // the columns of `x` in buffers of exactly their size (the guard pages
    // catch a load past them). Weights are uploaded as the backend does, and
    // freed before the answer.
    static product run(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int64_t row_low,
                       int64_t row_diff, bool dst_on_device) {
        product p;
        p.ne0           = w->ne[1];
        p.row_low       = row_low;
        p.row_diff      = row_diff;
        p.ncols         = x->ne[1];
        p.dst_on_device = dst_on_device;
        p.nrows_dst     = dst_on_device ? p.ne0 : row_diff;

        ggml_tensor* weight = ggml_dup_tensor(ctx, w);
        memcpy(weight->data, w->data, ggml_nbytes(w));
        weight->backend = GGML_BACKEND_GPU;
        ggml_cuda_transform_tensor(weight->data, weight);
        ggml_tensor* node = ggml_mul_mat(ctx, weight, x);
        if (dst_on_device) node->backend = GGML_BACKEND_GPU;

        const int64_t k      = w->ne[0];
        const int64_t padded = ggml_cuda_padded_row_size(k);
        DeviceBuffer  floats(ggml_nbytes(x));
        DeviceBuffer  q8_1(ggml_cuda_q8_1_row_bytes(padded) * p.ncols);
        DeviceBuffer  dst((size_t)(p.nrows_dst * p.ncols) * sizeof(float));
        floats.upload(x->data);
        const cudaStream_t stream = g_cuda_streams[g_main_device][0];
        EXPECT_EQ(quantize_row_q8_1_cuda((const float*)floats.get(), q8_1.get(), (int)k,
                                         (int)p.ncols, (int)padded, stream),
                  cudaSuccess);
        const char* rows = (const char*)ggml_cuda_main_data(weight) + row_low * weight->nb[1];
        float*      out  = (float*)dst.get() + (dst_on_device ? row_low : 0);
        ggml_cuda_op_mul_mat_q(weight, x, node, rows, nullptr, (const char*)q8_1.get(), out,
                               row_low, row_low + row_diff, p.ncols, padded, stream);
        EXPECT_EQ(cuda_rt::get_last_error(), cudaSuccess);
        p.gpu = dst.download<float>();
        node->backend = GGML_BACKEND_CPU;
        ggml_cuda_free_data(weight);
        return p;
    }

    // The slice's rows within the 8-bit activation error of the CPU's
    // product; every other element of the buffer unwritten.
    static void expect_product(const product& p, ggml_tensor* w, ggml_tensor* x,
                               const std::vector<float>& cpu) {
        const int64_t k = w->ne[0];
        for (int64_t j = 0; j < p.ncols; ++j) {
            const cuda_test::q8_1_reference ref =
                cuda_test::q8_1_reference_of(w, (const float*)x->data + j * k);
            for (int64_t r = 0; r < p.nrows_dst; ++r) {
                const int64_t row = p.dst_on_device ? r : p.row_low + r;
                const float   got = p.gpu[(size_t)(j * p.nrows_dst + r)];
                if (row < p.row_low || row >= p.row_low + p.row_diff) {
                    ASSERT_TRUE(unwritten(got)) << "row " << row << " column " << j << ": " << got;
                    continue;
                }
                // a float sum a block
                const double summing =
                    hostlm_test::sum_tolerance(ref.abs_terms[row], FLT_EPSILON, k / 32 + 8);
                const double bound = summing + ref.q8_1_error[row];
                ASSERT_NEAR(got, ref.exact[row], bound) << "row " << row << " column " << j;
                ASSERT_NEAR(got, cpu[(size_t)(j * p.ne0 + row)], bound + ref.cpu_error[row] + summing)
                    << "row " << row << " column " << j;
            }
        }
    }
};

// A format's kernels over both tile shapes, both variants, column counts
// around the column tile and both column strides.
class MulMatQFormat : public MulMatQ, public testing::WithParamInterface<ggml_type> {};

TEST_P(MulMatQFormat, ProductsMatchTheCpu) {
    const ggml_type  type = GetParam();
    hostlm_test::Rng rng(11300 + (uint64_t)type);
    const int64_t    k = 512; // two steps of the 256-value formats, four of Q8_0
    const struct {
        const char* what;
        int         cc;
    } devices[] = {
        {"7.5: the 7.0+ tiles", 750},
#ifdef HOSTLM_CUDA_EMU
        // a fake capability: the walker runs the tiles the host picks
        {"6.1: 64 x 64 tiles of 8 warps", 610},
#endif
    };
    const struct {
        const char* what;
        int64_t     row_diff;
    } slices[] = {
        {"whole row tiles", 128},
        {"a partial last tile: need_check", 100},
    };
    const struct {
        const char* what;
        int64_t     ncols;
    } widths[] = {
        {"one column", 1},
        // the y loads of columns 33 .. 63 stay in the buffer
        {"33 columns: a partial column tile", 33},
        {"64 columns", 64},
        {"130 columns: two or three column tiles, the last partial", 130},
    };
    for (const auto& device : devices) {
        g_compute_capabilities[g_main_device] = device.cc;
        for (const auto& slice : slices) {
            for (const auto& width : widths) {
                for (const bool dst_on_device : {false, true}) {
                    SCOPED_TRACE(std::string(device.what) + ", " + slice.what + ", " + width.what +
                                 (dst_on_device ? ", the main device's dst: stride ne0"
                                                : ", a compact dst: stride row_diff"));
                    const ggml_cuda_mmq_plan plan =
                        ggml_cuda_mmq_plan_of(type, device.cc, slice.row_diff, width.ncols, nullptr);
                    EXPECT_EQ(plan.need_check, slice.row_diff == 100);
                    // rows 64 .. of a larger weight when the dst holds them all
                    const int64_t        row_low = dst_on_device ? 64 : 0;
                    const int64_t        ne0     = dst_on_device ? 320 : slice.row_diff;
                    hostlm_test::Context ctx(8 << 20);
                    ggml_tensor*         w = table(ctx, type, k, ne0, rng);
                    ggml_tensor*         x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, width.ncols);
                    fill(x, rng);
                    const std::vector<float> cpu = on_cpu(ggml_mul_mat(ctx, w, x));
                    const product p = run(ctx, w, x, row_low, slice.row_diff, dst_on_device);
                    expect_product(p, w, x, cpu);
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tiled, MulMatQFormat, testing::ValuesIn(tiled_types),
                         [](const testing::TestParamInfo<ggml_type>& info) {
                             return std::string(ggml_type_name(info.param));
                         });

#ifdef HOSTLM_CUDA_EMU
// Batches through the driver: the tiled kernels by its rule, and the CPU's
// product where they compute it.
TEST_F(MulMatQ, DriverRoutesBatchesByItsRule) {
    hostlm_test::Rng rng(11302);
    const struct {
        const char* what;
        ggml_type   type;
        int         cc;
        int64_t     ncols;
        bool        mul_mat_q;
        bool        tiled;
    } cases[] = {
        {"32 columns on 7.5: tiled", GGML_TYPE_Q4_0, 750, 32, false, true},
        {"33 columns on 7.5: cuBLAS", GGML_TYPE_Q4_0, 750, 33, false, false},
        {"33 columns with the tiled kernels forced", GGML_TYPE_Q4_0, 750, 33, true, true},
        {"6.1 has no cuBLAS rule: 64 columns tiled", GGML_TYPE_Q5_1, 610, 64, false, true},
        {"Q8_0, 32 columns", GGML_TYPE_Q8_0, 750, 32, false, true},
        {"Q4_K, 32 columns", GGML_TYPE_Q4_K, 750, 32, false, true},
        {"Q6_K on 6.1, 64 columns", GGML_TYPE_Q6_K, 610, 64, false, true},
        {"6.0 has no integer dots: cuBLAS", GGML_TYPE_Q4_1, 600, 32, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_context* ctx = context();
        ggml_tensor*  w   = table(ctx, c.type, 256, 64, rng);
        ggml_tensor*  x   = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, c.ncols);
        fill(x, rng);
        const std::vector<float> cpu = on_cpu(ggml_mul_mat(ctx, w, x));

        ggml_tensor* weight = ggml_dup_tensor(ctx, w);
        memcpy(weight->data, w->data, ggml_nbytes(w));
        upload(weight);
        ggml_tensor* node = ggml_mul_mat(ctx, weight, x);
        g_compute_capabilities[g_main_device] = c.cc;
        g_mul_mat_q                           = c.mul_mat_q;
        cuda_fake::take_ops();
        const int gemms = cuda_fake::calls("blas_gemm_ex") + cuda_fake::calls("blas_sgemm");
        ASSERT_TRUE(compute(node));
        std::vector<std::string> tiled;
        for (const cuda_fake::op& o : cuda_fake::take_ops()) {
            if (o.name.rfind("mul_mat_q", 0) == 0) tiled.push_back(o.name);
        }
        const int gemms_after = cuda_fake::calls("blas_gemm_ex") + cuda_fake::calls("blas_sgemm");
        EXPECT_EQ(tiled.size(), c.tiled ? 1u : 0u);
        EXPECT_EQ(gemms_after > gemms, !c.tiled);
        if (!c.tiled) continue;
        const float* got = (const float*)node->data;
        for (int64_t j = 0; j < c.ncols; ++j) {
            const cuda_test::q8_1_reference ref =
                cuda_test::q8_1_reference_of(w, (const float*)x->data + j * 256);
            for (int64_t r = 0; r < 64; ++r) {
                const double summing = hostlm_test::sum_tolerance(ref.abs_terms[r], FLT_EPSILON, 16);
                ASSERT_NEAR(got[j * 64 + r], cpu[j * 64 + r],
                            ref.q8_1_error[r] + ref.cpu_error[r] + 2 * summing)
                    << "row " << r << " column " << j;
            }
        }
    }
    g_mul_mat_q = false;
}

// Weights staged from the host for a tiled product end with zeros as an
// upload does: the last step of a 3200-value row (256 values a step) reads
// 128 values past it, which meet only zero activations. The pool buffer
// ends at a guard page.
TEST_F(MulMatQ, StagedWeightsEndPaddedAsUploads) {
    hostlm_test::Rng rng(11303);
    const struct {
        const char* what;
        ggml_type   type;
        int64_t     k, rows;
    } cases[] = {
        {"Q4_0, 3200 values: 4 blocks past the last row", GGML_TYPE_Q4_0, 3200, 64},
        {"Q5_0, 3200 values", GGML_TYPE_Q5_0, 3200, 64},
        {"Q8_0, 3136 values: 2 blocks past", GGML_TYPE_Q8_0, 3136, 64},
        // two blocks a step: the last step of a row of three reads one past it
        {"Q2_K, 768 values: a block past the last row", GGML_TYPE_Q2_K, 768, 64},
        {"Q3_K, 768 values", GGML_TYPE_Q3_K, 768, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_context* ctx = context();
        ggml_tensor*  w   = table(ctx, c.type, c.k, c.rows, rng);
        ggml_tensor*  x   = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.k, 32);
        fill(x, rng);
        const std::vector<float> cpu  = on_cpu(ggml_mul_mat(ctx, w, x));
        ggml_tensor*             node = ggml_mul_mat(ctx, w, x);
        cuda_fake::take_ops();
        ASSERT_TRUE(compute(node));
        bool tiled = false;
        for (const cuda_fake::op& o : cuda_fake::take_ops()) tiled |= o.name.rfind("mul_mat_q", 0) == 0;
        EXPECT_TRUE(tiled);
        const float* got = (const float*)node->data;
        for (int64_t j = 0; j < 32; ++j) {
            const cuda_test::q8_1_reference ref =
                cuda_test::q8_1_reference_of(w, (const float*)x->data + j * c.k);
            for (int64_t r = 0; r < c.rows; ++r) {
                const double summing =
                    hostlm_test::sum_tolerance(ref.abs_terms[r], FLT_EPSILON, c.k / 32 + 8);
                ASSERT_NEAR(got[j * c.rows + r], cpu[j * c.rows + r],
                            ref.q8_1_error[r] + ref.cpu_error[r] + 2 * summing)
                    << "row " << r << " column " << j;
            }
        }
    }
}

// What the op host launches on a fake device, and what it leaves unwritten.
TEST_F(MulMatQ, LeavesRowsAndColumnsPastTheSliceUnwritten) {
    hostlm_test::Rng rng(11301);
    const struct {
        const char* what;
        int64_t     ne0, row_low, row_diff, ncols;
        bool        dst_on_device;
        const char* kernel;
        unsigned    grid_x, grid_y;
    } cases[] = {
        // rows 4000 .. 4095 of the last tile are neither loaded nor written
        {"4000 rows of Q4_0: need_check", 4000, 0, 4000, 2, false, "mul_mat_q4_0_need_check", 32, 1},
        {"the main device of a split, dst of ne0 rows", 4096, 0, 4000, 2, true,
         "mul_mat_q4_0_need_check", 32, 1},
        {"33 columns with mmq_x 64", 256, 0, 256, 33, false, "mul_mat_q4_0", 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_context* ctx = context();
        ggml_tensor*  w   = table(ctx, GGML_TYPE_Q4_0, 32, c.ne0, rng);
        ggml_tensor*  x   = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, c.ncols);
        fill(x, rng);
        const std::vector<float> cpu = on_cpu(ggml_mul_mat(ctx, w, x));
        cuda_fake::take_ops();
        const product p = run(ctx, w, x, c.row_low, c.row_diff, c.dst_on_device);
        std::vector<cuda_fake::op> launches;
        for (const cuda_fake::op& o : cuda_fake::take_ops()) {
            if (o.name.rfind("mul_mat_", 0) == 0) launches.push_back(o);
        }
        ASSERT_EQ(launches.size(), 1u);
        EXPECT_EQ(launches[0].name, c.kernel);
        EXPECT_EQ(launches[0].grid.x, c.grid_x);
        EXPECT_EQ(launches[0].grid.y, c.grid_y);
        EXPECT_EQ(launches[0].block.y, 4u);
        expect_product(p, w, x, cpu);
    }
}
#endif

} // namespace
