// The two v2 CUDA units' host code on fake machines: their starts and the
// zero-device road, which products the GPU takes and by which path, the
// work size, the buffer pools, pinned memory and weight uploads.
#include "v2-cuda-fixture.h"

#include <cstdlib>
#include <thread>

using namespace v2_cuda_test;
using v2_test::Context;
using v2_test::assert_regex;
using v2_test::f32;
using O = ggml_v2_order;

namespace {

constexpr size_t kMiB = size_t(1) << 20;

std::string left_out_warning(const char* start, int device, const char* name, int major,
                             int minor) {
    return std::string(start) + ": warning: device " + std::to_string(device) + " (" + name +
           ", compute capability " + std::to_string(major) + "." + std::to_string(minor) +
           ") is left out: this build runs on compute capability 7.5 and above\n";
}

// ---------------------------------------------------------------------------
// Starts

using V2CudaStart = V2FakeMachine;

// Without a usable device neither unit starts, and every road stays on the
// host without a message.
TEST_F(V2CudaStart, WithoutAUsableDeviceNothingStarts) {
    const struct {
        const char*                         what;
        std::vector<cuda_fake::device_spec> devices;
        bool                                driver;
        std::string                         printed;
    } cases[] = {
        // no driver: stream creation would fail and end the process
        {"no driver", {}, false, ""},
        {"no device", {}, true, ""},
        // one warning per device left out
        {"only old devices", {device("Old GPU", 6, 1), device("Older GPU", 5, 2)}, true,
         left_out_warning("ggml_v2_init_cublas", 0, "Old GPU", 6, 1) +
             left_out_warning("ggml_v2_init_cublas", 1, "Older GPU", 5, 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.driver) {
            install(c.devices);
        } else {
            cuda_fake::install_without_driver();
            reset_units();
        }
        testing::internal::CaptureStderr();
        ggml_v2_init_cublas();
        ggml_v2_init_cublas_legacy();
        Context ctx(1 << 20);
        ggml_v2_tensor* w = v2_test::tensor(ctx, GGML_V2_TYPE_F32, {64, 64});
        ggml_v2_tensor* x = f32(ctx, {64, 64});
        ggml_v2_tensor* m = ggml_v2_mul_mat(ctx, w, x);
        EXPECT_FALSE(ggml_v2_cuda_can_mul_mat(w, x, m));
        EXPECT_EQ(ggml_v2_cuda_host_malloc(kMiB), nullptr);
        void* data = w->data;
        ggml_v2_cuda_transform_tensor(w);
        EXPECT_EQ(w->data, data);
        EXPECT_EQ(w->backend, GGML_V2_BACKEND_CPU);
        EXPECT_EQ(ggml_v2_cuda_get_device_count(), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
        EXPECT_EQ(cuda_fake::calls("stream_create_with_flags"), 0);
        EXPECT_EQ(cuda_fake::calls("blas_create"), 0);
        EXPECT_EQ(ggml_v2_cuda::g_unit.handle, nullptr);
        EXPECT_EQ(ggml_v2_cuda_legacy::g_unit.handle, nullptr);
    }
}

// Each start makes its own unit once: 16 non-blocking streams, 64 events
// and a handle in TF32 tensor-op math; the other unit stays untouched.
TEST_F(V2CudaStart, EachUnitStartsOnceOnItsOwnState) {
    const struct {
        const char*              what;
        void                     (*start)(void);
        ggml_v2_gpu::unit_state& started;
        ggml_v2_gpu::unit_state& untouched;
    } cases[] = {
        {"unshuffled", ggml_v2_init_cublas, ggml_v2_cuda::g_unit, ggml_v2_cuda_legacy::g_unit},
        {"shuffled", ggml_v2_init_cublas_legacy, ggml_v2_cuda_legacy::g_unit, ggml_v2_cuda::g_unit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(start_on({device("GPU A"), device("Old GPU", 6, 1)}, c.start),
                  left_out_warning(c.started.start_name, 1, "Old GPU", 6, 1));
        c.start();
        EXPECT_EQ(cuda_fake::calls("stream_create_with_flags"), 16);
        EXPECT_EQ(cuda_fake::calls("event_create_with_flags"), 64);
        EXPECT_EQ(cuda_fake::calls("blas_create"), 1);
        ASSERT_NE(c.started.handle, nullptr);
        EXPECT_EQ(cuda_fake::math_mode(c.started.handle), CUBLAS_TF32_TENSOR_OP_MATH);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(cuda_fake::stream_flags(c.started.main_streams[i]), cudaStreamNonBlocking);
            EXPECT_EQ(cuda_fake::stream_flags(c.started.weight_streams[i]), cudaStreamNonBlocking);
        }
        EXPECT_EQ(c.untouched.handle, nullptr);
        EXPECT_EQ(ggml_v2_cuda_get_device_count(), 1);
    }
}

// A first device below 7.5 is left out of the count, and both units work on
// the first usable one: their streams, handle, uploads and products, from
// whichever thread calls them (the runtime starts each thread on device 0).
TEST_F(V2CudaStart, UnitsWorkOnTheFirstUsableDevice) {
    const struct {
        const char*              what;
        int                      unshuffled;
        void                     (*start)(void);
        ggml_v2_gpu::unit_state& unit;
        O                        order;
        int64_t                  cols;
        const char*              kernel; // the product's one launch
    } cases[] = {
        {"unshuffled: an uploaded weight, one column", 1, ggml_v2_init_cublas, ggml_v2_cuda::g_unit,
         O::unshuffled, 1, "dequantize_mul_mat_vec_q4_0"},
        {"shuffled: host weights, 32 columns", 0, ggml_v2_init_cublas_legacy,
         ggml_v2_cuda_legacy::g_unit, O::shuffled, 32, "dequantize_block_q4_0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetQuantsUnshuffled(c.unshuffled);
        EXPECT_EQ(start_on({device("Old GPU", 6, 1), device("GPU A")}, c.start),
                  left_out_warning(c.unit.start_name, 0, "Old GPU", 6, 1));
        ASSERT_NE(c.unit.handle, nullptr);
        EXPECT_EQ(cuda_fake::blas_device(c.unit.handle), 1);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(cuda_fake::stream_device(c.unit.main_streams[i]), 1);
            EXPECT_EQ(cuda_fake::stream_device(c.unit.weight_streams[i]), 1);
        }

        Context                 ctx(8 << 20);
        ggml_v2_tensor*         w   = weights(ctx, GGML_V2_TYPE_Q4_0, c.order, 256, 64, 21);
        ggml_v2_tensor*         x   = weights(ctx, GGML_V2_TYPE_F32, c.order, 256, c.cols, 22);
        const reference_product ref = reference(w, c.order, x);
        if (c.unshuffled) ggml_v2_cuda_transform_tensor(w);
        cuda_fake::take_ops();
        ggml_v2_tensor* m = nullptr;
        std::thread([&] { m = compute_product(ctx, w, x); }).join();
        const auto ops = cuda_fake::take_ops();
        EXPECT_EQ(ops_named(ops, c.kernel).size(), 1u);
        for (const cuda_fake::op& o : ops) EXPECT_EQ(o.device, 1) << o.name;
        EXPECT_EQ(cuda_fake::bytes_in_use(0), 0u) << "nothing on the device left out";
        expect_near_reference(m, ref);
    }
}

// A failing start ends the process with the runtime's message, naming the
// unit.
TEST_F(V2CudaStart, FailuresEndTheProcess) {
    EXPECT_EXIT(
        {
            install({device("GPU A")});
            cuda_fake::fail("stream_create_with_flags", cudaErrorMemoryAllocation, 3);
            ggml_v2_init_cublas();
        },
        testing::ExitedWithCode(1), "CUDA error 2 at otherarch/ggml_v2-cuda:[0-9]+: ");
    EXPECT_EXIT(
        {
            install({device("GPU A")});
            cuda_fake::fail("blas_create", CUBLAS_STATUS_ALLOC_FAILED);
            ggml_v2_init_cublas_legacy();
        },
        testing::ExitedWithCode(1), "cuBLAS error 3 at otherarch/ggml_v2-cuda-legacy:[0-9]+\n");
    // the switch to the units' device is reported for the unit that starts
    EXPECT_EXIT(
        {
            install({device("GPU A")});
            cuda_fake::fail("set_device", cudaErrorInvalidDevice);
            ggml_v2_init_cublas_legacy();
        },
        testing::ExitedWithCode(1), "CUDA error 101 at otherarch/ggml_v2-cuda-legacy:[0-9]+: ");
}

// ---------------------------------------------------------------------------
// Which products the GPU takes, and how

using V2CudaProducts = V2FakeMachine;

TEST_F(V2CudaProducts, CanMulMat) {
    start_on({device("GPU A")});
    const struct {
        const char*  what;
        ggml_v2_type w_type, x_type;
        int64_t      k, rows, cols;
        bool         uploaded, taken;
    } cases[] = {
        // one extent below 32 keeps host weights on the CPU
        {"4096 x 31 host weights", GGML_V2_TYPE_F32, GGML_V2_TYPE_F32, 4096, 4096, 31, false, false},
        {"4096 x 31 uploaded", GGML_V2_TYPE_F32, GGML_V2_TYPE_F32, 4096, 4096, 31, true, true},
        {"4096 x 32 host weights", GGML_V2_TYPE_F32, GGML_V2_TYPE_F32, 4096, 4096, 32, false, true},
        {"k of 16", GGML_V2_TYPE_F16, GGML_V2_TYPE_F32, 16, 64, 64, false, false},
        {"31 weight rows", GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_F32, 64, 31, 64, false, false},
        // a vector times host weights stays on the CPU; uploaded, the GPU takes it
        {"q4_0 one column on the host", GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_F32, 4096, 4096, 1, false, false},
        {"q4_0 one column uploaded", GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_F32, 4096, 4096, 1, true, true},
        // activations must be floats
        {"half activations", GGML_V2_TYPE_F16, GGML_V2_TYPE_F16, 64, 64, 64, false, false},
        {"integer weights", GGML_V2_TYPE_I32, GGML_V2_TYPE_F32, 64, 64, 64, true, false},
    };
    Context ctx(v2_test::kArenaSize, nullptr, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ggml_v2_tensor* w = v2_test::tensor(ctx, c.w_type, {c.k, c.rows});
        ggml_v2_tensor* x = v2_test::tensor(ctx, c.x_type, {c.k, c.cols});
        ggml_v2_tensor* m = v2_test::f32(ctx, {c.rows, c.cols});
        w->backend        = c.uploaded ? GGML_V2_BACKEND_GPU : GGML_V2_BACKEND_CPU;
        EXPECT_EQ(ggml_v2_cuda_can_mul_mat(w, x, m), c.taken);
    }
}

// Twice the activations' elements, whatever the weights.
TEST_F(V2CudaProducts, WorkSizeIsTwiceTheActivations) {
    Context ctx(v2_test::kArenaSize, nullptr, true);
    for (ggml_v2_type type : {GGML_V2_TYPE_F32, GGML_V2_TYPE_F16, GGML_V2_TYPE_Q4_0}) {
        SCOPED_TRACE(ggml_v2_type_name(type));
        ggml_v2_tensor* w = v2_test::tensor(ctx, type, {256, 64});
        ggml_v2_tensor* x = f32(ctx, {256, 48});
        ggml_v2_tensor* m = ggml_v2_mul_mat(ctx, w, x);
        EXPECT_EQ(ggml_v2_cuda_mul_mat_get_wsize(w, x, m), 2u * 256 * 48);
        EXPECT_TRUE(ggml_v2_cuda_mul_mat_use_f16(w, x, m));
    }
}

// An uploaded quantized matrix: one column through the fused matrix-vector
// kernel, two through floats and a GEMM; host weights always the latter.
TEST_F(V2CudaProducts, QuantizedPaths) {
    SetQuantsUnshuffled(1);
    const struct {
        const char* what;
        int64_t     cols;
        bool        upload;
        const char* kernel; // the one launch
        int         gemms;
    } cases[] = {
        {"uploaded, one column", 1, true, "dequantize_mul_mat_vec_q4_0", 0},
        {"uploaded, two columns", 2, true, "dequantize_block_q4_0", 1},
        {"host weights, 32 columns", 32, false, "dequantize_block_q4_0", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_on({device("GPU A")});
        Context                 ctx(8 << 20);
        ggml_v2_tensor*         w   = weights(ctx, GGML_V2_TYPE_Q4_0, O::unshuffled, 256, 64, 7);
        ggml_v2_tensor*         x   = weights(ctx, GGML_V2_TYPE_F32, O::unshuffled, 256, c.cols, 8);
        const reference_product ref = reference(w, O::unshuffled, x);
        if (c.upload) ggml_v2_cuda_transform_tensor(w);
        cuda_fake::take_ops();
        ggml_v2_tensor* m = compute_product(ctx, w, x);
        const auto      ops = cuda_fake::take_ops();
        const auto      launches = ops_named(ops, "dequantize_");
        ASSERT_EQ(launches.size(), 1u);
        EXPECT_EQ(launches[0].name, c.kernel);
        if (c.cols == 1) {
            EXPECT_EQ(launches[0].grid.x, 64u) << "a block per weight row";
            EXPECT_EQ(launches[0].block.x, 32u);
        } else {
            EXPECT_EQ(launches[0].grid.x, (256u * 64 + 255) / 256);
            EXPECT_EQ(launches[0].block.x, 256u);
        }
        EXPECT_EQ(ops_named(ops, "sgemm").size(), (size_t)c.gemms);
        expect_near_reference(m, ref);
    }
}

// The f32 and f16 paths, with weights on the host or uploaded (read in
// place), in both units; the f16 path converts src1 into the work buffer.
TEST_F(V2CudaProducts, FloatPaths) {
    const struct {
        const char*  what;
        int          unshuffled;
        ggml_v2_type type;
        bool         upload;
        const char*  gemm;
        double       eps;
    } cases[] = {
        {"f32", 1, GGML_V2_TYPE_F32, false, "sgemm", 1.0 / (1 << 23)},
        // an uploaded f32 src0 holds a device address: read in place
        {"f32 uploaded", 1, GGML_V2_TYPE_F32, true, "sgemm", 1.0 / (1 << 23)},
        // halves of src1: their rounding bounds the error
        {"f16", 1, GGML_V2_TYPE_F16, false, "gemm_ex", 1.0 / (1 << 11)},
        {"f16 uploaded", 1, GGML_V2_TYPE_F16, true, "gemm_ex", 1.0 / (1 << 11)},
        {"legacy f32", 0, GGML_V2_TYPE_F32, false, "sgemm", 1.0 / (1 << 23)},
        {"legacy f16", 0, GGML_V2_TYPE_F16, false, "gemm_ex", 1.0 / (1 << 11)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetQuantsUnshuffled(c.unshuffled);
        start_on({device("GPU A")}, c.unshuffled ? ggml_v2_init_cublas : ggml_v2_init_cublas_legacy);
        Context                 ctx(8 << 20);
        // 40 rows of 96 weights and 33 columns
        ggml_v2_tensor*         w   = weights(ctx, c.type, O::unshuffled, 96, 40, 3);
        ggml_v2_tensor*         x   = weights(ctx, GGML_V2_TYPE_F32, O::unshuffled, 96, 33, 4);
        const reference_product ref = reference(w, O::unshuffled, x);
        if (c.upload) ggml_v2_cuda_transform_tensor(w);
        cuda_fake::take_ops();
        ggml_v2_tensor* m   = compute_product(ctx, w, x, 4);
        const auto      ops = cuda_fake::take_ops();
        EXPECT_EQ(ops_named(ops, c.gemm).size(), 1u);
        EXPECT_EQ(ops_named(ops, "dequantize").size(), 0u);
        expect_near_reference(m, ref, c.eps);
    }
}

// A flag changed after the first ggml_v2_init (the host's retry chain)
// finds the unit it names ready: each product starts its own unit.
TEST_F(V2CudaProducts, AProductStartsItsOwnUnit) {
    start_on({device("GPU A")}, ggml_v2_init_cublas_legacy);
    ASSERT_EQ(ggml_v2_cuda::g_unit.handle, nullptr);
    SetQuantsUnshuffled(1);
    Context                 ctx(8 << 20);
    ggml_v2_tensor*         w   = weights(ctx, GGML_V2_TYPE_Q8_0, O::unshuffled, 64, 32, 5);
    ggml_v2_tensor*         x   = weights(ctx, GGML_V2_TYPE_F32, O::unshuffled, 64, 32, 6);
    const reference_product ref = reference(w, O::unshuffled, x);
    ggml_v2_tensor*         m   = compute_product(ctx, w, x);
    EXPECT_NE(ggml_v2_cuda::g_unit.handle, nullptr);
    expect_near_reference(m, ref);
}

// The legacy unit multiplies the 16-value formats, always by dequantization
// and GEMM; with 31 columns the CPU does.
TEST_F(V2CudaProducts, LegacyUnitMultipliesEveryShuffledFormat) {
    SetQuantsUnshuffled(0);
    for (ggml_v2_type type : {GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_Q4_1, GGML_V2_TYPE_Q4_2,
                              GGML_V2_TYPE_Q4_3, GGML_V2_TYPE_Q5_0, GGML_V2_TYPE_Q5_1,
                              GGML_V2_TYPE_Q8_0}) {
        SCOPED_TRACE(ggml_v2_type_name(type));
        start_on({device("GPU A")}, ggml_v2_init_cublas_legacy);
        Context         ctx(8 << 20);
        ggml_v2_tensor* w = weights(ctx, type, O::shuffled, 128, 48, 11);
        ggml_v2_tensor* x = weights(ctx, GGML_V2_TYPE_F32, O::shuffled, 128, 64, 12);
        const reference_product ref = reference(w, O::shuffled, x);
        ggml_v2_tensor* m   = compute_product(ctx, w, x);
        const auto      ops = cuda_fake::take_ops();
        const auto      launches = ops_named(ops, "dequantize_block_");
        ASSERT_EQ(launches.size(), 1u);
        EXPECT_EQ(launches[0].block.x, 1u) << "one thread per block";
        EXPECT_EQ(launches[0].grid.x, 128u * 48 / (unsigned)ggml_v2_blck_size(type));
        EXPECT_EQ(ops_named(ops, "sgemm").size(), 1u);
        expect_near_reference(m, ref);

        ggml_v2_tensor* x31 = f32(ctx, {128, 31});
        EXPECT_FALSE(ggml_v2_cuda_can_mul_mat(w, x31, ggml_v2_mul_mat(ctx, w, x31)));
    }
}

// Half rows of five elements: five one-thread blocks; q4_3 rows through the
// exported launcher, a block of 16 values each.
TEST_F(V2CudaProducts, LegacyRowExpansions) {
    start_on({device("GPU A")}, ggml_v2_init_cublas_legacy);
    cudaStream_t stream = ggml_v2_cuda_legacy::g_unit.main_streams[0];
    const ggml_v2_fp16_t halves[5] = {0x3c00, 0xc000, 0x3800, 0x0000, 0x7bff};
    void*  d_h = nullptr;
    float* d_y = nullptr;
    ASSERT_EQ(cuda_rt::malloc(&d_h, sizeof halves), cudaSuccess);
    ASSERT_EQ(cuda_rt::malloc((void**)&d_y, 5 * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cuda_rt::memcpy(d_h, halves, sizeof halves, cudaMemcpyHostToDevice), cudaSuccess);
    cuda_fake::take_ops();
    ggml_v2_cuda_legacy::to_fp32_of(GGML_V2_TYPE_F16)(d_h, d_y, 5, stream);
    auto launches = ops_named(cuda_fake::take_ops(), "convert_fp16_to_fp32");
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].grid.x, 5u);
    EXPECT_EQ(launches[0].block.x, 1u);
    float y[5];
    ASSERT_EQ(cuda_rt::device_synchronize(), cudaSuccess);
    ASSERT_EQ(cuda_rt::memcpy(y, d_y, sizeof y, cudaMemcpyDeviceToHost), cudaSuccess);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(y[i], ggml_v2_fp16_to_fp32(halves[i])) << i;

    EXPECT_EQ(ggml_v2_cuda_legacy::to_fp32_of(GGML_V2_TYPE_Q4_3), dequantize_row_q4_3_cuda);
    void* d_q = nullptr;
    float* d_f = nullptr;
    ASSERT_EQ(cuda_rt::malloc(&d_q, 4 * sizeof(block_v2_q4_3)), cudaSuccess);
    ASSERT_EQ(cuda_rt::malloc((void**)&d_f, 64 * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cuda_rt::memset(d_q, 0, 4 * sizeof(block_v2_q4_3)), cudaSuccess);
    dequantize_row_q4_3_cuda(d_q, d_f, 64, stream);
    launches = ops_named(cuda_fake::take_ops(), "dequantize_block_q4_3");
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].grid.x, 4u);
    for (void* p : {d_h, (void*)d_y, d_q, (void*)d_f}) EXPECT_EQ(cuda_rt::free(p), cudaSuccess);
}

// Calls that must stop, with the condition they stop on.
TEST_F(V2CudaProducts, Refusals) {
    const struct {
        const char*  what;
        int          unshuffled;
        ggml_v2_type type;
        bool         upload;
        const char*  condition;
    } cases[] = {
        // the 16-value formats have no unshuffled kernels
        {"q4_2 in the unshuffled unit", 1, GGML_V2_TYPE_Q4_2, false, "to_fp32_cuda != nullptr"},
        {"q4_3 in the unshuffled unit", 1, GGML_V2_TYPE_Q4_3, false, "to_fp32_cuda != nullptr"},
        // the legacy unit reads weights from host memory only
        {"uploaded weights in the legacy unit", 0, GGML_V2_TYPE_Q4_0, true,
         "src0->backend == GGML_V2_BACKEND_CPU"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // each unit names itself
        const char* unit = c.unshuffled ? "otherarch/ggml_v2-cuda" : "otherarch/ggml_v2-cuda-legacy";
        EXPECT_DEATH(
            {
                // stderr stays uncaptured: the assertion goes there
                install({device("GPU A")});
                ggml_v2_init_cublas();
                Context         ctx(8 << 20);
                ggml_v2_tensor* w = v2_test::tensor(ctx, c.type, {64, 64});
                ggml_v2_tensor* x = f32(ctx, {64, 64});
                ggml_v2_tensor* m = ggml_v2_mul_mat(ctx, w, x);
                memset(w->data, 0, ggml_v2_nbytes(w));
                if (c.upload) ggml_v2_cuda_transform_tensor(w);
                (c.unshuffled ? ggml_v2_cuda_mul_mat : ggml_v2_cuda_mul_mat_legacy)(w, x, m, NULL, 0);
            },
            assert_regex(c.condition, unit));
    }
}

// ---------------------------------------------------------------------------
// Buffer pools, pinned memory and uploads

using V2CudaMemory = V2FakeMachine;

TEST_F(V2CudaMemory, PoolsReuseFirstFitAndFreeWhenFull) {
    const struct {
        const char* what;
        void        (*start)(void);
        void*       (*malloc)(size_t, size_t*);
        void        (*free)(void*, size_t);
        int         capacity;
    } cases[] = {
        {"unshuffled", ggml_v2_init_cublas, ggml_v2_cuda::ggml_v2_cuda_pool_malloc,
         ggml_v2_cuda::ggml_v2_cuda_pool_free, 256},
        {"legacy", ggml_v2_init_cublas_legacy, ggml_v2_cuda_legacy::ggml_v2_cuda_pool_malloc_legacy,
         ggml_v2_cuda_legacy::ggml_v2_cuda_pool_free_legacy, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_on({device("GPU A")}, c.start);
        // a miss allocates exactly what is asked
        size_t actual = 0;
        void*  big    = c.malloc(kMiB, &actual);
        EXPECT_EQ(actual, kMiB);
        c.free(big, actual);
        // first fit: a small request takes the parked megabyte whole
        EXPECT_EQ(c.malloc(16, &actual), big);
        EXPECT_EQ(actual, kMiB);
        c.free(big, actual);
        // too small a buffer is passed over
        void* bigger = c.malloc(2 * kMiB, &actual);
        EXPECT_NE(bigger, big);
        EXPECT_EQ(actual, 2 * kMiB);
        c.free(bigger, actual);

        // fill the pool, then one more
        std::vector<void*> buffers;
        for (int i = 0; i <= c.capacity; ++i) buffers.push_back(c.malloc(4096 + (size_t)i, &actual));
        testing::internal::CaptureStderr();
        for (int i = 0; i <= c.capacity; ++i) c.free(buffers[(size_t)i], 4096 + (size_t)i);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "WARNING: cuda buffer pool full, increase MAX_CUDA_BUFFERS\n");
        EXPECT_FALSE(cuda_fake::is_allocation(buffers.back())) << "the last buffer is freed";
        EXPECT_TRUE(cuda_fake::is_allocation(buffers.front()));
    }
}

TEST_F(V2CudaMemory, PinnedHostMemory) {
    start_on({device("GPU A")});
    // a pinned buffer, freed again
    void* p = ggml_v2_cuda_host_malloc(kMiB);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(cuda_fake::bytes_in_use(-1), kMiB);
    ggml_v2_cuda_host_free(p);
    EXPECT_EQ(cuda_fake::bytes_in_use(-1), 0u);

    // refused when the environment says so, silently
    setenv("GGML_V2_CUDA_NO_PINNED", "", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ggml_v2_cuda_host_malloc(kMiB), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    unsetenv("GGML_V2_CUDA_NO_PINNED");

    // a failure warns and leaves no error for the next launch check
    cuda_fake::fail("malloc_host", cudaErrorMemoryAllocation);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ggml_v2_cuda_host_malloc(3 * kMiB), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING: failed to allocate 3.00 MB of pinned memory: out of memory\n");
    EXPECT_EQ(cuda_rt::peek_at_last_error(), cudaSuccess);
}

// An upload packs the first plane's rows into one pool buffer, whatever the
// host stride; the tensor then holds the device address.
TEST_F(V2CudaMemory, UploadPacksRows) {
    start_on({device("GPU A")});
    Context         ctx(1 << 20);
    ggml_v2_tensor* wide = f32(ctx, {40, 6});
    for (int i = 0; i < 240; ++i) ggml_v2_set_f32_1d(wide, i, (float)i);
    // 32 of each row's 40 values: rows 160 bytes apart, 128 packed
    ggml_v2_tensor* view = ggml_v2_view_2d(ctx, wide, 32, 6, wide->nb[1], 0);
    ggml_v2_tensor* packed = f32(ctx, {32, 6});
    // fresh context memory may hold NaNs, which never compare equal
    for (int i = 0; i < 192; ++i) ggml_v2_set_f32_1d(packed, i, 1000.0f + (float)i);
    const struct {
        const char*     what;
        ggml_v2_tensor* t;
        size_t          copies_2d;
    } cases[] = {
        {"packed", packed, 0},
        {"a row stride past the packed size", view, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> want(32 * 6);
        for (int r = 0; r < 6; ++r) {
            for (int i = 0; i < 32; ++i) {
                want[(size_t)(r * 32 + i)] = *(const float*)((const char*)c.t->data + r * c.t->nb[1] + i * 4);
            }
        }
        cuda_fake::take_ops();
        ggml_v2_cuda_transform_tensor(c.t);
        EXPECT_EQ(c.t->backend, GGML_V2_BACKEND_GPU);
        ASSERT_TRUE(cuda_fake::is_allocation(c.t->data));
        EXPECT_EQ(ops_named(cuda_fake::take_ops(), "memcpy_2d").size(), c.copies_2d);
        std::vector<float> got(32 * 6);
        ASSERT_EQ(cuda_rt::memcpy(got.data(), c.t->data, got.size() * 4, cudaMemcpyDeviceToHost),
                  cudaSuccess);
        EXPECT_EQ(got, want);
    }
}

} // namespace
