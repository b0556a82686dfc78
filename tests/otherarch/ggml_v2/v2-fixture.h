// Helpers of the tensor library v2 tests: a context that frees itself,
// tensor makers, the assertion pattern, and tables of constructor results
// and of calls that must stop.
#pragma once

#include "ggml_v2-impl.h"
#include "support/support.h"

#include <array>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace v2_test {

// Constructors touch no data, so a no_alloc arena holds even huge shapes.
constexpr size_t kArenaSize = 4 * 1024 * 1024;

// The v2 assertion line of a failed check: the unit's name, any line.
inline std::string assert_regex(const std::string& condition,
                                const std::string& unit = "otherarch/ggml_v2") {
    return hostlm_test::assert_regex_unit(condition, "GGML_V2_ASSERT", unit);
}

class Context {
  public:
    explicit Context(size_t mem_size, void* buffer = nullptr, bool no_alloc = false)
        : ctx_(ggml_v2_init({mem_size, buffer, no_alloc})) {}
    ~Context() {
        if (ctx_ != nullptr) ggml_v2_free(ctx_);
    }
    Context(const Context&)            = delete;
    Context& operator=(const Context&) = delete;
    ggml_v2_context* get() const { return ctx_; }
    operator ggml_v2_context*() const { return ctx_; }

  private:
    ggml_v2_context* ctx_;
};

// A tensor with these extents (n_dims is their count).
inline ggml_v2_tensor* tensor(ggml_v2_context* ctx, ggml_v2_type type,
                              std::initializer_list<int64_t> ne) {
    const std::vector<int64_t> v(ne);
    return ggml_v2_new_tensor(ctx, type, (int)v.size(), v.data());
}

inline ggml_v2_tensor* f32(ggml_v2_context* ctx, std::initializer_list<int64_t> ne) {
    return tensor(ctx, GGML_V2_TYPE_F32, ne);
}

// Marks t as trainable, so that it carries a gradient.
inline ggml_v2_tensor* param(ggml_v2_context* ctx, ggml_v2_tensor* t) {
    ggml_v2_set_param(ctx, t);
    return t;
}

// A graph record on the heap (they are 96 KiB).
inline std::unique_ptr<ggml_v2_cgraph> new_graph() {
    std::unique_ptr<ggml_v2_cgraph> g(new ggml_v2_cgraph);
    std::memset(g.get(), 0, sizeof(*g));
    g->n_threads = 1;
    return g;
}

// The values of a parameter tensor.
inline std::vector<int32_t> words(const ggml_v2_tensor* params) {
    const int32_t* p = static_cast<const int32_t*>(params->data);
    return std::vector<int32_t>(p, p + ggml_v2_nelements(params));
}

// What a constructor is expected to have recorded.
struct Expect {
    ggml_v2_op op;
    ggml_v2_type type;
    int n_dims;
    std::array<int64_t, 4> ne;
};

// Stands in a Built's operand list for a parameter tensor the constructor
// made itself (checked on its own).
inline ggml_v2_tensor* made_params() {
    static ggml_v2_tensor marker;
    return &marker;
}

// A constructor's result and the operands it should have recorded in src0,
// src1 and opt[0..3].
struct Built {
    ggml_v2_tensor* result;
    std::vector<ggml_v2_tensor*> operands;
};

inline void expect_node(const Built& built, const Expect& e) {
    const ggml_v2_tensor* t = built.result;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->op, e.op) << ggml_v2_op_names[t->op];
    EXPECT_EQ(t->type, e.type) << ggml_v2_type_name(t->type);
    EXPECT_EQ(t->n_dims, e.n_dims);
    for (int i = 0; i < GGML_V2_MAX_DIMS; ++i) {
        EXPECT_EQ(t->ne[i], e.ne[i]) << "ne[" << i << "]";
    }
    const ggml_v2_tensor* const slots[6] = {t->src0,   t->src1,   t->opt[0],
                                            t->opt[1], t->opt[2], t->opt[3]};
    for (size_t i = 0; i < 6; ++i) {
        const ggml_v2_tensor* want = i < built.operands.size() ? built.operands[i] : nullptr;
        if (want == made_params()) {
            EXPECT_NE(slots[i], nullptr) << "slot " << i << " holds a parameter tensor";
        } else {
            EXPECT_EQ(slots[i], want) << "slot " << i;
        }
    }
    EXPECT_FALSE(t->is_param);
}

// One row of a result table: a constructor call and what it records.
struct ResultCase {
    const char* what;
    Built (*build)(ggml_v2_context* ctx);
    Expect expect;
};

template <size_t N>
void run_result_cases(const ResultCase (&cases)[N]) {
    for (const ResultCase& c : cases) {
        SCOPED_TRACE(c.what);
        Context ctx(kArenaSize, nullptr, true);
        ASSERT_NE(ctx.get(), nullptr);
        expect_node(c.build(ctx), c.expect);
    }
}

// One row of an assertion table: a call that must stop with this condition.
struct DeathCase {
    const char* what;
    void (*call)(ggml_v2_context* ctx);
    const char* condition;
};

template <size_t N>
void run_death_cases(const DeathCase (&cases)[N]) {
    for (const DeathCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(
            {
                Context ctx(kArenaSize, nullptr, true);
                c.call(ctx);
            },
            assert_regex(c.condition));
    }
}

} // namespace v2_test
