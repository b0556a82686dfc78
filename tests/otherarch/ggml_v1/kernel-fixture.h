// Helpers of the tensor library v1 kernel tests: tensors from values, values
// from tensors, one pass of one node on a chosen thread, which rows a thread
// writes, and whole graphs through the executor.
#pragma once

#include "otherarch/ggml_v1/cpu/ggml_v1-cpu.h"
#include "otherarch/ggml_v1/v1-fixture.h"

#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace v1_test {

// An F32 tensor of these extents holding v in flat order.
inline ggml_v1_tensor* f32_of(ggml_v1_context* ctx, std::initializer_list<int32_t> ne,
                              const std::vector<float>& v) {
    ggml_v1_tensor* t = f32(ctx, ne);
    EXPECT_EQ((size_t)ggml_v1_nelements(t), v.size());
    memcpy(t->data, v.data(), v.size() * sizeof(float));
    return t;
}

// An F16 tensor holding v rounded to half precision.
inline ggml_v1_tensor* f16_of(ggml_v1_context* ctx, std::initializer_list<int32_t> ne,
                              const std::vector<float>& v) {
    ggml_v1_tensor* t = tensor(ctx, GGML_V1_TYPE_F16, ne);
    EXPECT_EQ((size_t)ggml_v1_nelements(t), v.size());
    for (size_t i = 0; i < v.size(); ++i) ((ggml_v1_fp16_t*)t->data)[i] = ggml_v1_fp32_to_fp16(v[i]);
    return t;
}

inline ggml_v1_tensor* i32_of(ggml_v1_context* ctx, const std::vector<int32_t>& v) {
    ggml_v1_tensor* t = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I32, (int)v.size());
    memcpy(t->data, v.data(), v.size() * sizeof(int32_t));
    return t;
}

// Seeded uniform values in [lo, hi).
inline ggml_v1_tensor* random_f32(ggml_v1_context* ctx, hostlm_test::Rng& rng,
                                  std::initializer_list<int32_t> ne, float lo = -2, float hi = 2) {
    ggml_v1_tensor* t = f32(ctx, ne);
    float* d = (float*)t->data;
    for (int i = 0; i < ggml_v1_nelements(t); ++i) d[i] = rng.uniform(lo, hi);
    return t;
}

// The elements of a contiguous F32 or F16 tensor in flat order.
inline std::vector<float> values(const ggml_v1_tensor* t) {
    std::vector<float> v((size_t)ggml_v1_nelements(t));
    for (size_t i = 0; i < v.size(); ++i) v[i] = ggml_v1_get_f32_1d(t, (int)i);
    return v;
}

// One pass of node on thread ith of nth, through the dispatcher.
inline void run_pass(ggml_v1_tensor* node, ggml_v1_task_type type, int ith = 0, int nth = 1,
                     void* wdata = nullptr, size_t wsize = 0) {
    const ggml_v1_compute_params params = {type, ith, nth, wsize, wdata};
    ggml_v1_compute_forward(&params, node);
}

// All three passes of node on one thread, as the executor runs them.
inline void compute_node(ggml_v1_tensor* node, void* wdata = nullptr, size_t wsize = 0) {
    for (ggml_v1_task_type type : {GGML_V1_TASK_INIT, GGML_V1_TASK_COMPUTE, GGML_V1_TASK_FINALIZE}) {
        run_pass(node, type, 0, 1, wdata, wsize);
    }
}

// The rows (runs of ne[0] floats of a contiguous dst) that thread ith of
// nth writes in the COMPUTE pass: dst is poisoned with NaN first. For a
// kernel that works in place, its input is restored by fill before the pass.
inline std::set<int> rows_written(ggml_v1_tensor* node, int ith, int nth,
                                  const std::function<void()>& fill = {}, void* wdata = nullptr,
                                  size_t wsize = 0) {
    float* d = (float*)node->data;
    const int nc = node->ne[0];
    const int nr = ggml_v1_nrows(node);
    for (int i = 0; i < nc * nr; ++i) d[i] = NAN;
    if (fill) fill();
    std::vector<float> before(d, d + nc * nr);
    run_pass(node, GGML_V1_TASK_COMPUTE, ith, nth, wdata, wsize);
    std::set<int> rows;
    for (int r = 0; r < nr; ++r) {
        if (memcmp(d + r * nc, before.data() + r * nc, nc * sizeof(float)) != 0) rows.insert(r);
    }
    return rows;
}

// The forward graph of result on the heap (a graph record is ~100 KB).
inline std::unique_ptr<ggml_v1_cgraph> graph_of(ggml_v1_tensor* result, int n_threads) {
    std::unique_ptr<ggml_v1_cgraph> g(new ggml_v1_cgraph(ggml_v1_build_forward(result)));
    g->n_threads = n_threads;
    return g;
}

// Relative tolerance of a float computed in a few roundings.
inline void expect_near_rel(float got, double want, double ulps = 4) {
    const double tol = ulps * 1.1920928955078125e-07 * std::fabs(want) + 1e-30;
    EXPECT_NEAR(got, want, tol);
}

} // namespace v1_test
