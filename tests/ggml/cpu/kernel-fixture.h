// Small helpers for kernel tests: tensors from values, nodes no constructor
// builds, values from tensors, and a check that a result does not depend on
// the thread count.
#pragma once

#include "ggml-impl.h"
#include "support/support.h"

#include <functional>
#include <vector>

namespace hostlm_test {

inline ggml_tensor* tensor_f32(ggml_context* ctx, std::vector<int64_t> ne, const std::vector<float>& v) {
    ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, (int)ne.size(), ne.data());
    EXPECT_EQ((size_t)ggml_nelements(t), v.size());
    memcpy(t->data, v.data(), v.size() * sizeof(float));
    return t;
}

inline ggml_tensor* tensor_i32(ggml_context* ctx, const std::vector<int32_t>& v) {
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, (int64_t)v.size());
    memcpy(t->data, v.data(), v.size() * sizeof(int32_t));
    return t;
}

inline ggml_tensor* random_f32(ggml_context* ctx, Rng& rng, std::vector<int64_t> ne, float lo = -2, float hi = 2) {
    ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, (int)ne.size(), ne.data());
    float* d = (float*)t->data;
    for (int64_t i = 0; i < ggml_nelements(t); ++i) d[i] = rng.uniform(lo, hi);
    return t;
}

// A node the constructors do not build (CONV_1D, CONV_2D): an F32 result of
// the given shape, the operation, its sources and parameters.
inline ggml_tensor* raw_node(ggml_context* ctx, ggml_op op, std::vector<int64_t> ne, ggml_tensor* a,
                             ggml_tensor* b, std::vector<int32_t> params = {}) {
    ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, (int)ne.size(), ne.data());
    t->op = op;
    t->src[0] = a;
    t->src[1] = b;
    for (size_t i = 0; i < params.size(); ++i) ggml_set_op_params_i32(t, (uint32_t)i, params[i]);
    return t;
}

// Values of a tensor in flat order (any plain type, any strides).
inline std::vector<float> values(const ggml_tensor* t) {
    std::vector<float> v((size_t)ggml_nelements(t));
    for (size_t i = 0; i < v.size(); ++i) v[i] = ggml_get_f32_1d(t, (int)i);
    return v;
}

// Raw bytes of a contiguous result.
inline std::vector<uint8_t> bytes(const ggml_tensor* t) {
    const uint8_t* p = (const uint8_t*)t->data;
    return std::vector<uint8_t>(p, p + ggml_nbytes(t));
}

// Computes `result` with each thread count and expects the same bytes as
// with one thread (an in-place result must be idempotent).
inline void expect_thread_invariant(ggml_tensor* result, std::initializer_list<int> threads = {2, 3, 8, 15}) {
    ASSERT_EQ(compute_graph(result, 1), GGML_EXIT_SUCCESS);
    const std::vector<uint8_t> want = bytes(result);
    for (int n : threads) {
        // poison a separate result; an in-place one is its own input
        if (result->view_src == nullptr) memset(result->data, 0xCD, ggml_nbytes(result));
        ASSERT_EQ(compute_graph(result, n), GGML_EXIT_SUCCESS);
        EXPECT_EQ(bytes(result), want) << n << " threads";
    }
}

} // namespace hostlm_test
