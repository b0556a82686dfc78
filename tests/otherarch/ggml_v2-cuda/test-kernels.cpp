// The kernels of both v2 CUDA units in the host walker: every dequantizer
// equals the v2 CPU dequantizer of its order bit for bit, the fused
// matrix-vector kernels agree with products of the CPU's values, and whole
// products of every format go through each unit in its order.
#include "v2-cuda-fixture.h"

#include "otherarch/ggml_v2-cuda-legacy/v2-legacy-kernels.h"
#include "otherarch/ggml_v2-cuda/v2-dequantize-kernels.h"

using namespace v2_cuda_test;
using v2_test::Context;
using O = ggml_v2_order;

namespace {

// A device copy of host bytes, freed with the object.
class device_copy {
public:
    // A null host pointer leaves the new memory unfilled, which is how the tests make output
    // buffers. The checks are EXPECT because the ASSERT forms return from the function, which a
    // constructor does not allow.
    device_copy(const void* host, size_t bytes) : bytes_(bytes) {
        EXPECT_EQ(cuda_rt::malloc(&ptr_, bytes), cudaSuccess);
        if (host != nullptr) {
            EXPECT_EQ(cuda_rt::memcpy(ptr_, host, bytes, cudaMemcpyHostToDevice), cudaSuccess);
        }
    }
    ~device_copy() { cuda_rt::free(ptr_); }
    // The object owns its pointer, so a copy would free the same device memory twice.
    device_copy(const device_copy&)            = delete;
    device_copy& operator=(const device_copy&) = delete;
    template <typename T> T* as() const { return static_cast<T*>(ptr_); }
    // Waits for the device before copying back, so a launch still running cannot leave old bytes
    // in the result. The byte count is rounded down to whole floats: 1024 bytes give 256 values.
    std::vector<float> floats() const {
        std::vector<float> out(bytes_ / sizeof(float));
        EXPECT_EQ(cuda_rt::device_synchronize(), cudaSuccess);
        EXPECT_EQ(cuda_rt::memcpy(out.data(), ptr_, bytes_, cudaMemcpyDeviceToHost), cudaSuccess);
        return out;
    }

private:
    void*  ptr_ = nullptr;
    size_t bytes_;
};

// The trailing int is the number of values to write for a dequantizer and the number of columns
// for a matrix-vector kernel. The legacy form has no count, so there the launch grid alone sets
// how much is written.
typedef cudaError_t (*row_launcher)(const cuda_rt::launch_config&, const void*, float*, int);
typedef cudaError_t (*legacy_launcher)(const cuda_rt::launch_config&, const void*, float*);
typedef cudaError_t (*dmmv_launcher)(const cuda_rt::launch_config&, const void*, const float*,
                                     float*, int);

// Pairs the two kernels of one format, so that the direct launches and the whole products below
// walk the same table.
struct unshuffled_kernels {
    ggml_v2_type    type;
    row_launcher    dequantize;
    dmmv_launcher   mul_mat_vec;
};

const unshuffled_kernels kUnshuffled[] = {
    {GGML_V2_TYPE_Q4_0, ggml_v2_cuda::launch_dequantize_block_q4_0,
     ggml_v2_cuda::launch_dequantize_mul_mat_vec_q4_0},
    {GGML_V2_TYPE_Q4_1, ggml_v2_cuda::launch_dequantize_block_q4_1,
     ggml_v2_cuda::launch_dequantize_mul_mat_vec_q4_1},
    {GGML_V2_TYPE_Q5_0, ggml_v2_cuda::launch_dequantize_block_q5_0,
     ggml_v2_cuda::launch_dequantize_mul_mat_vec_q5_0},
    {GGML_V2_TYPE_Q5_1, ggml_v2_cuda::launch_dequantize_block_q5_1,
     ggml_v2_cuda::launch_dequantize_mul_mat_vec_q5_1},
    {GGML_V2_TYPE_Q8_0, ggml_v2_cuda::launch_dequantize_block_q8_0,
     ggml_v2_cuda::launch_dequantize_mul_mat_vec_q8_0},
    {GGML_V2_TYPE_F16, ggml_v2_cuda::launch_dequantize_block_f16,
     ggml_v2_cuda::launch_dequantize_mul_mat_vec_f16},
};

// No matrix-vector member here: the shuffled formats are tested through their dequantizers and
// through whole products only.
struct shuffled_kernel {
    ggml_v2_type    type;
    legacy_launcher dequantize;
};

// Q4_2 and Q4_3 appear only in this table. The launchers come from the legacy unit, so a format
// listed in both tables is still tested on separate kernels.
const shuffled_kernel kShuffled[] = {
    {GGML_V2_TYPE_Q4_0, ggml_v2_cuda_legacy::launch_dequantize_block_q4_0},
    {GGML_V2_TYPE_Q4_1, ggml_v2_cuda_legacy::launch_dequantize_block_q4_1},
    {GGML_V2_TYPE_Q4_2, ggml_v2_cuda_legacy::launch_dequantize_block_q4_2},
    {GGML_V2_TYPE_Q4_3, ggml_v2_cuda_legacy::launch_dequantize_block_q4_3},
    {GGML_V2_TYPE_Q5_0, ggml_v2_cuda_legacy::launch_dequantize_block_q5_0},
    {GGML_V2_TYPE_Q5_1, ggml_v2_cuda_legacy::launch_dequantize_block_q5_1},
    {GGML_V2_TYPE_Q8_0, ggml_v2_cuda_legacy::launch_dequantize_block_q8_0},
    {GGML_V2_TYPE_F16, ggml_v2_cuda_legacy::launch_convert_fp16_to_fp32},
};

// The CPU's values of host weights, row after row.
std::vector<float> cpu_values(const ggml_v2_tensor* w, O order) {
    // Walks ne[1] only, so the weights must have at most two dimensions. The rows are joined in
    // order, to be compared with a kernel's flat output.
    std::vector<float> all;
    for (int64_t r = 0; r < w->ne[1]; ++r) {
        const std::vector<float> row = weight_row(w, order, r);
        all.insert(all.end(), row.begin(), row.end());
    }
    return all;
}

// Compares bytes, not values: 0.0 and -0.0 differ here, and a NaN equals only a NaN with the same
// bits. The first difference ends this function, but the calling test goes on to its next case.
void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(memcmp(&got[i], &want[i], sizeof(float)), 0)
            << "value " << i << ": " << got[i] << " instead of " << want[i];
    }
}

