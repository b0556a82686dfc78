// Operations through the CUDA backend against the CPU backend on the same
// tensors. Built twice: on a fake device whose kernels run in the host walker
// (HOSTLM_CUDA_EMU, label cuda_emu), and on a real device (label gpu), where
// the fixture skips without one.
#pragma once

#ifdef HOSTLM_CUDA_EMU
#include "fake-machine.h"
#endif
#include "ggml-cuda/cuda-impl.h"
#include "support/support.h"

#include <cstring>
#include <memory>
#include <vector>

namespace cuda_test {

#ifdef HOSTLM_CUDA_EMU
class DeviceFixture : public FakeMachine {
protected:
    void SetUp() override {
        FakeMachine::SetUp();
        start({device("Walker")});
    }
};
#else
class DeviceFixture : public testing::Test {
protected:
    void SetUp() override {
        hostlm_test::first_ggml_init();
        if (g_device_count <= 0) GTEST_SKIP() << "no CUDA device";
    }
};
#endif

// A device buffer of a test, freed at the end of its scope.
class DeviceBuffer {
public:
    explicit DeviceBuffer(size_t bytes) : bytes_(bytes) {
        EXPECT_EQ(cuda_rt::malloc(&ptr_, bytes), cudaSuccess);
    }
    ~DeviceBuffer() { EXPECT_EQ(cuda_rt::free(ptr_), cudaSuccess); }
    void* get() const { return ptr_; }
    void  upload(const void* host) const {
        EXPECT_EQ(cuda_rt::memcpy(ptr_, host, bytes_, cudaMemcpyHostToDevice), cudaSuccess);
    }
    template <class T> std::vector<T> download() const {
        std::vector<T> v(bytes_ / sizeof(T));
        EXPECT_EQ(cuda_rt::device_synchronize(), cudaSuccess);
        EXPECT_EQ(cuda_rt::memcpy(v.data(), ptr_, bytes_, cudaMemcpyDeviceToHost), cudaSuccess);
        return v;
    }

private:
    void*  ptr_ = nullptr;
    size_t bytes_;
};

class BackendOps : public DeviceFixture {
protected:
    // The test's tensors, host and device alike: the context outlives the
    // device records, which TearDown frees.
    ggml_context* context() {
        if (!ctx_) ctx_.reset(new hostlm_test::Context(32 << 20));
        return *ctx_;
    }

    // A weight: its host data uploaded whole to the main device; the host
    // copy stays readable for the CPU's side.
    static void upload(ggml_tensor* t) {
        t->backend = GGML_BACKEND_GPU;
        ggml_cuda_transform_tensor(t->data, t);
        on_device_.push_back(t);
    }
    // A result on the main device, in zeroed memory of its own.
    static void place(ggml_tensor* t) {
        ggml_cuda_assign_buffers_no_scratch(t);
        on_device_.push_back(t);
    }
    // A view of a device tensor, in its source's memory (a ring record,
    // never freed).
    static void share(ggml_tensor* t) { ggml_cuda_assign_buffers_no_scratch(t); }
    // Seeded normal values, times scale.
    static void fill(ggml_tensor* t, hostlm_test::Rng& rng, float scale = 1.0f) {
        for (int64_t i = 0; i < ggml_nelements(t); ++i) ((float*)t->data)[i] = scale * rng.normal();
    }
    // A table of nrows rows of ncols values of `type`, from seeded floats
    // times scale.
    static ggml_tensor* table(ggml_context* ctx, ggml_type type, int64_t ncols, int64_t nrows,
                              hostlm_test::Rng& rng, float scale = 1.0f) {
        ggml_tensor*       t = ggml_new_tensor_2d(ctx, type, ncols, nrows);
        std::vector<float> x = rng.normal_vector((size_t)(ncols * nrows));
        for (float& v : x) v *= scale;
        if (type == GGML_TYPE_F32) {
            memcpy(t->data, x.data(), x.size() * sizeof(float));
        } else if (type == GGML_TYPE_F16) {
            for (size_t i = 0; i < x.size(); ++i) ((ggml_fp16_t*)t->data)[i] = ggml_fp32_to_fp16(x[i]);
        } else {
            int64_t hist[16] = {};
            ggml_quantize_chunk(type, x.data(), t->data, 0, (int)x.size(), hist);
        }
        return t;
    }
    // The CPU's result: the backend sits out while the graph runs.
    static std::vector<float> on_cpu(ggml_tensor* node) {
        const int devices = g_device_count;
        g_device_count    = 0;
        EXPECT_EQ(hostlm_test::compute_graph(node, 2), GGML_EXIT_SUCCESS);
        g_device_count = devices;
        const float* p = (const float*)node->data;
        return std::vector<float>(p, p + ggml_nelements(node));
    }
    // Runs a node as thread 0's compute pass of the CPU executor offers it.
    static bool compute(ggml_tensor* node) {
        ggml_compute_params params = {};
        params.type                = GGML_TASK_COMPUTE;
        params.nth                 = 1;
        return ggml_cuda_compute_forward(&params, node);
    }
    // The device copy's bytes, once the main device's work is done (the
    // current device is the calling thread's, which the executor's threads
    // may have left on another device).
    static std::vector<uint8_t> device_bytes(const ggml_tensor* t) {
        std::vector<uint8_t> bytes(ggml_nbytes(t));
        EXPECT_EQ(cuda_rt::set_device(g_main_device), cudaSuccess);
        EXPECT_EQ(cuda_rt::device_synchronize(), cudaSuccess);
        EXPECT_EQ(cuda_rt::memcpy(bytes.data(), ggml_cuda_main_data(t), bytes.size(),
                                  cudaMemcpyDeviceToHost),
                  cudaSuccess);
        return bytes;
    }
    static std::vector<uint8_t> host_bytes(const ggml_tensor* t) {
        const uint8_t* p = (const uint8_t*)t->data;
        return std::vector<uint8_t>(p, p + ggml_nbytes(t));
    }
    // Frees what the test placed, so that the fake machine checks every
    // allocation's guard bytes before the test ends.
    void TearDown() override {
        for (ggml_tensor* t : on_device_) ggml_cuda_free_data(t);
        on_device_.clear();
        ctx_.reset();
        DeviceFixture::TearDown();
    }

private:
    static inline std::vector<ggml_tensor*> on_device_;
    std::unique_ptr<hostlm_test::Context>   ctx_;
};

} // namespace cuda_test
