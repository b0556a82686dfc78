// The zero-device road, which a build without CUDA always takes and a CUDA
// build takes on a machine without a usable device: no pinned memory, host
// copies for weights placed on the "GPU", stored settings, harmless frees.
#include "ggml-cuda.h"
#include "ggml-cuda/settings.h"
#include "support/support.h"

#include <cstdlib>
#include <cstring>

namespace {

class ZeroDevices : public testing::Test {
protected:
    void SetUp() override {
        hostlm_test::first_ggml_init(); // it looks for devices
        if (g_device_count > 0) GTEST_SKIP() << "this machine has a usable CUDA device";
    }
};

TEST_F(ZeroDevices, NoPinnedMemory) {
    EXPECT_EQ(ggml_cuda_host_malloc(1000), nullptr);
    setenv("GGML_CUDA_NO_PINNED", "", 1);
    EXPECT_EQ(ggml_cuda_host_malloc(1000), nullptr);
    unsetenv("GGML_CUDA_NO_PINNED");
    ggml_cuda_host_free(nullptr);
}

TEST_F(ZeroDevices, NoBackendIsOffered) { EXPECT_EQ(ggml_backend_cuda_init(), nullptr); }

TEST_F(ZeroDevices, PlacedWeightsGetAHostCopy) {
    hostlm_test::Context ctx(4096, nullptr, true);
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
    t->backend = GGML_BACKEND_GPU_SPLIT;
    float src[12];
    for (int i = 0; i < 12; ++i) src[i] = 0.5f * i;
    ggml_cuda_transform_tensor(src, t);
    ASSERT_NE(t->extra, nullptr);
    ASSERT_NE(t->data, nullptr);
    EXPECT_EQ(t->backend, GGML_BACKEND_CPU); // the CPU computes with it
    EXPECT_NE(t->data, (void*)src); // the caller's data is not kept
    src[3] = -1.0f;
    EXPECT_EQ(((float*)t->data)[3], 1.5f);
    // a second upload replaces the copy
    ggml_cuda_transform_tensor(src, t);
    EXPECT_EQ(((float*)t->data)[3], -1.0f);
    ggml_cuda_free_data(t);
    EXPECT_EQ(t->extra, nullptr);
    EXPECT_EQ(t->data, nullptr);
    ggml_cuda_free_data(t); // a second free does nothing
    // a weight placed and uploaded again after its release is readable again
    t->backend = GGML_BACKEND_GPU;
    ggml_cuda_transform_tensor(src, t);
    ASSERT_NE(t->data, nullptr);
    EXPECT_EQ(((float*)t->data)[3], -1.0f);
    EXPECT_EQ(((float*)t->data)[11], 5.5f);
    ggml_cuda_free_data(t);

    // host tensors are left alone
    hostlm_test::Context host(4096);
    ggml_tensor* h = ggml_new_tensor_1d(host, GGML_TYPE_F32, 4);
    void* data = h->data;
    ggml_cuda_assign_buffers(h);
    ggml_cuda_assign_buffers_no_scratch(h);
    ggml_cuda_assign_buffers_force_inplace(h);
    ggml_cuda_assign_buffers_no_alloc(h);
    ggml_cuda_assign_scratch_offset(h, 0);
    ggml_cuda_copy_to_device(h);
    ggml_cuda_free_data(h);
    EXPECT_EQ(h->data, data);
    EXPECT_EQ(h->backend, GGML_BACKEND_CPU);
    EXPECT_FALSE(ggml_cuda_can_mul_mat(h, h, h));
}

// A weight kept on the host is a CPU tensor: a product with it, whole or
// split, gives what the same product with the caller's data gives.
TEST_F(ZeroDevices, KeptWeightsComputeOnTheCpu) {
    hostlm_test::Rng rng(60);
    for (ggml_backend_type placed : {GGML_BACKEND_GPU, GGML_BACKEND_GPU_SPLIT}) {
        SCOPED_TRACE(placed == GGML_BACKEND_GPU ? "whole" : "split");
        hostlm_test::Context ctx(1 << 20);
        ggml_tensor* host = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 40);
        ggml_tensor* x    = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 33);
        for (ggml_tensor* t : {host, x}) {
            for (int64_t i = 0; i < ggml_nelements(t); ++i) ((float*)t->data)[i] = rng.normal();
        }
        ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 40);
        w->backend     = placed;
        ggml_cuda_transform_tensor(host->data, w);
        EXPECT_EQ(w->backend, GGML_BACKEND_CPU);

        ggml_tensor* want = ggml_mul_mat(ctx, host, x);
        ggml_tensor* got  = ggml_mul_mat(ctx, w, x);
        ASSERT_EQ(hostlm_test::compute_graph(want, 2), GGML_EXIT_SUCCESS);
        ASSERT_EQ(hostlm_test::compute_graph(got, 2), GGML_EXIT_SUCCESS);
        // the same kernels on the same values
        EXPECT_EQ(memcmp(got->data, want->data, ggml_nbytes(want)), 0);
        ggml_cuda_free_data(w);
        EXPECT_EQ(w->extra, nullptr);
        EXPECT_EQ(w->data, nullptr);
    }
}

TEST_F(ZeroDevices, SettingsAreStored) {
    EXPECT_EQ(g_device_count, 0);
    ggml_init_cublas(); // again: nothing changes, nothing aborts
    EXPECT_EQ(g_device_count, 0);

    testing::internal::CaptureStderr();
    ggml_cuda_set_main_device(3);
    const float split[16] = {0.5f, -0.5f};
    ggml_cuda_set_tensor_split(split); // no device takes a share
    ggml_cuda_set_tensor_split(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ggml_cuda_get_main_device(), 3);
    ggml_cuda_set_main_device(0);

    ggml_cuda_set_mul_mat_q(true);
    EXPECT_TRUE(ggml_cuda_get_mul_mat_q());
    ggml_cuda_set_mul_mat_q(false);
    EXPECT_FALSE(ggml_cuda_get_mul_mat_q());
    // the scratch size only grows
    ggml_cuda_set_scratch_size(1000);
    ggml_cuda_set_scratch_size(10);
    EXPECT_GE(ggml_cuda_get_scratch_size(), 1000u);
    ggml_cuda_free_scratch();

    char name[8] = "xxxxxxx";
    ggml_cuda_get_device_description(0, name, sizeof name);
    EXPECT_STREQ(name, "");
}

} // namespace
