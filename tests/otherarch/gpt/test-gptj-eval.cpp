// The GPT-J evaluations of the three generations against the oracle of
// tests/llama/arch-reference.h on the same seeded F32 weights: v1 in both
// layouts, v2 and the current generation; a batch split in two gives the
// batch's logits; the scratch buffers change nothing; the RoPE scale; the
// measured bytes per token; and the batches an evaluation refuses.
#include "gptj-fixture.h"

#include <algorithm>
#include <cmath>

namespace {

using gptj_test::Loaded;
using gptj_test::small_spec;

const std::vector<int32_t> k_tokens = {5, 17, 3, 90, 42};

// Relative to the row's largest logit: the oracle rounds the cache as the
// graph stores it, but not each product's own half-precision steps (v1
// rotates the keys after they are stored as halves).
constexpr double k_oracle_tolerance = 1e-3;

// The largest |a - b| over the row, against the row's largest |b|.
double relative_error(const std::vector<float>& a, const arch_test::Vec& b) {
    double err = 0.0, scale = 0.0;
    for (size_t i = 0; i < b.size(); ++i) {
        err   = std::max(err, std::fabs((double)a[i] - b[i]));
        scale = std::max(scale, std::fabs(b[i]));
    }
    return err / scale;
}

class GptjEval : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new hostlm_test::TempDir();
        for (int f : {100, 101, 102, 104}) mkmodel::write_gpt_model(small_spec(f), path(f));
        Loaded l;
        l.load(path(104), 104, 0, 32);
        ASSERT_EQ(l.result, 1);
        weights_ = new arch_test::GptjWeights(gptj_test::oracle_weights(l.v3));
    }
    static void TearDownTestSuite() {
        delete weights_;
        delete dir_;
    }
    static std::string path(int format) { return dir_->file("gptj-" + std::to_string(format) + ".bin"); }

    // The last token's logits of `tokens` evaluated in batches of `split`
    // (and one batch when split is 0), in the generation of `format`.
    static std::vector<float> logits(int format, const std::vector<int32_t>& tokens, size_t split = 0,
                                     bool use_scratch = false, float freq_scale = 1.0f) {
        Loaded l;
        l.load(path(format == 103 ? 102 : format), format, 0, 32);
        EXPECT_EQ(l.result, 1) << l.printed.err;
        l.v3.hparams.rope_freq_scale = freq_scale;
        std::vector<float> out;
        size_t             mem = 0;
        const size_t step = split == 0 ? tokens.size() : split;
        for (size_t at = 0; at < tokens.size(); at += step) {
            const std::vector<int32_t> batch(tokens.begin() + (long)at,
                                             tokens.begin() + (long)std::min(tokens.size(), at + step));
            bool ok = false;
            switch (format) {
            case 100:
            case 101: ok = legacy_gptj_eval(l.v1, 2, (int)at, batch, out, mem, (FileFormat)format); break;
            case 102: ok = gptj_v2_eval(l.v2, 2, (int)at, batch, out, mem); break;
            default: ok = gptj_eval(l.v3, 2, (int)at, batch, out, mem, use_scratch); break;
            }
            EXPECT_TRUE(ok);
            EXPECT_GT(mem, 0u) << "measured on the first call";
        }
        return out;
    }

    static hostlm_test::TempDir*   dir_;
    static arch_test::GptjWeights* weights_;
};

hostlm_test::TempDir*   GptjEval::dir_     = nullptr;
arch_test::GptjWeights* GptjEval::weights_ = nullptr;

TEST_F(GptjEval, EveryGenerationAgreesWithTheOracle) {
    const std::vector<int> ids(k_tokens.begin(), k_tokens.end());
    const arch_test::Vec expect = arch_test::gptj_reference_logits(*weights_, ids).back();
    for (int format : {101, 100, 102, 104}) {
        SCOPED_TRACE(format);
        const std::vector<float> got = logits(format, k_tokens);
        ASSERT_EQ(got.size(), 96u) << "exactly n_vocab";
        EXPECT_LT(relative_error(got, expect), k_oracle_tolerance);
    }
}

TEST_F(GptjEval, TwoPlusOneTokensEqualThree) {
    const std::vector<int32_t> three = {5, 17, 3};
    for (int format : {101, 100, 102, 104}) {
        SCOPED_TRACE(format);
        const std::vector<float> whole = logits(format, three);
        const std::vector<float> split = logits(format, three, 2);
        ASSERT_EQ(whole.size(), split.size());
        // v1 sums the products with its half-precision value cache in half
        // precision, in an order that depends on the batch
        const double tolerance = format <= 101 ? 2e-3 : 1e-4;
        for (size_t i = 0; i < whole.size(); ++i) EXPECT_NEAR(whole[i], split[i], tolerance) << i;
    }
}

TEST_F(GptjEval, ScratchBuffersChangeNothing) {
    EXPECT_EQ(logits(104, k_tokens, 0, false), logits(104, k_tokens, 0, true));
    EXPECT_EQ(logits(104, k_tokens, 2, false), logits(104, k_tokens, 2, true));
}

TEST_F(GptjEval, RopeScaleRotatesAsHalfThePosition) {
    const std::vector<int> ids(k_tokens.begin(), k_tokens.end());
    const arch_test::Vec expect =
        arch_test::gptj_reference_logits(*weights_, ids, true, 10000.0, 0.5).back();
    const std::vector<float> got = logits(104, k_tokens, 0, false, 0.5f);
    EXPECT_LT(relative_error(got, expect), k_oracle_tolerance);
    const arch_test::Vec unscaled = arch_test::gptj_reference_logits(*weights_, ids).back();
    EXPECT_GT(relative_error(got, unscaled), 1e-2) << "the scale is used";
}

TEST_F(GptjEval, RefusesBatchesItCannotTake) {
    Loaded l;
    l.load(path(102), 102, 0, 32);
    ASSERT_EQ(l.result, 1);
    std::vector<float> out = {1.0f};
    size_t mem = 0;
    const std::vector<int32_t> forty(40, 1);
    gptj_test::Printed p;
    // a 40-token prompt past a 32-position cache
    EXPECT_FALSE(gptj_test::captured(p, [&] { return (int)gptj_v2_eval(l.v2, 2, 0, forty, out, mem); }));
    EXPECT_EQ(p.err, "gptj_v2_eval: 40 tokens at n_past = 0 do not fit the cache of 32 positions\n");
    EXPECT_FALSE(gptj_test::captured(p, [&] { return (int)gptj_v2_eval(l.v2, 2, 31, {1, 2}, out, mem); }));
    EXPECT_FALSE(gptj_test::captured(p, [&] { return (int)gptj_v2_eval(l.v2, 2, 0, {}, out, mem); }));
    EXPECT_EQ(p.err, "gptj_v2_eval: no tokens to evaluate\n");
    EXPECT_FALSE(gptj_test::captured(p, [&] { return (int)gptj_v2_eval(l.v2, 2, 0, {96}, out, mem); }));
    EXPECT_EQ(p.err, "gptj_v2_eval: token id 96 is outside the vocabulary of 96 tokens\n");
    EXPECT_EQ(out, std::vector<float>{1.0f}) << "logits untouched";
    EXPECT_EQ(mem, 0u);
}

} // namespace
