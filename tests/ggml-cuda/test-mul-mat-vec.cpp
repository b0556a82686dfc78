// Single-column products through the CUDA backend: the q8_1 conversion of
// activations, the quantized mat-vec host and the dequantize-and-multiply
// host, against the float product of the dequantized rows and against the
// CPU backend on the same tensors.
#include "backend-fixture.h"
#include "ggml-cuda/quantize-q8_1-kernels.h"
#include "q8_1-reference.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

namespace {

using cuda_test::BackendOps;
using cuda_test::DeviceBuffer;
using cuda_test::q8_1_reference;
using cuda_test::q8_1_reference_of;
using cuda_test::q8_1_scale_of;
using ggml_cuda::block_q8_1;

float half_value(ggml_fp16_t h) { return ggml_fp16_to_fp32(h); }

// The device blocks of ky rows of kx values.
std::vector<block_q8_1> convert_on_device(const std::vector<float>& x, int kx, int ky) {
    // The source holds exactly kx * ky floats with rows packed kx apart, while the destination
    // gets padded / 32 blocks a row. The zeros of the padding thus have to come from the
    // conversion itself; for kx 32 the padded size is 512, which is 16 blocks.
    const int64_t padded = ggml_cuda_padded_row_size(kx);
    DeviceBuffer  src(x.size() * sizeof(float));
    DeviceBuffer  dst(ggml_cuda_q8_1_row_bytes(padded) * ky);
    src.upload(x.data());
    EXPECT_EQ(quantize_row_q8_1_cuda((const float*)src.get(), dst.get(), kx, ky, (int)padded,
                                     g_cuda_streams[g_main_device][0]),
              cudaSuccess);
    return dst.download<block_q8_1>();
}

class Q8_1 : public BackendOps {};

TEST_F(Q8_1, ConvertsRowsIntoPaddedBlocks) {
    hostlm_test::Rng rng(481);
    const struct {
        const char* what;
        int         kx;
        int64_t     padded;
    } cases[] = {
        {"4096: 128 blocks a column, no padding", 4096, 4096},
        {"4608 is a multiple of 512", 4608, 4608},
        {"4160: padded to 4608, the last 14 blocks zero", 4160, 4608},
        {"32: one block of values, 15 of zeros", 32, 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int                     ky = 2;
        const std::vector<float>      x  = rng.normal_vector((size_t)c.kx * ky);
        EXPECT_EQ(ggml_cuda_padded_row_size(c.kx), c.padded);
        const std::vector<block_q8_1> y  = convert_on_device(x, c.kx, ky);
        ASSERT_EQ((int64_t)y.size(), c.padded / 32 * ky);
        for (int row = 0; row < ky; ++row) {
            for (int64_t b = 0; b < c.padded / 32; ++b) {
                const block_q8_1& got = y[row * c.padded / 32 + b];
                // Every kx here is a multiple of 32, so a block is either all values or all
                // padding. For 4160 the padding starts at block 130 and runs to block 143.
                if (b * 32 >= c.kx) {
                    const block_q8_1 zero = {};
                    ASSERT_EQ(memcmp(&got, &zero, sizeof(zero)), 0) << "padding block " << b;
                    continue;
                }
                const float* v   = x.data() + (size_t)row * c.kx + b * 32;
                const float  d   = q8_1_scale_of(v, 32);
                // Positive and negative values cancel, so the error of adding floats follows the
                // sum of the magnitudes and not the sum itself; sum_abs supplies that part of the
                // tolerance. The other part, a 1024th of the sum, covers the rounding to a half
                // with its 11 significant bits.
                double       sum = 0.0, sum_abs = 0.0;
                for (int i = 0; i < 32; ++i) {
                    sum += v[i];
                    sum_abs += std::fabs(v[i]);
                    // The codes come from the unrounded float scale and its reciprocal; the half
                    // is only what gets stored. Dividing by d or by the stored half could move a
                    // value near a rounding boundary to the next code, and the comparison here is
                    // exact.
                    ASSERT_EQ(got.qs[i], (int8_t)std::round(v[i] * (1.0f / d))) << "code " << i;
                }
                ASSERT_EQ(got.d, ggml_fp32_to_fp16(d)) << "block " << b;
                // the warp's sum in another order, then rounded to a half
                ASSERT_NEAR(half_value(got.s), sum, std::fabs(sum) / 1024 + sum_abs * 1e-6);
            }
        }
    }
}

TEST_F(Q8_1, BlockValues) {
    const auto block = [](std::initializer_list<float> head) {
        std::vector<float> v(32, 0.0f);
        std::copy(head.begin(), head.end(), v.begin());
        return v;
    };
    {
        SCOPED_TRACE("a block of zeros: d 0, s 0, codes 0");
        // The scale of this block is 0, whose reciprocal is infinite, and 0 times infinity is NaN;
        // the byte comparison requires plain zeros in every field instead.
        const block_q8_1 got  = convert_on_device(block({}), 32, 1)[0];
        const block_q8_1 zero = {};
        EXPECT_EQ(memcmp(&got, &zero, sizeof(zero)), 0);
    }
    {
        SCOPED_TRACE("largest magnitude 2.54: d 0.02, -2.54 the code -127");
        const block_q8_1 got = convert_on_device(block({1.0f, -2.54f, 2.0f}), 32, 1)[0];
        EXPECT_EQ(got.d, ggml_fp32_to_fp16(0.02f));
        EXPECT_EQ(got.qs[1], -127);
        EXPECT_EQ(got.qs[0], 50);
    }
    {
        SCOPED_TRACE("d 1: 2.5 and -2.5 round away from zero");
        // 127 / 127 = 1 makes each code the rounded value itself. Rounding ties to even would give
        // 2 and -2 for the pair of 2.5; 1.5 gives 2 under both rules.
        const block_q8_1 got = convert_on_device(block({127.0f, 2.5f, -2.5f, 1.5f}), 32, 1)[0];
        EXPECT_EQ(half_value(got.d), 1.0f);
        EXPECT_EQ(got.qs[1], 3);
        EXPECT_EQ(got.qs[2], -3);
        EXPECT_EQ(got.qs[3], 2);
    }
    {
        SCOPED_TRACE("0.5 and 0.3: s the values' sum, not d times the codes' as on the CPU");
        // The scale is 0.5 / 127 = 0.003937, so 0.3 becomes 76.2 and then 76. The codes add up to
        // 203, and 203 * 0.003937 = 0.7992, while the values add up to 0.8, about 0.7998 as a
        // half; the gap of about 0.0006 is what the last check measures.
        const std::vector<float> x   = block({0.5f, 0.3f});
        const block_q8_1         got = convert_on_device(x, 32, 1)[0];
        EXPECT_EQ(got.qs[0], 127);
        EXPECT_EQ(got.qs[1], 76);
        EXPECT_EQ(got.s, ggml_fp32_to_fp16(0.8f));
        // the CPU's 40-byte block of the same values
        struct {
            float  d, s;
            int8_t qs[32];
        } cpu;
        // from_float writes through an untyped pointer, so the local struct must have the full
        // size it writes: 4 + 4 + 32 bytes.
        static_assert(sizeof(cpu) == 40, "the CPU's block_q8_1");
        ggml_internal_get_type_traits(GGML_TYPE_Q8_1).from_float(x.data(), &cpu, 32);
        EXPECT_NEAR(cpu.s, 0.5f / 127 * 203, 1e-6);
        EXPECT_GT(std::fabs(half_value(got.s) - cpu.s), 5e-4);
    }
}

// ---------------------------------------------------------------------------
// Products

class MatVec : public BackendOps {};

TEST_F(MatVec, MatchTheDequantizedProductAndTheCpu) {
    hostlm_test::Rng rng(4800);
    const ggml_type types[] = {GGML_TYPE_F16,  GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0,
                               GGML_TYPE_Q5_1, GGML_TYPE_Q8_0, GGML_TYPE_Q2_K, GGML_TYPE_Q3_K,
                               GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
    const struct {
        const char* what;
        int64_t     k;
        bool        column_on_device;
    } shapes[] = {
        {"one 256-value block a row, the column staged from the host", 256, false},
        // 16 super-blocks a row: the warp walks several steps
        {"4096, the column converted where it lies", 4096, true},
    };
    // 17 rows: the last Q2_K block of two rows holds one
    const int64_t rows = 17;
    for (const auto& shape : shapes) {
        for (const ggml_type type : types) {
            for (const bool quantized_vec : {true, false}) {
                if (type == GGML_TYPE_F16 && quantized_vec) continue; // halves have no integer path
                SCOPED_TRACE(std::string(shape.what) + ", " + ggml_type_name(type) +
                             (quantized_vec ? ": quantized mat-vec" : ": dequantize-mat-vec"));
                ggml_context* ctx = context();
                ggml_tensor*  w   = table(ctx, type, shape.k, rows, rng);
                ggml_tensor*  x   = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, shape.k, 1);
                fill(x, rng);
                // Both references are computed from the host tensors w and x before anything is
                // uploaded; the device works on the duplicates made below.
                const q8_1_reference     ref  = q8_1_reference_of(w, (const float*)x->data);
                const std::vector<float> cpu  = on_cpu(ggml_mul_mat(ctx, w, x));

                // ggml_dup_tensor copies type and shape but not the contents, hence the memcpy
                // before the upload.
                ggml_tensor* weight = ggml_dup_tensor(ctx, w);
                memcpy(weight->data, w->data, ggml_nbytes(w));
                upload(weight);
                ggml_tensor* column = ggml_dup_tensor(ctx, x);
                memcpy(column->data, x->data, ggml_nbytes(x));
                if (shape.column_on_device) upload(column);
                ggml_tensor* node = ggml_mul_mat(ctx, weight, column);
                // a device of 6.0 has no integer dots (a fake capability)
                for (int id = 0; id < g_device_count; ++id) {
                    // The path goes by the lowest capability among the devices holding rows, so
                    // every device gets the same value.
                    g_compute_capabilities[id] = quantized_vec ? 750 : 600;
                }
                // Without this check both passes of the loop could run the same host and still
                // meet the tolerances.
                ASSERT_EQ(ggml_cuda_mul_mat_path_of(weight, column, node,
                                                    ggml_cuda_min_compute_capability(), false),
                          quantized_vec ? ggml_cuda_mul_mat_path::quantized_vec
                                        : ggml_cuda_mul_mat_path::dequantize_vec);
                ASSERT_TRUE(compute(node));
                const float* got = (const float*)node->data;
                for (int64_t r = 0; r < rows; ++r) {
                    // the float sums of a warp: 64 values a step, then 5 shuffles
                    const double summing =
                        hostlm_test::sum_tolerance(ref.abs_terms[r], FLT_EPSILON, shape.k / 64 + 8);
                    // For 256 values a row the summing term allows 256 / 64 + 8 = 12 steps, for
                    // 4096 it allows 72. Only the quantized path rounds the column to 8-bit codes,
                    // so only it gets the extra q8_1 error.
                    const double bound = summing + (quantized_vec ? ref.q8_1_error[r] : 0.0);
                    ASSERT_NEAR(got[r], ref.exact[r], bound) << "row " << r;
                    // Device and CPU each stray from the exact product by their own error, so
                    // their distance is bounded by the sum of both.
                    ASSERT_NEAR(got[r], cpu[r], bound + ref.cpu_error[r] + summing) << "row " << r;
                }
            }
        }
    }
}

} // namespace
