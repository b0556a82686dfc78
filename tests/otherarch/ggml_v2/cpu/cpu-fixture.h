// Helpers of the tensor library v2 kernel tests: tensors from values and
// back, a graph computed through the executor, one pass of one node with
// hand-made parameters, and which rows one thread's share writes.
#pragma once

#include "otherarch/ggml_v2/cpu/kernels.h"
#include "../v2-fixture.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace v2_test {

constexpr float kInf = std::numeric_limits<float>::infinity();

inline ggml_v2_tensor* values_f32(ggml_v2_context* ctx, std::initializer_list<int64_t> ne,
                                  const std::vector<float>& v) {
    ggml_v2_tensor* t = f32(ctx, ne);
    EXPECT_EQ((size_t)ggml_v2_nelements(t), v.size());
    memcpy(t->data, v.data(), v.size() * sizeof(float));
    return t;
}

inline ggml_v2_tensor* values_f16(ggml_v2_context* ctx, std::initializer_list<int64_t> ne,
                                  const std::vector<float>& v) {
    ggml_v2_tensor* t = tensor(ctx, GGML_V2_TYPE_F16, ne);
    EXPECT_EQ((size_t)ggml_v2_nelements(t), v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        ((ggml_v2_fp16_t*)t->data)[i] = ggml_v2_fp32_to_fp16(v[i]);
    }
    return t;
}

inline ggml_v2_tensor* values_i32(ggml_v2_context* ctx, const std::vector<int32_t>& v) {
    ggml_v2_tensor* t = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, (int64_t)v.size());
    std::copy(v.begin(), v.end(), (int32_t*)t->data);
    return t;
}

inline ggml_v2_tensor* random_f32(ggml_v2_context* ctx, hostlm_test::Rng& rng,
                                  std::initializer_list<int64_t> ne, float lo = -2, float hi = 2) {
    ggml_v2_tensor* t = f32(ctx, ne);
    float* d = (float*)t->data;
    for (int64_t i = 0; i < ggml_v2_nelements(t); ++i) d[i] = rng.uniform(lo, hi);
    return t;
}

// v as it comes back from half precision.
inline std::vector<float> rounded_to_half(std::vector<float> v) {
    for (float& x : v) x = ggml_v2_fp16_to_fp32(ggml_v2_fp32_to_fp16(x));
    return v;
}

// Values in flat order, through the strides (F32 or F16).
inline std::vector<float> values(const ggml_v2_tensor* t) {
    std::vector<float> v;
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3)
    for (int64_t i2 = 0; i2 < t->ne[2]; ++i2)
    for (int64_t i1 = 0; i1 < t->ne[1]; ++i1)
    for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
        const char* p = (const char*)t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] +
                        i3 * t->nb[3];
        v.push_back(t->type == GGML_V2_TYPE_F16 ? ggml_v2_fp16_to_fp32(*(const ggml_v2_fp16_t*)p)
                                                : *(const float*)p);
    }
    return v;
}

inline std::vector<uint8_t> bytes(const ggml_v2_tensor* t) {
    const uint8_t* p = (const uint8_t*)t->data;
    return std::vector<uint8_t>(p, p + ggml_v2_nbytes(t));
}

// The forward graph of result, computed on n_threads by the executor; the
// graph (with its work buffer) lives on for a later look.
inline std::unique_ptr<ggml_v2_cgraph> compute(ggml_v2_context* ctx, ggml_v2_tensor* result,
                                               int n_threads = 1) {
    std::unique_ptr<ggml_v2_cgraph> g = new_graph();
    ggml_v2_build_forward_expand(g.get(), result);
    g->n_threads = n_threads;
    ggml_v2_graph_compute(ctx, g.get());
    return g;
}

inline std::vector<float> computed(ggml_v2_context* ctx, ggml_v2_tensor* result,
                                   int n_threads = 1) {
    compute(ctx, result, n_threads);
    return values(result);
}

// One pass of node alone, as thread ith of nth with no work buffer.
inline void run_pass(ggml_v2_tensor* node, ggml_v2_task_type type, int ith = 0, int nth = 1) {
    const ggml_v2_compute_params params = {type, ith, nth, 0, NULL};
    ggml_v2_compute_forward(&params, node);
}

// All three passes of node on a single thread.
inline void run_node(ggml_v2_tensor* node) {
    run_pass(node, GGML_V2_TASK_INIT);
    run_pass(node, GGML_V2_TASK_COMPUTE);
    run_pass(node, GGML_V2_TASK_FINALIZE);
}

// The rows (flat, nb[1] apart) of node's F32 data that thread ith of nth
// writes in the COMPUTE pass, found by poisoning the data first.
inline std::vector<int> rows_written(ggml_v2_tensor* node, int ith, int nth) {
    const int64_t nr = ggml_v2_nrows(node);
    for (int64_t r = 0; r < nr; ++r) {
        float* row = (float*)ggml_v2_flat_row(node, r);
        for (int64_t k = 0; k < node->ne[0]; ++k) row[k] = std::nanf("");
    }
    run_pass(node, GGML_V2_TASK_COMPUTE, ith, nth);
    std::vector<int> rows;
    for (int64_t r = 0; r < nr; ++r) {
        if (!std::isnan(((const float*)ggml_v2_flat_row(node, r))[0])) rows.push_back((int)r);
    }
    return rows;
}

// Each call stops with its condition, in a context whose tensors have data.
template <size_t N>
void expect_deaths(const DeathCase (&cases)[N]) {
    for (const DeathCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(
            {
                Context ctx(1 << 20);
                c.call(ctx);
            },
            assert_regex(c.condition));
    }
}

} // namespace v2_test
