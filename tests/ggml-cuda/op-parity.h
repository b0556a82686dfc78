// One operation twice: on the CPU from host tensors, and through the CUDA
// backend's dispatch from twins of the same tensors placed as a case asks;
// both results come back as floats for comparison.
#pragma once

#include "backend-fixture.h"

#include <cfloat>
#include <cmath>
#include <functional>
#include <vector>

namespace cuda_test {

// Where a case puts the operation's tensors for the backend.
struct placement {
    unsigned int inputs_on_device = ~0u; // bit i: input i is uploaded
    bool         result_on_device = true;
};

class OpParity : public BackendOps {
protected:
    using inputs  = std::vector<ggml_tensor*>;
    using builder = std::function<ggml_tensor*(ggml_context*, const inputs&)>;

    struct results {
        std::vector<float> cpu, gpu;
        ggml_tensor*       node = nullptr; // the node the backend computed
    };

    // A tensor of `type` (F32, F16 or I32) holding `values`.
    ggml_tensor* tensor_of(ggml_type type, const std::vector<int64_t>& ne,
                           const std::vector<float>& values) {
        ggml_tensor* t = ggml_new_tensor(context(), type, (int)ne.size(), ne.data());
        EXPECT_EQ((size_t)ggml_nelements(t), values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            if (type == GGML_TYPE_F32) ((float*)t->data)[i] = values[i];
            if (type == GGML_TYPE_F16) ((ggml_fp16_t*)t->data)[i] = ggml_fp32_to_fp16(values[i]);
            if (type == GGML_TYPE_I32) ((int32_t*)t->data)[i] = (int32_t)values[i];
        }
        return t;
    }
    // Seeded normal values times `scale`.
    ggml_tensor* random(ggml_type type, const std::vector<int64_t>& ne, hostlm_test::Rng& rng,
                        float scale = 1.0f) {
        int64_t n = 1;
        for (int64_t e : ne) n *= e;
        std::vector<float> v = rng.normal_vector((size_t)n);
        for (float& x : v) x *= scale;
        return tensor_of(type, ne, v);
    }

    static std::vector<float> floats(const ggml_tensor* t, const std::vector<uint8_t>& bytes) {
        const size_t       n = (size_t)ggml_nelements(t);
        std::vector<float> v(n);
        for (size_t i = 0; i < n; ++i) {
            v[i] = t->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(((const ggml_fp16_t*)bytes.data())[i])
                                            : ((const float*)bytes.data())[i];
        }
        return v;
    }

    // `make` on the CPU from `in`, then on twins of `in` placed as `where`
    // says. The twins are taken first: some operations write over their source.
    results both(const inputs& in, const builder& make, placement where = placement()) {
        ggml_context* ctx = context();
        inputs        twins;
        for (size_t i = 0; i < in.size(); ++i) {
            ggml_tensor* twin = ggml_dup_tensor(ctx, in[i]);
            memcpy(twin->data, in[i]->data, ggml_nbytes(in[i]));
            if (where.inputs_on_device >> i & 1) upload(twin);
            twins.push_back(twin);
        }
        results      r;
        ggml_tensor* cpu_node = make(ctx, in);
        EXPECT_EQ(hostlm_test::compute_graph(cpu_node, 2), GGML_EXIT_SUCCESS);
        r.cpu = floats(cpu_node, host_bytes(cpu_node));

        r.node = make(ctx, twins);
        if (where.result_on_device) {
            // a result that is a view of its source lives in the source's memory
            if (r.node->view_src != nullptr) {
                share(r.node);
            } else {
                place(r.node);
            }
        }
        EXPECT_TRUE(compute(r.node));
        r.gpu = floats(r.node, where.result_on_device ? device_bytes(r.node) : host_bytes(r.node));
        return r;
    }

    // Element by element within tolerance(i, cpu value).
    static void expect_close(const results& r, const std::function<double(size_t, float)>& tolerance) {
        ASSERT_EQ(r.gpu.size(), r.cpu.size());
        int reported = 0;
        for (size_t i = 0; i < r.cpu.size() && reported < 8; ++i) {
            const double tol = tolerance(i, r.cpu[i]);
            if (!(std::fabs((double)r.gpu[i] - r.cpu[i]) <= tol)) {
                ADD_FAILURE() << "element " << i << ": gpu " << r.gpu[i] << ", cpu " << r.cpu[i]
                              << ", tolerance " << tol;
                ++reported;
            }
        }
    }
    static void expect_equal(const results& r) {
        expect_close(r, [](size_t, float) { return 0.0; });
    }

    // The error of a CPU result read from a half-precision table of f, whose
    // slope is at most `slope`, at input x: input and output rounded to half.
    static double half_table_tolerance(float x, float f, double slope) {
        const double half_eps = 1.0 / 2048; // a half's relative rounding
        return half_eps * (std::fabs(f) + slope * std::fabs(x)) + 1.0 / (1 << 23);
    }
};

} // namespace cuda_test
