// Helpers of the tensor library v1 tests: a context that frees itself, the
// v1 assertion line, tensor makers, and the constructor and death tables.
#pragma once

#include "ggml_v1-impl.h"
#include "support/support.h"

#include <array>
#include <initializer_list>
#include <string>
#include <vector>

namespace v1_test {

// Matches the v1 assertion line of a failed check: the unit's name, any line.
inline std::string assert_regex(const std::string& condition) {
    return hostlm_test::assert_regex_unit(condition, "GGML_V1_ASSERT", "otherarch/ggml_v1");
}

class Context {
public:
    explicit Context(size_t mem_size, void* buffer = nullptr)
        : ctx_(ggml_v1_init({mem_size, buffer})) {}
    ~Context() {
        if (ctx_ != nullptr) ggml_v1_free(ctx_);
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ggml_v1_context* get() const { return ctx_; }
    operator ggml_v1_context*() const { return ctx_; }

private:
    ggml_v1_context* ctx_;
};

// A tensor with these extents (n_dims is their count) and data of its own.
inline ggml_v1_tensor* tensor(ggml_v1_context* ctx, ggml_v1_type type,
                              std::initializer_list<int32_t> ne) {
    const std::vector<int32_t> v(ne);
    return ggml_v1_new_tensor(ctx, type, (int)v.size(), v.data());
}

inline ggml_v1_tensor* f32(ggml_v1_context* ctx, std::initializer_list<int32_t> ne) {
    return tensor(ctx, GGML_V1_TYPE_F32, ne);
}

// A record of that shape over borrowed bytes: constructors never read data,
// so a model-sized weight costs only its record.
inline ggml_v1_tensor* shape_only(ggml_v1_context* ctx, ggml_v1_type type,
                                  std::initializer_list<int32_t> ne) {
    static char borrowed[16];
    const std::vector<int32_t> v(ne);
    return ggml_v1_new_tensor_impl(ctx, type, (int)v.size(), v.data(), borrowed);
}

// Marks t as a parameter, so that it tracks a gradient.
inline ggml_v1_tensor* param(ggml_v1_context* ctx, ggml_v1_tensor* t) {
    ggml_v1_set_param(ctx, t);
    return t;
}

// Constructors touch no data; graphs of a few hundred small nodes fit.
constexpr size_t kPoolSize = 8 * 1024 * 1024;

// One row of an assertion table: a call that must stop with this condition.
struct DeathCase {
    const char* what;
    void (*call)(ggml_v1_context* ctx);
    const char* condition;
};

template <size_t N>
void run_death_cases(const DeathCase (&cases)[N]) {
    for (const DeathCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(
            {
                Context ctx(kPoolSize);
                c.call(ctx);
            },
            assert_regex(c.condition));
    }
}

// What a constructor is expected to have recorded.
struct Expect {
    ggml_v1_op op;
    ggml_v1_type type;
    int n_dims;
    std::array<int32_t, 4> ne;
    bool marked = false; // the result got a gradient of its own shape
};

// A constructor's result, the operands it should have recorded (src0, src1,
// then the opt slots) and where its data should be: NULL for data of its own
// right behind the record, else the operand's bytes it views.
struct Built {
    ggml_v1_tensor* result;
    std::vector<ggml_v1_tensor*> srcs;
    void* data = nullptr;
};

inline void expect_node(const Built& built, const Expect& e) {
    const ggml_v1_tensor* t = built.result;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->op, e.op) << ggml_v1_op_name(t->op);
    EXPECT_EQ(t->type, e.type);
    EXPECT_EQ(t->n_dims, e.n_dims);
    for (int i = 0; i < GGML_V1_MAX_DIMS; ++i) EXPECT_EQ(t->ne[i], e.ne[i]) << "ne[" << i << "]";
    const ggml_v1_tensor* slots[2 + GGML_V1_MAX_OPT] = {t->src0, t->src1, t->opt[0],
                                                       t->opt[1], t->opt[2], t->opt[3]};
    for (size_t i = 0; i < 2 + GGML_V1_MAX_OPT; ++i) {
        const ggml_v1_tensor* want = i < built.srcs.size() ? built.srcs[i] : nullptr;
        EXPECT_EQ(slots[i], want) << "operand slot " << i;
    }
    if (built.data == nullptr) {
        EXPECT_EQ((const char*)t->data, (const char*)t + sizeof(*t)) << "data of its own";
    } else {
        EXPECT_EQ(t->data, built.data) << "a view";
    }
    if (e.marked) {
        ASSERT_NE(t->grad, nullptr);
        EXPECT_EQ(t->grad->type, t->type);
        for (int i = 0; i < GGML_V1_MAX_DIMS; ++i) EXPECT_EQ(t->grad->ne[i], t->ne[i]);
        EXPECT_EQ(t->grad->op, GGML_V1_OP_NONE);
    } else {
        EXPECT_EQ(t->grad, nullptr);
    }
    EXPECT_FALSE(t->is_param);
}

// One row of a result table: a constructor call and what it records.
struct ResultCase {
    const char* what;
    Built (*build)(ggml_v1_context* ctx);
    Expect expect;
};

template <size_t N>
void run_result_cases(const ResultCase (&cases)[N]) {
    for (const ResultCase& c : cases) {
        SCOPED_TRACE(c.what);
        Context ctx(kPoolSize);
        ASSERT_NE(ctx.get(), nullptr);
        expect_node(c.build(ctx), c.expect);
    }
}

} // namespace v1_test
