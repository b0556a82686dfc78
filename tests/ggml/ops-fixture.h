// Helpers of the constructor and graph tests: tensor makers, op_params word
// encodings, and a check of a node's record against an expected one.
#pragma once

#include "ggml-impl.h"
#include "support/support.h"

#include <array>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace ops_test {

// Constructors touch no data, so a no_alloc pool holds even huge shapes.
constexpr size_t kPoolSize = 4 * 1024 * 1024;

inline int32_t f32_word(float f) {
    int32_t w;
    std::memcpy(&w, &f, sizeof(w));
    return w;
}

// A tensor with these extents (n_dims is their count) and name.
inline ggml_tensor* tensor(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> ne,
                           const char* name = "") {
    const std::vector<int64_t> v(ne);
    ggml_tensor* t = ggml_new_tensor(ctx, type, (int)v.size(), v.data());
    if (t != nullptr) ggml_set_name(t, name);
    return t;
}

inline ggml_tensor* f32(ggml_context* ctx, std::initializer_list<int64_t> ne,
                        const char* name = "") {
    return tensor(ctx, GGML_TYPE_F32, ne, name);
}

// Marks t as a parameter, so that it tracks a gradient.
inline ggml_tensor* param(ggml_context* ctx, ggml_tensor* t) {
    ggml_set_param(ctx, t);
    return t;
}

// What a constructor is expected to have recorded.
struct Expect {
    ggml_op op;
    ggml_type type;
    int n_dims;
    std::array<int64_t, 4> ne;
    std::vector<int32_t> words; // op_params words; the rest of the 16 are zero
    std::string name;
};

// A constructor's result and the operands it should have recorded.
struct Built {
    ggml_tensor* result;
    std::vector<ggml_tensor*> srcs;
};

inline void expect_node(const Built& built, const Expect& e) {
    const ggml_tensor* t = built.result;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->op, e.op) << ggml_op_name(t->op);
    EXPECT_EQ(t->type, e.type) << ggml_type_name(t->type);
    EXPECT_EQ(t->n_dims, e.n_dims);
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        EXPECT_EQ(t->ne[i], e.ne[i]) << "ne[" << i << "]";
    }
    for (int i = 0; i < GGML_MAX_OP_PARAMS / 4; ++i) {
        const int32_t want = i < (int)e.words.size() ? e.words[i] : 0;
        EXPECT_EQ(t->op_params[i], want) << "op_params word " << i;
    }
    EXPECT_EQ(std::string(t->name), e.name);
    for (int i = 0; i < GGML_MAX_SRC; ++i) {
        const ggml_tensor* want = i < (int)built.srcs.size() ? built.srcs[i] : nullptr;
        EXPECT_EQ(t->src[i], want) << "src[" << i << "]";
    }
    EXPECT_FALSE(t->is_param);
}

// One row of a result table: a constructor call and what it records.
struct ResultCase {
    const char* what;
    Built (*build)(ggml_context* ctx);
    Expect expect;
};

inline void run_result_cases(const ResultCase* cases, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].what);
        hostlm_test::Context ctx(kPoolSize, nullptr, true);
        ASSERT_NE(ctx.get(), nullptr);
        expect_node(cases[i].build(ctx), cases[i].expect);
    }
}

// One row of an assertion table: a call that must stop with this condition.
struct DeathCase {
    const char* what;
    void (*call)(ggml_context* ctx);
    const char* condition;
};

inline void run_death_cases(const DeathCase* cases, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_DEATH(
            {
                hostlm_test::Context ctx(kPoolSize, nullptr, true);
                cases[i].call(ctx);
            },
            hostlm_test::assert_regex(cases[i].condition));
    }
}

template <size_t N>
void run_result_cases(const ResultCase (&cases)[N]) {
    run_result_cases(cases, N);
}

template <size_t N>
void run_death_cases(const DeathCase (&cases)[N]) {
    run_death_cases(cases, N);
}

} // namespace ops_test
