// Helpers of the transformer-kernel tests: tensors of any element type made
// from floats (through the type's from_float), their values read back, and
// half-precision rounding for references.
#pragma once

#include "kernel-fixture.h"

#include <cmath>

namespace hostlm_test {

inline float round_f16(float x) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(x)); }

inline std::vector<float> rounded_f16(std::vector<float> v) {
    for (float& x : v) x = round_f16(x);
    return v;
}

// True when the type's row conversions both ways exist in the traits table.
inline bool has_conversions(ggml_type type) {
    if (type == GGML_TYPE_F32) return true;
    const ggml_type_traits_t t = ggml_internal_get_type_traits(type);
    return t.to_float != nullptr && t.from_float != nullptr;
}

// A contiguous tensor of `type` holding v converted row by row.
inline ggml_tensor* tensor_of(ggml_context* ctx, ggml_type type, std::vector<int64_t> ne, const std::vector<float>& v) {
    ggml_tensor* t = ggml_new_tensor(ctx, type, (int)ne.size(), ne.data());
    EXPECT_EQ((size_t)ggml_nelements(t), v.size());
    if (type == GGML_TYPE_F32) {
        memcpy(t->data, v.data(), v.size() * sizeof(float));
        return t;
    }
    const ggml_from_float_t from_float = ggml_internal_get_type_traits(type).from_float;
    const int64_t nrows = ggml_nrows(t);
    for (int64_t r = 0; r < nrows; ++r) {
        from_float(v.data() + r * t->ne[0], (char*)t->data + r * t->nb[1], (int)t->ne[0]);
    }
    return t;
}

// Values of a contiguous tensor of any type with a to_float (or F32).
inline std::vector<float> floats_of(const ggml_tensor* t) {
    std::vector<float> v((size_t)ggml_nelements(t));
    if (t->type == GGML_TYPE_F32) {
        memcpy(v.data(), t->data, v.size() * sizeof(float));
        return v;
    }
    const ggml_to_float_t to_float = ggml_internal_get_type_traits(t->type).to_float;
    const int64_t nrows = ggml_nrows(t);
    for (int64_t r = 0; r < nrows; ++r) {
        to_float((const char*)t->data + r * t->nb[1], v.data() + r * t->ne[0], (int)t->ne[0]);
    }
    return v;
}

// Expects got[i] within tol[i] of want[i].
inline void expect_near_each(const std::vector<float>& got, const std::vector<double>& want,
                             const std::vector<double>& tol, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    int reported = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        if (!(std::fabs(got[i] - want[i]) <= tol[i]) && reported++ < 5) {
            ADD_FAILURE() << what << ": element " << i << " is " << got[i] << ", want " << want[i]
                          << " within " << tol[i];
        }
    }
}

} // namespace hostlm_test
