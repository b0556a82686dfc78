// The two v2 CUDA units of a build without CUDA: no product goes to a GPU,
// no memory is pinned, tensors stay on the host and no device is counted.
#include "../ggml_v2/v2-fixture.h"
#include "ggml_v2-cuda-legacy.h"
#include "ggml_v2-cuda.h"

using namespace v2_test;

namespace {

// Shapes the GPU unit would take (every extent at least 32), and one whose
// weights were placed on the GPU.
TEST(V2NoCuda, EveryProductStaysOnTheCpu) {
    Context ctx(kArenaSize, nullptr, true);
    ggml_v2_tensor* w = tensor(ctx, GGML_V2_TYPE_Q4_0, {4096, 4096});
    ggml_v2_tensor* x = f32(ctx, {4096, 64});
    ggml_v2_tensor* m = ggml_v2_mul_mat(ctx, w, x);
    EXPECT_FALSE(ggml_v2_cuda_can_mul_mat(w, x, m));
    EXPECT_EQ(ggml_v2_cuda_mul_mat_get_wsize(w, x, m), 0u);
    w->backend = GGML_V2_BACKEND_GPU;
    EXPECT_FALSE(ggml_v2_cuda_can_mul_mat(w, x, m));
    EXPECT_EQ(ggml_v2_cuda_get_device_count(), 0);

    // reached only past the test above, which they make themselves
    EXPECT_DEATH(ggml_v2_cuda_mul_mat(w, x, m, NULL, 0),
                 assert_regex("ggml_v2_cuda_can_mul_mat(src0, src1, dst)", "otherarch/ggml_v2-cuda"));
    EXPECT_DEATH(ggml_v2_cuda_mul_mat_legacy(w, x, m, NULL, 0),
                 assert_regex("ggml_v2_cuda_can_mul_mat(src0, src1, dst)", "otherarch/ggml_v2-cuda-legacy"));
}

TEST(V2NoCuda, NoPinnedMemoryAndTensorsStayOnTheHost) {
    EXPECT_EQ(ggml_v2_cuda_host_malloc(1 << 20), nullptr) << "callers use ordinary memory";
    ggml_v2_cuda_host_free(NULL);

    Context ctx(1 << 16);
    ggml_v2_tensor* t = f32(ctx, {8, 4});
    void* data = t->data;
    ggml_v2_set_f32(t, 1.5f);
    ggml_v2_cuda_transform_tensor(t);
    EXPECT_EQ(t->data, data);
    EXPECT_EQ(t->backend, GGML_V2_BACKEND_CPU);
    EXPECT_EQ(ggml_v2_get_f32_1d(t, 31), 1.5f);

    // both starts do nothing, however often
    ggml_v2_init_cublas();
    ggml_v2_init_cublas_legacy();
    ggml_v2_init_cublas();
}

} // namespace
