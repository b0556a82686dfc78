// Tests of the v2 CUDA units on a fake machine: the fixture puts both units
// and the device count back to a fresh process's, installs the devices, and
// expects no violation of the machine's rules at the end. The nibble-order
// flag is restored after each case.
#pragma once

#include "../ggml_v2/v2-fixture.h"
#include "quant/ggml_v2-quants.h"
#include "emu/cuda-fake.h"
#include "otherarch/ggml_v2-cuda-legacy/v2-cuda-legacy-unit.h"
#include "otherarch/ggml_v2-cuda/v2-cuda-unit.h"
#include "support/support.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace v2_cuda_test {

inline cuda_fake::device_spec device(const char* name, int major = 7, int minor = 5) {
    cuda_fake::device_spec d;
    d.name  = name;
    d.major = major;
    d.minor = minor;
    return d;
}

inline void reset_unit(ggml_v2_gpu::unit_state& unit) {
    unit.handle = nullptr;
    for (int i = 0; i < ggml_v2_gpu::k_streams; ++i) {
        unit.main_streams[i]   = nullptr;
        unit.weight_streams[i] = nullptr;
    }
    for (cudaEvent_t& e : unit.events) e = nullptr;
    for (int i = 0; i < unit.pool_capacity; ++i) unit.pool[i] = {nullptr, 0};
}

// Both units and the device count as a fresh process has them.
inline void reset_units() {
    ggml_v2_gpu::g_usable_devices = -1;
    ggml_v2_gpu::g_unit_device    = 0;
    reset_unit(ggml_v2_cuda::g_unit);
    reset_unit(ggml_v2_cuda_legacy::g_unit);
}

class V2FakeMachine : public testing::Test {
protected:
    void SetUp() override {
        saved_flag_ = GetQuantsUnshuffled();
        v2_test::Context first(16); // fills the half tables; the process's first start
    }
    void TearDown() override {
        SetQuantsUnshuffled(saved_flag_);
        for (const std::string& v : cuda_fake::take_violations()) ADD_FAILURE() << v;
    }

    // A new machine with these devices and nothing started on it.
    static void install(const std::vector<cuda_fake::device_spec>& devices) {
        cuda_fake::install(devices);
        reset_units();
    }

    // A new machine and `start` run on it; the answer is what it printed.
    static std::string start_on(const std::vector<cuda_fake::device_spec>& devices,
                                void (*start)(void) = ggml_v2_init_cublas) {
        install(devices);
        testing::internal::CaptureStderr();
        start();
        return testing::internal::GetCapturedStderr();
    }

private:
    int saved_flag_ = 0;
};

// Launches and cuBLAS products among queued work, by name.
inline std::vector<cuda_fake::op> ops_named(const std::vector<cuda_fake::op>& ops,
                                            const std::string& prefix) {
    std::vector<cuda_fake::op> found;
    for (const cuda_fake::op& o : ops) {
        if (o.name.rfind(prefix, 0) == 0) found.push_back(o);
    }
    return found;
}

// A weight matrix of ne1 rows of ne0 values: seeded values, quantized by the
// reference quantizer of the order (halves rounded, floats as they are).
inline ggml_v2_tensor* weights(ggml_v2_context* ctx, ggml_v2_type type, ggml_v2_order order,
                               int64_t ne0, int64_t ne1, uint32_t seed) {
    ggml_v2_tensor*          w = v2_test::tensor(ctx, type, {ne0, ne1});
    hostlm_test::Rng         rng(seed);
    const std::vector<float> x = rng.uniform_vector((size_t)(ne0 * ne1));
    for (int64_t r = 0; r < ne1; ++r) {
        const float* row = x.data() + r * ne0;
        char*        out = (char*)w->data + r * w->nb[1];
        if (type == GGML_V2_TYPE_F32) {
            memcpy(out, row, sizeof(float) * (size_t)ne0);
        } else if (type == GGML_V2_TYPE_F16) {
            ggml_v2_fp32_to_fp16_row(row, (ggml_v2_fp16_t*)out, (size_t)ne0);
        } else {
            const ggml_v2_quantize_variant* v = nullptr;
            for (const ggml_v2_quantize_variant& c : ggml_v2_quantize_variants) {
                if (c.type == type && c.order == order) v = &c;
            }
            EXPECT_NE(v, nullptr) << ggml_v2_type_name(type);
            if (v != nullptr) v->quantize_row_reference(row, out, (int)ne0);
        }
    }
    return w;
}

// Row r of host weights as floats, by the CPU dequantizer of the order.
inline std::vector<float> weight_row(const ggml_v2_tensor* w, ggml_v2_order order, int64_t r) {
    const int64_t      ne0 = w->ne[0];
    std::vector<float> y((size_t)ne0);
    const char*        row = (const char*)w->data + r * w->nb[1];
    if (w->type == GGML_V2_TYPE_F32) {
        memcpy(y.data(), row, sizeof(float) * (size_t)ne0);
    } else if (w->type == GGML_V2_TYPE_F16) {
        for (int64_t i = 0; i < ne0; ++i) y[(size_t)i] = ggml_v2_fp16_to_fp32(((const ggml_v2_fp16_t*)row)[i]);
    } else {
        for (const ggml_v2_quantize_variant& c : ggml_v2_quantize_variants) {
            if (c.type == w->type && c.order == order) c.dequantize_row(row, y.data(), (int)ne0);
        }
    }
    return y;
}

// dst = wᵀ · x as the CPU's values give it, in double, with the sum of
// |terms| of every element for its tolerance. Read before w is uploaded.
struct reference_product {
    std::vector<double> value, abs_terms;
};

inline reference_product reference(const ggml_v2_tensor* w, ggml_v2_order order,
                                   const ggml_v2_tensor* x) {
    const int64_t     ne0 = w->ne[0], rows = w->ne[1], cols = x->ne[1];
    reference_product p;
    p.value.assign((size_t)(rows * cols), 0.0);
    p.abs_terms.assign((size_t)(rows * cols), 0.0);
    for (int64_t r = 0; r < rows; ++r) {
        const std::vector<float> wr = weight_row(w, order, r);
        for (int64_t c = 0; c < cols; ++c) {
            const float* xc = (const float*)((const char*)x->data + c * x->nb[1]);
            for (int64_t k = 0; k < ne0; ++k) {
                const double term = (double)wr[(size_t)k] * (double)xc[k];
                p.value[(size_t)(c * rows + r)] += term;
                p.abs_terms[(size_t)(c * rows + r)] += std::fabs(term);
            }
        }
    }
    return p;
}

// Every element of a float result within its sum tolerance of the reference.
inline void expect_near_reference(const ggml_v2_tensor* dst, const reference_product& p,
                                  double eps = 1.0 / (1 << 23)) {
    const float* d = (const float*)dst->data;
    for (size_t i = 0; i < p.value.size(); ++i) {
        ASSERT_NEAR(d[i], p.value[i], hostlm_test::sum_tolerance(p.abs_terms[i], eps, 64.0))
            << "element " << i;
    }
}

// dst = ggml_v2_mul_mat(w, x) computed by the v2 executor on n_threads.
inline ggml_v2_tensor* compute_product(ggml_v2_context* ctx, ggml_v2_tensor* w, ggml_v2_tensor* x,
                                       int n_threads = 2) {
    ggml_v2_tensor* m = ggml_v2_mul_mat(ctx, w, x);
    auto            g = v2_test::new_graph();
    ggml_v2_build_forward_expand(g.get(), m);
    g->n_threads = n_threads;
    ggml_v2_graph_compute(ctx, g.get());
    return m;
}

} // namespace v2_cuda_test