using V2CudaKernels = V2FakeMachine;

// Rows of 4 × 64 values, and one of 96 (a tail of one 256-thread block).
TEST_F(V2CudaKernels, DequantizersEqualTheCpuUnshuffled) {
    for (const unshuffled_kernels& k : kUnshuffled) {
        for (int64_t ne0 : {64, 96}) {
            SCOPED_TRACE(std::string(ggml_v2_type_name(k.type)) + " ne0 " + std::to_string(ne0));
            install({device("GPU A")});
            Context            ctx(1 << 20);
            ggml_v2_tensor*    w    = weights(ctx, k.type, O::unshuffled, ne0, 4, 21);
            const auto         want = cpu_values(w, O::unshuffled);
            // Four rows in one flat run: 256 values for ne0 64, and 384 for ne0 96.
            const int          n    = (int)(ne0 * 4);
            device_copy        x(w->data, ggml_v2_nbytes(w));
            device_copy        y(nullptr, want.size() * sizeof(float));
            // The grid is rounded up to whole blocks of 256 threads. 256 values need (256 + 255) /
            // 256 = 1 block; 384 need 2, and the second has values for only 128 of its threads.
            // The output buffer holds exactly n floats, so the kernel must stop at n.
            ASSERT_EQ(k.dequantize({dim3((n + 255) / 256), dim3(256), 0, nullptr}, x.as<void>(),
                                   y.as<float>(), n),
                      cudaSuccess);
            expect_same_bits(y.floats(), want);
        }
    }
}

TEST_F(V2CudaKernels, DequantizersEqualTheCpuShuffled) {
    for (const shuffled_kernel& k : kShuffled) {
        SCOPED_TRACE(ggml_v2_type_name(k.type));
        install({device("GPU A")});
        Context         ctx(1 << 20);
        ggml_v2_tensor* w    = weights(ctx, k.type, O::shuffled, 64, 3, 22);
        const auto      want = cpu_values(w, O::shuffled);
        // Values per quant block: 32 for the quantized formats, 1 for F16.
        const int       qk   = ggml_v2_blck_size(k.type);
        device_copy     x(w->data, ggml_v2_nbytes(w));
        device_copy     y(nullptr, want.size() * sizeof(float));
        // One block of one thread for each quant block. The 64 × 3 = 192 values make 6 launches of
        // 32 values, or 192 single values for F16. The division is exact because a row of 64 is a
        // multiple of 32.
        ASSERT_EQ(k.dequantize({dim3((unsigned)want.size() / qk), dim3(1), 0, nullptr}, x.as<void>(),
                               y.as<float>()),
                  cudaSuccess);
        expect_same_bits(y.floats(), want);
    }
}

// A block of 32 threads per row; rows of 32 (one run, half the threads
// idle), 96 (a partial second run) and 256 values.
TEST_F(V2CudaKernels, MatrixVectorKernelsAgreeWithTheCpuValues) {
    for (const unshuffled_kernels& k : kUnshuffled) {
        for (int64_t ncols : {32, 96, 256}) {
            SCOPED_TRACE(std::string(ggml_v2_type_name(k.type)) + " ncols " + std::to_string(ncols));
            install({device("GPU A")});
            Context                 ctx(1 << 20);
            ggml_v2_tensor*         w   = weights(ctx, k.type, O::unshuffled, ncols, 5, 23);
            ggml_v2_tensor*         v   = weights(ctx, GGML_V2_TYPE_F32, O::unshuffled, ncols, 1, 24);
            // Besides each row's product, the reference keeps the sum of the absolute terms, which
            // scales the tolerance below.
            const reference_product ref = reference(w, O::unshuffled, v);
            device_copy             x(w->data, ggml_v2_nbytes(w));
            device_copy             y(v->data, ggml_v2_nbytes(v));
            // One float per weight row; the 5 here, in the grid and in the loop below must stay
            // equal.
            device_copy             d(nullptr, 5 * sizeof(float));
            ASSERT_EQ(k.mul_mat_vec({dim3(5), dim3(32), 0, nullptr}, x.as<void>(), y.as<float>(),
                                    d.as<float>(), (int)ncols),
                      cudaSuccess);
            const std::vector<float> got = d.floats();
            for (size_t r = 0; r < 5; ++r) {
                // Bits cannot be compared here, since the threads add the terms in another order
                // than the CPU. The allowed error grows with the absolute terms and not with the
                // result, which may be near 0 after cancellation. 1 / 2^23 is the spacing of
                // floats at 1.
                EXPECT_NEAR(got[r], ref.value[r], hostlm_test::sum_tolerance(ref.abs_terms[r], 1.0 / (1 << 23), 64.0))
                    << "row " << r;
            }
        }
    }
}

