// The CUDA stand-in of a build without devices: host buffers for weights
// placed on the "GPU", stored settings, harmless frees.
#include "ggml-cuda.h"
#include "support/support.h"

#include <cstdlib>
#include <cstring>

namespace {

TEST(NoCuda, PinnedMemoryIsHostMemory) {
    void* p = ggml_cuda_host_malloc(1000);
    ASSERT_NE(p, nullptr);
    memset(p, 0x5A, 1000);
    ggml_cuda_host_free(p);
    ggml_cuda_host_free(nullptr);

    // the environment can refuse pinned memory: callers use the heap
    setenv("GGML_CUDA_NO_PINNED", "1", 1);
    EXPECT_EQ(ggml_cuda_host_malloc(1000), nullptr);
    unsetenv("GGML_CUDA_NO_PINNED");
}

TEST(NoCuda, PlacedWeightsGetAHostCopy) {
    hostlm_test::Context ctx(4096, nullptr, true);
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
    t->backend = GGML_BACKEND_GPU_SPLIT;
    float src[12];
    for (int i = 0; i < 12; ++i) src[i] = 0.5f * i;
    ggml_cuda_transform_tensor(src, t);
    ASSERT_NE(t->extra, nullptr);
    ASSERT_NE(t->data, nullptr);
    EXPECT_NE(t->data, (void*)src); // the caller's data is not kept
    src[3] = -1.0f;
    EXPECT_EQ(((float*)t->data)[3], 1.5f);
    ggml_cuda_free_data(t);
    EXPECT_EQ(t->extra, nullptr);
    EXPECT_EQ(t->data, nullptr);
    ggml_cuda_free_data(t); // a second free does nothing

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
}

TEST(NoCuda, SettingsAreStored) {
    EXPECT_EQ(ggml_cuda_get_device_count(), 0);
    ggml_cuda_set_main_device(3);
    EXPECT_EQ(ggml_cuda_get_main_device(), 3);
    ggml_cuda_set_mul_mat_q(false);
    EXPECT_FALSE(ggml_cuda_get_mul_mat_q());
    // the scratch size only grows
    ggml_cuda_set_scratch_size(1000);
    ggml_cuda_set_scratch_size(10);
    EXPECT_EQ(ggml_cuda_get_scratch_size(), 1000u);
    ggml_cuda_free_scratch();
    const float split[16] = {0.5f, 0.5f};
    ggml_cuda_set_tensor_split(split);
    ggml_cuda_set_tensor_split(nullptr);
}

} // namespace
