// GPT-J files with quantized weights in each generation's own blocks, as
// the writer lays them out: every generation loads and evaluates them near
// its F32 model, and tensor library v2 reads each nibble order only under
// its own flag.
#include "gptj-fixture.h"

#include <cmath>

namespace {

using gptj_test::Loaded;
using gptj_test::small_spec;

// The largest |a - b| against the largest |b|.
double relative_error(const std::vector<float>& a, const std::vector<float>& b) {
    double err = 0.0, scale = 0.0;
    for (size_t i = 0; i < b.size(); ++i) {
        err   = std::max(err, std::fabs((double)a[i] - b[i]));
        scale = std::max(scale, std::fabs((double)b[i]));
    }
    return err / scale;
}

class GptjQuant : public testing::Test {
protected:
    void TearDown() override { SetQuantsUnshuffled(0); }

    // The last logits of a few tokens from a file of `format` and `type`,
    // v2 reading with the nibble-order flag `unshuffled`.
    std::vector<float> logits(int format, ggml_type type, int unshuffled = -1) {
        mkmodel::GptSpec s = small_spec(format);
        s.wtype            = type;
        const std::string path = dir_.file("q.bin");
        mkmodel::write_gpt_model(s, path);
        SetQuantsUnshuffled(unshuffled >= 0 ? unshuffled : format == 103);
        Loaded l;
        l.load(path, format, 0, 32);
        EXPECT_EQ(l.result, 1) << l.printed.err;
        std::vector<float> out;
        size_t             mem = 0;
        const std::vector<int32_t> tokens = {5, 17, 3};
        switch (format) {
        case 100:
        case 101: EXPECT_TRUE(legacy_gptj_eval(l.v1, 2, 0, tokens, out, mem, (FileFormat)format)); break;
        case 102:
        case 103: EXPECT_TRUE(gptj_v2_eval(l.v2, 2, 0, tokens, out, mem)); break;
        default: EXPECT_TRUE(gptj_eval(l.v3, 2, 0, tokens, out, mem, false)); break;
        }
        return out;
    }

    hostlm_test::TempDir dir_;
};

TEST_F(GptjQuant, EveryGenerationNearItsF32Model) {
    // The largest logit error against the largest logit, by the code width:
    // a misread block (another layout, another nibble order) moves the
    // logits as far as they reach. v1's 4-bit scales are coarser.
    const struct {
        int       format;
        ggml_type type;
        double    limit;
    } cases[] = {
        {101, GGML_TYPE_Q4_0, 0.35}, {100, GGML_TYPE_Q4_0, 0.35}, {101, GGML_TYPE_Q4_1, 0.35},
        {100, GGML_TYPE_Q4_1, 0.35}, {102, GGML_TYPE_Q4_0, 0.15}, {104, GGML_TYPE_Q4_0, 0.15},
        {103, GGML_TYPE_Q5_1, 0.1},  {104, GGML_TYPE_Q5_0, 0.1},  {102, GGML_TYPE_Q8_0, 0.03},
    };
    const std::vector<float> f32 = logits(104, GGML_TYPE_F32);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.format) + " " + ggml_type_name(c.type));
        const std::vector<float> q = logits(c.format, c.type);
        ASSERT_EQ(q.size(), f32.size());
        EXPECT_LT(relative_error(q, f32), c.limit);
    }
}

TEST_F(GptjQuant, V2NibbleOrdersUnderTheirFlags) {
    const std::vector<float> old_order = logits(102, GGML_TYPE_Q4_0);
    const std::vector<float> new_order = logits(103, GGML_TYPE_Q4_0);
    // the same blocks in two orders: the same values
    EXPECT_EQ(old_order, new_order);
    // read under the other flag, the nibbles land on other weights
    EXPECT_GT(relative_error(logits(103, GGML_TYPE_Q4_0, 0), new_order), 0.05);
}

} // namespace
