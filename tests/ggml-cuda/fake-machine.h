// Tests on a fake CUDA machine (the emulation archive): the fixture installs
// the devices, puts the backend's tables back to their start and runs its
// set-up, and expects no violation of the machine's rules at the end.
#pragma once

#include "emu/cuda-fake.h"
#include "ggml-cuda/cuda-impl.h"
#include "support/support.h"

#include <string>
#include <vector>

namespace cuda_test {

constexpr size_t GiB = size_t(1) << 30;

inline cuda_fake::device_spec device(const char* name, size_t memory = 8 * GiB, int major = 7,
                                     int minor = 5, std::vector<int> peers = {}) {
    cuda_fake::device_spec d;
    d.name   = name;
    d.memory = memory;
    d.major  = major;
    d.minor  = minor;
    d.peers  = std::move(peers);
    return d;
}

// The backend's assertion line of a failed check: its unit's name, any line.
inline std::string assert_regex(const std::string& condition) {
    return hostlm_test::assert_regex_unit(condition, "GGML_ASSERT", "ggml-cuda");
}

// The three lines ggml_init_cublas starts with.
inline std::string setup_header(int devices) {
    return "ggml_init_cublas: GGML_CUDA_FORCE_MMQ:   maybe\n"
           "ggml_init_cublas: CUDA_USE_TENSOR_CORES: maybe\n"
           "ggml_init_cublas: found " +
           std::to_string(devices) + " CUDA devices:\n";
}

// The backend's tables as a fresh process has them.
inline void reset_backend() {
    g_cuda_ready     = false;
    g_device_count   = -1;
    g_main_device    = 0;
    g_mul_mat_q      = false;
    g_peer_access_on = false;
    for (int i = 0; i < GGML_CUDA_MAX_DEVICES; ++i) {
        g_tensor_split[i]         = 0.0f;
        g_compute_capabilities[i] = 0;
        g_cuda_device_ids[i]      = 0;
        g_cublas_handles[i]       = nullptr;
        g_cuda_mem_pools[i]       = nullptr;
        for (int s = 0; s < GGML_CUDA_MAX_STREAMS; ++s) g_cuda_streams[i][s] = nullptr;
        for (int e = 0; e < MAX_CUDA_BUFFERS; ++e) g_cuda_buffer_pool[i][e] = {nullptr, 0};
    }
    g_scratch_size   = 0;
    g_scratch_buffer = nullptr;
    g_scratch_offset = 0;
}

class FakeMachine : public testing::Test {
protected:
    void SetUp() override {
        hostlm_test::Context first(16); // the process's first ggml_init meets the empty machine
    }
    void TearDown() override {
        for (const std::string& v : cuda_fake::take_violations()) ADD_FAILURE() << v;
    }

    // A new machine with these devices and the backend set up on it; the
    // answer is what the set-up printed.
    std::string start(const std::vector<cuda_fake::device_spec>& devices) {
        cuda_fake::install(devices);
        return setup();
    }
    std::string start_without_driver() {
        cuda_fake::install_without_driver();
        return setup();
    }

private:
    static std::string setup() {
        reset_backend();
        testing::internal::CaptureStderr();
        ggml_init_cublas();
        return testing::internal::GetCapturedStderr();
    }
};

} // namespace cuda_test
