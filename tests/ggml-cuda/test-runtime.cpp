// The CUDA build with the real runtime on a machine without a usable device:
// the first ggml_init prints the zero-device header, leaves no error behind
// and the process ends with status 0.
#include "ggml-cuda.h"
#include "ggml-cuda/runtime.h"
#include "support/support.h"

#include <cstdlib>

namespace {

// No error left behind: the last error is clean, or it is the runtime's own
// start-up failure, which every call answers (35 without a driver).
bool no_error_left() {
    const cudaError_t first = cuda_rt::get_last_error();
    return first == cudaSuccess || first == cuda_rt::get_last_error();
}

// The first ggml_init of a process; exits 0 when nothing went wrong.
[[noreturn]] void first_init() {
    ggml_init_params params = {4096, nullptr, false};
    ggml_context*    ctx    = ggml_init(params);
    const bool clean = ctx != nullptr && no_error_left() && ggml_cuda_get_device_count() == 0 &&
                       no_error_left() && ggml_cuda_host_malloc(4096) == nullptr;
    ggml_free(ctx);
    exit(clean ? 0 : 3);
}

TEST(CudaRuntime, NoDeviceIsZeroDeviceMode) {
    int count = 0;
    if (cuda_rt::get_device_count(&count) == cudaSuccess && count > 0) {
        GTEST_SKIP() << "this machine has a CUDA device";
    }
    cuda_rt::get_last_error();
    // a process of its own: the header comes with its first ggml_init
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(first_init(), testing::ExitedWithCode(0),
                "^" +
                    hostlm_test::regex_escape("ggml_init_cublas: GGML_CUDA_FORCE_MMQ:   maybe\n"
                                              "ggml_init_cublas: CUDA_USE_TENSOR_CORES: maybe\n"
                                              "ggml_init_cublas: found 0 CUDA devices:\n") +
                    "$");
}

} // namespace
