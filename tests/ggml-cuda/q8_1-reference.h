// What a product with q8_1 activations should give: the exact product of the
// dequantized rows with a column, and the bounds of its error from the
// column's 8-bit codes, on the device (q8_1 blocks of 32) and on the CPU (its
// own activation type).
#pragma once

#include "ggml/ggml.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace cuda_test {

// The scale a block of these values gets, before its rounding to a half.
inline float q8_1_scale_of(const float* x, int n) {
    float amax = 0.0f;
    for (int i = 0; i < n; ++i) amax = std::max(amax, std::fabs(x[i]));
    return amax * (1.0f / 127.0f);
}

// A code of scale d is within d / 2 of its value, and d as a half within
// 2^-11 × d of d.
inline double q8_1_code_error(float d) { return (double)d * (0.5 + 127.0 / 2048) * (1 + 1e-5); }

// The part of block b's values that its offset or minimum gives: −8d
// (Q4_0), −16d (Q5_0), m (Q4_1, Q5_1); 0 elsewhere.
inline float q8_1_block_offset(const ggml_tensor* w, int64_t row, int64_t b) {
    const uint8_t* blk = (const uint8_t*)w->data + row * w->nb[1] + b * ggml_type_size(w->type);
    ggml_fp16_t    h[2];
    memcpy(h, blk, sizeof(h));
    switch (w->type) {
        case GGML_TYPE_Q4_0: return -8.0f * ggml_fp16_to_fp32(h[0]);
        case GGML_TYPE_Q5_0: return -16.0f * ggml_fp16_to_fp32(h[0]);
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_Q5_1: return ggml_fp16_to_fp32(h[1]);
        default: return 0.0f;
    }
}

// Per row of w: the exact product with x, the sum of |terms| and the error
// bounds of the device's and the CPU's 8-bit column.
struct q8_1_reference {
    std::vector<double> exact, abs_terms, q8_1_error, cpu_error;
};

inline q8_1_reference q8_1_reference_of(const ggml_tensor* w, const float* x) {
    const int64_t k = w->ne[0], rows = w->ne[1];
    const auto    traits = ggml_internal_get_type_traits(w->type);
    std::vector<float> wf((size_t)(k * rows));
    traits.to_float(w->data, wf.data(), (int)wf.size());

    // per value, how far the column's codes may be from it
    std::vector<double> device_delta((size_t)k), cpu_delta((size_t)k);
    for (int64_t b = 0; b < k / 32; ++b) {
        const double delta = q8_1_code_error(q8_1_scale_of(x + b * 32, 32));
        for (int i = 0; i < 32; ++i) device_delta[b * 32 + i] = delta;
    }
    const int cpu_block = traits.vec_dot_type == GGML_TYPE_Q8_K ? 256 : 32;
    for (int64_t b = 0; b < k / cpu_block; ++b) {
        const double delta = q8_1_code_error(q8_1_scale_of(x + b * cpu_block, cpu_block));
        for (int i = 0; i < cpu_block; ++i) {
            cpu_delta[b * cpu_block + i] = traits.vec_dot_type == GGML_TYPE_F16
                                               ? std::fabs(x[b * cpu_block + i]) / 2048
                                               : delta;
        }
    }

    q8_1_reference r;
    for (int64_t row = 0; row < rows; ++row) {
        const float* wr    = wf.data() + row * k;
        double       exact = 0.0, abs_terms = 0.0, q8 = 0.0, cpu = 0.0;
        for (int64_t b = 0; b < k / 32; ++b) {
            // the offsets and minimums of the 32-value formats multiply the
            // block's sum, the rest its codes
            const float c = q8_1_block_offset(w, row, b);
            double      s = 0.0, s_abs = 0.0;
            for (int i = 0; i < 32; ++i) {
                const int64_t j = b * 32 + i;
                exact += (double)wr[j] * x[j];
                abs_terms += std::fabs((double)wr[j] * x[j]) + std::fabs((double)c * x[j]);
                q8 += std::fabs((double)wr[j] - c) * device_delta[j];
                cpu += std::fabs((double)wr[j]) * cpu_delta[j];
                s += x[j];
                s_abs += std::fabs(x[j]);
            }
            q8 += std::fabs((double)c) * (std::fabs(s) / 2048 + s_abs * 1e-6);
        }
        r.exact.push_back(exact);
        r.abs_terms.push_back(abs_terms);
        r.q8_1_error.push_back(q8);
        r.cpu_error.push_back(cpu);
    }
    return r;
}

} // namespace cuda_test
