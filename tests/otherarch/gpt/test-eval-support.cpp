// The evaluations' shared memory scheme: growth rules with the figures the
// runtimes must reach, a failed growth that keeps the old buffer, scratch
// sizes, the argument check, the last row's logits, and the graph helper's
// one work area.
#include "otherarch/gpt/eval-support.h"

#include "support/support.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

struct GrowthCase {
    const char*            what;
    const gpt_growth_rule* rule;
    size_t                 size, mem_per_token, n, expect;
};

TEST(GptGrowth, RulesGiveTheirSizes) {
    const size_t MiB256 = k_gpt_work_initial;
    const GrowthCase cases[] = {
        // nothing measured yet: the buffer stays as it is
        {"v2, unmeasured", &k_gpt_growth_v2, MiB256, 0, 4, MiB256},
        // 2·10^6·100 + 64 MiB = 267108864 fits in 256 MiB: no growth
        {"v2, fits", &k_gpt_growth_v2, MiB256, 1000000, 100, MiB256},
        // the fixed addition of 256 MiB on top of the test value
        {"v2, grows", &k_gpt_growth_v2, MiB256, 1000000, 200, 735544320},
        // NeoX v2 adds 296 MiB instead
        {"neox v2, grows", &k_gpt_growth_neox_v2, MiB256, 1000000, 200, 777487360},
        // 1.2·2·10^8 + 320 MiB, in double precision
        {"current, grows", &k_gpt_growth_current, MiB256, 1000000, 200, 575544320},
        {"neox current, grows", &k_gpt_growth_neox_current, MiB256, 1000000, 200, 617487360},
        // the test passes but 1.2·m·n + extra is smaller than what is held:
        // a buffer never shrinks
        {"current, no shrink", &k_gpt_growth_current, 1600000000, 1000000, 1000, 1600000000},
        // v1 grows only past m·n, by a tenth
        {"v1, fits", &k_gpt_growth_v1, MiB256, 1000000, 268, MiB256},
        {"v1, grows", &k_gpt_growth_v1, MiB256, 1000000, 300, 330000000},
        // a product past 64 bits asks for the impossible, not a wrapped size
        {"overflow", &k_gpt_growth_current, MiB256, SIZE_MAX / 2, 3, SIZE_MAX},
    };
    for (const GrowthCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(gpt_grown_size(*c.rule, c.size, c.mem_per_token, c.n), c.expect);
    }
}

