// Evaluation: the four element-wise kernels, the caller's buffers and
// their checks, fresh and continued states, no allocation per token, the
// same weights through the current runtime (version 101), and quantized
// files against their F32 source.
#include "rwkv-v2-fixture.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

using rwkv_v2_test::reports;
using rwkv_v2_test::small_spec;
using rwkv_v2_test::stderr_of;
using rwkv_v2_test::write_model;

TEST(RwkvV2Kernels, ElementWiseResults) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> a = {0.0f, 1.0f, -2.5f, 80.0f, nan, 3.0f};
    const std::vector<float> b = {0.0f, 2.0f, -3.0f, -80.0f, 1.0f, nan};
    std::vector<float> out(a.size());

    rwkv_v2_exp_impl((int)a.size(), out.data(), a.data());
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(out[i], expf(a[i])) << i;

    rwkv_v2_1_minus_x_impl((int)a.size(), out.data(), a.data());
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(out[i], 1.0f - a[i]) << i;

    rwkv_v2_sigmoid_impl((int)a.size(), out.data(), a.data());
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(out[i], 1.0f / (1.0f + expf(-a[i]))) << i;
    EXPECT_EQ(out[0], 0.5f);

    rwkv_v2_max_impl((int)a.size(), out.data(), a.data(), b.data());
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 2.0f);   // b when greater
    EXPECT_EQ(out[2], -2.5f);  // else a
    EXPECT_EQ(out[3], 80.0f);
    EXPECT_TRUE(std::isnan(out[4])); // a NaN in a stays
    EXPECT_EQ(out[5], 3.0f);         // a NaN in b gives a
}

// Token by token from a fresh state, the state in place: the last logits.
std::vector<float> run(rwkv_v2_context* ctx, const std::vector<int32_t>& tokens, std::vector<float>& state) {
    state.assign(rwkv_v2_get_state_buffer_element_count(ctx), 0.0f);
    std::vector<float> logits(rwkv_v2_get_logits_buffer_element_count(ctx));
    for (size_t i = 0; i < tokens.size(); ++i) {
        EXPECT_TRUE(rwkv_v2_eval(ctx, tokens[i], i ? state.data() : nullptr, state.data(), logits.data()));
    }
    return logits;
}

class RwkvV2Eval : public testing::Test {
protected:
    void SetUp() override {
        SetQuantsUnshuffled(0);
        ctx_.reset(rwkv_v2_init_from_file(write_model(dir_, small_spec()).c_str(), 2));
        ASSERT_NE(ctx_, nullptr);
        state_.resize(rwkv_v2_get_state_buffer_element_count(ctx_.get()));
        logits_.resize(rwkv_v2_get_logits_buffer_element_count(ctx_.get()));
    }

    hostlm_test::TempDir  dir_;
    rwkv_v2_test::Context ctx_;
    std::vector<float>    state_, logits_;
};

TEST_F(RwkvV2Eval, FreshStartsAreIdenticalAndAllocateNothing) {
    const size_t used = ggml_v2_used_mem(ctx_->ctx);
    ASSERT_TRUE(rwkv_v2_eval(ctx_.get(), 5, nullptr, state_.data(), logits_.data()));
    const std::vector<float> first_state = state_, first_logits = logits_;
    // a state left over in the graph's input must not leak into a fresh start
    ASSERT_TRUE(rwkv_v2_eval(ctx_.get(), 9, state_.data(), state_.data(), logits_.data()));
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(rwkv_v2_eval(ctx_.get(), 5, nullptr, state_.data(), logits_.data()));
    }
    EXPECT_EQ(state_, first_state);
    EXPECT_EQ(logits_, first_logits);
    EXPECT_EQ(ggml_v2_used_mem(ctx_->ctx), used) << "an evaluation created tensors";
}

TEST_F(RwkvV2Eval, FreshStateIsZeroWithPpAtMinusInfinity) {
    // The null input equals an explicit fresh state, bit for bit.
    std::vector<float> fresh(state_.size(), 0.0f);
    for (size_t i = 0; i < 2; ++i) std::fill_n(fresh.begin() + (5 * i + 4) * 32, 32, -1e30f);
    std::vector<float> s1(state_.size()), l1(logits_.size()), s2(state_.size()), l2(logits_.size());
    ASSERT_TRUE(rwkv_v2_eval(ctx_.get(), 11, nullptr, s1.data(), l1.data()));
    ASSERT_TRUE(rwkv_v2_eval(ctx_.get(), 11, fresh.data(), s2.data(), l2.data()));
    EXPECT_EQ(s1, s2);
    EXPECT_EQ(l1, l2);
}

TEST_F(RwkvV2Eval, StateInPlaceContinuesTheSequence) {
    const std::vector<int32_t> tokens = {3, 17, 0, 39, 17};
    std::vector<float> in_place;
    const std::vector<float> logits = run(ctx_.get(), tokens, in_place);

    // the same with two buffers, swapped after each token
    std::vector<float> a(state_.size()), b(state_.size()), l(logits_.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
        ASSERT_TRUE(rwkv_v2_eval(ctx_.get(), tokens[i], i ? a.data() : nullptr, b.data(), l.data()));
        std::swap(a, b);
    }
    EXPECT_EQ(in_place, a);
    EXPECT_EQ(logits, l);

    // and the sequence differs from its last token alone
    std::vector<float> alone(state_.size()), alone_logits(logits_.size());
    ASSERT_TRUE(rwkv_v2_eval(ctx_.get(), 17, nullptr, alone.data(), alone_logits.data()));
    EXPECT_NE(alone_logits, logits);
}