// Whole products of every format of each order in its unit, through the v2
// executor: 48 × 128 weights and 40 columns.
TEST_F(V2CudaKernels, ProductsOfEveryFormatInItsUnit) {
    const struct {
        const char* what;
        O           order;
        ggml_v2_type type;
    } cases[] = {
        {"unshuffled", O::unshuffled, GGML_V2_TYPE_Q4_0},  {"unshuffled", O::unshuffled, GGML_V2_TYPE_Q4_1},
        {"unshuffled", O::unshuffled, GGML_V2_TYPE_Q5_0},  {"unshuffled", O::unshuffled, GGML_V2_TYPE_Q5_1},
        {"unshuffled", O::unshuffled, GGML_V2_TYPE_Q8_0},  {"shuffled", O::shuffled, GGML_V2_TYPE_Q4_0},
        {"shuffled", O::shuffled, GGML_V2_TYPE_Q4_1},      {"shuffled", O::shuffled, GGML_V2_TYPE_Q4_2},
        {"shuffled", O::shuffled, GGML_V2_TYPE_Q4_3},      {"shuffled", O::shuffled, GGML_V2_TYPE_Q5_0},
        {"shuffled", O::shuffled, GGML_V2_TYPE_Q5_1},      {"shuffled", O::shuffled, GGML_V2_TYPE_Q8_0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + ggml_v2_type_name(c.type));
        // The switch has to match the order the weights are made in, and the table changes order
        // partway, so it is set for every row before the product runs.
        SetQuantsUnshuffled(c.order == O::unshuffled ? 1 : 0);
        install({device("GPU A")});
        Context                 ctx(8 << 20);
        // Both operands have 128 as ne[0], the dimension summed over, so the product has 48 × 40
        // values.
        ggml_v2_tensor*         w   = weights(ctx, c.type, c.order, 128, 48, 31);
        ggml_v2_tensor*         x   = weights(ctx, GGML_V2_TYPE_F32, c.order, 128, 40, 32);
        const reference_product ref = reference(w, c.order, x);
        ggml_v2_tensor*         m   = compute_product(ctx, w, x);
        // Correct values alone would not show where the product ran, so the recorded operations
        // must hold exactly one sgemm.
        EXPECT_EQ(ops_named(cuda_fake::take_ops(), "sgemm").size(), 1u) << "on the GPU";
        expect_near_reference(m, ref);
    }
}

// One column of uploaded weights in the unshuffled unit: the fused kernel.
TEST_F(V2CudaKernels, UploadedVectorProductsOfEveryFormat) {
    // Set once, because every row of the table is in the unshuffled order.
    SetQuantsUnshuffled(1);
    for (const unshuffled_kernels& k : kUnshuffled) {
        SCOPED_TRACE(ggml_v2_type_name(k.type));
        install({device("GPU A")});
        Context                 ctx(8 << 20);
        ggml_v2_tensor*         w   = weights(ctx, k.type, O::unshuffled, 256, 48, 41);
        ggml_v2_tensor*         x   = weights(ctx, GGML_V2_TYPE_F32, O::unshuffled, 256, 1, 42);
        const reference_product ref = reference(w, O::unshuffled, x);
        ggml_v2_cuda_transform_tensor(w);
        // Drops what was recorded up to and including the upload, so that the counts below cover
        // the product alone.
        cuda_fake::take_ops();
        ggml_v2_tensor* m = compute_product(ctx, w, x);
        const auto ops = cuda_fake::take_ops();
        if (k.type == GGML_V2_TYPE_F16) {
            // halves travel as halves: the f16 path
            EXPECT_EQ(ops_named(ops, "gemm_ex").size(), 1u);
            // A half has 11 significant bits, so rounding to it costs up to 2^-11 of a value. That
            // is far more than float rounding, hence the wider tolerance.
            expect_near_reference(m, ref, 1.0 / (1 << 11));
        } else {
            // The name stops before the format suffix, so one string serves all the quantized
            // formats. F16 never gets here; its fused kernel is launched directly in the
            // matrix-vector test above.
            EXPECT_EQ(ops_named(ops, "dequantize_mul_mat_vec_").size(), 1u);
            expect_near_reference(m, ref);
        }
    }
}

} // namespace