TEST(GptWorkBuffer, FirstCallThenGrowthAndAFailedGrowthKeepsTheOld) {
    gpt_work_buffer buf;
    ASSERT_TRUE(buf.reserve(k_gpt_growth_v2, 0, 4, "test"));
    EXPECT_EQ(buf.size, k_gpt_work_initial);
    void* first = buf.data;
    ASSERT_NE(first, nullptr);

    // a second call that needs nothing more keeps the same memory
    ASSERT_TRUE(buf.reserve(k_gpt_growth_v2, 1000000, 100, "test"));
    EXPECT_EQ(buf.data, first);

    // a growth that cannot be had reports and keeps the usable buffer
    testing::internal::CaptureStderr();
    EXPECT_FALSE(buf.reserve(k_gpt_growth_current, SIZE_MAX / 2, 3, "gptj_eval"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("gptj_eval: failed to allocate"), std::string::npos) << err;
    EXPECT_NE(err.find("bytes. Try reducing batch size.\n"), std::string::npos) << err;
    EXPECT_EQ(buf.data, first);
    EXPECT_EQ(buf.size, k_gpt_work_initial);
    free(buf.data);
}

TEST(GptScratch, SizesByContextAndWidth) {
    // GPT-J: scr0 doubles past 8192 positions
    EXPECT_EQ(gptj_scr0_bytes(8192), 536870912u);
    EXPECT_EQ(gptj_scr0_bytes(8193), 1073741824u);
    EXPECT_EQ(gptj_scr1_bytes(), 536870912u);
    // GPT-2 and NeoX: by width at 2400, then by context
    EXPECT_EQ(gpt2_scr0_bytes(8192, 2400), 268435456u);
    EXPECT_EQ(gpt2_scr0_bytes(8192, 2401), 536870912u);
    EXPECT_EQ(gpt2_scr0_bytes(8193, 2400), 536870912u);
    EXPECT_EQ(gpt2_scr0_bytes(8193, 2401), 1073741824u);
    EXPECT_EQ(gpt2_scr1_bytes(2400), 268435456u);
    EXPECT_EQ(gpt2_scr1_bytes(2401), 536870912u);
    // MPT: by width at 7168, then by context
    EXPECT_EQ(mpt_scr0_bytes(8192, 7167), 1073741824u);
    EXPECT_EQ(mpt_scr0_bytes(8193, 7167), 2147483648u);
    EXPECT_EQ(mpt_scr0_bytes(8193, 7168), 4294967296u);
    EXPECT_EQ(mpt_scr1_bytes(7167), 1073741824u);
    EXPECT_EQ(mpt_scr1_bytes(7168), 2147483648u);
}

TEST(GptScratch, InstalledBuffersTakeTheDataAndOffGivesItBack) {
    gpt_scratch_pair s;
    ASSERT_TRUE(s.reserve(1 << 16, 1 << 16, "test"));
    void* d0 = s.data0;
    ASSERT_TRUE(s.reserve(1 << 20, 1 << 20, "test")); // sized once
    EXPECT_EQ(s.data0, d0);
    EXPECT_EQ(s.size0, 1u << 16);

    hostlm_test::Context ctx(1 << 20);
    s.use0(ctx);
    ggml_tensor* a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
    s.use1(ctx);
    ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
    s.use0(ctx); // restarts at the start of scr0
    ggml_tensor* c = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
    gpt_scratch_pair::off(ctx);
    ggml_tensor* d = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
    EXPECT_EQ(a->data, s.data0);
    EXPECT_EQ(b->data, s.data1);
    EXPECT_EQ(c->data, s.data0);
    EXPECT_TRUE((char*)d->data < (char*)s.data0 || (char*)d->data >= (char*)s.data0 + s.size0);
    EXPECT_TRUE((char*)d->data < (char*)s.data1 || (char*)d->data >= (char*)s.data1 + s.size1);
    free(s.data0);
    free(s.data1);
}

struct ArgsCase {
    const char*          what;
    int                  n_past;
    std::vector<int32_t> tokens;
    bool                 ok;
};

TEST(GptEvalArgs, RefusesWhatTheGraphCannotTake) {
    const ArgsCase cases[] = {
        {"fits exactly", 30, {1, 2}, true},
        // an empty batch has no last row
        {"no tokens", 0, {}, false},
        // the store would write past the cache
        {"past the cache", 31, {1, 2}, false},
        {"negative n_past", -1, {1}, false},
        // rows outside the embedding matrix
        {"id too large", 0, {10}, false},
        {"negative id", 0, {-1}, false},
    };
    for (const ArgsCase& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        EXPECT_EQ(gpt_eval_args_ok("gptj_eval", c.n_past, c.tokens, 10, 32), c.ok);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.empty(), c.ok) << err;
        if (!c.ok) {
            EXPECT_EQ(err.rfind("gptj_eval: ", 0), 0u) << err;
        }
    }
}

TEST(GptLastLogits, RowNMinusOneAndExactlyNVocab) {
    const float rows[] = {1, 2, 3, 4, 5, 6};
    std::vector<float> out(17, -1.0f);
    gpt_last_logits(rows, 3, 2, out);
    EXPECT_EQ(out, (std::vector<float>{4, 5, 6}));
    out.clear();
    gpt_last_logits(rows, 2, 3, out);
    EXPECT_EQ(out, (std::vector<float>{5, 6}));
}

// A sum whose work size grows with its width: the matrix product of an F16
// matrix converts its F32 operand into the work area.
ggml_cgraph* product_graph(ggml_context* ctx, int64_t width, ggml_tensor** out) {
    ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, width, 2);
    ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, width, 3);
    for (int64_t i = 0; i < 2 * width; ++i) ((ggml_fp16_t*)a->data)[i] = ggml_fp32_to_fp16(1.0f);
    for (int64_t i = 0; i < 3 * width; ++i) ((float*)b->data)[i] = 0.5f;
    *out = ggml_mul_mat(ctx, a, b);
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, *out);
    return g;
}

TEST(GptGraphHelper, ComputesAndReusesOneWorkArea) {
    hostlm_test::Context ctx(16 << 20);
    ggml_tensor* big_out = nullptr;
    ggml_cgraph* big = product_graph(ctx, 4096, &big_out);
    mrwk_graph_compute_helper(big, 2);
    EXPECT_FLOAT_EQ(((float*)big_out->data)[0], 2048.0f);
    const size_t big_size = ggml_graph_plan(big, 2).work_size;
    ASSERT_GT(big_size, 0u);
    EXPECT_EQ(mrwk_graph_work_area().size(), big_size);
    const uint8_t* storage = mrwk_graph_work_area().data();

    ggml_tensor* small_out = nullptr;
    ggml_cgraph* small = product_graph(ctx, 64, &small_out);
    const size_t small_size = ggml_graph_plan(small, 2).work_size;
    ASSERT_LT(small_size, big_size);
    mrwk_graph_compute_helper(small, 2);
    EXPECT_FLOAT_EQ(((float*)small_out->data)[5], 32.0f);
    EXPECT_EQ(mrwk_graph_work_area().size(), small_size);
    EXPECT_EQ(mrwk_graph_work_area().data(), storage); // the smaller plan keeps the storage
}

} // namespace
