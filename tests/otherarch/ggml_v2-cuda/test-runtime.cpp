// The v2 CUDA units with the real runtime on a machine without a usable
// device: the first ggml_v2_init starts neither unit (stream creation would
// fail and end the process), and every v2 road stays on the CPU.
#include "../ggml_v2/v2-fixture.h"
#include "ggml-cuda/runtime.h"
#include "ggml_v2-cuda-legacy.h"
#include "ggml_v2-cuda.h"

#include <cstdlib>

namespace {

bool has_device() {
    int count = 0;
    const bool found = cuda_rt::get_device_count(&count) == cudaSuccess && count > 0;
    cuda_rt::get_last_error();
    return found;
}

// The first ggml_v2_init of a process, in either order; exits 0 when the
// process is well, with the product, pinned memory and an upload on the host.
[[noreturn]] void first_init(int unshuffled) {
    SetQuantsUnshuffled(unshuffled);
    ggml_v2_context* ctx = ggml_v2_init({1 << 20, nullptr, false});
    bool clean = ctx != nullptr && ggml_v2_cuda_get_device_count() == 0 &&
                 ggml_v2_cuda_host_malloc(4096) == nullptr;
    if (ctx != nullptr) {
        ggml_v2_tensor* w = v2_test::f32(ctx, {64, 64});
        ggml_v2_tensor* x = v2_test::f32(ctx, {64, 64});
        ggml_v2_tensor* m = ggml_v2_mul_mat(ctx, w, x);
        void* data = w->data;
        ggml_v2_cuda_transform_tensor(w);
        clean = clean && !ggml_v2_cuda_can_mul_mat(w, x, m) && w->data == data &&
                w->backend == GGML_V2_BACKEND_CPU;
        ggml_v2_free(ctx);
    }
    exit(clean ? 0 : 3);
}

TEST(V2CudaRuntime, WithoutADeviceTheFirstInitKeepsTheProcess) {
    if (has_device()) GTEST_SKIP() << "this machine has a CUDA device";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int unshuffled : {0, 1}) {
        SCOPED_TRACE(unshuffled ? "unshuffled" : "shuffled");
        EXPECT_EXIT(first_init(unshuffled), testing::ExitedWithCode(0), "^$");
    }
}

} // namespace