TEST_F(RwkvV2Eval, BadCallsAreRefusedAndTouchNothing) {
    const struct {
        int32_t     token;
        bool        state_out, logits_out;
        const char* message;
        const char* condition;
    } cases[] = {
        {40, true, true, "Token is out of range 0..39", "token >= 0 && token < n_vocab"}, // n_vocab itself
        {-1, true, true, "Token is out of range 0..39", "token >= 0 && token < n_vocab"},
        {0, false, true, "state_out is NULL", "state_out != NULL"},
        {0, true, false, "logits_out is NULL", "logits_out != NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<float> state(state_.size(), 7.0f), logits(logits_.size(), 7.0f);
        bool ok = true;
        const std::string err = stderr_of([&] {
            ok = rwkv_v2_eval(ctx_.get(), c.token, nullptr, c.state_out ? state.data() : nullptr,
                              c.logits_out ? logits.data() : nullptr);
        });
        EXPECT_FALSE(ok);
        EXPECT_TRUE(reports(err, c.message, c.condition));
        EXPECT_EQ(state, std::vector<float>(state_.size(), 7.0f));
        EXPECT_EQ(logits, std::vector<float>(logits_.size(), 7.0f));
    }
}

// The largest |a - b| relative to max(1, |b|).
double max_rel_diff(const std::vector<float>& a, const std::vector<float>& b) {
    double d = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        d = std::max(d, std::fabs((double)a[i] - b[i]) / std::max(1.0, std::fabs((double)b[i])));
    }
    return d;
}

TEST(RwkvV2CrossVersion, SameWeightsAsTheCurrentRuntime) {
    // Version 100 through this runtime and version 101 through the current
    // one: the same stored weights give the same logits and states, token
    // by token.
    const ggml_type types[] = {GGML_TYPE_F32, GGML_TYPE_F16};
    const std::vector<int32_t> tokens = {3, 17, 0, 39, 17, 22};
    hostlm_test::TempDir dir;
    for (ggml_type type : types) {
        SCOPED_TRACE(ggml_type_name(type));
        mkmodel::RwkvSpec spec = small_spec();
        spec.wtype = type;
        rwkv_v2_test::Context old(rwkv_v2_init_from_file(write_model(dir, spec, "v100.bin").c_str(), 2));
        spec.format = 301;
        rwkv_context* cur = rwkv_init_from_file(write_model(dir, spec, "v101.bin").c_str(), 2);
        ASSERT_NE(old, nullptr);
        ASSERT_NE(cur, nullptr);
        ASSERT_EQ(rwkv_v2_get_state_buffer_element_count(old.get()), rwkv_get_state_len(cur));

        std::vector<float> s_old(rwkv_get_state_len(cur)), s_cur(s_old.size());
        std::vector<float> l_old(rwkv_get_logits_len(cur)), l_cur(l_old.size());
        for (size_t i = 0; i < tokens.size(); ++i) {
            ASSERT_TRUE(rwkv_v2_eval(old.get(), tokens[i], i ? s_old.data() : nullptr, s_old.data(), l_old.data()));
            ASSERT_TRUE(rwkv_eval(cur, 2, (uint32_t)tokens[i], i ? s_cur.data() : nullptr, s_cur.data(), l_cur.data()));
            EXPECT_LT(max_rel_diff(l_old, l_cur), 1e-4) << "logits of token " << i;
            EXPECT_LT(max_rel_diff(s_old, s_cur), 1e-4) << "state after token " << i;
        }
        rwkv_free(cur);
    }
}

// The root mean square of a - b over that of b.
double rel_rms(const std::vector<float>& a, const std::vector<float>& b) {
    double num = 0.0, den = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        num += ((double)a[i] - b[i]) * ((double)a[i] - b[i]);
        den += (double)b[i] * b[i];
    }
    return std::sqrt(num / den);
}

TEST(RwkvV2Quantized, BlockFilesFollowTheirF32Source) {
    // Quantized matrices in the old nibble order: the logits stay near the
    // F32 model's, and read in the new order they do not.
    const struct {
        ggml_type type;
        double    bound; // relative RMS error of the logits
    } cases[] = {
        {GGML_TYPE_Q4_0, 0.25},
        {GGML_TYPE_Q4_1, 0.25},
        {GGML_TYPE_Q5_0, 0.12},
        {GGML_TYPE_Q5_1, 0.12},
        {GGML_TYPE_Q8_0, 0.02},
    };
    const std::vector<int32_t> tokens = {3, 17, 0, 39};
    hostlm_test::TempDir dir;
    SetQuantsUnshuffled(0);
    mkmodel::RwkvSpec spec = small_spec();
    rwkv_v2_test::Context f32(rwkv_v2_init_from_file(write_model(dir, spec, "f32.bin").c_str(), 2));
    ASSERT_NE(f32, nullptr);
    std::vector<float> state;
    const std::vector<float> want = run(f32.get(), tokens, state);
    for (const auto& c : cases) {
        SCOPED_TRACE(ggml_type_name(c.type));
        spec.wtype = c.type;
        rwkv_v2_test::Context q(rwkv_v2_init_from_file(write_model(dir, spec, "q.bin").c_str(), 2));
        ASSERT_NE(q, nullptr);
        const double err = rel_rms(run(q.get(), tokens, state), want);
        EXPECT_LT(err, c.bound);
        if (c.type == GGML_TYPE_Q4_0) {
            SetQuantsUnshuffled(1);
            EXPECT_GT(rel_rms(run(q.get(), tokens, state), want), 2 * err) << "the nibble order is read when computing";
            SetQuantsUnshuffled(0);
        }
    }
}

} // namespace
